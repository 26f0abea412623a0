// Concurrent stress of Harris's list under every scheme that accepts it:
// more threads than cores plus the launch's extra thread run random gets,
// inserts and removes over a small key range, with low reclamation periods
// so that retired nodes are freed often. Per-key accounting as for the other
// lists (MapTestSupport), values checked on every read (canaries), and the
// unlinking swings counted: every removed node is unlinked, and so retired,
// exactly once.
#include <atomic>
#include <string>

#include "HarrisList.hpp"
#include "TrackerMapSchemes.hpp"

namespace {

using namespace tracker_maps_test;
using map_test::CanaryValue;
using map_test::StressConfig;

// Counts the nodes the unlinking swings took out, from every thread.
struct UnlinkCounter {
  static inline std::atomic<int64_t> nodes{0};
  // Relaxed: a count read after the threads that made it were joined.
  static void unlinked(std::size_t n) {
    nodes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  }
};

#define BUILD_OR_SKIP(var, expr)                                          \
  auto* var = (expr);                                                     \
  if (var == nullptr) {                                                   \
    GTEST_SKIP() << TypeParam::name << " is not available in this build"; \
  }

template <class S>
class HarrisListStress : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<GlobalTestConfig>> configs;

  template <class V>
  HarrisList<int, V, UnlinkCounter>* make(int threads) {
    configs.push_back(config_of<S>(threads));
    UnlinkCounter::nodes.store(0);
    return build_quietly<HarrisList<int, V, UnlinkCounter>>(
        [](GlobalTestConfig* c) { return new HarrisList<int, V, UnlinkCounter>(c); },
        configs.back().get());
  }

  // After the threads stopped: every successful remove's node was unlinked
  // exactly once (a remove returns after its node is out of the list), and
  // the live count is what the scheme allows: exactly the successful inserts
  // under "NIL", at least the present keys under every scheme.
  template <class M>
  void check_after(M* m, const map_test::StressOutcome& out) {
    EXPECT_EQ(UnlinkCounter::nodes.load(), out.successful_removes)
        << "nodes unlinked (and retired) by the swings against successful removes";
    if (std::string(S::name) == "NIL") {
      EXPECT_EQ(m->get_allocated(), out.successful_inserts);
    } else {
      EXPECT_GE(m->get_allocated(), static_cast<int64_t>(out.present_keys.size()));
      EXPECT_LE(m->get_allocated(), out.successful_inserts);
    }
  }
};
TYPED_TEST_SUITE(HarrisListStress, MarkedChainSchemes, SchemeNames);

TYPED_TEST(HarrisListStress, PerKeyAccounting) {
  StressConfig cfg;
  cfg.base_ms = 500;
  cfg.key_range = 48;
  BUILD_OR_SKIP(m, this->template make<int>(cfg.threads));
  auto out = map_test::run_map_stress<int>(m, cfg);
  this->check_after(m, out);
}

// Mostly removes and inserts on few keys: long runs of marked nodes form and
// are unlinked together while other threads walk them.
TYPED_TEST(HarrisListStress, RunsOfMarkedNodesUnderChurn) {
  StressConfig cfg;
  cfg.base_ms = 400;
  cfg.key_range = 24;
  cfg.insert_pct = 45;
  cfg.remove_pct = 45;
  BUILD_OR_SKIP(m, this->template make<int>(cfg.threads));
  auto out = map_test::run_map_stress<int>(m, cfg);
  this->check_after(m, out);
}

// Values whose destructor poisons them: a value copied out of a node that the
// scheme already destroyed is caught in every build.
TYPED_TEST(HarrisListStress, CanaryValuesSurviveEveryRead) {
  StressConfig cfg;
  cfg.base_ms = 400;
  cfg.min_ops = 1000;
  BUILD_OR_SKIP(m, this->template make<CanaryValue>(cfg.threads));
  auto out = map_test::run_map_stress<CanaryValue>(m, cfg);
  this->check_after(m, out);
}

// 32 counted workers and the extra thread with tid 32.
TYPED_TEST(HarrisListStress, ThirtyTwoWorkersAndTheExtraThread) {
  StressConfig cfg;
  cfg.threads = 32;
  cfg.base_ms = 250;
  cfg.min_ops = 300;
  BUILD_OR_SKIP(m, this->template make<int>(cfg.threads));
  auto out = map_test::run_map_stress<int>(m, cfg);
  this->check_after(m, out);
}

}  // namespace
