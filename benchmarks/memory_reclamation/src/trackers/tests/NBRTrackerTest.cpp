// NBR and NBRPlus driven by hand: a reader paused inside its read phase is
// restarted by a round and the node it read is freed; a reader past its
// reservation step is not restarted and keeps its reserved node; NBRPlus
// frees its noted nodes after another thread's round, without a round of
// its own, but not after a round that had begun before it noted; a thread
// that blocks the signal outside its operations does not hold a round; and
// the dispatcher refuses these schemes for a map whose read phases are not
// restartable.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "TrackerTestSupport.hpp"

using namespace trk_test;

namespace {

constexpr int64_t kWatched = 5151;
constexpr int kTaskNum = 3;
// emptyf 1: a round at the 32nd retired node of a bag, a note (NBRPlus) at
// the 16th.
constexpr int kHigh = 32;
constexpr int kLow = 16;

// Polls with a sleep: ThreadSanitizer delivers a pending signal at the
// calls it intercepts, and a thread waiting here must take a round's
// signal.
void wait_for(const std::atomic<int>& stage, int value) {
  while (stage.load() < value) usleep(50);
}

// tid retires n fresh nodes inside one operation.
void retire_fresh(Tracker& mt, int tid, int n) {
  mt.start_op(tid);
  for (int i = 0; i < n; i++) mt.retire(make_node(mt, tid, i), tid);
  mt.end_op(tid);
}

NBRBase<TestNode>& nbr(Tracker& mt) { return scheme<NBRBase<TestNode>>(mt); }

class Neutralisation : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    TestNode::reset_counts();
    TestNode::watched_key.store(kWatched);
  }
};

INSTANTIATE_TEST_SUITE_P(Schemes, Neutralisation, ::testing::Values("NBR", "NBRPlus"),
                         [](const auto& info) { return std::string(info.param); });

// Tid 0 reads a in its read phase and pauses there (the read phase's own
// wait is the test's hook); tid 1 unlinks a and retires a full bag. The
// round restarts the reader, whose second run reads b and does not pause,
// and frees a, which no reservation names.
TEST_P(Neutralisation, ReaderInItsReadPhaseIsRestartedAndItsNodeFreed) {
  auto mt = make_tracker(GetParam(), kTaskNum, 1, 1);
  ASSERT_EQ(nbr(*mt).high_watermark(), static_cast<std::size_t>(kHigh));
  TestNode* a = make_node(*mt, 1, kWatched);
  TestNode* b = make_node(*mt, 1, 7);
  std::atomic<TestNode*> cell{a};
  std::atomic<int> stage{0};
  int runs = 0;
  TestNode* first = nullptr;
  TestNode* result = nullptr;
  std::thread reader([&] {
    mt->start_op(0);
    result = mt->restartable(0, [&] {
      runs++;
      TestNode* p = mt->read(cell, 0, 0, nullptr);
      if (runs == 1) {
        first = p;
        stage.store(1);
        wait_for(stage, 2);  // left only by the restart
      }
      return p;
    });
    mt->clear_all(0);
    mt->end_op(0);
  });
  wait_for(stage, 1);
  mt->start_op(1);
  mt->retire(cell.exchange(b), 1);
  for (int i = 1; i < kHigh; i++) mt->retire(make_node(*mt, 1, i), 1);
  mt->end_op(1);
  // The round has run: it waited for the reader's acknowledgement.
  EXPECT_EQ(nbr(*mt).rounds_of(1), 1u);
  EXPECT_TRUE(TestNode::watched_destroyed.load()) << "a, reserved by no one, survived the round";
  EXPECT_EQ(nbr(*mt).bag_size(1), 0u);
  stage.store(2);
  reader.join();
  EXPECT_EQ(first, a);
  EXPECT_EQ(runs, 2) << "the reader was not restarted";
  EXPECT_EQ(result, b);
  EXPECT_TRUE(result->alive());
  mt->reclaim(b, 1);  // still linked: never retired
}

