// Unit tests of the counted skip list over every manager: sequential
// semantics and range queries, its levels from the key range, staged
// interleavings of an insert still linking its node's upper levels while a
// remover takes the node out, allocation counts falling back as the manager
// ejects, and a lookup stalled mid-search.
//
// Runs with NUM_THREADS=2 (a library capacity of 3 threads: the main thread
// and two others), so the managers' thresholds are small (RcMapsTest.cpp
// gives them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "SkipListRCVariants.hpp"
#include "StallTestSupport.hpp"

namespace {

using namespace skip_list_rc_test;
using map_test::CanaryValue;
using map_test::make_config;
using map_test::value_for;

template <class T>
class SkipListRC : public ::testing::Test {
 protected:
  using Map = typename T::Map;
  using Access = SkipListRCTestAccess<Map>;

  void SetUp() override {
    gtc_ = make_config(4);
    map_ = T::make(gtc_.get());
    ASSERT_NE(map_, nullptr);
  }
  Map& m() { return *map_; }

  std::unique_ptr<GlobalTestConfig> gtc_;
  std::unique_ptr<Map> map_;
};

template <class T>
class SkipListRCInt : public SkipListRC<T> {};
TYPED_TEST_SUITE(SkipListRCInt, SkipVariants<int>, SkipNames);

// The allocation, interleaving and stall tests count a node type's live
// blocks from zero: each test's list stores a canary type of its own (Tag),
// which no other test of this program uses, so that what earlier lists left
// allocated or queued does not count.
template <int Tag>
struct TaggedCanary : CanaryValue {
  using CanaryValue::CanaryValue;
};

}  // namespace

template <int Tag>
struct map_test::ValueTraits<TaggedCanary<Tag>> {
  static TaggedCanary<Tag> make(int key) { return TaggedCanary<Tag>(key); }
  static bool ok(int key, const TaggedCanary<Tag>& v) { return v.intact() && v.key == key; }
};

namespace {

template <class T>
class SkipListRCCanary : public ::testing::Test {
 protected:
  // A fresh list over T's manager storing TaggedCanary<Tag>.
  template <int Tag>
  auto make() {
    configs_.push_back(make_config(4));
    return T::template with_value<TaggedCanary<Tag>>::make(configs_.back().get());
  }
  // Insert-remove cycles on fresh keys far from the live ones: every cycle
  // allocates and gives up counts, so passes run, epochs advance and batches
  // go.
  template <class Map>
  static void churn(Map& m, int cycles, int& next_key, int tid = 0) {
    using V = typename decltype(m.get(0, 0))::value_type;
    for (int i = 0; i < cycles; i++, next_key++) {
      ASSERT_TRUE(m.insert(next_key, V(next_key), tid));
      ASSERT_TRUE(m.remove(next_key, tid).has_value());
    }
  }
  // After a churn, the nodes above the `live` keys' are within the
  // manager's bound.
  template <class Map>
  static void expectFallsBack(Map& m, int64_t live, int& next_key) {
    churn(m, 3000, next_key);
    const int64_t extra = m.get_allocated() - live;
    std::printf("[ %s ] nodes above the live ones: %lld (bound %lld)\n", T::name().c_str(),
                static_cast<long long>(extra),
                static_cast<long long>(rc_maps_test::held_back_bound(T::scheme)));
    EXPECT_GE(extra, 0);
    EXPECT_LE(extra, rc_maps_test::held_back_bound(T::scheme));
  }

