// WFETracker under threads that race on the slow path: every read posts a
// help request, and every second allocation of a thread advances the era,
// helping first.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "TrackerTestSupport.hpp"
#include "stress.hpp"

using namespace trk_test;

namespace {

using WfeT = WFETracker<TestNode>;

void wait_for(std::atomic<int>& flag, int value) {
  while (flag.load() < value) std::this_thread::yield();
}

// Threads (more than the machine's cores) read and replace pairs of nodes:
// each of a few cells holds a node a (key k) whose link holds a node b (key
// kInner + k); a writer links a fresh pair into the cell and retires the old
// a, then the old b. A reader reads a, then a's link, so that a helper of
// the second read reads a cell inside a node that only the reader's first
// slot protects; it checks b only while the cell still holds a (b's retire
// follows a's unlink, hence the read). Every read takes the slow path and
// every second allocation of a thread advances the era, helping first, so
// requests are answered by readers and helpers alike. Every canary read
// must be intact, and every node accounted for at the end.
TEST(WfeStress, EveryReadOnTheSlowPathUnderRacingAdvances) {
  TestNode::reset_counts();
  const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) + 1, 6, 17);
  const int task_num = threads - 1;  // the last thread runs with tid task_num
  auto mt = make_tracker("WFE", task_num, 1, 2, 3);
  auto& w = scheme<WfeT>(*mt);
  w.fast_tries = 0;
  constexpr int kCells = 4;
  constexpr int64_t kInner = 1000;
  auto make_pair = [&](int tid, int k) {
    return make_node(*mt, tid, k, make_node(*mt, tid, kInner + k));
  };
  std::vector<std::atomic<TestNode*>> cells(kCells);
  for (int k = 0; k < kCells; k++) cells[k].store(make_pair(0, k));
  std::atomic<int64_t> dead_reads{0};
  std::atomic<int64_t> checked_inner{0};
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int tid = 0; tid < threads; tid++) {
    workers.emplace_back([&, tid] {
      std::mt19937 rng(99 + tid);
      ready.fetch_add(1);
      wait_for(ready, threads);
      for (long ops = 0; !stop.load(std::memory_order_relaxed) || ops < 500; ops++) {
        const int k = static_cast<int>(rng() % kCells);
        mt->start_op(tid);
        if (rng() % 3 == 0) {
          TestNode* old = cells[k].exchange(make_pair(tid, k));
          TestNode* old_inner = old->next.load();  // unlinked: only this thread retires it
          mt->retire(old, tid);
          mt->retire(old_inner, tid);
        } else {
          TestNode* a = mt->read(cells[k], 0, tid, nullptr);
          if (!a->alive() || a->key != k) dead_reads.fetch_add(1);
          TestNode* b = mt->read(a->next, 1, tid, a);
          if (cells[k].load() == a) {
            checked_inner.fetch_add(1, std::memory_order_relaxed);
            if (!b->alive() || b->key != kInner + k) dead_reads.fetch_add(1);
          }
          if (!a->alive() || a->key != k) dead_reads.fetch_add(1);
        }
        mt->end_op(tid);
        mt->clear_all(tid);
      }
    });
  }
  std::this_thread::sleep_for(orbel_test::stress_duration(700));
  stop.store(true);
  for (auto& t : workers) t.join();

  EXPECT_EQ(dead_reads.load(), 0) << "a read returned a freed node";
  EXPECT_GT(checked_inner.load(), 0);
  EXPECT_EQ(w.pending_requests.load(), 0);
  EXPECT_EQ(mt->get_allocated(), 2 * kCells + retired_total(*mt));
  EXPECT_EQ(mt->get_allocated(), TestNode::constructed.load() - TestNode::destroyed.load());
  EXPECT_GT(TestNode::destroyed.load(), 0) << "nothing retired was freed";
  for (auto& c : cells) {
    mt->reclaim(c.load()->next.load(), 0);
    mt->reclaim(c.load(), 0);
  }
  mt.reset();
  EXPECT_EQ(TestNode::constructed.load(), TestNode::destroyed.load());
}

}  // namespace
