#pragma once
// The pointer types over marked words, as the maps and trees name them.
#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/internal/marked_ptr.hpp"
#include "orbel/internal/pointer_policy.hpp"
#include "orbel/rc_ptr.hpp"
#include "orbel/snapshot_ptr.hpp"
#include "orbel/weak_ptr.hpp"

namespace orbel {

template <typename T, typename M = internal::acquire_retire<T>>
using marked_arc_ptr = atomic_rc_ptr<T, M, internal::marked_ptr_policy<M>>;

template <typename T, typename M = internal::acquire_retire<T>>
using marked_rc_ptr = rc_ptr<T, M, internal::marked_ptr_policy<M>>;

template <typename T, typename M = internal::acquire_retire<T>>
using marked_snapshot_ptr = snapshot_ptr<T, M, internal::marked_ptr_policy<M>>;

}  // namespace orbel
