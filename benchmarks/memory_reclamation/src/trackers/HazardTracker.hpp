// HazardTracker: hazard pointers ("Hazard").
//
// Algorithm: before dereferencing a node a thread publishes its address in
// one of its slots and re-reads the shared cell; if the cell still holds it,
// the node was still linked when the slot became visible, and it stays
// allocated while the slot holds it. Every emptyFreq retires (the first pass
// on the emptyFreq + 1-th) a thread frees each of its retired nodes that no
// slot of any thread holds, comparing it with every slot in turn.
// Readers: a retire follows the unlink; a slot published before the unlink
// (which the re-read proves) is seen by any later scan.
// Memory held back: at most the slots' nodes plus one period of retires per
// thread. Under the asymmetric fence, up to
// PassBarrier::kDeferredPasses periods more per thread.
// Performs badly: each pass costs (retired nodes x all slots) loads;
// every protected read pays a locked store under the symmetric fence.
//
// The read, copy, clearing and retire are HazardPointerTracker's
// (HazardPointerTracker.hpp, orderings (hp:H1) to (hp:H5)); copies are counted so that
// a pass cannot miss a copied node (CopyCountedSlots.hpp, (cc:C1) to (cc:C6)).
// This scheme says where the slots live (each in a cell of its own),
// how clearing is ordered, and how a pass looks a node up. Fence is the
// publication's fence policy: symmetric_fence (a locked store per read) or
// asymmetric_fence (a plain store per read, a membarrier per pass or one
// shared with a concurrent pass; PassBarrier.hpp, which also bounds what
// the sharing holds back).
#pragma once

#include <atomic>
#include <list>
#include <memory>

#include "HazardPointerTracker.hpp"

template <class T, class Fence = orbel::fence::symmetric_fence>
class HazardTracker : public HazardPointerTracker<T, HazardTracker<T, Fence>, Fence> {
  using Base = HazardPointerTracker<T, HazardTracker<T, Fence>, Fence>;
  friend Base;

 public:
  // Slot s of thread tid is entry tid * slotsPerThread + s, each in its own
  // cell. Written by the owner; read by every thread's pass.
  std::unique_ptr<paddedAtomic<T*>[]> slots;

  HazardTracker(MemoryTracker<T>* mt, int task_num, int slotsPerThread, int emptyFreq, bool collect)
      : Base(mt, task_num, slotsPerThread, emptyFreq, collect, "Hazard", emptyFreq) {
    const int n = tracker_thread_slots(task_num);
    slots.reset(new paddedAtomic<T*>[static_cast<size_t>(n) * slotsPerThread]);
    for (int i = 0; i < n * slotsPerThread; i++) slots[i].ui.store(nullptr);
  }

  // Frees every retired node of tid that no slot holds.
  void empty(int tid) {
    const int n = tracker_thread_slots(this->task_num);
    const size_t size = this->retired[tid].ui.size();
    const size_t limit = this->begin_pass(tid, size);     // (hp:H6)
    if (limit == 0) return this->end_pass(tid, size, 0);  // nothing old enough: no slot read
    size_t index = 0;                                     // entries are visited in order
    const size_t removed =
        this->free_unkept(this->retired[tid].ui, tid, true, [this, n, limit, &index](T* obj) {
          if (index++ >= limit) return true;  // retired after the barrier began
          for (int t = 0; t < n; t++) {
            if (this->read_slots_of(t, [obj](int, T* p) { return p == obj; })) return true;
          }
          return false;
        });
    this->end_pass(tid, size, removed);
  }

 private:
  static constexpr bool kSkipNull = false;
  // Sequentially consistent under the symmetric fence (release would do
  // for safety, see (hp:H5)); release under the asymmetric fence, whose variant
  // exists to keep locked instructions off the reader's path: a lookup of
  // the tree clears five slots, five locked stores at seq_cst.
  static constexpr std::memory_order kClearOrder =
      orbel::fence::is_asymmetric_v<Fence> ? std::memory_order_release : std::memory_order_seq_cst;

  std::atomic<T*>& slot_at(int tid, int s) { return slots[tid * this->slotsPerThread + s].ui; }
  void run_pass(int tid) { empty(tid); }
};
