#pragma once
// The part every memory manager shares: what raising and lowering counts
// means, what each kind of deferred operation does when it is finally carried
// out (ejected), the creation and final destruction of a block, the per-thread
// count of live blocks, the capacity check and the process-wide singleton. A
// derived manager supplies, at compile time through Derived, retire (queue a
// deferred operation until it is safe), drain_queued and settle (its side of
// the exit drain, manager_registry.hpp), and optionally on_create (work done
// on every allocation) and its own block type (new_block, delete_block).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "orbel/internal/counted_object.hpp"
#include "orbel/internal/fwd_decl.hpp"
#include "orbel/internal/manager_registry.hpp"
#include "orbel/internal/marked_ptr.hpp"
#include "orbel/internal/utils.hpp"

namespace orbel::internal {

// The acquired pointer of the managers that protect readers by critical
// sections: a read inside the section stays valid until it closes, so a
// non-null value is always protected, never owns a count, and there is no
// announcement to withdraw.
template <typename U>
class basic_acquired_pointer {
 public:
  ORBEL_HOT basic_acquired_pointer() : value(nullptr) {}
  ORBEL_HOT explicit basic_acquired_pointer(U value_) : value(value_) {}
  ORBEL_HOT basic_acquired_pointer(basic_acquired_pointer&& other) noexcept
      : value(std::exchange(other.value, U(nullptr))) {}
  ORBEL_HOT basic_acquired_pointer& operator=(basic_acquired_pointer&& other) noexcept {
    value = std::exchange(other.value, U(nullptr));
    return *this;
  }
  basic_acquired_pointer(const basic_acquired_pointer&) = delete;
  basic_acquired_pointer& operator=(const basic_acquired_pointer&) = delete;

  void swap(basic_acquired_pointer& other) noexcept { std::swap(value, other.value); }

  U& get() { return value; }
  U get() const { return value; }

  bool is_protected() const { return address_of(value) != nullptr; }
  void clear_protection() {}
  void clear() { value = U(nullptr); }

  U value;
};

// The protecting reads of the managers whose readers are protected by a
// critical section (the epoch and Hyaline managers; the interval manager
// replaces the snapshot read and reserve): a read is a plain seq_cst load,
// and nothing is announced or reserved, since the caller's guard keeps every
// block it reads from being freed until it closes.
template <typename T>
struct section_protected_reads {
  template <typename U>
  using acquired_pointer = basic_acquired_pointer<U>;

  template <typename U>
  ORBEL_HOT static acquired_pointer<U> acquire(const std::atomic<U>* p) {
    return acquired_pointer<U>(load_location(p));
  }

  template <typename U>
  ORBEL_HOT static acquired_pointer<U> reserve(U ptr) {
    return acquired_pointer<U>(ptr);
  }

  template <typename U>
  ORBEL_HOT static acquired_pointer<U> reserve_nothing() {
    return acquired_pointer<U>();
  }

  // A snapshot of a block whose strong count already reached its permanent
  // zero would outlive the object: such a read comes back as a plain null.
  template <typename U>
  ORBEL_HOT static acquired_pointer<U> protect_snapshot(const std::atomic<U>* p) {
    return acquired_pointer<U>(unless_dead(load_location(p)));
  }

  // Reads a shared location. Sequentially consistent, like the guard's entry
  // announcement before it and the unlinking writes of the writers: a pass
  // or hand-over that misses this thread's announcement is ordered before
  // the read, so the read cannot return a block whose unlink preceded it.
  template <typename U>
  ORBEL_HOT static U load_location(const std::atomic<U>* p) {
    return p->load(std::memory_order_seq_cst);
  }

  // The word read, or a plain null when its block's strong count is
  // permanently zero.
  template <typename U>
  ORBEL_HOT static U unless_dead(U word) {
    counted_object<T>* block = address_of(word);
    return block != nullptr && block->get_use_count() == 0 ? U(nullptr) : word;
  }
};

template <typename T, typename Derived>
class memory_manager_base {
 public:
  using counted_ptr_t = counted_object<T>*;

