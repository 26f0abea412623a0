// The contenders of the comparison benchmark (bench/orbel/compare_contenders.hpp):
// every stack gives back exactly the values pushed into it, every
// copy-on-write table keeps every update and shows readers whole tables, and
// every location, stack and table frees what it replaces or pops, under
// concurrent use by four threads. Run with NUM_THREADS=4 (a capacity of 5: the workers and the
// main thread).
#include "compare_contenders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace orbel_compare;

constexpr int kThreads = 4;
constexpr int kOps = 20000;
constexpr int kSampleEvery = 128;  // operations between two samples of the live count

// Carries out the calling thread's deferred decrements, for the contenders
// that have them.
template <typename C>
void flush() {
  if constexpr (requires { C::flush(); }) C::flush();
}

// Whether a contender frees within a bound that no scheduling can break. The
// shared_ptr peers free at the last count; the announcement-slot manager runs
// a pass every 30 retirements at this capacity and keeps back only what is
// announced. The epoch manager holds back whatever is retired while any
// thread stays inside a guard, for as long as the scheduler keeps that thread
// off a core, so its peak is not checked; that it frees everything in the end
// is.
template <typename C>
constexpr bool bounded_peak =
    !std::is_same_v<C, orbel_snapshot_ebr> && !std::is_same_v<C, orbel_load_ebr> &&
    !std::is_same_v<C, orbel_stack_ebr> && !std::is_same_v<C, orbel_stack_ebr_backoff> &&
    !std::is_same_v<C, orbel_table_ebr> && !std::is_same_v<C, bare_epoch_table>;

// Every thread's announcements (8 slots) can hold back up to two queued
// decrements each in every thread's queue, on top of a pass's worth (30) per
// queue: about 5 * (30 + 2 * 40) for the slots manager, far fewer for the
// shared_ptr peers.
constexpr long kPeakBound = 1000;

// The slot manager under the asymmetric fence keeps up to four passes' worth
// more per queue (a pass runs its barrier only after four found none).
template <typename C>
constexpr long peak_bound() {
  if constexpr (requires { typename C::manager::fence_policy; }) {
    if constexpr (std::is_same_v<typename C::manager::fence_policy,
                                 orbel::fence::asymmetric_fence>) {
      return kPeakBound + 5 * 4 * 30;
    }
  }
  return kPeakBound;
}

// Whether the contender's fence can run here: the asymmetric fence needs the
// kernel's membarrier, registered once per process; why it cannot, in *why.
template <typename C>
bool fence_ready(std::string* why) {
  if constexpr (requires { typename C::manager::fence_policy; }) {
    return C::manager::fence_policy::prepare(why);
  }
  return true;
}

// Runs body(thread index) on kThreads threads. Each flushes its own deferred
// decrements once all of them are done, so no thread is still inside an
// operation that might hold something back.
template <typename C, typename F>
void run_threads(F body) {
  std::barrier done(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      body(t);
      done.arrive_and_wait();
      flush<C>();
    });
  }
  for (auto& th : threads) th.join();
}

// The largest live count a thread samples, over all threads.
class peak_tracker {
 public:
  void sample(long live) {
    long seen = peak.load(std::memory_order_relaxed);
    // Relaxed: the maximum is read after the threads are joined.
    while (live > seen && !peak.compare_exchange_weak(seen, live, std::memory_order_relaxed)) {
    }
  }
  long get() const { return peak.load(std::memory_order_relaxed); }

 private:
  std::atomic<long> peak{0};
};

// ---------------------------------------------------------------------------

template <typename L>
class CompareLocation : public ::testing::Test {};

// libstdc++'s atomic<shared_ptr> (GCC 12) reads its pointer under a lock bit
// that load() releases with a relaxed decrement, so ThreadSanitizer rightly
// sees the read unordered with the next store's write (harmless in the code
// GCC emits for x86, where the locked decrement is a full barrier). The
// ThreadSanitizer build leaves that peer out.
#if defined(ORBEL_TSAN)
using Locations = ::testing::Types<boost_location, orbel_snapshot_slots, orbel_load_slots,
                                   orbel_snapshot_ebr, orbel_load_ebr>;
