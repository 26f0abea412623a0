// RCUTracker: epoch-based reclamation ("RCU").
//
// Algorithm: a global epoch grows by one every epochFreq x min(task_num,
// hardware threads) allocations of a thread. An operation announces the
// epoch it began in; a retired node is stamped with the epoch read after its
// unlink, and every max(task_num x emptyFreq, 30) retires the thread frees the
// front of its list whose stamps are older than every announcement.
// Readers: a reader that can still hold a node announced before the node's
// unlink, so its announcement is at most the node's stamp and keeps it.
// Memory held back: every node retired since the oldest running operation
// began, plus up to one period of each thread's retires.
// Performs badly: one stalled operation blocks all freeing; a thread that
// stops retiring keeps its list forever. In QSBR mode (type_QSBR) threads
// announce only when an operation ends; the dispatcher never selects it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "BaseTracker.hpp"
#include "ConcurrentPrimitives.hpp"

enum RCUType { type_RCU = 0, type_QSBR = 1 };

template <class T>
class RCUTracker : public BaseTracker<T> {
 public:
  // The overloads this class does not replace stay visible.
  using BaseTracker<T>::alloc;
  struct RCUInfo {
    T* obj;
    uint64_t epoch;  // global epoch read after obj was unlinked
  };

  MemoryTracker<T>* mt;
  int task_num;
  int freq;
  int epochFreq;
  bool collect;
  RCUType type;
  // Announced epoch of each thread, UINT64_MAX outside operations. Written by
  // its owner; read by every thread's empty().
  std::unique_ptr<paddedAtomic<uint64_t>[]> reservations;
  // Retires and allocations of each thread; private to the owner.
  std::unique_ptr<padded<uint64_t>[]> retire_counters;
  std::unique_ptr<padded<uint64_t>[]> alloc_counters;
  // Each thread's retired nodes in retire order (so in non-decreasing stamp
  // order); private to the owner.
  std::unique_ptr<padded<std::list<RCUInfo>>[]> retired;
  // Only ever incremented, by fetch-add from any allocating thread.
  alignas(kPaddedCellBytes) std::atomic<uint64_t> epoch{0};

  RCUTracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, RCUType type,
             bool collect)
      : BaseTracker<T>(task_num),
        mt(mt),
        task_num(task_num),
        freq(emptyFreq),
        epochFreq(epochFreq),
        collect(collect),
        type(type) {
    tracker_require_positive(epochFreq, "epochf", "RCU");
    const int slots = tracker_thread_slots(task_num);
    reservations.reset(new paddedAtomic<uint64_t>[slots]);
    for (int i = 0; i < slots; i++) reservations[i].ui.store(UINT64_MAX);
    retire_counters.reset(new padded<uint64_t>[slots]);
    alloc_counters.reset(new padded<uint64_t>[slots]);
    retired.reset(new padded<std::list<RCUInfo>>[slots]);
    epoch_period = static_cast<uint64_t>(epochFreq) * tracker_capped_num_threads(task_num);
    // The floor of 30 also covers a zero or negative emptyFreq.
    const int64_t p = static_cast<int64_t>(task_num) * freq;
    empty_period = static_cast<uint64_t>(p > 30 ? p : 30);
  }

  RCUTracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, bool collect)
      : RCUTracker(mt, task_num, epochFreq, emptyFreq, type_RCU, collect) {}

  // Frees what is still retired; no thread may run an operation any more.
  ~RCUTracker() override {
    for (int i = 0; i < tracker_thread_slots(task_num); i++) {
      for (RCUInfo& info : retired[i].ui) this->reclaim(info.obj);
    }
  }

  void* alloc(int tid) override {
    if (++alloc_counters[tid].ui % epoch_period == 0) {
      // A locked add, sequentially consistent: the epoch is one total
      // sequence that every announcement, stamp and scan reads from.
      epoch.fetch_add(1, std::memory_order_seq_cst);
    }
    return malloc(sizeof(T));
  }

  void start_op(int tid) override {
    if (type == type_RCU) announce(tid, read_epoch());
  }

  void end_op(int tid) override {
    if (type == type_RCU) {
      // Release: every read of the finished operation happens before a
      // scanner that sees the idle mark frees anything on account of it.
      reservations[tid].ui.store(UINT64_MAX, std::memory_order_release);
    } else {
      announce(tid, read_epoch());
    }
  }

  void clear_all(int tid) override { (void)tid; }

  void retire(T* obj, int tid) override {
    if (obj == nullptr) return;
    retired[tid].ui.push_back(RCUInfo{obj, read_epoch()});
    if (++retire_counters[tid].ui % empty_period == 0 && collect) empty(tid);
  }

  // Frees the front of tid's list whose stamps are older than every
  // announcement. The list is in stamp order, so the walk stops at the first
  // node that must stay.
  void empty(int tid) {
    uint64_t minEpoch = UINT64_MAX;
    for (int i = 0; i < tracker_thread_slots(task_num); i++) {
      uint64_t r = load_reservation(i);
      if (r < minEpoch) minEpoch = r;
    }
    std::list<RCUInfo>& list = retired[tid].ui;
    while (!list.empty() && list.front().epoch < minEpoch) {
      T* obj = list.front().obj;
      list.pop_front();
      mt->reclaim(obj, tid);
      this->dec_retired(tid);
    }
  }

 private:
  uint64_t epoch_period = 1;
  uint64_t empty_period = 30;

  // Sequentially consistent throughout: the epoch a reader reads before it
  // announces, its announcement, its reads of the structure, a retirer's
  // unlink, the retirer's stamp and the scan all fall into one total order.
  // In it the stamp of a node that a reader can still hold is at least the
  // reader's announcement, and a scan after the stamp sees the announcement
  // (or a later store of the reader, which ends the protection and
  // publishes its reads by release).
  uint64_t read_epoch() { return epoch.load(std::memory_order_seq_cst); }
  void announce(int tid, uint64_t e) { reservations[tid].ui.store(e, std::memory_order_seq_cst); }
  uint64_t load_reservation(int i) { return reservations[i].ui.load(std::memory_order_seq_cst); }
};
