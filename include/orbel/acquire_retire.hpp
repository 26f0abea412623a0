#pragma once
// orbel::acquire_retire<T>, the announcement-slot manager: readers announce what they read; guard
// orbel::empty_guard (none needed). See docs/orbel.md for what it holds back and when to choose it.
#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/internal/smr/acquire_retire.hpp"
#include "orbel/rc_ptr.hpp"
#include "orbel/snapshot_ptr.hpp"

namespace orbel {
using internal::acquire_retire;
}  // namespace orbel