using Stacks =
    ::testing::Types<boost_stack, orbel_stack_slots, orbel_stack_ebr, boost_stack_backoff,
                     orbel_stack_slots_backoff, orbel_stack_ebr_backoff>;
using Tables = ::testing::Types<boost_table, orbel_table_slots, orbel_table_ebr, bare_epoch_table>;
#else
// The asymmetric fence's membarrier is invisible to ThreadSanitizer, so its
// contenders are tested here only.
using Locations =
    ::testing::Types<std_location, boost_location, orbel_snapshot_slots, orbel_load_slots,
                     orbel_snapshot_ebr, orbel_load_ebr, orbel_snapshot_slots_light>;
using Stacks = ::testing::Types<std_stack, boost_stack, orbel_stack_slots, orbel_stack_ebr,
                                std_stack_backoff, boost_stack_backoff, orbel_stack_slots_backoff,
                                orbel_stack_ebr_backoff, orbel_stack_slots_light_backoff>;
using Tables = ::testing::Types<std_table, boost_table, orbel_table_slots, orbel_table_ebr,
                                bare_epoch_table, orbel_table_slots_light>;
#endif

struct LocationNames {
  template <typename L>
  static std::string GetName(int) {
    if (std::is_same_v<L, std_location>) return "std";
    if (std::is_same_v<L, boost_location>) return "boost";
    if (std::is_same_v<L, orbel_snapshot_slots>) return "orbel_snapshot_slots";
    if (std::is_same_v<L, orbel_load_slots>) return "orbel_load_slots";
    if (std::is_same_v<L, orbel_snapshot_ebr>) return "orbel_snapshot_ebr";
    if (std::is_same_v<L, orbel_snapshot_slots_light>) return "orbel_snapshot_slots_light";
    return "orbel_load_ebr";
  }
};
TYPED_TEST_SUITE(CompareLocation, Locations, LocationNames);

// Half of the operations replace the payload. Every value read is one that
// some thread stored (or the initial 0), and once the threads are done only
// the current payload is alive; destroying the location frees that one too.
TYPED_TEST(CompareLocation, ReadsSeeStoredValuesAndReplacedPayloadsAreFreed) {
  using L = TypeParam;
  if (std::string why; !fence_ready<L>(&why)) GTEST_SKIP() << why;
  flush<L>();  // what earlier tests left queued on this thread
  const long live_before = L::live();
  std::atomic<long> bad_reads{0};
  peak_tracker peak;
  {
    L loc;
    run_threads<L>([&](int t) {
      long bad = 0;
      for (int i = 1; i <= kOps; ++i) {
        if (i % 2 == 0) {
          loc.store((static_cast<long>(t) << 32) | i);
        } else {
          const long v = loc.read();
          const long thread = v >> 32, seq = v & 0xffffffff;
          if (v != 0 && (thread < 0 || thread >= kThreads || seq < 2 || seq > kOps || seq % 2 != 0))
            ++bad;
        }
        if (i % kSampleEvery == 0) peak.sample(L::live() - live_before);
      }
      // Relaxed: read after the threads are joined.
      bad_reads.fetch_add(bad, std::memory_order_relaxed);
    });
    flush<L>();
    EXPECT_EQ(bad_reads.load(), 0) << "a read returned a value nobody stored";
    EXPECT_EQ(L::live() - live_before, 1) << "only the current payload is still alive";
  }
  flush<L>();
  EXPECT_EQ(L::live() - live_before, 0) << "the location's last payload is freed with it";
  if constexpr (bounded_peak<L>) {
    EXPECT_LE(peak.get(), peak_bound<L>()) << "replaced payloads pile up while the threads run";
  }
}

// ---------------------------------------------------------------------------

