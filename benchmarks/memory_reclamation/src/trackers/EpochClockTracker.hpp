// EpochClockTracker: the allocation-driven global epoch and the retire
// counter, on top of the retired lists, for the schemes that stamp what
// they retire with that epoch (RCU, RCUShared, Range_new, HE).
//
// Every epoch_period-th allocation of a thread adds one to the epoch; a
// retire appends its entry and counts, and every period-th retire of a
// thread is due for a pass. The epoch is only ever incremented.
//
// Orderings (numbered as the schemes that use the clock refer to them):
// [ec:K1] the advance is a sequentially consistent fetch-add and [ec:K2] every
// read of the epoch is a sequentially consistent load. The schemes'
// arguments put a reader's epoch read, its announcement or publication, its
// reads of the structure, a retirer's unlink, the retirer's stamp (ec:K2) and
// the pass's loads into the one total order of seq_cst operations, in which
// the epoch never decreases; (ec:K1) pairs with every (ec:K2).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ConcurrentPrimitives.hpp"
#include "RetiringTracker.hpp"

// The atomic behind an epoch field, whether it is declared bare or in a
// padded cell.
inline std::atomic<uint64_t>& epoch_word(std::atomic<uint64_t>& e) { return e; }
inline std::atomic<uint64_t>& epoch_word(paddedAtomic<uint64_t>& e) { return e.ui; }

// EpochField is std::atomic<uint64_t> (the epoch as a bare member) or
// paddedAtomic<uint64_t> (HE's field); either way it starts at 0 and sits
// on a cache line of its own.
template <class T, class Info, class EpochField = std::atomic<uint64_t>>
class EpochClockTracker : public RetiringTracker<T, Info> {
 public:
  int epochFreq;
  // Retires and allocations of each thread; private to the owner.
  std::unique_ptr<padded<uint64_t>[]> retire_counters;
  std::unique_ptr<padded<uint64_t>[]> alloc_counters;
  // Written by fetch-add from any allocating thread (ec:K1), read by all (ec:K2).
  alignas(kPaddedCellBytes) EpochField epoch{0};

 protected:
  // epoch_period: allocations of one thread per advance.
  EpochClockTracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, bool collect,
                    uint64_t epoch_period)
      : RetiringTracker<T, Info>(mt, task_num, emptyFreq, collect),
        epochFreq(epochFreq),
        retire_counters(new padded<uint64_t>[tracker_thread_slots(task_num)]),
        alloc_counters(new padded<uint64_t>[tracker_thread_slots(task_num)]),
        epoch_period(epoch_period) {}

  // Counts an allocation of tid and advances the epoch on every
  // epoch_period-th one, calling before_advance() first (WFE helps there).
  template <class BeforeAdvance>
  void tick(int tid, BeforeAdvance&& before_advance) {
    if (++alloc_counters[tid].ui % epoch_period == 0) {
      before_advance();
      // (ec:K1) A locked add, sequentially consistent: the epoch is one total
      // sequence that every announcement, stamp and scan reads from (ec:K2).
      epoch_word(epoch).fetch_add(1, std::memory_order_seq_cst);
    }
  }
  void tick(int tid) {
    tick(tid, [] {});
  }

  // (ec:K2) Sequentially consistent: see the top of this file; it reads the
  // value of the latest (ec:K1) before it in the total order.
  uint64_t read_epoch() { return epoch_word(epoch).load(std::memory_order_seq_cst); }

  // Counts a retire of tid (always, whether or not the scheme collects);
  // true on every period-th one.
  bool count_retire(int tid, uint64_t period) { return ++retire_counters[tid].ui % period == 0; }

 private:
  // In the next 128-byte cell: nothing that follows shares the epoch's line.
  alignas(kPaddedCellBytes) uint64_t epoch_period;
};
