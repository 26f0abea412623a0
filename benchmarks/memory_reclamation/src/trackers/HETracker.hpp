// HETracker: hazard eras ("HE").
//
// Algorithm: every node carries its birth epoch (BirthWord.hpp) and, once
// retired, its retire epoch. A thread has one era slot per reservation slot
// of the data structure; a protected read publishes in the slot the global
// epoch current after the read, like a hazard pointer holding an epoch
// instead of an address. Every emptyFreq retires a thread frees each retired
// node whose [birth, retire] contains no published era. The epoch advances
// every epochFreq x task_num allocations of a thread.
// Readers: the era e published for a read satisfies birth <= e (the node was
// linked when read at epoch e) and e <= retire (the unlink follows the read),
// and a pass after the retire sees the slot.
// Memory held back: nodes alive at some published era, plus one period of
// retires per thread. Under the asymmetric fence, up to
// PassBarrier::kDeferredPasses periods more per thread.
// Performs badly: a stalled slot keeps every node alive
// at its era; a pass costs (retired nodes x all slots) comparisons.
//
// The stamps, the following read and the pass are IntervalTracker's
// (IntervalTracker.hpp, orderings (it:I1) to (it:I3)), an era being the interval
// [e, e]; copies are counted and a pass reads a thread's eras as the hazard
// pointer schemes read their slots (CopyCountedSlots.hpp, (cc:C1) to (cc:C6)).
// This scheme says where the eras live and how a pass snapshots them; its
// clearing stores are publications (it:I3). Fence is the publication's fence
// policy: symmetric_fence (a locked store per new era) or asymmetric_fence
// (a plain store, a membarrier per pass or one shared; PassBarrier.hpp).
// [he:E1] a pass begins with its PassBarrier (PassBarrier.hpp), after the
//         retire it runs for and before its first era load (cc:C5). Asymmetric:
//         a membarrier, run by this pass or shared with another's, that began
//         after the retires the pass frees; on a reader's core it falls after
//         the reader's era store (it:I3), which the pass then reads, or before
//         its re-read of the cell (it:I1), which then sees the unlink that
//         preceded the retire and cannot return the node. Symmetric: a seq_cst
//         fence, nothing the seq_cst loads need.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "CopyCountedSlots.hpp"
#include "IntervalTracker.hpp"
#include "PassBarrier.hpp"

template <class T, class Fence = orbel::fence::symmetric_fence>
class HETracker : public IntervalTracker<T, HETracker<T, Fence>, paddedAtomic<uint64_t>, Fence>,
                  public CopyCountedSlots {
  using Base = IntervalTracker<T, HETracker<T, Fence>, paddedAtomic<uint64_t>, Fence>;
  friend Base;

 public:
  using HEInfo = typename Base::IntervalInfo;

  int he_num;
  // Entry tid points to that thread's he_num era slots, UINT64_MAX when
  // empty. Written by the owner; read by every thread's pass.
  std::unique_ptr<padded<padded<std::atomic<uint64_t>>*>[]> reservations;

  HETracker(MemoryTracker<T>* mt, int task_num, int he_num, int epochFreq, int emptyFreq,
            bool collect)
      : Base(mt, task_num, epochFreq, emptyFreq, collect,
             epoch_period_of(epochFreq, emptyFreq, task_num), static_cast<uint64_t>(emptyFreq),
             static_cast<size_t>(tracker_thread_slots(task_num)) * he_num),
        CopyCountedSlots(task_num),
        he_num(he_num),
        barrier(task_num) {
    const int n = tracker_thread_slots(task_num);
    era_cells.reset(new padded<std::atomic<uint64_t>>[static_cast<size_t>(n) * he_num]);
    reservations.reset(new padded<padded<std::atomic<uint64_t>>*>[n]);
    for (int i = 0; i < n; i++) {
      reservations[i].ui = era_cells.get() + static_cast<size_t>(i) * he_num;
      for (int j = 0; j < he_num; j++) reservations[i].ui[j].ui.store(UINT64_MAX);
    }
  }

  T* read(std::atomic<T*>& cell, int slot_id, int tid, T* hint) override {
    (void)hint;
    return this->read_following(era(tid, slot_id), cell);
  }

  void reserve_slot(T* obj, int slot_id, int tid, T* hint) override {
    (void)obj;
    (void)hint;
    this->follow_epoch(era(tid, slot_id));
  }

  // The destination takes over the source's era; see CopyCountedSlots.
  void copy(int from_slot, int to_slot, int tid) override {
    this->copy_slot(era(tid, from_slot), era(tid, to_slot), tid);
  }

  void clear_all(int tid) override {
    for (int j = 0; j < he_num; j++) this->publish(era(tid, j), UINT64_MAX);  // (it:I3)
  }

  // Frees every retired node of tid whose lifetime contains no published
  // era; via_dispatcher false frees without updating the live-node count.
  void empty(int tid, bool via_dispatcher) {
    const int n = tracker_thread_slots(this->task_num);
    uint64_t* snap = this->snapshot_of(tid);
    const size_t size = this->retired[tid].ui.size();
    const size_t limit = barrier.begin_pass(tid, size);  // (he:E1)
    if (limit == 0) return barrier.end_pass(tid, size);
    for (int i = 0; i < n; i++) {
      // Only the last, undisturbed round of thread i's eras counts: each
      // round overwrites the same entries.
      uint64_t* row = snap + static_cast<size_t>(i) * he_num;
      this->read_thread_slots(
          i, he_num,
          // (cc:C5) Sequentially consistent: follows the unlink and the stamp.
          [this, i](int j) { return era(i, j).load(std::memory_order_seq_cst); },
          [row](int j, uint64_t e) {
            row[j] = e;
            return false;
          });
    }
    // What the pass left of the entries it began with: what reclaim retired
    // meanwhile follows them and is not theirs to count.
    const size_t removed = this->free_unmet(tid, via_dispatcher, snap, snap, n * he_num, limit);
    barrier.end_pass(tid, size - removed);
  }

 private:
  std::unique_ptr<padded<std::atomic<uint64_t>>[]> era_cells;
  PassBarrier<Fence> barrier;

  std::atomic<uint64_t>& era(int tid, int j) { return reservations[tid].ui[j].ui; }
  void run_pass(int tid) { empty(tid, true); }

  // Refuses epochf, then emptyf (both are divisors), before anything is
  // allocated; the epoch advances every epochFreq x task_num allocations.
  static uint64_t epoch_period_of(int epochFreq, int emptyFreq, int task_num) {
    tracker_require_positive(epochFreq, "epochf", "HE");
    tracker_require_positive(emptyFreq, "emptyf", "HE");
    return static_cast<uint64_t>(epochFreq) * task_num;
  }
};