  // Every thread index the library hands out must have its cell in the
  // manager's tables; a manager built for fewer would index past them.
  explicit memory_manager_base(std::size_t num_threads) : num_allocated(num_threads) {
    if (num_threads < utils::num_threads()) {
      utils::detail::fatal_error(std::string("Error: ") + Derived::manager_name + " built for " +
                                 std::to_string(num_threads) +
                                 " threads, fewer than the library's capacity of " +
                                 std::to_string(utils::num_threads()));
    }
  }

  // Bytes of the block create_object allocates for one object, its counts
  // included. A manager that allocates a larger block shadows it.
  static constexpr std::size_t block_bytes() { return sizeof(counted_object<T>); }
  memory_manager_base(const memory_manager_base&) = delete;
  memory_manager_base& operator=(const memory_manager_base&) = delete;

  // The process-wide manager of T: created on first use by any thread, with
  // the library's thread capacity, and never destroyed. At exit one drain
  // carries out what every singleton still holds (manager_registry.hpp), so
  // a node's destructor run by the drain of one manager can still retire into
  // another, whatever order they were created in. Constant-initialised
  // (utils::leaked_singleton): a location at namespace scope may need the
  // manager while the program's globals are still being initialised.
  ORBEL_HOT static Derived& instance() {
    return utils::leaked_singleton<Derived, &make_singleton>::get();
  }

  // A new block with strong count 1 and weak count 1.
  template <typename... Args>
  counted_ptr_t create_object(Args&&... args) {
    increment_allocations();
    derived().on_create();
    return derived().new_block(std::forward<Args>(args)...);
  }

  void delete_object(counted_ptr_t p) {
    derived().delete_block(p);
    decrement_allocations();
  }

  // [mb:C1] Only thread i writes element i, so a relaxed load of its own last
  // value and a store suffice; the seq_cst store lets currently_allocated()
  // (mb:C2) on any thread see it.
  void increment_allocations() { add_allocations(1); }
  void decrement_allocations() { add_allocations(-1); }

  // Blocks alive now: a sum of per-thread cells read one after another, a
  // snapshot rather than an atomic total. One thread's frees can be read
  // before another thread's allocations of the same blocks, so the sum can
  // come out below zero for a moment; it is clamped there.
  std::size_t currently_allocated() const {
    // [mb:C2] seq_cst loads, paired with the stores of (mb:C1).
    long total = 0;
    for (const auto& cell : num_allocated) total += cell.load(std::memory_order_seq_cst);
    return static_cast<std::size_t>(std::max(total, 0L));
  }

  // Raising a count needs nothing of the manager: the counts live in the
  // block. Static, so the pointer types raise counts without looking the
  // manager up.
  ORBEL_HOT static bool increment_ref_cnt(counted_ptr_t p) { return p->add_refs(1); }
  static bool increment_weak_cnt(counted_ptr_t p) { return p->add_weak_refs(1); }

  // The immediate decrement. The last strong reference either frees the block
  // at once (the object was already disposed inside release_refs) or, while
  // weak references remain, defers the disposal.
  void decrement_ref_cnt(counted_ptr_t p) { after_release(p, p->release_refs(1)); }

  // decrement_ref_cnt for the pointer types, which always use the singleton:
  // the manager is needed only when the count reaches zero, so it is looked
  // up only then.
  ORBEL_HOT static void release_ref(counted_ptr_t p) {
    const auto action = p->release_refs(1);
    if (action != EjectAction::nothing) [[unlikely]]
      Derived::instance().after_release(p, action);
  }

  // What follows a release: the deferred disposal or the free.
  void after_release(counted_ptr_t p, EjectAction action) {
    switch (action) {
      case EjectAction::delay:
        retire(p, RetireType::dispose);
        break;
      case EjectAction::destroy:
        destroy(p);
        break;
      case EjectAction::nothing:
        break;
    }
  }

