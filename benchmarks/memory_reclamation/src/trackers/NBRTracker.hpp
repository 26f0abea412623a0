// NBRTracker: neutralisation-based reclamation ("NBR", and "NBRPlus" with its
// low-watermark rule).
//
// Algorithm: an operation is a read phase, which may be restarted at any
// point, then a write phase, which is not. A read phase runs inside the
// dispatcher's restartable(tid, f) (MemoryTracker.hpp): a sigsetjmp
// checkpoint in that call's frame, then f. Its reads are plain loads, noted
// per slot in the thread's private table. The reservation step
// (begin_write_phase) publishes what the slots hold (the few nodes the write
// phase touches) and leaves the read phase; a write phase dereferences only
// reserved nodes. A retired node goes into the retirer's bag. When the bag
// reaches its high watermark (32 x emptyf), the retirer runs a round: it
// signals (kSignal, by tgkill) every other thread that is inside an
// operation and waits until each has acknowledged the signal or left its
// operation; then it frees every bagged node that no thread's reservation
// names. The handler acknowledges and, when its thread is in a read phase,
// siglongjmps back to the checkpoint: the read phase starts again from the
// structure's entry point and drops every pointer it held. A map may enter
// a read phase again after a write (restart_point) only from its entry
// point: a node reached from a reserved one after a round could be one the
// round frees.
// "NBRPlus" adds the low watermark (half the high one): a retirer whose bag
// reaches it notes the round counters of the others; when a later retire
// sees that another thread has begun and finished a round since, it frees
// the noted part of its bag that no reservation names, with no signal of
// its own (that round neutralised every reader after those nodes were
// unlinked). Its own rounds run only at the high watermark.
// Readers: a node retired into a bag was unlinked before the round began.
// A thread that acknowledges the round's signal while in a read phase
// restarts, and its new reads (after the acknowledgement, (nb:N2)) cannot
// reach the node. A thread that acknowledges in a write phase had published
// its reservations before leaving the read phase (nb:N1), so the round
// reads them and keeps the node. A thread seen outside any operation
// (nb:N3) starts its next one after the unlink and cannot reach the node.
// Memory held back: per thread at most the high watermark plus the nodes
// the others reserve (three per thread in the benchmark's maps). A reader
// stalled in its read phase is restarted when it next runs, and holds
// nothing after the signal; a reader stalled in a write phase holds its
// reservations only. So memory stays bounded under a stalled reader; a
// round waits, however, until every thread inside an operation has run its
// handler, so a thread that is descheduled (or stopped) inside an operation
// delays the others' rounds until it runs again. A thread may block the
// signal between operations (a round does not wait for a thread outside
// one), never inside one: that round would wait for it forever.
// Performs badly: with many threads per core (each round waits for every
// thread in an operation to be scheduled and take the signal), and with
// long read phases under heavy updates (restarted over and over). A start
// of operation costs a sequentially consistent store, as RCU's does.
//
// Choices: a round waits for each signalled thread's acknowledgement,
// because a sent signal is only pending, and its target may run on with a
// node the round is about to free until the kernel delivers it; so the
// reservation step needs no fence of its own (nb:N1). The signal goes by
// tgkill to the kernel id the thread published at its start_op, not by
// pthread_kill: the thread may have ended meanwhile, and a pthread_t of an
// ended thread is undefined to use, while a stale kernel id fails or at
// worst restarts a read phase of another thread. The bag's watermarks come
// from emptyf, the period every scheme reads.
//
// What a map must do: run each read phase through restartable() (whose f
// reads through the dispatcher and keeps only raw pointers and trivially
// destructible locals: a siglongjmp skips destructors, so a restart over a
// non-trivial destructor is undefined behaviour), reserve before writing,
// and declare itself restartable to the dispatcher; a map that does not is
// refused by the dispatcher. The signal and the thread's phase are
// process-wide (one operation per thread at a time); the handler is
// installed once, and the dispatcher refuses NBR if another handler holds
// the signal.
//
// Orders:
// [nb:N1] The reservation step stores the reservations, then (after a
//   signal fence, which keeps the compiler from moving them past it)
//   leaves the read phase. The handler runs on the same thread after the
//   interrupted instruction, so the reservations precede its acknowledging
//   read-modify-write, which is sequentially consistent (a release); the
//   reclaimer's sequentially consistent load of the acknowledgement, then
//   its loads of the reservations, see them.
// [nb:N2] Unlinks are sequentially consistent read-modify-writes; a node is
//   retired after its unlink, and the round's sequentially consistent load
//   of a thread's acknowledgement count comes after that. The
//   acknowledgement that ends the wait is a later sequentially consistent
//   read-modify-write of the same count, and the restarted reader's loads
//   (sequentially consistent, read()) come after it on its thread; so in
//   the single total order every load of the restarted read phase follows
//   the unlink, and sees it.
// [nb:N3] start_op's sequentially consistent store of in_op precedes the
//   operation's first read; the round loads in_op sequentially consistently
//   after its retires. If it sees false, the thread's store comes later in
//   the total order, and so do its reads, which see the unlink. end_op's
//   release store of false follows every read of the operation.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "BaseTracker.hpp"
#include "ConcurrentPrimitives.hpp"
#include "HarnessUtils.hpp"

