// ConcurrentQueue and RCUSharedTracker: the queue's order and emptiness,
// concurrent enqueues and dequeues, and the tracker's publish, split and
// merge rules and shared freeing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <thread>
#include <vector>

#include "TrackerTestSupport.hpp"

using namespace trk_test;

namespace {

using Shared = RCUSharedTracker<TestNode>;
using Info = Shared::RCUInfo;

// --- ConcurrentQueue --------------------------------------------------------

using IntQueue = ConcurrentQueue<std::list<int64_t>>;

TEST(ConcurrentQueue, EmptyQueueYieldsEmptyValuesAndKeepsItsDummy) {
  IntQueue q;
  EXPECT_TRUE(q.deq().empty());
  EXPECT_TRUE(q.deq().empty());
  auto h = q.head.get_snapshot();
  EXPECT_NE(h.get(), nullptr);
  EXPECT_TRUE(h == q.tail.get_snapshot());
  EXPECT_TRUE(h->value.empty());
}

TEST(ConcurrentQueue, ValuesComeOutInOrderAndWhole) {
  IntQueue q;
  q.enq({1, 2, 3});
  q.enq({4});
  q.enq({5, 6});
  EXPECT_EQ(q.deq(), (std::list<int64_t>{1, 2, 3}));
  q.enq({7});
  EXPECT_EQ(q.deq(), (std::list<int64_t>{4}));
  EXPECT_EQ(q.deq(), (std::list<int64_t>{5, 6}));
  EXPECT_EQ(q.deq(), (std::list<int64_t>{7}));
  EXPECT_TRUE(q.deq().empty());
  // The dequeued node became the dummy, its value moved out.
  EXPECT_TRUE(q.head.get_snapshot()->value.empty());
}

// Producers enqueue numbered values while consumers dequeue; every value
// comes out once, and each consumer sees each producer's values in order.
TEST(ConcurrentQueue, ConcurrentProducersAndConsumers) {
  // Three of each, fewer where the library's thread capacity is smaller.
  const int room = library_thread_room();
  if (room < 2) GTEST_SKIP() << "the library's thread capacity leaves no room for two threads";
  const int kProducers = std::min(3, room / 2), kConsumers = std::min(3, room - room / 2);
  constexpr int kPerProducer = 4000;
  IntQueue q;
  std::atomic<int> taken{0};
  std::vector<std::vector<int64_t>> seen(kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) q.enq({int64_t{p} * 1000000 + i});
    });
  }
  for (int c = 0; c < kConsumers; c++) {
    threads.emplace_back([&, c] {
      while (taken.load() < kProducers * kPerProducer) {
        std::list<int64_t> v = q.deq();
        if (v.empty()) {
          std::this_thread::yield();
          continue;
        }
        EXPECT_EQ(v.size(), 1u);
        seen[c].push_back(v.front());
        taken.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> count(kProducers * kPerProducer, 0);
  for (auto& s : seen) {
    std::vector<int64_t> last(kProducers, -1);
    for (int64_t v : s) {
      const int p = static_cast<int>(v / 1000000), i = static_cast<int>(v % 1000000);
      EXPECT_GT(i, last[p]);
      last[p] = i;
      count[p * kPerProducer + i]++;
    }
  }
  for (int c : count) EXPECT_EQ(c, 1);
  EXPECT_TRUE(q.deq().empty());
}

// --- RCUSharedTracker -------------------------------------------------------

// Every list in the tracker's queue, dequeued, as sizes; the objects are
// freed through the dispatcher.
std::vector<size_t> drain(Tracker& mt, Shared& s) {
  std::vector<size_t> sizes;
  for (auto l = s.SharedQueue.deq(); !l.empty(); l = s.SharedQueue.deq()) {
    sizes.push_back(l.size());
    for (Info& i : l) {
      mt.reclaim(i.obj, 0);
      s.dec_retired(0);
    }
  }
  return sizes;
}

std::list<Info> list_of(Tracker& mt, int n, uint64_t stamp) {
  std::list<Info> l;
  for (int i = 0; i < n; i++) {
    TestNode* p = make_node(mt, 0, i);
    mt.tracker->inc_retired(0);
    l.push_back(Info{p, stamp});
  }
  return l;
}

TEST(RcuSharedTracker, FirstPeriodPublishesTheOwnListAndFreesNothing) {
  TestNode::reset_counts();
  auto mt = make_tracker("RCUShared", 2, 1000000, 3);
  auto& s = scheme<Shared>(*mt);
  for (int i = 0; i < 3; i++) mt->retire(make_node(*mt, 0, i), 0);
  EXPECT_EQ(TestNode::destroyed.load(), 0);
  EXPECT_TRUE(s.retired[0].ui.empty());
  EXPECT_EQ(s.retire_counters[0].ui, 0u);
  EXPECT_EQ(drain(*mt, s), (std::vector<size_t>{3}));
}

// The remainder of the dequeued list (nothing in it is old enough: a thread
// is stalled at epoch 0) with emptyFreq 30.
TEST(RcuSharedTracker, RemainderIsSplitEnqueuedOrKeptBySize) {
  struct Case {
    int remainder;
    std::vector<size_t> queue_after;
  };
  for (const Case& c : {Case{61, {30, 31, 30}}, Case{60, {60, 30}}, Case{45, {45, 30}},
                        Case{31, {31, 30}}, Case{30, {60}}, Case{1, {31}}}) {
    SCOPED_TRACE(c.remainder);
    TestNode::reset_counts();
    auto mt = make_tracker("RCUShared", 2, 1000000, 30);
    auto& s = scheme<Shared>(*mt);
    mt->start_op(2);  // the extra thread index stalls at epoch 0
    s.SharedQueue.enq(list_of(*mt, c.remainder, 0));
    for (int i = 0; i < 30; i++) mt->retire(make_node(*mt, 1, i), 1);
    EXPECT_EQ(TestNode::destroyed.load(), 0);
    EXPECT_TRUE(s.retired[1].ui.empty());
    EXPECT_EQ(drain(*mt, s), c.queue_after);
    mt->end_op(2);
  }
}

TEST(RcuSharedTracker, SplitKeepsTheOlderHalfFirstAndMergesByStamp) {
  auto mt = make_tracker("RCUShared", 2, 1000000, 2);
  auto& s = scheme<Shared>(*mt);
  s.epoch.store(1);
  mt->start_op(2);  // stalled at 1: stamps 1 and later stay
  std::list<Info> a = list_of(*mt, 3, 1);
  std::list<Info> b = list_of(*mt, 3, 2);
  b.back().epoch = 4;
  s.SharedQueue.enq(std::move(b));
  s.SharedQueue.enq(std::move(a));
  s.epoch.store(3);
  mt->retire(make_node(*mt, 0, 0), 0);
  mt->retire(make_node(*mt, 0, 0), 0);  // second retire: period 2
  std::vector<std::vector<uint64_t>> stamps;
  for (auto l = s.SharedQueue.deq(); !l.empty(); l = s.SharedQueue.deq()) {
    stamps.emplace_back();
    for (Info& i : l) {
      stamps.back().push_back(i.epoch);
      mt->reclaim(i.obj, 0);
    }
  }
  // 6 entries > 2 x 2: split into the older 3 and the newer 3, then the
  // thread's own list.
  EXPECT_EQ(stamps, (std::vector<std::vector<uint64_t>>{{1, 1, 1}, {2, 2, 4}, {3, 3}}));
  mt->end_op(2);
}

TEST(RcuSharedTracker, AnotherThreadFreesPublishedLists) {
  TestNode::reset_counts();
  auto mt = make_tracker("RCUShared", 2, 1000000, 3);
  auto& s = scheme<Shared>(*mt);
  for (int i = 0; i < 3; i++) mt->retire(make_node(*mt, 0, i), 0);  // published by 0
  s.epoch.store(1);
  for (int i = 0; i < 3; i++) mt->retire(make_node(*mt, 1, i), 1);  // 1 frees 0's list
  EXPECT_EQ(TestNode::destroyed.load(), 3);
  EXPECT_EQ(static_cast<int64_t>(mt->get_retired_cnt(0)), 3);
  EXPECT_EQ(static_cast<int64_t>(mt->get_retired_cnt(1)), 0);  // +3 retired, -3 freed
  EXPECT_EQ(retired_total(*mt), 3);
  EXPECT_EQ(drain(*mt, s), (std::vector<size_t>{3}));  // 1's own list
}

TEST(RcuSharedTracker, StalledOperationKeepsNodesRetiredSinceItBegan) {
  TestNode::reset_counts();
  auto mt = make_tracker("RCUShared", 2, 1000000, 4);
  auto& s = scheme<Shared>(*mt);
  s.epoch.store(5);
  mt->start_op(1);
  s.epoch.store(4);  // stamps below the stalled announcement
  for (int i = 0; i < 4; i++) mt->retire(make_node(*mt, 0, i), 0);
  s.epoch.store(5);
  for (int i = 0; i < 4; i++) mt->retire(make_node(*mt, 0, i), 0);  // frees the first four
  EXPECT_EQ(TestNode::destroyed.load(), 4);
  for (int i = 0; i < 4; i++) mt->retire(make_node(*mt, 0, i), 0);
  EXPECT_EQ(TestNode::destroyed.load(), 4);  // stamped 5: kept
  mt->end_op(1);
  for (int i = 0; i < 4; i++) mt->retire(make_node(*mt, 0, i), 0);
  EXPECT_EQ(TestNode::destroyed.load(), 12);  // the eight kept, now older than everything
  EXPECT_EQ(drain(*mt, s), (std::vector<size_t>{4}));
}

TEST(RcuSharedTracker, WithoutCollectNothingIsPublished) {
  TestNode::reset_counts();
  auto mt = make_tracker("RCUShared", 2, 1000000, 3, 3, false);
  auto& s = scheme<Shared>(*mt);
  for (int i = 0; i < 20; i++) mt->retire(make_node(*mt, 0, i), 0);
  for (int i = 0; i < 7; i++) mt->retire(make_node(*mt, 1, i), 1);
  EXPECT_EQ(s.retired[0].ui.size(), 20u);
  EXPECT_EQ(s.retired[1].ui.size(), 7u);
  // Every retire is counted, past the period too: the count is only reset
  // when a list is published, which never happens here.
  EXPECT_EQ(s.retire_counters[0].ui, 20u);
  EXPECT_EQ(s.retire_counters[1].ui, 7u);
  EXPECT_TRUE(s.SharedQueue.deq().empty());
  mt.reset();  // the destructor hands back what is still retired
  EXPECT_EQ(TestNode::destroyed.load(), 27);
}

TEST(RcuSharedTracker, PeriodValuesBelowOneAreRefused) {
  expect_refusal([] { make_tracker("RCUShared", 2, 0, 3); },
                 "tracker \"RCUShared\": \"epochf\" must be at least 1, got 0.");
  expect_refusal([] { make_tracker("RCUShared", 2, 150, 0); },
                 "tracker \"RCUShared\": \"emptyf\" must be at least 1, got 0.");
}

}  // namespace
