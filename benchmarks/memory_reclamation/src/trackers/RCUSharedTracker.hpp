// RCUSharedTracker: epoch-based reclamation with shared freeing work
// ("RCUShared").
//
// Algorithm: epochs, announcements and stamps as in RCUTracker. Every
// emptyFreq retires a thread takes up to two published lists of retired
// nodes from a lock-free queue shared by all threads, frees the front of
// each that is older than every announcement, merges the rest and puts it
// back (split in halves when long, kept by the thread when short), and then
// publishes its own list. A node is freed by whichever thread finds it old
// enough, not only by the thread that retired it.
// Readers: as RCUTracker; a list's stamps travel with it.
// Memory held back: every node retired since the oldest running operation
// began, plus the lists waiting in the queue and each thread's last period.
// Performs badly: one stalled operation blocks all freeing; lists circulate
// through the queue and are re-examined until they are old enough; every
// emptyFreq retires costs up to four queue operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>

#include "BaseTracker.hpp"
#include "ConcurrentPrimitives.hpp"
#include "ConcurrentQueue.hpp"
#include "RCUTracker.hpp"

template <class T>
class RCUSharedTracker : public BaseTracker<T> {
 public:
  // The overloads this class does not replace stay visible.
  using BaseTracker<T>::alloc;
  struct RCUInfo {
    T* obj;
    uint64_t epoch;  // global epoch read after obj was unlinked
    bool operator<(const RCUInfo& other) const { return epoch < other.epoch; }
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
  // Private to the owner.
  std::unique_ptr<padded<uint64_t>[]> retire_counters;
  std::unique_ptr<padded<uint64_t>[]> alloc_counters;
  // The owner's retirements not yet published, in stamp order.
  std::unique_ptr<padded<std::list<RCUInfo>>[]> retired;
  alignas(kPaddedCellBytes) std::atomic<uint64_t> epoch{0};
  // Published lists, each in stamp order; a dequeued list belongs to the
  // dequeuing thread alone.
  ConcurrentQueue<std::list<RCUInfo>> SharedQueue;

  RCUSharedTracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, RCUType type,
                   bool collect)
      : BaseTracker<T>(task_num),
        mt(mt),
        task_num(task_num),
        freq(emptyFreq),
        epochFreq(epochFreq),
        collect(collect),
        type(type) {
    tracker_require_positive(epochFreq, "epochf", "RCUShared");
    tracker_require_positive(emptyFreq, "emptyf", "RCUShared");
    const int n = tracker_thread_slots(task_num);
    reservations.reset(new paddedAtomic<uint64_t>[n]);
    for (int i = 0; i < n; i++) reservations[i].ui.store(UINT64_MAX);
    retire_counters.reset(new padded<uint64_t>[n]);
    alloc_counters.reset(new padded<uint64_t>[n]);
    retired.reset(new padded<std::list<RCUInfo>>[n]);
    epoch_period = static_cast<uint64_t>(epochFreq) * tracker_capped_num_threads(task_num);
  }

  RCUSharedTracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, bool collect)
      : RCUSharedTracker(mt, task_num, epochFreq, emptyFreq, type_RCU, collect) {}

  // Frees what is still retired, privately or in the queue; no thread may
  // run an operation any more.
  ~RCUSharedTracker() override {
    for (int i = 0; i < tracker_thread_slots(task_num); i++) {
      for (RCUInfo& info : retired[i].ui) this->reclaim(info.obj);
    }
    for (std::list<RCUInfo> l = SharedQueue.deq(); !l.empty(); l = SharedQueue.deq()) {
      for (RCUInfo& info : l) this->reclaim(info.obj);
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
    // Exchanges, sequentially consistent (and so release: the operation's
    // reads happen before a scan that sees the idle mark).
    if (type == type_RCU) {
      reservations[tid].ui.exchange(UINT64_MAX, std::memory_order_seq_cst);
    } else {
      reservations[tid].ui.exchange(read_epoch(), std::memory_order_seq_cst);
    }
  }

  void clear_all(int tid) override { end_op(tid); }

  void retire(T* obj, int tid) override {
    if (obj == nullptr) return;
    std::list<RCUInfo>& mine = retired[tid].ui;
    mine.push_back(RCUInfo{obj, read_epoch()});
    if (!collect || ++retire_counters[tid].ui % static_cast<uint64_t>(freq) != 0) return;

    std::list<RCUInfo> l1 = SharedQueue.deq();
    if (!l1.empty()) {
      std::list<RCUInfo> l2 = SharedQueue.deq();
      empty(l1, tid);
      empty(l2, tid);
      l1.merge(l2);  // stable: on equal stamps l1's entries stay first
      const size_t f = static_cast<size_t>(freq);
      if (l1.size() > 2 * f) {
        // l1 keeps the older half, l2 takes the rest.
        l2.splice(l2.begin(), l1, std::next(l1.begin(), static_cast<long>(l1.size() / 2)),
                  l1.end());
        SharedQueue.enq(std::move(l1));
        SharedQueue.enq(std::move(l2));
      } else if (l1.size() > f) {
        SharedQueue.enq(std::move(l1));
      } else {
        mine.merge(l1);
      }
    }
    std::list<RCUInfo> published;
    published.swap(mine);
    SharedQueue.enq(std::move(published));
    retire_counters[tid].ui = 0;
  }

  // Frees the front of list whose stamps are older than every announcement.
  void empty(std::list<RCUInfo>& list, int tid) {
    uint64_t minEpoch = UINT64_MAX;
    for (int i = 0; i < tracker_thread_slots(task_num); i++) {
      const uint64_t r = reservations[i].ui.load(std::memory_order_seq_cst);
      if (r < minEpoch) minEpoch = r;
    }
    while (!list.empty() && list.front().epoch < minEpoch) {
      T* obj = list.front().obj;
      list.pop_front();
      mt->reclaim(obj, tid);
      this->dec_retired(tid);
    }
  }

 private:
  uint64_t epoch_period = 1;

  // Sequentially consistent, for the reasons given in RCUTracker.
  uint64_t read_epoch() { return epoch.load(std::memory_order_seq_cst); }
  void announce(int tid, uint64_t e) { reservations[tid].ui.store(e, std::memory_order_seq_cst); }
};
