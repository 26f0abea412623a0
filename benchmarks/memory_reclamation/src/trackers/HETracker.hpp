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
// retires per thread. Performs badly: a stalled slot keeps every node alive
// at its era; a pass costs (retired nodes x all slots) comparisons. copy()
// bumps a per-thread count and a pass re-reads a thread's era slots when it
// changed, as in HazardTracker (where the orders are explained).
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
class HETracker : public BaseTracker<T> {
 public:
  // The overloads this class does not replace stay visible.
  using BaseTracker<T>::alloc;
  using BaseTracker<T>::reclaim;
  struct HEInfo {
    T* obj;
    uint64_t birth_epoch;
    uint64_t retire_epoch;
  };

  MemoryTracker<T>* mt;
  int task_num;
  int he_num;
  int epochFreq;
  int freq;
  bool collect;
  // Entry tid points to that thread's he_num era slots, UINT64_MAX when
  // empty. Written by the owner; read by every thread's pass.
  std::unique_ptr<padded<padded<std::atomic<uint64_t>>*>[]> reservations;
  // copies[tid]: the number of copy() calls of thread tid. Written only by
  // the owner; read by every pass around that thread's era reads.
  std::unique_ptr<paddedAtomic<uint64_t>[]> copies;
  // Private to the owner.
  std::unique_ptr<padded<uint64_t>[]> retire_counters;
  std::unique_ptr<padded<uint64_t>[]> alloc_counters;
  std::unique_ptr<padded<std::list<HEInfo>>[]> retired;
  paddedAtomic<uint64_t> epoch;

  HETracker(MemoryTracker<T>* mt, int task_num, int he_num, int epochFreq, int emptyFreq,
            bool collect)
      : BaseTracker<T>(task_num),
        mt(mt),
        task_num(task_num),
        he_num(he_num),
        epochFreq(epochFreq),
        freq(emptyFreq),
        collect(collect) {
    tracker_require_positive(epochFreq, "epochf", "HE");
    tracker_require_positive(emptyFreq, "emptyf", "HE");
    const int n = tracker_thread_slots(task_num);
    era_cells.reset(new padded<std::atomic<uint64_t>>[static_cast<size_t>(n) * he_num]);
    reservations.reset(new padded<padded<std::atomic<uint64_t>>*>[n]);
    for (int i = 0; i < n; i++) {
      reservations[i].ui = era_cells.get() + static_cast<size_t>(i) * he_num;
      for (int j = 0; j < he_num; j++) reservations[i].ui[j].ui.store(UINT64_MAX);
    }
    copies.reset(new paddedAtomic<uint64_t>[n]);  // all 0
    retire_counters.reset(new padded<uint64_t>[n]);
    alloc_counters.reset(new padded<uint64_t>[n]);
    retired.reset(new padded<std::list<HEInfo>>[n]);
    scratch.reset(new padded<std::vector<uint64_t>>[n]);
    for (int i = 0; i < n; i++) scratch[i].ui.resize(static_cast<size_t>(n) * he_num);
    epoch.ui.store(0);
    epoch_period = static_cast<uint64_t>(epochFreq) * task_num;
  }

  // Frees what is still retired; no thread may run an operation any more.
  ~HETracker() override {
    for (int i = 0; i < tracker_thread_slots(task_num); i++) {
      for (HEInfo& info : retired[i].ui) reclaim(info.obj);
    }
  }

  // The node and its birth word.
  std::size_t block_bytes() const override { return birth_block_bytes<T>(); }

  void* alloc(int tid) override {
    if (++alloc_counters[tid].ui % epoch_period == 0) {
      // A locked add, sequentially consistent: the epoch is one total
      // sequence that every announcement, stamp and scan reads from.
      epoch.ui.fetch_add(1, std::memory_order_seq_cst);
    }
    return alloc_with_birth<T>(read_epoch());  // after the advance
  }

  // The block includes the birth word; free releases all of it.
  void reclaim(T* obj) override {
    if (obj == nullptr) return;
    obj->~T();
    free(obj);
  }