  // Whether carrying out (p, type) may free a block at once, and so retire
  // more: a disposal, or a strong decrement of a block whose count reads 1.
  // Only a hint for whether to go on with a chain at once (the count may
  // change meanwhile; what is then carried out is decided as always); the
  // queued operation holds a count of the block, so reading it is safe.
  static bool may_free_at_once(counted_ptr_t p, RetireType type) {
    switch (type) {
      case RetireType::dispose:
        return true;
      case RetireType::decrement_strong_count:
        return p->get_use_count() == 1;
      case RetireType::decrement_weak_count:
        return false;
    }
    return false;
  }

  void decrement_weak_cnt(counted_ptr_t p) {
    if (p->release_weak_refs(1)) destroy(p);
  }

  void delayed_decrement_ref_cnt(counted_ptr_t p) { retire(p, RetireType::decrement_strong_count); }
  void delayed_decrement_weak_cnt(counted_ptr_t p) { retire(p, RetireType::decrement_weak_count); }

  void retire(counted_ptr_t p, RetireType type) { derived().retire(p, type); }

  // Carries out a deferred operation once the manager found it safe.
  void eject(counted_ptr_t p, RetireType type) {
    switch (type) {
      case RetireType::decrement_strong_count:
        decrement_ref_cnt(p);
        break;
      case RetireType::decrement_weak_count:
        decrement_weak_cnt(p);
        break;
      case RetireType::dispose:
        dispose(p);
        break;
    }
  }

  // Destroys the object and gives up the strong side's weak reference.
  void dispose(counted_ptr_t p) {
    p->dispose();
    if (p->release_weak_refs(1)) destroy(p);
  }

  void destroy(counted_ptr_t p) { derived().delete_object(p); }

  // Blocks created minus blocks freed, per thread. Element i is written only
  // by thread i and read by any thread; it goes negative on a thread that
  // frees more blocks than it created.
  std::vector<utils::Padded<std::atomic<long>>> num_allocated;

  // The defaults of the hooks create_object and delete_object call; a
  // manager replaces them by declaring its own (public, so that this base
  // can call them).
  void on_create() {}
  template <typename... Args>
  counted_ptr_t new_block(Args&&... args) {
    return new counted_object<T>(std::forward<Args>(args)...);
  }
  void delete_block(counted_ptr_t p) { delete p; }
  // In the child of a fork, for the index of a thread that does not exist
  // there: resets what the manager keeps for it; false keeps the index taken
  // (utils::fork_child_hook). A manager with per-thread state replaces it.
  bool reset_after_fork(std::size_t /*index*/) { return true; }

 protected:
  static std::size_t tid() { return static_cast<std::size_t>(utils::threadID.getTID()); }

 private:
  Derived& derived() { return *static_cast<Derived*>(this); }

  void add_allocations(long delta) {
    auto& cell = num_allocated[tid()];
    cell.store(cell.load(std::memory_order_relaxed) + delta, std::memory_order_seq_cst);
  }

