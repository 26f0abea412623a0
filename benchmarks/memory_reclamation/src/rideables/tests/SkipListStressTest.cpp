// Concurrent stress of the tracker-based skip list under every scheme: more
// threads than cores plus the launch's extra thread run random gets,
// inserts, removes and range queries over a small key range, with low
// reclamation periods. Per-key counts of successful inserts and removes must
// match the final contents, a range query over the whole range must return
// exactly the present keys, and every value read is checked (the
// AddressSanitizer build reports a read of a freed node at once). Then short
// histories on a few keys are checked for a legal sequential order per key.
#include <string>

#include "KeyHistoryCheck.hpp"
#include "SkipList.hpp"
#include "TrackerMapSchemes.hpp"

namespace {

using namespace tracker_maps_test;
using map_test::CanaryValue;
using map_test::StressConfig;

#define BUILD_OR_SKIP(var, expr)                                          \
  auto* var = (expr);                                                     \
  if (var == nullptr) {                                                   \
    GTEST_SKIP() << TypeParam::name << " is not available in this build"; \
  }

template <class S>
class SkipListStress : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<GlobalTestConfig>> configs;

  // range: the key range the levels are sized by ("" for the cap).
  template <class V>
  SkipList<int, V>* make(int threads, const std::string& range = "64") {
    if (!runs_in_this_build<S>()) return nullptr;
    configs.push_back(config_of<S>(threads));
    if (!range.empty()) configs.back()->setEnv("range", range);
    return build_quietly<SkipList<int, V>>(
        [](GlobalTestConfig* c) { return new SkipList<int, V>(c); }, configs.back().get());
  }

  StressConfig config() {
    StressConfig cfg;
    cfg.range_pct = 10;
    return cfg;
  }

  // A list of n keys holds n + 1 nodes with the head. Under "NIL" nothing
  // retired is ever freed; under every scheme the live count cannot fall
  // below the list.
  template <class M>
  void check_allocated(M* m, const map_test::StressOutcome& out) {
    const int64_t in_list = 1 + static_cast<int64_t>(out.present_keys.size());
    if (std::string(S::name) == "NIL") {
      EXPECT_EQ(m->get_allocated(), 1 + out.successful_inserts);
    } else {
      EXPECT_GE(m->get_allocated(), in_list);
      EXPECT_LE(m->get_allocated(), 1 + out.successful_inserts);
    }
  }
};
TYPED_TEST_SUITE(SkipListStress, UnrestartedStressSchemes, SchemeNames);

TYPED_TEST(SkipListStress, PerKeyAccounting) {
  ASYMMETRIC_RUNS_ONLY_THE_CANARY_TEST();
  StressConfig cfg = this->config();
  BUILD_OR_SKIP(m, this->template make<int>(cfg.threads));
  auto out = map_test::run_map_stress<int>(m, cfg);
  this->check_allocated(m, out);
}

TYPED_TEST(SkipListStress, CanaryValuesSurviveEveryRead) {
  StressConfig cfg = this->config();
  cfg.base_ms = 400;
  cfg.min_ops = 1000;
  // All sixteen levels over a few keys: tall towers, many upper links.
  BUILD_OR_SKIP(m, this->template make<CanaryValue>(cfg.threads, ""));
  auto out = map_test::run_map_stress<CanaryValue>(m, cfg);
  this->check_allocated(m, out);
}

TYPED_TEST(SkipListStress, ThirtyTwoWorkersAndTheExtraThread) {
  ASYMMETRIC_RUNS_ONLY_THE_CANARY_TEST();
  StressConfig cfg = this->config();
  cfg.threads = 32;
  cfg.base_ms = 250;
  cfg.min_ops = 300;
  BUILD_OR_SKIP(m, this->template make<int>(cfg.threads));
  auto out = map_test::run_map_stress<int>(m, cfg);
  this->check_allocated(m, out);
}

TYPED_TEST(SkipListStress, ShortHistoriesArePerKeyLinearizable) {
  ASYMMETRIC_RUNS_ONLY_THE_CANARY_TEST();
  key_history::HistoryConfig cfg;
  cfg.threads = map_test::oversubscribed_threads() > 6 ? 6 : 4;
  cfg.keys = 3;
  BUILD_OR_SKIP(m, this->template make<int>(cfg.threads + 1, "8"));
  key_history::run_key_histories(m, cfg);
}

}  // namespace
