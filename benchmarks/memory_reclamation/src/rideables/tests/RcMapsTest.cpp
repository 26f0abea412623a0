// Sequential semantics, staged interleavings and allocation counts of the
// reference-counted hash maps, lists and trees, typed over every variant.
//
// Runs with NUM_THREADS=2 (a library capacity of 3 threads: the main thread
// and the two removers of the same-key test), so the managers' thresholds
// are: a pass every 30 retirements (acquire_retire, EBR, IBR), an epoch every
// 30 (EBR) or 120 (IBR) allocations of a thread, a Hyaline batch handed over
// at its 7th operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "RcMapsVariants.hpp"

namespace {

using namespace rc_maps_test;
using map_test::CanaryValue;
using map_test::make_config;
using map_test::value_for;

template <class T>
class RcMap : public ::testing::Test {
 protected:
  using Map = typename T::Map;
  using Access = RcMapTestAccess<Map>;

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
class RcUnorderedMap : public RcMap<T> {};
template <class T>
class RcTree : public RcMap<T> {};
template <class T>
class RcAnyMap : public RcMap<T> {};
template <class T>
class RcList : public RcMap<T> {};
template <class T>
class RcSnapshot : public RcMap<T> {};

// Every variant, for the tests that use only the shared interface.
using AllVariants = decltype(concatTypes(UnorderedVariants<int>(), TreeVariants<int>()));

TYPED_TEST_SUITE(RcAnyMap, AllVariants, VariantNames);
TYPED_TEST_SUITE(RcUnorderedMap, UnorderedVariants<int>, VariantNames);
TYPED_TEST_SUITE(RcTree, TreeVariants<int>, VariantNames);
TYPED_TEST_SUITE(RcList, ListVariants<int>, VariantNames);
TYPED_TEST_SUITE(RcSnapshot, SnapshotVariants<int>, VariantNames);

// ---------------------------------------------------------------------------
// Interfaces and sequential semantics

TYPED_TEST(RcAnyMap, InterfacesFoundByDynamicCast) {
  Rideable* r = &this->m();
  EXPECT_NE(dynamic_cast<RetiredMonitorable*>(r), nullptr);
  EXPECT_NE((dynamic_cast<RUnorderedMap<int, int>*>(r)), nullptr);
  EXPECT_EQ((dynamic_cast<ROrderedMap<int, int>*>(r) != nullptr), TypeParam::ordered);
}

TYPED_TEST(RcAnyMap, SequentialSemantics) {
  map_test::check_unordered_semantics<int>(&this->m());
  EXPECT_EQ(this->m().size(), 0u);
}

TYPED_TEST(RcAnyMap, SizeAfterAKnownHistory) {
  auto& m = this->m();
  EXPECT_EQ(m.size(), 0u) << "a fresh map (tree sentinels never count)";
  std::vector<int> keys;
  for (int k = -40; k < 60; k++) keys.push_back(k * 7);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
  for (int k : keys) ASSERT_TRUE(m.insert(k, value_for(k), 0));
  EXPECT_EQ(m.size(), keys.size());
  for (int k : keys) ASSERT_FALSE(m.insert(k, value_for(k), 0));
  EXPECT_EQ(m.size(), keys.size()) << "failed inserts leave nothing reachable";
  for (size_t i = 0; i < keys.size(); i += 3) ASSERT_TRUE(m.remove(keys[i], 0).has_value());
  for (int k = 1000; k < 1010; k++) ASSERT_FALSE(m.remove(k, 0).has_value());
  const uint64_t removed = (keys.size() + 2) / 3;
  EXPECT_EQ(m.size(), keys.size() - removed);
  // Every surviving key in increasing order through gets.
  for (size_t i = 0; i < keys.size(); i++) {
    EXPECT_EQ(m.get(keys[i], 0).has_value(), i % 3 != 0) << "key " << keys[i];
  }
}

TYPED_TEST(RcAnyMap, KeyZeroAndNegativeKeysAreOrdinary) {
  auto& m = this->m();
  EXPECT_FALSE(m.get(0, 0).has_value()) << "the tree's sentinels carry key 0 but are no entry";
  EXPECT_FALSE(m.remove(0, 0).has_value());
  ASSERT_TRUE(m.insert(0, value_for(0), 0));
  ASSERT_TRUE(m.insert(-1, value_for(-1), 0));
  ASSERT_TRUE(m.insert(INT_MIN, value_for(INT_MIN), 0));
  ASSERT_TRUE(m.insert(INT_MAX, value_for(INT_MAX), 0));
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.get(0, 0), value_for(0));
  EXPECT_EQ(m.remove(0, 0), value_for(0));
  EXPECT_FALSE(m.get(0, 0).has_value());
  EXPECT_EQ(m.get(-1, 0), value_for(-1));
  EXPECT_EQ(m.get(INT_MIN, 0), value_for(INT_MIN));
  EXPECT_EQ(m.get(INT_MAX, 0), value_for(INT_MAX));
  EXPECT_EQ(m.size(), 3u);
}

TYPED_TEST(RcAnyMap, PresentKeyInsertFreesItsNodeAtOnce) {
  auto& m = this->m();
  ASSERT_TRUE(m.insert(5, value_for(5), 0));
  const int64_t before = m.get_allocated();
  for (int i = 0; i < 50; i++) EXPECT_FALSE(m.insert(5, 1000 + i, 0));
  EXPECT_EQ(m.get_allocated(), before) << "the never-published node of a failed insert";
  EXPECT_EQ(m.get(5, 0), value_for(5));
}

TYPED_TEST(RcAnyMap, ThreadIndexOfTheExtraLaunchThreadIsAccepted) {
  // task_num is 32 for a launch of 32 workers, and the launch's extra thread
  // then has index 32.
  auto gtc = make_config(32);
  auto m = TypeParam::make(gtc.get());
  EXPECT_TRUE(m->insert(3, value_for(3), 32));
  EXPECT_EQ(m->get(3, 32), value_for(3));
  EXPECT_EQ(m->remove(3, 31), value_for(3));
}

TYPED_TEST(RcAnyMap, TwoThreadsRemovingOneKey) {
  map_test::check_concurrent_remove_same_key<int>(&this->m(), 50);
}

// A reader holds a snapshot of a node (inside its guard) while another thread
// removes the key and runs enough further updates for its passes, epochs and
// batches to go: the node must stay readable until the reader lets go.
TYPED_TEST(RcSnapshot, HeldSnapshotKeepsARemovedNodeAlive) {
  using Access = typename TestFixture::Access;
  auto& m = this->m();
  for (int k = 0; k < 20; k++) ASSERT_TRUE(m.insert(k, value_for(k), 0));
  {
    typename TypeParam::Guard guard;
    auto snap = Access::snapshotOf(m, 7);
    ASSERT_TRUE(snap);
    std::thread remover([&] {
      EXPECT_EQ(m.remove(7, 1), value_for(7));
      for (int i = 0; i < 3000; i++) {
        EXPECT_TRUE(m.insert(100000 + i, value_for(i), 1));
        EXPECT_TRUE(m.remove(100000 + i, 1).has_value());
      }
    });
    remover.join();
    EXPECT_FALSE(m.get(7, 0).has_value());
    EXPECT_EQ(snap->key, 7) << "the removed node was freed under the reader";
    EXPECT_EQ(snap->val, value_for(7));
  }
  EXPECT_EQ(m.size(), 19u);
}

// ---------------------------------------------------------------------------
// Hash maps and lists

TYPED_TEST(RcUnorderedMap, BucketCountAndBucketChoice) {
  using Access = typename TestFixture::Access;
  auto& m = this->m();
  const int buckets = TypeParam::shape == Shape::hash ? kBuckets : 1;
  ASSERT_EQ(Access::buckets(m), buckets);
  // The factory honoured "buckets": 8-byte heads side by side, or a 128-byte
  // cell each.
  EXPECT_EQ(Access::headStride(m), TypeParam::layout == BucketLayout::compact ? 8u : 128u);
  map_test::check_bucket_spread<int>(&m, buckets);
  if (TypeParam::shape != Shape::hash) return;
  // The key sign-extended to 64 bits, unsigned remainder: -1 is
  // 18446744073709551615, which is 5 modulo 10.
  struct Case {
    int key;
    int bucket;
  };
  for (Case c : {Case{-1, 5}, Case{0, 0}, Case{9, 9}, Case{10, 0}, Case{-10, 6}, Case{INT_MIN, 8},
                 Case{INT_MAX, 7}}) {
    EXPECT_EQ(Access::bucketOf(m, c.key), static_cast<uint64_t>(c.bucket)) << "key " << c.key;
    ASSERT_TRUE(m.insert(c.key, value_for(c.key), 0));
    auto keys = Access::bucketKeys(m, c.bucket);
    EXPECT_NE(std::find(keys.begin(), keys.end(), c.key), keys.end()) << "key " << c.key;
  }
}

TYPED_TEST(RcUnorderedMap, BucketsStaySorted) {
  using Access = typename TestFixture::Access;
  auto& m = this->m();
  std::vector<int> keys;
  for (int k = -50; k < 50; k++) keys.push_back(k * 3);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(9));
  for (int k : keys) ASSERT_TRUE(m.insert(k, value_for(k), 0));
  for (int i = 0; i < Access::buckets(m); i++) {
    auto in_bucket = Access::bucketKeys(m, i);
    EXPECT_TRUE(std::is_sorted(in_bucket.begin(), in_bucket.end())) << "bucket " << i;
    EXPECT_EQ(std::adjacent_find(in_bucket.begin(), in_bucket.end()), in_bucket.end());
  }
}

