// Must not compile: the second argument of a pointer type is not a manager.
#include "orbel/rc_ptr.hpp"

struct node {};
struct not_a_manager {};
orbel::rc_ptr<node, not_a_manager> p;
