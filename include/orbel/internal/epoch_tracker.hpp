#pragma once
// The process-wide epoch shared by the epoch-based and interval-based
// managers, and the guard that data structures open around each operation.
//
// One global epoch only grows; the managers advance it from their allocation
// paths. A thread that enters a critical section announces the epoch it read
// on entry in its own cell of `local_epoch` and keeps that announcement until
// it leaves, when the cell goes back to `no_epoch`. A manager that wants to
// carry out deferred work reads the announcements: an operation stamped with
// an epoch below every announced one cannot be needed by any reader.
//
// The tracker is created on first use and never destroyed: the managers'
// drains at exit stamp what they retire with the global epoch, so the tracker
// must stay usable until the very end.
//
// Memory orders, numbered; each names its partner:
//   [ep:E1] begin_critical_section: seq_cst exchange announcing the entry epoch
//   [ep:E2] end_critical_section: release store of no_epoch
//   [ep:E3] get_current_epoch, advance_global_epoch: seq_cst load, fetch-add
//   [ep:E4] scan_announced_epochs: seq_cst fence, then seq_cst loads of every
//           announcement; the only scan (get_min_announced_epoch uses it)
// A reader is safe by (ep:E1) against (ep:E4): a retirement is stamped (ep:E3) after
// the unlink (a seq_cst write of a location) that made the block
// unreachable. If (ep:E4) misses a reader's (ep:E1), then (ep:E1) follows (ep:E4) in the
// single total order, hence follows the unlink, and the reader's seq_cst
// loads of locations cannot return the unlinked block.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "orbel/internal/fwd_decl.hpp"
#include "orbel/internal/utils.hpp"

namespace orbel {
namespace internal {

class epoch_tracker {
 public:
  using epoch_type = uint64_t;

  // Announced by a thread while it is outside every critical section.
  static constexpr epoch_type no_epoch = std::numeric_limits<epoch_type>::max();

  // One epoch word in a 128-byte cell of its own, so announcements of
  // different threads never share a cache line.
  struct alignas(128) Epoch : std::atomic<epoch_type> {
    Epoch() : std::atomic<epoch_type>(no_epoch) {}
    explicit Epoch(epoch_type e) : std::atomic<epoch_type>(e) {}
    // Only used while the vector of cells is built, before any thread reads
    // it: relaxed, nothing to pair with.
    Epoch(const Epoch& other) : std::atomic<epoch_type>(other.load(std::memory_order_relaxed)) {}
  };

  explicit epoch_tracker(size_t num_threads)
      : global_epoch(0), local_epoch(num_threads), critical_section(num_threads, false) {}

  epoch_tracker(const epoch_tracker&) = delete;
  epoch_tracker& operator=(const epoch_tracker&) = delete;

  // Built on the first call with the library's thread capacity; deliberately
  // leaked (see the top of this file). The pointer itself stays reachable, so
  // leak checkers do not report it.
  ORBEL_HOT static epoch_tracker& instance() {
    return utils::leaked_singleton<epoch_tracker, &make>::get();
  }

  // (ep:E3) Sequentially consistent: a retirement stamped with this value is
  // ordered after the unlink that preceded it in the single total order, and
  // every announcement (ep:E1) made before the unlink read an epoch no larger.
  epoch_type get_current_epoch() const { return global_epoch.load(std::memory_order_seq_cst); }

  // (ep:E3) A seq_cst read-modify-write: advances by exactly one, whoever races.
  void advance_global_epoch() { global_epoch.fetch_add(1, std::memory_order_seq_cst); }

  // Smallest epoch announced by a thread inside a critical section, or
  // `no_epoch` when no thread is inside: one scan (ep:E4).
  epoch_type get_min_announced_epoch() const {
    epoch_type min_epoch = no_epoch;
    scan_announced_epochs([&](size_t, epoch_type v) {
      if (v < min_epoch) min_epoch = v;
    });
    return min_epoch;
  }

  // Calls f(thread index, announced epoch) for every thread inside a critical
  // section, in index order.
  template <typename F>
  void scan_announced_epochs(F&& f) const {
    // (ep:E4) Pairs with (ep:E1). The seq_cst loads alone decide it when the write
    // that unlinked a retired block was seq_cst, as every write of a location
    // is; the fence makes the caller's earlier writes, whatever their order,
    // precede every announcement read here, at one fence per pass. The loads
    // also acquire the release of (ep:E2).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (size_t i = 0; i < local_epoch.size(); i++) {
      epoch_type v = local_epoch[i].load(std::memory_order_seq_cst);
      if (v != no_epoch) f(i, v);
    }
  }

