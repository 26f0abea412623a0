#pragma once
// The contenders of compare_bench, each behind the same small interface, so
// that the benchmark and its unit test drive them with the same code:
//
//   a shared location of one payload:  read() loads it and returns its value,
//                                      store(v) replaces it with a new payload
//   a Treiber stack of 64-bit values:  push(v), pop() -> optional value
//   a copy-on-write routing table:     lookup(key) reads one route of the
//                                      current table, update(key, route)
//                                      copies the table, changes the route
//                                      and swaps the copy in, retrying until
//                                      its swap succeeds; it returns the
//                                      number of swaps that failed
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
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/backoff.hpp"
#include "orbel/internal/epoch_tracker.hpp"
#include "orbel/internal/smr/acquire_retire.hpp"
#include "orbel/internal/smr/acquire_retire_ebr.hpp"
#include "orbel/internal/utils.hpp"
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
// The slot manager under the asymmetric fence: a reader's announcement is a
// plain release store, the pass that frees pays a membarrier instead. The
// process must call orbel::fence::asymmetric_fence::prepare() first.
template <typename T>
using slots_light_manager =
    orbel::internal::acquire_retire<T, 7, 2, orbel::fence::asymmetric_fence>;

using orbel_snapshot_slots =
    orbel_location<slots_manager, orbel::empty_guard, orbel_read::snapshot>;
using orbel_load_slots =
    orbel_location<slots_manager, orbel::empty_guard, orbel_read::counted_load>;
using orbel_snapshot_ebr = orbel_location<ebr_manager, orbel::epoch_guard, orbel_read::snapshot>;
using orbel_load_ebr = orbel_location<ebr_manager, orbel::epoch_guard, orbel_read::counted_load>;
using orbel_snapshot_slots_light =
    orbel_location<slots_light_manager, orbel::empty_guard, orbel_read::snapshot>;

using orbel_stack_slots = orbel_stack<slots_manager, orbel::empty_guard>;
using orbel_stack_ebr = orbel_stack<ebr_manager, orbel::epoch_guard>;

// The same stacks, backing off after every failed swap of the head.
using std_stack_backoff = basic_std_stack<orbel::backoff>;
using boost_stack_backoff = basic_boost_stack<orbel::backoff>;
using orbel_stack_slots_backoff = orbel_stack<slots_manager, orbel::empty_guard, orbel::backoff>;
using orbel_stack_ebr_backoff = orbel_stack<ebr_manager, orbel::epoch_guard, orbel::backoff>;
using orbel_stack_slots_light_backoff =
    orbel_stack<slots_light_manager, orbel::empty_guard, orbel::backoff>;

// orbel::backoff with waits four times as long (1024 to 65536 pauses): a
// contender whose failed round costs more than a lock's (the slot manager's
// two announcements and its deferred decrement) collides less with them.
struct wide_backoff : orbel::backoff {
  wide_backoff() noexcept : orbel::backoff(4 * default_min, 4 * default_max) {}
};

// The same stacks, every one with the wide backoff.
using std_stack_wide = basic_std_stack<wide_backoff>;
using boost_stack_wide = basic_boost_stack<wide_backoff>;
using orbel_stack_slots_wide = orbel_stack<slots_manager, orbel::empty_guard, wide_backoff>;
using orbel_stack_ebr_wide = orbel_stack<ebr_manager, orbel::epoch_guard, wide_backoff>;
using orbel_stack_slots_light_wide =
    orbel_stack<slots_light_manager, orbel::empty_guard, wide_backoff>;

// ---------------------------------------------------------------------------
// Copy-on-write routing tables, as an adopter writes one: a shared pointer to
// an immutable table; a reader takes the current table and looks a route up
// in it, a writer copies the table, changes one route and swaps the copy in
// with a compare-and-swap, which fails when another writer swapped first.
// The writer then backs off (Backoff, the same policy for every contender)
// and copies the newer table into the same candidate (still private, so it
// may be written), so that a failed swap allocates nothing.

inline constexpr std::size_t table_routes = 64;