// Tid 0 reads a, leaves its read phase (a reserved) and pauses in its write
// phase; tid 1's round takes its acknowledgement without restarting it and
// frees every bagged node but a, which the reader still reads intact. a is
// freed by a round after the reader's operation ends.
TEST_P(Neutralisation, ReaderPastItsReservationKeepsItsNode) {
  auto mt = make_tracker(GetParam(), kTaskNum, 1, 1);
  TestNode* a = make_node(*mt, 1, kWatched);
  std::atomic<TestNode*> cell{a};
  std::atomic<int> stage{0};
  int runs = 0;
  bool intact = false;
  std::thread reader([&] {
    mt->start_op(0);
    TestNode* got = mt->restartable(0, [&] {
      runs++;
      return mt->read(cell, 0, 0, nullptr);
    });
    stage.store(1);
    wait_for(stage, 2);
    intact = got == a && got->alive() && got->key == kWatched;
    mt->clear_all(0);
    mt->end_op(0);
    stage.store(3);
  });
  wait_for(stage, 1);
  mt->start_op(1);
  mt->retire(cell.exchange(nullptr), 1);
  for (int i = 1; i < kHigh; i++) mt->retire(make_node(*mt, 1, i), 1);
  mt->end_op(1);
  EXPECT_EQ(nbr(*mt).rounds_of(1), 1u);
  EXPECT_FALSE(TestNode::watched_destroyed.load()) << "the reserved node was freed";
  EXPECT_EQ(nbr(*mt).bag_size(1), 1u) << "the unreserved nodes were not all freed";
  stage.store(2);
  reader.join();
  EXPECT_EQ(runs, 1) << "a reader past its reservation was restarted";
  EXPECT_TRUE(intact);
  retire_fresh(*mt, 1, kHigh);
  EXPECT_TRUE(TestNode::watched_destroyed.load()) << "a outlived its reservation";
}

// A restart may cut a transfer's swap of two slot names in half, leaving
// two logical slots on one physical slot (staged here by hand in the first
// run). The next run must start with every slot its own, or the reservation
// step keeps only one of the two nodes it read and a round frees the other.
TEST_P(Neutralisation, RestartStartsWithEverySlotItsOwn) {
  auto mt = make_tracker(GetParam(), kTaskNum, 1, 1);
  TestNode* a = make_node(*mt, 1, kWatched);
  TestNode* c = make_node(*mt, 1, 8);
  std::atomic<TestNode*> first_cell{a};
  std::atomic<TestNode*> second_cell{c};
  std::atomic<int> stage{0};
  int runs = 0;
  bool intact = false;
  std::thread reader([&] {
    mt->start_op(0);
    mt->restartable(0, [&] {
      runs++;
      if (runs == 1) {
        int* table = mt->slot_renamers[0].ui;
        table[0] = table[1];  // a swap cut after its first store
        stage.store(1);
        wait_for(stage, 2);  // left only by the restart
      }
      mt->read(first_cell, 0, 0, nullptr);
      mt->read(second_cell, 1, 0, nullptr);
    });
    stage.store(3);
    wait_for(stage, 4);
    intact = a->alive() && c->alive();
    mt->clear_all(0);
    mt->end_op(0);
  });
  wait_for(stage, 1);
  retire_fresh(*mt, 1, kHigh);  // a round: restarts the reader
  wait_for(stage, 3);
  // Both nodes unlinked and retired while the reader holds them reserved.
  mt->start_op(1);
  mt->retire(first_cell.exchange(nullptr), 1);
  mt->retire(second_cell.exchange(nullptr), 1);
  for (int i = 2; i < kHigh; i++) mt->retire(make_node(*mt, 1, i), 1);
  mt->end_op(1);
  EXPECT_EQ(nbr(*mt).bag_size(1), 2u) << "a node the reader reserved was freed";
  stage.store(4);
  reader.join();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(intact);
}

// A thread that blocks the signal while it is outside its operations holds
// no round up: the round does not wait for a thread not in an operation.
TEST_P(Neutralisation, ThreadBlockingTheSignalOutsideOperationsHoldsNoRound) {
  auto mt = make_tracker(GetParam(), kTaskNum, 1, 1);
  std::atomic<int> stage{0};
  std::thread idle([&] {
    retire_fresh(*mt, 0, 1);  // one operation first: its id is known to the rounds
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, nbr_detail::kSignal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    stage.store(1);
    wait_for(stage, 2);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // a pending signal finds no operation
  });
  wait_for(stage, 1);
  retire_fresh(*mt, 1, kHigh);
  EXPECT_EQ(nbr(*mt).rounds_of(1), 1u);
  EXPECT_EQ(nbr(*mt).bag_size(1), 0u);
  stage.store(2);
  idle.join();
}

