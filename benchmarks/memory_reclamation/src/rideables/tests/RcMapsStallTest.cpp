// Stalled lookups in the reference-counted hash maps, lists and trees, over
// every manager: the reader keeps what it holds mid-search (counted
// references, or snapshots inside its guard), so the node it stalls on
// outlives its removal and the lookup finishes with the node's value, whose
// canary is still alive. Under the epoch and Hyaline managers a reader inside
// its guard holds back every node removed meanwhile, and lets them go after
// it resumes; under counted references, announcement slots and intervals the
// number held back stays bounded.
//
// Runs with NUM_THREADS=2 (capacity 3: the main thread and the reader), so
// the managers' thresholds are small: a pass every 30 retirements, an epoch
// every 30 (EBR) or 120 (IBR) allocations, a Hyaline batch at its 7th
// operation.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "RcMapsVariants.hpp"
#include "StallTestSupport.hpp"

namespace {

using namespace rc_maps_test;
using map_test::CanaryValue;

// Pairs of insert and remove run while the reader stalls, and again after.
constexpr int kChurn = 2000;

using StallVariants =
    decltype(concatTypes(UnorderedVariants<CanaryValue>(), TreeVariants<CanaryValue>()));

template <class T>
class RcStall : public ::testing::Test {
 protected:
  using Map = typename T::Map;

  void SetUp() override {
    gtc_ = map_test::make_config(4);
    map_ = T::make(gtc_.get());
    ASSERT_NE(map_, nullptr);
  }

  std::unique_ptr<GlobalTestConfig> gtc_;
  std::unique_ptr<Map> map_;
};

TYPED_TEST_SUITE(RcStall, StallVariants, VariantNames);

TYPED_TEST(RcStall, InterfaceFoundByDynamicCast) {
  using Stallable = RStallable<int, CanaryValue>;
  EXPECT_NE(dynamic_cast<Stallable*>(static_cast<Rideable*>(this->map_.get())), nullptr);
}

TYPED_TEST(RcStall, StalledGetAnswersAsGet) {
  stall_test::check_hold_without_nodes<CanaryValue>(*this->map_, 0);
  stall_test::check_matches_get<CanaryValue>(*this->map_, 0);
}

TYPED_TEST(RcStall, ReaderKeepsItsNode) {
  auto& m = *this->map_;
  ASSERT_TRUE(m.insert(1, CanaryValue(1), 1));
  auto o = stall_test::run_stalled_lookup<CanaryValue>(m, 1, kChurn, 0, 1);
  EXPECT_TRUE(o.held_once);
  // The reader validated key 1's node (the leaf, in a tree) before the
  // removal: its lookup reports the key, read from the node after resuming.
  ASSERT_TRUE(o.got.has_value()) << "the lookup linearised before the removal lost its key";
  EXPECT_TRUE(o.got->intact()) << "the node was destroyed under the reader";
  EXPECT_EQ(o.got->key, 1);
  EXPECT_FALSE(m.get(1, 1).has_value());
  const int64_t grown = o.during - o.before;
  const int64_t left = o.after - o.before;
  std::printf("[ %s ] allocated before %lld, stalled +%lld, after +%lld\n",
              VariantNames::GetName<TypeParam>(0).c_str(), static_cast<long long>(o.before),
              static_cast<long long>(grown), static_cast<long long>(left));
  if (TypeParam::scheme == Scheme::ebr || TypeParam::scheme == Scheme::hyaline) {
    // Nothing removed after the reader opened its guard can be freed before
    // it closes: each pair removed at least one node. The counts are those of
    // the node type, so nodes that earlier maps left queued may go meanwhile.
    const int64_t queued_before = o.before - (1 + TypeParam::sentinels);
    EXPECT_GE(grown, kChurn - queued_before) << "nodes removed during the stall were freed";
  } else {
    EXPECT_LE(grown, kChurn / 2) << "the stalled reader held back an unbounded number";
  }
  EXPECT_LE(left, kChurn / 2) << "the held nodes were not let go after the reader left";
}

}  // namespace
