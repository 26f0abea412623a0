// HazardOptTracker: hazard pointers with packed slots ("HazardOpt").
//
// Algorithm: as HazardTracker, but a thread's slots share one 128-byte block
// (16 per thread, of which the data structure uses slotsPerThread), slots
// are cleared with release stores, a null read is returned without
// publication, the target of each read is prefetched, and a pass (once per
// emptyFreq x task_num retires, the first on the emptyFreq x task_num + 1-th)
// first gathers every slot into a hash set and then looks each retired node
// up in it.
// Readers: as HazardTracker; a null pointer needs no protection.
// Memory held back: the slots' nodes plus task_num times the period of
// HazardTracker per thread. Performs badly: large retired lists between
// passes; the hash set is rebuilt on every pass. copy() bumps a per-thread
// count and a pass re-reads a thread's slots when it changed, as in
// HazardTracker.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_set>

#include "BaseTracker.hpp"
#include "ConcurrentPrimitives.hpp"

template <class T>
class HazardOptTracker : public BaseTracker<T> {
 public:
  static constexpr int kBlockSlots = 16;  // 16 pointers fill 128 bytes

  // One thread's slots. Written by the owner; read by every thread's pass.
  struct alignas(kPaddedCellBytes) SlotBlock {
    std::atomic<T*> s[kBlockSlots] = {};
  };
  static_assert(sizeof(SlotBlock) == kPaddedCellBytes);

  int task_num;
  int slotsPerThread;
  int actualSlotsPerThread = kBlockSlots;
  int freq;
  bool collect;
  MemoryTracker<T>* mt;
  std::unique_ptr<SlotBlock[]> slots;
  // copies[tid]: the number of copy() calls of thread tid. Written only by
  // the owner; read by every pass around that thread's slot reads.
  std::unique_ptr<paddedAtomic<uint64_t>[]> copies;
  // Retire counters and retired nodes; private to the owner.
  std::unique_ptr<padded<int>[]> cntrs;
  std::unique_ptr<padded<std::list<T*>>[]> retired;

  HazardOptTracker(MemoryTracker<T>* mt, int task_num, int slotsPerThread, int emptyFreq,
                   bool collect)
      : BaseTracker<T>(task_num),
        task_num(task_num),
        slotsPerThread(slotsPerThread),
        freq(emptyFreq),
        collect(collect),
        mt(mt) {
    if (slotsPerThread < 1 || slotsPerThread > kBlockSlots) {
      errexit(("tracker \"HazardOpt\": a thread has at most " + std::to_string(kBlockSlots) +
               " reservation slots, the data structure asks for " + std::to_string(slotsPerThread) +
               ".")
                  .c_str());
    }
    tracker_require_positive(emptyFreq, "emptyf", "HazardOpt");
    const int n = tracker_thread_slots(task_num);
    slots.reset(new SlotBlock[n]);
    for (int t = 0; t < n; t++) {
      for (int s = 0; s < kBlockSlots; s++) slots[t].s[s].store(nullptr);
    }
    copies.reset(new paddedAtomic<uint64_t>[n]);  // all 0
    cntrs.reset(new padded<int>[n]);
    retired.reset(new padded<std::list<T*>>[n]);
    period = static_cast<int64_t>(freq) * task_num;
  }

  // Frees what is still retired; no thread may run an operation any more.
  ~HazardOptTracker() override {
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
      // Sequentially consistent (a plain load on x86-64): with a null result
      // it is the only read of the cell.
      T* ret = cell.load(std::memory_order_seq_cst);
      T* p = untagged(ret);
      // Prefetching never faults, also on a block freed meanwhile.
      __builtin_prefetch(p, 0, 0);
      if (p == nullptr) {
        // Nothing to protect. Release: this thread's reads through the slot's
        // former node happen before a scan that sees null.
        s.store(nullptr, std::memory_order_release);
        return ret;
      }
      publish(s, p);
      // See HazardTracker::read: the re-read follows the publication.
      if (cell.load(std::memory_order_seq_cst) == ret) return ret;
    }
  }

  // As HazardTracker::copy, whose comment says why the release bump and
  // the pass's two count loads keep a copied node from being missed.
  void copy(int from_slot, int to_slot, int tid) override {
    T* p = slot(tid, from_slot).load(std::memory_order_relaxed);  // own slot
    slot(tid, to_slot).store(p, std::memory_order_release);
    std::atomic<uint64_t>& c = copies[tid].ui;  // owner-written: no RMW needed
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  void clear_all(int tid) override {
    for (int s = 0; s < slotsPerThread; s++) clearSlot(tid, s);
  }

  // Release, no fence: the thread's reads through the slot happen before a
  // scan that sees null and frees the node.
  void clearSlot(int tid, int s) { slot(tid, s).store(nullptr, std::memory_order_release); }

  void retire(T* obj, int tid) override {
    if (obj == nullptr) return;
    retired[tid].ui.push_back(obj);
    if (collect && cntrs[tid].ui == period) {
      cntrs[tid].ui = 0;
      empty(tid, true);
    }
    cntrs[tid].ui++;
  }

  // Frees every retired node of tid that no slot holds; via_dispatcher
  // false frees without updating the dispatcher's live-node count.
  void empty(int tid, bool via_dispatcher) {
    std::unordered_set<T*> held;
    const int n = tracker_thread_slots(task_num);
    held.reserve(static_cast<size_t>(n) * slotsPerThread);
    for (int t = 0; t < n; t++) {
      // Thread t's slots, read between two loads of its copy count and again
      // if a copy ran meanwhile (HazardTracker::thread_holds gives the
      // orders). Values of an abandoned round stay in the set: keeping more
      // is always safe.
      std::atomic<uint64_t>& c = copies[t].ui;
      for (;;) {
        const uint64_t before = c.load(std::memory_order_acquire);
        for (int s = 0; s < slotsPerThread; s++) {
          // Sequentially consistent: see HazardTracker::load_slot.
          T* p = slots[t].s[s].load(std::memory_order_seq_cst);
          if (p != nullptr) held.insert(p);
          if (pass_probe) pass_probe(t, s);
        }
        if (c.load(std::memory_order_acquire) == before) break;
      }
    }
    std::list<T*>& list = retired[tid].ui;
    for (auto it = list.begin(); it != list.end();) {
      T* obj = *it;
      if (held.count(obj) != 0) {
        ++it;
        continue;
      }
      it = list.erase(it);
      if (via_dispatcher) {
        mt->reclaim(obj, tid);
      } else {
        this->reclaim(obj);
      }
      this->dec_retired(tid);
    }
  }

  // Test hook of the pass; see PassProbe.
  PassProbe pass_probe;

 private:
  int64_t period = 1;

  std::atomic<T*>& slot(int tid, int s) { return slots[tid].s[s]; }

  static T* untagged(T* p) {
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{3});
  }

  // Publication: sequentially consistent, so the re-validating load cannot
  // be ordered before it.
  static void publish(std::atomic<T*>& s, T* p) { s.store(p, std::memory_order_seq_cst); }
};
