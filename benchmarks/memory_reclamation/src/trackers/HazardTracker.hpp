// HazardTracker: hazard pointers ("Hazard").
//
// Algorithm: before dereferencing a node a thread publishes its address in
// one of its slots and re-reads the shared cell; if the cell still holds it,
// the node was still linked when the slot became visible, and it stays
// allocated while the slot holds it. Every emptyFreq retires (the first pass on the emptyFreq +
// 1-th) a thread frees each of its retired nodes that no slot of any thread
// holds, comparing it with every slot in turn.
// Readers: a retire follows the unlink; a slot published before the unlink
// (which the re-read proves) is seen by any later scan.
// Memory held back: at most the slots' nodes plus one period of retires per
// thread. Performs badly: each pass costs (retired nodes x all slots) loads;
// every protected read pays a locked store. copy() moves a protection without
// re-validation; a scan that reads the destination before the copy and the
// source after it is overwritten misses the node, so a caller must not
// overwrite the source of a copy while a retire of its node may be scanned.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "BaseTracker.hpp"
#include "ConcurrentPrimitives.hpp"

template <class T>
class HazardTracker : public BaseTracker<T> {
 public:
  int task_num;
  int slotsPerThread;
  int freq;
  bool collect;
  MemoryTracker<T>* mt;
  // Slot s of thread tid is entry tid * slotsPerThread + s, each in its own
  // cell. Written by the owner; read by every thread's pass.
  std::unique_ptr<paddedAtomic<T*>[]> slots;
  // Retire counters and retired nodes; private to the owner.
  std::unique_ptr<padded<int>[]> cntrs;
  std::unique_ptr<padded<std::list<T*>>[]> retired;

  HazardTracker(MemoryTracker<T>* mt, int task_num, int slotsPerThread, int emptyFreq, bool collect)
      : BaseTracker<T>(task_num),
        task_num(task_num),
        slotsPerThread(slotsPerThread),
        freq(emptyFreq),
        collect(collect),
        mt(mt) {
    // A period below 1 would run one pass at most and then never free again.
    tracker_require_positive(emptyFreq, "emptyf", "Hazard");
    const int n = tracker_thread_slots(task_num);
    slots.reset(new paddedAtomic<T*>[static_cast<size_t>(n) * slotsPerThread]);
    for (int i = 0; i < n * slotsPerThread; i++) slots[i].ui.store(nullptr);
    cntrs.reset(new padded<int>[n]);
    retired.reset(new padded<std::list<T*>>[n]);
  }

  // Frees what is still retired; no thread may run an operation any more.
  ~HazardTracker() override {
    for (int i = 0; i < tracker_thread_slots(task_num); i++) {
      for (T* obj : retired[i].ui) this->reclaim(obj);
    }
  }

  void reserve_slot(T* obj, int slot_id, int tid, T* hint) override {
    (void)hint;
    publish(slot(tid, slot_id), obj);
  }
  void reserve_slot(T* obj, int slot_id, int tid) { publish(slot(tid, slot_id), obj); }

  T* read(std::atomic<T*>& cell, int slot_id, int tid, T* hint) override {
    (void)hint;
    std::atomic<T*>& s = slot(tid, slot_id);
    while (true) {
      T* ret = cell.load(std::memory_order_acquire);
      publish(s, untagged(ret));
      // Sequentially consistent re-read after the publishing store: if the
      // cell still holds ret, the node was not yet unlinked when the slot
      // became visible, so any scan after the retire sees the slot.
      if (cell.load(std::memory_order_seq_cst) == ret) return ret;
    }
  }

  void copy(int from_slot, int to_slot, int tid) override {
    // Release: the copying thread's reads through the source happen before
    // a scan that sees the destination change.
    T* p = slot(tid, from_slot).load(std::memory_order_relaxed);  // own slot
    slot(tid, to_slot).store(p, std::memory_order_release);
  }

  void clear_all(int tid) override {
    // Sequentially consistent stores (release would do for safety: the
    // thread's reads happen before a scan that sees null and frees).
    for (int s = 0; s < slotsPerThread; s++) slot(tid, s).store(nullptr, std::memory_order_seq_cst);
  }

  void retire(T* obj, int tid) override {
    if (obj == nullptr) return;
    retired[tid].ui.push_back(obj);
    if (collect && cntrs[tid].ui == freq) {
      cntrs[tid].ui = 0;
      empty(tid);
    }
    cntrs[tid].ui++;
  }

  // Frees every retired node of tid that no slot holds.
  void empty(int tid) {
    const int total = tracker_thread_slots(task_num) * slotsPerThread;
    std::list<T*>& list = retired[tid].ui;
    for (auto it = list.begin(); it != list.end();) {
      T* obj = *it;
      bool held = false;
      for (int i = 0; i < total && !held; i++) held = load_slot(slots[i].ui) == obj;
      if (held) {
        ++it;
      } else {
        it = list.erase(it);
        mt->reclaim(obj, tid);
        this->dec_retired(tid);
      }
    }
  }

 private:
  std::atomic<T*>& slot(int tid, int s) { return slots[tid * slotsPerThread + s].ui; }

  static T* untagged(T* p) {
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{3});
  }

  // Publication: sequentially consistent (a locked exchange), so that the
  // re-validating load cannot be ordered before it.
  static void publish(std::atomic<T*>& s, T* p) { s.store(p, std::memory_order_seq_cst); }

  // A pass's slot load. Sequentially consistent (the same instruction as an
  // acquire load on x86-64) so that it follows the retirer's unlink in the
  // total order with the reader's publication; acquire alone would not
  // forbid seeing the slot's older value in the language's model.
  static T* load_slot(std::atomic<T*>& s) { return s.load(std::memory_order_seq_cst); }
};