// A remover that set the mark and stalled before unlinking: the key is gone
// for everybody else, the next search through it unlinks the node, and a new
// insert of the key succeeds.
TYPED_TEST(RcUnorderedMap, MarkedNodeIsHelpedOut) {
  using Access = typename TestFixture::Access;
  auto& m = this->m();
  const int b = TypeParam::shape == Shape::hash ? kBuckets : 1;
  // Three keys of one bucket: 1, 1 + b, 1 + 2b.
  for (int k : {1, 1 + b, 1 + 2 * b}) ASSERT_TRUE(m.insert(k, value_for(k), 0));
  ASSERT_TRUE(Access::markHashNode(m, 1 + b));
  const uint64_t idx = Access::bucketOf(m, 1);
  EXPECT_EQ(Access::bucketKeys(m, static_cast<int>(idx)).size(), 3u) << "still linked";
  EXPECT_EQ(m.size(), 3u) << "size counts marked nodes still linked";
  EXPECT_FALSE(m.remove(1 + b, 0).has_value()) << "the stalled remover owns the value";
  auto keys = Access::bucketKeys(m, static_cast<int>(idx));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), 1 + b), 0) << "unlinked by the search";
  EXPECT_EQ(m.get(1 + 2 * b, 0), value_for(1 + 2 * b));
  EXPECT_TRUE(m.insert(1 + b, 77, 0));
  EXPECT_EQ(m.get(1 + b, 0), 77);
  EXPECT_EQ(m.size(), 3u);

  // A marked last node of the bucket (null successor with the mark) is helped
  // out by a get of a larger key.
  ASSERT_TRUE(Access::markHashNode(m, 1 + 2 * b));
  EXPECT_FALSE(m.get(1 + 3 * b, 0).has_value());
  keys = Access::bucketKeys(m, static_cast<int>(idx));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), 1 + 2 * b), 0);
  EXPECT_FALSE(m.get(1 + 2 * b, 0).has_value());
}