  T* read(std::atomic<T*>& cell, int slot_id, int tid, T* hint) override {
    (void)hint;
    std::atomic<uint64_t>& r = era(tid, slot_id);
    uint64_t prev = r.load(std::memory_order_relaxed);  // own slot
    while (true) {
      // Sequentially consistent (a plain load on x86-64): see
      // RangeTrackerNew::read.
      T* ret = cell.load(std::memory_order_seq_cst);
      const uint64_t cur = read_epoch();
      if (cur == prev) return ret;
      publish(r, cur);
      prev = cur;
    }
  }

  void reserve_slot(T* obj, int slot_id, int tid, T* hint) override {
    (void)obj;
    (void)hint;
    std::atomic<uint64_t>& r = era(tid, slot_id);
    uint64_t prev = r.load(std::memory_order_relaxed);
    while (true) {
      const uint64_t cur = read_epoch();
      if (cur == prev) return;
      publish(r, cur);
      prev = cur;
    }
  }

  // The destination takes over the source's era, then the copy count is
  // bumped (release; the pass loads it with acquire before and after the
  // thread's eras). A pass that read the destination before the copy and the
  // source after a later era replaced it sees the count change and reads the
  // eras again: the argument of HazardTracker::copy, with eras for addresses.
  void copy(int from_slot, int to_slot, int tid) override {
    const uint64_t e = era(tid, from_slot).load(std::memory_order_relaxed);  // own slot
    // Release: the thread's reads under the destination's former era happen
    // before a pass that sees it replaced.
    era(tid, to_slot).store(e, std::memory_order_release);
    std::atomic<uint64_t>& c = copies[tid].ui;  // owner-written: no RMW needed
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  void clear_all(int tid) override {
    for (int j = 0; j < he_num; j++) publish(era(tid, j), UINT64_MAX);
  }

  void retire(T* obj, int tid) override {
    if (obj == nullptr) return;
    retired[tid].ui.push_back(HEInfo{obj, read_birth(obj), read_epoch()});
    if (++retire_counters[tid].ui % freq == 0 && collect) empty(tid, true);
  }

  // Frees every retired node of tid whose lifetime contains no published
  // era; via_dispatcher false frees without updating the live-node count.
  void empty(int tid, bool via_dispatcher) {
    const int n = tracker_thread_slots(task_num);
    uint64_t* snap = scratch[tid].ui.data();
    for (int i = 0; i < n; i++) {
      // Thread i's eras, read between two loads of its copy count and again
      // if a copy ran meanwhile; only the last, undisturbed round counts.
      std::atomic<uint64_t>& c = copies[i].ui;
      for (;;) {
        const uint64_t before = c.load(std::memory_order_acquire);
        for (int j = 0; j < he_num; j++) {
          // Sequentially consistent: follows the unlink and the stamp.
          snap[i * he_num + j] = reservations[i].ui[j].ui.load(std::memory_order_seq_cst);
          if (pass_probe) pass_probe(i, j);
        }
        if (c.load(std::memory_order_acquire) == before) break;
      }
    }
    const int total = n * he_num;
    std::list<HEInfo>& list = retired[tid].ui;
    for (auto it = list.begin(); it != list.end();) {
      bool can_delete = true;
      for (int k = 0; k < total && can_delete; k++) {
        can_delete = !(it->birth_epoch <= snap[k] && snap[k] <= it->retire_epoch);
      }
      if (!can_delete) {
        ++it;
        continue;
      }
      T* obj = it->obj;
      it = list.erase(it);
      if (via_dispatcher) {
        mt->reclaim(obj, tid);
      } else {
        reclaim(obj);
      }
      this->dec_retired(tid);
    }
  }

  // Test hook of the pass; see PassProbe.
  PassProbe pass_probe;

 private:
  uint64_t epoch_period = 1;
  std::unique_ptr<padded<std::atomic<uint64_t>>[]> era_cells;
  // Per-thread copy of all era slots for a pass, allocated once.
  std::unique_ptr<padded<std::vector<uint64_t>>[]> scratch;

  std::atomic<uint64_t>& era(int tid, int j) { return reservations[tid].ui[j].ui; }

  // Sequentially consistent epoch reads and publications: see the reasoning
  // at the top and in RangeTrackerNew.
  uint64_t read_epoch() { return epoch.ui.load(std::memory_order_seq_cst); }
  static void publish(std::atomic<uint64_t>& r, uint64_t e) {
    r.store(e, std::memory_order_seq_cst);
  }
};
