#pragma once
// snapshot_ptr: a short-lived, thread-local, move-only read of a location.
// Usually protected by the manager (no count owned, so taking and dropping it
// performs no read-modify-write on the object); otherwise it owns one strong
// count, dropped at once when it is cleared. It must be cleared by the thread
// that took it, since announcement slots are per thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "orbel/internal/counted_object.hpp"
#include "orbel/internal/fwd_decl.hpp"
#include "orbel/internal/marked_ptr.hpp"
#include "orbel/internal/pointer_policy.hpp"
#include "orbel/internal/pointer_warnings_push.hpp"
#include "orbel/internal/smr/acquire_retire.hpp"

namespace orbel {

template <typename T, typename M, typename P>
requires memory_manager<M, T, typename P::template pointer_type<T>>
class snapshot_ptr : public P::template snapshot_ptr_policy<snapshot_ptr<T, M, P>> {
  friend typename P::template snapshot_ptr_policy<snapshot_ptr>;

 public:
  using counted_object_t = internal::counted_object<T>;
  using counted_ptr_t = typename P::template pointer_type<T>;
  using rc_ptr_t = rc_ptr<T, M, P>;
  // Whatever the manager's protecting operations return.
  using acquired_pointer_t = decltype(std::declval<M&>().protect_snapshot(
      std::declval<const std::atomic<counted_ptr_t>*>()));

  snapshot_ptr() noexcept : acquired_ptr() {}
  snapshot_ptr(std::nullptr_t) noexcept : acquired_ptr() {}
  ORBEL_HOT explicit snapshot_ptr(acquired_pointer_t&& a) : acquired_ptr(std::move(a)) {
#if ORBEL_CHECKED
    owner = utils::threadID.getTID();
    if constexpr (guard_has_generation()) guard = M::guard_type::generation();
#endif
  }
  ORBEL_HOT snapshot_ptr(snapshot_ptr&& other) noexcept
      : acquired_ptr(std::move(other.acquired_ptr)) {
#if ORBEL_CHECKED
    owner = other.owner;
    guard = other.guard;
#endif
  }
  // Self-move keeps the value.
  ORBEL_HOT snapshot_ptr& operator=(snapshot_ptr&& other) {
    if (this == &other) return *this;
    clear();
    acquired_ptr.swap(other.acquired_ptr);
#if ORBEL_CHECKED
    owner = other.owner;
    guard = other.guard;
#endif
    return *this;
  }
  snapshot_ptr& operator=(std::nullptr_t) {
    clear();
    return *this;
  }
  snapshot_ptr(const snapshot_ptr&) = delete;
  snapshot_ptr& operator=(const snapshot_ptr&) = delete;
  ORBEL_HOT ~snapshot_ptr() { clear(); }

  // A counted snapshot drops its count at once; a protected one only
  // withdraws its announcement, which belongs to the thread that took it.
  // Dropped on every step of a traversal, so the common path stays inline.
  ORBEL_HOT void clear() {
    if (!acquired_ptr.is_protected()) {
      if (counted_object_t* block = internal::address_of(acquired_ptr.get())) [[unlikely]]
        drop_count(block);
    } else {
      check_owner("cleared");
    }
    acquired_ptr.clear();
  }

  ORBEL_HOT T* get() const {
    counted_object_t* block = internal::address_of(acquired_ptr.get());
    if (block == nullptr) return nullptr;
    check_use();
    return block->get();
  }
  // Not for a null snapshot (utils::detail::non_null).
  ORBEL_HOT T* operator->() const { return utils::detail::non_null(get(), "snapshot_ptr"); }
  ORBEL_HOT T& operator*() const { return *utils::detail::non_null(get(), "snapshot_ptr"); }
  ORBEL_HOT explicit operator bool() const {
    return internal::address_of(acquired_ptr.get()) != nullptr;
  }