// One table of the contender Tag: table_routes routes, indexed by key modulo
// table_routes. Counted in live_objects, copies included.
template <typename Tag>
struct route_table {
  std::uint64_t routes[table_routes] = {};
  route_table() { live_objects<Tag>::add(1); }
  route_table(const route_table& other) {
    copy_from(other);
    live_objects<Tag>::add(1);
  }
  ~route_table() { live_objects<Tag>::add(-1); }
  route_table& operator=(const route_table&) = delete;
  void copy_from(const route_table& other) {
    for (std::size_t i = 0; i < table_routes; ++i) routes[i] = other.routes[i];
  }
  std::uint64_t lookup(std::uint64_t key) const { return routes[key % table_routes]; }
};

// The table over a peer's shared_ptr and its atomic (Shared: std::shared_ptr
// or boost::shared_ptr, Atomic their atomic location, make their make_shared).
// compare_exchange_strong, as orbel's compare_and_swap is strong: a failure
// means another writer swapped, and refreshes `current` with its table.
template <typename Tag, template <typename> class Shared, typename Atomic, typename Backoff>
class basic_shared_ptr_table {
 public:
  using table = route_table<Tag>;

  basic_shared_ptr_table() : loc(Tag::make(table())) {}
  std::uint64_t lookup(std::uint64_t key) const {
    Shared<table> current = loc.load();
    return current->lookup(key);
  }
  unsigned update(std::uint64_t key, std::uint64_t route) {
    Shared<table> current = loc.load();
    Shared<table> next = Tag::make(*current);
    Backoff backoff;
    unsigned failed = 0;
    while (true) {
      next->routes[key % table_routes] = route;
      if (loc.compare_exchange_strong(current, next)) return failed;
      ++failed;
      backoff();
      next->copy_from(*current);
    }
  }
  static long live() { return live_objects<Tag>::total(); }

 private:
  Atomic loc;
};

template <typename Backoff>
struct std_table_tag {
  static std::shared_ptr<route_table<std_table_tag>> make(const route_table<std_table_tag>& t) {
    return std::make_shared<route_table<std_table_tag>>(t);
  }
};
template <typename Backoff>
struct boost_table_tag {
  static boost::shared_ptr<route_table<boost_table_tag>> make(
      const route_table<boost_table_tag>& t) {
    return boost::make_shared<route_table<boost_table_tag>>(t);
  }
};
template <typename T>
using std_shared = std::shared_ptr<T>;
template <typename T>
using boost_shared = boost::shared_ptr<T>;

template <typename Backoff>
using basic_std_table =
    basic_shared_ptr_table<std_table_tag<Backoff>, std_shared,
                           std::atomic<std::shared_ptr<route_table<std_table_tag<Backoff>>>>,
                           Backoff>;
template <typename Backoff>
using basic_boost_table =
    basic_shared_ptr_table<boost_table_tag<Backoff>, boost_shared,
                           boost::atomic_shared_ptr<route_table<boost_table_tag<Backoff>>>,
                           Backoff>;

// The table over orbel: readers take a snapshot (no count), writers swap
// against the snapshot they copied. The snapshot keeps its table from being
// freed, and so from being reused at the same address, while it is held: a
// swap that succeeds replaced exactly the table that was copied.
template <template <typename> class Manager, typename Guard, typename Backoff>
class orbel_table {
 public:
  using table = route_table<orbel_table>;
  using manager = Manager<table>;
  using rc = orbel::rc_ptr<table, manager>;
  using arc = orbel::atomic_rc_ptr<table, manager>;

  std::uint64_t lookup(std::uint64_t key) const {
    Guard guard;
    auto current = loc.get_snapshot();
    return current->lookup(key);
  }
  // The replaced table's count held by the location is given up by a
  // deferred decrement; the manager frees it once no reader can hold it.
  unsigned update(std::uint64_t key, std::uint64_t route) {
    Guard guard;
    auto current = loc.get_snapshot();
    rc next = rc::make_shared(*current);
    Backoff backoff;
    unsigned failed = 0;
    while (true) {
      next->routes[key % table_routes] = route;
      // On success the location takes over next's count; on failure next
      // keeps it and stays private.
      if (loc.compare_and_swap(current, std::move(next))) return failed;
      ++failed;
      backoff();
      current = loc.get_snapshot();
      next->copy_from(*current);
    }
  }

  static void flush() { manager::instance().release(); }
  static long live() { return live_objects<orbel_table>::total(); }

