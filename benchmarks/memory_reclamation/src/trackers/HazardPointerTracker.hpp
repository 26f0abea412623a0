// HazardPointerTracker: what HazardTracker and HazardOptTracker share: the
// protected read, reservations, copies, clearing, the retire counter and the
// slot reads of a pass. A scheme (the Derived class) gives where slot s of
// thread tid lives, its pass, and two compile-time choices; the Fence
// policy (orbel/internal/asymmetric_fence.hpp) says how a publication is
// ordered before its re-read:
//   kSkipNull   — a read of null (mark bits only) stores null in the slot and
//                 returns without re-validation; the target of every read
//                 is prefetched;
//   kClearOrder — the memory order of the stores that clear a slot.
//
// A slot value is an untagged node address or null: the data structures keep
// mark and flag bits in the two low bits, which a slot never holds.
//
// Orderings, numbered; (cc:C1) to (cc:C6) are the copy protocol and the pass's
// slot reads (CopyCountedSlots.hpp), whose (cc:C5) pairs with every slot store
// here, (hp:H2), (hp:H4) and (hp:H5):
// [hp:H1] the read's first load of the cell: acquire, or seq_cst under
//         kSkipNull, where for null it is the only read of the cell.
// [hp:H2] publication of the address, Fence::announce: symmetric, a seq_cst
//         store (a locked exchange); asymmetric, a release store and a
//         compiler barrier.
// [hp:H3] the re-validating load of the cell, seq_cst. Symmetric: (hp:H2)
//         precedes it in the total order, so if it still sees the node, the
//         node was linked when the slot became visible, its unlink and retire
//         come later, and a pass's (cc:C5) after the retire returns the address or
//         a later value of the slot (stored after the owner let go of the node).
//         Asymmetric: the processor may let (hp:H3) pass (hp:H2), so (hp:H6) orders them
//         for the pass instead.
// [hp:H6] a pass begins with its PassBarrier (PassBarrier.hpp), after the
//         retires it frees and before its first (cc:C5). Symmetric: a seq_cst
//         fence, which adds nothing the seq_cst loads need. Asymmetric: a
//         membarrier, a full barrier on every running thread of the process,
//         run by this pass or shared with another's, that began after the
//         retires the pass frees. On the reader's core that barrier falls
//         either after (hp:H2), which the pass's (cc:C5) then sees, or before (hp:H3),
//         which then sees the unlink that preceded the retire and retries:
//         either way the pass cannot free a node the reader returns.
// [hp:H4] under kSkipNull, a read of null clears the slot with release: the
//         owner's reads through the slot's former node happen before a pass
//         that sees null and frees that node.
// [hp:H5] clearing, with kClearOrder (seq_cst or release): as (hp:H4).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "CopyCountedSlots.hpp"
#include "PassBarrier.hpp"
#include "RetiringTracker.hpp"
#include "orbel/internal/asymmetric_fence.hpp"

template <class T, class Derived, class Fence>
class HazardPointerTracker : public RetiringTracker<T, T*>, public CopyCountedSlots {
 public:
  int slotsPerThread;
  // Retires since the last pass; private to the owner.
  std::unique_ptr<padded<int>[]> cntrs;

  void reserve_slot(T* obj, int slot_id, int tid, T* hint) override {
    (void)hint;
    publish(slot(tid, slot_id), obj);
  }

  T* read(std::atomic<T*>& cell, int slot_id, int tid, T* hint) override {
    (void)hint;
    while (true) {
      T* ret = announce_step(cell, slot_id, tid);
      if (Derived::kSkipNull && untagged(ret) == nullptr) return ret;
      if (validate_step(cell, ret)) return ret;
    }
  }

