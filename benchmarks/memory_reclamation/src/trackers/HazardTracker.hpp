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
// every protected read pays a locked store.
// copy() duplicates a protection without re-validation, so a scan could read
// the destination before the copy and the source after its overwrite and
// miss the node. Each thread therefore counts its copies; a scan reads a
// thread's count before and after that thread's slots and reads the slots
// again when it changed (see copy). A scan only retries while that thread
// keeps copying: lock-free, not wait-free.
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
  // copies[tid]: the number of copy() calls of thread tid. Written only by
  // the owner (a load and a store); read by every pass, before and after it
  // reads that thread's slots.
  std::unique_ptr<paddedAtomic<uint64_t>[]> copies;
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
    copies.reset(new paddedAtomic<uint64_t>[n]);  // all 0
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

  // The destination takes over the source's node, then the copy count is
  // bumped. Why a scan cannot miss the node (held since its validation in
  // the source S, now also in the destination D):
  // - A scan that reads S and finds the node keeps it.
  // - A scan that reads a later value of S reads it from a store of this
  //   thread (a read, copy or clear; every slot store is at least release)
  //   that follows this bump in program order; its acquire (seq_cst) slot
  //   load synchronises with that store, so the bump happens before the
  //   scan's second count load, which then returns the bump or later.
  // - If the scan's first count load (acquire) already returned the bump
  //   (release), the store to D happens before the scan's read of D, which
  //   then finds the node or a still later value of D.
  // So either the two count loads differ and the scan reads the slots again,
  // or it reads D after the copy. A later value in both S and D means this
  // thread has let go of the node. Release is enough for the bump (a plain
  // store on x86-64): the argument uses no total order on it.
  void copy(int from_slot, int to_slot, int tid) override {
    T* p = slot(tid, from_slot).load(std::memory_order_relaxed);  // own slot
    // Release: the copying thread's reads through the destination's former
    // node happen before a scan that sees the destination change.
    slot(tid, to_slot).store(p, std::memory_order_release);
    std::atomic<uint64_t>& c = copies[tid].ui;  // owner-written: no RMW needed
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_release);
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
    const int n = tracker_thread_slots(task_num);
    std::list<T*>& list = retired[tid].ui;
    for (auto it = list.begin(); it != list.end();) {
      T* obj = *it;
      bool held = false;
      for (int t = 0; t < n && !held; t++) held = thread_holds(t, obj);
      if (held) {
        ++it;
      } else {
        it = list.erase(it);
        mt->reclaim(obj, tid);
        this->dec_retired(tid);
      }
    }
  }

  // Test hook of the pass; see PassProbe.
  PassProbe pass_probe;

 private:
  std::atomic<T*>& slot(int tid, int s) { return slots[tid * slotsPerThread + s].ui; }

  // Whether a slot of thread t holds obj. A match is final (keeping a node is
  // always safe); "no match" counts only if no copy of t ran while its slots
  // were read (see copy). Acquire on the first count load pairs with the
  // release bump; the second needs no more than acquire: it follows the
  // acquire slot loads, and coherence gives it any bump that happens before
  // them.
  bool thread_holds(int t, T* obj) {
    std::atomic<uint64_t>& c = copies[t].ui;
    for (;;) {
      const uint64_t before = c.load(std::memory_order_acquire);
      for (int s = 0; s < slotsPerThread; s++) {
        if (load_slot(slot(t, s)) == obj) return true;
        if (pass_probe) pass_probe(t, s);
      }
      if (c.load(std::memory_order_acquire) == before) return false;
    }
  }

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
