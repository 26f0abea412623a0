// Concurrent stress of the reference-counted hash maps, lists and trees,
// typed over every variant: more threads than cores run random gets, inserts,
// removes and (trees) range queries over a small key range; every key's final
// presence must equal its net count of successful inserts and removes, size()
// must agree, a range query over the whole range must return exactly the
// present keys, and no value read may come from a destroyed node (the values
// are canaries; the sanitizer builds also catch the read itself).
//
// The eager-epoch variants of the epoch and interval managers free nodes soon
// after their removal, which makes an unprotected read far more likely to
// meet a freed node.
//
// Runs with NUM_THREADS=32 so the library's thread table holds the workers,
// the launch-style extra thread and the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "RcMapsVariants.hpp"
#include "stress.hpp"

namespace {

using namespace rc_maps_test;
using map_test::CanaryValue;
using map_test::make_config;

template <class T>
class RcMapStress : public ::testing::Test {};

// Values are plain ints (value_for(key)) in one list and destructor-poisoned
// canaries in the other; the canary list covers the ten classes and the three
// snapshot classes over the light-fence slot manager.
using IntVariants = decltype(concatTypes(UnorderedVariants<int>(), TreeVariants<int>()));
using CanaryVariants =
    decltype(concatTypes(concatTypes(UnorderedVariants<CanaryValue>(), TreeVariants<CanaryValue>()),
                         LightFenceVariants<CanaryValue>()));

template <class T>
class RcMapStressInt : public RcMapStress<T> {};
template <class T>
class RcMapStressEager : public RcMapStress<T> {};
template <class T>
class RcMapStressCanary : public RcMapStress<T> {};
TYPED_TEST_SUITE(RcMapStressInt, IntVariants, VariantNames);
TYPED_TEST_SUITE(RcMapStressCanary, CanaryVariants, VariantNames);
TYPED_TEST_SUITE(RcMapStressEager, EagerVariants<int>, VariantNames);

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

// Eager epochs free removed nodes within a few operations: a read that the
// guard did not cover would meet freed memory here first.
TYPED_TEST(RcMapStressEager, PerKeyAccounting) {
  map_test::StressConfig cfg;
  cfg.insert_pct = 40;
  cfg.remove_pct = 40;
  cfg.base_ms = budget_ms();
  cfg.seed = 5;
  stress_once<TypeParam, int>(cfg);
}

// Every thread owns a band of keys that only it changes, interleaved with the
// other threads' bands (key = i * threads + tid), and also churns a shared hot
// range. Whatever the others do to neighbouring nodes, every get of an owned
// key, and every range query over the owned band (trees), must match the
// owner's own record at once, during the run and not only at its end.
template <class T>
void owned_keys_stay_exact(int base_ms) {
  const int threads = map_test::oversubscribed_threads();
  auto gtc = make_config(threads);
  auto m = T::make(gtc.get());
  auto* om = dynamic_cast<ROrderedMap<int, int>*>(m.get());
  constexpr int kOwned = 24;
  constexpr int kShared = 16;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int64_t> mismatches{0};
  const auto budget = orbel_test::stress_duration(base_ms);
  std::chrono::steady_clock::time_point deadline;
  auto body = [&](int tid) {
    std::mt19937 rng(977u * static_cast<uint32_t>(tid) + 13u);
    std::vector<bool> have(kOwned, false);
    auto owned = [&](int i) { return 1000 + i * threads + tid; };
    ready.fetch_add(1);
    while (!go.load()) std::this_thread::yield();
    for (long ops = 0;; ops++) {
      if ((ops & 31) == 0 && ops >= 1000 && std::chrono::steady_clock::now() >= deadline) break;
      int dice = static_cast<int>(rng() % 100);
      if (dice < 40) {  // shared hot keys, just below the owned bands
        int k = 1000 - kShared + static_cast<int>(rng() % kShared);
        if (rng() % 2) {
          m->insert(k, map_test::value_for(k), tid);
        } else {
          m->remove(k, tid);
        }
        continue;
      }
      int i = static_cast<int>(rng() % kOwned);
      int k = owned(i);
      if (dice < 60) {
        if (m->insert(k, map_test::value_for(k), tid) == have[i]) mismatches.fetch_add(1);
        have[i] = true;
      } else if (dice < 80) {
        auto r = m->remove(k, tid);
        if (r.has_value() != have[i] || (r && *r != map_test::value_for(k))) {
          mismatches.fetch_add(1);
        }
        have[i] = false;
      } else if (om != nullptr && dice < 90) {
        int len = -1;
        auto res = om->rangeQuery(owned(0), owned(kOwned - 1), len, tid);
        int mine = 0;
        for (auto& [key, val] : res) {
          if (val != map_test::value_for(key)) mismatches.fetch_add(1);
          int rel = key - 1000;
          if (rel % threads != tid) continue;
          mine++;
          if (!have[rel / threads]) mismatches.fetch_add(1);
        }
        int want = 0;
        for (bool h : have) want += h;
        if (mine != want || len != static_cast<int>(res.size())) mismatches.fetch_add(1);
      } else {
        auto g = m->get(k, tid);
        if (g.has_value() != have[i] || (g && *g != map_test::value_for(k))) {
          mismatches.fetch_add(1);
        }
      }
    }
  };
  std::vector<std::thread> ts;
  for (int tid = 1; tid < threads; tid++) ts.emplace_back(body, tid);
  while (ready.load() < threads - 1) std::this_thread::yield();
  deadline = std::chrono::steady_clock::now() + budget;
  go.store(true);  // seq_cst; the workers' seq_cst load of go orders their read of deadline
  body(0);
  for (auto& t : ts) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TYPED_TEST(RcMapStressInt, OwnedKeysStayExact) {
  owned_keys_stay_exact<TypeParam>(budget_ms() / 2);
}

TYPED_TEST(RcMapStressInt, TwoThreadsRemovingOneKey) {
  auto gtc = make_config(4);
  auto m = TypeParam::make(gtc.get());
  map_test::check_concurrent_remove_same_key<int>(m.get(), 100 * orbel_test::stress_scale());
}

}  // namespace
