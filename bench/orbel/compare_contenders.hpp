#pragma once
// The contenders of compare_bench, each behind the same small interface, so
// that the benchmark and its unit test drive them with the same code:
//
//   a shared location of one payload:  read() loads it and returns its value,
//                                      store(v) replaces it with a new payload
//   a Treiber stack of 64-bit values:  push(v), pop() -> optional value
//
// over std::atomic<std::shared_ptr<T>> (libstdc++), boost::atomic_shared_ptr
// and orbel's atomic_rc_ptr under one of its managers, read through a
// snapshot or a counted load and with the manager's guard opened around each
// operation, as a user of the library writes it.
//
// Every payload and stack node counts itself in live_objects of its
// contender, so a run can show that replaced payloads and popped nodes are
// freed.
#include <atomic>
#include <boost/smart_ptr/atomic_shared_ptr.hpp>
#include <boost/smart_ptr/make_shared.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/backoff.hpp"
#include "orbel/internal/epoch_tracker.hpp"
#include "orbel/internal/smr/acquire_retire.hpp"
#include "orbel/internal/smr/acquire_retire_ebr.hpp"
#include "orbel/rc_ptr.hpp"
#include "orbel/snapshot_ptr.hpp"

namespace orbel_compare {

// Objects of one contender (Tag) constructed minus objects destroyed, kept in
// per-thread cells so that counting does not make the allocating threads share
// a cache line.
// A thread takes the next cell on first use; cells are reused round-robin
// once there are more threads than cells, which only makes two threads share
// one (the counts stay exact, as every change is an atomic add).
template <typename Tag>
class live_objects {
 public:
  static void add(long delta) {
    // Relaxed: a cell is a tally, not a flag. Its reader sums the cells after
    // the threads that changed them were joined or handed their results over
    // through a release/acquire pair, which orders every add before the sum.
    own_cell().fetch_add(delta, std::memory_order_relaxed);
  }

  static long total() {
    long sum = 0;
    // Relaxed for the same reason as in add().
    for (const cell& c : cells) sum += c.count.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr std::size_t num_cells = 64;
  struct alignas(128) cell {
    std::atomic<long> count;
  };
  // Zero-initialised, as static storage is.
  static inline cell cells[num_cells];
  static inline std::atomic<std::size_t> next_cell{0};

  static std::atomic<long>& own_cell() {
    thread_local std::atomic<long>* mine = nullptr;
    if (mine == nullptr) {
      // Relaxed: only the distinct values of the increments matter, and any
      // order gives those.
      mine = &cells[next_cell.fetch_add(1, std::memory_order_relaxed) % num_cells].count;
    }
    return *mine;
  }
};

// What a shared location points to: one word, read by every reader.
template <typename Tag>
struct payload {
  long value;
  explicit payload(long v) : value(v) { live_objects<Tag>::add(1); }
  ~payload() { live_objects<Tag>::add(-1); }
  payload(const payload&) = delete;
  payload& operator=(const payload&) = delete;
};

// ---------------------------------------------------------------------------
// Shared locations. Every operation below uses the default, sequentially
// consistent order, as a user writes it: that is the order under which
// atomic<shared_ptr> is specified, and every orbel pointer operation is
// seq_cst anyway. On x86 the locked instructions all three take cost the
// same whatever the order asked for.

class std_location {
 public:
  using payload = orbel_compare::payload<std_location>;
  long read() const {
    std::shared_ptr<payload> p = loc.load();
    return p->value;
  }
  void store(long v) { loc.store(std::make_shared<payload>(v)); }
  static long live() { return live_objects<std_location>::total(); }

 private:
  std::atomic<std::shared_ptr<payload>> loc{std::make_shared<payload>(0)};
};

class boost_location {
 public:
  using payload = orbel_compare::payload<boost_location>;
  long read() const {
    boost::shared_ptr<payload> p = loc.load();
    return p->value;
  }
  void store(long v) { loc.store(boost::make_shared<payload>(v)); }
  static long live() { return live_objects<boost_location>::total(); }

 private:
  boost::atomic_shared_ptr<payload> loc{boost::make_shared<payload>(0)};
};

// How an orbel reader takes the payload: a protected snapshot (no count
// taken) or a counted load (an rc_ptr, whose count is raised and dropped).
enum class orbel_read { snapshot, counted_load };

template <template <typename> class Manager, typename Guard, orbel_read Read>
class orbel_location {
 public:
  using payload = orbel_compare::payload<orbel_location>;
  using manager = Manager<payload>;
  using rc = orbel::rc_ptr<payload, manager>;
  using arc = orbel::atomic_rc_ptr<payload, manager>;

  long read() const {
    Guard guard;
    if constexpr (Read == orbel_read::snapshot) {
      auto s = loc.get_snapshot();
      return s->value;
    } else {
      rc r = loc.load();
      return r->value;
    }
  }
  // The old payload's count is given up by a deferred decrement; the manager
  // frees it once no reader can hold it.
  void store(long v) {
    Guard guard;
    loc.store(rc::make_shared(v));
  }

  // Carries out what the calling thread's queue of deferred decrements holds,
  // as far as the readers allow.
  static void flush() { manager::instance().release(); }
  static long live() { return live_objects<orbel_location>::total(); }

