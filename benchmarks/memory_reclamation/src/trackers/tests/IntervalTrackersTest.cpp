// RangeTrackerNew and HETracker: birth words, epoch advances, pass periods,
// stalled intervals and era slots.
#include <gtest/gtest.h>

#include <vector>

#include "TrackerTestSupport.hpp"

using namespace trk_test;

namespace {

using RangeT = RangeTrackerNew<TestNode>;
using HeT = HETracker<TestNode>;

void retire_one(Tracker& mt, int tid) { mt.retire(make_node(mt, tid, 0), tid); }

// --- RangeTrackerNew --------------------------------------------------------

TEST(RangeTrackerNew, PassRunsEveryMaxOfTaskNumTimesEmptyfAnd30Retires) {
  struct Case {
    int task_num, emptyf, period;
  };
  for (Case c : {Case{4, 30, 120}, Case{1, 10, 30}, Case{2, 0, 30}}) {
    SCOPED_TRACE(c.period);
    TestNode::reset_counts();
    auto mt = make_tracker("Range_new", c.task_num, 1000000, c.emptyf);
    for (int round = 1; round <= 2; round++) {
      for (int i = 1; i < c.period; i++) retire_one(*mt, 0);
      EXPECT_EQ(TestNode::destroyed.load(), (round - 1) * c.period);
      retire_one(*mt, 0);
      EXPECT_EQ(TestNode::destroyed.load(), round * c.period);
    }
    EXPECT_EQ(mt->get_allocated(), 0);
  }
}

TEST(RangeTrackerNew, BirthWordIsTheEpochAfterTheAdvance) {
  auto mt = make_tracker("Range_new", 1, 1, 30);  // every allocation advances
  auto& r = scheme<RangeT>(*mt);
  for (uint64_t k = 1; k <= 5; k++) {
    TestNode* p = make_node(*mt, 0, 0);
    EXPECT_EQ(read_birth(p), k);
    EXPECT_EQ(r.epoch.load(), k);
    mt->reclaim(p, 0);
  }
}

TEST(RangeTrackerNew, ReadsRaiseTheUpperEndAndEndOpClearsBoth) {
  auto mt = make_tracker("Range_new", 2, 1000000, 30);
  auto& r = scheme<RangeT>(*mt);
  r.epoch.store(2);
  mt->start_op(1);
  EXPECT_EQ(r.lower_reservs[1].ui.load(), 2u);
  EXPECT_EQ(r.upper_reservs[1].ui.load(), 2u);
  r.epoch.store(5);
  TestNode* p = make_node(*mt, 1, 9);
  std::atomic<TestNode*> cell{p};
  EXPECT_EQ(mt->read(cell, 2, 1, nullptr), p);
  EXPECT_EQ(r.lower_reservs[1].ui.load(), 2u);
  EXPECT_EQ(r.upper_reservs[1].ui.load(), 5u);
  r.epoch.store(6);
  mt->reserve_slot(p, 0, 1, nullptr);
  EXPECT_EQ(r.upper_reservs[1].ui.load(), 6u);
  mt->end_op(1);
  EXPECT_EQ(r.lower_reservs[1].ui.load(), UINT64_MAX);
  EXPECT_EQ(r.upper_reservs[1].ui.load(), UINT64_MAX);
  mt->reclaim(p, 1);
}

// A node with a lifetime set by hand: born at `born`, retired at `retired`.
TestNode* retire_with_lifetime(Tracker& mt, std::atomic<uint64_t>& epoch, uint64_t born,
                               uint64_t retired) {
  epoch.store(born);
  TestNode* p = make_node(mt, 0, static_cast<int64_t>(born));
  epoch.store(retired);
  mt.retire(p, 0);
  return p;
}

TEST(RangeTrackerNew, StalledIntervalKeepsExactlyTheNodesThatMeetIt) {
  TestNode::reset_counts();
  for (int stalled : {1, 2}) {  // 2: the extra thread index (task_num)
    SCOPED_TRACE(stalled);
    TestNode::reset_counts();
    auto mt = make_tracker("Range_new", 2, 1000000, 1);  // a pass every 30 retires
    auto& r = scheme<RangeT>(*mt);
    r.epoch.store(3);
    mt->start_op(stalled);
    r.epoch.store(7);
    mt->reserve_slot(nullptr, 0, stalled, nullptr);  // interval [3, 7]
    r.epoch.store(0);
    TestNode* a = retire_with_lifetime(*mt, r.epoch, 7, 9);
    TestNode* b = retire_with_lifetime(*mt, r.epoch, 1, 3);
    TestNode* c = retire_with_lifetime(*mt, r.epoch, 3, 7);
    for (int i = 0; i < 26; i++) retire_with_lifetime(*mt, r.epoch, 1, 2);
    EXPECT_EQ(TestNode::destroyed.load(), 0);
    retire_with_lifetime(*mt, r.epoch, 8, 9);  // 30th retire runs the pass
    EXPECT_EQ(TestNode::destroyed.load(), 27);
    EXPECT_TRUE(a->alive());
    EXPECT_TRUE(b->alive());
    EXPECT_TRUE(c->alive());
    EXPECT_EQ(r.retired[0].ui.size(), 3u);
    mt->end_op(stalled);
  }
}

TEST(RangeTrackerNew, PassHonoursThePassingThreadsOwnInterval) {
  TestNode::reset_counts();
  auto mt = make_tracker("Range_new", 1, 1000000, 1);
  auto& r = scheme<RangeT>(*mt);
  r.epoch.store(4);
  mt->start_op(0);
  TestNode* kept = retire_with_lifetime(*mt, r.epoch, 2, 4);
  r.epoch.store(4);
  for (int i = 0; i < 29; i++) retire_with_lifetime(*mt, r.epoch, 0, 1);
  EXPECT_EQ(TestNode::destroyed.load(), 29);
  EXPECT_TRUE(kept->alive());
  mt->end_op(0);
}

// --- HETracker --------------------------------------------------------------

TEST(HeTracker, EpochAdvancesEveryEpochfTimesTaskNumAllocations) {
  auto mt = make_tracker("HE", 4, 2, 30);
  auto& h = scheme<HeT>(*mt);
  for (uint64_t k = 1; k <= 40; k++) {
    TestNode* p = make_node(*mt, 1, 0);
    EXPECT_EQ(h.epoch.ui.load(), k / 8) << k;
    EXPECT_EQ(read_birth(p), k / 8);
    mt->reclaim(p, 1);
  }
}

TEST(HeTracker, PassEveryEmptyfRetiresFreesAllWhenNoEraIsPublished) {
  TestNode::reset_counts();
  auto mt = make_tracker("HE", 4, 1000000, 30);
  for (int round = 1; round <= 2; round++) {
    for (int i = 1; i < 30; i++) retire_one(*mt, 0);
    EXPECT_EQ(TestNode::destroyed.load(), (round - 1) * 30);
    retire_one(*mt, 0);
    EXPECT_EQ(TestNode::destroyed.load(), round * 30);
  }
}

TEST(HeTracker, PublishedEraKeepsTheNodesAliveAtItUntilCleared) {
  for (int reader : {1, 4}) {  // 4: the extra thread index (task_num)
    SCOPED_TRACE(reader);
    TestNode::reset_counts();
    auto mt = make_tracker("HE", 4, 1000000, 4, 3);
    auto& h = scheme<HeT>(*mt);
    h.epoch.ui.store(5);
    TestNode* x = make_node(*mt, 0, 1);  // born at 5
    std::atomic<TestNode*> cell{x};
    EXPECT_EQ(mt->read(cell, 1, reader, nullptr), x);  // era 5 in the reader's slot 1
    EXPECT_EQ(h.reservations[reader].ui[1].ui.load(), 5u);
    h.epoch.ui.store(6);
    cell.store(nullptr);
    mt->retire(x, 0);  // lifetime [5, 6]
    h.epoch.ui.store(3);
    TestNode* early = make_node(*mt, 0, 2);
    h.epoch.ui.store(4);
    mt->retire(early, 0);  // [3, 4]: not protected
    h.epoch.ui.store(9);
    mt->retire(make_node(*mt, 0, 3), 0);  // [9, 9]
    mt->retire(make_node(*mt, 0, 4), 0);  // 4th retire: pass
    EXPECT_EQ(TestNode::destroyed.load(), 3);
    EXPECT_TRUE(x->alive());

    // copy keeps the era when the source moves on to a later one.
    mt->copy(1, 2, reader);
    std::atomic<TestNode*> other{nullptr};
    mt->read(other, 1, reader, nullptr);  // slot 1 now holds era 9
    EXPECT_EQ(h.reservations[reader].ui[2].ui.load(), 5u);
    for (int i = 0; i < 4; i++) mt->retire(make_node(*mt, 0, 5), 0);
    EXPECT_TRUE(x->alive());

    mt->clear_all(reader);
    for (int j = 0; j < 3; j++) EXPECT_EQ(h.reservations[reader].ui[j].ui.load(), UINT64_MAX);
    for (int i = 0; i < 4; i++) mt->retire(make_node(*mt, 0, 6), 0);
    EXPECT_EQ(mt->get_allocated(), 0);
  }
}

// A pass that reads the destination of a copy before the copy, and the
// source after a later era has replaced the copied one, must keep the node
// (see HazardSchemes.PassReadingAroundACopyAndOverwriteKeepsTheNode): the
// copy count makes it read the reader's eras again. With the count undone,
// the same interleaving frees the node.
TEST(HeTracker, PassReadingAroundACopyAndOverwriteKeepsTheNode) {
  const int reader = 1;
  for (bool counted : {true, false}) {
    SCOPED_TRACE(counted ? "copy counted" : "copy count undone");
    TestNode::reset_counts();
    auto mt = make_tracker("HE", 2, 1000000, 1000, 3);  // passes only by hand
    auto& h = scheme<HeT>(*mt);
    std::atomic<uint64_t>& copies = h.copies[reader].ui;
    h.epoch.ui.store(5);
    TestNode* x = make_node(*mt, 0, 1);  // born at 5
    TestNode::watched_key.store(1);
    std::atomic<TestNode*> cx{x};
    mt->read(cx, 2, reader, nullptr);  // era 5 in the source, physical slot 2
    cx.store(nullptr);
    mt->retire(x, 0);  // lifetime [5, 5]
    h.epoch.ui.store(6);
    bool fired = false;
    h.pass_probe = [&](int t, int s) {
      if (fired || t != reader || s != 0) return;
      fired = true;
      const uint64_t count = copies.load();
      mt->copy(2, 0, reader);  // era 5 in slot 0 too
      std::atomic<TestNode*> other{nullptr};
      mt->read(other, 2, reader, nullptr);  // the source moves on to era 6
      if (!counted) copies.store(count);
    };
    h.empty(0, true);
    ASSERT_TRUE(fired);
    h.pass_probe = nullptr;
    if (counted) {
      EXPECT_FALSE(TestNode::watched_destroyed.load()) << "the pass freed a copied node";
      EXPECT_TRUE(x->alive());
      EXPECT_EQ(h.reservations[reader].ui[0].ui.load(), 5u);
      mt->clear_all(reader);
      h.empty(0, true);
    }
    EXPECT_TRUE(TestNode::watched_destroyed.load())
        << (counted ? "x was not freed once released" : "the interleaving did not free x");
    EXPECT_EQ(mt->get_allocated(), 0);
  }
}

TEST(HeTracker, WithoutCollectNothingIsFreed) {
  TestNode::reset_counts();
  auto mt = make_tracker("HE", 2, 1000000, 1, 3, false);
  for (int i = 0; i < 50; i++) retire_one(*mt, 0);
  EXPECT_EQ(TestNode::destroyed.load(), 0);
  EXPECT_EQ(scheme<HeT>(*mt).retired[0].ui.size(), 50u);
  mt.reset();  // the destructor hands back what is still retired
  EXPECT_EQ(TestNode::destroyed.load(), 50);
}

}  // namespace
