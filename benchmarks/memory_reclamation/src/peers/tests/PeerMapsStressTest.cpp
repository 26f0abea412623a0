// Concurrent stress of every peer map with per-key accounting (more threads
// than cores, the launch's extra thread included): afterwards each key's
// presence equals its successful inserts minus its successful removes, no
// operation returned a foreign value, and once the scheme is drained the
// live-node count is what the map holds (the RCU schemes), or at least that
// (the hazard-pointer schemes, which leave an exited thread's retired nodes
// for a later thread).
#include <gtest/gtest.h>

#include <memory>

#include "MapTestSupport.hpp"
#include "PeerMapCases.hpp"

namespace {

template <class C>
class PeerMapStressTest : public ::testing::Test {};
TYPED_TEST_SUITE(PeerMapStressTest, peer_test::AllPeers, peer_test::PeerNames);

TYPED_TEST(PeerMapStressTest, EveryKeyEndsAsItsInsertsAndRemovesSay) {
  map_test::StressConfig cfg;
  // Few buckets, so that the hash tables' chains are long and contended.
  auto gtc = map_test::make_config(cfg.threads, {{"prefill", "8"}});
  typename TypeParam::Factory factory;
  std::unique_ptr<typename TypeParam::Map> m(factory.build(gtc.get()));
  TypeParam::drain();
  const int64_t base = m->get_allocated();

  map_test::StressOutcome out = map_test::run_map_stress<int>(m.get(), cfg);
  EXPECT_GT(out.successful_removes, 0) << "the stress removed nothing";

  // Every worker has exited (and left the library); the drain frees what is
  // retired and no longer protected.
  TypeParam::drain();
  const int64_t live = m->get_allocated() - base;
  const int64_t held = static_cast<int64_t>(out.present_keys.size()) * TypeParam::kNodesPerKey;
  EXPECT_GE(live, held) << "fewer live nodes than keys in the map";
  if (TypeParam::kDrainFreesEverything) {
    EXPECT_EQ(live, held) << "retired nodes were not freed after the drain";
  }
}

}  // namespace
