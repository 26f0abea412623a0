// BaseTracker: the interface of every manual reclamation scheme, and the
// "NIL" scheme itself.
//
// Algorithm: none. Nodes come from malloc and a node freed at once (reclaim)
// is destroyed and handed back to free; a retired node is only counted and is
// never freed.
// Readers: always safe, since nothing retired is ever freed.
// Memory held back: every retired node, for the life of the process; the
// baseline against which the other schemes' memory figures are read.
// Performs badly: never in time, always in memory.
//
// The schemes derive from BaseTracker<T> and replace the operations they
// need; the dispatcher (MemoryTracker.hpp) calls them through the virtual
// interface, which is the one indirection of the design. Thread ids run from
// 0 to task_num inclusive: index task_num is the launch's extra thread (its
// tid is actual_task_num, equal to task_num when -t is 32 or more), so every
// per-thread table has tracker_thread_slots(task_num) = task_num + 1 entries
// and every scan of other threads' state covers all of them.
//
// The family, and the shared parts each scheme is built from (a scheme's
// own header says only what differs):
//   BaseTracker                    "NIL"; the interface
//   RetiringTracker                per-thread retired lists and their frees
//     EpochClockTracker            + the allocation-driven epoch, counters
//       EpochTracker               + announcements, stamp-ordered frees
//         RCUTracker, RCUSharedTracker
//       IntervalTracker            + birth words, following reads, interval pass
//         RangeTrackerNew, HETracker, WFETracker (with CopyCountedSlots)
//     HazardPointerTracker         + protected reads, copies, clearing
//       HazardTracker, HazardOptTracker (with CopyCountedSlots)
//   DEBRATracker, HyalineTracker   bags and batches of their own
//   NBRBase                        bags freed after rounds of signals
//     NBRTracker, NBRPlusTracker   (read phases restarted by the signal)
// CopyCountedSlots is the copy protocol and the one way a pass reads another
// thread's slots. The shared parts are templates; a scheme's differences
// are compile-time (CRTP hooks and constants), so the one virtual call per
// operation stays the only indirection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ConcurrentPrimitives.hpp"
#include "HarnessUtils.hpp"

template <class T>
class MemoryTracker;

// Entries of a per-thread table: one per thread index 0 .. task_num.
inline int tracker_thread_slots(int task_num) { return task_num + 1; }

// Refuses a configuration value that a scheme divides by or needs to be at
// least 1; key is the configuration key the value came from.
inline void tracker_require_positive(int value, const char* key, const char* scheme) {
  if (value < 1) {
    std::string msg = std::string("tracker \"") + scheme + "\": \"" + key +
                      "\" must be at least 1, got " + std::to_string(value) + ".";
    errexit(msg.c_str());
  }
}

// min(task_num, hardware threads), the thread count by which the epoch
// schemes scale their allocation period. An unknown hardware count (0)
// counts as 1, so the period never becomes 0.
inline uint64_t tracker_capped_num_threads(int task_num) {
  unsigned hw = std::thread::hardware_concurrency();
  if (hw == 0) hw = 1;
  return static_cast<uint64_t>(task_num) < hw ? static_cast<uint64_t>(task_num) : hw;
}

// A test's window into a reclamation pass of the per-pointer schemes
// (Hazard, HazardOpt, HE): when set, the pass calls it right after it has
// read slot s of thread t, before its next slot read, so that a test can
// run the owner's copy and overwrite at exactly that point. Empty outside
// tests; it costs one test per slot read in a pass and nothing elsewhere.
using PassProbe = std::function<void(int t, int s)>;

template <class T>
class BaseTracker {
 public:
  // Objects thread tid retired minus those it freed after retirement (a
  // scheme in which one thread frees another's objects makes single entries
  // wrap below zero; the sum stays exact). Written only by thread tid with
  // plain updates; read by anyone once the threads are joined.
  std::unique_ptr<padded<uint64_t>[]> retired_cnt;

  explicit BaseTracker(int task_num)
      : retired_cnt(new padded<uint64_t>[tracker_thread_slots(task_num)]) {}

  // Releases the counters only: under "NIL" retired objects stay allocated
  // for good, by design.
  virtual ~BaseTracker() = default;

  BaseTracker(const BaseTracker&) = delete;
  BaseTracker& operator=(const BaseTracker&) = delete;

  void inc_retired(int tid) { retired_cnt[tid].ui++; }
  void dec_retired(int tid) { retired_cnt[tid].ui--; }
  uint64_t get_retired_cnt(int tid) { return retired_cnt[tid].ui; }

  virtual void* alloc(int tid) {
    (void)tid;
    return alloc();
  }
  virtual void* alloc() { return malloc(sizeof(T)); }
  // Bytes of the block alloc asks malloc for: the node and whatever header
  // the scheme keeps with it.
  virtual std::size_t block_bytes() const { return sizeof(T); }
  // Destroys obj and frees its block.
  virtual void reclaim(T* obj) {
    if (obj == nullptr) return;
    obj->~T();
    free(obj);
  }
  virtual void reclaim(T* obj, int tid) {
    (void)tid;
    reclaim(obj);
  }
  virtual void start_op(int tid) { (void)tid; }
  virtual void end_op(int tid) { (void)tid; }
  // Thread tid runs no more operations (a worker ending): a scheme that
  // waits for every thread to pass a quiescent state stops waiting for it.
  // The thread may come back; its next start_op brings it online again.
  // Nothing to do for a scheme that looks only at threads inside an
  // operation.
  virtual void thread_offline(int tid) { (void)tid; }
  // Called by a map, inside the dispatcher's restartable(), where a read
  // phase begins again after a write (see NBRTracker.hpp): returns whether
  // the map must then start its search from the structure's entry point.
  // Nothing to do for a scheme that never restarts a reader.
  virtual bool restart_point(int tid) {
    (void)tid;
    return false;
  }
  // Called by a map before it writes, inside the dispatcher's restartable():
  // the nodes its slots hold are those the write touches. Nothing to do for
  // a scheme that never restarts a reader.
  virtual void begin_write_phase(int tid) { (void)tid; }
  // A plain sequentially consistent load: schemes that protect nothing per
  // pointer rely on the load being ordered with their announcements.
  virtual T* read(std::atomic<T*>& cell, int slot_id, int tid, T* hint) {
    (void)slot_id;
    (void)tid;
    (void)hint;
    return cell.load(std::memory_order_seq_cst);
  }
  virtual void transfer(int from_slot, int to_slot, int tid) {
    (void)from_slot;
    (void)to_slot;
    (void)tid;
  }
  virtual void copy(int from_slot, int to_slot, int tid) {
    (void)from_slot;
    (void)to_slot;
    (void)tid;
  }
  virtual void reserve_slot(T* obj, int slot_id, int tid, T* hint) {
    (void)obj;
    (void)slot_id;
    (void)tid;
    (void)hint;
  }
  virtual void release(int slot_id, int tid) {
    (void)slot_id;
    (void)tid;
  }
  virtual void clear_all(int tid) { (void)tid; }
  virtual void retire(T* obj, int tid) {
    (void)obj;
    (void)tid;
  }
};
