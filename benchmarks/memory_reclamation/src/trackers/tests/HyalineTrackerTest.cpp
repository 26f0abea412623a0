// HyalineTracker: batch hand-over, reference counting by the threads inside
// an operation, and freeing by the last one to leave.
#include <gtest/gtest.h>

#include <vector>

#include "TrackerTestSupport.hpp"

using namespace trk_test;

namespace {

using Hy = HyalineTracker<TestNode>;

void retire_n(Tracker& mt, int tid, int n) {
  for (int i = 0; i < n; i++) mt.retire(make_node(mt, tid, i), tid);
}

TEST(HyalineTracker, HandOverOnTheRetireAfterTaskNumTimesEmptyf) {
  TestNode::reset_counts();
  auto mt = make_tracker("Hyaline", 4, 150, 30);
  auto& h = scheme<Hy>(*mt);
  retire_n(*mt, 0, 120);
  EXPECT_EQ(h.local_batch[0].counter, 120);
  EXPECT_EQ(TestNode::destroyed.load(), 0);
  // The 121st retire hands over; with no thread inside an operation (the
  // retiring one included) the retiring thread frees the batch at once.
  retire_n(*mt, 0, 1);
  EXPECT_EQ(TestNode::destroyed.load(), 121);
  EXPECT_EQ(h.local_batch[0].counter, 0);
  EXPECT_EQ(h.local_batch[0].first, nullptr);
  EXPECT_EQ(mt->get_allocated(), 0);
  EXPECT_EQ(mt->get_retired_cnt(0), 0u);
}

TEST(HyalineTracker, SmallestEmptyfStillLeavesTheRefsNodeUnattached) {
  TestNode::reset_counts();
  auto mt = make_tracker("Hyaline", 4, 150, 1);
  for (int tid = 0; tid <= 4; tid++) mt->start_op(tid);  // every index attached
  retire_n(*mt, 0, 5);
  EXPECT_EQ(scheme<Hy>(*mt).local_batch[0].counter, 5);
  retire_n(*mt, 0, 1);  // 6th: task_num + 1 indices need task_num + 2 nodes
  EXPECT_EQ(scheme<Hy>(*mt).local_batch[0].counter, 0);
  for (int tid = 0; tid <= 4; tid++) {
    EXPECT_EQ(TestNode::destroyed.load(), 0);
    mt->end_op(tid);
  }
  EXPECT_EQ(TestNode::destroyed.load(), 6);
}

TEST(HyalineTracker, LastThreadToLeaveFreesTheBatch) {
  for (int last : {2, 4}) {  // 4: the extra thread index (task_num)
    SCOPED_TRACE(last);
    TestNode::reset_counts();
    auto mt = make_tracker("Hyaline", 4, 150, 2);  // batches of 9
    auto& h = scheme<Hy>(*mt);
    mt->start_op(1);
    mt->start_op(last);
    retire_n(*mt, 0, 9);  // hand-over: two threads inside
    EXPECT_EQ(TestNode::destroyed.load(), 0);
    EXPECT_NE(h.rsrv[1].list.load(), nullptr);
    mt->end_op(1);
    EXPECT_EQ(TestNode::destroyed.load(), 0);
    mt->end_op(last);  // never retired anything, frees another thread's batch
    EXPECT_EQ(TestNode::destroyed.load(), 9);
    EXPECT_EQ(mt->get_allocated(), 0);
    // The frees are charged to the freeing thread.
    EXPECT_EQ(static_cast<int64_t>(mt->get_retired_cnt(0)), 9);
    EXPECT_EQ(static_cast<int64_t>(mt->get_retired_cnt(last)), -9);
    EXPECT_EQ(retired_total(*mt), 0);
  }
}

TEST(HyalineTracker, ThreadOutsideAfterEndOpIsNotAttached) {
  TestNode::reset_counts();
  auto mt = make_tracker("Hyaline", 2, 150, 2);  // batches of 5
  auto& h = scheme<Hy>(*mt);
  mt->start_op(1);
  mt->end_op(1);
  EXPECT_EQ(h.rsrv[1].list.load(), Hy::invptr());
  retire_n(*mt, 0, 5);
  EXPECT_EQ(TestNode::destroyed.load(), 5);
  EXPECT_EQ(h.rsrv[1].list.load(), Hy::invptr());
}

TEST(HyalineTracker, OperationStartedAfterTheHandOverHoldsNothing) {
  TestNode::reset_counts();
  auto mt = make_tracker("Hyaline", 2, 150, 2);
  mt->start_op(0);
  retire_n(*mt, 0, 5);  // attached to thread 0 only
  mt->start_op(1);
  EXPECT_EQ(TestNode::destroyed.load(), 0);
  mt->end_op(0);
  EXPECT_EQ(TestNode::destroyed.load(), 5);
  mt->end_op(1);
}

TEST(HyalineTracker, DestructorFreesTheOpenBatches) {
  TestNode::reset_counts();
  auto mt = make_tracker("Hyaline", 4, 150, 30);
  retire_n(*mt, 0, 50);
  retire_n(*mt, 3, 7);
  mt.reset();
  EXPECT_EQ(TestNode::destroyed.load(), 57);
}

}  // namespace