namespace nbr_detail {

// The signal of a round: not used by the harness (which handles SIGSEGV and
// ignores SIGXFSZ and SIGPIPE) nor by liburcu's flavours the peers run.
inline constexpr int kSignal = SIGUSR2;

// The calling thread's phase, for the handler. Constant-initialised and
// trivially destructible, so the handler reads it without any
// initialisation of its own. Written by its thread; read by the handler on
// the same thread (hence the signal fences, not thread fences).
struct Phase {
  sigjmp_buf env;  // the checkpoint of the read phase running now
  // Inside restartable(): env is valid.
  volatile sig_atomic_t armed;
  // In a read phase: the handler restarts it.
  volatile sig_atomic_t restartable;
  // The acknowledgement count of the tracker entry this thread runs an
  // operation under, or null outside operations.
  std::atomic<uint64_t>* volatile acks;
};
inline constinit thread_local Phase phase{};

// The kernel's id of the calling thread, for tgkill; 0 until first asked.
inline constinit thread_local pid_t os_tid = 0;
inline pid_t this_os_tid() {
  if (os_tid == 0) os_tid = static_cast<pid_t>(syscall(SYS_gettid));
  return os_tid;
}

// Acknowledges; restarts a read phase. Async-signal-safe: a lock-free
// read-modify-write and a siglongjmp. errno is kept for the interrupted code.
inline void on_signal(int) {
  std::atomic<uint64_t>* acks = phase.acks;
  if (acks == nullptr) return;  // no operation of a neutralising tracker
  const int saved = errno;
  // (nb:N1), (nb:N2): sequentially consistent.
  acks->fetch_add(1, std::memory_order_seq_cst);
  errno = saved;
  if (phase.armed && phase.restartable) {
    phase.restartable = 0;
    // The handler is installed with SA_NODEFER, so the signal is not left
    // blocked by this jump (sigsetjmp saved no mask, to keep a checkpoint
    // free of system calls).
    siglongjmp(phase.env, 1);
  }
}

// Installs the handler once per process; a refusal (another handler holds
// the signal) is an errexit, on every attempt.
inline void install_handler() {
  static std::mutex m;
  static bool done = false;
  std::lock_guard<std::mutex> lock(m);
  if (done) return;
  struct sigaction old {};
  if (sigaction(kSignal, nullptr, &old) != 0) errexit("NBR: cannot read the handler of SIGUSR2.");
  const bool ours = (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == on_signal;
  if (!ours && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    errexit("NBR: SIGUSR2, the signal by which it restarts readers, has another handler.");
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART: a signalled thread's interrupted system calls resume.
  // SA_NODEFER: see on_signal.
  sa.sa_flags = SA_RESTART | SA_NODEFER;
  if (sigaction(kSignal, &sa, nullptr) != 0) errexit("NBR: cannot install the SIGUSR2 handler.");
  done = true;
}

// The checkpoint of a read phase (MemoryTracker::restartable): f runs as a
// read phase of tracker tr, restarted from here by the handler, and the
// reservation step follows it. Never inlined: the checkpoint's frame must
// stay active while f runs, and it holds nothing that changes after
// sigsetjmp. f's result must be trivially destructible, as must every
// local of f (a restart skips destructors). No nesting: one read phase per
// thread at a time.
template <class Tracker, class F>
[[gnu::noinline]] auto run_restartable(Tracker& tr, int tid, F& f) -> decltype(f()) {
  using R = decltype(f());
  static_assert(std::is_void_v<R> || std::is_trivially_destructible_v<R>,
                "a restartable read phase returns a trivially destructible value");
  if (sigsetjmp(phase.env, 0) != 0) {
    // A restart. SA_NODEFER leaves the signal unblocked across the jump, but
    // a runtime that runs handlers through its own wrapper (ThreadSanitizer
    // does) may not honour it, and a signal left blocked would make every
    // later round wait for this thread forever: unblock it, at the cost of
    // one system call per restart (the checkpoint itself saves no mask).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  phase.armed = 1;
  tr.restart_point(tid);
  if constexpr (std::is_void_v<R>) {
    f();
    tr.begin_write_phase(tid);
    phase.armed = 0;
  } else {
    R r = f();
    tr.begin_write_phase(tid);
    phase.armed = 0;
    return r;
  }
}

}  // namespace nbr_detail

template <class T>
class NBRBase : public BaseTracker<T> {
 public:
  static constexpr int kMaxSlots = 16;
  // Bag sizes per emptyf: the high watermark (a round) and, for NBRPlus, the
  // low one.
  static constexpr int kHighPerEmptyf = 32;

  NBRBase(MemoryTracker<T>* mt, int task_num, int slot_num, int emptyFreq, bool collect, bool plus)
      : BaseTracker<T>(task_num),
        mt(mt),
        task_num(task_num),
        slot_num(slot_num),
        collect(collect),
        plus(plus),
        threads(new Thread[tracker_thread_slots(task_num)]) {
    const char* name = plus ? "NBRPlus" : "NBR";
    tracker_require_positive(emptyFreq, "emptyf", name);
    if (slot_num > kMaxSlots) errexit("NBR: at most 16 slots per thread.");
    high = static_cast<std::size_t>(emptyFreq) * kHighPerEmptyf;
    low = high / 2;
    nbr_detail::install_handler();
  }

  // No thread runs an operation any more.
  ~NBRBase() override {
    for (int i = 0; i < tracker_thread_slots(task_num); i++) {
      for (T* obj : threads[i].bag) this->reclaim(obj);
    }
  }

  void start_op(int tid) override {
    Thread& me = threads[tid];
    me.os_tid.store(nbr_detail::this_os_tid(), std::memory_order_relaxed);
    nbr_detail::phase.acks = &me.acks;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // (nb:N3); also publishes os_tid to a round that sees true.
    me.in_op.store(true, std::memory_order_seq_cst);
  }

  void end_op(int tid) override {
    Thread& me = threads[tid];
    nbr_detail::phase.restartable = 0;
    for (int s = 0; s < slot_num; s++) {
      // Relaxed: a reservation only keeps a node longer; the operation is
      // over, and a round that misses the clearing keeps the node once more.
      me.reserved[s].store(nullptr, std::memory_order_relaxed);
    }
    me.in_op.store(false, std::memory_order_release);  // (nb:N3)
    std::atomic_signal_fence(std::memory_order_seq_cst);
    nbr_detail::phase.acks = nullptr;
  }

  // A plain load (nb:N2), noted in the slot for the reservation step.
  T* read(std::atomic<T*>& cell, int slot_id, int tid, T* hint) override {
    (void)hint;
    T* p = cell.load(std::memory_order_seq_cst);
    threads[tid].seen[slot_id] = p;
    return p;
  }

  void copy(int from_slot, int to_slot, int tid) override {
    threads[tid].seen[to_slot] = threads[tid].seen[from_slot];
  }

  void clear_all(int tid) override {
    for (int s = 0; s < slot_num; s++) threads[tid].seen[s] = nullptr;
  }

  // Enters a read phase: from here the handler restarts the thread at its
  // checkpoint. Only inside restartable(), whose frame holds the checkpoint.
  bool restart_point(int tid) override {
    (void)tid;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (nbr_detail::phase.armed) nbr_detail::phase.restartable = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return true;
  }

  // The reservation step (nb:N1).
  void begin_write_phase(int tid) override {
    Thread& me = threads[tid];
    for (int s = 0; s < slot_num; s++) {
      // Relaxed: published by the handler's acknowledgement (nb:N1).
      me.reserved[s].store(me.seen[s], std::memory_order_relaxed);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    nbr_detail::phase.restartable = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

  void retire(T* obj, int tid) override {
    // A retire (a write) inside a read phase would be restarted halfway.
    if (nbr_detail::phase.restartable) errexit("NBR: a node retired inside a read phase.");
    if (!collect) return;
    Thread& me = threads[tid];
    me.bag.push_back(obj);
    if (me.bag.size() >= high) {
      round(tid);
      me.noted_size = 0;
      return;
    }
    if (!plus) return;
    if (me.noted_size == 0) {
      if (me.bag.size() >= low) note(tid);
    } else if (another_round_since(tid)) {
      free_unreserved(tid, me.noted_size);
      me.noted_size = 0;
    }
  }

  // Rounds thread tid began and finished; for tests.
  uint64_t rounds_of(int tid) const {
    return threads[tid].rounds.load(std::memory_order_seq_cst) / 2;
  }
  // Whether thread tid is inside a round; for tests.
  bool in_round(int tid) const {
    return threads[tid].rounds.load(std::memory_order_seq_cst) % 2 == 1;
  }
  std::size_t bag_size(int tid) const { return threads[tid].bag.size(); }
  std::size_t high_watermark() const { return high; }
  std::size_t low_watermark() const { return low; }

 private:
  struct alignas(128) Thread {
    std::atomic<bool> in_op{false};
    std::atomic<pid_t> os_tid{0};
    // Signals taken by the thread while in an operation.
    std::atomic<uint64_t> acks{0};
    // Twice the rounds begun, plus one while a round runs. On a line of its
    // own: NBRPlus's retirers poll it between their watermarks, and sharing
    // the line of in_op (stored at every operation's start) or of the
    // reservations (stored at every write phase) would make each of those
    // stores take the line from every poller.
    alignas(128) std::atomic<uint64_t> rounds{0};
    alignas(128) std::atomic<T*> reserved[kMaxSlots]{};
    // Private to the owner.
    T* seen[kMaxSlots]{};
    std::vector<T*> bag;
    std::size_t noted_size = 0;          // NBRPlus: the bag's noted prefix
    std::vector<uint64_t> noted_rounds;  // NBRPlus: the others' counters then
    std::vector<T*> scan;                // the reservations a free reads
  };

  MemoryTracker<T>* mt;
  int task_num;
  int slot_num;
  bool collect;
  bool plus;
  std::size_t high = 0;
  std::size_t low = 0;
  std::unique_ptr<Thread[]> threads;

  int slots() const { return tracker_thread_slots(task_num); }

  // Signals every other thread in an operation and waits for each to
  // acknowledge or leave it; then frees what no reservation names.
  void round(int tid) {
    Thread& me = threads[tid];
    const uint64_t r = me.rounds.load(std::memory_order_relaxed);
    // Sequentially consistent: a NBRPlus thread that sees the round begun
    // noted its counters before it (its bag's noted prefix was retired
    // before this store); see another_round_since.
    me.rounds.store(r + 1, std::memory_order_seq_cst);
    const pid_t pid = getpid();
    for (int t = 0; t < slots(); t++) {
      if (t == tid) continue;
      Thread& other = threads[t];
      // (nb:N3), (nb:N2): both sequentially consistent, after the retires.
      if (!other.in_op.load(std::memory_order_seq_cst)) continue;
      const uint64_t acked = other.acks.load(std::memory_order_seq_cst);
      // The thread's id, published by its in_op store (nb:N3). An id of a
      // thread that has ended (its operation is over, so the wait below ends)
      // fails with ESRCH; one reused by another thread of the process gives
      // that thread a spurious signal, which at most restarts a read phase.
      const pid_t target = other.os_tid.load(std::memory_order_relaxed);
      syscall(SYS_tgkill, pid, target, nbr_detail::kSignal);
      while (other.acks.load(std::memory_order_seq_cst) == acked &&
             other.in_op.load(std::memory_order_seq_cst)) {
        std::this_thread::yield();
      }
    }
    free_unreserved(tid, me.bag.size());
    // Sequentially consistent: see another_round_since.
    me.rounds.store(r + 2, std::memory_order_seq_cst);
  }

  // NBRPlus: notes the others' round counters for the bag as it is now.
  void note(int tid) {
    Thread& me = threads[tid];
    me.noted_rounds.resize(static_cast<std::size_t>(slots()));
    for (int t = 0; t < slots(); t++) {
      me.noted_rounds[t] = threads[t].rounds.load(std::memory_order_seq_cst);
    }
    me.noted_size = me.bag.size();
  }

  // NBRPlus: whether another thread began a round after the note and has
  // finished it. A counter noted odd was mid-round: that round may have
  // begun before the noted nodes were retired, so the next one is needed.
  bool another_round_since(int tid) {
    Thread& me = threads[tid];
    for (int t = 0; t < slots(); t++) {
      if (t == tid) continue;
      const uint64_t noted = me.noted_rounds[t];
      const uint64_t first_after = (noted + 1) / 2 * 2;  // the next even value
      if (threads[t].rounds.load(std::memory_order_seq_cst) >= first_after + 2) return true;
    }
    return false;
  }

  // Frees the first n bagged nodes that no thread's reservation names.
  void free_unreserved(int tid, std::size_t n) {
    Thread& me = threads[tid];
    std::vector<T*>& held = me.scan;
    held.clear();
    for (int t = 0; t < slots(); t++) {
      for (int s = 0; s < slot_num; s++) {
        // Sequentially consistent, after the acknowledgements (nb:N1).
        T* p = threads[t].reserved[s].load(std::memory_order_seq_cst);
        if (p != nullptr) held.push_back(untag(p));
      }
    }
    std::sort(held.begin(), held.end());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < me.bag.size(); i++) {
      T* obj = me.bag[i];
      if (i < n && !std::binary_search(held.begin(), held.end(), obj)) {
        mt->reclaim(obj, tid);
        this->dec_retired(tid);
      } else {
        me.bag[kept++] = obj;
      }
    }
    me.bag.resize(kept);
  }

  // A reservation may carry a map's mark bits.
  static T* untag(T* p) {
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{7});
  }
};

// "NBR": rounds at the high watermark only.
template <class T>
class NBRTracker : public NBRBase<T> {
 public:
  NBRTracker(MemoryTracker<T>* mt, int task_num, int slot_num, int emptyFreq, bool collect)
      : NBRBase<T>(mt, task_num, slot_num, emptyFreq, collect, false) {}
};

// "NBRPlus": NBR with the low-watermark rule (see the top of this file).
template <class T>
class NBRPlusTracker : public NBRBase<T> {
 public:
  NBRPlusTracker(MemoryTracker<T>* mt, int task_num, int slot_num, int emptyFreq, bool collect)
      : NBRBase<T>(mt, task_num, slot_num, emptyFreq, collect, true) {}
};
