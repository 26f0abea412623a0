#pragma once
// atomic_rc_ptr: a shared, concurrently updated location. A non-null location
// owns exactly one strong count of its current target. Giving that count up
// (overwrite, exchange, swap-out, destruction) is always a delayed decrement,
// which the manager holds back while other threads may still read the old
// target through an uncounted snapshot.
#include <atomic>
#include <concepts>
#include <cstddef>
#include <type_traits>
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
class atomic_rc_ptr : public P::template arc_ptr_policy<atomic_rc_ptr<T, M, P>> {
  friend typename P::template arc_ptr_policy<atomic_rc_ptr>;

 public:
  using counted_object_t = internal::counted_object<T>;
  using counted_ptr_t = typename P::template pointer_type<T>;
  using rc_ptr_t = rc_ptr<T, M, P>;
  using snapshot_ptr_t = snapshot_ptr<T, M, P>;

 private:
  // The expected and desired values a compare-and-swap accepts.
  template <typename X>
  static constexpr bool is_pointer_of = std::is_same_v<std::remove_cvref_t<X>, rc_ptr_t> ||
                                        std::is_same_v<std::remove_cvref_t<X>, snapshot_ptr_t>;

 public:
  atomic_rc_ptr() noexcept : atomic_ptr(counted_ptr_t(nullptr)) {}
  atomic_rc_ptr(std::nullptr_t) noexcept : atomic_ptr(counted_ptr_t(nullptr)) {}
  // The location takes over desired's count.
  atomic_rc_ptr(rc_ptr_t desired) : atomic_ptr(desired.release()) {}
  ORBEL_HOT ~atomic_rc_ptr() {
    // No other thread accesses a location being destroyed; seq_cst like
    // every other load of the word.
    give_up(atomic_ptr.load(std::memory_order_seq_cst));
  }
  atomic_rc_ptr(const atomic_rc_ptr&) = delete;
  atomic_rc_ptr(atomic_rc_ptr&&) = delete;
  atomic_rc_ptr& operator=(const atomic_rc_ptr&) = delete;
  atomic_rc_ptr& operator=(atomic_rc_ptr&&) = delete;

  atomic_rc_ptr& operator=(rc_ptr_t desired) {
    store(std::move(desired));
    return *this;
  }

  // Every store is a locked exchange, so the old value is known exactly
  // once; the caller's order (seq_cst throughout the system) orders it
  // against the announcements and scans.
  void store(rc_ptr_t desired, std::memory_order order = std::memory_order_seq_cst) {
    give_up(atomic_ptr.exchange(desired.release(), order));
  }
  void store(std::nullptr_t, std::memory_order order = std::memory_order_seq_cst) {
    store(rc_ptr_t(), order);
  }
  // The snapshot protects its object while the location's new count is taken.
  void store(const snapshot_ptr_t& desired, std::memory_order order = std::memory_order_seq_cst) {
    store(rc_ptr_t(desired), order);
  }

  // For a location not yet visible to other threads: plain accesses.
  void store_non_racy(rc_ptr_t desired) {
    counted_ptr_t old = atomic_ptr.load(std::memory_order_relaxed);
    atomic_ptr.store(desired.release(), std::memory_order_relaxed);
    give_up(old);
  }

  // A counted copy of the target: the count is raised while the target is
  // protected, then the protection is dropped. Marks are kept.
  ORBEL_HOT rc_ptr_t load() const {
    check_guard("atomic_rc_ptr::load()");
    auto a = acquire(&atomic_ptr);
    return rc_ptr_t(a.get(), rc_ptr_t::AddRef::yes);
  }
  operator rc_ptr_t() const { return load(); }

  ORBEL_HOT snapshot_ptr_t get_snapshot() const {
    check_guard("atomic_rc_ptr::get_snapshot()");
    return snapshot_ptr_t(protect_snapshot(&atomic_ptr));
  }

