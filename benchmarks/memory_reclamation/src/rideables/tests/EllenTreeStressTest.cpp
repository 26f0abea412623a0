// Concurrent stress of the Ellen-Fatourou-Ruppert-van Breugel tree under
// every scheme: more threads than cores plus the launch's extra thread run
// random gets, inserts, removes and range queries over a small key range
// (so that flags, marks, helping and back-offs are frequent), with low
// reclamation periods. Per-key counts of successful inserts and removes must
// match the final contents, and every value read is checked, so a read of a
// freed node shows (the AddressSanitizer build reports it at once).
#include <string>

#include "EllenTree.hpp"
#include "TrackerMapSchemes.hpp"

namespace {

using namespace tracker_maps_test;
using map_test::CanaryValue;
using map_test::StressConfig;

constexpr int64_t kSentinels = 3;

#define BUILD_OR_SKIP(var, expr)                                          \
  auto* var = (expr);                                                     \
  if (var == nullptr) {                                                   \
    GTEST_SKIP() << TypeParam::name << " is not available in this build"; \
  }

template <class S>
class EllenStress : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<GlobalTestConfig>> configs;

  template <class V>
  EllenTree<int, V>* make(int threads) {
    if (!runs_in_this_build<S>()) return nullptr;
    configs.push_back(config_of<S>(threads));
    return build_quietly<EllenTree<int, V>>(
        [](GlobalTestConfig* c) { return new EllenTree<int, V>(c); }, configs.back().get());
  }

  StressConfig config() {
    StressConfig cfg;
    cfg.range_pct = 10;
    return cfg;
  }

  // A tree of n keys holds 3 + 2n nodes; every insert allocated four blocks
  // (two leaves, an internal node, a record) and every remove one record, which
  // under "NIL" are never freed. Under every scheme the live count cannot
  // fall below the tree.
  template <class M>
  void check_allocated(M* m, const map_test::StressOutcome& out) {
    const int64_t in_tree = kSentinels + 2 * static_cast<int64_t>(out.present_keys.size());
    EXPECT_GE(m->get_allocated(), in_tree);
    if (std::string(S::name) == "NIL") {
      EXPECT_GE(m->get_allocated(), kSentinels + 4 * out.successful_inserts);
    }
  }
};
TYPED_TEST_SUITE(EllenStress, UnrestartedStressSchemes, SchemeNames);

TYPED_TEST(EllenStress, PerKeyAccounting) {
  ASYMMETRIC_RUNS_ONLY_THE_CANARY_TEST();
  StressConfig cfg = this->config();
  BUILD_OR_SKIP(m, this->template make<int>(cfg.threads));
  auto out = map_test::run_map_stress<int>(m, cfg);
  this->check_allocated(m, out);
}

TYPED_TEST(EllenStress, CanaryValuesSurviveEveryRead) {
  StressConfig cfg = this->config();
  cfg.base_ms = 400;
  cfg.min_ops = 1000;
  BUILD_OR_SKIP(m, this->template make<CanaryValue>(cfg.threads));
  auto out = map_test::run_map_stress<CanaryValue>(m, cfg);
  this->check_allocated(m, out);
}

TYPED_TEST(EllenStress, ThirtyTwoWorkersAndTheExtraThread) {
  ASYMMETRIC_RUNS_ONLY_THE_CANARY_TEST();
  StressConfig cfg = this->config();
  cfg.threads = 32;
  cfg.base_ms = 250;
  cfg.min_ops = 300;
  BUILD_OR_SKIP(m, this->template make<int>(cfg.threads));
  auto out = map_test::run_map_stress<int>(m, cfg);
  this->check_allocated(m, out);
}

}  // namespace