TYPED_TEST(RcList, SizeOfALongListDoesNotRecurse) {
  auto& m = this->m();
  const int n = 150000;
  // Descending keys go in at the head: each insert is O(1).
  for (int k = n; k > 0; k--) ASSERT_TRUE(m.insert(k, k, 0));
  EXPECT_EQ(m.size(), static_cast<uint64_t>(n));
}

// ---------------------------------------------------------------------------
// Trees

TYPED_TEST(RcTree, RangeQueries) { map_test::check_range_semantics<int>(&this->m()); }

TYPED_TEST(RcTree, RangeQueryOfThreeKeys) {
  auto& m = this->m();
  int len = -1;
  EXPECT_TRUE(m.rangeQuery(1, 100, len, 0).empty());
  EXPECT_EQ(len, 0) << "empty tree";
  for (int k : {5, 3, 8}) ASSERT_TRUE(m.insert(k, value_for(k), 0));
  EXPECT_EQ(m.size(), 3u);
  len = -1;
  auto res = m.rangeQuery(3, 5, len, 0);
  EXPECT_EQ(res, (std::map<int, int>{{3, value_for(3)}, {5, value_for(5)}}));
  EXPECT_EQ(len, 2);
  len = -1;
  EXPECT_TRUE(m.rangeQuery(6, 7, len, 0).empty());
  EXPECT_EQ(len, 0);
  len = 99;
  EXPECT_TRUE(m.rangeQuery(5, 3, len, 0).empty());
  EXPECT_EQ(len, 99) << "a reversed range leaves len untouched";
}

