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
//
// The epoch, the announcements, the stamps and the pass are EpochTracker's
// (EpochTracker.hpp, orderings (et:E1) to (et:E3)); this scheme says how an
// operation ends and how lists travel through the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <list>

#include "ConcurrentQueue.hpp"
#include "EpochTracker.hpp"

template <class T>
class RCUSharedTracker : public EpochTracker<T> {
 public:
  using typename EpochTracker<T>::RCUInfo;

  // Published lists, each in stamp order. A dequeued list belongs to the
  // dequeuing thread alone: the queue's seq_cst compare-and-swaps order the
  // publisher's writes of its entries before the dequeuer's reads. On cache
  // lines of its own: its head and tail change on every publication, and
  // the fields before it (the announcements' base, the periods) are read by
  // every operation.
  alignas(kPaddedCellBytes) ConcurrentQueue<std::list<RCUInfo>> SharedQueue;

  RCUSharedTracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, RCUType type,
                   bool collect)
      : EpochTracker<T>(mt, task_num, epochFreq, emptyFreq, type, collect, "RCUShared") {
    tracker_require_positive(emptyFreq, "emptyf", "RCUShared");
  }

  RCUSharedTracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, bool collect)
      : RCUSharedTracker(mt, task_num, epochFreq, emptyFreq, type_RCU, collect) {}

  // Frees what is still published; the private lists go with the base. No
  // thread may run an operation any more.
  ~RCUSharedTracker() override {
    for (std::list<RCUInfo> l = SharedQueue.deq(); !l.empty(); l = SharedQueue.deq()) {
      this->drop_all(l);
    }
  }

  void end_op(int tid) override {
    // (et:E2) Exchanges, sequentially consistent (and so release: the
    // operation's reads happen before a pass (et:E3) that sees the idle mark).
    if (this->type == type_RCU) {
      this->reservations[tid].ui.exchange(UINT64_MAX, std::memory_order_seq_cst);
    } else {
      this->reservations[tid].ui.exchange(this->read_epoch(), std::memory_order_seq_cst);
    }
  }

  void clear_all(int tid) override { end_op(tid); }

  void retire(T* obj, int tid) override {
    if (obj == nullptr) return;
    std::list<RCUInfo>& mine = this->retired[tid].ui;
    mine.push_back(RCUInfo{obj, this->read_epoch()});
    // Counted first, whether or not the scheme collects: every retire adds to
    // the thread's count (testing collect first would skip it).
    if (!this->count_retire(tid, static_cast<uint64_t>(this->freq)) || !this->collect) return;

    std::list<RCUInfo> l1 = SharedQueue.deq();
    if (!l1.empty()) {
      std::list<RCUInfo> l2 = SharedQueue.deq();
      empty(l1, tid);
      empty(l2, tid);
      l1.merge(l2);  // stable: on equal stamps l1's entries stay first
      const size_t f = static_cast<size_t>(this->freq);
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
    this->retire_counters[tid].ui = 0;
  }

  // Frees the front of list whose stamps are older than every announcement.
  void empty(std::list<RCUInfo>& list, int tid) { this->free_older_than_all(list, tid); }
};
