#pragma once
// orbel::acquire_retire_ibr<T>, the interval manager: readers are protected by an
// orbel::epoch_guard and reserve only the epochs they read in. See docs/orbel.md for what it holds
// back and when to choose it.
#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/internal/smr/acquire_retire_ibr.hpp"
#include "orbel/rc_ptr.hpp"
#include "orbel/snapshot_ptr.hpp"

namespace orbel {
using internal::acquire_retire_ibr;
}  // namespace orbel
