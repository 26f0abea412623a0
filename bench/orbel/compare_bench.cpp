// orbel's pointers side by side with what a C++ user would pick instead:
// std::atomic<std::shared_ptr<T>> (libstdc++) and boost::atomic_shared_ptr.
// Three workloads, each at 1, 2, 4, ... up to every hardware thread:
//
//   read/...           every thread loads one shared payload and reads it
//   read99_store1/...  99% of the operations read it, 1% replace it
//   read90_store10/... 90% of the operations read it, 10% replace it
//   read50_store50/... half of them replace it
//   store100/bare_atomic_exchange  every operation exchanges a bare pointer
//                      in one std::atomic<long*>: the machine's limit for a
//                      store to one location
//   treiber_stack/...  every thread pushes a value and pops one, in pairs;
//                      the _backoff variants back off (orbel::backoff) after
//                      every failed swap of the head, each contender alike;
//                      the _backoff_wide variants wait four times as long
//   cow_table_write1/, cow_table_write10/, cow_table_write50/...
//                      a copy-on-write routing table (64 routes): readers
//                      look a route up in the current table, 1%, 10% or 50%
//                      of the operations copy it, change a route and swap the
//                      copy in, backing off (orbel::backoff, every contender
//                      alike) after a failed swap; bare_epoch is the same
//                      table over a bare std::atomic<table*> whose replaced
//                      tables are freed by epochs, the limit without counts.
//                      Counters: writes and failed_cas (sums over the
//                      threads); compare_ratios.py prints failed swaps per
//                      write
//
// The thread counts are 1, 2, 4, ... up to the number of CPUs the process may
// run on (taskset), that number minus one, and twice it (oversubscribed).
// Run with NUM_THREADS at least the largest count (the library's thread
// capacity): NUM_THREADS=$((2 * cpus)).
//
// orbel runs over the announcement-slot manager (slots; slots_light under
// the asymmetric fence, where the kernel offers membarrier) and the epoch
// manager (ebr), each with its guard opened around every operation, reading
// through a snapshot (no count taken) or a counted load. items_per_second
// counts operations (reads and stores; pushes and pops).
//
// After every run the stack is drained and what came out is checked against
// what went in (counts and a hash of the values); a mismatch fails the run.
// The counter "live" is the number of payloads or nodes alive at the end of
// the run (after the drain), which stays small when the replaced payloads and
// the popped nodes are freed.
//
//   NUM_THREADS=20 taskset -c 0-9 orbel_compare_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_out=results.json
//   bench/orbel/compare_ratios.py --against boost results.json
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>

#include "compare_contenders.hpp"

namespace {

using namespace orbel_compare;

// One location per contender, shared by the threads of every run of the
// read and read-mostly workloads.
template <typename L>
L& shared_location() {
  static L location;
  return location;
}

template <typename L>
void Read(benchmark::State& state) {
  L& loc = shared_location<L>();
  for (auto _ : state) benchmark::DoNotOptimize(loc.read());
  state.SetItemsProcessed(state.iterations());
}

// Every Period-th operation of a thread is a store; the threads start at
// different points of the cycle so that their stores do not fall together.
template <typename L, int Period = 10>
void ReadMostly(benchmark::State& state) {
  L& loc = shared_location<L>();
  int until_store = state.thread_index() % Period + 1;
  long stored = static_cast<long>(state.thread_index()) << 40;
  for (auto _ : state) {
    if (--until_store == 0) {
      until_store = Period;
      loc.store(++stored);
    } else {
      benchmark::DoNotOptimize(loc.read());
    }
  }
  state.SetItemsProcessed(state.iterations());
  // The end of the timed loop is a barrier of all the run's threads, which
  // orders their frees before this count.
  if (state.thread_index() == 0) state.counters["live"] = static_cast<double>(L::live());
}

// A value's contribution to the check of a stack's contents: a good 64-bit
// mix, so that a lost value and a duplicated one do not cancel out.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// What went into a stack and what came out, over one run.
struct tally {
  std::uint64_t count = 0;
  std::uint64_t hash = 0;
  void add(std::uint64_t v) {
    ++count;
    hash += mix(v);
  }
};

// The results each thread hands to thread 0 after its loop. The totals are
// relaxed atomics: the release increment of `finished` that follows a
// thread's adds, read by thread 0 with acquire, orders them before thread 0
// reads the totals.
struct stack_results {
  std::atomic<std::uint64_t> pushed_count{0}, pushed_hash{0};
  std::atomic<std::uint64_t> popped_count{0}, popped_hash{0};
  std::atomic<std::uint64_t> empty_pops{0};
  std::atomic<int> finished{0};

