// EpochTracker: what RCUTracker and RCUSharedTracker share: the announced
// epochs, the stamped retirements and the test that frees a stamp-ordered
// list's front. The schemes differ in how an operation ends and in who frees
// a thread's retirements (the thread itself, or whoever dequeues them).
//
// Orderings, numbered; (ec:K1) and (ec:K2) are the epoch's advance and reads
// (EpochClockTracker.hpp):
// [et:E1] start_op announces the epoch read by (ec:K2) with a seq_cst store.
// [et:E2] end_op withdraws it: a release store (RCUTracker) or a seq_cst
//         exchange (RCUSharedTracker).
// [et:E3] a pass loads every announcement with seq_cst.
// Why a reader R that can still hold a retired node x keeps it: R's (et:E1)
// precedes its seq_cst reads of the structure, one of which saw x linked,
// so it precedes the unlink of x in the total order, and the retirer's stamp
// (ec:K2) follows the unlink: stamp >= R's announced epoch. A pass (et:E3) after
// the stamp reads R's announcement (x stays: only stamps strictly below
// every announcement go), a later announcement of R (made after R let go of
// x, or again no greater than the stamp), or R's (et:E2): (et:E3) synchronises
// with that release, so all of R's reads of x happen before the free.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "EpochClockTracker.hpp"

enum RCUType { type_RCU = 0, type_QSBR = 1 };

template <class T>
struct EpochStamped {
  T* obj;
  uint64_t epoch;  // global epoch read after obj was unlinked
  // Lists are kept, and merged, in non-decreasing stamp order.
  bool operator<(const EpochStamped& other) const { return epoch < other.epoch; }
};

template <class T>
class EpochTracker : public EpochClockTracker<T, EpochStamped<T>> {
  using Clock = EpochClockTracker<T, EpochStamped<T>>;

 public:
  // The overloads the schemes do not replace stay visible.
  using BaseTracker<T>::alloc;
  using RCUInfo = EpochStamped<T>;

  RCUType type;
  // Announced epoch of each thread, UINT64_MAX outside operations (in
  // type_QSBR mode: the epoch at the end of its last operation). Written by
  // its owner, (et:E1) and (et:E2); read by every thread's pass (et:E3).
  std::unique_ptr<paddedAtomic<uint64_t>[]> reservations;

  void* alloc(int tid) override {
    this->tick(tid);
    return malloc(sizeof(T));
  }

  void start_op(int tid) override {
    if (type == type_RCU) announce(tid, this->read_epoch());
  }

 protected:
  // The epoch advances every epochFreq x min(task_num, hardware threads)
  // allocations of a thread.
  EpochTracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, RCUType type,
               bool collect, const char* name)
      : Clock(mt, task_num, epochFreq, emptyFreq, collect, period_of(epochFreq, task_num, name)),
        type(type),
        reservations(new paddedAtomic<uint64_t>[tracker_thread_slots(task_num)]) {
    for (int i = 0; i < tracker_thread_slots(task_num); i++) reservations[i].ui.store(UINT64_MAX);
  }

  // (et:E1) Sequentially consistent: ordered before this thread's reads of the
  // structure for every pass (et:E3); see the top of this file.
  void announce(int tid, uint64_t e) { reservations[tid].ui.store(e, std::memory_order_seq_cst); }

  // (et:E3) The oldest announcement; UINT64_MAX when no thread announces.
  uint64_t min_reservation() {
    uint64_t m = UINT64_MAX;
    for (int i = 0; i < tracker_thread_slots(this->task_num); i++) {
      const uint64_t r = reservations[i].ui.load(std::memory_order_seq_cst);
      if (r < m) m = r;
    }
    return m;
  }

  // Frees the front of a stamp-ordered list whose stamps are older than
  // every announcement; the walk stops at the first node that must stay.
  void free_older_than_all(std::list<RCUInfo>& list, int tid) {
    const uint64_t minEpoch = min_reservation();
    this->free_front_while(list, tid, [minEpoch](const RCUInfo& i) { return i.epoch < minEpoch; });
  }

 private:
  // Refuses a zero epochf before it becomes a divisor.
  static uint64_t period_of(int epochFreq, int task_num, const char* name) {
    tracker_require_positive(epochFreq, "epochf", name);
    return static_cast<uint64_t>(epochFreq) * tracker_capped_num_threads(task_num);
  }
};