TYPED_TEST(RcTree, RangeQueryOverManyKeysInOrder) {
  auto& m = this->m();
  std::vector<int> keys;
  for (int k = -500; k < 500; k += 2) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(5));
  for (int k : keys) ASSERT_TRUE(m.insert(k, value_for(k), 0));
  for (auto [lo, hi] : {std::pair{-500, 499}, std::pair{-3, 3}, std::pair{101, 101},
                        std::pair{100, 100}, std::pair{INT_MIN, -499}, std::pair{497, INT_MAX}}) {
    int len = -1;
    auto res = m.rangeQuery(lo, hi, len, 0);
    std::map<int, int> want;
    for (int k : keys) {
      if (k >= lo && k <= hi) want.emplace(k, value_for(k));
    }
    EXPECT_EQ(res, want) << "[" << lo << ", " << hi << "]";
    EXPECT_EQ(len, static_cast<int>(want.size()));
  }
}

// A remover that flagged the edge to its leaf and stalled: it owns the value.
// Another remove of the key helps to splice the leaf out and returns nothing.
TYPED_TEST(RcTree, FlaggedLeafIsHelpedOutByRemove) {
  using Access = typename TestFixture::Access;
  auto& m = this->m();
  for (int k : {5, 3, 8, 4}) ASSERT_TRUE(m.insert(k, value_for(k), 0));
  ASSERT_TRUE(Access::flagTreeLeaf(m, 4));
  EXPECT_FALSE(m.remove(4, 0).has_value()) << "the stalled remover owns the value";
  EXPECT_FALSE(m.get(4, 0).has_value());
  EXPECT_FALSE(Access::treeLeaf(m, 4)) << "spliced out";
  EXPECT_EQ(m.size(), 3u);
  for (int k : {3, 5, 8}) EXPECT_EQ(m.get(k, 0), value_for(k));
  EXPECT_TRUE(m.insert(4, 44, 0));
  EXPECT_EQ(m.get(4, 0), 44);
  int len = 0;
  EXPECT_EQ(m.rangeQuery(0, 10, len, 0).size(), 4u);
}

