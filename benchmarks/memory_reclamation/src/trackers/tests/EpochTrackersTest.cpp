// RCUTracker and DEBRATracker: epoch advances, reclamation periods, stalled
// announcements, and the extra thread index.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "TrackerTestSupport.hpp"

using namespace trk_test;

namespace {

using Rcu = RCUTracker<TestNode>;
using Debra = DEBRATracker<TestNode>;

// Allocates and retires one node as thread tid, outside any operation.
void retire_one(Tracker& mt, int tid, int64_t key = 0) {
  TestNode* p = make_node(mt, tid, key);
  mt.retire(p, tid);
}

// --- RCU ------------------------------------------------------------------

struct RcuPeriodCase {
  int task_num;
  int emptyf;
  int period;  // max(task_num x emptyf, 30)
};

TEST(RcuTracker, PassRunsEveryPeriodOfRetires) {
  // Two cases lie above the floor of 30 (4 x 30 = 120, 2 x 20 = 40) and two are raised to it (1 x
  // 10 = 10, 4 x 0 = 0), so an emptyf of 0 still gives a period of 30.
  for (RcuPeriodCase c : {RcuPeriodCase{4, 30, 120}, RcuPeriodCase{1, 10, 30},
                          RcuPeriodCase{4, 0, 30}, RcuPeriodCase{2, 20, 40}}) {
    SCOPED_TRACE("task_num " + std::to_string(c.task_num) + " emptyf " + std::to_string(c.emptyf));
    TestNode::reset_counts();
    auto mt = make_tracker("RCU", c.task_num, 1000000, c.emptyf);
    // The second round shows that the period repeats. With a period of 120, retire 119 leaves the
    // count at 0, retire 120 brings it to 120, and it then stays there until retire 240.
    for (int round = 1; round <= 2; round++) {
      for (int i = 1; i < c.period; i++) retire_one(*mt, 0);
      EXPECT_EQ(TestNode::destroyed.load(), (round - 1) * c.period);
      retire_one(*mt, 0);  // the period-th retire: every thread idle, all go
      EXPECT_EQ(TestNode::destroyed.load(), round * c.period);
    }
    EXPECT_EQ(mt->get_allocated(), 0);
    EXPECT_EQ(retired_total(*mt), 0);
  }
}

TEST(RcuTracker, EpochAdvancesEveryEpochfTimesCappedThreadsAllocations) {
  const int task_num = 4;
  const uint64_t cap = tracker_capped_num_threads(task_num);
  auto mt = make_tracker("RCU", task_num, 3, 30);
  auto& rcu = scheme<Rcu>(*mt);
  std::vector<TestNode*> nodes;
  // All allocations come from thread 2, so its own count must drive the epoch. With epochf 3 the
  // epoch is still 0 at k = 3 x cap - 1, becomes 1 at 3 x cap and ends at 5.
  for (uint64_t k = 1; k <= 5 * 3 * cap; k++) {
    nodes.push_back(make_node(*mt, 2, 0));
    EXPECT_EQ(rcu.epoch.load(), k / (3 * cap)) << k;
  }
  // These nodes were never retired, so no retired list holds them and the tracker's destructor
  // would not free them.
  for (TestNode* p : nodes) mt->reclaim(p, 2);
}

// Fills tid's list with stamps set by hand, then runs one pass.
TEST(RcuTracker, StalledOperationKeepsExactlyTheNodesRetiredSinceItBegan) {
  TestNode::reset_counts();
  auto mt = make_tracker("RCU", 4, 1000000, 1);  // a pass every 30 retires
  auto& rcu = scheme<Rcu>(*mt);
  // The epoch must be set before start_op so that thread 1 announces 5. The epochf of 1000000
  // keeps the allocations below from moving it.
  rcu.epoch.store(5);
  mt->start_op(1);  // thread 1 stalls inside an operation begun at epoch 5
  std::vector<TestNode*> kept;
  int retires = 0;
  // The stamps must ascend, because a walk that frees a prefix stops at the first entry it has to
  // keep. Stamp 5 is the boundary: a node retired in the very epoch the stalled operation
  // announced must stay.
  for (uint64_t e : {3, 4, 5, 6}) {
    rcu.epoch.store(e);
    for (int i = 0; i < 5; i++, retires++) {
      TestNode* p = make_node(*mt, 0, static_cast<int64_t>(e));
      if (e >= 5) kept.push_back(p);
      mt->retire(p, 0);
    }
  }
  // The loop above made 4 x 5 = 20 retires. Nine more bring the count to 29, one short of the
  // pass.
  while (retires < 29) {
    TestNode* p = make_node(*mt, 0, 6);
    kept.push_back(p);
    mt->retire(p, 0);
    retires++;
  }
  EXPECT_EQ(TestNode::destroyed.load(), 0);
  TestNode* last = make_node(*mt, 0, 6);
  kept.push_back(last);
  mt->retire(last, 0);                        // 30th retire: the pass
  EXPECT_EQ(TestNode::destroyed.load(), 10);  // those stamped 3 and 4
  for (TestNode* p : kept) EXPECT_TRUE(p->alive());
  // Of 30 retired nodes 10 are gone, which leaves 5 + 5 + 9 + 1 = 20. The retired counter must
  // agree with the list, since a freed entry lowers it by one.
  EXPECT_EQ(rcu.retired[0].ui.size(), kept.size());
  EXPECT_EQ(static_cast<int64_t>(mt->get_retired_cnt(0)), static_cast<int64_t>(kept.size()));

  mt->end_op(1);
  // Another full period is needed to trigger the next pass, which frees the 20 nodes held back so
  // far along with these 30.
  for (int i = 0; i < 30; i++) retire_one(*mt, 0);
  EXPECT_EQ(rcu.retired[0].ui.size(), 0u);
  EXPECT_EQ(mt->get_allocated(), 0);
}

TEST(RcuTracker, RetiringThreadsOwnAnnouncementIsHonoured) {
  TestNode::reset_counts();
  auto mt = make_tracker("RCU", 1, 1000000, 1);  // period 30
  auto& rcu = scheme<Rcu>(*mt);
  for (int i = 0; i < 10; i++) retire_one(*mt, 0);  // stamped 0
  rcu.epoch.store(3);
  // This must follow the store of 3. An announcement of 0 would also hold the ten nodes stamped 0,
  // and the pass would free nothing.
  mt->start_op(0);
  for (int i = 0; i < 20; i++) retire_one(*mt, 0);  // stamped 3, the 30th runs the pass
  EXPECT_EQ(TestNode::destroyed.load(), 10);
  EXPECT_EQ(rcu.retired[0].ui.size(), 20u);
  mt->end_op(0);
}

TEST(RcuTracker, ExtraThreadIndexStallsLikeAnyOther) {
  TestNode::reset_counts();
  auto mt = make_tracker("RCU", 32, 1000000, 1);  // -t 32: the extra thread is tid 32
  mt->start_op(32);
  // The nodes are stamped 0, the epoch thread 32 announced, so the pass on the last retire finds
  // none old enough to free.
  for (int i = 0; i < 32; i++) retire_one(*mt, 0);  // period max(32, 30) = 32
  EXPECT_EQ(TestNode::destroyed.load(), 0);
  mt->end_op(32);
  for (int i = 0; i < 32; i++) retire_one(*mt, 0);
  EXPECT_EQ(TestNode::destroyed.load(), 64);
}

TEST(RcuTracker, WithoutCollectListsOnlyGrow) {
  TestNode::reset_counts();
  // The last argument turns collect off. With a period of 30, these 200 retires would otherwise
  // have run six passes.
  auto mt = make_tracker("RCU", 1, 1, 1, 3, false);
  for (int i = 0; i < 200; i++) retire_one(*mt, 0);
  EXPECT_EQ(TestNode::destroyed.load(), 0);
  auto& rcu = scheme<Rcu>(*mt);
  EXPECT_EQ(rcu.retired[0].ui.size(), 200u);
  EXPECT_EQ(rcu.retire_counters[0].ui, 200u);
  // The destructor hands back what is still retired.
  mt.reset();
  EXPECT_EQ(TestNode::destroyed.load(), 200);
}

TEST(RcuTracker, QsbrModeAnnouncesOnlyAtTheEndOfOperations) {
  // The dispatcher is declared before q and r, so it is destroyed after them and their pointer to
  // it stays valid throughout.
  auto mt = make_tracker("NIL", 2, 1, 1);  // a dispatcher for the back pointer
  Rcu q(mt.get(), 2, 1000, 1, type_QSBR, true);
  q.epoch.store(7);
  q.start_op(0);
  EXPECT_EQ(q.reservations[0].ui.load(), UINT64_MAX);
  q.end_op(0);
  EXPECT_EQ(q.reservations[0].ui.load(), 7u);
  Rcu r(mt.get(), 2, 1000, 1, true);
  EXPECT_EQ(r.type, type_RCU);
}

// --- DEBRA ----------------------------------------------------------------

TEST(DebraTracker, FirstOperationInEpochZeroDoesNotRotate) {
  TestNode::reset_counts();
  auto mt = make_tracker("DEBRA", 4, 150, 1000);
  auto& d = scheme<Debra>(*mt);
  mt->start_op(0);
  EXPECT_EQ(d.threadData[0].index, 0);
  TestNode* p = make_node(*mt, 0, 1);
  mt->retire(p, 0);
  mt->end_op(0);
  // A check is due after 4 x 1000 = 4000 operations, so these stay far below it. The epoch remains
  // 0 and p stays in bag 0.
  for (int i = 0; i < 100; i++) {
    mt->start_op(0);
    mt->end_op(0);
  }
  EXPECT_EQ(d.threadData[0].index, 0);
  EXPECT_TRUE(p->alive());
  EXPECT_EQ(d.threadData[0].epochbags[0].size(), 1u);
}

TEST(DebraTracker, ChecksOncePerTaskNumTimesEmptyfOperations) {
  auto mt = make_tracker("DEBRA", 2, 150, 30);
  auto& d = scheme<Debra>(*mt);
  // The check period is 2 x 30 = 60: the epoch is 0 at operation 59, 2 at 60, 4 at 120 and 6 at
  // 180.
  for (int op = 1; op <= 180; op++) {
    mt->start_op(0);
    mt->end_op(0);
    // Every other thread is quiescent, so each check advances by 2.
    EXPECT_EQ(d.epoch.load(), static_cast<uint64_t>(op / 60) * 2) << op;
  }
}

TEST(DebraTracker, BagIsFreedOnTheThirdNewEpochItsOwnerSees) {
  TestNode::reset_counts();
  auto mt = make_tracker("DEBRA", 4, 150, 1000);
  auto& d = scheme<Debra>(*mt);
  mt->start_op(0);
  TestNode* p = make_node(*mt, 0, 1);
  mt->retire(p, 0);
  mt->end_op(0);
  // The check period of 4000 operations is never reached, so the epoch moves only by these stores.
  // p, retired in epoch 0, must outlive the first two new epochs, 2 and 4.
  for (uint64_t e : {2, 4}) {
    d.epoch.store(e);
    mt->start_op(0);
    mt->end_op(0);
    EXPECT_TRUE(p->alive()) << e;
  }
  d.epoch.store(6);
  mt->start_op(0);
  mt->end_op(0);
  EXPECT_EQ(TestNode::destroyed.load(), 1);
  EXPECT_EQ(mt->get_allocated(), 0);
  EXPECT_EQ(mt->get_retired_cnt(0), 0u);
}

TEST(DebraTracker, StalledOperationStopsTheEpochTwoAhead) {
  TestNode::reset_counts();
  auto mt = make_tracker("DEBRA", 2, 150, 1);  // a check every 2 operations
  auto& d = scheme<Debra>(*mt);
  mt->start_op(1);  // thread 1 stalls active in epoch 0
  std::vector<TestNode*> nodes;
  for (int op = 0; op < 50; op++) {
    mt->start_op(0);
    TestNode* p = make_node(*mt, 0, op);
    nodes.push_back(p);
    mt->retire(p, 0);
    mt->end_op(0);
  }
  EXPECT_EQ(d.epoch.load(), 2u);  // 0 -> 2 is allowed, 2 -> 4 is not
  // Thread 0 has seen one new epoch, 2, and a bag is freed on the third, so even the nodes retired
  // in epoch 0 are still held.
  EXPECT_EQ(TestNode::destroyed.load(), 0);
  mt->end_op(1);
  for (int op = 0; op < 50; op++) {
    mt->start_op(0);
    mt->end_op(0);
  }
  // The last nodes were retired in epoch 2, and the three new epochs that free their bag are 4, 6
  // and 8. The 50 operations above contain 25 checks, more than enough.
  EXPECT_GE(d.epoch.load(), 8u);
  EXPECT_EQ(TestNode::destroyed.load(), 50);
  EXPECT_EQ(mt->get_allocated(), 0);
}

TEST(DebraTracker, ExtraThreadIndexBlocksAdvancesWhileActive) {
  auto mt = make_tracker("DEBRA", 32, 150, 1);  // -t 32: the extra thread is tid 32
  auto& d = scheme<Debra>(*mt);
  d.epoch.store(4);
  mt->start_op(32);  // active in 4
  d.epoch.store(6);  // as if advanced once more
  // This covers three check periods of 32 x 1 operations, and each check must fail because thread
  // 32 is still active in 4 while the epoch is 6.
  for (int op = 0; op < 3 * 32; op++) {
    mt->start_op(0);
    mt->end_op(0);
  }
  EXPECT_EQ(d.epoch.load(), 6u);
  mt->end_op(32);
  // One period holds a single check, so the epoch moves exactly one step, from 6 to 8.
  for (int op = 0; op < 32; op++) {
    mt->start_op(0);
    mt->end_op(0);
  }
  EXPECT_EQ(d.epoch.load(), 8u);
}

TEST(DebraTracker, ThreadsThatNeverRunDoNotBlock) {
  auto mt = make_tracker("DEBRA", 32, 150, 1);  // four running of 32 slots
  auto& d = scheme<Debra>(*mt);
  for (int round = 1; round <= 3; round++) {
    // They must start anew in each round: a thread still active in the previous epoch would block
    // the next advance. Threads 4 to 31 never start and count as quiescent.
    for (int tid = 1; tid < 4; tid++) mt->start_op(tid);  // active in the current epoch
    for (int op = 0; op < 32; op++) {
      mt->start_op(0);
      mt->end_op(0);
    }
    EXPECT_EQ(d.epoch.load(), static_cast<uint64_t>(2 * round));
    for (int tid = 1; tid < 4; tid++) mt->end_op(tid);
  }
}

TEST(DebraTracker, ClearAllAfterEndOpLeavesTheAnnouncement) {
  auto mt = make_tracker("DEBRA", 4, 150, 30);
  auto& d = scheme<Debra>(*mt);
  d.epoch.store(2);
  mt->start_op(3);
  EXPECT_EQ(d.announcedEpoch[3].load(), 2u);
  mt->end_op(3);
  // The low bit marks a quiescent thread and the rest keeps the epoch, so ending an operation
  // begun in epoch 2 turns 2 into 3.
  EXPECT_EQ(d.announcedEpoch[3].load(), 3u);
  mt->clear_all(3);
  EXPECT_EQ(d.announcedEpoch[3].load(), 3u);
  EXPECT_EQ(d.announcedEpoch[2].load(), 1u);  // never ran: quiescent in epoch 0
}

}  // namespace
