// Stalled lookups in the peer maps: a reader held still inside stalledGet
// keeps the node it found (libcds's hazard pointers guard it; an RCU
// read-side section keeps it and every node removed meanwhile), so the
// lookup finishes with the node's value after another thread removed the key
// and ran many further updates. Under hazard pointers a scan by the writer
// during the stall frees all but the few guarded nodes; under the RCU schemes
// nothing removed during the stall is freed until the reader resumes, and a
// drain afterwards frees it all.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MapTestSupport.hpp"
#include "PeerMapCases.hpp"
#include "StallTestSupport.hpp"

namespace {

using map_test::make_config;

template <class C>
class PeerStall : public ::testing::Test {
 protected:
  using Map = typename C::Map;
  // libcds's hazard-pointer schemes; the other cases are RCU.
  static constexpr bool kHazard = C::kLibcds && !C::kDrainFreesEverything;
  // libcds's buffered RCU: a writer whose retire buffer (256 entries) fills
  // waits for a grace period, which the stalled reader holds back, so the
  // churn during the stall stays well below the buffer.
  static constexpr bool kBlockingRcu = C::kLibcds && C::kDrainFreesEverything;
  static constexpr int kChurn = kBlockingRcu ? 20 : 2000;
  // Nodes a reader's guards can pin: at most one per hazard pointer.
  static constexpr int64_t kGuarded = peers::CdsRuntime::kHazardPointers;

  std::unique_ptr<Map> build() {
    gtc = make_config(4, {{"prefill", "64"}});
    typename C::Factory factory;
    return std::unique_ptr<Map>(factory.build(gtc.get()));
  }

  std::unique_ptr<GlobalTestConfig> gtc;
};
TYPED_TEST_SUITE(PeerStall, peer_test::AllPeers, peer_test::PeerNames);

TYPED_TEST(PeerStall, InterfaceFoundByDynamicCast) {
  auto m = this->build();
  using Stallable = RStallable<int, int>;
  EXPECT_NE(dynamic_cast<Stallable*>(static_cast<Rideable*>(m.get())), nullptr);
}

TYPED_TEST(PeerStall, StalledGetAnswersAsGet) {
  auto m = this->build();
  stall_test::check_hold_without_nodes<int>(*m, 0);
  stall_test::check_matches_get<int>(*m, 0);
}

TYPED_TEST(PeerStall, ReaderKeepsItsNode) {
  constexpr int kChurn = TestFixture::kChurn;
  auto m = this->build();
  TypeParam::drain();  // nothing queued from earlier cases
  ASSERT_TRUE(m->insert(1, map_test::value_for(1), 1));
  std::function<void()> drain = [] { TypeParam::drain(); };
  // A hazard-pointer scan by the writer while the reader is held; an RCU
  // drain then would wait for the reader forever.
  auto o = stall_test::run_stalled_lookup<int>(*m, 1, kChurn, 0, 1,
                                               TestFixture::kHazard ? drain : nullptr, drain);
  EXPECT_TRUE(o.held_once);
  ASSERT_TRUE(o.got.has_value()) << "the lookup linearised before the removal lost its key";
  EXPECT_TRUE(map_test::value_matches(1, *o.got)) << "the node was freed under the reader";
  EXPECT_FALSE(m->get(1, 1).has_value());
  const int64_t grown = o.during - o.before;
  const int64_t left = o.after - o.before;
  std::printf("[ %s ] stalled +%lld, after +%lld\n",
              ::testing::UnitTest::GetInstance()->current_test_suite()->name(),
              static_cast<long long>(grown), static_cast<long long>(left));
  if (TestFixture::kHazard) {
    // Node 1, guarded by the reader, survives the scan; the churn's nodes,
    // all retired by the writer, go except those the reader's guards pin.
    EXPECT_GE(grown, 0) << "the scan freed the node the reader guards";
    EXPECT_LE(grown, TestFixture::kGuarded) << "the scan kept more than the reader guards";
    EXPECT_LE(left, TestFixture::kGuarded);
  } else {
    // No node removed during the stall can be freed before the reader's
    // read-side section ends; each pair removed at least one.
    EXPECT_GE(grown, kChurn) << "nodes removed during the stall were freed";
    EXPECT_LE(left, 0) << "the drain after the reader left did not free the held nodes";
  }
}

}  // namespace