  void hand_over(const tally& pushed, const tally& popped, std::uint64_t empty) {
    pushed_count.fetch_add(pushed.count, std::memory_order_relaxed);
    pushed_hash.fetch_add(pushed.hash, std::memory_order_relaxed);
    popped_count.fetch_add(popped.count, std::memory_order_relaxed);
    popped_hash.fetch_add(popped.hash, std::memory_order_relaxed);
    empty_pops.fetch_add(empty, std::memory_order_relaxed);
    finished.fetch_add(1, std::memory_order_release);
  }
  void wait_for(int threads) const {
    while (finished.load(std::memory_order_acquire) < threads) std::this_thread::yield();
  }
  // Called by thread 0 once every other thread of the run has handed over.
  // Relaxed stores suffice: the run's threads are joined, and those of the
  // next run started, after this, and both order it before the next run.
  void reset() {
    for (auto* a : {&pushed_count, &pushed_hash, &popped_count, &popped_hash, &empty_pops}) {
      a->store(0, std::memory_order_relaxed);
    }
    finished.store(0, std::memory_order_relaxed);
  }
};

template <typename S>
void TreiberStack(benchmark::State& state) {
  static S stack;
  static stack_results results;
  // The stack is empty when a run starts (the previous run drained it), so
  // values need only be unique within a run: the thread index in the high
  // bits, a count in the low ones.
  std::uint64_t next_value = static_cast<std::uint64_t>(state.thread_index()) << 40;
  tally pushed, popped;
  std::uint64_t empty = 0;
  for (auto _ : state) {
    const std::uint64_t v = ++next_value;
    stack.push(v);
    pushed.add(v);
    if (auto out = stack.pop()) {
      popped.add(*out);
    } else {
      ++empty;
    }
  }
  state.SetItemsProcessed(2 * state.iterations());
  results.hand_over(pushed, popped, empty);
  if (state.thread_index() != 0) return;

  results.wait_for(state.threads());
  tally left;
  while (auto out = stack.pop()) left.add(*out);
  const std::uint64_t in_count = results.pushed_count.load(std::memory_order_relaxed);
  const std::uint64_t in_hash = results.pushed_hash.load(std::memory_order_relaxed);
  const std::uint64_t out_count = results.popped_count.load(std::memory_order_relaxed) + left.count;
  const std::uint64_t out_hash = results.popped_hash.load(std::memory_order_relaxed) + left.hash;
  state.counters["empty_pops"] =
      static_cast<double>(results.empty_pops.load(std::memory_order_relaxed));
  state.counters["live"] = static_cast<double>(S::live());
  results.reset();
  if (in_count != out_count || in_hash != out_hash) {
    state.SkipWithError("the stack lost or duplicated values");
  }
}

// The machine's limit for a store to one shared location: every operation is
// an exchange of a bare pointer, one exclusive transfer of the location's
// cache line, with nothing allocated or freed.
void BareExchange(benchmark::State& state) {
  static std::atomic<long*> location{nullptr};
  static long cells[256];
  long* mine = &cells[state.thread_index() % 256];
  for (auto _ : state) {
    // seq_cst, as the contenders' stores: on x86 an exchange is one locked
    // instruction whatever the order.
    benchmark::DoNotOptimize(location.exchange(mine));
  }
  state.SetItemsProcessed(state.iterations());
}

// Every Period-th operation of a thread updates the table, the others look a
// route up. A thread writes routes whose low bits are the route's key, so a
// lookup that returns a route of another key shows a torn or mixed-up table
// (it fails the run).
template <typename T, int Period>
void CowTable(benchmark::State& state) {
  static T table;
  std::uint64_t rng = mix(static_cast<std::uint64_t>(state.thread_index()) + 1);
  int until_write = state.thread_index() % Period + 1;
  std::uint64_t seq = static_cast<std::uint64_t>(state.thread_index()) << 40;
  std::uint64_t writes = 0, failed = 0, bad = 0;
  for (auto _ : state) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    const std::uint64_t key = rng % table_routes;
    if (--until_write == 0) {
      until_write = Period;
      failed += table.update(key, (++seq) * table_routes + key);
      ++writes;
    } else {
      const std::uint64_t route = table.lookup(key);
      if (route != 0 && route % table_routes != key) ++bad;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Summed over the run's threads by the library.
  state.counters["writes"] = static_cast<double>(writes);
  state.counters["failed_cas"] = static_cast<double>(failed);
  if (bad != 0) state.SkipWithError("a lookup returned another key's route");
  if (state.thread_index() == 0) state.counters["live"] = static_cast<double>(T::live());
}

// The CPUs the process may run on.
int allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) {
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const int all = allowed_cpus();
  if (static_cast<int>(orbel::utils::num_threads()) <= 2 * all) {
    std::cerr << "orbel_compare_bench: the library's thread capacity (NUM_THREADS) is below "
              << 2 * all << ", the largest thread count run; set NUM_THREADS=" << 2 * all << "\n";
    return 1;
  }
  auto add = [all](const std::string& name, void (*fn)(benchmark::State&)) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(), fn)->ThreadRange(1, all)->UseRealTime();
    // And every CPU but one, as a loaded machine leaves a user.
    if (all > 2 && ((all - 1) & (all - 2)) != 0) b->Threads(all - 1);
    // And twice as many threads as CPUs: preempted threads inside an
    // operation.
    b->Threads(2 * all);
  };

  add("read/std_atomic_shared_ptr", Read<std_location>);
  add("read/boost_atomic_shared_ptr", Read<boost_location>);
  add("read/orbel_snapshot_slots", Read<orbel_snapshot_slots>);
  add("read/orbel_snapshot_ebr", Read<orbel_snapshot_ebr>);
  add("read/orbel_load_slots", Read<orbel_load_slots>);
  add("read/orbel_load_ebr", Read<orbel_load_ebr>);

  add("read99_store1/std_atomic_shared_ptr", ReadMostly<std_location, 100>);
  add("read99_store1/boost_atomic_shared_ptr", ReadMostly<boost_location, 100>);
  add("read99_store1/orbel_snapshot_slots", ReadMostly<orbel_snapshot_slots, 100>);
  add("read99_store1/orbel_snapshot_ebr", ReadMostly<orbel_snapshot_ebr, 100>);

  add("read90_store10/std_atomic_shared_ptr", ReadMostly<std_location>);
  add("read90_store10/boost_atomic_shared_ptr", ReadMostly<boost_location>);
  add("read90_store10/orbel_snapshot_slots", ReadMostly<orbel_snapshot_slots>);
  add("read90_store10/orbel_snapshot_ebr", ReadMostly<orbel_snapshot_ebr>);
  add("read90_store10/orbel_load_slots", ReadMostly<orbel_load_slots>);
  add("read90_store10/orbel_load_ebr", ReadMostly<orbel_load_ebr>);

  add("read50_store50/std_atomic_shared_ptr", ReadMostly<std_location, 2>);
  add("read50_store50/boost_atomic_shared_ptr", ReadMostly<boost_location, 2>);
  add("read50_store50/orbel_snapshot_slots", ReadMostly<orbel_snapshot_slots, 2>);
  add("read50_store50/orbel_snapshot_ebr", ReadMostly<orbel_snapshot_ebr, 2>);
  add("store100/bare_atomic_exchange", BareExchange);

  add("treiber_stack/std_atomic_shared_ptr", TreiberStack<std_stack>);
  add("treiber_stack/boost_atomic_shared_ptr", TreiberStack<boost_stack>);
  add("treiber_stack/orbel_snapshot_slots", TreiberStack<orbel_stack_slots>);
  add("treiber_stack/orbel_snapshot_ebr", TreiberStack<orbel_stack_ebr>);
  add("treiber_stack/std_atomic_shared_ptr_backoff", TreiberStack<std_stack_backoff>);
  add("treiber_stack/boost_atomic_shared_ptr_backoff", TreiberStack<boost_stack_backoff>);
  add("treiber_stack/orbel_snapshot_slots_backoff", TreiberStack<orbel_stack_slots_backoff>);
  add("treiber_stack/orbel_snapshot_ebr_backoff", TreiberStack<orbel_stack_ebr_backoff>);
  add("treiber_stack/std_atomic_shared_ptr_backoff_wide", TreiberStack<std_stack_wide>);
  add("treiber_stack/boost_atomic_shared_ptr_backoff_wide", TreiberStack<boost_stack_wide>);
  add("treiber_stack/orbel_snapshot_slots_backoff_wide", TreiberStack<orbel_stack_slots_wide>);
  add("treiber_stack/orbel_snapshot_ebr_backoff_wide", TreiberStack<orbel_stack_ebr_wide>);

  add("cow_table_write1/std_atomic_shared_ptr", CowTable<std_table, 100>);
  add("cow_table_write1/boost_atomic_shared_ptr", CowTable<boost_table, 100>);
  add("cow_table_write1/orbel_snapshot_slots", CowTable<orbel_table_slots, 100>);
  add("cow_table_write1/orbel_snapshot_ebr", CowTable<orbel_table_ebr, 100>);
  add("cow_table_write1/bare_epoch", CowTable<bare_epoch_table, 100>);
  add("cow_table_write10/std_atomic_shared_ptr", CowTable<std_table, 10>);
  add("cow_table_write10/boost_atomic_shared_ptr", CowTable<boost_table, 10>);
  add("cow_table_write10/orbel_snapshot_slots", CowTable<orbel_table_slots, 10>);
  add("cow_table_write10/orbel_snapshot_ebr", CowTable<orbel_table_ebr, 10>);
  add("cow_table_write10/bare_epoch", CowTable<bare_epoch_table, 10>);
  add("cow_table_write50/std_atomic_shared_ptr", CowTable<std_table, 2>);
  add("cow_table_write50/boost_atomic_shared_ptr", CowTable<boost_table, 2>);
  add("cow_table_write50/orbel_snapshot_slots", CowTable<orbel_table_slots, 2>);
  add("cow_table_write50/orbel_snapshot_ebr", CowTable<orbel_table_ebr, 2>);
  add("cow_table_write50/bare_epoch", CowTable<bare_epoch_table, 2>);

  // The slot manager under the asymmetric fence, where the kernel offers the
  // barrier it needs.
  std::string why;
  if (orbel::fence::asymmetric_fence::prepare(&why)) {
    add("read/orbel_snapshot_slots_light", Read<orbel_snapshot_slots_light>);
    add("read99_store1/orbel_snapshot_slots_light", ReadMostly<orbel_snapshot_slots_light, 100>);
    add("read90_store10/orbel_snapshot_slots_light", ReadMostly<orbel_snapshot_slots_light>);
    add("read50_store50/orbel_snapshot_slots_light", ReadMostly<orbel_snapshot_slots_light, 2>);
    add("treiber_stack/orbel_snapshot_slots_light_backoff",
        TreiberStack<orbel_stack_slots_light_backoff>);
    add("treiber_stack/orbel_snapshot_slots_light_backoff_wide",
        TreiberStack<orbel_stack_slots_light_wide>);
    add("cow_table_write1/orbel_snapshot_slots_light", CowTable<orbel_table_slots_light, 100>);
    add("cow_table_write10/orbel_snapshot_slots_light", CowTable<orbel_table_slots_light, 10>);
    add("cow_table_write50/orbel_snapshot_slots_light", CowTable<orbel_table_slots_light, 2>);
  } else {
    std::cerr << "orbel_compare_bench: no slots_light contenders: " << why << "\n";
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
