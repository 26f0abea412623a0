// What an insert into the reference-counted hash maps and trees costs in
// allocations and count operations, typed over the counted class and the
// snapshot class over every manager: an insert of a present key allocates
// nothing; an insert of an absent key allocates its nodes and nothing else
// (under Hyaline a deferred decrement would be an allocation of its own) and
// leaves the count of the node it links in front of (or beside) as it found
// it; and, with threads racing on few keys, every count an insert hands over
// is given up exactly once: after the threads joined, the keys were removed
// and the manager drained, no node is left.
//
// Allocations are counted by this program's replacement of the global
// operator new, per calling thread.
//
// Runs with NUM_THREADS=32 (the racing case's oversubscribed workers).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "RcMapsVariants.hpp"
#include "stress.hpp"

namespace {
// Calls of the replaceable allocation functions by this thread.
thread_local constinit long allocations = 0;

void* counted_allocation(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_allocation(n); }
void* operator new[](std::size_t n) { return counted_allocation(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace rc_maps_test;
using map_test::CanaryValue;
using map_test::make_config;

template <class T>
class RcMapUpdate : public ::testing::Test {
 protected:
  using Map = typename T::Map;
  using Access = RcMapTestAccess<Map>;
  using manager = typename Map::manager_t;

  void SetUp() override {
    gtc_ = make_config(4);
    map_ = T::make(gtc_.get());
    ASSERT_NE(map_, nullptr);
  }

  Map& m() { return *map_; }

  std::unique_ptr<GlobalTestConfig> gtc_;
  std::unique_ptr<Map> map_;
};

// Canaries as values: a late read of a freed node shows as a dead value.
using Maps = decltype(concatTypes(HashVariants<CanaryValue, BucketLayout::padded>(),
                                  TreeVariants<CanaryValue>()));
TYPED_TEST_SUITE(RcMapUpdate, Maps, VariantNames);

TYPED_TEST(RcMapUpdate, InsertOfAPresentKeyAllocatesNothing) {
  auto& m = this->m();
  for (int k = 0; k < 30; k++) ASSERT_TRUE(m.insert(k, CanaryValue(k), 0));
  const long before = allocations;
  int refused = 0;
  for (int round = 0; round < 10; round++) {
    for (int k = 0; k < 30; k++) refused += m.insert(k, CanaryValue(-1), 0) ? 0 : 1;
  }
  const long made = allocations - before;
  EXPECT_EQ(refused, 300);
  EXPECT_EQ(made, 0) << "allocations by 300 inserts of present keys";
  for (int k = 0; k < 30; k++) EXPECT_EQ(m.get(k, 0)->key, k);
}

// Keys 100..109 first (in the hash maps one per bucket); each of 90..99 then
// goes in front of a node (the hash maps: the one of its bucket) or beside a
// leaf (the trees: under a new internal node). Afterwards every node that
// holds a key is linked exactly once, and nothing deferred holds a count of
// it: its count is that link's and the reference the check takes.
TYPED_TEST(RcMapUpdate, InsertOfAnAbsentKeyAllocatesItsNodesAndKeepsItsNeighboursCount) {
  auto& m = this->m();
  using Access = typename TestFixture::Access;
  for (int k = 100; k < 110; k++) ASSERT_TRUE(m.insert(k, CanaryValue(k), 0));
  const long before = allocations;
  int inserted = 0;
  for (int k = 90; k < 100; k++) inserted += m.insert(k, CanaryValue(k), 0) ? 1 : 0;
  const long made = allocations - before;
  EXPECT_EQ(inserted, 10);
  // A hash map's insert makes its node; a tree's a leaf and an internal node.
  const long per_insert = TypeParam::ordered ? 2 : 1;
  EXPECT_EQ(made, 10 * per_insert) << "allocations by 10 inserts of absent keys";
  for (int k = 90; k < 110; k++) {
    typename TestFixture::Map::marked_rc_ptr node;
    if constexpr (TypeParam::ordered) {
      node = Access::treeLeaf(m, k);
    } else {
      EXPECT_EQ(Access::bucketKeys(m, static_cast<int>(Access::bucketOf(m, k))),
                (std::vector<int>{k < 100 ? k : k - 10, k < 100 ? k + 10 : k}));
      node = Access::hashNode(m, k);
    }
    ASSERT_TRUE(node) << "key " << k;
    EXPECT_EQ(node.use_count(), 2u) << "the node of key " << k;
  }
}

// Few keys, nine in ten operations updates, more threads than cores:
// inserts lose their compare-and-swap often and try again with the same
// node. Afterwards the keys are removed and the manager carries out
// everything it holds: a count taken twice would keep a node; one given up
// twice would free a node early (a dead canary, a use after free under the
// sanitizers) or bring the count of live nodes below where it started.
TYPED_TEST(RcMapUpdate, RacingUpdatesLeaveNoNodeBehind) {
  using manager = typename TestFixture::manager;
  map_test::StressConfig cfg;
  cfg.key_min = 0;
  cfg.key_range = 12;
  cfg.insert_pct = 45;
  cfg.remove_pct = 45;
#if defined(ORBEL_TSAN) || defined(ORBEL_ASAN)
  cfg.base_ms = 200;
#else
  cfg.base_ms = 300;
#endif
  cfg.seed = 3;
  auto gtc = make_config(cfg.threads);
  auto m = TypeParam::make(gtc.get());
  ASSERT_NE(m, nullptr);
  // The earlier cases' maps keep their nodes; what their removes left queued
  // is carried out first, so that the count below is the one to come back to.
  manager::instance().drain_queued();
  const int64_t start = m->get_allocated();
  auto out = map_test::run_map_stress<CanaryValue>(m.get(), cfg);
  EXPECT_GT(out.successful_removes, 0);
  for (int k : out.present_keys) {
    auto v = m->remove(k, 0);
    ASSERT_TRUE(v.has_value()) << "key " << k;
    EXPECT_TRUE(v->intact() && v->key == k) << "key " << k;
  }
  EXPECT_EQ(m->size(), 0u);
  manager::instance().drain_queued();
  EXPECT_EQ(m->get_allocated(), start) << "nodes left after every key was removed";
}

}  // namespace
