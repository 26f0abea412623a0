// HyalineSTracker against HyalineTracker: a stalled reader holds back only
// the batches with a node born before its era under HyalineS, everything
// handed over while it stalls under Hyaline; and a read raises the
// reader's era, so a node born after the reader's operation began is kept.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "TrackerTestSupport.hpp"

using namespace trk_test;

namespace {

constexpr int64_t kWatched = 4242;
constexpr int kTaskNum = 2;  // batches of 3 nodes: a hand-over on every 4th retire
constexpr int kChurn = 600;

struct StallCase {
  const char* scheme;
  bool bounded;  // what the churn leaves allocated while the reader stalls
};

class HyalineStall : public ::testing::TestWithParam<StallCase> {
 protected:
  void SetUp() override {
    TestNode::reset_counts();
    TestNode::watched_key.store(kWatched);
  }
};

INSTANTIATE_TEST_SUITE_P(Schemes, HyalineStall,
                         ::testing::Values(StallCase{"Hyaline", false},
                                           StallCase{"HyalineS", true}),
                         [](const auto& info) { return std::string(info.param.scheme); });

// Tid 0 reads x and stalls; tid 1 removes x and churns. x survives under
// both; what else is held depends on the scheme.
TEST_P(HyalineStall, StalledReaderHoldsBack) {
  auto mt = make_tracker(GetParam().scheme, kTaskNum, 1, 1);
  std::atomic<TestNode*> cell{make_node(*mt, 1, kWatched)};
  mt->start_op(0);
  TestNode* got = mt->read(cell, 0, 0, nullptr);
  unlink_and_retire(*mt, cell, 1);
  churn(*mt, 1, kChurn);
  EXPECT_TRUE(got->alive());
  EXPECT_FALSE(TestNode::watched_destroyed.load());
  const int64_t held = mt->get_allocated();
  if (GetParam().bounded) {
    EXPECT_LE(held, 20) << "nodes born after the reader's era were held back";
  } else {
    EXPECT_GE(held, kChurn - 10) << "Hyaline freed batches handed over during the stall";
  }
  mt->end_op(0);
  churn(*mt, 1, 20);
  EXPECT_TRUE(TestNode::watched_destroyed.load());
  EXPECT_LE(mt->get_allocated(), 20);
}

// The reader's operation begins; many eras later a node y is born and
// linked, and the reader reads it, which raises its era; y is removed and
// many batches go by. y must survive until the reader leaves.
TEST(HyalineSTracker, ReadRaisesTheEraOverANodeBornAfterTheStart) {
  TestNode::reset_counts();
  TestNode::watched_key.store(kWatched);
  auto mt = make_tracker("HyalineS", kTaskNum, 1, 1);
  mt->start_op(0);
  churn(*mt, 1, 50);  // eras advance
  std::atomic<TestNode*> cell{make_node(*mt, 1, kWatched)};
  TestNode* got = mt->read(cell, 0, 0, nullptr);
  ASSERT_EQ(got, cell.load());
  unlink_and_retire(*mt, cell, 1);
  churn(*mt, 1, kChurn);
  EXPECT_TRUE(got->alive()) << "the read did not raise the reader's era";
  EXPECT_FALSE(TestNode::watched_destroyed.load());
  mt->end_op(0);
  churn(*mt, 1, 20);
  EXPECT_TRUE(TestNode::watched_destroyed.load());
}

}  // namespace
