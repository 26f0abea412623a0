// Memory held back when dead nodes form a chain: a popped or dequeued node
// still links the next one, and destroying it gives up the next node's last
// count through the queue. The managers' passes (and Hyaline's hand-overs)
// carry that work out without waiting for pass_threshold further
// retirements, so on one thread the blocks alive after N operations stay
// below a bound that does not grow with N, under every manager (the light
// fence's included, at a barrier per further round). Run with NUM_THREADS=24:
// the concurrent case runs 23 threads, more than the cores of most machines.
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

// The same queue on 23 threads (the capacity of 25 less the main thread and
// one spare index): the rounds that free the dead dummies race with readers
// walking from the head, which announce the next node and let go of the
// current one while a scan runs.
// Every item comes out once, and no node is read after its destruction.
// No bound is asserted here: a thread that stops for a while (preempted on
// a loaded machine, or finished) keeps its queued entries, and an entry that
// holds a link of the chain keeps every later link until that thread's next
// pass.
TYPED_TEST(ChainBound, SmallQueueOnManyThreadsLosesNothing) {
  const int threads = static_cast<int>(orbel::utils::num_threads()) - 2;
  ASSERT_GE(threads, 2) << "run with NUM_THREADS=24";
  const long per_thread = 2000L * orbel_test::stress_scale();
  {
    fifo<TypeParam> q;
    std::atomic<long> enqueued_sum{0}, dequeued_sum{0}, dequeued{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        long in = 0, out = 0, count = 0, v = 0;
        for (long i = 0; i < per_thread; ++i) {
          const long value = t * per_thread + i + 1;
          q.enqueue(value);
          in += value;
          if (q.dequeue(&v)) {
            out += v;
            ++count;
          }
        }
        enqueued_sum += in;
        dequeued_sum += out;
        dequeued += count;
      });
    }
    for (auto& th : pool) th.join();
    long v = 0;
    long rest = 0, rest_sum = 0;
    while (q.dequeue(&v)) {
      ++rest;
      rest_sum += v;
    }
    EXPECT_EQ(dequeued.load() + rest, threads * per_thread);
    EXPECT_EQ(dequeued_sum.load() + rest_sum, enqueued_sum.load());
  }
  // The other threads' queues wait for the next owners of their indices,
  // or the drain at exit.
  TypeParam::template flush<node<TypeParam>>();
}

}  // namespace
