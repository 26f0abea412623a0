// Must not compile: the managed object's destructor may throw.
#include "orbel/orbel.hpp"

struct node {
  ~node() noexcept(false) {}
};
auto p = orbel::rc_ptr<node, orbel::acquire_retire<node>>::make_shared();
