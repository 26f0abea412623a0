// WFETracker: wait-free eras ("WFE").
//
// Algorithm: hazard eras (HETracker.hpp) whose protected read is bounded.
// The fast path is HE's following loop, cut after fast_tries rounds. A
// reader still unsettled then posts a help request (the cell, a tag, the
// span of the eras it holds) and opens a window, an interval of eras
// [lo, hi] that the pass honours like an interval reservation. Any try at
// the request, by the reader or a helper, raises hi to the current era,
// reads the cell and, if the era has not moved meanwhile, answers the
// request with a compare-and-swap from "pending, this tag" to "this word, at
// this era". Every thread that is about to advance the era first helps every
// pending request until it is answered, so after a request is posted the era
// moves at most once per thread before it stands still for a try to
// succeed: the reader takes at most about task_num + fast_tries rounds. The
// reader then publishes the answer's era in its slot and closes the window.
// Readers: a try answers with a word read from the cell while the era stood
// at e and after the window's upper end reached e: the node was linked at e
// (birth <= e <= retire), and the window [lo, hi], lo <= e <= hi, meets its
// life until the reader's slot holds e. A helper reads the cell inside the
// node that one of the reader's slots protects; it first publishes in its
// help slot the span [min, max] of the reader's eras, which contains that
// slot's era, and then checks that the request is still pending (so the
// reader still holds the slot).
// Memory held back: HE's (nodes alive at some published era, a period of
// retires per thread), plus, while a request is pending, the nodes alive
// within its window, and, while a thread helps, those alive within the span
// of the helped reader's eras. A stalled reader holds a fixed window and
// fixed eras: bounded.
// Performs badly: as HE (a pass costs retired nodes x slots); the slow path
// costs a few locked instructions per try and every advance of the era scans
// the requests once one is pending. Symmetric fence only: the slow path's
// argument is in the one seq_cst order.
//
// The stamps, the following read and the interval pass are IntervalTracker's
// (IntervalTracker.hpp, (it:I1) to (it:I3)); copies are counted as HE's
// (CopyCountedSlots.hpp, (cc:C1) to (cc:C6)). Every access of the slow path
// is sequentially consistent: the argument below is about their one total
// order S, which also holds the epoch's advances and reads (ec:K1), (ec:K2).
// [wf:W1] the reader opens the window (hi, then lo) before it posts the tag
//         (wf:W2); a try, which starts after it read the tag, raises hi
//         after its window reads, so a pass that reads lo after the open
//         reads hi at least as high as every try's raise before it.
// [wf:W2] the tag, stored after the request's fields; a helper that reads it
//         reads those fields after it, and a second read of the same tag
//         (wf:W5) shows that they were this request's.
// [wf:W3] a try: read the era e, raise hi to at least e, read the cell,
//         read the era again; only if it is still e, answer by a
//         compare-and-swap expecting exactly the tag. A stale try (a tag of
//         an answered request) fails its compare-and-swap: tags count the
//         thread's requests in 63 bits and never repeat. Its raise may land
//         in a later window, which it only widens; hi is lowered only when
//         the reader opens its next window, after this answer's hand-off
//         (wf:W4).
// [wf:W4] the reader publishes the answer's era in its slot (it:I3), then
//         closes the window; a pass reads a thread's window before its slots
//         (wf:W6), so one that misses the window reads the slot after the
//         publication.
// [wf:W5] a helper publishes the span of the reader's eras in its help slot
//         (hi, then lo), then reads the tag again; equal, the reader still
//         held its slots then. A pass reads every thread's slots before any
//         help slot (wf:W6): one that reads the reader's slot after the
//         reader let it go (after the answer, which follows the helper's
//         second tag read in S) reads the help slot after its publication.
// [wf:W6] the pass: for each thread its window (lo, then hi), then its eras;
//         then every help slot (lo, then hi).
// [wf:W7] the count of pending requests: the reader adds one after posting,
//         subtracts one after its answer; an advancing thread that reads a
//         positive count scans the requests. Only progress rests on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "CopyCountedSlots.hpp"
#include "IntervalTracker.hpp"

