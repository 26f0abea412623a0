#pragma once
// The control block of every object the library manages: the object, built in
// place, followed by its strong and weak counts.
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "orbel/internal/fwd_decl.hpp"
#include "orbel/internal/utils.hpp"

namespace orbel::internal {

// The kinds of deferred operation a manager queues and later carries out
// (ejects).
enum class RetireType : int {
  decrement_strong_count = 0,  // lower the strong count, with all that follows
  decrement_weak_count = 1,    // lower the weak count; free the block if last
  dispose = 2,                 // destroy the object, then lower the weak count
};

// What release_refs leaves to its caller (see there). At namespace scope so
// that a manager can name it while T is still incomplete.
enum class EjectAction { nothing = 0, delay = 1, destroy = 2 };

template <typename T>
class counted_object {
 public:
  using EjectAction = internal::EjectAction;

  // Strong 1 and weak 1: the new block belongs to the pointer that asked for
  // it, and the weak count holds the strong side's own reference.
  template <typename... Args>
  explicit counted_object(Args&&... args) : counter(1) {
    // Destructors run inside a manager's pass, between other ejections and
    // with the pass's bookkeeping open; an exception leaving one would
    // abandon the pass and every operation after it. Refused here, where T
    // is complete, as std::shared_ptr refuses it by requirement. Only a
    // destructor declared noexcept(false) (or one of a member or base that
    // is) is refused: a plain destructor is noexcept already.
    static_assert(std::is_nothrow_destructible_v<T>,
                  "orbel: the object's destructor may throw (it is noexcept(false)); objects "
                  "the library manages must have destructors that do not throw");
    ::new (static_cast<void*>(storage)) T(std::forward<Args>(args)...);
  }
  counted_object(const counted_object&) = delete;
  counted_object(counted_object&&) = delete;
  counted_object& operator=(const counted_object&) = delete;
  // The object is destroyed by dispose(), exactly once, never here.
  ~counted_object() = default;

  T* get() { return std::launder(reinterpret_cast<T*>(storage)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage)); }

  void dispose() { get()->~T(); }

  // Sticky loads: a dead count reads 0.
  ORBEL_HOT auto get_use_count() const { return counter.load_strong(); }
  auto get_weak_count() const { return counter.load_weak(); }

  // False if the count had already reached its permanent zero.
  ORBEL_HOT bool add_refs(std::uint64_t n) { return counter.increment_strong(n); }
  bool add_weak_refs(std::uint64_t n) { return counter.increment_weak(n); }

  // Lowers the strong count. At the (unique) transition to zero the object is
  // disposed at once when the strong side holds the last weak reference
  // (destroy: the caller frees the block); otherwise its disposal must be
  // deferred (delay).
  EjectAction release_refs(std::uint64_t n) {
    if (!counter.decrement_strong(n)) return EjectAction::nothing;
    if (counter.load_weak() == 1) {
      dispose();
      return EjectAction::destroy;
    }
    return EjectAction::delay;
  }

  // True when the weak count has just reached its permanent zero.
  bool release_weak_refs(std::uint64_t n) { return counter.decrement_weak(n); }

  alignas(T) unsigned char storage[sizeof(T)];
  utils::StrongAndWeakCounter<unsigned int> counter;
};

}  // namespace orbel::internal
