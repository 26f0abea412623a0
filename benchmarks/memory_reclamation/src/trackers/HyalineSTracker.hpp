// HyalineSTracker: robust Hyaline with birth eras ("HyalineS").
//
// Algorithm: Hyaline's batches, reservation lists and reference counts
// (HyalineTracker.hpp), plus eras. A global era grows by one every
// epochFreq x min(task_num, hardware threads) allocations of a thread, and
// every node carries the era of its allocation (its birth, BirthWord.hpp).
// Each reservation has an era besides its list: start_op sets it to the
// global era, and every protected read raises it to the global era current
// after the read (re-reading the cell when the era moved), so a node a
// reader obtained was born at or before the reader's era. A batch knows the
// least birth era of its nodes; a hand-over skips a reservation whose era is
// below it, as if that thread were outside an operation.
// Readers: a reader R that holds node x of a batch read x through read(),
// whose last era store (hs:H2) precedes its last load of the cell, which saw x
// linked, so it precedes x's unlink and the hand-over's loads (hy:Y3) and (hs:H3) in the
// total order; R's era is then at least x's birth, at least the batch's
// least birth, and only grows until R leaves: the hand-over does not skip R
// and attaches a node, as in Hyaline. A reader found with a lower era holds
// no node of the batch.
// Memory held back: as Hyaline, except that a stalled reader holds only the
// batches with a node born at or before its era: everything allocated after
// it stalled is freed. Bounded, where Hyaline grows without bound.
// Performs badly: every protected read loads the global era (and stores the
// reservation's era when it moved), and retries while the era keeps moving
// (lock-free, not wait-free); a batch is held whole by one old node, so with
// many nodes alive when a reader stalls the bound is their number times the
// batch size, reached once they have all been retired.
//
// Orderings, numbered, besides Hyaline's (hy:Y1) to (hy:Y7):
// [hs:H1] start_op stores the global era into the reservation's era, seq_cst,
//         before its (hy:Y1): a hand-over that finds the thread inside reads this
//         era or a later one.
// [hs:H2] read stores the raised era, seq_cst, before it re-reads the cell.
// [hs:H3] a hand-over loads a reservation's era after its list (hy:Y3), seq_cst.
// [hs:H4] the global era: a seq_cst fetch-add, and seq_cst loads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "BirthWord.hpp"
#include "HyalineTracker.hpp"

template <class T>
class HyalineSTracker : public HyalineTracker<T> {
  using Base = HyalineTracker<T>;

 public:
  using typename Base::Batch;
  using BaseTracker<T>::alloc;

  HyalineSTracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, bool collect)
      : Base(mt, task_num, epochFreq, emptyFreq, collect, "HyalineS"),
        eras(new paddedAtomic<uint64_t>[tracker_thread_slots(task_num)]),
        alloc_counters(new padded<uint64_t>[tracker_thread_slots(task_num)]) {
    tracker_require_positive(epochFreq, "epochf", "HyalineS");
    era_period = static_cast<uint64_t>(epochFreq) * tracker_capped_num_threads(task_num);
    for (int i = 0; i < tracker_thread_slots(task_num); i++) {
      eras[i].ui.store(0, std::memory_order_relaxed);
      alloc_counters[i].ui = 0;
    }
  }

  // The node and its birth era.
  std::size_t block_bytes() const override { return birth_block_bytes<T>(); }

  void* alloc(int tid) override {
    if (++alloc_counters[tid].ui % era_period == 0) {
      era.fetch_add(1, std::memory_order_seq_cst);  // (hs:H4)
    }
    // Read after the advance: a node born by an advancing allocation carries
    // the new era. Plain birth word: written before the node is published.
    return alloc_with_birth<T>(era.load(std::memory_order_seq_cst));
  }

  void start_op(int tid) override {
    eras[tid].ui.store(era.load(std::memory_order_seq_cst), std::memory_order_seq_cst);  // (hs:H1)
    Base::start_op(tid);                                                                 // (hy:Y1)
  }

  // The word in cell, once the reservation's era is at least the global era
  // read after the cell: a node in cell at that load was born no later.
  T* read(std::atomic<T*>& cell, int slot_id, int tid, T* hint) override {
    (void)slot_id;
    (void)hint;
    std::atomic<uint64_t>& mine = eras[tid].ui;
    // Relaxed: the owner's own last store.
    uint64_t prev = mine.load(std::memory_order_relaxed);
    while (true) {
      T* p = cell.load(std::memory_order_seq_cst);
      const uint64_t e = era.load(std::memory_order_seq_cst);  // (hs:H4)
      if (e == prev) return p;
      mine.store(e, std::memory_order_seq_cst);  // (hs:H2)
      prev = e;
    }
  }

  void reserve_slot(T* obj, int slot_id, int tid, T* hint) override {
    (void)obj;
    (void)slot_id;
    (void)hint;
    // obj is held already (it was read in this operation): raising the era
    // keeps what the reservation keeps and more.
    eras[tid].ui.store(era.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
  }

 protected:
  void note_retired(Batch& b, T* obj) override {
    const uint64_t birth = read_birth(obj);
    if (birth < b.min_birth) b.min_birth = birth;
  }

  // (hs:H3) After the list load (hy:Y3) that found thread i inside.
  bool may_hold(int i, const Batch& b) override {
    return eras[i].ui.load(std::memory_order_seq_cst) >= b.min_birth;
  }

 private:
  // Written by fetch-add from any allocating thread, read by all (hs:H4).
  alignas(kPaddedCellBytes) std::atomic<uint64_t> era{0};
  // Entry tid: the era of tid's reservation. Written by its owner, (hs:H1) and (hs:H2);
  // read by hand-overs (hs:H3).
  std::unique_ptr<paddedAtomic<uint64_t>[]> eras;
  // Allocations of each thread; private to the owner.
  std::unique_ptr<padded<uint64_t>[]> alloc_counters;
  alignas(kPaddedCellBytes) uint64_t era_period = 1;
};
