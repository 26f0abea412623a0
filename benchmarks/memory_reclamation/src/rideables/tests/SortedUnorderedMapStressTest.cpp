// Concurrent stress of the tracker-based hash map and list under every
// scheme: more threads than cores plus the launch's extra thread run random
// gets, inserts and removes over a small key range, with low reclamation
// periods so that retired nodes are freed often. Each thread counts its
// successful inserts and removes per key; afterwards every key's presence must
// equal its net count. Values are checked on every read, so a read of a freed
// or reused node shows (and the AddressSanitizer build reports it at once).
#include <string>

#include "LinkList.hpp"
#include "SortedUnorderedMap.hpp"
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
class HashMapStress : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<GlobalTestConfig>> configs;

  template <class V>
  SortedUnorderedMap<int, V>* make(int buckets, int threads) {
    if (!runs_in_this_build<S>()) return nullptr;
    configs.push_back(config_of<S>(threads));
    return build_quietly<SortedUnorderedMap<int, V>>(
        [buckets](GlobalTestConfig* c) {
          return new SortedUnorderedMap<int, V>(c, buckets, S::layout);
        },
        configs.back().get());
  }

  // The live count after the threads stopped: exactly the successful inserts
  // under "NIL" (nothing retired is ever freed); at least the present keys
  // under every scheme (a live node freed would make it fall below).
  template <class M>
  void check_allocated(M* m, const map_test::StressOutcome& out) {
    if (std::string(S::name) == "NIL") {
      EXPECT_EQ(m->get_allocated(), out.successful_inserts);
    } else {
      EXPECT_GE(m->get_allocated(), static_cast<int64_t>(out.present_keys.size()));
      EXPECT_LE(m->get_allocated(), out.successful_inserts);
    }
  }
};
TYPED_TEST_SUITE(HashMapStress, HashMapStressSchemes, SchemeNames);

TYPED_TEST(HashMapStress, HashMapPerKeyAccounting) {
  ASYMMETRIC_RUNS_ONLY_THE_CANARY_TEST();
  StressConfig cfg;
  BUILD_OR_SKIP(m, this->template make<int>(8, cfg.threads));
  auto out = map_test::run_map_stress<int>(m, cfg);
  this->check_allocated(m, out);
}

TYPED_TEST(HashMapStress, ListPerKeyAccounting) {
  ASYMMETRIC_RUNS_ONLY_THE_CANARY_TEST();
  StressConfig cfg;
  cfg.base_ms = 500;
  cfg.key_range = 48;
  BUILD_OR_SKIP(m, this->template make<int>(1, cfg.threads));
  auto out = map_test::run_map_stress<int>(m, cfg);
  this->check_allocated(m, out);
}

// Values whose destructor poisons them: a value copied out of a node that the
// scheme already destroyed is caught in every build.
TYPED_TEST(HashMapStress, CanaryValuesSurviveEveryRead) {
  StressConfig cfg;
  cfg.base_ms = 400;
  cfg.min_ops = 1000;
  BUILD_OR_SKIP(m, this->template make<CanaryValue>(4, cfg.threads));
  auto out = map_test::run_map_stress<CanaryValue>(m, cfg);
  this->check_allocated(m, out);
}

// 32 counted workers (task_num == actual_task_num == 32) and the extra thread
// with tid 32: the per-thread tables must have its slot.
TYPED_TEST(HashMapStress, ThirtyTwoWorkersAndTheExtraThread) {
  ASYMMETRIC_RUNS_ONLY_THE_CANARY_TEST();
  StressConfig cfg;
  cfg.threads = 32;
  cfg.base_ms = 250;
  cfg.min_ops = 300;
  BUILD_OR_SKIP(m, this->template make<int>(8, cfg.threads));
  auto out = map_test::run_map_stress<int>(m, cfg);
  this->check_allocated(m, out);
}

}  // namespace