// A remover whose splice failed searches again and splices only if the
// search ends at the leaf it flagged and holds. Staged on keys 5, 3, 8, 4:
// the remover's leaf is leaf 4 itself, flagged; or an earlier leaf 4, cut
// out since (the remover's reference keeps its block) and replaced by a new
// leaf 4, flagged by another remover or not. Splicing at the new leaf would
// cut out a leaf nobody removed (its sibling, behind an unflagged edge).
TYPED_TEST(RcTree, FailedSpliceRetriesOnlyAtItsOwnFlaggedLeaf) {
  using Access = typename TestFixture::Access;
  struct Case {
    const char* what;
    bool replaced;  // the remover's leaf was cut out and 4 inserted again
    bool flag_new;  // the new leaf 4 is flagged by another remover
    bool spliced;   // the pass cuts out leaf 4
  };
  const Case cases[] = {{"its own flagged leaf, still linked", false, false, true},
                        {"a new leaf behind an unflagged edge", true, false, false},
                        {"another remover's flag on a new leaf", true, true, false}};
  for (const Case& c : cases) {
    auto gtc = make_config(4);
    auto map = TypeParam::make(gtc.get());
    auto& m = *map;
    for (int k : {5, 3, 8, 4}) ASSERT_TRUE(m.insert(k, value_for(k), 0));
    auto remover_leaf = Access::treeLeaf(m, 4);
    ASSERT_TRUE(remover_leaf);
    if (c.replaced) {
      ASSERT_TRUE(m.remove(4, 1).has_value());
      ASSERT_TRUE(m.insert(4, 44, 1));
      ASSERT_NE(Access::treeLeaf(m, 4).get(), remover_leaf.get());
      if (c.flag_new) {
        ASSERT_TRUE(Access::flagTreeLeaf(m, 4));
      }
    } else {
      ASSERT_TRUE(Access::flagTreeLeaf(m, 4));
    }

    EXPECT_TRUE(Access::finishRemoval(m, 4, remover_leaf, 2)) << c.what;

    for (int k : {3, 5, 8}) EXPECT_EQ(m.get(k, 0), value_for(k)) << c.what << ": " << k;
    if (c.spliced) {
      EXPECT_FALSE(Access::treeLeaf(m, 4)) << c.what;
      EXPECT_EQ(m.size(), 3u) << c.what;
    } else {
      // Untouched: the new leaf and its edge as staged.
      EXPECT_TRUE(Access::treeLeaf(m, 4)) << c.what;
      EXPECT_EQ(Access::treeLeafFlagged(m, 4), c.flag_new) << c.what;
      EXPECT_EQ(m.size(), 4u) << c.what;
    }
  }
}

// An insert whose leaf is flagged helps the removal, then inserts.
TYPED_TEST(RcTree, FlaggedLeafIsHelpedOutByInsert) {
  using Access = typename TestFixture::Access;
  auto& m = this->m();
  ASSERT_TRUE(m.insert(10, value_for(10), 0));
  ASSERT_TRUE(Access::flagTreeLeaf(m, 10));
  EXPECT_TRUE(m.insert(11, value_for(11), 0));
  EXPECT_FALSE(Access::treeLeaf(m, 10));
  EXPECT_EQ(m.get(11, 0), value_for(11));
  EXPECT_EQ(m.size(), 1u);
  // The same with the flagged leaf as the sibling of the insert's leaf.
  ASSERT_TRUE(m.insert(20, value_for(20), 0));
  ASSERT_TRUE(Access::flagTreeLeaf(m, 20));
  EXPECT_TRUE(m.insert(12, value_for(12), 0));
  EXPECT_TRUE(m.insert(21, value_for(21), 0));
  EXPECT_FALSE(m.get(20, 0).has_value());
  EXPECT_FALSE(Access::treeLeaf(m, 20));
  EXPECT_EQ(m.size(), 3u);
}

