// The single-lock queue: FIFO order, the empty answer, the lock word, copies
// of a list, a waiter that spins without yielding, and concurrent producers
// and consumers.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <thread>
#include <vector>

#include "RContainer.hpp"
#include "SGLQueue.hpp"
#include "TamberTestSupport.hpp"

// This program's own sched_yield, which the queue's inlined code calls in
// place of the C library's: it counts the calls made on a thread that asked
// for it and frees the lock word that thread is waiting for, so a waiter
// that gives its core away is seen at once.
namespace {
thread_local std::atomic<int>* yieldCounter = nullptr;
thread_local std::atomic<int>* yieldFrees = nullptr;
}  // namespace

extern "C" int sched_yield() noexcept {
  if (yieldCounter != nullptr) {
    yieldCounter->fetch_add(1);
    yieldFrees->store(-1);
  }
  return 0;
}

namespace {

TEST(TamberSGLQueue, FifoOrderAndEmptyAnswer) {
  SGLQueue q;
  EXPECT_EQ(q.dequeue(0), 0);
  EXPECT_EQ(q.lk.load(), -1);  // the lock is free again
  q.enqueue(5, 1);
  q.enqueue(6, 2);
  EXPECT_EQ(q.dequeue(3), 5);
  EXPECT_EQ(q.dequeue(0), 6);
  EXPECT_EQ(q.dequeue(0), 0);
  EXPECT_EQ(q.lk.load(), -1);
}

TEST(TamberSGLQueue, ContainerOperationsAreTheQueueOperations) {
  SGLQueue q;
  RContainer* c = &q;
  c->insert(1, 0);
  c->insert(2, 0);
  EXPECT_EQ(c->remove(0), 1);
  EXPECT_EQ(q.dequeue(0), 2);
}

TEST(TamberSGLQueue, CopiesTheListItIsBuiltFrom) {
  std::list<int> contents{3, 1, 2};
  SGLQueue q(&contents);
  contents.push_front(9);
  contents.clear();
  EXPECT_EQ(q.dequeue(0), 3);
  EXPECT_EQ(q.dequeue(0), 1);
  EXPECT_EQ(q.dequeue(0), 2);
  EXPECT_EQ(q.dequeue(0), 0);
}

TEST(TamberSGLQueue, LockWordHoldsTheOwner) {
  SGLQueue q;
  q.lockAcquire(7);
  EXPECT_EQ(q.lk.load(), 7);
  q.lockRelease(7);
  EXPECT_EQ(q.lk.load(), -1);
}

// A waiter retries the compare-and-swap without giving its core away: held
// by another tid for a while, the lock is won only once that holder frees it,
// and the waiter never yielded in between.
TEST(TamberSGLQueue, WaiterSpinsWithoutYielding) {
  SGLQueue q;
  q.lk.store(5);  // tid 5 holds the lock
  std::atomic<int> yields{0};
  std::atomic<bool> started{false}, done{false};
  std::thread waiter([&] {
    yieldCounter = &yields;
    yieldFrees = &q.lk;
    started = true;
    q.enqueue(42, 1);
    done = true;
    yieldCounter = nullptr;
  });
  while (!started.load()) std::this_thread::yield();
  // Long enough for a waiter that yields after some spins to have yielded;
  // a correct waiter just keeps spinning.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load()) << "the waiter took a lock that tid 5 held";
  q.lk.store(-1);  // the holder releases
  waiter.join();
  EXPECT_EQ(yields.load(), 0) << "the waiter gave its core away between retries";
  EXPECT_EQ(q.dequeue(0), 42);
  EXPECT_EQ(q.lk.load(), -1);
}

TEST(TamberSGLQueue, FactoryBuildsThroughTheRoot) {
  RideableFactory* f = new SGLQueueFactory();
  Rideable* r = f->build(nullptr);
  EXPECT_NE(dynamic_cast<RQueue*>(r), nullptr);
  EXPECT_NE(dynamic_cast<SGLQueue*>(r), nullptr);
  delete r;
  delete f;
}

TEST(TamberSGLQueue, ConcurrentProducersKeepTheirOrder) {
  // One thread per usable core (at least two, so they race): more would have
  // waiters spin through whole time slices behind a preempted holder.
  const int kThreads = std::clamp(tamber_test::usableCores(), 2, 8);
  constexpr int kPerThread = 2000;
  SGLQueue q;
  std::vector<std::vector<int32_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 1; i <= kPerThread; i++) {
        q.enqueue(t * 100000 + i, t);  // producer t, its i-th value
        int32_t v = q.dequeue(t);
        if (v != 0) got[t].push_back(v);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<int32_t> all;
  for (auto& g : got) {
    // Each consumer sees every producer's values in increasing order.
    std::vector<int> last(kThreads, 0);
    for (int32_t v : g) {
      EXPECT_GT(v % 100000, last[v / 100000]);
      last[v / 100000] = v % 100000;
    }
    all.insert(all.end(), g.begin(), g.end());
  }
  for (int32_t v = q.dequeue(0); v != 0; v = q.dequeue(0)) all.push_back(v);
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
