// Memory held back when dead nodes form a chain: a popped or dequeued node
// still links the next one, and destroying it gives up the next node's last
// count through the queue. The managers' passes (and Hyaline's hand-overs)
// carry that work out without waiting for pass_threshold further
// retirements, so on one thread the blocks alive after N operations stay
// below a bound that does not grow with N, under every manager (the light
// fence's included, at a barrier per further round). On many threads a chain
// comes undone one link per grace period while every thread adds links, so
// only a queue that breaks the chain (the example's) stays bounded there.
// Run with NUM_THREADS=24: the concurrent cases run 23 threads, more than the
// cores of most machines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "chain_test_support.hpp"
#include "manager_configs.hpp"
#include "stress.hpp"

namespace {

using namespace orbel_test::chain;

// What one thread may hold back: about two passes of retirements (the one
// it is building and the kept entries of the last; a round frees a chain's
// links as their last counts go), the shared barrier's deferred passes, and
// every thread's announcements. A Hyaline batch goes at 2 operations per
// thread of capacity at most.
template <typename Config>
std::size_t per_thread_bound() {
  auto& m = manager_of<Config>::instance();
  std::size_t period = 2 * orbel::utils::num_threads();
  if constexpr (requires { m.work_threshold(); }) period = m.work_threshold();
  return 4 * period + 8 * orbel::utils::num_threads();
}

template <typename Config>
class ChainBound : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!orbel_test::config_usable<Config>(&why)) GTEST_SKIP() << why;
    node<Config>::canary_faults = 0;
  }
  void TearDown() override { EXPECT_EQ(node<Config>::canary_faults.load(), 0); }
};
using queue_configs =
    ::testing::Types<orbel_test::manager_config<orbel_test::acquire_retire_manager>,
                     orbel_test::manager_config<orbel_test::acquire_retire_small>,
                     orbel_test::manager_config<orbel_test::acquire_retire_asymmetric>,
                     orbel_test::manager_config<orbel_test::ebr_manager>,
                     orbel_test::manager_config<orbel_test::ebr_small>,
                     orbel_test::manager_config<orbel_test::ibr_manager>,
                     orbel_test::manager_config<orbel_test::ibr_small>,
                     orbel_test::manager_config<orbel_test::hyaline_manager>,
                     orbel_test::manager_config<orbel_test::hyaline_small>>;
TYPED_TEST_SUITE(ChainBound, queue_configs);

// Pushed to n and drained on one thread, then n push/pop pairs: what stays
// allocated is the same bound for n and 4n.
TYPED_TEST(ChainBound, DrainedStackHoldsABoundedNumberOfBlocks) {
  const std::size_t bound = per_thread_bound<TypeParam>();
  for (long n : {5000L, 20000L}) {
    SCOPED_TRACE(n);
    stack<TypeParam> s;
    for (long i = 0; i < n; ++i) s.push(i);
    long v = 0, expected = n - 1, popped = 0;
    while (s.pop(&v)) {
      EXPECT_EQ(v, expected--);
      ++popped;
    }
    EXPECT_EQ(popped, n);
    EXPECT_LE(allocated<TypeParam>(), bound) << "after draining " << n;
    for (long i = 0; i < n; ++i) {
      s.push(i);
      ASSERT_TRUE(s.pop(&v));
      ASSERT_EQ(v, i);
    }
    EXPECT_LE(allocated<TypeParam>(), bound) << "after " << n << " push/pop pairs";
    TypeParam::template flush<node<TypeParam>>();
  }
}

// A queue that never holds more than 4 items, on one thread: the blocks
// alive stay below the bound for n and 4n items.
TYPED_TEST(ChainBound, SmallQueueHoldsABoundedNumberOfBlocks) {
  const std::size_t bound = per_thread_bound<TypeParam>();
  for (long n : {10000L, 40000L}) {
    SCOPED_TRACE(n);
    fifo<TypeParam> q;
    long v = 0;
    for (long i = 0; i < n; ++i) {
      q.enqueue(i);
      if (i % 4 == 3) {
        for (long k = i - 3; k <= i; ++k) {
          ASSERT_TRUE(q.dequeue(&v));
          ASSERT_EQ(v, k);
        }
      }
    }
    EXPECT_LE(allocated<TypeParam>(), bound) << n << " items through the queue";
  }
  TypeParam::template flush<node<TypeParam>>();
}

// Threads that each enqueue per_thread items and try a dequeue after each,
// then the main thread drains what is left. Counts the items that came out
// exactly once and more than once, the dequeues of the workers that found
// the queue empty, and the most blocks sampled alive (by the workers, every
// 64 operations, through allocated()). Options: the workers yield there,
// and the main thread first enqueues prefill items of its own: as each
// worker dequeues only after its own enqueue, the queue then never holds
// fewer than prefill items, and no worker may find it empty.
struct pairs_options {
  bool yield = false;
  long prefill = 0;
};
struct pairs_outcome {
  std::size_t peak = 0;
  long taken_once = 0;
  long taken_more = 0;
  long empties = 0;
};
template <typename Queue, typename Take>
pairs_outcome run_pairs(Queue& q, int threads, long per_thread, Take take,
                        std::size_t (*allocated)(), pairs_options options = {}) {
  const long n = threads * per_thread + options.prefill;
  std::vector<std::atomic<int>> seen(static_cast<std::size_t>(n));
  std::atomic<std::size_t> peak{0};
  std::atomic<long> empties{0};
  auto note = [&](long v) {
    if (v >= 1 && v <= n) seen[static_cast<std::size_t>(v - 1)].fetch_add(1);
  };
  for (long i = threads * per_thread; i < n; ++i) q.enqueue(i + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      long v = 0, found_empty = 0;
      for (long i = 0; i < per_thread; ++i) {
        q.enqueue(t * per_thread + i + 1);
        if (take(q, &v))
          note(v);
        else
          ++found_empty;
        if (i % 64 == 0) {
          const std::size_t now = allocated();
          std::size_t p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          if (options.yield) std::this_thread::yield();
        }
      }
      empties += found_empty;
    });
  }
  for (auto& th : pool) th.join();
  long v = 0;
  while (take(q, &v)) note(v);
  pairs_outcome out;
  out.peak = peak.load();
  out.empties = empties.load();
  for (auto& c : seen) {
    out.taken_once += c.load() == 1;
    out.taken_more += c.load() > 1;
  }
  return out;
}