  // `into = get_snapshot()`, for a snapshot the caller no longer needs
  // (the step of a traversal): under a manager that announces snapshots in
  // slots, a protected `into` hands its slot to the new read instead of
  // withdrawing its announcement and searching for a free slot. The
  // handed-over protection ends before the location is read again: if
  // `into` holds the object that contains this location, another snapshot
  // must protect that object too (a search that restarts may meet, in a
  // fresh read, the node its old snapshot still holds).
  ORBEL_HOT void get_snapshot_into(snapshot_ptr_t& into) const {
    check_guard("atomic_rc_ptr::get_snapshot_into()");
    if constexpr (requires(typename snapshot_ptr_t::acquired_pointer_t & a) {
                    M::reprotect_snapshot(a, &atomic_ptr);
                  }) {
      // A protected snapshot came from the manager, which therefore exists:
      // the step reuses its slot without looking the manager up.
      if (into.is_protected()) {
        M::reprotect_snapshot(into.acquired_for_reuse(), &atomic_ptr);
        return;
      }
    }
    into = get_snapshot();
  }

  // Returns an owning pointer to the old value. The location's own count of
  // it is given up like every other count a location gives up, by a delayed
  // decrement, and the caller gets a count of its own (raised while the
  // location's count still keeps the object alive). Handing the location's
  // count straight to the caller would let the caller's drop free the object
  // under a reader's uncounted snapshot of it.
  rc_ptr_t exchange(rc_ptr_t desired) {
    counted_ptr_t old = atomic_ptr.exchange(desired.release(), std::memory_order_seq_cst);
    rc_ptr_t result(old, rc_ptr_t::AddRef::yes);
    give_up(old);
    return result;
  }

  // Exchanges the location's value with r's.
  void swap(rc_ptr_t& r) { r = exchange(std::move(r)); }

  // Swaps expected for desired (whole words, marks included). desired is
  // borrowed: its object is kept from being freed by a reservation (or by
  // the snapshot's own protection) until the location's new count is taken.
  // Without it, another thread could overwrite the location right after the
  // swap and have the count the location does not yet own given up and
  // ejected.
  template <typename E, typename D>
  requires(is_pointer_of<E>&& is_pointer_of<D>) bool compare_and_swap(const E& expected,
                                                                      const D& desired) {
    check_guard("atomic_rc_ptr::compare_and_swap()");
    M& m = M::instance();
    // Held until return: its destructor withdraws the announcement.
    [[maybe_unused]] auto reservation = desired.is_protected()
                                            ? m.template reserve_nothing<counted_ptr_t>()
                                            : m.reserve(desired.get_counted());
    if (compare_and_swap_impl(expected.get_counted(), desired.get_counted())) {
      if (auto* block = internal::address_of(desired.get_counted())) m.increment_ref_cnt(block);
      return true;
    }
    return false;
  }

  // desired's count passes to the location on success; on failure desired
  // keeps it.
  template <typename E>
  requires is_pointer_of<E>
  bool compare_and_swap(const E& expected, rc_ptr_t&& desired) {
    if (compare_and_swap_impl(expected.get_counted(), desired.get_counted())) {
      (void)desired.release();
      return true;
    }
    return false;
  }

  // Links a new object in front of expected: desired_link, a location inside
  // desired's object that no other thread can see yet and that holds null, is
  // set to expected, and this location is swapped from expected to desired.
  // On success no count changes: this location's count of expected passes to
  // desired_link, and desired's count to this location. compare_and_swap(
  // expected, desired) after desired_link.store_non_racy(expected) would
  // raise expected's count for the link and give up this location's count by
  // a delayed decrement; both end where they began. On failure desired_link
  // holds null again and desired keeps its count. expected's object must be
  // kept alive by the caller (expected itself protects it) until the call
  // returns.
  template <typename E>
  requires is_pointer_of<E>
  bool compare_and_swap_in_front(const E& expected, rc_ptr_t&& desired,
                                 atomic_rc_ptr& desired_link) {
    check_guard("atomic_rc_ptr::compare_and_swap_in_front()");
    const counted_ptr_t e = expected.get_counted();
    // Relaxed: the link is private until the compare-and-swap below, whose
    // seq_cst (a release among others) publishes it together with desired.
    desired_link.atomic_ptr.store(e, std::memory_order_relaxed);
    counted_ptr_t seen = e;
    if (atomic_ptr.compare_exchange_strong(seen, desired.get_counted(),
                                           std::memory_order_seq_cst)) {
      (void)desired.release();
      return true;
    }
    // Still private: the uncounted word must not stay where the object's
    // destructor or a later store would give it up.
    desired_link.atomic_ptr.store(counted_ptr_t(nullptr), std::memory_order_relaxed);
    return false;
  }