template <typename S>
class CompareStack : public ::testing::Test {};

struct StackNames {
  template <typename S>
  static std::string GetName(int) {
    if (std::is_same_v<S, std_stack>) return "std";
    if (std::is_same_v<S, boost_stack>) return "boost";
    if (std::is_same_v<S, orbel_stack_slots>) return "orbel_slots";
    if (std::is_same_v<S, orbel_stack_ebr>) return "orbel_ebr";
    if (std::is_same_v<S, std_stack_backoff>) return "std_backoff";
    if (std::is_same_v<S, boost_stack_backoff>) return "boost_backoff";
    if (std::is_same_v<S, orbel_stack_slots_backoff>) return "orbel_slots_backoff";
    if (std::is_same_v<S, orbel_stack_slots_light_backoff>) return "orbel_slots_light_backoff";
    return "orbel_ebr_backoff";
  }
};
TYPED_TEST_SUITE(CompareStack, Stacks, StackNames);

TYPED_TEST(CompareStack, SequentialPopsReturnTheValuesInReverse) {
  using S = TypeParam;
  if (std::string why; !fence_ready<S>(&why)) GTEST_SKIP() << why;
  flush<S>();
  const long live_before = S::live();
  {
    S stack;
    EXPECT_FALSE(stack.pop().has_value());
    for (std::uint64_t v = 1; v <= 5; ++v) stack.push(v);
    EXPECT_EQ(S::live() - live_before, 5);
    for (std::uint64_t v = 5; v >= 1; --v) EXPECT_EQ(stack.pop(), v);
    EXPECT_FALSE(stack.pop().has_value());
  }
  flush<S>();
  EXPECT_EQ(S::live() - live_before, 0);
}

// Push-pop pairs on every thread, as the benchmark runs them: what was popped
// and what is left is exactly what was pushed, and every node is freed once
// the stack is drained and the threads' deferred decrements are carried out.
TYPED_TEST(CompareStack, ConcurrentPushPopPairsKeepEveryValueAndFreeEveryNode) {
  using S = TypeParam;
  if (std::string why; !fence_ready<S>(&why)) GTEST_SKIP() << why;
  flush<S>();  // what earlier tests left queued on this thread
  const long live_before = S::live();
  std::vector<std::vector<std::uint64_t>> popped(kThreads);
  peak_tracker peak;
  {
    S stack;
    // A few values from the start, so that pops find the stack non-empty
    // while the other threads are still starting.
    std::vector<std::uint64_t> pushed;
    for (std::uint64_t v = 1; v <= 16; ++v) {
      stack.push(v);
      pushed.push_back(v);
    }
    run_threads<S>([&](int t) {
      for (int i = 1; i <= kOps; ++i) {
        stack.push((static_cast<std::uint64_t>(t + 1) << 32) | static_cast<std::uint64_t>(i));
        if (auto v = stack.pop()) popped[static_cast<std::size_t>(t)].push_back(*v);
        if (i % kSampleEvery == 0) peak.sample(S::live() - live_before);
      }
    });
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 1; i <= kOps; ++i) {
        pushed.push_back((static_cast<std::uint64_t>(t + 1) << 32) | static_cast<std::uint64_t>(i));
      }
    }
    std::vector<std::uint64_t> out;
    for (const auto& p : popped) out.insert(out.end(), p.begin(), p.end());
    while (auto v = stack.pop()) out.push_back(*v);
    std::sort(pushed.begin(), pushed.end());
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out.size(), pushed.size());
    EXPECT_TRUE(out == pushed) << "values were lost or duplicated";
  }
  flush<S>();
  EXPECT_EQ(S::live() - live_before, 0) << "every popped node is freed";
  if constexpr (bounded_peak<S>) {
    EXPECT_LE(peak.get(), peak_bound<S>()) << "popped nodes pile up while the threads run";
  }
}

// ---------------------------------------------------------------------------

