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
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "BaseTracker.hpp"
#include "BirthWord.hpp"
#include "ConcurrentPrimitives.hpp"

template <class T>
class RangeTrackerNew : public BaseTracker<T> {
 public:
  // The overloads this class does not replace stay visible.
  using BaseTracker<T>::alloc;
  using BaseTracker<T>::reclaim;
  struct IntervalInfo {
    T* obj;
    uint64_t birth_epoch;
    uint64_t retire_epoch;
  };

  MemoryTracker<T>* mt;
  int task_num;
  int freq;
  int epochFreq;
  bool collect;
  // Each thread's interval, UINT64_MAX at both ends outside operations.
  // Written by the owner; read by every thread's pass.
  std::unique_ptr<paddedAtomic<uint64_t>[]> upper_reservs;
  std::unique_ptr<paddedAtomic<uint64_t>[]> lower_reservs;
  // Private to the owner.
  std::unique_ptr<padded<uint64_t>[]> retire_counters;
  std::unique_ptr<padded<uint64_t>[]> alloc_counters;
  std::unique_ptr<padded<std::list<IntervalInfo>>[]> retired;
  alignas(kPaddedCellBytes) std::atomic<uint64_t> epoch{0};

  RangeTrackerNew(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, bool collect)
      : BaseTracker<T>(task_num),
        mt(mt),
        task_num(task_num),
        freq(emptyFreq),
        epochFreq(epochFreq),
        collect(collect) {
    tracker_require_positive(epochFreq, "epochf", "Range_new");
    const int n = tracker_thread_slots(task_num);
    upper_reservs.reset(new paddedAtomic<uint64_t>[n]);
    lower_reservs.reset(new paddedAtomic<uint64_t>[n]);
    for (int i = 0; i < n; i++) {
      upper_reservs[i].ui.store(UINT64_MAX);
      lower_reservs[i].ui.store(UINT64_MAX);
    }
    retire_counters.reset(new padded<uint64_t>[n]);
    alloc_counters.reset(new padded<uint64_t>[n]);
    retired.reset(new padded<std::list<IntervalInfo>>[n]);
    scratch.reset(new padded<std::vector<uint64_t>>[n]);
    for (int i = 0; i < n; i++) scratch[i].ui.resize(2 * static_cast<size_t>(n));
    epoch_period = static_cast<uint64_t>(epochFreq) * tracker_capped_num_threads(task_num);
    const int64_t p = static_cast<int64_t>(task_num) * freq;  // floor of 30, as RCU
    empty_period = static_cast<uint64_t>(p > 30 ? p : 30);
  }

  // Frees what is still retired; no thread may run an operation any more.
  ~RangeTrackerNew() override {
    for (int i = 0; i < tracker_thread_slots(task_num); i++) {
      for (IntervalInfo& info : retired[i].ui) reclaim(info.obj);
    }
  }

  // The node and its birth word.
  std::size_t block_bytes() const override { return birth_block_bytes<T>(); }

  void* alloc(int tid) override {
    if (++alloc_counters[tid].ui % epoch_period == 0) {
      // A locked add, sequentially consistent: the epoch is one total
      // sequence that every announcement, stamp and scan reads from.
      epoch.fetch_add(1, std::memory_order_seq_cst);
    }
    // The birth epoch is read after the advance, so a node born by an
    // advancing allocation carries the new epoch.
    return alloc_with_birth<T>(read_epoch());
  }

  // The block includes the birth word; free releases all of it.
  void reclaim(T* obj) override {
    if (obj == nullptr) return;
    obj->~T();
    free(obj);
  }

  void start_op(int tid) override {
    const uint64_t e = read_epoch();
    publish(lower_reservs[tid].ui, e);
    publish(upper_reservs[tid].ui, e);
  }

  void end_op(int tid) override {
    // Release: the operation's reads happen before a pass that sees the
    // interval gone and frees on account of it.
    upper_reservs[tid].ui.store(UINT64_MAX, std::memory_order_release);
    lower_reservs[tid].ui.store(UINT64_MAX, std::memory_order_release);
  }

  T* read(std::atomic<T*>& cell, int slot_id, int tid, T* hint) override {
    (void)slot_id;
    (void)hint;
    std::atomic<uint64_t>& r = upper_reservs[tid].ui;
    uint64_t prev = r.load(std::memory_order_relaxed);  // own word
    while (true) {
      // Sequentially consistent (a plain load on x86-64): the read must
      // precede in the total order the unlink of what it returns, so that
      // the retirer's stamp is at least this interval's lower end.
      T* ret = cell.load(std::memory_order_seq_cst);
      const uint64_t cur = read_epoch();
      if (cur == prev) return ret;
      publish(r, cur);
      prev = cur;
    }
  }

  void reserve_slot(T* obj, int slot_id, int tid, T* hint) override {
    (void)obj;
    (void)slot_id;
    (void)hint;
    std::atomic<uint64_t>& r = upper_reservs[tid].ui;
    uint64_t prev = r.load(std::memory_order_relaxed);
    while (true) {
      const uint64_t cur = read_epoch();
      if (cur == prev) return;
      publish(r, cur);
      prev = cur;
    }
  }

  void copy(int from_slot, int to_slot, int tid) override {
    (void)from_slot;
    (void)to_slot;
    (void)tid;
  }

  void clear_all(int tid) override { (void)tid; }

  void retire(T* obj, int tid) override {
    if (obj == nullptr) return;
    retired[tid].ui.push_back(IntervalInfo{obj, read_birth(obj), read_epoch()});
    if (++retire_counters[tid].ui % empty_period == 0 && collect) empty(tid);
  }

  // Frees every retired node of tid whose lifetime meets no interval.
  void empty(int tid) {
    const int n = tracker_thread_slots(task_num);
    uint64_t* lower = scratch[tid].ui.data();
    uint64_t* upper = lower + n;
    for (int i = 0; i < n; i++) {
      // Lower end first: the owner sets it first and clears it last.
      lower[i] = load_reservation(lower_reservs[i].ui);
      upper[i] = load_reservation(upper_reservs[i].ui);
    }
    std::list<IntervalInfo>& list = retired[tid].ui;
    for (auto it = list.begin(); it != list.end();) {
      bool conflict = false;
      for (int i = 0; i < n && !conflict; i++) {
        conflict = upper[i] >= it->birth_epoch && lower[i] <= it->retire_epoch;
      }
      if (conflict) {
        ++it;
        continue;
      }
      T* obj = it->obj;
      it = list.erase(it);
      mt->reclaim(obj, tid);
      this->dec_retired(tid);
    }
  }

 private:
  uint64_t epoch_period = 1;
  uint64_t empty_period = 30;
  // Per-thread copies of the intervals for a pass (2 x (task_num + 1)
  // words), allocated once so that a pass never allocates.
  std::unique_ptr<padded<std::vector<uint64_t>>[]> scratch;

  // Sequentially consistent throughout (epoch reads, interval publication,
  // the pass's loads), so that reads, unlinks, stamps and scans fall into one
  // total order; see the reasoning at the top.
  uint64_t read_epoch() { return epoch.load(std::memory_order_seq_cst); }
  static void publish(std::atomic<uint64_t>& r, uint64_t e) {
    r.store(e, std::memory_order_seq_cst);
  }
  static uint64_t load_reservation(std::atomic<uint64_t>& r) {
    return r.load(std::memory_order_seq_cst);
  }
};
