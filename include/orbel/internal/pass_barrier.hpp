#pragma once
// pass_barrier: the scanner's side of a fence policy (asymmetric_fence.hpp)
// for reclamation passes that free a prefix of a thread's queue of retired
// entries, kept in retirement order. Used by the announcement-slot manager
// and by the benchmark's per-pointer trackers.
//
// Symmetric policy: a pass runs Fence::before_scan (a seq_cst fence) and
// may free every entry; nothing is shared.
//
// Asymmetric policy: a pass needs a process-wide barrier (membarrier) that
// began after the retirements it frees and ended before its slot reads. One
// barrier costs tens of microseconds to milliseconds on a loaded machine
// (the caller waits for every running thread of the process to take the
// barrier, and each of them is interrupted), so passes share them: each pass
// takes a ticket, and a barrier whose issuer read the ticket counter at t or
// later serves every retirement made before ticket t. A pass frees the
// entries retired before the newest of its thread's earlier tickets that a
// barrier has served, without a barrier of its own; only when none of its
// last kDeferredPasses tickets is served does it run one, which serves its
// own ticket and every earlier one, and free everything. A full pass (a
// thread that wants its queue flushed) runs one at once. No pass waits for
// another.
// Memory held back: at most kDeferredPasses more periods of retirements per
// thread than the scheme's own bound.
// Orderings, numbered:
// [pb:B1] a pass takes its ticket with an acq_rel fetch_add, after its
//         retirements (and their unlinks) in program order. Release: an
//         issuer's (pb:B2) that reads this ticket or a later one synchronises with
//         it (a release sequence of RMWs), so the retirements happen before
//         that barrier.
// [pb:B2] an issuer reads the ticket counter with acquire, before its barrier:
//         the barrier serves every ticket up to the value read.
// [pb:B3] after its barrier the issuer raises `served` with a release
//         compare-and-swap loop (a maximum: issuers finish out of order).
// [pb:B4] a pass loads `served` with acquire: if it covers one of the pass's
//         earlier tickets, the barrier that served it (its (pb:B3)) happens before
//         the pass's slot reads. A reader's announcement that preceded the
//         barrier on its core is then visible to those reads; one that did not
//         precede it is followed by a re-read that sees the unlink (which
//         happened before the barrier) and retries.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "orbel/internal/asymmetric_fence.hpp"

namespace orbel::internal {

// Shared: whether the policy's scanner barrier is the membarrier (the
// asymmetric policy, or a policy built on it, as tests do).
template <class Fence, bool Shared = fence::is_asymmetric_v<Fence>>
class pass_barrier {
 public:
  static constexpr int kDeferredPasses = 0;  // every pass runs its barrier

  explicit pass_barrier(std::size_t threads) { (void)threads; }
  // Runs the policy's barrier; the pass may free all `size` entries.
  std::size_t begin_pass(std::size_t /*tid*/, std::size_t size, bool /*full*/ = false) {
    Fence::before_scan();
    return size;
  }
  void end_pass(std::size_t /*tid*/, std::size_t /*remaining*/) {}
};

template <class Fence>
class pass_barrier<Fence, true> {
 public:
  // threads: the number of thread indices that run passes (0 to threads - 1).
  explicit pass_barrier(std::size_t threads) : local(new Local[threads]) {}

  // Passes a thread may run without a barrier before it runs one.
  static constexpr int kDeferredPasses = 4;

  // Called by thread tid at the start of a pass over its queue of `size`
  // entries, before any slot read; returns how many leading entries the
  // pass may free (the others stay for a later pass). A full pass runs a
  // barrier now and may free everything.
  std::size_t begin_pass(std::size_t tid, std::size_t size, bool full = false) {
    Local& l = local[tid];
    const uint64_t ticket = tickets.fetch_add(1, std::memory_order_acq_rel) + 1;  // (pb:B1)
    const uint64_t s = served.load(std::memory_order_acquire);                    // (pb:B4)
    std::size_t limit = 0;
    // The newest served pending ticket frees everything retired before it;
    // it and the older ones are done.
    int keep = l.pending;
    for (int k = l.pending - 1; k >= 0; k--) {
      if (l.ticket[k] <= s) {
        limit = l.len[k];
        keep = l.pending - 1 - k;
        break;
      }
    }
    if (full || (keep == l.pending && l.pending == kDeferredPasses)) {
      issue();  // serves this ticket and every earlier one
      limit = size;
      keep = 0;
    }
    // Drop the served entries (the oldest pending - keep), keep the rest in order.
    const int drop = l.pending - keep;
    for (int k = 0; k < keep; k++) {
      l.ticket[k] = l.ticket[k + drop];
      l.len[k] = l.len[k + drop];
    }
    l.pending = keep;
    l.size_at_begin = size;
    // This pass's ticket covers everything in the queue now.
    l.ticket[l.pending] = ticket;
    l.len[l.pending] = size;
    l.pending++;
    return limit;
  }

  // Called at the end of the pass with how many of the `size` entries it
  // began with are left (what the pass retired meanwhile is not counted:
  // it follows them). The entries freed were all older than every pending
  // ticket's prefix, which shrinks by as many.
  void end_pass(std::size_t tid, std::size_t remaining) {
    Local& l = local[tid];
    const std::size_t freed = l.size_at_begin - remaining;
    for (int k = 0; k < l.pending; k++) l.len[k] -= freed;
  }

  // Barriers run by passes of this process under this policy, for tests and
  // reports.
  static uint64_t barriers_issued() { return issued.load(std::memory_order_relaxed); }

 private:
  // Thread-private: the tickets of the thread's passes that no barrier is
  // known to serve yet (oldest first) and, for each, the length of the
  // prefix of the queue retired before it. At most kDeferredPasses: a pass
  // finds at most that many, keeps fewer unless one was served or there
  // were fewer to begin with (it runs a barrier when it finds
  // kDeferredPasses unserved, keeping none), and adds its own.
  struct alignas(128) Local {
    uint64_t ticket[kDeferredPasses] = {};
    std::size_t len[kDeferredPasses] = {};
    int pending = 0;
    std::size_t size_at_begin = 0;
  };
  std::unique_ptr<Local[]> local;

  // Process-wide: membarrier acts on the whole process, so one barrier
  // serves the passes of every scheme and manager built with this policy.
  static inline std::atomic<uint64_t> tickets{0};
  static inline std::atomic<uint64_t> served{0};
  static inline std::atomic<uint64_t> issued{0};

  static void issue() {
    const uint64_t covers = tickets.load(std::memory_order_acquire);  // (pb:B2)
    Fence::before_scan();
    issued.fetch_add(1, std::memory_order_relaxed);  // a statistic only
    uint64_t cur = served.load(std::memory_order_relaxed);
    while (cur < covers && !served.compare_exchange_weak(cur, covers, std::memory_order_release,
                                                         std::memory_order_relaxed)) {  // (pb:B3)
    }
  }
};

}  // namespace orbel::internal