  static Derived* make_singleton() {
    Derived* manager = nullptr;
    try {
      manager = new Derived(utils::num_threads());
    } catch (const std::bad_alloc&) {
      // The tables hold a cell per thread slot of the capacity; a capacity
      // raised through NUM_THREADS can ask for more than the machine has.
      // A message and status 1 rather than an exception escaping a first use
      // that may happen during static initialisation.
      utils::detail::fatal_error(
          std::string("orbel: not enough memory for the per-thread tables of ") +
          Derived::manager_name + " for a thread capacity of " +
          std::to_string(utils::num_threads()) +
          " slots (NUM_THREADS + 1, or the hardware threads + 1); set NUM_THREADS lower");
    }
    static manager_registry::entry e{
        manager, [](void* m) { return static_cast<Derived*>(m)->drain_queued(); },
        [](void* m) { static_cast<Derived*>(m)->settle(); }};
    manager_registry::add(&e);
    // The manager's side of a fork (utils::fork_child_hook): the per-thread
    // state of the parent's other threads, reset in the child.
    utils::reset_in_fork_children(manager);
    return manager;
  }
};

// The part of the managers whose threads queue their deferred operations in
// lists of their own and run passes over them (announcement slots, epochs,
// intervals): the queue, the in-progress flag, the pass threshold, the pass
// itself, release() and the drain. Derived supplies `protections()`, a scan
// of what readers hold now, returning a predicate that is true for an entry
// that must stay queued; it is called once per round of a pass (see below),
// on the passing thread, and then asked about the entries in queue order. A
// Derived whose scan needs a barrier shared between threads' passes also
// supplies begin_pass and end_pass (how many leading entries a pass may
// eject; the defaults below allow all) and sets kRetirementOrder (see
// run_round). A Derived whose predicate, once true for an entry, is true for
// every later one (entries stamped in retirement order against one bound)
// sets kHeldSuffix: a pass then stops at the first held entry. Entry is the
// queued record: a (block, type) pair, or a struct with `obj` and `type`.
//
// Chains of dead nodes. Destroying a node gives up the counts its own
// locations held through the queue (one deferred step per node, so a long
// chain never recurses). Left for the next pass, a chain whose links each
// hold the last count of the next would lose one link per pass while
// every operation can add one: memory would grow without bound. So a pass
// goes on in rounds: while the previous round ejected something and what
// its ejects retired may free a block at once (a strong decrement of a
// block whose strong count reads 1, or a disposal), it runs another round
// over the queue, with a scan of its own taken after those retirements
// (begin_pass as for a full pass, then protections()). A round is an
// ordinary pass in every respect its safety rests on, so the managers'
// arguments carry over unchanged; a decision taken with the previous
// round's scan would not be safe (under announcement slots a reader can
// announce the next node of a chain and withdraw the current one while a
// scan runs, and the scan then sees neither; under epochs the new entries
// are stamped with an epoch the passing thread's own section may hold).
// The reading of the count only chooses whether to run a round: a round
// not run leaves its entries to the next pass, as before. The rounds run
// inside the pass's loop, iteratively. Each round costs a scan and a walk
// of the queue and frees at least one entry; a chain of k dead links costs
// k rounds, about one scan per node freed.
template <typename T, typename Derived, typename Entry>
class deferred_queue_manager : public memory_manager_base<T, Derived> {
  using base = memory_manager_base<T, Derived>;

 public:
  using counted_ptr_t = typename base::counted_ptr_t;

  deferred_queue_manager(std::size_t num_threads, std::size_t threshold)
      : base(num_threads),
        in_progress(num_threads),
        deferred_destructs(num_threads),
        amortized_work(num_threads),
        pass_buffers(num_threads),
        pass_threshold(threshold) {}

  // Counts work and runs a pass each time it reaches the threshold. A pass
  // ejects every queued operation no reader holds, in rounds while its
  // ejects free more (run_pass); the ejects' own retirements only queue
  // (in_progress) and count as work, so a pass that released much is
  // followed at once by another.
  void work_toward_ejects(std::size_t work) {
    const std::size_t id = this->tid();
    amortized_work[id].x += static_cast<unsigned int>(work);
    while (!in_progress[id].b && amortized_work[id].x >= pass_threshold) {
      amortized_work[id].x = 0;
      if (deferred_destructs[id].empty()) return;
      run_pass(id, /*full=*/settled);
    }
  }

  // Carries out what the calling thread's queue holds, as far as the readers
  // allow: passes regardless of the threshold until the queue is empty or a
  // pass ejects nothing (what is left is still held). Does nothing inside a
  // pass. Used by a thread that wants its queue flushed, such as a test once
  // its readers are done.
  void release() {
    const std::size_t id = this->tid();
    while (!in_progress[id].b && !deferred_destructs[id].empty()) {
      amortized_work[id].x = 0;
      if (run_pass(id, /*full=*/true) == 0) break;
    }
  }

