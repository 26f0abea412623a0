#pragma once
// orbel::acquire_retire_hyaline<T>, the Hyaline manager: readers are protected by an
// orbel::hyaline_guard. See docs/orbel.md for what it holds back and when to choose it.
#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/internal/smr/acquire_retire_hyaline.hpp"
#include "orbel/rc_ptr.hpp"
#include "orbel/snapshot_ptr.hpp"

namespace orbel {
using internal::acquire_retire_hyaline;
}  // namespace orbel