template <typename T>
class CompareTable : public ::testing::Test {};

struct TableNames {
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same_v<T, std_table>) return "std";
    if (std::is_same_v<T, boost_table>) return "boost";
    if (std::is_same_v<T, orbel_table_slots>) return "orbel_slots";
    if (std::is_same_v<T, orbel_table_ebr>) return "orbel_ebr";
    if (std::is_same_v<T, orbel_table_slots_light>) return "orbel_slots_light";
    return "bare_epoch";
  }
};
TYPED_TEST_SUITE(CompareTable, Tables, TableNames);

// A route as the test writes it: the writing thread and its sequence number
// above the key's bits, so that a route read back names its key and writer.
std::uint64_t table_route(int thread, std::uint64_t seq, std::uint64_t key) {
  return ((static_cast<std::uint64_t>(thread + 1) << 32 | seq) * table_routes) + key;
}

// Every thread owns the keys congruent to its index and updates them with
// rising sequence numbers, on half of its operations; the other half look up
// any key. Every update swaps in a copy of the table it read, so one that
// overwrote another writer's newer table (a lost update) leaves an owner's
// key behind its last write, and a reader shown a torn table sees a route of
// another key or writer. Once the threads are done every key holds its
// owner's last route and only the current table is alive.
TYPED_TEST(CompareTable, UpdatesAreNeverLostAndReadersSeeWholeTables) {
  using T = TypeParam;
  if (std::string why; !fence_ready<T>(&why)) GTEST_SKIP() << why;
  flush<T>();  // what earlier tests left queued on this thread
  const long live_before = T::live();
  std::atomic<long> bad_reads{0};
  peak_tracker peak;
  {
    T table;
    std::vector<std::vector<std::uint64_t>> last(kThreads,
                                                 std::vector<std::uint64_t>(table_routes, 0));
    std::barrier done(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        long bad = 0;
        std::uint64_t rng = static_cast<std::uint64_t>(t) * 0x9e3779b97f4a7c15ull + 1;
        for (int i = 1; i <= kOps; ++i) {
          rng ^= rng << 13;
          rng ^= rng >> 7;
          rng ^= rng << 17;
          if (i % 2 == 0) {
            // One of the thread's own keys: t, t + kThreads, ...
            const std::uint64_t key =
                static_cast<std::uint64_t>(t) +
                kThreads * (rng % (table_routes / static_cast<std::uint64_t>(kThreads)));
            const std::uint64_t route = table_route(t, static_cast<std::uint64_t>(i), key);
            table.update(key, route);
            last[static_cast<std::size_t>(t)][key] = route;
          } else {
            const std::uint64_t key = rng % table_routes;
            const std::uint64_t route = table.lookup(key);
            const std::uint64_t writer = (route / table_routes >> 32) - 1;
            if (route != 0 && (route % table_routes != key || writer != key % kThreads)) ++bad;
          }
          if (i % kSampleEvery == 0) peak.sample(T::live() - live_before);
        }
        // Relaxed: read after the threads are joined.
        bad_reads.fetch_add(bad, std::memory_order_relaxed);
        done.arrive_and_wait();
        if constexpr (requires { table.flush(); }) table.flush();
      });
    }
    for (auto& th : threads) th.join();
    flush<T>();
    EXPECT_EQ(bad_reads.load(), 0) << "a reader saw a route of another key or writer";
    for (std::uint64_t key = 0; key < table_routes; ++key) {
      EXPECT_EQ(table.lookup(key), last[key % kThreads][key])
          << "an update of key " << key << " was lost";
    }
    EXPECT_EQ(T::live() - live_before, 1) << "only the current table is still alive";
  }
  flush<T>();
  EXPECT_EQ(T::live() - live_before, 0) << "the table's last copy is freed with it";
  if constexpr (bounded_peak<T>) {
    EXPECT_LE(peak.get(), peak_bound<T>()) << "replaced tables pile up while the threads run";
  }
}

}  // namespace