  // Retirements between two passes of a thread.
  std::size_t work_threshold() const { return pass_threshold; }

  // Ejects the queues of every thread, ignoring protection, including what
  // the ejects retire meanwhile (which only queues: every in_progress flag is
  // set), until all are empty; returns whether there was anything. For the
  // exit drain and for the destructor of each manager (which calls it first,
  // while the manager is still whole), when no other thread uses the
  // manager.
  bool drain_queued() {
    for (auto& flag : in_progress) flag.b = true;
    bool any = false;
    std::vector<Entry> all;
    while (true) {
      all.clear();
      for (auto& list : deferred_destructs) {
        all.insert(all.end(), list.begin(), list.end());
        list.clear();
      }
      if (all.empty()) break;
      any = true;
      for (const Entry& e : all) eject_entry(e);
    }
    for (auto& flag : in_progress) flag.b = false;
    return any;
  }

  // In the child of a fork, for the index of a thread that does not exist
  // there: its queue stays for the index's next owner, unless the fork
  // stopped the thread inside a pass, whose entries are then split between
  // two vectors and the pass's own state; the index must stay taken.
  bool reset_after_fork(std::size_t i) { return !in_progress[i].b; }

  // After the exit drain: every later retirement runs a full pass at once
  // (one that waits for no other pass's barrier).
  void settle() {
    pass_threshold = 1;
    settled = true;
  }

  // Per-thread state, indexed by the library's thread index; element i is
  // read and written only by thread i (and by the drain, which runs when no
  // other thread uses the manager).
  std::vector<AlignedBool> in_progress;                  // inside a pass: retire only queues
  std::vector<AlignedVector<Entry>> deferred_destructs;  // queued, in retirement order
  std::vector<AlignedInt> amortized_work;                // retirements since the last pass

 protected:
  // Appends a retirement to the calling thread's queue and counts it.
  void enqueue(const Entry& e) {
    deferred_destructs[this->tid()].push_back(e);
    work_toward_ejects(1);
  }

  // One pass over thread id's queue, in rounds (see the top of this class);
  // returns the number of entries ejected. The rounds after the first are
  // full: their barrier must follow the retirements they look at.
  //
  // A round after the first that ejects nothing found what the previous one
  // retired still held. When Derived finds that only the passing thread's
  // own section can hold it (move_epoch_on_if_alone, which then also makes
  // the thread's next section enter later), the next pass comes at the
  // thread's next retirement rather than pass_threshold later: on a thread
  // that works alone, a chain then loses a link per operation, as fast as
  // its operations can add them.
  std::size_t run_pass(std::size_t id, bool full = false) {
    in_progress[id].b = true;
    std::size_t ejected = 0;
    bool first = true;
    bool held_follow_ups = false;
    while (true) {
      const round_result r = run_round(id, full);
      ejected += r.ejected;
      held_follow_ups = !first && r.ejected == 0;
      if (r.ejected == 0 || !r.may_free) break;
      full = true;
      first = false;
    }
    // A pass that freed nothing of a queue moves the epoch on too: a thread
    // alone inside with a still epoch (a drain that allocates nothing) holds
    // its own retirements. Only held follow-ups bring the next pass forward.
    const bool held_own = ejected == 0 && !deferred_destructs[id].empty();
    if (held_follow_ups || held_own) {
      const bool alone = derived().move_epoch_on_if_alone();
      if (alone && held_follow_ups)
        amortized_work[id].x = std::max<unsigned int>(
            amortized_work[id].x, static_cast<unsigned int>(pass_threshold) - 1);
    }
    in_progress[id].b = false;
    return ejected;
  }

  // The pass barrier of managers without one (epochs, intervals: a pass
  // reads what readers hold with no barrier to share): every entry may go,
  // and the order of the queue does not matter.
  static constexpr bool kRetirementOrder = false;
  static constexpr bool kHeldSuffix = false;
  // When no thread but the calling one is inside a section, moves the
  // manager's epoch on and returns true: only the caller's own section can
  // then hold what its pass's last round retired (see run_pass). Managers
  // whose readers announce no sections do nothing and say no.
  bool move_epoch_on_if_alone() { return false; }
  std::size_t begin_pass(std::size_t /*id*/, std::size_t size, bool /*full*/) { return size; }
  void end_pass(std::size_t /*id*/, std::size_t /*remaining*/) {}