TYPED_TEST(RcTree, ThreadIndexOutsideTheRecordsIsRefused) {
  auto gtc = make_config(4);  // task_num 32: records for 0 .. 32
  auto m = TypeParam::make(gtc.get());
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(m->insert(1, 1, 33), int);
  EXPECT_THROW(m->get(1, -1), int);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thread index 33"), std::string::npos) << err;
  EXPECT_TRUE(m->insert(1, 1, 0)) << "the map is still usable";
}

// ---------------------------------------------------------------------------
// Allocation counts
//
// These tests store CanaryValue, so their node types are used by no other test
// of this program: the manager's count of live blocks starts at 0 and counts
// exactly what the test allocated.
//
// The bound tested after the removes and the further operations, in nodes
// above those of the live keys and sentinels, with n = NUM_THREADS + 1 = 3
// library threads and a pass threshold T = max(30, 2n) = 30 retirements:
//   acquire_retire (RC, HP):  2T                  =  60
//   epoch-based (EBR):        2T + 2 * 10n        = 120
//   interval-based (IBR):     2T + 2 * 40n        = 300
//   Hyaline:                  2T + 2 * (2n + 1)   =  74
// that is, what two pass thresholds plus two epochs' worth of one thread's
// allocations (or two batches) can hold back.

template <class T>
class RcAllocated : public RcMap<T> {
 protected:
  // The map's value type (CanaryValue or ListCanary).
  using V = typename decltype(std::declval<typename T::Map&>().get(0, 0))::value_type;

  // Nodes of a quiescent map with `live` keys: one per key in the hash maps;
  // a leaf and an internal node per key plus five sentinels in the trees.
  static int64_t nodesFor(int64_t live) { return T::ordered ? 2 * live + 5 : live; }

  static int64_t bound() { return held_back_bound(T::scheme); }

  // Insert-remove cycles on fresh keys far from the live ones: every cycle
  // allocates and retires, so passes run, epochs advance and batches go.
  void churn(typename T::Map& m, int cycles, int& next_key) {
    for (int i = 0; i < cycles; i++, next_key++) {
      ASSERT_TRUE(m.insert(next_key, V(next_key), 0));
      ASSERT_TRUE(m.remove(next_key, 0).has_value());
    }
  }
};

// The lists store ListCanary and the compact hash maps CompactCanary, so
// that they and the padded hash maps (the same classes) have node types of
// their own: these tests count a node type's live blocks from zero.
struct ListCanary : CanaryValue {
  using CanaryValue::CanaryValue;
};
struct CompactCanary : CanaryValue {
  using CanaryValue::CanaryValue;
};
using AllCanaryVariants = decltype(concatTypes(
    UnorderedVariants<CanaryValue, ListCanary, CompactCanary>(), TreeVariants<CanaryValue>()));
TYPED_TEST_SUITE(RcAllocated, AllCanaryVariants, VariantNames);

