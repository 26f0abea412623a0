#pragma once
// The manager interface the pointer types call, as a concept, and the pairing
// of a manager with the guard its readers must hold.
//
// A manager M of objects of type T, whose locations hold words of type U
// (a block pointer or a marked_ptr of one), provides:
//   M::instance()                         the process-wide manager of T
//   M::manager_name                       its name, for the messages of checked builds
//   M::guard_type                         the guard every protecting read needs,
//                                         with a static held() for the calling thread
//                                         and a static name, for the same messages
//   create_object(args...)                a new block, strong 1 and weak 1
//   retire(p, type)                       queue a deferred operation
//   acquire(&loc), protect_snapshot(&loc) a protected read of a location
//   reserve(word), reserve_nothing<U>()   protection of a word held already
//   release()                             carry out what the calling thread has
//                                         queued, as far as the readers allow: on
//                                         return, every operation of the thread's
//                                         that no reader holds back has run, what
//                                         that ran retired included; inside the
//                                         manager's own pass it does nothing
//   drain_queued()                        for the exit drain and the destructor,
//                                         when no other thread uses the manager:
//                                         run every thread's queued operations,
//                                         ignoring protection, until none is left;
//                                         returns whether there was any
//   settle()                              after the exit drain: every later
//                                         retirement is carried out at once
//   the counting operations of memory_manager_base and currently_allocated()
#include <atomic>
#include <concepts>
#include <cstddef>
#include <string>
#include <type_traits>

#include "orbel/internal/utils.hpp"

namespace orbel {

namespace internal {
enum class RetireType : int;
template <typename T>
class counted_object;
}  // namespace internal

namespace internal {
// The requirements themselves. A program that wants to know which one its
// manager misses asks `static_assert(internal::manager_requirements<M, T>)`,
// whose failure lists them.
template <typename M, typename T, typename U = internal::counted_object<T>*>
concept manager_requirements = requires(M& m, internal::counted_object<T>* p,
                                        internal::RetireType type, U word,
                                        const std::atomic<U>* location) {
  typename M::guard_type;
  { M::guard_type::held() } -> std::convertible_to<bool>;
  { M::guard_type::name } -> std::convertible_to<const char*>;
  { M::manager_name } -> std::convertible_to<const char*>;
  { M::instance() } -> std::same_as<M&>;
  m.create_object();
  m.retire(p, type);
  m.delete_object(p);
  { m.increment_ref_cnt(p) } -> std::convertible_to<bool>;
  m.decrement_ref_cnt(p);
  m.delayed_decrement_ref_cnt(p);
  { m.increment_weak_cnt(p) } -> std::convertible_to<bool>;
  m.decrement_weak_cnt(p);
  { m.currently_allocated() } -> std::convertible_to<std::size_t>;
  m.acquire(location);
  m.protect_snapshot(location);
  m.reserve(word);
  m.template reserve_nothing<U>();
  m.release();
  { m.drain_queued() } -> std::convertible_to<bool>;
  m.settle();
};

// The requirements folded into one value, so that a pointer type named with
// something that is not a manager fails with one note naming this concept,
// rather than with one note per requirement.
template <typename M, typename T, typename U>
inline constexpr bool is_memory_manager = manager_requirements<M, T, U>;
}  // namespace internal

template <typename M, typename T, typename U = internal::counted_object<T>*>
concept memory_manager = internal::is_memory_manager<M, T, U>;

// The guard a reader of manager M must hold.
template <typename M>
using guard_of = typename M::guard_type;

namespace internal {

// Stops a checked build: a protecting read of a location of manager M ran
// outside the guard M's readers need.
template <typename M>
[[noreturn]] void guard_misuse(const char* operation) {
  utils::detail::misuse(std::string(operation) + " outside an " + M::guard_type::name + ": " +
                        M::manager_name + " protects a read only inside its guard; open an " +
                        M::guard_type::name + " around the operation");
}

// The guard of a data structure's (manager, guard) pair: the manager's own
// when the structure names none (void), and otherwise the one it names,
// which must be the manager's.
template <typename M, typename G>
struct checked_guard {
  static_assert(std::is_same_v<G, typename M::guard_type>,
                "this guard is not the one the manager's readers need: leave the guard "
                "argument out to use the manager's own (orbel::guard_of<M>)");
  using type = G;
};
template <typename M>
struct checked_guard<M, void> {
  using type = typename M::guard_type;
};

}  // namespace internal

// The guard a data structure opens with manager M, given the guard argument G
// it was instantiated with (void: the manager's own).
template <typename M, typename G = void>
using guard_for = typename internal::checked_guard<M, G>::type;

}  // namespace orbel