  // The two steps of one attempt of read(), apart so that a test can run a
  // pass between them. announce_step loads the cell (hp:H1) and announces its
  // node (hp:H2), returning the word read; under kSkipNull a null word clears
  // the slot (hp:H4) and needs no validation.
  [[gnu::always_inline]] T* announce_step(std::atomic<T*>& cell, int slot_id, int tid) {
    constexpr std::memory_order first_load =
        Derived::kSkipNull ? std::memory_order_seq_cst : std::memory_order_acquire;
    std::atomic<T*>& s = slot(tid, slot_id);
    T* ret = cell.load(first_load);  // (hp:H1)
    T* p = untagged(ret);
    if constexpr (Derived::kSkipNull) {
      // Prefetching never faults, also on a block freed meanwhile.
      __builtin_prefetch(p, 0, 0);
      if (p == nullptr) {
        s.store(nullptr, std::memory_order_release);  // (hp:H4)
        return ret;
      }
    }
    publish(s, p);  // (hp:H2)
    return ret;
  }
  // true when the cell still holds ret: the announcement protects it.
  [[gnu::always_inline]] static bool validate_step(std::atomic<T*>& cell, T* ret) {
    return cell.load(std::memory_order_seq_cst) == ret;  // (hp:H3)
  }

  // The destination protects from now on what the source protects; see
  // CopyCountedSlots for why a pass cannot miss the node meanwhile.
  void copy(int from_slot, int to_slot, int tid) override {
    this->copy_slot(slot(tid, from_slot), slot(tid, to_slot), tid);
  }

  void clear_all(int tid) override {
    for (int s = 0; s < slotsPerThread; s++) clearSlot(tid, s);
  }

  // (hp:H5) No fence either way: the owner's reads through the slot happen
  // before a pass that sees null and frees the node, by the release half.
  void clearSlot(int tid, int s) { slot(tid, s).store(nullptr, Derived::kClearOrder); }

  void retire(T* obj, int tid) override {
    if (obj == nullptr) return;
    this->retired[tid].ui.push_back(obj);
    if (this->collect && cntrs[tid].ui == period) {
      cntrs[tid].ui = 0;
      derived().run_pass(tid);
    }
    cntrs[tid].ui++;
  }

 protected:
  // period: retires between passes, the first pass on the period + 1-th.
  HazardPointerTracker(MemoryTracker<T>* mt, int task_num, int slotsPerThread, int emptyFreq,
                       bool collect, const char* name, int64_t period)
      : RetiringTracker<T, T*>(mt, task_num, emptyFreq, collect),
        CopyCountedSlots(task_num),
        slotsPerThread(slotsPerThread),
        cntrs(new padded<int>[tracker_thread_slots(task_num)]),
        period(period),
        barrier(task_num) {
    // A period below 1 would run one pass at most and then never free again.
    tracker_require_positive(emptyFreq, "emptyf", name);
  }

  std::atomic<T*>& slot(int tid, int s) { return derived().slot_at(tid, s); }

  // (hp:H6) Once per pass, after the retires it frees are in the list and
  // before any slot is read: how many leading entries of tid's list the
  // pass may free. end_pass records how many of the `size` entries the pass
  // began with it removed; what reclaim retired meanwhile follows them and
  // is not counted.
  size_t begin_pass(int tid, size_t size) { return barrier.begin_pass(tid, size); }
  void end_pass(int tid, size_t size, size_t removed) { barrier.end_pass(tid, size - removed); }

  // Reads thread t's slots as a pass does, (cc:C4) to (cc:C6), handing each value to
  // visit(s, value); see CopyCountedSlots::read_thread_slots.
  template <class Visit>
  bool read_slots_of(int t, Visit&& visit) {
    return this->read_thread_slots(
        t, slotsPerThread, [this, t](int s) { return load_slot(slot(t, s)); }, visit);
  }

 private:
  int64_t period;
  PassBarrier<Fence> barrier;

  Derived& derived() { return static_cast<Derived&>(*this); }

  static T* untagged(T* p) {
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{3});
  }

  // (hp:H2) Symmetric: sequentially consistent (a locked exchange), so that the
  // re-validating load (hp:H3) cannot be ordered before it. Asymmetric: a
  // release store; the pass's (hp:H6) stands in for the store-load fence.
  [[gnu::always_inline]] static void publish(std::atomic<T*>& s, T* p) { Fence::announce(s, p); }

  // (cc:C5) A pass's slot load. Sequentially consistent (the same instruction
  // as an acquire load on x86-64) so that it follows the retirer's unlink in
  // the total order with the reader's publication (hp:H2); acquire alone would
  // not forbid seeing the slot's older value in the language's model.
  static T* load_slot(std::atomic<T*>& s) { return s.load(std::memory_order_seq_cst); }
};
