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
//
// The epoch, the announcements, the stamps and the pass are EpochTracker's
// (EpochTracker.hpp, where the orderings (et:E1) to (et:E3) are argued); this
// scheme says how an operation ends and that each thread frees its own list.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "EpochTracker.hpp"

template <class T>
class RCUTracker : public EpochTracker<T> {
 public:
  using typename EpochTracker<T>::RCUInfo;

  // name: the scheme's name in messages (a scheme built on this one passes
  // its own).
  RCUTracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, RCUType type,
             bool collect, const char* name = "RCU")
      : EpochTracker<T>(mt, task_num, epochFreq, emptyFreq, type, collect, name) {
    // The floor of 30 also covers a zero or negative emptyFreq.
    const int64_t p = static_cast<int64_t>(task_num) * emptyFreq;
    empty_period = static_cast<uint64_t>(p > 30 ? p : 30);
  }

  RCUTracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, bool collect)
      : RCUTracker(mt, task_num, epochFreq, emptyFreq, type_RCU, collect) {}

  void end_op(int tid) override {
    if (this->type == type_RCU) {
      // (et:E2) Release: every read of the finished operation happens before a
      // pass (et:E3) that sees the idle mark frees anything on account of it.
      this->reservations[tid].ui.store(UINT64_MAX, std::memory_order_release);
    } else {
      this->announce(tid, this->read_epoch());  // (et:E1), at the end in QSBR mode
    }
  }

  void clear_all(int tid) override { (void)tid; }

  void retire(T* obj, int tid) override {
    if (obj == nullptr) return;
    this->retired[tid].ui.push_back(RCUInfo{obj, this->read_epoch()});
    if (this->count_retire(tid, empty_period) && this->collect) empty(tid);
  }

  // Frees the front of tid's list whose stamps are older than every
  // announcement.
  void empty(int tid) { this->free_older_than_all(this->retired[tid].ui, tid); }

 private:
  uint64_t empty_period = 30;
};
