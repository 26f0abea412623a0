#pragma once
// Index of the library: every public template with its defaults. The defaults
// live here and only here; the defining headers repeat the parameters without
// them.
//
//   rc_ptr<T, M, P>          an owning pointer: one strong count of its object
//   atomic_rc_ptr<T, M, P>   a shared location: one strong count of its target
//   snapshot_ptr<T, M, P>    a thread-local, move-only read of a location,
//                            protected by the manager or backed by a count
//   weak_ptr<T, M, P>        a weak reference
//   marked_ptr<T>            a pointer word with two mark bits
//
//   M, the manager (defaults to acquire_retire<T>), any type that satisfies
//   memory_manager<M, T> (manager_concept.hpp), with its guard M::guard_type:
//     acquire_retire<T, snapshot_slots = 7, eject_delay = 2,
//                    Fence = fence::symmetric_fence>                 guard empty_guard
//       (Fence: fence::symmetric_fence or fence::asymmetric_fence,
//        orbel/internal/asymmetric_fence.hpp)
//     acquire_retire_ebr<T, epoch_frequency = 10, eject_delay = 2>   guard epoch_guard
//     acquire_retire_ibr<T, epoch_frequency = 40, eject_delay = 2>   guard epoch_guard
//     acquire_retire_hyaline<T, batch_size = 2>                      guard hyaline_guard
//   P, the pointer policy (defaults to default_pointer_policy):
//     default_pointer_policy   plain block pointers
//     marked_ptr_policy<M>     marked_ptr words, marks exposed by every pointer
//
//   marked_arc_ptr<T, M>, marked_rc_ptr<T, M>, marked_snapshot_ptr<T, M>
//     (orbel/marked_arc_ptr.hpp): the three pointer types over
//     marked_ptr_policy<M>.
#include <cstddef>

#include "orbel/internal/manager_concept.hpp"

namespace orbel {

namespace fence {
struct symmetric_fence;
struct asymmetric_fence;
}  // namespace fence

struct empty_guard;
class epoch_guard;
class hyaline_guard;

template <typename T>
class marked_ptr;

namespace internal {

enum class RetireType : int;

template <typename T>
class counted_object;

template <typename T, typename Derived>
class memory_manager_base;

template <typename U>
class basic_acquired_pointer;

template <typename T, std::size_t snapshot_slots = 7, std::size_t eject_delay = 2,
          typename Fence = fence::symmetric_fence>
class acquire_retire;

template <typename T, std::size_t epoch_frequency = 10, std::size_t eject_delay = 2>
class acquire_retire_ebr;

template <typename T, std::size_t epoch_frequency = 40, std::size_t eject_delay = 2>
class acquire_retire_ibr;

template <typename T, std::size_t batch_size = 2>
class acquire_retire_hyaline;

struct default_pointer_policy;

template <typename M>
struct marked_ptr_policy;

}  // namespace internal

template <typename T, typename M = internal::acquire_retire<T>,
          typename P = internal::default_pointer_policy>
requires memory_manager<M, T, typename P::template pointer_type<T>>
class rc_ptr;

template <typename T, typename M = internal::acquire_retire<T>,
          typename P = internal::default_pointer_policy>
requires memory_manager<M, T, typename P::template pointer_type<T>>
class atomic_rc_ptr;

template <typename T, typename M = internal::acquire_retire<T>,
          typename P = internal::default_pointer_policy>
requires memory_manager<M, T, typename P::template pointer_type<T>>
class snapshot_ptr;

template <typename T, typename M = internal::acquire_retire<T>,
          typename P = internal::default_pointer_policy>
requires memory_manager<M, T, typename P::template pointer_type<T>>
class weak_ptr;

}  // namespace orbel
