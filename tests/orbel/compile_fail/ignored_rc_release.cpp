// Must be reported: the counted word rc_ptr::release() hands over, ignored,
// which leaks the count.
#include "orbel/rc_ptr.hpp"

struct node {};

void drop(orbel::rc_ptr<node>& r) { r.release(); }
