// Must not compile: a manager that cannot be drained at exit (its draining and
// settling hidden) is not a manager, although it has every operation the
// pointers call.
#include "orbel/internal/smr/acquire_retire_ebr.hpp"
#include "orbel/rc_ptr.hpp"

struct node {};
struct undrainable : orbel::internal::acquire_retire_ebr<node> {
  using orbel::internal::acquire_retire_ebr<node>::acquire_retire_ebr;
  static undrainable& instance();

 private:
  using orbel::internal::acquire_retire_ebr<node>::drain_queued;
  using orbel::internal::acquire_retire_ebr<node>::settle;
};
orbel::rc_ptr<node, undrainable> p;
