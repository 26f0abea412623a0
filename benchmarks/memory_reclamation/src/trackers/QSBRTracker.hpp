// QSBRTracker: quiescent-state-based reclamation ("QSBR").
//
// Algorithm: a thread is online or offline. Online, it announces at the end
// of each operation the global epoch it reads there (a quiescent state: it
// holds no node of the structure); it announces nothing at the start of an
// operation, so a read-side operation costs one load and, when the epoch
// moved, one release store. The first operation of a thread, and the first
// after it went offline, brings it online by announcing the epoch before any
// read, so that operation is protected as well. A thread goes offline by
// thread_offline, or by itself when it ends (an exit hook; see below), and an
// offline thread holds nothing back. Retirement, the epoch and the pass are
// RCUTracker's: a retired node is stamped with the epoch read after its
// unlink, and a pass frees the nodes whose stamps are below every online
// thread's announcement.
// Readers: a reader whose announcement r is above the stamp s of a node x
// read the epoch r after the retirer read s (the epoch only grows, and both
// reads are sequentially consistent), hence after x's unlink: the reader
// passed a quiescent state since, and cannot reach x any more. Its reads of
// x happen before its release store of r, which the pass's load of r
// synchronises with, and so before the free. A reader whose announcement is
// at most s keeps x. A thread coming online announces with a sequentially
// consistent store before its first read, as RCU's start_op (EpochTracker.hpp,
// (et:E1)).
// Memory held back: every node retired since the oldest quiescent state of an
// online thread, plus up to one period of each thread's retires. A thread
// that stalls inside an operation, or stays online without running
// operations, holds back everything retired after its last quiescent state,
// without bound.
// Performs badly: in memory, with a stalled or idle online thread (a worker
// that stops running operations must go offline); in time, never on the read
// side, which is the cheapest of the schemes that free anything.
//
// Who owns a thread index: the operating-system thread that brought it
// online last. The exit hook of a thread takes offline the indices it still
// owns in the trackers still alive; ownership changes, and hooks act, under
// one process-wide mutex, so that an ending thread never takes offline an
// index that another thread has brought online since. The fast path of an
// operation only compares the owner with the calling thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "RCUTracker.hpp"

namespace qsbr_detail {

// What an exit hook can take offline: a tracker, by the index its thread
// owned.
class ExitTarget {
 public:
  virtual void offline_at_exit(int tid, const void* owner) = 0;

 protected:
  ~ExitTarget() = default;
};

// The trackers alive, by identity; the mutex also orders every change of
// ownership. Never destroyed: threads may end after static destructors ran.
struct Registry {
  std::mutex mutex;
  std::unordered_map<uint64_t, ExitTarget*> live;
  uint64_t next_id = 1;
};
inline Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The calling thread's hook: the (tracker, index) pairs it brought online.
// Its destructor runs when the thread ends.
struct ThreadExit {
  std::vector<std::pair<uint64_t, int>> owned;
  ~ThreadExit() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [id, tid] : owned) {
      auto it = r.live.find(id);
      if (it != r.live.end()) it->second->offline_at_exit(tid, this);
    }
  }
};
inline ThreadExit& this_thread_exit() {
  registry();  // built before the first hook, so destroyed (never) after it
  thread_local ThreadExit hook;
  return hook;
}

// The calling thread's hook once this_thread_exit() has built it, else null:
// a constant-initialised, trivially destructible thread-local, so that the
// fast path of an operation reads it without the hook's initialisation
// check. Written and read only by its thread.
inline constinit thread_local const ThreadExit* this_thread_hook = nullptr;

}  // namespace qsbr_detail

template <class T>
class QSBRTracker : public RCUTracker<T>, private qsbr_detail::ExitTarget {
 public:
  QSBRTracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, bool collect)
      : RCUTracker<T>(mt, task_num, epochFreq, emptyFreq, type_QSBR, collect, "QSBR"),
        owners(new paddedAtomic<const void*>[tracker_thread_slots(task_num)]) {
    for (int i = 0; i < tracker_thread_slots(task_num); i++) owners[i].ui.store(nullptr);
    qsbr_detail::Registry& r = qsbr_detail::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    id = r.next_id++;
    r.live.emplace(id, static_cast<qsbr_detail::ExitTarget*>(this));
  }

  // No thread runs operations any more; the hooks of threads that end
  // later find the tracker gone.
  ~QSBRTracker() override {
    qsbr_detail::Registry& r = qsbr_detail::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.erase(id);
  }

  void start_op(int tid) override {
    // Relaxed: owners[tid] holds the calling thread only if this thread put
    // it there (come_online) and has not taken it away since; no other
    // thread writes an entry it does not hold (offline_at_exit checks under
    // the mutex). A thread whose hook is not built yet owns nothing.
    const qsbr_detail::ThreadExit* me = qsbr_detail::this_thread_hook;
    if (me == nullptr || owners[tid].ui.load(std::memory_order_relaxed) != me) come_online(tid);
  }

  // A quiescent state: the operation holds no node any more.
  void end_op(int tid) override {
    const uint64_t e = this->read_epoch();
    std::atomic<uint64_t>& mine = this->reservations[tid].ui;
    // Relaxed load: the owner's own last store. Release store: every read
    // of the finished operations happens before a pass that sees e (see the
    // top of this file); an unchanged epoch needs no store.
    if (mine.load(std::memory_order_relaxed) != e) mine.store(e, std::memory_order_release);
  }

  // Called by the thread that runs tid's operations, between operations.
  void thread_offline(int tid) override {
    qsbr_detail::Registry& r = qsbr_detail::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    go_offline(tid);
  }

 private:
  // Entry tid: the hook of the thread that brought tid online, or null
  // while tid is offline. Changed only under the registry's mutex.
  std::unique_ptr<paddedAtomic<const void*>[]> owners;
  uint64_t id = 0;

  void come_online(int tid) {
    qsbr_detail::ThreadExit& me = qsbr_detail::this_thread_exit();
    qsbr_detail::this_thread_hook = &me;
    qsbr_detail::Registry& r = qsbr_detail::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    owners[tid].ui.store(&me, std::memory_order_relaxed);
    // (et:E1): sequentially consistent, before this
    // operation's first read of the structure.
    this->announce(tid, this->read_epoch());
    const std::pair<uint64_t, int> entry{id, tid};
    if (std::find(me.owned.begin(), me.owned.end(), entry) == me.owned.end()) {
      me.owned.push_back(entry);
    }
  }

  // Under the mutex. Release: the thread's reads before it happen before a
  // pass that sees the index offline.
  void go_offline(int tid) {
    owners[tid].ui.store(nullptr, std::memory_order_relaxed);
    this->reservations[tid].ui.store(UINT64_MAX, std::memory_order_release);
  }

  // Under the mutex, from the exit hook of thread `owner`: only an index
  // that thread still owns goes offline.
  void offline_at_exit(int tid, const void* owner) override {
    if (owners[tid].ui.load(std::memory_order_relaxed) == owner) go_offline(tid);
  }
};