 private:
  arc loc{rc::make_shared(0)};
};

// ---------------------------------------------------------------------------
// Treiber stacks: a head pointer and nodes linked through next, which is the
// pointer type under test. A node's next is written only before the push that
// publishes the node and never changes afterwards. A stack is drained by its
// destructor, so no chain of nodes is freed recursively.

// The value and the live count every stack node of the stack Tag carries.
template <typename Tag>
struct node_base {
  std::uint64_t value;
  explicit node_base(std::uint64_t v) : value(v) { live_objects<Tag>::add(1); }
  ~node_base() { live_objects<Tag>::add(-1); }
  node_base(const node_base&) = delete;
  node_base& operator=(const node_base&) = delete;
};

// Default orders throughout, as for the locations above; compare_exchange
// publishes the node's value and next (written before it) to the popping
// thread that loads the new head.
//
// Every stack takes a Backoff policy (orbel::no_backoff or orbel::backoff),
// called after each failed compare-and-swap of its head, so that the
// comparison can give every contender the same contention manager.
template <typename Backoff = orbel::no_backoff>
class basic_std_stack {
 public:
  ~basic_std_stack() {
    while (pop()) {
    }
  }
  void push(std::uint64_t v) {
    auto n = std::make_shared<node>(v);
    n->next = head.load();
    Backoff backoff;
    // A failed exchange refreshes n->next with the current head; n is still
    // private then.
    while (!head.compare_exchange_weak(n->next, n)) backoff();
  }
  std::optional<std::uint64_t> pop() {
    std::shared_ptr<node> top = head.load();
    Backoff backoff;
    // top's own count keeps the node, and so top->next, alive.
    while (top && !head.compare_exchange_weak(top, top->next)) backoff();
    if (!top) return std::nullopt;
    return top->value;
  }
  static long live() { return live_objects<basic_std_stack>::total(); }

 private:
  struct node : node_base<basic_std_stack> {
    using node_base<basic_std_stack>::node_base;
    std::shared_ptr<node> next;
  };
  std::atomic<std::shared_ptr<node>> head;
};
using std_stack = basic_std_stack<>;

template <typename Backoff = orbel::no_backoff>
class basic_boost_stack {
 public:
  ~basic_boost_stack() {
    while (pop()) {
    }
  }
  void push(std::uint64_t v) {
    auto n = boost::make_shared<node>(v);
    n->next = head.load();
    Backoff backoff;
    // As in std_stack: a failure refreshes the private n->next.
    while (!head.compare_exchange_weak(n->next, n)) backoff();
  }
  std::optional<std::uint64_t> pop() {
    boost::shared_ptr<node> top = head.load();
    Backoff backoff;
    while (top && !head.compare_exchange_weak(top, top->next)) backoff();
    if (!top) return std::nullopt;
    return top->value;
  }
  static long live() { return live_objects<basic_boost_stack>::total(); }

 private:
  struct node : node_base<basic_boost_stack> {
    using node_base<basic_boost_stack>::node_base;
    boost::shared_ptr<node> next;
  };
  boost::atomic_shared_ptr<node> head;
};
using boost_stack = basic_boost_stack<>;

// The head is read through snapshots and swung with compare_and_swap. A
// snapshot keeps its node from being freed (and so from being reused at the
// same address) while it is held, so comparing addresses is free of ABA.
template <template <typename> class Manager, typename Guard, typename Backoff = orbel::no_backoff>
class orbel_stack {
  struct node;

 public:
  using manager = Manager<node>;
  using rc = orbel::rc_ptr<node, manager>;
  using arc = orbel::atomic_rc_ptr<node, manager>;

  ~orbel_stack() {
    while (pop()) {
    }
  }

  void push(std::uint64_t v) {
    Guard guard;
    rc n = rc::make_shared(v);
    Backoff backoff;
    while (true) {
      auto top = head.get_snapshot();
      n->next = rc(top);  // the snapshot protects top while its count is raised
      // On success the head takes over n's count; on failure n keeps it.
      if (head.compare_and_swap(top, std::move(n))) return;
      backoff();
    }
  }

  // The popped node's count held by the head is given up by a deferred
  // decrement; when it is carried out the node is freed, and its next's count
  // with it.
  std::optional<std::uint64_t> pop() {
    Guard guard;
    Backoff backoff;
    while (true) {
      auto top = head.get_snapshot();
      if (!top) return std::nullopt;
      // top->next cannot change while top is on the stack, and the snapshot
      // keeps top and its link alive until the head has taken its count.
      if (head.compare_and_swap(top, top->next)) return top->value;
      backoff();
    }
  }

  static void flush() { manager::instance().release(); }
  static long live() { return live_objects<orbel_stack>::total(); }

 private:
  struct node : node_base<orbel_stack> {
    using node_base<orbel_stack>::node_base;
    rc next;
  };
  arc head;
};

// The two managers the comparison shows, with the guards their readers need.
template <typename T>
using slots_manager = orbel::internal::acquire_retire<T>;
template <typename T>
using ebr_manager = orbel::internal::acquire_retire_ebr<T>;

using orbel_snapshot_slots =
    orbel_location<slots_manager, orbel::empty_guard, orbel_read::snapshot>;
using orbel_load_slots =
    orbel_location<slots_manager, orbel::empty_guard, orbel_read::counted_load>;
using orbel_snapshot_ebr = orbel_location<ebr_manager, orbel::epoch_guard, orbel_read::snapshot>;
using orbel_load_ebr = orbel_location<ebr_manager, orbel::epoch_guard, orbel_read::counted_load>;

using orbel_stack_slots = orbel_stack<slots_manager, orbel::empty_guard>;
using orbel_stack_ebr = orbel_stack<ebr_manager, orbel::epoch_guard>;

// The same stacks, backing off after every failed swap of the head.
using std_stack_backoff = basic_std_stack<orbel::backoff>;
using boost_stack_backoff = basic_boost_stack<orbel::backoff>;
using orbel_stack_slots_backoff = orbel_stack<slots_manager, orbel::empty_guard, orbel::backoff>;
using orbel_stack_ebr_backoff = orbel_stack<ebr_manager, orbel::epoch_guard, orbel::backoff>;

}  // namespace orbel_compare