  std::vector<std::unique_ptr<GlobalTestConfig>> configs_;
};
TYPED_TEST_SUITE(SkipListRCCanary, SkipVariants<CanaryValue>, SkipNames);

// ---------------------------------------------------------------------------
// Interfaces, configuration and sequential semantics

TYPED_TEST(SkipListRCInt, SequentialSemanticsAndRangeQueries) {
  auto& m = this->m();
  using Stallable = RStallable<int, int>;
  EXPECT_NE(dynamic_cast<Stallable*>(static_cast<Rideable*>(&m)), nullptr);
  map_test::check_unordered_semantics<int>(&m);
  map_test::check_range_semantics<int>(&m);
  map_test::check_every_thread_index(&m, 32);
  EXPECT_EQ(m.size(), 0u);
  map_test::check_range_grid(&m);  // leaves the multiples of 3 from -51 to 51
  EXPECT_EQ(m.size(), 35u);
}

TYPED_TEST(SkipListRCInt, ManyKeysInOrderAtEveryLevel) {
  using Access = typename TestFixture::Access;
  auto& m = this->m();
  std::vector<int> keys;
  for (int k = -300; k < 300; k += 3) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(5));
  for (int k : keys) ASSERT_TRUE(m.insert(k, value_for(k), 0));
  for (int k = 0; k < static_cast<int>(keys.size()); k += 2) {
    ASSERT_TRUE(m.remove(keys[k], 1).has_value());
  }
  EXPECT_EQ(m.size(), keys.size() / 2);
  // Every level sorted, no marked node left linked by a quiescent list, each
  // upper level a subset of the one below, and level 0 the keys present.
  std::vector<int> below;
  for (int level = m.levelCount() - 1; level >= 0; level--) {
    auto at = Access::levelKeys(m, level);
    std::vector<int> ks;
    for (auto [k, marked] : at) {
      EXPECT_FALSE(marked) << "key " << k << " left marked at level " << level;
      ks.push_back(k);
    }
    EXPECT_TRUE(std::is_sorted(ks.begin(), ks.end())) << "level " << level;
    for (int k : below) EXPECT_TRUE(std::binary_search(ks.begin(), ks.end(), k));
    below = ks;
  }
  EXPECT_EQ(below.size(), keys.size() / 2);
  int len = -1;
  auto all = m.rangeQuery(INT_MIN, INT_MAX, len, 2);
  EXPECT_EQ(len, static_cast<int>(below.size()));
  for (int k : below) EXPECT_EQ(all.at(k), value_for(k));
}

// A node marked by a remover that has not searched yet: lookups and range
// queries step over it by its frozen links and leave it linked (they write
// nothing); the next update's search unlinks it from every level.
TYPED_TEST(SkipListRCInt, ReadersStepOverAMarkedNodeWithoutUnlinkingIt) {
  using Access = typename TestFixture::Access;
  auto& m = this->m();
  for (int k = 0; k < 64; k++) ASSERT_TRUE(m.insert(k, value_for(k), 0));
  auto marked = Access::nodeOf(m, 20);
  ASSERT_TRUE(Access::markNode(m, 20));
  for (int k = 0; k < 64; k++) EXPECT_EQ(m.get(k, 1).has_value(), k != 20) << "key " << k;
  int len = -1;
  auto res = m.rangeQuery(10, 30, len, 1);
  EXPECT_EQ(len, 20);
  EXPECT_EQ(res.count(20), 0u);
  for (int k = 10; k <= 30; k++) {
    if (k != 20) {
      EXPECT_EQ(res.at(k), value_for(k));
    }
  }
  EXPECT_TRUE(Access::linkedAt(m, marked.get(), 0)) << "a reader unlinked the marked node";
  EXPECT_FALSE(m.remove(20, 0).has_value()) << "the marked key is absent";
  for (int level = 0; level < m.levelCount(); level++) {
    EXPECT_FALSE(Access::linkedAt(m, marked.get(), level)) << "level " << level;
  }
  EXPECT_TRUE(m.insert(20, value_for(20), 0));
  EXPECT_EQ(m.get(20, 1), value_for(20));
  EXPECT_EQ(m.size(), 64u);
}

TYPED_TEST(SkipListRCInt, PresentKeyInsertFreesItsNodeAtOnce) {
  auto& m = this->m();
  ASSERT_TRUE(m.insert(5, value_for(5), 0));
  const int64_t before = m.get_allocated();
  for (int i = 0; i < 50; i++) EXPECT_FALSE(m.insert(5, 1000 + i, 0));
  EXPECT_EQ(m.get_allocated(), before) << "the never-published node of a failed insert";
  EXPECT_EQ(m.get(5, 0), value_for(5));
}

TYPED_TEST(SkipListRCInt, TwoThreadsRemovingOneKey) {
  map_test::check_concurrent_remove_same_key<int>(&this->m(), 50);
}