constexpr auto take_plain = [](auto& q, long* out) { return q.dequeue(out); };
constexpr auto take_item = [](auto& q, long* out) {
  auto v = q.dequeue();
  if (v) *out = v->read();
  return v.has_value();
};

// The 23 threads of NUM_THREADS=24 (the capacity of 25 less the main thread
// and one spare index).
int many_threads() { return static_cast<int>(orbel::utils::num_threads()) - 2; }

// The plain queue on 23 threads: the rounds that free the dead dummies race
// with readers walking from the head, which announce the next node and let
// go of the current one while a scan runs.
// Every item comes out once, and no node is read after its destruction.
// No bound is asserted here: the chain of dead dummies unravels one link per
// grace period while every thread's dequeue adds one, so once it forms it
// grows with the operations.
TYPED_TEST(ChainBound, SmallQueueOnManyThreadsLosesNothing) {
  const int threads = many_threads();
  ASSERT_GE(threads, 2) << "run with NUM_THREADS=24";
  const long per_thread = 2000L * orbel_test::stress_scale();
  {
    fifo<TypeParam> q;
    auto out = run_pairs(q, threads, per_thread, take_plain, &allocated<TypeParam>);
    EXPECT_EQ(out.taken_once, threads * per_thread);
    EXPECT_EQ(out.taken_more, 0);
  }
  // The other threads' queues wait for the next owners of their indices,
  // or the drain at exit.
  TypeParam::template flush<node<TypeParam>>();
}

// The example's queue, whose dequeuer stores a marked null into the dead
// dummy's next, on 23 threads for n and 4n operations per thread: every item
// comes out once, none is read after its node's destruction, and the most
// blocks alive at once stay under one bound for both.
// The workers yield every 64 operations, outside any guard, so that most of
// their switches on an oversubscribed machine fall between operations: a
// thread preempted inside its guard keeps back, under the epoch, interval and
// Hyaline managers, every node retired until it runs again, which grows with
// the time it waits and not with the operations (without the yields, on 2
// cores, that alone held 157000 of the 184000 blocks of a 4n run of 80 ms).
// A dequeuer that holds a stale head (a dead node, its next a marked null)
// must not report the queue empty: the queue starts with one item per
// thread, and never holds fewer.
// The bound. A dead node holds nothing, so what stays alive is the items
// queued (at most about two per thread: the first ones, and each thread
// enqueues, then dequeues) and
// the dead nodes that each thread's queue holds back.
//  - Announcement slots: a thread's queue holds single nodes, not chains,
//    and is ejected at its next pass, so even a thread that stops (preempted,
//    finished) keeps at most per_thread_bound blocks: threads *
//    (per_thread_bound + 2), 7400 to 9200. Measured (15 cores, 2 cores, 2
//    cores shared by three runs, 1 core): at most 560 (slots), 350 (two
//    slots), 2600 (light fence).
//  - Epochs, intervals, Hyaline: fixed at half of what the 4n run allocates,
//    23 * 2n = 92000. Measured the same ways: at most 3400, and 14700 once
//    (intervals on 15 cores), the same for n and 4n. The plain queue, whose
//    dead dummies form a chain, holds nearly all it allocates (measured with
//    the yields: 21000 to 46000 for n = 2000, 66000 to 229000 for 4n), so it
//    fails at 4n under every manager, and at n under the slot managers.
TYPED_TEST(ChainBound, ChainBreakingQueueOnManyThreadsStaysBounded) {
  const int threads = many_threads();
  ASSERT_GE(threads, 2) << "run with NUM_THREADS=24";
  using M = manager_of<TypeParam>;
  const long n = 2000L * orbel_test::stress_scale();
  std::size_t bound = static_cast<std::size_t>(threads) * 2 * static_cast<std::size_t>(n);
  if constexpr (requires { typename M::fence_policy; })  // acquire_retire, either fence
    bound = static_cast<std::size_t>(threads) * (per_thread_bound<TypeParam>() + 2);
  for (long per_thread : {n, 4 * n}) {
    SCOPED_TRACE(per_thread);
    {
      breaking_fifo<TypeParam> q;
      auto out = run_pairs(q, threads, per_thread, take_item, &breaking_allocated<TypeParam>,
                           {.yield = true, .prefill = threads});
      EXPECT_EQ(out.taken_once, threads * per_thread + threads);
      EXPECT_EQ(out.taken_more, 0);
      EXPECT_EQ(out.empties, 0) << "a dequeue reported a queue of " << threads << " items empty";
      EXPECT_LE(out.peak, bound) << "blocks alive at once, " << per_thread << " per thread";
    }
    breaking_flush<TypeParam>();
  }
}

}  // namespace
