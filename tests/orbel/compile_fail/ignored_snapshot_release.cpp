// Must be reported: the owning pointer snapshot_ptr::release() returns,
// ignored (the snapshot is emptied for nothing; use clear()).
#include "orbel/snapshot_ptr.hpp"

struct node {};

void drop(orbel::snapshot_ptr<node>& s) { s.release(); }