TYPED_TEST(RcAllocated, FallsBackAfterABurstOfRemoves) {
  auto& m = this->m();
  ASSERT_EQ(m.get_allocated(), this->nodesFor(0)) << "a fresh map";
  const int n = 1000, keep = 100;
  std::vector<int> keys;
  for (int k = 0; k < n; k++) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
  using V = typename TestFixture::V;
  for (int k : keys) ASSERT_TRUE(m.insert(k, V(k), 0));
  EXPECT_EQ(m.get_allocated(), this->nodesFor(n)) << "inserts free nothing";
  // The map's own account of its live nodes, which the workload subtracts,
  // and the size of one block: the counted object, with its birth epoch
  // under the interval manager.
  EXPECT_EQ(m.live_nodes(n), this->nodesFor(n));
  EXPECT_EQ(m.live_nodes(0), this->nodesFor(0));
  EXPECT_EQ(m.node_bytes(), static_cast<int64_t>(TypeParam::Map::manager_t::block_bytes()));
  EXPECT_GE(m.node_bytes(), static_cast<int64_t>(sizeof(int) + 2 * sizeof(void*)))
      << "a key, a value and at least one link, with the counts";

  // A reader pins one key's node, then the burst removes it with 899 others.
  using Access = typename TestFixture::Access;
  const int pinned_key = keys[keep];
  typename TestFixture::Map::marked_rc_ptr pinned;
  if constexpr (TypeParam::ordered) {
    pinned = Access::treeLeaf(m, pinned_key);
  } else {
    pinned = Access::hashNode(m, pinned_key);
  }
  ASSERT_TRUE(pinned);
  for (int i = keep; i < n; i++) ASSERT_TRUE(m.remove(keys[i], 0).has_value());
  EXPECT_GE(m.get_allocated(), this->nodesFor(keep) + 1);
  EXPECT_EQ(m.size(), static_cast<uint64_t>(keep));

  int next_key = 1000000;
  this->churn(m, 3000, next_key);
  // The pinned node is still allocated and intact.
  EXPECT_GE(m.get_allocated(), this->nodesFor(keep) + 1) << "a pinned removed node";
  EXPECT_TRUE(pinned->val.intact());
  EXPECT_EQ(pinned->val.key, pinned_key);

  pinned.clear();
  this->churn(m, 3000, next_key);
  const int64_t extra = m.get_allocated() - this->nodesFor(keep);
  std::printf("[ %s ] nodes above the live ones: %lld (bound %lld)\n",
              VariantNames::GetName<TypeParam>(0).c_str(), static_cast<long long>(extra),
              static_cast<long long>(this->bound()));
  EXPECT_GE(extra, 0);
  EXPECT_LE(extra, this->bound());
  for (int i = 0; i < keep; i++) {
    auto v = m.get(keys[i], 0);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->intact());
  }
}

TYPED_TEST(RcAllocated, DestroyingTheMap) {
  int next_key = 0;
  {
    auto& m = this->m();
    for (int k = 0; k < 200; k++) ASSERT_TRUE(m.insert(k, typename TestFixture::V(k), 0));
  }
  const int64_t before = this->map_->get_allocated();
  this->map_.reset();
  auto gtc = make_config(4);
  auto other = TypeParam::make(gtc.get());
  if (std::is_same_v<typename TypeParam::Map, TreeRC<CanaryValue>>) {
    // The counted tree gives up its sentinels' counts: the manager frees the
    // whole tree, one level per pass, as other operations run.
    this->churn(*other, 3000, next_key);
    const int64_t extra = other->get_allocated() - this->nodesFor(0);
    EXPECT_GE(extra, 0);
    EXPECT_LE(extra, this->bound());
  } else {
    // The other maps free nothing when destroyed: the nodes stay allocated.
    EXPECT_EQ(other->get_allocated(), before + this->nodesFor(0));
  }
}

// ---------------------------------------------------------------------------
// Factories

TEST(RcMapFactories, HashFactoriesRefuseAMissingOrBadPrefill) {
  struct Case {
    const char* prefill;  // nullptr: not set
    const char* says;
  };
  const Case cases[] = {{nullptr, "not set"},
                        {"", "not set"},
                        {"abc", "must be a whole number of at least 1, not \"abc\""},
                        {"12x", "must be a whole number of at least 1, not \"12x\""},
                        {"0", "must be a whole number of at least 1, not \"0\""},
                        {"-3", "must be a whole number of at least 1, not \"-3\""}};
  for (const Case& c : cases) {
    auto gtc = make_config(4);
    if (c.prefill != nullptr) gtc->setEnv("prefill", c.prefill);
    SortedUnorderedMapRCFactory<int, int> rc;
    SortedUnorderedMapRCSSFactory<int, int, acquire_retire_ebr> ss;
    for (RideableFactory* f :
         {static_cast<RideableFactory*>(&rc), static_cast<RideableFactory*>(&ss)}) {
      ::testing::internal::CaptureStderr();
      EXPECT_THROW(f->build(gtc.get()), int) << (c.prefill ? c.prefill : "(unset)");
      std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("prefill"), std::string::npos) << err;
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
      EXPECT_NE(err.find("-d prefill="), std::string::npos) << "says how to set it: " << err;
    }
  }
  SortedUnorderedMapRCFactory<int, int> rc;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(rc.build(nullptr), int);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("prefill"), std::string::npos);
}

