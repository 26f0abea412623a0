// Concurrent stress of the reference-counted hash maps, lists and trees,
// typed over every variant: more threads than cores run random gets, inserts,
// removes and (trees) range queries over a small key range; every key's final
// presence must equal its net count of successful inserts and removes, size()
// must agree, a range query over the whole range must return exactly the
// present keys, and no value read may come from a destroyed node (the values
// are canaries; the sanitizer builds also catch the read itself).
//
// Runs with NUM_THREADS=32 so the library's thread table holds the workers,
// the launch-style extra thread and the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "rc_maps_variants.hpp"
#include "stress.hpp"

namespace {

using namespace rc_maps_test;
using map_test::CanaryValue;
using map_test::make_config;

template <class T>
class RcMapStress : public ::testing::Test {};

// Values are plain ints (value_for(key)) in one list and destructor-poisoned
// canaries in the other; the canary list covers the ten classes.
using IntVariants = decltype(concatTypes(UnorderedVariants<int>(), TreeVariants<int>()));
using CanaryVariants =
    decltype(concatTypes(UnorderedVariants<CanaryValue>(), TreeVariants<CanaryValue>()));

template <class T>
class RcMapStressInt : public RcMapStress<T> {};
template <class T>
class RcMapStressCanary : public RcMapStress<T> {};
TYPED_TEST_SUITE(RcMapStressInt, IntVariants, VariantNames);
TYPED_TEST_SUITE(RcMapStressCanary, CanaryVariants, VariantNames);

// Shorter under the sanitizers, whose operations cost ten times more; the
// operation floor of the driver still makes every thread work.
int budget_ms() {
#if defined(ORBEL_TSAN) || defined(ORBEL_ASAN)
  return 400;
#else
  return 500;
#endif
}

template <class T, class V>
void stress_once(const map_test::StressConfig& cfg) {
  auto gtc = make_config(cfg.threads);
  auto m = T::make(gtc.get());
  ASSERT_NE(m, nullptr);
  auto out = map_test::run_map_stress<V>(m.get(), cfg);
  EXPECT_GT(out.successful_removes, 0);
  EXPECT_EQ(m->size(), out.present_keys.size()) << "size() after the threads joined";
  // Nothing is lost or left over: the allocation count is at least the live
  // nodes (it also holds deferred ones).
  const int64_t live = static_cast<int64_t>(out.present_keys.size());
  EXPECT_GE(m->get_allocated(), T::ordered ? 2 * live + 5 : live);
}

TYPED_TEST(RcMapStressInt, PerKeyAccounting) {
  map_test::StressConfig cfg;
  cfg.base_ms = budget_ms();
  stress_once<TypeParam, int>(cfg);
}

// Few keys, mostly updates: removals race on the same nodes all the time.
TYPED_TEST(RcMapStressInt, HotKeys) {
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

TYPED_TEST(RcMapStressCanary, PerKeyAccounting) {
  map_test::StressConfig cfg;
  cfg.base_ms = budget_ms() / 2;
  cfg.seed = 3;
  stress_once<TypeParam, CanaryValue>(cfg);
}

TYPED_TEST(RcMapStressInt, TwoThreadsRemovingOneKey) {
  auto gtc = make_config(4);
  auto m = TypeParam::make(gtc.get());
  map_test::check_concurrent_remove_same_key<int>(m.get(), 100 * orbel_test::stress_scale());
}

}  // namespace