struct PlusCase {
  const char* scheme;
  bool frees_after_others_round;
};

class LowWatermark : public ::testing::TestWithParam<PlusCase> {
 protected:
  void SetUp() override { TestNode::reset_counts(); }
};

INSTANTIATE_TEST_SUITE_P(Schemes, LowWatermark,
                         ::testing::Values(PlusCase{"NBR", false}, PlusCase{"NBRPlus", true}),
                         [](const auto& info) { return std::string(info.param.scheme); });

// Tid 1 fills its bag to the low watermark; tid 2 then runs a round; tid 1's
// next retire frees the noted nodes under NBRPlus, with no round (so no
// signal) of its own; NBR keeps them until its own round.
TEST_P(LowWatermark, NotedNodesFreedAfterAnotherThreadsRound) {
  auto mt = make_tracker(GetParam().scheme, kTaskNum, 1, 1);
  retire_fresh(*mt, 1, kLow);
  retire_fresh(*mt, 2, kHigh);
  EXPECT_EQ(nbr(*mt).rounds_of(2), 1u);
  retire_fresh(*mt, 1, 1);
  EXPECT_EQ(nbr(*mt).rounds_of(1), 0u);
  EXPECT_EQ(nbr(*mt).bag_size(1), GetParam().frees_after_others_round ? 1u : kLow + 1u);
  EXPECT_EQ(mt->get_allocated(), static_cast<int64_t>(nbr(*mt).bag_size(1)));
}

// A round that had begun before tid 1 noted its bag (held open by tid 0,
// which is in an operation with the signal blocked) does not let tid 1
// free: a reader it signalled before those retires may still hold them. The
// next round of tid 2 does.
TEST(NBRPlusLowWatermark, RoundBegunBeforeTheNoteIsNotEnough) {
  TestNode::reset_counts();
  auto mt = make_tracker("NBRPlus", kTaskNum, 1, 1);
  std::atomic<int> stage{0};
  std::thread blocked([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, nbr_detail::kSignal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    mt->start_op(0);
    stage.store(1);
    wait_for(stage, 2);
    mt->end_op(0);  // the round ends: tid 0 is out of its operation
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  });
  wait_for(stage, 1);
  std::thread rounder([&] { retire_fresh(*mt, 2, kHigh); });
  while (!nbr(*mt).in_round(2)) std::this_thread::yield();
  retire_fresh(*mt, 1, kLow);  // noted while tid 2's round runs
  stage.store(2);
  rounder.join();
  blocked.join();
  EXPECT_EQ(nbr(*mt).rounds_of(2), 1u);
  retire_fresh(*mt, 1, 1);
  EXPECT_EQ(nbr(*mt).bag_size(1), kLow + 1u) << "freed after a round begun before the note";
  retire_fresh(*mt, 2, kHigh);
  retire_fresh(*mt, 1, 1);
  EXPECT_EQ(nbr(*mt).bag_size(1), 2u) << "not freed after a round begun after the note";
  EXPECT_EQ(nbr(*mt).rounds_of(1), 0u);
}

// A map whose read phases are not restartable cannot run these schemes.
TEST(NBRSelection, MapWithoutRestartableReadPhasesIsRefused) {
  for (const char* name : {"NBR", "NBRPlus"}) {
    SCOPED_TRACE(name);
    auto gtc = make_config(2, name);
    ::testing::internal::CaptureStderr();
    bool refused = false;
    try {
      Tracker mt(gtc.get(), 1, 1, 3, true);  // ReadPhases::plain by default
    } catch (int) {
      refused = true;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused);
    EXPECT_NE(err.find("restarts an operation's read phase by a signal"), std::string::npos) << err;
  }
  auto gtc = make_config(2, "RCU");
  Tracker plain(gtc.get(), 1, 1, 3, true);  // every other scheme runs on any map
  EXPECT_FALSE(plain.neutralised);
}

// Under a scheme that never restarts, restartable() is a plain call.
TEST(NBRSelection, RestartableIsAPlainCallElsewhere) {
  auto mt = make_tracker("RCU", kTaskNum, 1, 1);
  int runs = 0;
  mt->start_op(0);
  EXPECT_EQ(mt->restartable(0, [&] { return ++runs; }), 1);
  mt->end_op(0);
  EXPECT_FALSE(mt->restart_point(0));
}

}  // namespace