 private:
  arc loc{rc::make_shared()};
};

// The limit of the design without counts: a bare std::atomic<table*>, the
// replaced tables freed by epochs (the process-wide epoch of orbel's epoch
// manager, readers and writers inside an orbel::epoch_guard). A writer stamps
// the table it replaced with the global epoch read after its swap and keeps
// it in its own list; every retire_batch retirements it advances the epoch
// and frees the tables stamped below every epoch announced by a thread
// inside a guard. A reader that can still hold a replaced table announced
// before the swap that replaced it, so at most the table's stamp (the seq_cst
// orders of the tracker's (ep:E1) to (ep:E4) and of the swap give that).
template <typename Backoff>
class basic_bare_epoch_table {
 public:
  using table = route_table<basic_bare_epoch_table>;
  using tracker = orbel::internal::epoch_tracker;

  basic_bare_epoch_table() : retired(orbel::utils::num_threads()) {}
  ~basic_bare_epoch_table() {
    // Every thread is done with the table: everything retired can go.
    for (auto& list : retired) {
      for (auto& r : list.tables) delete r.first;
    }
    delete loc.load();
  }
  basic_bare_epoch_table(const basic_bare_epoch_table&) = delete;
  basic_bare_epoch_table& operator=(const basic_bare_epoch_table&) = delete;

  std::uint64_t lookup(std::uint64_t key) const {
    orbel::epoch_guard guard;
    // seq_cst, as the orbel pointers read: the reader's announcement (ep:E1)
    // precedes this load, which returns a table not yet retired.
    return loc.load()->lookup(key);
  }
  unsigned update(std::uint64_t key, std::uint64_t route) {
    table* current;
    unsigned failed = 0;
    {
      orbel::epoch_guard guard;
      current = loc.load();
      table* next = new table(*current);
      Backoff backoff;
      while (true) {
        next->routes[key % table_routes] = route;
        // seq_cst: the swap is the unlink the stamp below must follow. A
        // failure loads the newer table into current, protected by the
        // guard like the first one.
        if (loc.compare_exchange_strong(current, next)) break;
        ++failed;
        backoff();
        next->copy_from(*current);
      }
    }
    retire(current);
    return failed;
  }

  // Frees what the calling thread retired, as far as the readers allow.
  void flush() { reclaim(own_list()); }
  static long live() { return live_objects<basic_bare_epoch_table>::total(); }

 private:
  static constexpr std::size_t retire_batch = 64;
  struct alignas(128) retired_list {
    std::deque<std::pair<table*, tracker::epoch_type>> tables;
    std::size_t since_reclaim = 0;
  };

  retired_list& own_list() {
    return retired[static_cast<std::size_t>(orbel::utils::threadID.getTID())];
  }
  void retire(table* old) {
    tracker& t = tracker::instance();
    retired_list& list = own_list();
    list.tables.emplace_back(old, t.get_current_epoch());
    if (++list.since_reclaim == retire_batch) {
      list.since_reclaim = 0;
      t.advance_global_epoch();
      reclaim(list);
    }
  }
  // A thread's stamps never decrease along its list, so what can go is a
  // prefix of it.
  static void reclaim(retired_list& list) {
    const tracker::epoch_type oldest = tracker::instance().get_min_announced_epoch();
    while (!list.tables.empty() && list.tables.front().second < oldest) {
      delete list.tables.front().first;
      list.tables.pop_front();
    }
  }

  std::atomic<table*> loc{new table()};
  // retired[i]: written and read only by the thread of index i, and by the
  // destructor once every thread is done.
  std::vector<retired_list> retired;
};

// Every table contender backs off with the same orbel::backoff.
using std_table = basic_std_table<orbel::backoff>;
using boost_table = basic_boost_table<orbel::backoff>;
using orbel_table_slots = orbel_table<slots_manager, orbel::empty_guard, orbel::backoff>;
using orbel_table_ebr = orbel_table<ebr_manager, orbel::epoch_guard, orbel::backoff>;
using orbel_table_slots_light =
    orbel_table<slots_light_manager, orbel::empty_guard, orbel::backoff>;
using bare_epoch_table = basic_bare_epoch_table<orbel::backoff>;

}  // namespace orbel_compare
