// Concurrent stress of the counted skip list over every manager, and over
// the epoch and interval managers with eager epochs (which free a removed
// node within a few operations, so a read the guard did not cover meets
// freed memory first): more threads than cores plus the launch's extra
// thread run random gets, inserts, removes and range queries over a small
// key range. Every key's final presence must equal its net count of
// successful inserts and removes, size() must agree, a range query over the
// whole range must return exactly the present keys, and no value read may
// come from a destroyed node (the values are canaries; the sanitizer builds
// also catch the read itself). Then short histories on a few keys are
// checked for a legal sequential order per key.
//
// Runs with NUM_THREADS=32 so the library's thread table holds the workers,
// the extra thread and the main thread.
#include <gtest/gtest.h>

#include <string>

#include "KeyHistoryCheck.hpp"
#include "SkipListRCVariants.hpp"

namespace {

using namespace skip_list_rc_test;
using map_test::CanaryValue;
using map_test::make_config;

template <class V>
using StressVariants = decltype(rc_maps_test::concatTypes(
    SkipVariants<V>(), ::testing::Types<SkipVariant<rc_maps_test::acquire_retire_ebr_eager, V>,
                                        SkipVariant<rc_maps_test::acquire_retire_ibr_eager, V>>()));

// The eager variants carry their managers' names; the suffix tells them apart.
struct StressNames {
  template <class T>
  static std::string GetName(int i) {
    return T::name() + (i >= 4 ? "Eager" : "");
  }
};

template <class T>
class SkipListRCStress : public ::testing::Test {};
TYPED_TEST_SUITE(SkipListRCStress, StressVariants<CanaryValue>, StressNames);

template <class T>
class SkipListRCHistories : public ::testing::Test {};
TYPED_TEST_SUITE(SkipListRCHistories, SkipVariants<int>, SkipNames);

// Shorter under the sanitizers, whose operations cost ten times more; the
// operation floor of the driver still makes every thread work.
int budget_ms() {
#if defined(ORBEL_TSAN) || defined(ORBEL_ASAN)
  return 300;
#else
  return 400;
#endif
}

// range: the key range the levels are sized by ("" for all sixteen).
template <class T>
void stress_once(const map_test::StressConfig& cfg, const std::string& range) {
  auto gtc = make_config(cfg.threads + 1);
  auto m = T::make(gtc.get(), range);
  ASSERT_NE(m, nullptr);
  auto out = map_test::run_map_stress<CanaryValue>(m.get(), cfg);
  EXPECT_GT(out.successful_removes, 0);
  EXPECT_EQ(m->size(), out.present_keys.size()) << "size() after the threads joined";
  EXPECT_GE(m->get_allocated(), static_cast<int64_t>(out.present_keys.size()));
}

TYPED_TEST(SkipListRCStress, PerKeyAccounting) {
  map_test::StressConfig cfg;
  cfg.base_ms = budget_ms();
  stress_once<TypeParam>(cfg, "64");
}

// Few keys under all sixteen levels, mostly updates: tall towers whose
// removals race with their inserters' upper links all the time.
TYPED_TEST(SkipListRCStress, HotKeysTallTowers) {
  map_test::StressConfig cfg;
  cfg.key_min = -4;
  cfg.key_range = 8;
  cfg.insert_pct = 45;
  cfg.remove_pct = 45;
  cfg.range_pct = 5;
  cfg.max_span = 8;
  cfg.base_ms = budget_ms() / 2;
  cfg.seed = 7;
  stress_once<TypeParam>(cfg, "");
}

TYPED_TEST(SkipListRCStress, ThirtyWorkersAndTheExtraThread) {
  map_test::StressConfig cfg;
  cfg.threads = 30;  // with the extra thread and the main thread: the table's 32
  cfg.base_ms = budget_ms() / 2;
  cfg.min_ops = 300;
  cfg.seed = 3;
  stress_once<TypeParam>(cfg, "64");
}

TYPED_TEST(SkipListRCHistories, ShortHistoriesArePerKeyLinearizable) {
  key_history::HistoryConfig cfg;
  cfg.threads = map_test::oversubscribed_threads() > 6 ? 6 : 4;
  cfg.keys = 3;
  auto gtc = make_config(cfg.threads + 1);
  auto m = TypeParam::make(gtc.get(), "8");
  ASSERT_NE(m, nullptr);
  key_history::run_key_histories(m.get(), cfg);
}

}  // namespace