 private:
  Derived& derived() { return *static_cast<Derived*>(this); }

  static counted_ptr_t block_of(const std::pair<counted_ptr_t, RetireType>& e) { return e.first; }
  static RetireType type_of(const std::pair<counted_ptr_t, RetireType>& e) { return e.second; }
  template <typename E>
  static counted_ptr_t block_of(const E& e) {
    return e.obj;
  }
  template <typename E>
  static RetireType type_of(const E& e) {
    return e.type;
  }
  void eject_entry(const Entry& e) { this->eject(block_of(e), type_of(e)); }

  // See memory_manager_base::may_free_at_once; the round decides by its own
  // scan whatever the hint said.
  static bool may_free_at_once(const Entry& e) {
    return base::may_free_at_once(block_of(e), type_of(e));
  }

  struct round_result {
    std::size_t ejected;  // entries carried out
    bool may_free;        // what they retired may free more (may_free_at_once)
  };

  // One round over thread id's queue. Derived's begin_pass says how many of
  // the leading entries the round may eject (all, unless the scanner's
  // barrier is shared and none served this thread yet; a full round may
  // always eject all); those it filters in order, keeping the order of what
  // stays (under kHeldSuffix it stops at the first held one: the rest are
  // held too). What the ejects retire goes to deferred_destructs[id]
  // meanwhile, ahead of the entries kept here; under kRetirementOrder
  // (a shared barrier, whose prefixes must hold only entries retired before
  // a ticket, or a held suffix), behind them and behind the entries the
  // round did not look at, so that the queue stays in retirement order.
  round_result run_round(std::size_t id, bool full) {
    // The queue's entries go to the thread's spare vector, which is empty
    // between passes, and the two swap roles at the end: once both have
    // grown to a pass's size, a pass allocates nothing for them.
    AlignedVector<Entry>& deferred = pass_buffers[id];
    deferred.swap(deferred_destructs[id]);
    const std::size_t size = deferred.size();
    const std::size_t limit = derived().begin_pass(id, size, full);
    std::size_t kept = 0;
    std::size_t i = 0;
    if (limit > 0) {
      auto held = derived().protections();
      for (; i < limit; ++i) {
        const Entry entry = deferred[i];
        if (held(entry)) {
          if constexpr (Derived::kHeldSuffix) break;
          deferred[kept++] = entry;
        } else {
          eject_entry(entry);  // may retire into deferred_destructs[id]
        }
      }
    }
    const std::size_t ejected = i - kept;
    // Entries from i on stay where they are when nothing before them left
    // (a round that freed nothing moves nothing).
    if (kept != i) {
      for (; i < size; ++i) deferred[kept++] = deferred[i];
      deferred.resize(kept);
    }
    auto& list = deferred_destructs[id];  // what the ejects retired
    const bool may_free = std::any_of(list.begin(), list.end(), may_free_at_once);
    if constexpr (Derived::kRetirementOrder) {
      deferred.insert(deferred.end(), list.begin(), list.end());
      list.clear();  // keeps its storage, as the spare from now on
      deferred.swap(list);
    } else {
      list.insert(list.end(), deferred.begin(), deferred.end());
      deferred.clear();  // keeps its storage for the next pass
    }
    derived().end_pass(id, size - ejected);
    return {ejected, may_free};
  }

  // Thread i's spare queue, empty outside its passes; see run_pass.
  std::vector<AlignedVector<Entry>> pass_buffers;
  // max(30, eject_delay x n) as the manager computes it; 1 once settled.
  std::size_t pass_threshold;
  bool settled = false;
};

}  // namespace orbel::internal
