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
// HazardTracker per thread. Under the asymmetric fence, up to
// PassBarrier::kDeferredPasses periods more per thread.
// Performs badly: large retired lists between
// passes; the hash set is rebuilt on every pass.
//
// The read, copy, clearing and retire are HazardPointerTracker's
// (HazardPointerTracker.hpp, orderings (hp:H1) to (hp:H5)), with the null shortcut and
// release clearing chosen below; copies are counted as in HazardTracker
// (CopyCountedSlots.hpp). This scheme says where the slots live and how a
// pass gathers them; Fence is the publication's fence policy, as in
// HazardTracker.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_set>

#include "HazardPointerTracker.hpp"

template <class T, class Fence = orbel::fence::symmetric_fence>
class HazardOptTracker : public HazardPointerTracker<T, HazardOptTracker<T, Fence>, Fence> {
  using Base = HazardPointerTracker<T, HazardOptTracker<T, Fence>, Fence>;
  friend Base;

 public:
  static constexpr int kBlockSlots = 16;  // 16 pointers fill 128 bytes

  // One thread's slots. Written by the owner; read by every thread's pass.
  struct alignas(kPaddedCellBytes) SlotBlock {
    std::atomic<T*> s[kBlockSlots] = {};
  };
  static_assert(sizeof(SlotBlock) == kPaddedCellBytes);

  int actualSlotsPerThread = kBlockSlots;
  std::unique_ptr<SlotBlock[]> slots;

  HazardOptTracker(MemoryTracker<T>* mt, int task_num, int slotsPerThread, int emptyFreq,
                   bool collect)
      : Base(mt, task_num, checked_slots(slotsPerThread), emptyFreq, collect, "HazardOpt",
             static_cast<int64_t>(emptyFreq) * task_num) {
    const int n = tracker_thread_slots(task_num);
    slots.reset(new SlotBlock[n]);
    for (int t = 0; t < n; t++) {
      for (int s = 0; s < kBlockSlots; s++) slots[t].s[s].store(nullptr);
    }
  }

  // Frees every retired node of tid that no slot holds; via_dispatcher
  // false frees without updating the dispatcher's live-node count.
  void empty(int tid, bool via_dispatcher) {
    const size_t size = this->retired[tid].ui.size();
    const size_t limit = this->begin_pass(tid, size);     // (hp:H6)
    if (limit == 0) return this->end_pass(tid, size, 0);  // nothing old enough: no slot read
    std::unordered_set<T*> held;
    const int n = tracker_thread_slots(this->task_num);
    held.reserve(static_cast<size_t>(n) * this->slotsPerThread);
    for (int t = 0; t < n; t++) {
      // Values of an abandoned round stay in the set: keeping more is safe.
      this->read_slots_of(t, [&held](int, T* p) {
        if (p != nullptr) held.insert(p);
        return false;
      });
    }
    size_t index = 0;  // entries are visited in order
    const size_t removed =
        this->free_unkept(this->retired[tid].ui, tid, via_dispatcher, [&](T* obj) {
          return index++ >= limit || held.count(obj) != 0;  // later entries wait
        });
    this->end_pass(tid, size, removed);
  }

 private:
  static constexpr bool kSkipNull = true;
  // Release, no fence: see (hp:H5).
  static constexpr std::memory_order kClearOrder = std::memory_order_release;

  // Refuses a slot count beyond the block before anything is allocated.
  static int checked_slots(int slotsPerThread) {
    if (slotsPerThread < 1 || slotsPerThread > kBlockSlots) {
      errexit(("tracker \"HazardOpt\": a thread has at most " + std::to_string(kBlockSlots) +
               " reservation slots, the data structure asks for " + std::to_string(slotsPerThread) +
               ".")
                  .c_str());
    }
    return slotsPerThread;
  }

  std::atomic<T*>& slot_at(int tid, int s) { return slots[tid].s[s]; }
  void run_pass(int tid) { empty(tid, true); }
};
