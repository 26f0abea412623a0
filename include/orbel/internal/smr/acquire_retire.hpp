#pragma once
// acquire_retire: deferred reference counting with announcement slots.
//
// Algorithm. A reader that takes a pointer out of a shared location without a
// count announces the block's address in one of its own slots and re-reads
// the location; if it still holds the same word the read is protected. Every
// decrement a shared location gives up is queued by the thread that caused it
// (retire). Once per max(30, eject_delay * n) retirements the thread scans
// all slots and carries out (ejects) the queued operations whose object
// nobody announces.
// Why a reader is safe: the announcement is ordered before the re-read, and
// the scan starts with the fence policy's scanner side after the location was
// changed, so either the scan sees the announcement or the re-read sees the
// change and the reader retries. While announced, the location's count is
// held back.
// Fence policies (orbel/internal/asymmetric_fence.hpp), chosen at compile
// time by the Fence parameter:
//   symmetric_fence (the default): the announcement is a seq_cst store (a
//     locked instruction on every protected read); the scan starts with a
//     seq_cst fence.
//   asymmetric_fence: the announcement is a release store and a compiler
//     barrier; the scan follows a membarrier(PRIVATE_EXPEDITED), a full
//     barrier on every running thread of the process. Reads get cheaper,
//     barriers dearer (a system call and an interrupt per running thread),
//     so the passes of all threads share them (pass_barrier.hpp): a pass
//     ejects only what was retired before a barrier some pass ran, and runs
//     one itself only after pass_barrier::kDeferredPasses passes of its
//     thread found none. The process must register first:
//     asymmetric_fence::prepare().
// Memory held back: while a block is announced k times, up to k + 1 queued
// operations of each kind on it stay queued in each thread's list; everything
// else is ejected at the next pass, so a thread holds at most about one pass
// worth of retirements plus n * (snapshot_slots + 1) announced blocks; under
// the asymmetric fence, up to kDeferredPasses passes' worth more. A pass
// runs further rounds, each after a barrier and a scan of its own, while
// its ejects may free more (memory_manager_base.hpp), so chains of dead
// nodes (a dequeued node linking the next) do not add to that bound on a
// thread that keeps retiring: a link becomes free at the round after its
// holder's destruction. A thread that stops retiring (preempted, blocked,
// or finished) keeps its queue until its next pass, or until the next owner
// of its index passes; an entry there that holds a link of a chain keeps
// the links after it too. Under the asymmetric fence each further round
// runs a membarrier of its own.
// Performs badly when a thread retires little (its list waits for the
// threshold), and a scan costs n * (snapshot_slots + 1) loads.
//
// Memory orders, numbered; each names its partner:
//   [ar:A1] announce: Fence::announce of an address into an own slot (seq_cst
//           store, or release store + compiler barrier). In reprotect_snapshot
//           it also withdraws the announcement it overwrites: under either
//           policy the store is a release, read by (ar:A5) like (ar:A3)
//   [ar:A2] load_location: seq_cst load of a location, after (ar:A1)
//   [ar:A3] clear_protection, and the null stores of protect_snapshot and
//           reprotect_snapshot: release
//   [ar:A4] begin_pass: the pass's barrier (a seq_cst fence, or a membarrier
//           run by this pass or shared with another's), then [ar:A5] scan_slots:
//           acquire loads of every slot
//   [ar:A6] get_free_slot: relaxed load of an own slot
// A reader is safe by (ar:A1)-(ar:A2) against (ar:A4)-(ar:A5): the writer's unlink of a
// block (a seq_cst exchange or compare-exchange of the location) precedes its
// retirement and so (ar:A4): the same thread runs the fence, and a shared
// membarrier began after the retirement (its issuer read the retiring pass's
// ticket, pass_barrier.hpp (pb:B1)-(pb:B2)) and ended before the scan ((pb:B3)-(pb:B4)).
//   symmetric: (ar:A1), (ar:A2), the unlink and the fence (ar:A4) are all in the single
//   total order S of seq_cst operations. If (ar:A5) does not read (ar:A1), then
//   (ar:A4) precedes (ar:A1) in S (a load after a seq_cst fence sees every seq_cst
//   store that precedes the fence in S), so the unlink precedes (ar:A1) and
//   (ar:A2) in S, the re-read (ar:A2) sees the changed word, and the reader retries.
//   asymmetric: the membarrier runs a full barrier on every running thread
//   of the process (a thread not running passes one when it is switched).
//   Take the point of that barrier in the reader's program: if (ar:A1) came
//   before it, (ar:A1) is visible to (ar:A5), which follows the call; if (ar:A1) came
//   after it, so does (ar:A2) (the compiler barrier keeps the re-read after the
//   store; the processor may let it pass the store, but not the barrier), and
//   the unlink, visible to every thread before the call issued its barriers,
//   is seen by (ar:A2), and the reader retries.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "orbel/internal/asymmetric_fence.hpp"
#include "orbel/internal/counted_object.hpp"
#include "orbel/internal/fwd_decl.hpp"
#include "orbel/internal/marked_ptr.hpp"
#include "orbel/internal/memory_manager_base.hpp"
#include "orbel/internal/pass_barrier.hpp"
#include "orbel/internal/utils.hpp"

