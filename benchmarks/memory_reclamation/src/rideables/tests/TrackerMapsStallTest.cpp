// Stalled lookups in the tracker-based hash map, list, trees and skip list, under every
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

#include "EllenTree.hpp"
#include "NatarajanTree.hpp"
#include "SkipList.hpp"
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
    configs.push_back(config_of<S>(4));
    return configs.back().get();
  }
  using HashMap = SortedUnorderedMap<int, int, S::template tracker>;
  using Tree = NatarajanTree<int, int, S::template tracker>;
  HashMap* hash_map(int buckets) {
    return build_quietly<HashMap>(
        [buckets](GlobalTestConfig* c) { return new HashMap(c, buckets); }, config());
  }
  // The maps below have no restartable read phases: null (the test skips)
  // under a scheme that restarts readers, which they refuse (TreeRefusal in
  // NatarajanTreeTest.cpp). The skip list and the Ellen et al. tree have no
  // static front: null through it.
  Tree* tree() {
    if (S::info.neutralised) return nullptr;
    return build_quietly<Tree>([](GlobalTestConfig* c) { return new Tree(c); }, config());
  }
  SkipList<int, int>* skip_list() {
    if (S::info.neutralised || S::static_dispatch) return nullptr;
    return build_quietly<SkipList<int, int>>(
        [](GlobalTestConfig* c) { return new SkipList<int, int>(c); }, config());
  }
  EllenTree<int, int>* ellen_tree() {
    if (S::info.neutralised || S::static_dispatch) return nullptr;
    return build_quietly<EllenTree<int, int>>(
        [](GlobalTestConfig* c) { return new EllenTree<int, int>(c); }, config());
  }

  // The shared scenario on key 1, the only key of m, and the bounds of S.
  template <class Map>
  void stall_on_removed_node(Map* m) {
    check_stall_on_removed_node<S>(m, kChurn);
  }
};

TYPED_TEST_SUITE(TrackerStall, BothFrontsSchemes, SchemeNames);

#define BUILD_OR_SKIP(var, expr)                                                                \
  auto* var = (expr);                                                                           \
  if (var == nullptr) {                                                                         \
    GTEST_SKIP() << TypeParam::name                                                             \
                 << (TypeParam::info.neutralised  ? " restarts readers, which this map refuses" \
                     : TypeParam::static_dispatch ? " has no static front on this map"          \
                                                  : " is not available in this build");         \
  }

TYPED_TEST(TrackerStall, InterfaceFoundByDynamicCast) {
  BUILD_OR_SKIP(h, this->hash_map(4));
  using Stallable = RStallable<int, int>;
  EXPECT_NE(dynamic_cast<Stallable*>(static_cast<Rideable*>(h)), nullptr);
  BUILD_OR_SKIP(t, this->tree());
  EXPECT_NE(dynamic_cast<Stallable*>(static_cast<Rideable*>(t)), nullptr);
  BUILD_OR_SKIP(l, this->skip_list());
  EXPECT_NE(dynamic_cast<Stallable*>(static_cast<Rideable*>(l)), nullptr);
  BUILD_OR_SKIP(e, this->ellen_tree());
  EXPECT_NE(dynamic_cast<Stallable*>(static_cast<Rideable*>(e)), nullptr);
}

TYPED_TEST(TrackerStall, StalledGetAnswersAsGet) {
  BUILD_OR_SKIP(h, this->hash_map(4));
  stall_test::check_hold_without_nodes<int>(*h, 0);
  stall_test::check_matches_get<int>(*h, 0);
  BUILD_OR_SKIP(t, this->tree());
  stall_test::check_hold_without_nodes<int>(*t, 0);
  stall_test::check_matches_get<int>(*t, 0);
  BUILD_OR_SKIP(l, this->skip_list());
  stall_test::check_hold_without_nodes<int>(*l, 0);
  stall_test::check_matches_get<int>(*l, 0);
  BUILD_OR_SKIP(e, this->ellen_tree());
  stall_test::check_hold_without_nodes<int>(*e, 0);
  stall_test::check_matches_get<int>(*e, 0);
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

TYPED_TEST(TrackerStall, SkipListReaderKeepsItsNode) {
  BUILD_OR_SKIP(m, this->skip_list());
  this->stall_on_removed_node(m);
}

TYPED_TEST(TrackerStall, EllenTreeReaderKeepsItsNode) {
  BUILD_OR_SKIP(m, this->ellen_tree());
  this->stall_on_removed_node(m);
}

}  // namespace
