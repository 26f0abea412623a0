// Sequential and two-thread checks of every peer map, as for our maps: the
// interfaces the workloads look for, the map semantics, the live-node count
// through the libraries' allocator and disposal hooks, the bucket count taken
// from "prefill", and two threads removing one key.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MapTestSupport.hpp"
#include "PeerMapCases.hpp"

namespace {

using map_test::make_config;

template <class C>
class PeerMapTest : public ::testing::Test {
 protected:
  using Map = typename C::Map;

  std::unique_ptr<Map> build(const std::vector<std::pair<std::string, std::string>>& env = {
                                 {"prefill", "64"}}) {
    gtc = make_config(4, env);
    typename C::Factory factory;
    return std::unique_ptr<Map>(factory.build(gtc.get()));
  }

  std::unique_ptr<GlobalTestConfig> gtc;
};
TYPED_TEST_SUITE(PeerMapTest, peer_test::AllPeers, peer_test::PeerNames);

TYPED_TEST(PeerMapTest, HasTheInterfacesTheWorkloadsLookFor) {
  auto m = this->build();
  Rideable* r = m.get();
  EXPECT_NE(dynamic_cast<RetiredMonitorable*>(r), nullptr);
  using IntMap = RUnorderedMap<int, int>;
  using OrderedIntMap = ROrderedMap<int, int>;
  EXPECT_NE(dynamic_cast<IntMap*>(r), nullptr);
  // libcds answers no range query on its trees, and the hash tables have no
  // order: a workload with range queries refuses every peer.
  EXPECT_EQ(dynamic_cast<OrderedIntMap*>(r), nullptr);
}

TYPED_TEST(PeerMapTest, KeepsTheMapSemantics) {
  auto m = this->build();
  map_test::check_unordered_semantics<int>(m.get());
}

TYPED_TEST(PeerMapTest, CountsTheNodesOfAQuiescentMap) {
  auto m = this->build();
  for (int k = 0; k < 10; k++) ASSERT_TRUE(m->insert(k * 7, k, 0));
  // The tree has no traversal and reports 0, as our tracker-based maps do.
  EXPECT_EQ(m->size(), TypeParam::kTree ? 0u : 10u);
}

TYPED_TEST(PeerMapTest, LiveNodesFollowInsertsRemovesAndFrees) {
  auto m = this->build();
  const int per_key = TypeParam::kNodesPerKey;
  TypeParam::drain();
  const int64_t base = m->get_allocated();
  for (int k = 0; k < 100; k++) ASSERT_TRUE(m->insert(k, map_test::value_for(k), 0));
  EXPECT_EQ(m->get_allocated() - base, 100 * per_key) << "one count per inserted key";
  // A refused insert frees what it allocated at once.
  for (int k = 0; k < 100; k += 10) ASSERT_FALSE(m->insert(k, 0, 0));
  EXPECT_EQ(m->get_allocated() - base, 100 * per_key) << "a refused insert kept a node";
  for (int k = 0; k < 100; k += 2) ASSERT_TRUE(m->remove(k, 0).has_value());
  // Removed nodes count until their scheme frees them.
  const int64_t after_removes = m->get_allocated() - base;
  EXPECT_GE(after_removes, 50 * per_key);
  EXPECT_LE(after_removes, 100 * per_key);
  TypeParam::drain();
  EXPECT_EQ(m->get_allocated() - base, 50 * per_key) << "retired nodes were not freed";
  for (int k = 1; k < 100; k += 2) {
    auto v = m->get(k, 0);
    ASSERT_TRUE(v.has_value()) << k;
    EXPECT_TRUE(map_test::value_matches(k, *v)) << k;
  }
  // Deleting the map frees (or retires, then the drain frees) every node.
  m.reset();
  TypeParam::drain();
  EXPECT_EQ(peers::NodeCount<typename TypeParam::Map::count_tag>::live(), base);
}

TYPED_TEST(PeerMapTest, TakesItsBucketCountFromPrefill) {
  if constexpr (!TypeParam::kHash) {
    // Lists and trees read no key: they build without "prefill".
    auto m = this->build({});
    EXPECT_TRUE(m->insert(1, 1, 0));
  } else {
    struct Case {
      const char* prefill;
      std::size_t buckets;
    };
    // "prefill" rounded up to a power of two; libcds makes at least two.
    const std::size_t least = TypeParam::kLibcds ? 2 : 1;
    for (const Case& c : {Case{"1", 1}, Case{"2", 2}, Case{"64", 64}, Case{"100", 128},
                          Case{"100000", 131072}, Case{"+5", 8}}) {
      auto m = this->build({{"prefill", c.prefill}});
      EXPECT_EQ(m->bucketCount(), std::max(c.buckets, least)) << "prefill " << c.prefill;
      map_test::check_bucket_spread<int>(m.get(), static_cast<int>(c.buckets));
    }
  }
}

TYPED_TEST(PeerMapTest, RefusesAPrefillThatGivesNoBucketCount) {
  if constexpr (!TypeParam::kHash) {
    // Lists and trees do not read the key, whatever it holds.
    auto m = this->build({{"prefill", "abc"}});
    EXPECT_TRUE(m->insert(1, 1, 0));
  } else {
    for (const char* bad : {"", "abc", "0", "-3", "12x", "1073741825", "99999999999"}) {
      testing::internal::CaptureStderr();
      EXPECT_THROW(this->build({{"prefill", bad}}), int) << "prefill \"" << bad << "\"";
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("prefill"), std::string::npos) << err;
    }
  }
}

TYPED_TEST(PeerMapTest, TwoThreadsRemovingOneKeyGetItOnce) {
  auto m = this->build();
  map_test::check_concurrent_remove_same_key<int>(m.get(), 300);
}

TEST(CdsRuntimeTest, RefusesMoreThreadsThanItsHazardPointersWereMadeFor) {
  auto gtc = make_config(4);
  peers::CdsMichaelList<peers::CdsHP> list(gtc.get());
  const std::size_t capacity = peers::CdsRuntime::require(1).threadCapacity();
  EXPECT_GE(capacity, peers::CdsRuntime::kDefaultThreads);
  testing::internal::CaptureStderr();
  EXPECT_THROW(peers::CdsRuntime::require(capacity + 1), int);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("hazard pointers"), std::string::npos) << err;
}

}  // namespace
