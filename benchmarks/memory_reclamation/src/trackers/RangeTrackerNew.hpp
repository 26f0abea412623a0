// RangeTrackerNew: interval-based reclamation ("Range_new").
//
// Algorithm: every node carries its birth epoch (BirthWord.hpp) and, once
// retired, its retire epoch. An operation reserves the interval [lower,
// upper]: both ends are set to the global epoch at start_op, and every
// protected read raises upper to the epoch current after the read. Every
// max(task_num x emptyFreq, 30) retires a thread snapshots all intervals and
// frees each retired node whose [birth, retire] meets none of them. The
// epoch advances every epochFreq x min(task_num, hardware threads)
// allocations of a thread.
// Readers: a node read at epoch e was born at or before e and is retired at
// or after the reader's lower end, so its lifetime meets the reader's
// interval, which a scan after the retire sees.
// Memory held back: nodes whose lifetimes meet a running operation's
// interval, not everything since it began, so a stalled thread holds only
// the nodes alive during its interval. Performs badly: every pass walks the
// whole list; long operations widen their interval as the epoch advances.
//
// The stamps, the following read and the pass are IntervalTracker's
// (IntervalTracker.hpp, orderings (it:I1) to (it:I3)); this scheme says that a
// thread has one interval per operation and how a pass snapshots them.
// Orderings of its own:
// [rn:R1] start_op publishes lower, then upper, seq_cst (as (it:I3)).
// [rn:R2] end_op resets upper, then lower, with release stores: the operation's
//         reads happen before a pass (rn:R3) that sees the interval gone.
// [rn:R3] a pass loads lower, then upper, seq_cst; pairs with (rn:R1), (rn:R2) and
//         (it:I3). Lower first: the owner sets it first and clears it last, so a
//         pass never pairs a new lower end with a stale upper one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "IntervalTracker.hpp"

template <class T>
class RangeTrackerNew : public IntervalTracker<T, RangeTrackerNew<T>> {
  using Base = IntervalTracker<T, RangeTrackerNew<T>>;
  friend Base;

 public:
  // Each thread's interval, UINT64_MAX at both ends outside operations.
  // Written by the owner; read by every thread's pass.
  std::unique_ptr<paddedAtomic<uint64_t>[]> upper_reservs;
  std::unique_ptr<paddedAtomic<uint64_t>[]> lower_reservs;

  RangeTrackerNew(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, bool collect)
      : Base(mt, task_num, epochFreq, emptyFreq, collect, epoch_period_of(epochFreq, task_num),
             empty_period_of(task_num, emptyFreq),
             2 * static_cast<size_t>(tracker_thread_slots(task_num))),
        upper_reservs(new paddedAtomic<uint64_t>[tracker_thread_slots(task_num)]),
        lower_reservs(new paddedAtomic<uint64_t>[tracker_thread_slots(task_num)]) {
    for (int i = 0; i < tracker_thread_slots(task_num); i++) {
      upper_reservs[i].ui.store(UINT64_MAX);
      lower_reservs[i].ui.store(UINT64_MAX);
    }
  }

  void start_op(int tid) override {
    const uint64_t e = this->read_epoch();
    this->publish(lower_reservs[tid].ui, e);  // (rn:R1)
    this->publish(upper_reservs[tid].ui, e);
  }

  void end_op(int tid) override {
    upper_reservs[tid].ui.store(UINT64_MAX, std::memory_order_release);  // (rn:R2)
    lower_reservs[tid].ui.store(UINT64_MAX, std::memory_order_release);
  }

  // One interval per thread: the slot is not used.
  T* read(std::atomic<T*>& cell, int slot_id, int tid, T* hint) override {
    (void)slot_id;
    (void)hint;
    return this->read_following(upper_reservs[tid].ui, cell);
  }

  void reserve_slot(T* obj, int slot_id, int tid, T* hint) override {
    (void)obj;
    (void)slot_id;
    (void)hint;
    this->follow_epoch(upper_reservs[tid].ui);
  }

  void copy(int from_slot, int to_slot, int tid) override {
    (void)from_slot;
    (void)to_slot;
    (void)tid;
  }

  void clear_all(int tid) override { (void)tid; }

  // Frees every retired node of tid whose lifetime meets no interval.
  void empty(int tid) {
    const int n = tracker_thread_slots(this->task_num);
    uint64_t* lower = this->snapshot_of(tid);
    uint64_t* upper = lower + n;
    for (int i = 0; i < n; i++) {
      lower[i] = lower_reservs[i].ui.load(std::memory_order_seq_cst);  // (rn:R3)
      upper[i] = upper_reservs[i].ui.load(std::memory_order_seq_cst);
    }
    this->free_unmet(tid, true, lower, upper, n);
  }

 private:
  void run_pass(int tid) { empty(tid); }

  static uint64_t epoch_period_of(int epochFreq, int task_num) {
    tracker_require_positive(epochFreq, "epochf", "Range_new");
    return static_cast<uint64_t>(epochFreq) * tracker_capped_num_threads(task_num);
  }
  // max(task_num x emptyFreq, 30), as RCU: the floor also covers a zero or
  // negative emptyFreq.
  static uint64_t empty_period_of(int task_num, int emptyFreq) {
    const int64_t p = static_cast<int64_t>(task_num) * emptyFreq;
    return static_cast<uint64_t>(p > 30 ? p : 30);
  }
};