namespace orbel::internal {

template <typename T, std::size_t snapshot_slots, std::size_t eject_delay, typename Fence>
class acquire_retire
    : public deferred_queue_manager<T, acquire_retire<T, snapshot_slots, eject_delay, Fence>,
                                    std::pair<counted_object<T>*, RetireType>> {
  using base = deferred_queue_manager<T, acquire_retire<T, snapshot_slots, eject_delay, Fence>,
                                      std::pair<counted_object<T>*, RetireType>>;
  friend base;

 public:
  using counted_ptr_t = typename base::counted_ptr_t;
  using slot_t = std::atomic<counted_object<T>*>;
  // Readers announce what they read; no critical section is needed.
  using guard_type = empty_guard;
  using fence_policy = Fence;
  static constexpr const char* manager_name = "acquire_retire";

  // The pointer a protecting operation returns: the value read, with its
  // marks, and the slot that announces its address (null when nothing does:
  // a null value or a counted snapshot). Owned by one object at a time; the
  // announcement is withdrawn when it is destroyed or cleared.
  template <typename U>
  class acquired_pointer {
   public:
    acquired_pointer() : value(nullptr), slot(nullptr) {}
    ORBEL_HOT acquired_pointer(U value_, slot_t* slot_) : value(value_), slot(slot_) {}
    ORBEL_HOT acquired_pointer(acquired_pointer&& other) noexcept
        : value(std::exchange(other.value, U(nullptr))), slot(std::exchange(other.slot, nullptr)) {}
    // Withdraws this pointer's own announcement first, unless both announce
    // through the same slot: the slot then already holds the incoming address.
    ORBEL_HOT acquired_pointer& operator=(acquired_pointer&& other) noexcept {
      if (this != &other) {
        if (slot != other.slot) clear_protection();
        value = std::exchange(other.value, U(nullptr));
        slot = std::exchange(other.slot, nullptr);
      }
      return *this;
    }
    acquired_pointer(const acquired_pointer&) = delete;
    acquired_pointer& operator=(const acquired_pointer&) = delete;
    ORBEL_HOT ~acquired_pointer() { clear_protection(); }

    void swap(acquired_pointer& other) noexcept {
      std::swap(value, other.value);
      std::swap(slot, other.slot);
    }

    ORBEL_HOT U& get() { return value; }
    ORBEL_HOT U get() const { return value; }

    ORBEL_HOT bool is_protected() const { return slot != nullptr && address_of(value) != nullptr; }

    // (ar:A3) Release, paired with the acquire loads (ar:A5) of a scan: every read
    // of the object made under the announcement happens before a pass that
    // sees the slot empty and may free the object.
    ORBEL_HOT void clear_protection() {
      if (is_protected()) slot->store(nullptr, std::memory_order_release);
    }
    ORBEL_HOT void clear() {
      clear_protection();
      value = U(nullptr);
      slot = nullptr;
    }

    U value;
    slot_t* slot;
  };

  // One thread's announcements, 256 bytes. Written only by their thread,
  // read by every thread that scans.
  struct alignas(128) LocalSlot {
    slot_t announcement{nullptr};  // acquire and reserve; an address without marks
    slot_t snapshot_announcements[snapshot_slots]{};  // one per protected snapshot; null = free
    static constexpr std::size_t used = sizeof(slot_t) * (snapshot_slots + 1);
    unsigned char padding[(used / 256 + 1) * 256 - used];
  };

  using retired_t = std::pair<counted_ptr_t, RetireType>;

  explicit acquire_retire(std::size_t num_threads)
      : base(num_threads, std::max<std::size_t>(30, eject_delay * num_threads)),
        announcement_slots(num_threads),
        identity(next_identity()),
        pass_scratch(num_threads),
        barrier(num_threads) {}

  acquire_retire(const acquire_retire&) = delete;
  acquire_retire& operator=(const acquire_retire&) = delete;

  // Carries out every operation still queued, ignoring announcements: no
  // other thread uses the manager any more.
  ~acquire_retire() { this->drain_queued(); }

  // In the child of a fork, for the index of a thread that does not exist
  // there: its announcements would protect their blocks for ever and keep
  // the index's next owner from its snapshot slots. No thread reads under
  // them any more.
  bool reset_after_fork(std::size_t i) {
    LocalSlot& local = announcement_slots[i];
    local.announcement.store(nullptr, std::memory_order_seq_cst);
    for (auto& s : local.snapshot_announcements) s.store(nullptr, std::memory_order_seq_cst);
    return base::reset_after_fork(i);
  }

  // Reads *p and announces the address until the location is seen unchanged.
  template <typename U>
  ORBEL_HOT acquired_pointer<U> acquire(const std::atomic<U>* p) {
    slot_t& slot = own_slots().slots->announcement;
    U ptr = load_location(p);
    while (true) {
      announce(slot, address_of(ptr));
      const U again = load_location(p);
      if (again == ptr) break;
      ptr = again;
    }
    return acquired_pointer<U>(ptr, &slot);
  }

  // Protects a pointer the caller already holds safely.
  template <typename U>
  acquired_pointer<U> reserve(U ptr) {
    slot_t& slot = own_slots().slots->announcement;
    announce(slot, address_of(ptr));
    return acquired_pointer<U>(ptr, &slot);
  }

  template <typename U>
  acquired_pointer<U> reserve_nothing() {
    return acquired_pointer<U>();
  }

  // A free snapshot slot of the calling thread, or null: the first free one
  // from the slot after the one taken last, cyclically. Snapshots are mostly
  // dropped oldest first (a traversal lets go of the node behind it), so the
  // first slot tried is nearly always free.
  ORBEL_HOT slot_t* get_free_slot() {
    own_cache& own = own_slots();
    std::size_t i = own.last_free;
    for (std::size_t k = 0; k < snapshot_slots; k++) {
      slot_t& s = own.slots->snapshot_announcements[i];
      i = i + 1 == snapshot_slots ? 0 : i + 1;
      // (ar:A6) Only this thread writes its slots: relaxed is enough to read
      // its own last store. Pairs with nothing.
      if (s.load(std::memory_order_relaxed) == nullptr) [[likely]] {
        own.last_free = i;
        return &s;
      }
    }
    return nullptr;
  }

  // A long-lived read: protected by a snapshot slot, or, when all of them are
  // taken, backed by a strong count of its own.
  template <typename U>
  ORBEL_HOT acquired_pointer<U> protect_snapshot(const std::atomic<U>* p) {
    if (slot_t* slot = get_free_slot(); slot != nullptr) [[likely]] {
      const U ptr = announce_until_stable(*slot, p);
      return acquired_pointer<U>(ptr, address_of(ptr) != nullptr ? slot : nullptr);
    }
    return protect_counted(p);
  }

  // protect_snapshot into a, a protected snapshot (it announces through one
  // of this thread's snapshot slots) that the caller gives up: the new read
  // takes a's slot over (the old announcement is overwritten, not withdrawn
  // first), which saves the withdrawal and the search for a free slot on
  // every step of a traversal. Static: it touches only a's slot, so a step
  // needs no load of the manager (a's slot came from it).
  template <typename U>
  ORBEL_HOT static void reprotect_snapshot(acquired_pointer<U>& a, const std::atomic<U>* p) {
    a.value = announce_until_stable(*a.slot, p);
    if (address_of(a.value) == nullptr) a.slot = nullptr;
  }

  // Announces the block *p points to through slot until a re-read of *p
  // still finds it, and returns the value read; a null block leaves the slot
  // empty (nothing to protect).
  template <typename U>
  ORBEL_HOT static U announce_until_stable(slot_t& slot, const std::atomic<U>* p) {
    while (true) {
      const U ptr = load_location(p);
      counted_ptr_t address = address_of(ptr);
      __builtin_prefetch(address, 0, 0);
      if (address == nullptr) {
        // (ar:A3) Withdraws the announcement the slot may still hold (from an
        // earlier round, or the snapshot being replaced); release, as in
        // clear_protection.
        slot.store(nullptr, std::memory_order_release);
        return ptr;
      }
      announce(slot, address);
      if (load_location(p) == ptr) return ptr;
    }
  }

  // The snapshot of a thread whose snapshot slots are all taken: backed by
  // a strong count of its own. Rare, so out of line.
  template <typename U>
  [[gnu::noinline]] acquired_pointer<U> protect_counted(const std::atomic<U>* p) {
    while (true) {
      acquired_pointer<U> a = acquire(p);
      counted_ptr_t address = address_of(a.value);
      if (address == nullptr) return acquired_pointer<U>();
      if (this->increment_ref_cnt(address)) return acquired_pointer<U>(a.value, nullptr);
      // A permanently dead count still held by the location: nothing to read.
      if (load_location(p) == a.value) return acquired_pointer<U>();
    }
  }

  void retire(counted_ptr_t p, RetireType type) { this->enqueue(retired_t(p, type)); }

  // The pass threshold counts retirements; also called with larger amounts
  // of work by tests.
  void work_toward_deferred_decrements(std::size_t work) { this->work_toward_ejects(work); }

  // Visits every announced address of every thread, in thread order. Only
  // after the pass's barrier: see begin_pass.
  template <typename F>
  void scan_slots(F&& f) {
    // (ar:A4) ran before: the pass's barrier (begin_pass), which began after
    // the retirements the pass may eject.
    // (ar:A5) Acquire loads: they read (ar:A1) whenever (ar:A4) makes it visible
    // (the fence or the barrier does the ordering, not the loads), and
    // acquire the release of (ar:A3), so the reader's uses of a block happen
    // before a pass that sees its slot emptied.
    for (auto& local : announcement_slots) {
      if (counted_ptr_t x = local.announcement.load(std::memory_order_acquire)) f(x);
      for (auto& s : local.snapshot_announcements) {
        if (counted_ptr_t x = s.load(std::memory_order_acquire)) f(x);
      }
    }
  }

  // Read by every thread that scans; LocalSlot says who writes what.
  std::vector<LocalSlot> announcement_slots;

 private:
  // The calling thread's slots in this manager, and where its next search
  // for a free snapshot slot starts. Cached per thread (one cache per
  // manager type), so that a protected read reaches its slot through one
  // thread-local load rather than through the manager, the thread index and
  // the table: under the symmetric fence every read follows the locked store
  // of the read before it, and the loads that lead to the slot wait for it.
  // Keyed by the manager's identity, unique in the process, so a thread that
  // uses another manager of the type, or one built where an earlier one was
  // destroyed, fills the cache again. Read and written only by its thread.
  struct own_cache {
    std::uint64_t manager = 0;  // identity; 0 = empty (identities start at 1)
    LocalSlot* slots = nullptr;
    std::size_t last_free = 0;  // the snapshot slot to try first
  };
  static inline thread_local constinit own_cache cache{};

  ORBEL_HOT own_cache& own_slots() {
    own_cache& own = cache;
    if (own.manager != identity) [[unlikely]]
      fill_cache(own);
    return own;
  }
  [[gnu::noinline]] void fill_cache(own_cache& own) {
    own.manager = identity;
    own.slots = &announcement_slots[this->tid()];
    own.last_free = 0;
  }

  // This manager's identity, for the threads' caches of their own slots.
  const std::uint64_t identity;

  // Identities of managers, never reused. Relaxed: only uniqueness matters.
  static std::uint64_t next_identity() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // (ar:A2) Reads of a shared location are seq_cst: the re-read after an
  // announcement (ar:A1) must not be ordered before it; pairs with (ar:A4).
  template <typename U>
  ORBEL_HOT static U load_location(const std::atomic<U>* p) {
    return p->load(std::memory_order_seq_cst);
  }
  // (ar:A1) Announcements go through the fence policy: a seq_cst store, or a
  // release store and a compiler barrier; either keeps the re-read (ar:A2)
  // after it as far as the pairing with (ar:A4) needs (see the header).
  ORBEL_HOT static void announce(slot_t& slot, counted_ptr_t address) {
    Fence::announce(slot, address);
  }

  // What the readers hold now, for one pass: an address announced k times
  // holds back up to k + 1 queued operations of each type on it (the oldest
  // ones, since the pass asks in retirement order). The announced addresses
  // are collected in the thread's scratch vector, sorted, and counted; a
  // query is a binary search. The scratch keeps its storage between passes,
  // so a pass allocates nothing once it has grown to the number of slots in
  // use (a hash map here cost an allocation per announced address and type).
  auto protections() {
    std::vector<held_address>& held = pass_scratch[this->tid()];
    held.clear();
    scan_slots([&](counted_ptr_t x) { held.push_back(held_address{x, {}}); });
    const auto by_address = [](const held_address& a, const held_address& b) {
      return std::less<counted_ptr_t>{}(a.address, b.address);
    };
    std::sort(held.begin(), held.end(), by_address);
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < held.size();) {
      std::size_t j = i + 1;
      while (j < held.size() && held[j].address == held[i].address) ++j;
      const auto allowance = static_cast<unsigned int>(j - i + 1);
      held[distinct++] = held_address{held[i].address, {allowance, allowance, allowance}};
      i = j;
    }
    held.resize(distinct);
    return [&held, by_address](const retired_t& entry) {
      const held_address key{entry.first, {}};
      auto it = std::lower_bound(held.begin(), held.end(), key, by_address);
      if (it == held.end() || it->address != entry.first) return false;
      unsigned int& left = it->left[static_cast<std::size_t>(entry.second)];
      if (left == 0) return false;
      --left;
      return true;
    };
  }

  // (ar:A4) A pass's barrier, before its scan and after the retirements it may
  // eject (the header says why that is enough, for either policy). Returns
  // how many of the oldest queued entries the pass may eject.
  std::size_t begin_pass(std::size_t id, std::size_t size, bool full) {
    return barrier.begin_pass(id, size, full);
  }
  void end_pass(std::size_t id, std::size_t remaining) { barrier.end_pass(id, remaining); }
  // A shared barrier frees prefixes of the queue: it must stay in retirement
  // order (see run_pass).
  static constexpr bool kRetirementOrder = pass_barrier<Fence>::kDeferredPasses > 0;

  // An announced address and how many queued operations of each retire
  // type it still holds back in the current pass.
  struct held_address {
    counted_ptr_t address;
    unsigned int left[3];
  };
  static_assert(static_cast<int>(RetireType::dispose) == 2, "one allowance per retire type");

  // Thread i's scratch for its passes' view of the slots; see protections.
  // Element i is used only by thread i.
  std::vector<AlignedVector<held_address>> pass_scratch;
  // The scanner's side of the fence policy: a seq_cst fence per pass, or a
  // membarrier shared between the passes of all threads.
  pass_barrier<Fence> barrier;
};

}  // namespace orbel::internal
