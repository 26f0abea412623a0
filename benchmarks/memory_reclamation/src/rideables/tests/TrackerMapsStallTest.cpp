// Stalled lookups in the tracker-based hash map, list and tree, under every
// scheme: the reader keeps the protection it holds mid-search (its open
// operation and its slots), so the node it stalls on outlives its removal and
// the lookup finishes with the node's value. What the other threads' churn
// leaves allocated meanwhile is what the scheme's row (TrackerSchemes.hpp)
// says: a scheme that "grows" holds back every node retired while the
// reader stalls, and lets them go after it resumes; a "bounded" one, or one
// bounded by the reader's reservation, holds back a bounded number.
#include <memory>
#include <string>
#include <vector>

#include "NatarajanTree.hpp"
#include "SortedUnorderedMap.hpp"
#include "StallTestSupport.hpp"
#include "TrackerMapSchemes.hpp"

namespace {

using namespace tracker_maps_test;

// Pairs of insert and remove run while the reader stalls, and again after.
constexpr int kChurn = 2000;

template <class S>
class TrackerStall : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<GlobalTestConfig>> configs;

  GlobalTestConfig* config() {
    configs.push_back(scheme_config(S::name, 4));
    return configs.back().get();
  }
  SortedUnorderedMap<int, int>* hash_map(int buckets) {
    return build_quietly<SortedUnorderedMap<int, int>>(
        [buckets](GlobalTestConfig* c) { return new SortedUnorderedMap<int, int>(c, buckets); },
        config());
  }
  // Null (the test skips) under a scheme that restarts readers: the tree
  // refuses it (TreeRefusal in NatarajanTreeTest.cpp).
  NatarajanTree<int, int>* tree() {
    if (S::info.neutralised) return nullptr;
    return build_quietly<NatarajanTree<int, int>>(
        [](GlobalTestConfig* c) { return new NatarajanTree<int, int>(c); }, config());
  }

  // The shared scenario on key 1, the only key of m, and the bounds of S.
  template <class Map>
  void stall_on_removed_node(Map* m) {
    ASSERT_TRUE(m->insert(1, map_test::value_for(1), 1));
    auto o = stall_test::run_stalled_lookup<int>(*m, 1, kChurn, 0, 1);
    EXPECT_TRUE(o.held_once);
    if (S::info.neutralised) {
      // The reader stalls in its read phase: the first round of the churn
      // restarts it (it does not hold again), and it finds the key gone.
      EXPECT_FALSE(o.got.has_value()) << "the stalled reader was not restarted";
    } else {
      // The reader validated key 1's node (the leaf, in the tree) before the
      // removal, so its lookup reports the key, and reads the value from the
      // node after resuming.
      ASSERT_TRUE(o.got.has_value()) << "the lookup linearised before the removal lost its key";
      EXPECT_TRUE(map_test::value_matches(1, *o.got)) << "the node was freed under the reader";
    }
    EXPECT_FALSE(m->get(1, 1).has_value());
    const int64_t grown = o.during - o.before;
    const int64_t left = o.after - o.before;
    std::printf("[ %s ] allocated before %lld, stalled +%lld, after +%lld\n", S::name,
                static_cast<long long>(o.before), static_cast<long long>(grown),
                static_cast<long long>(left));
    switch (S::info.stall) {
      case StallHold::none_freed:
        EXPECT_GE(grown, kChurn);
        EXPECT_GE(o.after, o.during);
        break;
      case StallHold::grows:
        // Every node retired after the reader's operation began is held:
        // each pair retired at least one node.
        EXPECT_GE(grown, kChurn) << "nodes retired during the stall were freed";
        EXPECT_LE(left, kChurn / 2) << "the held nodes were not let go after the reader left";
        break;
      case StallHold::bounded:
      case StallHold::reservation:
        // The node the reader stalls on was born before its reservation;
        // the churn's nodes were born after it.
        EXPECT_LE(grown, kChurn / 2) << "the stalled reader held back an unbounded number";
        EXPECT_LE(left, kChurn / 2);
        break;
    }
  }
};

TYPED_TEST_SUITE(TrackerStall, AllSchemes, SchemeNames);

#define BUILD_OR_SKIP(var, expr)                                                        \
  auto* var = (expr);                                                                   \
  if (var == nullptr) {                                                                 \
    GTEST_SKIP() << TypeParam::name                                                     \
                 << (TypeParam::info.neutralised ? " restarts readers, which this map " \
                                                   "refuses"                            \
                                                 : " is not available in this build");  \
  }

TYPED_TEST(TrackerStall, InterfaceFoundByDynamicCast) {
  BUILD_OR_SKIP(h, this->hash_map(4));
  BUILD_OR_SKIP(t, this->tree());
  using Stallable = RStallable<int, int>;
  EXPECT_NE(dynamic_cast<Stallable*>(static_cast<Rideable*>(h)), nullptr);
  EXPECT_NE(dynamic_cast<Stallable*>(static_cast<Rideable*>(t)), nullptr);
}

TYPED_TEST(TrackerStall, StalledGetAnswersAsGet) {
  BUILD_OR_SKIP(h, this->hash_map(4));
  stall_test::check_hold_without_nodes<int>(*h, 0);
  stall_test::check_matches_get<int>(*h, 0);
  BUILD_OR_SKIP(t, this->tree());
  stall_test::check_hold_without_nodes<int>(*t, 0);
  stall_test::check_matches_get<int>(*t, 0);
}

TYPED_TEST(TrackerStall, ListReaderKeepsItsNode) {
  BUILD_OR_SKIP(m, this->hash_map(1));
  this->stall_on_removed_node(m);
}

TYPED_TEST(TrackerStall, HashMapReaderKeepsItsNode) {
  BUILD_OR_SKIP(m, this->hash_map(4));
  this->stall_on_removed_node(m);
}

TYPED_TEST(TrackerStall, TreeReaderKeepsItsNode) {
  BUILD_OR_SKIP(m, this->tree());
  this->stall_on_removed_node(m);
}

}  // namespace