template <class T>
class WFETracker : public IntervalTracker<T, WFETracker<T>, paddedAtomic<uint64_t>>,
                   public CopyCountedSlots {
  using Base = IntervalTracker<T, WFETracker<T>, paddedAtomic<uint64_t>>;
  friend Base;

 public:
  // Rounds of the fast path before a read asks for help.
  static constexpr int kFastTries = 16;

  int he_num;
  // Rounds of the fast path of read and reserve_slot; tests set it to 0 to
  // send every read down the slow path.
  int fast_tries = kFastTries;
  // Entry tid points to that thread's he_num era slots, UINT64_MAX when
  // empty. Written by the owner; read by every thread's pass.
  std::unique_ptr<padded<padded<std::atomic<uint64_t>>*>[]> reservations;

  // A thread's help request; one at a time, since the reader waits for it.
  struct Request {
    // The request's state: a tag (odd) while pending, an answer (even)
    // afterwards. Written by the reader (the tag) and by the one try whose
    // compare-and-swap answers it; read by every helper.
    std::atomic<uint64_t> result{0};
    // The window [lo, hi]: lo is UINT64_MAX when closed. lo written by the
    // reader only; hi raised by every try and reset by the reader on opening.
    std::atomic<uint64_t> lo{UINT64_MAX};
    std::atomic<uint64_t> hi{0};
    // The cell to read and the span of the reader's eras; reader-written.
    std::atomic<std::atomic<T*>*> cell{nullptr};
    std::atomic<uint64_t> span_lo{UINT64_MAX};
    std::atomic<uint64_t> span_hi{UINT64_MAX};
    uint64_t tags = 0;  // requests posted so far; the reader's only
  };
  // A thread's help slot: the span of the eras of the reader it helps,
  // [lo, hi], lo UINT64_MAX when empty. Written by the helper; read by passes.
  struct HelpSlot {
    std::atomic<uint64_t> lo{UINT64_MAX};
    std::atomic<uint64_t> hi{UINT64_MAX};
  };
  std::unique_ptr<padded<Request>[]> requests;
  std::unique_ptr<padded<HelpSlot>[]> help_slots;
  // Requests posted and not yet taken (wf:W7).
  alignas(kPaddedCellBytes) std::atomic<int64_t> pending_requests{0};

  // Test hook of the slow path: when set, the reader calls it with its tid
  // before each of its own tries, once its request is posted.
  std::function<void(int tid)> slow_probe;
  // Test hook of helping: when set, a helper calls it with its tid and the
  // helped thread's before each of its tries (after its help slot is
  // published and the tag read again, (wf:W5)).
  std::function<void(int helper, int reader)> help_probe;

  WFETracker(MemoryTracker<T>* mt, int task_num, int he_num, int epochFreq, int emptyFreq,
             bool collect)
      : Base(mt, task_num, epochFreq, emptyFreq, collect,
             epoch_period_of(epochFreq, emptyFreq, task_num), static_cast<uint64_t>(emptyFreq),
             2 * words_of(task_num, he_num)),
        CopyCountedSlots(task_num),
        he_num(he_num),
        requests(new padded<Request>[tracker_thread_slots(task_num)]),
        help_slots(new padded<HelpSlot>[tracker_thread_slots(task_num)]) {
    const int n = tracker_thread_slots(task_num);
    era_cells.reset(new padded<std::atomic<uint64_t>>[static_cast<size_t>(n) * he_num]);
    reservations.reset(new padded<padded<std::atomic<uint64_t>>*>[n]);
    for (int i = 0; i < n; i++) {
      reservations[i].ui = era_cells.get() + static_cast<size_t>(i) * he_num;
      for (int j = 0; j < he_num; j++) reservations[i].ui[j].ui.store(UINT64_MAX);
    }
  }

  // Helps the pending requests before an advancing allocation advances.
  void* alloc(int tid) override {
    this->tick(tid, [this, tid] { help_pending(tid); });
    return alloc_with_birth<T>(this->read_epoch());
  }
  using BaseTracker<T>::alloc;

  T* read(std::atomic<T*>& cell, int slot_id, int tid, T* hint) override {
    (void)hint;
    std::atomic<uint64_t>& r = era(tid, slot_id);
    uint64_t prev = r.load(std::memory_order_relaxed);  // (it:I2)
    for (int k = 0; k < fast_tries; k++) {
      T* ret = cell.load(std::memory_order_seq_cst);  // (it:I1)
      const uint64_t cur = this->read_epoch();        // (ec:K2)
      if (cur == prev) return ret;
      this->publish(r, cur);  // (it:I3)
      prev = cur;
    }
    return slow_read(cell, slot_id, tid);
  }

  void reserve_slot(T* obj, int slot_id, int tid, T* hint) override {
    (void)hint;
    std::atomic<uint64_t>& r = era(tid, slot_id);
    uint64_t prev = r.load(std::memory_order_relaxed);  // (it:I2)
    for (int k = 0; k < fast_tries; k++) {
      const uint64_t cur = this->read_epoch();  // (ec:K2)
      if (cur == prev) return;
      this->publish(r, cur);  // (it:I3)
      prev = cur;
    }
    // The era kept moving: obj's birth era lies in its life whenever it is
    // retired. The caller holds obj, so its birth word is readable.
    if (obj != nullptr) this->publish(r, read_birth(obj));  // (it:I3)
  }

  // The destination takes over the source's era; see CopyCountedSlots.
  void copy(int from_slot, int to_slot, int tid) override {
    this->copy_slot(era(tid, from_slot), era(tid, to_slot), tid);
  }

  void clear_all(int tid) override {
    for (int j = 0; j < he_num; j++) this->publish(era(tid, j), UINT64_MAX);  // (it:I3)
  }

  // Frees every retired node of tid whose lifetime meets no window, era or
  // help slot; via_dispatcher false frees without updating the live-node
  // count.
  void empty(int tid, bool via_dispatcher) {
    const int n = tracker_thread_slots(this->task_num);
    const size_t words = words_of(this->task_num, he_num);
    uint64_t* lower = this->snapshot_of(tid);
    uint64_t* upper = lower + words;
    size_t k = 0;
    for (int i = 0; i < n; i++) {
      Request& q = requests[i].ui;
      // (wf:W6) The window before the eras, lo before hi; seq_cst, after
      // the unlink and the stamp of what the pass frees.
      lower[k] = q.lo.load(std::memory_order_seq_cst);
      upper[k] = q.hi.load(std::memory_order_seq_cst);
      k++;
      // Only the last, undisturbed round of thread i's eras counts: each
      // round overwrites the same entries.
      uint64_t* lrow = lower + k;
      uint64_t* urow = upper + k;
      this->read_thread_slots(
          i, he_num,
          // (cc:C5) Sequentially consistent: follows the unlink and the stamp.
          [this, i](int j) { return era(i, j).load(std::memory_order_seq_cst); },
          [lrow, urow](int j, uint64_t e) {
            lrow[j] = e;
            urow[j] = e;
            return false;
          });
      k += static_cast<size_t>(he_num);
    }
    for (int i = 0; i < n; i++) {
      // (wf:W6) Every help slot after every thread's eras (wf:W5).
      lower[k] = help_slots[i].ui.lo.load(std::memory_order_seq_cst);
      upper[k] = help_slots[i].ui.hi.load(std::memory_order_seq_cst);
      k++;
    }
    this->free_unmet(tid, via_dispatcher, lower, upper, static_cast<int>(k));
  }

  // Helper tid tries the request of thread i whose tag it read as `tag`
  // until that request is answered. A stale tag (the request answered, a
  // later one posted) changes nothing but a window's upper end.
  void help_request(int tid, int i, uint64_t tag) {
    Request& q = requests[i].ui;
    HelpSlot& h = help_slots[tid].ui;
    // (wf:W2) Read after the tag: this request's, if the tag is still there
    // at the second read below.
    std::atomic<T*>* cell = q.cell.load(std::memory_order_seq_cst);
    const uint64_t span_lo = q.span_lo.load(std::memory_order_seq_cst);
    const uint64_t span_hi = q.span_hi.load(std::memory_order_seq_cst);
    const uint64_t lo = q.lo.load(std::memory_order_seq_cst);
    // (wf:W5) The span, hi before lo (a pass reads lo first), then the tag
    // again.
    h.hi.store(span_hi, std::memory_order_seq_cst);
    h.lo.store(span_lo, std::memory_order_seq_cst);
    while (q.result.load(std::memory_order_seq_cst) == tag) {  // (wf:W5) the second read
      if (help_probe) help_probe(tid, i);
      if (try_answer(q, tag, *cell, lo)) break;
    }
    h.lo.store(UINT64_MAX, std::memory_order_seq_cst);  // (wf:W5) after the last read
  }

 private:
  std::unique_ptr<padded<std::atomic<uint64_t>>[]> era_cells;

  // An answer is (delta << kDeltaShift) | (word << 1): the word read (mark
  // bits included; user-space addresses of x86-64 are below 2^47, so the
  // shift loses nothing) and the era of the try minus the window's lower
  // end, which the era's progress bound keeps far below 2^16.
  static constexpr int kDeltaShift = 48;
  static constexpr uint64_t kMaxDelta = uint64_t{1} << (64 - kDeltaShift);

  static bool is_tag(uint64_t r) { return (r & 1) != 0; }

  std::atomic<uint64_t>& era(int tid, int j) { return reservations[tid].ui[j].ui; }
  void run_pass(int tid) { empty(tid, true); }

  static size_t words_of(int task_num, int he_num) {
    return static_cast<size_t>(tracker_thread_slots(task_num)) * (he_num + 2);
  }

  // One try at request q (wf:W3); true once q no longer holds tag.
  bool try_answer(Request& q, uint64_t tag, std::atomic<T*>& cell, uint64_t lo) {
    const uint64_t e = this->read_epoch();  // (ec:K2)
    uint64_t hi = q.hi.load(std::memory_order_seq_cst);
    // (wf:W3) seq_cst raise: the window covers e before the cell is read.
    while (hi < e && !q.hi.compare_exchange_weak(hi, e, std::memory_order_seq_cst)) {
    }
    T* w = cell.load(std::memory_order_seq_cst);  // (it:I1)
    if (this->read_epoch() == e) {                // (ec:K2)
      const uint64_t word = reinterpret_cast<uint64_t>(w);
      const uint64_t delta = e - lo;
      // A word or a delta that does not fit is never answered (neither
      // occurs: see the encoding); the loop tries again.
      if (delta < kMaxDelta && (word >> (kDeltaShift - 1)) == 0) {
        uint64_t expected = tag;
        // (wf:W3) seq_cst: after the raise and the reads in S.
        q.result.compare_exchange_strong(expected, (delta << kDeltaShift) | (word << 1),
                                         std::memory_order_seq_cst);
      }
    }
    return q.result.load(std::memory_order_seq_cst) != tag;
  }

  // The read that ran out of fast tries: posts a request, tries it until it
  // is answered (by this thread or a helper), and publishes the answer's era.
  T* slow_read(std::atomic<T*>& cell, int slot_id, int tid) {
    Request& q = requests[tid].ui;
    uint64_t span_lo = UINT64_MAX, span_hi = 0;
    for (int j = 0; j < he_num; j++) {
      const uint64_t e = era(tid, j).load(std::memory_order_relaxed);  // own slot
      if (e == UINT64_MAX) continue;
      if (e < span_lo) span_lo = e;
      if (e > span_hi) span_hi = e;
    }
    if (span_lo == UINT64_MAX) span_hi = UINT64_MAX;  // nothing held: an empty span
    const uint64_t lo = this->read_epoch();           // (ec:K2)
    q.hi.store(lo, std::memory_order_seq_cst);        // (wf:W1)
    q.lo.store(lo, std::memory_order_seq_cst);        // (wf:W1)
    q.cell.store(&cell, std::memory_order_seq_cst);   // (wf:W2) before the tag
    q.span_lo.store(span_lo, std::memory_order_seq_cst);
    q.span_hi.store(span_hi, std::memory_order_seq_cst);
    const uint64_t tag = (++q.tags << 1) | 1;
    q.result.store(tag, std::memory_order_seq_cst);            // (wf:W2)
    pending_requests.fetch_add(1, std::memory_order_seq_cst);  // (wf:W7)
    for (;;) {
      if (slow_probe) slow_probe(tid);
      if (try_answer(q, tag, cell, lo)) break;
    }
    pending_requests.fetch_sub(1, std::memory_order_seq_cst);  // (wf:W7)
    const uint64_t r = q.result.load(std::memory_order_seq_cst);
    this->publish(era(tid, slot_id), lo + (r >> kDeltaShift));  // (wf:W4) (it:I3)
    q.lo.store(UINT64_MAX, std::memory_order_seq_cst);          // (wf:W4) after the slot
    return reinterpret_cast<T*>((r & ((uint64_t{1} << kDeltaShift) - 1)) >> 1);
  }

  // Called by tid before it advances the era: answers every pending request.
  void help_pending(int tid) {
    if (pending_requests.load(std::memory_order_seq_cst) == 0) return;  // (wf:W7)
    const int n = tracker_thread_slots(this->task_num);
    for (int i = 0; i < n; i++) {
      if (i == tid) continue;
      const uint64_t r = requests[i].ui.result.load(std::memory_order_seq_cst);  // (wf:W2)
      if (is_tag(r)) help_request(tid, i, r);
    }
  }

  // Refuses epochf, then emptyf (both are divisors), before anything is
  // allocated; the epoch advances every epochFreq x task_num allocations.
  static uint64_t epoch_period_of(int epochFreq, int emptyFreq, int task_num) {
    tracker_require_positive(epochFreq, "epochf", "WFE");
    tracker_require_positive(emptyFreq, "emptyf", "WFE");
    return static_cast<uint64_t>(epochFreq) * task_num;
  }
};