// The levels: ceil(log2(range)), between 1 and the cap; without a range the
// cap. A bad range and a thread index outside the streams are refused,
// naming the rideable as the listing does.
TYPED_TEST(SkipListRCInt, LevelsFromTheKeyRangeAndRefusals) {
  struct Case {
    const char* range;
    int levels;
  };
  for (const Case& c : {Case{"", skip_list::kMaxLevels}, Case{"1", 1}, Case{"2", 1}, Case{"8", 3},
                        Case{"9", 4}, Case{"2000000000", skip_list::kMaxLevels}}) {
    auto gtc = make_config(4);
    auto m = TypeParam::make(gtc.get(), c.range);
    EXPECT_EQ(m->levelCount(), c.levels) << "range " << c.range;
    for (int k = 0; k < 20; k++) ASSERT_TRUE(m->insert(k, value_for(k), 0));
    EXPECT_EQ(m->size(), 20u);
  }
  for (const char* bad : {"0", "-4", "abc"}) {
    auto gtc = make_config(4);
    gtc->setEnv("range", bad);
    typename TypeParam::Factory f;
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(f.build(gtc.get()), int) << bad;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(TypeParam::name()), std::string::npos) << err;
    EXPECT_NE(err.find("range"), std::string::npos) << err;
  }
  auto gtc = make_config(32);  // streams for tids 0 .. 32
  auto m = TypeParam::make(gtc.get());
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(m->insert(1, 1, 33), int);
  EXPECT_THROW(m->insert(1, 1, -1), int);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(TypeParam::name() + ": thread index 33"), std::string::npos) << err;
  EXPECT_TRUE(m->insert(1, 1, 32)) << "the extra thread's index";
}

// ---------------------------------------------------------------------------
// An insert still linking its upper levels, and a removal of its node

// The inserter stalls after linking level 0, outside any guard; a remover
// takes the node out and the other thread churns far enough for every
// manager to eject what it defers. The inserter's own count keeps the node
// alive; resuming, it links no level of the marked node. Once it lets go,
// the node is freed.
TYPED_TEST(SkipListRCCanary, InserterStalledBetweenLevelsKeepsItsNode) {
  auto list = this->template make<1>();
  auto& m = *list;
  using Map = std::remove_reference_t<decltype(m)>;
  using Access = SkipListRCTestAccess<Map>;
  using V = TaggedCanary<1>;
  for (int k : {10, 30}) ASSERT_TRUE(m.insert(k, V(k), 0));
  auto node = Access::insertBottom(m, 20, V(20), skip_list::kMaxLevels);
  ASSERT_TRUE(node);
  int next_key = 1000000;
  std::thread other([&] {
    EXPECT_TRUE(m.remove(20, 1).has_value());
    this->churn(m, 3000, next_key, 1);
  });
  other.join();
  EXPECT_TRUE(node->val.intact()) << "the node was freed under its inserter";
  EXPECT_EQ(node->key, 20);
  EXPECT_FALSE(Access::linkedAt(m, node.get(), 0));
  Access::finishInsert(m, node);
  for (int level = 0; level < m.levelCount(); level++) {
    EXPECT_FALSE(Access::linkedAt(m, node.get(), level)) << "level " << level;
  }
  EXPECT_FALSE(m.get(20, 0).has_value());
  node.clear();
  this->expectFallsBack(m, 2, next_key);
  EXPECT_EQ(m.get(10, 0)->key, 10);
}

// The inserter set its node's own link at level 1 and stalls before linking
// the node behind its predecessor there; a remover marks the node and runs
// its search (which finds nothing at level 1 to unlink); then the inserter's
// link lands, on a marked node. Its last step must unlink it again, at once:
// without it the marked node stays reachable (and allocated) until some
// later search passes it.
TYPED_TEST(SkipListRCCanary, LateLinkOfARemovedNodeIsUndoneByItsInserter) {
  auto list = this->template make<2>();
  auto& m = *list;
  using Map = std::remove_reference_t<decltype(m)>;
  using Access = SkipListRCTestAccess<Map>;
  using V = TaggedCanary<2>;
  for (int k : {10, 30}) ASSERT_TRUE(m.insert(k, V(k), 0));
  for (bool last_step : {false, true}) {
    auto node = Access::insertBottom(m, 20, V(20), 2);
    typename TypeParam::Guard guard;
    const bool linked = Access::lateLinkAtLevelOne(
        m, node,
        [&] {
          std::thread remover([&] { EXPECT_TRUE(m.remove(20, 1).has_value()); });
          remover.join();
        },
        last_step);
    ASSERT_TRUE(linked) << "the late link lands behind an unmarked predecessor";
    EXPECT_NE(Access::linkedAt(m, node.get(), 1), last_step)
        << (last_step ? "the inserter's last step left its removed node linked"
                      : "the staging did not leave the node linked at level 1");
    EXPECT_FALSE(Access::linkedAt(m, node.get(), 0));
    EXPECT_FALSE(m.get(20, 0).has_value());
    // A later search for the key unlinks it in any case.
    EXPECT_FALSE(m.remove(20, 0).has_value());
    EXPECT_FALSE(Access::linkedAt(m, node.get(), 1));
  }
  int next_key = 1000000;
  this->expectFallsBack(m, 2, next_key);
}

// ---------------------------------------------------------------------------
// Allocation counts

