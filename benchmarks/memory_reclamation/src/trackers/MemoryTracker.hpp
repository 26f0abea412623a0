// MemoryTracker: the dispatcher between a tracker-based data structure and
// the manual reclamation scheme selected by the configuration key "tracker".
//
// The data structure routes through it every node allocation, every
// protected read, every retire, every immediate free of a node it never
// published, and the start and end of every operation. The dispatcher owns
// the scheme, counts live nodes per thread, and keeps for every thread a
// table that renames logical reservation slots to physical ones, so that
// moving a protection from one role to another (transfer) is a swap of two
// integers with no atomic store.
//
// Thread ids run from 0 to task_num inclusive (see BaseTracker.hpp): every
// table here has an entry for the launch's extra thread too.
//
// The schemes are the rows of TrackerSchemes.hpp: the name lookup, the
// factory and the predicates here read the table.
//
// The configuration key "fence" ("symmetric", the default, or "asymmetric")
// picks the fence policy of the schemes whose row has a fence choice (those
// that announce on every read; see orbel/internal/asymmetric_fence.hpp): the
// choice is a template argument of the scheme built here, so the read path
// carries no branch on it.
//
// The dispatcher offers reserve_slot (renamed like read) but no alloc() or
// reclaim(T*) without a thread id, which would bypass the live-node count,
// and no release(), which no scheme implements.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "BaseTracker.hpp"
#include "ConcurrentPrimitives.hpp"
#include "FenceSetting.hpp"
#include "HarnessUtils.hpp"
#include "TestConfig.hpp"
#include "TrackerSchemes.hpp"
#include "orbel/internal/asymmetric_fence.hpp"

// The static front (StaticTracker.hpp) keeps the live-node counts through
// the dispatcher's own accessor.
template <class T, class Row, class F>
class StaticTracker;

// Whether a map runs its read phases through restartable() and reserves
// before it writes (NBRTracker.hpp says what that asks of it). A scheme
// whose row is neutralised runs only on a map that says so.
enum class ReadPhases { plain, restartable };

template <class T>
class MemoryTracker {
  template <class, class, class>
  friend class StaticTracker;

 public:
  // Bytes of one renaming table: 16 ints, of which the first slotNum are used.
  static constexpr int kRenamerBytes = 64;
  static constexpr int kMaxSlots = kRenamerBytes / static_cast<int>(sizeof(int));

  // The selected scheme, owned.
  BaseTracker<T>* tracker = nullptr;
  TrackerType type = NIL;
  // Whether the scheme was built with the asymmetric fence policy.
  bool asymmetric_fence = false;
  // Whether the scheme restarts read phases (its row is neutralised).
  bool neutralised = false;
  int slot_num;  // logical slots per thread
  int task_num;
  // Entry tid points to thread tid's renaming table (64 bytes, 64-aligned):
  // logical slot s is physical slot slot_renamers[tid].ui[s]. Written and
  // read only by thread tid.
  std::unique_ptr<padded<int*>[]> slot_renamers;
  // Nodes thread tid allocated minus nodes it freed through reclaim. Written
  // only by thread tid; read by get_allocated from any thread.
  std::unique_ptr<padded<std::atomic<int64_t>>[]> allocated_nodes;

  MemoryTracker(GlobalTestConfig* gtc, int epochFreq, int emptyFreq, int slotNum, bool collect,
                ReadPhases reads = ReadPhases::plain)
      : slot_num(slotNum), task_num(gtc->task_num) {
    if (task_num < 1) {
      errexit(("MemoryTracker: the thread count (task_num) must be at least 1, got " +
               std::to_string(task_num) + ".")
                  .c_str());
    }
    if (slotNum < 1 || slotNum > kMaxSlots) {
      errexit(("MemoryTracker: slotNum must be between 1 and " + std::to_string(kMaxSlots) +
               ", got " + std::to_string(slotNum) + ".")
                  .c_str());
    }
    std::string name = gtc->getEnv("tracker");
    if (name.empty()) {
      name = "RCU";
      gtc->setEnv("tracker", "RCU");
    }
    const TrackerType selected = type_of(name);  // refuses an unknown name
    if (info_of(selected).neutralised && reads != ReadPhases::restartable) {
      errexit(("tracker \"" + name +
               "\" restarts an operation's read phase by a signal, and this structure's "
               "operations cannot be restarted; it runs on the hash map and the list only.")
                  .c_str());
    }
    // Refuses a bad "fence" value, or an asymmetric fence the system cannot
    // give, before anything is allocated.
    const bool asymmetric = wants_asymmetric_fence(gtc, name, selected);

    const int slots = tracker_thread_slots(task_num);
    allocated_nodes.reset(new padded<std::atomic<int64_t>>[slots]);
    for (int i = 0; i < slots; i++) allocated_nodes[i].ui.store(0);
    // One block holds every thread's table, each on a 128-byte stride so that
    // no two threads' tables share a cache line or an adjacent-line pair.
    renamer_block.reset(
        static_cast<int*>(aligned_alloc(kPaddedCellBytes, kPaddedCellBytes * slots)));
    slot_renamers.reset(new padded<int*>[slots]);
    for (int i = 0; i < slots; i++) {
      int* table = renamer_block.get() + i * (kPaddedCellBytes / sizeof(int));
      for (int s = 0; s < slotNum; s++) table[s] = s;
      slot_renamers[i].ui = table;
    }

    // A refusal by the scheme's constructor (errexit throws) leaves nothing
    // allocated: the tables above are owned by members.
    tracker = build<TrackerSchemeRows>(selected, asymmetric,
                                       {this, task_num, epochFreq, emptyFreq, slotNum, collect});
    type = selected;
    asymmetric_fence = asymmetric;
    neutralised = info_of(selected).neutralised;
  }

