// QSBRTracker: a thread's first operation is protected, an online thread
// that runs no operation holds everything back until it goes offline (by
// thread_offline, or by ending), and an ending thread takes offline only the
// indices it still owns, in trackers still alive.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TrackerTestSupport.hpp"

using namespace trk_test;

namespace {

constexpr int64_t kWatched = 777;
constexpr int kTaskNum = 2;  // tids 0, 1 and the extra thread 2

// A dispatcher under QSBR with an epoch that advances every other
// allocation and a pass every 30 retires.
std::unique_ptr<Tracker> make_qsbr() { return make_tracker("QSBR", kTaskNum, 1, 1); }

class QsbrTracker : public ::testing::Test {
 protected:
  void SetUp() override {
    TestNode::reset_counts();
    TestNode::watched_key.store(kWatched);
  }
};

// Tid 0 has never run an operation when it reads x; tid 1 then removes x
// and runs many passes. x must survive until tid 0 passes a quiescent state.
TEST_F(QsbrTracker, FirstOperationOfAThreadIsProtected) {
  auto mt = make_qsbr();
  std::atomic<TestNode*> cell{make_node(*mt, 1, kWatched)};
  mt->start_op(0);
  TestNode* got = mt->read(cell, 0, 0, nullptr);
  unlink_and_retire(*mt, cell, 1);
  churn(*mt, 1, 300);
  EXPECT_FALSE(TestNode::watched_destroyed.load()) << "freed under the first operation";
  EXPECT_TRUE(got->alive());
  mt->end_op(0);
  churn(*mt, 1, 300);
  EXPECT_TRUE(TestNode::watched_destroyed.load()) << "never freed after the quiescent state";
}

// Tid 0 ran one operation and then none: it stays online and holds back
// what tid 1 retires, until thread_offline; its next operation brings it
// online again and is protected.
TEST_F(QsbrTracker, IdleOnlineThreadHoldsBackUntilItGoesOffline) {
  auto mt = make_qsbr();
  churn(*mt, 0, 1);
  churn(*mt, 1, 300);
  const int64_t held = mt->get_allocated();
  EXPECT_GE(held, 299) << "an online thread without quiescent states let nodes go";
  mt->thread_offline(0);
  churn(*mt, 1, 300);
  EXPECT_LT(mt->get_allocated(), 100) << "an offline thread still held nodes back";

  std::atomic<TestNode*> cell{make_node(*mt, 1, kWatched)};
  mt->start_op(0);  // online again
  TestNode* got = mt->read(cell, 0, 0, nullptr);
  unlink_and_retire(*mt, cell, 1);
  churn(*mt, 1, 300);
  EXPECT_FALSE(TestNode::watched_destroyed.load()) << "freed under the operation after offline";
  EXPECT_TRUE(got->alive());
  mt->end_op(0);
}

// A thread that ran operations on tid 0 ends: tid 0 goes offline with it.
TEST_F(QsbrTracker, EndingThreadGoesOffline) {
  auto mt = make_qsbr();
  std::thread([&] { churn(*mt, 0, 1); }).join();
  churn(*mt, 1, 300);
  EXPECT_LT(mt->get_allocated(), 100) << "the ended thread still holds nodes back";
}

// Thread A ran tid 0 and waits; the main thread then runs tid 0 (it owns
// it now) and reads x. A's end must leave tid 0 online: x stays while the
// main thread's operation runs.
TEST_F(QsbrTracker, EndingThreadLeavesAnIndexAnotherThreadOwnsNow) {
  auto mt = make_qsbr();
  std::atomic<int> step{0};
  std::thread a([&] {
    churn(*mt, 0, 1);
    step.store(1);
    while (step.load() < 2) std::this_thread::yield();
  });
  while (step.load() < 1) std::this_thread::yield();
  std::atomic<TestNode*> cell{make_node(*mt, 1, kWatched)};
  mt->start_op(0);
  TestNode* got = mt->read(cell, 0, 0, nullptr);
  step.store(2);
  a.join();  // A's exit hook has run
  unlink_and_retire(*mt, cell, 1);
  churn(*mt, 1, 300);
  EXPECT_FALSE(TestNode::watched_destroyed.load()) << "A's end took the new owner offline";
  EXPECT_TRUE(got->alive());
  mt->end_op(0);
}

// A thread outlives the tracker it used: its end touches nothing (the
// AddressSanitizer build would report a use of the freed tracker).
TEST_F(QsbrTracker, ThreadEndingAfterItsTrackerIsDestroyed) {
  auto mt = make_qsbr();
  std::atomic<int> step{0};
  std::thread a([&] {
    churn(*mt, 0, 5);
    step.store(1);
    while (step.load() < 2) std::this_thread::yield();
  });
  while (step.load() < 1) std::this_thread::yield();
  mt.reset();
  step.store(2);
  a.join();
  EXPECT_EQ(TestNode::constructed.load(), TestNode::destroyed.load());
}

// Many threads come online, run, and end, under several trackers at once:
// every node is freed by the end, and each tracker frees while the others'
// threads come and go.
TEST_F(QsbrTracker, ThreadsComingAndGoingUnderSeveralTrackers) {
  auto first = make_qsbr();
  auto second = make_qsbr();
  for (int round = 0; round < 20; round++) {
    std::thread t0([&] {
      churn(*first, 0, 40);
      churn(*second, 0, 40);
    });
    std::thread t1([&] {
      churn(*second, 1, 40);
      churn(*first, 1, 40);
    });
    t0.join();
    t1.join();
  }
  churn(*first, 2, 300);
  churn(*second, 2, 300);
  EXPECT_LT(first->get_allocated(), 100);
  EXPECT_LT(second->get_allocated(), 100);
  first.reset();
  second.reset();
  EXPECT_EQ(TestNode::constructed.load(), TestNode::destroyed.load());
}

}  // namespace
