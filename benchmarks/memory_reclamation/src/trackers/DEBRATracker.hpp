// DEBRATracker: distributed epoch-based reclamation ("DEBRA").
//
// Algorithm: the global epoch is even and grows by 2. An operation announces
// the epoch it runs in (bit 0 clear); between operations a thread is
// quiescent (bit 0 set). Once per task_num x emptyFreq of its operations a
// thread checks whether every active thread announced the current epoch and,
// if so, advances it by one compare-and-swap. Each thread keeps three limbo
// bags; when it starts an operation in an epoch it has not seen before it
// moves to its next bag, freeing that bag's contents, and retires into it.
// Readers: while a thread is active in epoch e the epoch cannot pass e + 2,
// and a bag is freed only on the third new epoch its owner observes after
// filling it, by which time every operation that overlapped its retires has
// ended.
// Memory held back: three bags per thread. Performs badly: a stalled
// operation stops every advance; a thread that stops running keeps its bags.
//
// Orderings, numbered:
// [db:D1] start_op reads the epoch seq_cst; pairs with (db:D4).
// [db:D2] start_op announces "active in e" with a seq_cst store, before the
//         operation's reads of the structure; pairs with (db:D3).
// [db:D3] a check loads every announcement seq_cst; pairs with (db:D2) and (db:D5).
// [db:D4] the advance is one seq_cst compare-and-swap of the epoch.
// [db:D5] end_op announces "quiescent" with a release store; pairs with (db:D3).
// Why a bag is freed late enough: a thread R that read e (db:D1) and announced
// it late (db:D2) is seen by every check (db:D3) that could advance past e + 2,
// since all of (db:D1) to (db:D4) are in one total order. A check that reads R's
// quiescent mark (db:D5) synchronises with it, so R's reads happen before that
// check's advance (db:D4), before the owner's (db:D1) that observes the new epoch,
// and before the frees of the bag that follow it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "BaseTracker.hpp"
#include "ConcurrentPrimitives.hpp"

template <class T>
class DEBRATracker : public BaseTracker<T> {
 public:
  // The overloads this class does not replace stay visible.
  using BaseTracker<T>::alloc;
  static constexpr uint64_t EPOCH_INCREMENT = 2;
  static constexpr int NUMBER_OF_EPOCH_BAGS = 3;

  // A 64-bit atomic alone in a 128-byte cell.
  template <class V>
  struct alignas(kPaddedCellBytes) AlignedAtomic {
    std::atomic<V> v{1};  // quiescent in epoch 0
    V load(std::memory_order mo = std::memory_order_seq_cst) const { return v.load(mo); }
    void store(V x, std::memory_order mo = std::memory_order_seq_cst) { v.store(x, mo); }
  };

  // Private to its thread.
  struct alignas(kPaddedCellBytes) ThreadData {
    uint64_t localvar_announcedEpoch = 0;  // last global epoch observed
    std::vector<T*> epochbags[NUMBER_OF_EPOCH_BAGS];
    int index = 0;  // the bag that receives retires now
    int opsSinceRead = 0;
  };

  MemoryTracker<T>* mt;
  int task_num;
  int min_ops_before_read;
  bool collect;  // not consulted: DEBRA always frees
  alignas(kPaddedCellBytes) std::atomic<uint64_t> epoch{0};
  // Announcement of each thread: written by its owner, read by the checks of
  // every thread.
  std::vector<AlignedAtomic<uint64_t>> announcedEpoch;
  std::vector<ThreadData> threadData;

  DEBRATracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, bool collect)
      : BaseTracker<T>(task_num),
        mt(mt),
        task_num(task_num),
        min_ops_before_read(emptyFreq),
        collect(collect),
        announcedEpoch(tracker_thread_slots(task_num)),
        threadData(tracker_thread_slots(task_num)) {
    (void)epochFreq;
    // A check period of 0 would never be reached: the epoch would never
    // advance and nothing would ever be freed.
    tracker_require_positive(emptyFreq, "emptyf", "DEBRA");
    check_period = static_cast<int64_t>(task_num) * min_ops_before_read;
  }

  // Frees what the bags still hold; no thread may run an operation any more.
  ~DEBRATracker() override {
    for (ThreadData& td : threadData) {
      for (auto& bag : td.epochbags) {
        for (T* obj : bag) this->reclaim(obj);
      }
    }
  }

  void* alloc(int tid) override {
    (void)tid;
    return malloc(sizeof(T));
  }

  void start_op(int tid) override {
    ThreadData& td = threadData[tid];
    // (db:D1) Sequentially consistent like the announcement below and the
    // checks' loads: a thread that read epoch e and announces it late is
    // still seen by every check that could advance past e + 2.
    const uint64_t readEpoch = epoch.load(std::memory_order_seq_cst);
    if (td.localvar_announcedEpoch != readEpoch) {
      td.localvar_announcedEpoch = readEpoch;
      rotateEpochBags(tid);
    }
    // (db:D2) Active in readEpoch. Sequentially consistent so that it is
    // ordered before this operation's reads of the structure for any later
    // check (db:D3).
    announcedEpoch[tid].store(readEpoch, std::memory_order_seq_cst);
    if (++td.opsSinceRead == check_period) {
      td.opsSinceRead = 0;
      for (int i = 0; i < tracker_thread_slots(task_num); i++) {
        const uint64_t a = announcedEpoch[i].load(std::memory_order_seq_cst);  // (db:D3)
        if ((a & 1) == 0 && (a & ~uint64_t{1}) != readEpoch) return;           // i lags behind
      }
      uint64_t expected = readEpoch;
      // (db:D4) One attempt; failing means another thread advanced the epoch.
      epoch.compare_exchange_strong(expected, readEpoch + EPOCH_INCREMENT,
                                    std::memory_order_seq_cst);
    }
  }

  void end_op(int tid) override {
    // (db:D5) Quiescent. Release: this operation's reads happen before any
    // check (db:D3) that sees the mark and advances (db:D4) on account of it.
    announcedEpoch[tid].store(threadData[tid].localvar_announcedEpoch | 1,
                              std::memory_order_release);
  }

  void clear_all(int tid) override { end_op(tid); }

  void retire(T* obj, int tid) override {
    if (obj == nullptr) return;
    ThreadData& td = threadData[tid];
    td.epochbags[td.index].push_back(obj);
  }

  // Moves tid to its next bag and frees what that bag held.
  void rotateEpochBags(int tid) {
    ThreadData& td = threadData[tid];
    td.index = (td.index + 1) % NUMBER_OF_EPOCH_BAGS;
    empty(tid, td.epochbags[td.index]);
  }

  void empty(int tid, std::vector<T*>& bag) {
    for (T* obj : bag) {
      mt->reclaim(obj, tid);
      this->dec_retired(tid);
    }
    bag.clear();
  }

 private:
  int64_t check_period = 1;
};
