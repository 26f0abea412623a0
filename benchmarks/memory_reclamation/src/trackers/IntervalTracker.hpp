// IntervalTracker: what RangeTrackerNew and HETracker share. Both stamp
// every node with its birth epoch (BirthWord.hpp) and every retired node
// with its retire epoch, so that a retired node's lifetime is [birth,
// retire], and both free a retired node once no reservation meets that
// lifetime. Here once: the birth-stamped allocation, the stamped retire and
// its period, the loop that brings a reservation word up to the current
// epoch as a thread reads, and the pass that frees every entry whose
// lifetime meets none of a snapshot of reservations.
//
// A reservation is an interval [lower, upper] of epochs: RangeTrackerNew's
// is one per thread, HETracker's eras are one point [e, e] per slot. An
// empty reservation is UINT64_MAX, which meets no lifetime retired before
// that epoch.
//
// The scheme (the Derived class) gives its pass, run_pass(tid), called on
// every period-th retire when the scheme collects.
//
// Orderings, numbered; (ec:K1) and (ec:K2) are the epoch's advance and reads
// (EpochClockTracker.hpp):
// [it:I1] the following loop loads the cell seq_cst (a plain load on x86-64):
//         the read must precede in the total order the unlink of what it
//         returns, so that the retirer's stamp (ec:K2) is at least the era the
//         reader holds (its interval's lower end, or the era of its slot).
// [it:I2] the loop's relaxed load of the reservation word: the owner's own
//         word, which only it writes.
// [it:I3] publication of a new epoch into the word, Fence::announce, before
//         the loop reads the cell again. Symmetric (the default): a seq_cst
//         store (a locked exchange); pairs with the pass's seq_cst loads of
//         the scheme's reservations (RangeTrackerNew (rn:R3), HETracker (cc:C5)).
//         Asymmetric (HETracker only): a release store and a compiler barrier;
//         the pass's membarrier (HETracker (he:E1)) orders it before the re-read
//         (it:I1) for the pass, as (hp:H6) does for the hazard pointers.
// Why a reader is safe: it returns a node read (it:I1) while its word held e,
// after the last (ec:K2) read e, so the node was born at or before e (birth is
// read after allocation, and the node was linked when read) and the unlink
// follows the read: retire >= e. The pass after the retire reads e or a
// later value of the word, stored after the reader moved on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "BirthWord.hpp"
#include "EpochClockTracker.hpp"
#include "orbel/internal/asymmetric_fence.hpp"

template <class T>
struct IntervalStamped {
  T* obj;
  uint64_t birth_epoch;
  uint64_t retire_epoch;
};

template <class T, class Derived, class EpochField = std::atomic<uint64_t>,
          class Fence = orbel::fence::symmetric_fence>
class IntervalTracker : public EpochClockTracker<T, IntervalStamped<T>, EpochField> {
  using Clock = EpochClockTracker<T, IntervalStamped<T>, EpochField>;

 public:
  // The overloads the schemes do not replace stay visible. No scheme needs
  // its own reclaim(T*): the base's free releases the whole block, birth
  // word included.
  using BaseTracker<T>::alloc;
  using IntervalInfo = IntervalStamped<T>;

  // The node and its birth word.
  std::size_t block_bytes() const override { return birth_block_bytes<T>(); }

  void* alloc(int tid) override {
    this->tick(tid);
    // The birth epoch is read after the advance, so a node born by an
    // advancing allocation carries the new epoch.
    return alloc_with_birth<T>(this->read_epoch());
  }

  void retire(T* obj, int tid) override {
    if (obj == nullptr) return;
    this->retired[tid].ui.push_back(IntervalInfo{obj, read_birth(obj), this->read_epoch()});
    if (this->count_retire(tid, empty_period) && this->collect) derived().run_pass(tid);
  }

 protected:
  // epoch_period: allocations of a thread per advance; empty_period:
  // retires of a thread per pass; scratch_words: the words of one pass's
  // snapshot, allocated once per thread so that a pass never allocates.
  IntervalTracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, bool collect,
                  uint64_t epoch_period, uint64_t empty_period, size_t scratch_words)
      : Clock(mt, task_num, epochFreq, emptyFreq, collect, epoch_period),
        scratch(new padded<std::vector<uint64_t>>[tracker_thread_slots(task_num)]),
        empty_period(empty_period) {
    for (int i = 0; i < tracker_thread_slots(task_num); i++) scratch[i].ui.resize(scratch_words);
  }

  // Brings the owner's reservation word r up to the current epoch and
  // returns the word in cell (mark bits included), read under it.
  T* read_following(std::atomic<uint64_t>& r, std::atomic<T*>& cell) {
    uint64_t prev = r.load(std::memory_order_relaxed);  // (it:I2)
    while (true) {
      T* ret = cell.load(std::memory_order_seq_cst);  // (it:I1)
      const uint64_t cur = this->read_epoch();        // (ec:K2)
      if (cur == prev) return ret;
      publish(r, cur);  // (it:I3)
      prev = cur;
    }
  }

  // The same loop without a cell: r ends at the current epoch.
  void follow_epoch(std::atomic<uint64_t>& r) {
    uint64_t prev = r.load(std::memory_order_relaxed);  // (it:I2)
    while (true) {
      const uint64_t cur = this->read_epoch();  // (ec:K2)
      if (cur == prev) return;
      publish(r, cur);  // (it:I3)
      prev = cur;
    }
  }

  // (it:I3) Symmetric: sequentially consistent (a locked exchange).
  // Asymmetric: release, the pass's membarrier standing in for the fence.
  [[gnu::always_inline]] static void publish(std::atomic<uint64_t>& r, uint64_t e) {
    Fence::announce(r, e);
  }

  // This thread's snapshot buffer (scratch_words words).
  uint64_t* snapshot_of(int tid) { return scratch[tid].ui.data(); }

  // The pass over tid's whole list: frees every entry whose lifetime meets
  // none of the m reserved intervals [lower[k], upper[k]] (a snapshot the
  // scheme has just taken). lower and upper may be the same array (point
  // reservations). via_dispatcher false frees with the scheme's own
  // reclaim, without updating the live-node count. Only the first `limit`
  // entries are considered; the later ones stay.
  size_t free_unmet(int tid, bool via_dispatcher, const uint64_t* lower, const uint64_t* upper,
                    int m, size_t limit = SIZE_MAX) {
    size_t index = 0;  // entries are visited in order
    return this->free_unkept(this->retired[tid].ui, tid, via_dispatcher,
                             [=, &index](const IntervalInfo& i) {
                               if (index++ >= limit) return true;
                               for (int k = 0; k < m; k++) {
                                 if (upper[k] >= i.birth_epoch && lower[k] <= i.retire_epoch)
                                   return true;
                               }
                               return false;
                             });
  }

 private:
  // Per-thread snapshot buffers of the pass; each private to its owner.
  std::unique_ptr<padded<std::vector<uint64_t>>[]> scratch;
  uint64_t empty_period;

  Derived& derived() { return static_cast<Derived&>(*this); }
};
