// Concurrent stress of the tracker-based tree under every scheme: more
// threads than cores plus the launch's extra thread run random gets, inserts,
// removes and range queries over a small key range, with low reclamation
// periods. Per-key counts of successful inserts and removes must match the
// final contents, and a range query over the whole range must return exactly
// the present keys. Every value read is checked, so a read of a freed node
// shows (the AddressSanitizer build reports it at once). Range queries run
// under every scheme: the in-order walk under the schemes that protect a
// whole operation, the sequence of searches under hazard pointers and eras.
#include <string>

#include "NatarajanTree.hpp"
#include "TrackerMapSchemes.hpp"

namespace {

using namespace tracker_maps_test;
using map_test::CanaryValue;
using map_test::StressConfig;

constexpr int64_t kSentinels = 5;

#define BUILD_OR_SKIP(var, expr)                                          \
  auto* var = (expr);                                                     \
  if (var == nullptr) {                                                   \
    GTEST_SKIP() << TypeParam::name << " is not available in this build"; \
  }

template <class S>
class TreeStress : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<GlobalTestConfig>> configs;

  template <class V>
  using Tree = NatarajanTree<int, V, S::template tracker>;
  template <class V>
  Tree<V>* make(int threads) {
    if (!runs_in_this_build<S>()) return nullptr;
    configs.push_back(config_of<S>(threads));
    return build_quietly<Tree<V>>([](GlobalTestConfig* c) { return new Tree<V>(c); },
                                  configs.back().get());
  }

  StressConfig config() {
    StressConfig cfg;
    cfg.range_pct = 10;
    return cfg;
  }

  // A tree of n keys holds 5 + 2n nodes. Under "NIL" nothing retired is ever
  // freed; under every scheme the live count cannot fall below the tree.
  template <class M>
  void check_allocated(M* m, const map_test::StressOutcome& out) {
    const int64_t in_tree = kSentinels + 2 * static_cast<int64_t>(out.present_keys.size());
    if (std::string(S::name) == "NIL") {
      EXPECT_EQ(m->get_allocated(), kSentinels + 2 * out.successful_inserts);
    } else {
      EXPECT_GE(m->get_allocated(), in_tree);
      EXPECT_LE(m->get_allocated(), kSentinels + 2 * out.successful_inserts);
    }
  }
};
TYPED_TEST_SUITE(TreeStress, TreeStressSchemes, SchemeNames);

TYPED_TEST(TreeStress, PerKeyAccounting) {
  ASYMMETRIC_RUNS_ONLY_THE_CANARY_TEST();
  StressConfig cfg = this->config();
  BUILD_OR_SKIP(m, this->template make<int>(cfg.threads));
  auto out = map_test::run_map_stress<int>(m, cfg);
  this->check_allocated(m, out);
}

TYPED_TEST(TreeStress, CanaryValuesSurviveEveryRead) {
  StressConfig cfg = this->config();
  cfg.base_ms = 400;
  cfg.min_ops = 1000;
  BUILD_OR_SKIP(m, this->template make<CanaryValue>(cfg.threads));
  auto out = map_test::run_map_stress<CanaryValue>(m, cfg);
  this->check_allocated(m, out);
}

TYPED_TEST(TreeStress, ThirtyTwoWorkersAndTheExtraThread) {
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
