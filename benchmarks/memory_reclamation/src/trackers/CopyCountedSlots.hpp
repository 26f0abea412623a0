// CopyCountedSlots: the copy protocol of the schemes that protect single
// nodes through per-thread slots (Hazard and HazardOpt: addresses; HE:
// eras), and the one way a reclamation pass reads another thread's slots.
//
// copy(from, to) duplicates a protection without re-validation: the
// destination takes the source's value. A pass that read the destination
// before the copy and the source after the owner overwrote it would see the
// protected value in neither slot. Each thread therefore counts its copies,
// and a pass reads a thread's count before and after that thread's slots
// and reads the slots again when it changed. A pass only retries while that
// thread keeps copying: lock-free, not wait-free.
//
// Orderings, numbered; the schemes' slot stores are (S) below:
// [cc:C1] copy loads its own source slot relaxed: only the owner writes it.
// [cc:C2] copy stores the destination with release. Pairs with (cc:C5): the
//         owner's reads under the destination's former value happen before a
//         pass that sees it replaced; and, through (cc:C3) and (cc:C4), a pass whose
//         first count load sees the bump reads the destination after (cc:C2).
// [cc:C3] copy bumps the count with release, after (cc:C2). Pairs with (cc:C4) and
//         with (cc:C6).
// [cc:C4] the pass loads the count with acquire before it reads the slots.
// [cc:C5] the pass loads each slot with the scheme's seq_cst load. Pairs with
//         (cc:C2) and with every slot store (S) of the owner: the publications
//         (seq_cst, or release under the asymmetric fence, whose pass-side
//         membarrier, HazardPointerTracker.hpp (hp:H6) and HETracker.hpp (he:E1), comes
//         before the first (cc:C5)) and the clearing stores (seq_cst or release).
// [cc:C6] the pass loads the count again with acquire after the slots.
// Why a pass cannot miss a copied value v, held in source S since the owner
// validated it and now also in destination D:
// - a pass whose (cc:C5) reads v in S keeps it;
// - a pass whose (cc:C5) reads a later value of S reads a store (S) of the
//   owner sequenced after (cc:C3); that store is at least release and (cc:C5) is
//   at least acquire, so (cc:C3) happens before (cc:C6), which then returns the
//   bump or later: the counts differ and the pass reads the slots again;
// - a pass whose (cc:C4) already returned the bump (cc:C3) has (cc:C2) happen before
//   its read of D, which then returns v or a still later value of D.
// A later value in both S and D means the owner has let go of v.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "BaseTracker.hpp"
#include "ConcurrentPrimitives.hpp"

class CopyCountedSlots {
 public:
  // copies[tid]: the number of copy() calls of thread tid. Written only by
  // the owner, a load and a store (cc:C3); read by every pass, (cc:C4) and (cc:C6).
  std::unique_ptr<paddedAtomic<uint64_t>[]> copies;
  // Test hook of the pass; see PassProbe.
  PassProbe pass_probe;

 protected:
  explicit CopyCountedSlots(int task_num)
      : copies(new paddedAtomic<uint64_t>[tracker_thread_slots(task_num)]) {}  // all 0

  // Thread tid's destination slot takes over its source slot's value, then
  // its copy count is bumped.
  template <class V>
  void copy_slot(std::atomic<V>& from, std::atomic<V>& to, int tid) {
    const V v = from.load(std::memory_order_relaxed);  // (cc:C1) own slot
    to.store(v, std::memory_order_release);            // (cc:C2)
    std::atomic<uint64_t>& c = copies[tid].ui;         // owner-written: no RMW needed
    // (cc:C3) Release is enough (a plain store on x86-64): the argument above
    // uses no total order on it.
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // Reads thread t's nslots slots, load(s) being the scheme's slot load
  // (cc:C5), and hands each value to visit(s, value). A visit that returns true
  // ends the read at once (a match is final: keeping a node is always safe)
  // and the call returns true. Otherwise the read counts only if no copy of
  // t ran meanwhile, and is repeated until one does; the call then returns
  // false. Values of an abandoned round have been visited already: a visitor
  // that collects must only ever keep more, never less.
  template <class Load, class Visit>
  bool read_thread_slots(int t, int nslots, Load&& load, Visit&& visit) {
    std::atomic<uint64_t>& c = copies[t].ui;
    for (;;) {
      const uint64_t before = c.load(std::memory_order_acquire);  // (cc:C4)
      for (int s = 0; s < nslots; s++) {
        if (visit(s, load(s))) return true;  // (cc:C5)
        if (pass_probe) pass_probe(t, s);
      }
      // (cc:C6) Acquire: it follows the acquire-or-stronger slot loads, and
      // coherence gives it any bump that happens before them.
      if (c.load(std::memory_order_acquire) == before) return false;
    }
  }
};