  // Nothing in the benchmark destroys a dispatcher; tests do. It must run
  // only once no thread uses the data structure any more. The scheme's
  // destructor frees what it still holds retired (every scheme but "NIL").
  ~MemoryTracker() { delete tracker; }

  MemoryTracker(const MemoryTracker&) = delete;
  MemoryTracker& operator=(const MemoryTracker&) = delete;

  // The scheme a configuration name selects; an exact, case-sensitive match.
  // Refuses an unknown name (the message is the one scripts and tests know;
  // -h and --list-schemes name the known ones).
  static TrackerType type_of(const std::string& name) {
    const TrackerSchemeInfo* s = find_tracker_scheme(name);
    if (s == nullptr) errexit("constructor - tracker type error.");
    return s->type;
  }

  // The row of scheme t; t always has one once a dispatcher is built.
  static const TrackerSchemeInfo& info_of(TrackerType t) { return *find_tracker_scheme(t); }

  // Whether the scheme has a fence policy chosen by "fence".
  static bool has_fence_policy(TrackerType t) { return info_of(t).fence_choice; }

  // The "fence" setting for the scheme `name` (of type t): true for
  // "asymmetric" under a scheme with a fence policy, once the process is
  // registered for the barrier. Refuses any other value than "symmetric" or
  // "asymmetric", and "asymmetric" when the system cannot give the barrier
  // (no silent fallback). A scheme without a policy ignores the key and
  // says so; a ThreadSanitizer build, which cannot see the barrier, runs
  // the symmetric policy and says so. An absent key is "symmetric".
  static bool wants_asymmetric_fence(GlobalTestConfig* gtc, const std::string& name,
                                     TrackerType t) {
    return asymmetricFenceFromConfig(gtc, "tracker \"" + name + "\"", has_fence_policy(t));
  }

  // Uninitialised memory for one node; the caller constructs it.
  void* alloc(int tid) {
    add_allocated(tid, 1);
    return tracker->alloc(tid);
  }

  // Frees obj at once: a node never published, or a retired node the scheme
  // found safe. A null obj changes nothing.
  void reclaim(T* obj, int tid) {
    if (obj == nullptr) return;
    add_allocated(tid, -1);
    tracker->reclaim(obj, tid);
  }

  void start_op(int tid) { tracker->start_op(tid); }
  void end_op(int tid) { tracker->end_op(tid); }
  // See BaseTracker: a worker ending, and the start of a restartable
  // operation.
  void thread_offline(int tid) { tracker->thread_offline(tid); }
  bool restart_point(int tid) { return tracker->restart_point(tid); }
  void begin_write_phase(int tid) { tracker->begin_write_phase(tid); }

  // Runs f() as a read phase that the scheme may restart from its start, and
  // returns its result. Under a scheme that never restarts (every scheme
  // but the neutralised ones) it is a plain call of f, behind one test of a
  // member that never changes. Otherwise the checkpoint is taken in a frame
  // of its own and the reservation step follows f (NBRTracker.hpp): f's
  // locals and result must be trivially destructible, f may be run more
  // than once, and it must read only through the dispatcher.
  template <class F>
  decltype(auto) restartable(int tid, F&& f) {
    if (!neutralised) [[likely]]
      return f();
    // Each run starts with the identity renaming: a restart may have cut a
    // transfer's swap in half, leaving two logical slots on one physical
    // slot, and then the reservation step would miss a node.
    auto run = [&]() -> decltype(auto) {
      int* table = slot_renamers[tid].ui;
      for (int s = 0; s < slot_num; s++) table[s] = s;
      return f();
    };
    return nbr_detail::run_restartable(*tracker, tid, run);
  }
  void clear_all(int tid) { tracker->clear_all(tid); }