  // Advances the global epoch when no thread but `self` is inside a
  // critical section (one scan, (ep:E4)); returns whether it did. Moving the
  // epoch is always safe (allocations move it too); this only lets a thread
  // that works alone eject, after its current section, what it retired
  // inside it. Another thread that enters meanwhile only makes the answer
  // stale, which delays ejections, never hastens them.
  bool advance_if_alone_inside(size_t self) {
    bool alone = true;
    scan_announced_epochs([&](size_t i, epoch_type) {
      if (i != self) alone = false;
    });
    if (alone) advance_global_epoch();
    return alone;
  }

  // Opens the calling thread's critical section, unless it is already inside
  // one; returns whether this call opened it.
  bool begin_critical_section() {
    auto id = utils::threadID.getTID();
    if (critical_section[id]) return false;
    // (ep:E1) A locked exchange rather than a store: the announcement is
    // globally visible before any pointer of the section is read, which is
    // what the scans (ep:E4) rely on. A stale entry epoch only makes the
    // announcement older, which holds back more, never less.
    local_epoch[id].exchange(get_current_epoch(), std::memory_order_seq_cst);
    critical_section[id] = true;
    return true;
  }

  ORBEL_HOT void end_critical_section() {
    auto id = utils::threadID.getTID();
    // (ep:E2) Release, paired with the seq_cst loads of (ep:E4): every read of the
    // section happens before a scan that sees the thread gone and frees what
    // it read.
    local_epoch[id].store(no_epoch, std::memory_order_release);
    critical_section[id] = false;
  }

  bool in_critical_section() const { return critical_section[utils::threadID.getTID()]; }

 private:
  friend void utils::reset_in_fork_children<epoch_tracker>(epoch_tracker*);
  static epoch_tracker* make() {
    auto* tracker = new epoch_tracker(utils::num_threads());
    utils::reset_in_fork_children(tracker);
    return tracker;
  }

  // In the child of a fork: thread index i belonged to a thread that does
  // not exist there, and may have been inside a critical section. Its
  // announcement would hold back every later retirement, and its flag would
  // keep the index's next owner from ever announcing.
  bool reset_after_fork(size_t i) {
    // The child has only the forking thread: no order is needed; seq_cst
    // as every other write of the announcements.
    local_epoch[i].store(no_epoch, std::memory_order_seq_cst);
    critical_section[i] = false;
    return true;
  }

  // Written by every allocating thread (fetch-add), read by every thread.
  Epoch global_epoch;
  // local_epoch[i]: written only by thread i, read by every scanning thread.
  std::vector<Epoch> local_epoch;
  // critical_section[i]: written and read only by thread i; it makes nested
  // guards of one thread no-ops.
  std::vector<utils::Padded<bool>> critical_section;
};

// The allocation-driven advance of the global epoch shared by the epoch and
// interval managers: each thread adds 1 to the global epoch once per
// `frequency` x n of its own allocations (n the manager's thread capacity),
// so with n threads allocating evenly the epoch moves about once per
// `frequency` allocations of each.
class epoch_advance {
 public:
  epoch_advance(size_t num_threads, size_t frequency)
      : period(frequency * num_threads), epoch_work(num_threads) {}

  // Counts one allocation of thread id.
  void count_allocation(size_t id) {
    if (++epoch_work[id].x >= period) {
      epoch_work[id].x = 0;
      epoch_tracker::instance().advance_global_epoch();
    }
  }

  const size_t period;
  // Allocations since the thread last advanced the epoch; element i is
  // written and read only by thread i.
  std::vector<AlignedInt> epoch_work;
};

}  // namespace internal

// Opens the calling thread's epoch critical section for its lifetime. A guard
// opened while the thread is already inside one is not engaged and does
// nothing: only the outermost guard opens and closes the section.
class epoch_guard {
 public:
  ORBEL_HOT epoch_guard() : engaged(internal::epoch_tracker::instance().begin_critical_section()) {
#if ORBEL_CHECKED
    if (engaged) ++utils::guard_generation<epoch_guard>::opened;
#endif
  }
  ORBEL_HOT ~epoch_guard() {
    if (engaged) internal::epoch_tracker::instance().end_critical_section();
  }
  epoch_guard(const epoch_guard&) = delete;
  epoch_guard(epoch_guard&&) = delete;
  epoch_guard& operator=(const epoch_guard&) = delete;
  epoch_guard& operator=(epoch_guard&&) = delete;

  bool is_engaged() const { return engaged; }

  static constexpr const char* name = "orbel::epoch_guard";

  // Whether the calling thread is inside an epoch critical section now.
  static bool held() { return internal::epoch_tracker::instance().in_critical_section(); }

  // Checked builds: the calling thread's count of outermost guards opened,
  // which tells a snapshot read under an earlier guard (it stays 0 in other
  // builds).
  static std::uint32_t generation() { return utils::guard_generation<epoch_guard>::opened; }

 private:
  bool engaged;
};

}  // namespace orbel