// An unknown "buckets" layout is refused by every hash-map and list factory,
// with a message naming the key and the value.
TEST(RcMapFactories, FactoriesRefuseAnUnknownBucketLayout) {
  SortedUnorderedMapRCFactory<int, int> rc;
  SortedUnorderedMapRCSSFactory<int, int, acquire_retire_ebr> ss;
  LinkListRCFactory<int, int> list_rc;
  LinkListRCSSFactory<int, int, acquire_retire_hyaline> list_ss;
  for (const char* bad : {"Compact", "dense", "8", "padded,compact"}) {
    auto gtc = make_config(4, {{"prefill", "10"}, {"buckets", bad}});
    for (RideableFactory* f :
         {static_cast<RideableFactory*>(&rc), static_cast<RideableFactory*>(&ss),
          static_cast<RideableFactory*>(&list_rc), static_cast<RideableFactory*>(&list_ss)}) {
      ::testing::internal::CaptureStderr();
      EXPECT_THROW(f->build(gtc.get()), int) << bad;
      std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("the setting \"buckets\""), std::string::npos) << err;
      EXPECT_NE(err.find(std::string("not \"") + bad + "\""), std::string::npos) << err;
    }
  }
}

TEST(RcMapFactories, ListFactoriesIgnorePrefill) {
  auto gtc = make_config(4);
  gtc->setEnv("prefill", "not a number");
  LinkListRCFactory<int, int> rc;
  LinkListRCSSFactory<int, int, acquire_retire_hyaline> ss;
  for (RideableFactory* f :
       {static_cast<RideableFactory*>(&rc), static_cast<RideableFactory*>(&ss)}) {
    std::unique_ptr<Rideable> r(f->build(gtc.get()));
    auto* m = dynamic_cast<RUnorderedMap<int, int>*>(r.get());
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->insert(1, 2, 0));
    EXPECT_EQ(m->get(1, 0), 2);
  }
}

TEST(RcMapFactories, HashFactoryTakesItsBucketsFromPrefill) {
  auto gtc = make_config(4, {{"prefill", "500"}});
  SortedUnorderedMapRCSSFactory<int, int, acquire_retire> f;
  std::unique_ptr<Rideable> r(f.build(gtc.get()));
  auto* m = dynamic_cast<SortedUnorderedMapRCSS<int, int, acquire_retire>*>(r.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(RcMapTestAccess<std::remove_reference_t<decltype(*m)>>::buckets(*m), 500);
}

TEST(RcMapConstruction, TreeWithoutConfigurationAndItsAnnouncement) {
  ::testing::internal::CaptureStdout();
  std::unique_ptr<NatarajanTreeRC<int, int>> rc(new NatarajanTreeRC<int, int>(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "constructing NatarajanTreeRC\n");
  ::testing::internal::CaptureStdout();
  std::unique_ptr<NatarajanTreeRCSS<int, int, acquire_retire>> ss(
      new NatarajanTreeRCSS<int, int, acquire_retire>(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // 256 thread slots without a configuration, one more for the extra thread.
  EXPECT_TRUE(rc->insert(1, 1, 256));
  EXPECT_TRUE(ss->insert(1, 1, 256));
  EXPECT_THROW(ss->insert(1, 1, 257), int);
}

TEST(RcMapConstruction, HashMapRefusesZeroBuckets) {
  ::testing::internal::CaptureStderr();
  EXPECT_THROW((SortedUnorderedMapRC<int, int>(nullptr, 0)), int);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("at least 1"), std::string::npos);
}

}  // namespace