  // Same object: the addresses, marks ignored. Any manager and policy of the
  // same object type compare.
  template <typename M2, typename P2>
  bool operator==(const snapshot_ptr<T, M2, P2>& other) const {
    return object_address() == other.object_address();
  }
  template <typename M2, typename P2>
  bool operator!=(const snapshot_ptr<T, M2, P2>& other) const {
    return object_address() != other.object_address();
  }
  bool operator==(std::nullptr_t) const { return object_address() == nullptr; }
  // Against an owning pointer without turning this snapshot into one (which
  // would raise and drop a count).
  bool operator==(const rc_ptr_t& other) const noexcept {
    return object_address() == static_cast<const void*>(other.get());
  }
  bool operator!=(const rc_ptr_t& other) const noexcept { return !(*this == other); }

  void swap(snapshot_ptr& other) {
    acquired_ptr.swap(other.acquired_ptr);
#if ORBEL_CHECKED
    std::swap(owner, other.owner);
    std::swap(guard, other.guard);
#endif
  }

  counted_ptr_t get_counted() const { return acquired_ptr.get(); }
  bool is_protected() const { return acquired_ptr.is_protected(); }

  // The object's address without the checks of get(), for comparisons.
  const void* object_address() const noexcept {
    const counted_object_t* block = internal::address_of(acquired_ptr.get());
    return block == nullptr ? nullptr : static_cast<const void*>(block->get());
  }

  // Turns the snapshot into an owning pointer and empties it: a counted
  // snapshot hands over its count, a protected one raises the count while
  // still protected and then withdraws its announcement.
  [[nodiscard]] rc_ptr_t release() {
    counted_ptr_t value = acquired_ptr.get();
    const bool counted = !acquired_ptr.is_protected();
    if (!counted) {
      (void)get();  // a checked build stops on a snapshot no longer protected
      rc_ptr_t result(value, rc_ptr_t::AddRef::yes);
      acquired_ptr.clear();
      return result;
    }
    acquired_ptr.clear();
    return rc_ptr_t(value, rc_ptr_t::AddRef::no);
  }

  // The manager; see rc_ptr::mm.
  static inline M& mm = M::instance();

  // For atomic_rc_ptr::get_snapshot_into: the protection, to be taken over
  // by a new read of the same thread.
  acquired_pointer_t& acquired_for_reuse() {
    check_owner("reused");
    return acquired_ptr;
  }

 private:
  // A counted snapshot (the manager ran out of announcement slots) gives its
  // count up.
  [[gnu::noinline]] static void drop_count(counted_object_t* block) {
    M::instance().decrement_ref_cnt(block);
  }

  // A protected snapshot is valid only on the thread that took it (its
  // announcement slot is that thread's) and, with a manager whose readers
  // are protected by a guard, only while that guard is open. Checked builds
  // stop when it is used otherwise.
  void check_owner([[maybe_unused]] const char* what) const {
#if ORBEL_CHECKED
    if (owner != utils::threadID.getTID()) {
      utils::detail::misuse(std::string("snapshot_ptr ") + what +
                            " on a thread other than the one that took it");
    }
#endif
  }
  void check_use() const {
#if ORBEL_CHECKED
    if (!acquired_ptr.is_protected()) return;
    check_owner("used");
    if (!M::guard_type::held()) {
      utils::detail::misuse(std::string("snapshot_ptr used outside an ") + M::guard_type::name +
                            ": a snapshot of " + M::manager_name +
                            " is valid only until the guard it was read under closes");
    }
    if constexpr (guard_has_generation()) {
      if (guard != M::guard_type::generation()) {
        utils::detail::misuse(std::string("snapshot_ptr used under a later ") +
                              M::guard_type::name + " than the one it was read under: a " +
                              "snapshot of " + M::manager_name +
                              " is valid only until the guard it was read under closes");
      }
    }
#endif
  }

  // Whether the guard type counts its openings (guard_generation), so that
  // a checked build can tell the guard a snapshot was read under.
  static constexpr bool guard_has_generation() {
    return requires { M::guard_type::generation(); };
  }

  acquired_pointer_t acquired_ptr;
#if ORBEL_CHECKED
  int owner = -1;  // the thread index of the thread that took the snapshot
  // The generation of the outermost guard the snapshot was read under; with
  // owner, it fills what the acquired pointer's alignment pads anyway.
  std::uint32_t guard = 0;
#endif
};

}  // namespace orbel

#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/internal/pointer_warnings_pop.hpp"
#include "orbel/rc_ptr.hpp"
#include "orbel/weak_ptr.hpp"