TYPED_TEST(SkipListRCCanary, FallsBackAfterABurstOfRemoves) {
  auto list = this->template make<3>();
  auto& m = *list;
  using Map = std::remove_reference_t<decltype(m)>;
  using Access = SkipListRCTestAccess<Map>;
  using V = TaggedCanary<3>;
  ASSERT_EQ(m.get_allocated(), 0) << "a fresh list";
  const int n = 1000, keep = 100;
  std::vector<int> keys;
  for (int k = 0; k < n; k++) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
  for (int k : keys) ASSERT_TRUE(m.insert(k, V(k), 0));
  EXPECT_EQ(m.get_allocated(), n) << "inserts free nothing";
  EXPECT_EQ(m.live_nodes(n), n);
  EXPECT_EQ(m.node_bytes(), static_cast<int64_t>(Map::manager_t::block_bytes()));
  EXPECT_GE(m.node_bytes(), static_cast<int64_t>(skip_list::kMaxLevels * sizeof(void*)))
      << "a tower of every level's links";
  // A reader pins one key's node, then the burst removes it with 899 others.
  typename Map::marked_rc_ptr pinned = Access::nodeOf(m, keys[keep]);
  ASSERT_TRUE(pinned);
  for (int i = keep; i < n; i++) ASSERT_TRUE(m.remove(keys[i], 0).has_value());
  EXPECT_EQ(m.size(), static_cast<uint64_t>(keep));
  int next_key = 1000000;
  this->churn(m, 3000, next_key);
  EXPECT_GE(m.get_allocated(), keep + 1) << "a pinned removed node";
  EXPECT_TRUE(pinned->val.intact());
  EXPECT_EQ(pinned->val.key, keys[keep]);
  pinned.clear();
  this->expectFallsBack(m, keep, next_key);
  for (int i = 0; i < keep; i++) {
    auto v = m.get(keys[i], 0);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->intact());
  }
}

TYPED_TEST(SkipListRCCanary, DestroyingTheListFreesNothing) {
  auto list = this->template make<4>();
  for (int k = 0; k < 200; k++) ASSERT_TRUE(list->insert(k, TaggedCanary<4>(k), 0));
  list.reset();
  // Another list of the node type runs enough for the manager to free what
  // it could: the destroyed list's nodes stay allocated.
  auto other = this->template make<4>();
  int next_key = 1000;
  this->expectFallsBack(*other, 200, next_key);
}

// ---------------------------------------------------------------------------
// A lookup stalled mid-search, in the style of RcMapsStallTest.cpp: the
// reader keeps its node through the removal, and what each manager holds
// back meanwhile.

constexpr int kChurn = 2000;

TYPED_TEST(SkipListRCCanary, StalledGetAnswersAsGet) {
  auto list = this->template make<6>();
  stall_test::check_hold_without_nodes<TaggedCanary<6>>(*list, 0);
  stall_test::check_matches_get<TaggedCanary<6>>(*list, 0);
}

TYPED_TEST(SkipListRCCanary, StalledReaderKeepsItsNode) {
  auto list = this->template make<6>();
  auto& m = *list;
  ASSERT_TRUE(m.insert(1, TaggedCanary<6>(1), 1));
  auto o = stall_test::run_stalled_lookup<TaggedCanary<6>>(m, 1, kChurn, 0, 1);
  EXPECT_TRUE(o.held_once);
  // The reader held key 1's node, read from an unmarked link, before the
  // removal: its lookup reports the key, read from the node after resuming.
  ASSERT_TRUE(o.got.has_value()) << "the lookup linearised before the removal lost its key";
  EXPECT_TRUE(o.got->intact()) << "the node was destroyed under the reader";
  EXPECT_EQ(o.got->key, 1);
  EXPECT_FALSE(m.get(1, 1).has_value());
  const int64_t grown = o.during - o.before;
  const int64_t left = o.after - o.before;
  std::printf("[ %s ] allocated before %lld, stalled +%lld, after +%lld\n",
              TypeParam::name().c_str(), static_cast<long long>(o.before),
              static_cast<long long>(grown), static_cast<long long>(left));
  if (TypeParam::scheme == Scheme::ebr || TypeParam::scheme == Scheme::hyaline) {
    // Nothing removed after the reader opened its guard is freed before it
    // closes it: every pair removed a node.
    EXPECT_GE(grown, kChurn) << "nodes removed during the stall were freed";
  } else {
    EXPECT_LE(grown, kChurn / 2) << "the stalled reader held back an unbounded number";
  }
  EXPECT_LE(left, kChurn / 2) << "the held nodes were not let go after the reader left";
}

}  // namespace
