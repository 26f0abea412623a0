// Concurrent stress of the Ellen et al. tree on counted pointers, typed over
// every manager of the table (and the eager-epoch managers, which free
// removed blocks within a few operations, and the light-fence slot manager):
// more threads than cores plus the launch's extra thread run random gets,
// inserts, removes and range queries over a small key range, so that flags,
// marks, helping and back-offs are frequent. Every key's final presence must
// equal its net count of successful inserts and removes, size() must agree,
// and no value read may come from a destroyed node (canaries; the sanitizer
// builds also catch the read itself). Short histories on two keys are checked
// for linearizability key by key.
//
// Runs with NUM_THREADS=32 so the library's thread table holds the workers,
// the extra thread and the main thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "EllenTreeRCSS.hpp"
#include "KeyHistoryCheck.hpp"
#include "RcMapsVariants.hpp"
#include "stress.hpp"

namespace {

using namespace rc_maps_test;
using map_test::CanaryValue;

// The tree over manager M, built by its factory as the benchmark builds it.
// eager: one of the eager-epoch managers, named after its base manager.
template <template <typename> class M, bool eager = false>
struct RowVariant {
  static std::string name() {
    return std::string("EllenTree") + rc_maps::kManagerSuffix<M> + (eager ? "Eager" : "");
  }
  template <class V>
  static std::unique_ptr<RUnorderedMap<int, V>> make(GlobalTestConfig* gtc) {
    EllenTreeRCSSFactory<int, V, M> f;
    auto* m = dynamic_cast<RUnorderedMap<int, V>*>(f.build(gtc));
    EXPECT_NE(m, nullptr);
    return std::unique_ptr<RUnorderedMap<int, V>>(m);
  }
};
// The slot manager with the light fence, as "fence" = "asymmetric" selects
// it (the symmetric one under ThreadSanitizer).
struct LightFenceVariant {
  static std::string name() { return "EllenTreeRCHPLightFence"; }
  template <class V>
  static std::unique_ptr<RUnorderedMap<int, V>> make(GlobalTestConfig* gtc) {
    gtc->setEnv("fence", "asymmetric");
    return RowVariant<acquire_retire>::make<V>(gtc);
  }
};

template <class Rows>
struct RowVariants;
template <template <typename> class... Ms>
struct RowVariants<rc_maps::ManagerList<Ms...>> {
  using type = ::testing::Types<RowVariant<Ms>...>;
  // With the eager-epoch managers and the light fence.
  using all = ::testing::Types<RowVariant<Ms>..., RowVariant<acquire_retire_ebr_eager, true>,
                               RowVariant<acquire_retire_ibr_eager, true>, LightFenceVariant>;
};

struct Names {
  template <class T>
  static std::string GetName(int) {
    return T::name();
  }
};

template <class T>
class EllenRCStress : public ::testing::Test {};
template <class T>
class EllenRCHistories : public ::testing::Test {};
TYPED_TEST_SUITE(EllenRCStress, RowVariants<rc_maps::ManagerRows>::all, Names);
TYPED_TEST_SUITE(EllenRCHistories, RowVariants<rc_maps::ManagerRows>::type, Names);

// Shorter under the sanitizers, whose operations cost ten times more; the
// operation floor of the driver still makes every thread work.
int budget_ms() {
#if defined(ORBEL_TSAN) || defined(ORBEL_ASAN)
  return 300;
#else
  return 400;
#endif
}

template <class T, class V>
void stress_once(const map_test::StressConfig& cfg) {
  auto gtc = map_test::make_config(cfg.threads);
  auto m = T::template make<V>(gtc.get());
  ASSERT_NE(m, nullptr);
  auto out = map_test::run_map_stress<V>(m.get(), cfg);
  EXPECT_GT(out.successful_removes, 0);
  EXPECT_EQ(m->size(), out.present_keys.size()) << "size() after the threads joined";
  // Nothing is lost: the allocation count is at least the live tree (it
  // also holds deferred blocks).
  auto* acc = dynamic_cast<RNodeAccounting*>(m.get());
  ASSERT_NE(acc, nullptr);
  EXPECT_GE(m->get_allocated(), acc->live_nodes(static_cast<int64_t>(out.present_keys.size())));
}

TYPED_TEST(EllenRCStress, CanaryValuesAndPerKeyAccounting) {
  map_test::StressConfig cfg;
  cfg.base_ms = budget_ms();
  cfg.seed = 3;
  stress_once<TypeParam, CanaryValue>(cfg);
}

// Few keys, mostly updates: flags and marks meet all the time.
TYPED_TEST(EllenRCStress, HotKeys) {
  map_test::StressConfig cfg;
  cfg.key_min = -4;
  cfg.key_range = 8;
  cfg.insert_pct = 45;
  cfg.remove_pct = 45;
  cfg.range_pct = 5;
  cfg.max_span = 8;
  cfg.base_ms = budget_ms() / 2;
  cfg.seed = 7;
  stress_once<TypeParam, int>(cfg);
}

TYPED_TEST(EllenRCHistories, TwoThreadsRemovingOneKey) {
  auto gtc = map_test::make_config(4);
  auto m = TypeParam::template make<int>(gtc.get());
  for (int k = 0; k < 16; k++) ASSERT_TRUE(m->insert(100 + k, k, 0));  // beside the raced key
  map_test::check_concurrent_remove_same_key<int>(m.get(), 100 * orbel_test::stress_scale());
}

// Short concurrent histories on two keys, each key's history checked for a
// sequential order that explains it.
TYPED_TEST(EllenRCHistories, ShortHistoriesAreLinearizable) {
  key_history::HistoryConfig cfg;
  cfg.rounds = 150;
  auto gtc = map_test::make_config(cfg.threads);
  auto m = TypeParam::template make<int>(gtc.get());
  key_history::run_key_histories(m.get(), cfg);
}

}  // namespace