  // A null expected or desired value, written as nullptr.
  template <typename D>
  requires is_pointer_of<D>
  bool compare_and_swap(std::nullptr_t, const D& desired) {
    return compare_and_swap(rc_ptr_t(), desired);
  }
  bool compare_and_swap(std::nullptr_t, rc_ptr_t&& desired) {
    return compare_and_swap(rc_ptr_t(), std::move(desired));
  }
  template <typename E>
  requires is_pointer_of<E>
  bool compare_and_swap(const E& expected, std::nullptr_t) {
    return compare_and_swap(expected, rc_ptr_t());
  }
  bool compare_and_swap(std::nullptr_t, std::nullptr_t) {
    return compare_and_swap(rc_ptr_t(), rc_ptr_t());
  }

  // On success the location's count of expected is given up (delayed).
  bool compare_and_swap_impl(counted_ptr_t expected, counted_ptr_t desired) {
    counted_ptr_t e = expected;
    if (atomic_ptr.compare_exchange_strong(e, desired, std::memory_order_seq_cst)) {
      give_up(expected);
      return true;
    }
    return false;
  }

  // On failure expected is refreshed with a counted copy of the location.
  bool compare_exchange_weak(rc_ptr_t& expected, rc_ptr_t&& desired) {
    if (compare_and_swap(expected, std::move(desired))) return true;
    expected = load();
    return false;
  }
  bool compare_exchange_weak(rc_ptr_t& expected, const rc_ptr_t& desired) {
    if (compare_and_swap(expected, desired)) return true;
    expected = load();
    return false;
  }

  bool is_lock_free() const { return atomic_ptr.is_lock_free(); }

  // Blocks of this type alive now.
  static std::size_t currently_allocated() { return M::instance().currently_allocated(); }

  // The manager; see rc_ptr::mm.
  static inline M& mm = M::instance();

 private:
  ORBEL_HOT static void give_up(counted_ptr_t old) {
    if (auto* block = internal::address_of(old)) M::instance().delayed_decrement_ref_cnt(block);
  }

  // The manager's protecting reads. A manager whose reads keep no state of
  // their own offers them as static members (the critical section protects
  // the reader): they are called without looking the singleton up, which a
  // read of a live location needs no more than it needs the manager's state.
  ORBEL_HOT static auto protect_snapshot(const std::atomic<counted_ptr_t>* p) {
    if constexpr (requires { M::protect_snapshot(p); })
      return M::protect_snapshot(p);
    else
      return M::instance().protect_snapshot(p);
  }
  ORBEL_HOT static auto acquire(const std::atomic<counted_ptr_t>* p) {
    if constexpr (requires { M::acquire(p); })
      return M::acquire(p);
    else
      return M::instance().acquire(p);
  }

  // A checked build stops when a protecting read runs outside the guard
  // the manager's readers need.
  static void check_guard([[maybe_unused]] const char* operation) {
#if ORBEL_CHECKED
    if (!M::guard_type::held()) internal::guard_misuse<M>(operation);
#endif
  }

  // Read and written by any thread: seq_cst loads, exchanges and
  // compare-exchanges only (store_non_racy and the destructor excepted).
  std::atomic<counted_ptr_t> atomic_ptr;
};

}  // namespace orbel

#include "orbel/internal/pointer_warnings_pop.hpp"
#include "orbel/rc_ptr.hpp"
#include "orbel/snapshot_ptr.hpp"
#include "orbel/weak_ptr.hpp"