  // The word in cell (mark bits included), protected under logical slot
  // slot_id as the scheme defines it.
  T* read(std::atomic<T*>& cell, int slot_id, int tid, T* hint) {
    return tracker->read(cell, slot_renamers[tid].ui[slot_id], tid, hint);
  }

  // Protects obj (an untagged address) under logical slot slot_id without
  // reading a cell; the schemes that protect per pointer or per era honour
  // it. No map of the benchmark uses it.
  void reserve_slot(T* obj, int slot_id, int tid, T* hint) {
    tracker->reserve_slot(obj, slot_renamers[tid].ui[slot_id], tid, hint);
  }

  // The destination slot protects from now on what the source protects.
  void copy(int from_slot, int to_slot, int tid) {
    int* table = slot_renamers[tid].ui;
    tracker->copy(table[from_slot], table[to_slot], tid);
  }

  // Swaps the names of two logical slots; both reservations stay in place.
  void transfer(int from_slot, int to_slot, int tid) {
    int* table = slot_renamers[tid].ui;
    std::swap(table[from_slot], table[to_slot]);
  }

  // obj is unreachable from the shared structure; the scheme frees it once
  // no thread can hold it any more. A null obj is ignored (and not counted).
  void retire(T* obj, int tid) {
    if (obj == nullptr) return;
    tracker->inc_retired(tid);
    tracker->retire(obj, tid);
  }

  // Live nodes: the sum over every thread's entry. While workers run, the
  // entries are read at slightly different moments.
  int64_t get_allocated() {
    int64_t sum = 0;
    for (int i = 0; i < tracker_thread_slots(task_num); i++) {
      sum += allocated_nodes[i].ui.load(std::memory_order_relaxed);
    }
    return sum;
  }

  uint64_t get_retired_cnt(int tid) { return tracker->get_retired_cnt(tid); }

  // Bytes of one node's block under the selected scheme, its header included.
  std::size_t node_bytes() const { return tracker->block_bytes(); }

  // Whether the scheme protects single nodes (a hazard pointer or era per
  // slot) rather than everything a thread reads between start_op and end_op.
  // Under such a scheme a node read earlier in an operation is safe only
  // while one of the thread's slots still holds it.
  bool protects_per_pointer() const { return info_of(type).per_pointer; }

 private:
  struct FreeDeleter {
    void operator()(int* p) const { free(p); }
  };
  std::unique_ptr<int, FreeDeleter> renamer_block;

  // The scheme of the row whose number is t, with the asymmetric or the
  // symmetric fence policy. A ThreadSanitizer build never asks for the
  // asymmetric one and does not compile it.
  template <class Rows>
  static BaseTracker<T>* build(TrackerType t, bool asymmetric, const TrackerArgs<T>& args) {
    return build_row(t, asymmetric, args, static_cast<Rows*>(nullptr));
  }
  template <template <class...> class List, class... Rows>
  static BaseTracker<T>* build_row(TrackerType t, bool asymmetric, const TrackerArgs<T>& args,
                                   List<Rows...>*) {
    BaseTracker<T>* built = nullptr;
    // The first row with the number builds; the others are skipped.
    ((built == nullptr && Rows::info.type == t ? (built = build_fenced<Rows>(asymmetric, args))
                                               : nullptr),
     ...);
    if (built == nullptr) errexit("MemoryTracker: no scheme has the selected number.");
    return built;
  }
  template <class Row>
  static BaseTracker<T>* build_fenced(bool asymmetric, const TrackerArgs<T>& args) {
    if constexpr (orbel::fence::asymmetric_fence::kSeenBySanitizer) {
      if (asymmetric) return Row::template make<T, orbel::fence::asymmetric_fence>(args);
    } else {
      (void)asymmetric;
    }
    return Row::template make<T, orbel::fence::symmetric_fence>(args);
  }

  // Only the owner writes its entry, so a load and a store (no locked
  // instruction) keep it exact. Relaxed is enough: the count publishes no
  // other memory, a concurrent get_allocated only needs some recent value,
  // and readers after a join see the final one through the join.
  void add_allocated(int tid, int64_t delta) {
    std::atomic<int64_t>& c = allocated_nodes[tid].ui;
    c.store(c.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }
};
