// The sequential-remove workload on the benchmark's own maps: once every
// launched thread has run it, each key of the prefill is gone from the map
// and the threads' counts add up to the prefill, so every key was removed
// exactly once.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CustomTests.hpp"
#include "MapRegistry.hpp"
#include "orbel/internal/utils.hpp"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A map as the program registers it.
struct MapRow {
  const char* label;
  const char* name;     // its name in the program's listing
  const char* tracker;  // null: not a tracker-based map
  bool hash;            // takes its bucket count from "prefill"
};

const MapRow kMaps[] = {
    {"SortedUnorderedMap_RCU", "SortedUnorderedMap", "RCU", true},
    {"SortedUnorderedMap_Hazard", "SortedUnorderedMap", "Hazard", true},
    {"LinkList_DEBRA", "LinkList", "DEBRA", false},
    {"SortedUnorderedMapRC", "SortedUnorderedMapRC", nullptr, true},
    {"SortedUnorderedMapRCHP", "SortedUnorderedMapRCHP", nullptr, true},
    {"SortedUnorderedMapRCEBR", "SortedUnorderedMapRCEBR", nullptr, true},
    {"LinkListRCIBR", "LinkListRCIBR", nullptr, false},
    {"NatarajanTree_RCU", "NatarajanTree", "RCU", false},
    {"NatarajanTree_HE", "NatarajanTree", "HE", false},
    {"NatarajanTreeRC", "NatarajanTreeRC", nullptr, false},
    {"NatarajanTreeRCHyaline", "NatarajanTreeRCHyaline", nullptr, false},
    {"SkipList_HazardOpt", "SkipList", "HazardOpt", false},
    {"EllenTree_QSBR", "EllenTree", "QSBR", false},
    {"HarrisList_RCU", "HarrisList", "RCU", false},
    {"SkipListRCEBR", "SkipListRCEBR", nullptr, false},
    {"EllenTreeRCHP", "EllenTreeRCHP", nullptr, false},
};

// The index under which the program registers the map named name.
int rideableIndex(GlobalTestConfig& cfg, const std::string& name) {
  const auto& names = cfg.rideableNames;
  const auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

struct Case {
  MapRow map;
  int prefill;
  std::string label;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const MapRow& m : kMaps) {
    // Keys inserted in increasing order make a list, and the unbalanced tree,
    // one long path, so these get fewer keys than the hash maps.
    for (int prefill : {m.hash ? 4096 : 600, 1, 0}) {
      // A hash map needs a bucket count, which only a "prefill" setting of at
      // least 1 gives it.
      if (m.hash && prefill == 0) continue;
      out.push_back({m, prefill, std::string(m.label) + "_prefill" + std::to_string(prefill)});
    }
  }
  return out;
}

class ReclaimbenchSequentialOnMaps : public testing::TestWithParam<Case> {};

TEST_P(ReclaimbenchSequentialOnMaps, RemovesEveryKeyOnceAndEmptiesTheMap) {
  const Case& c = GetParam();
  GlobalTestConfig cfg;
  registerRideables(&cfg);
  cfg.rideableType = rideableIndex(cfg, c.map.name);
  ASSERT_GE(cfg.rideableType, 1) << c.map.name << " is not registered";
  // The registered count differs from the one given under "prefill" where a
  // hash map needs it, so that the setting is seen to win.
  auto* t = new SequentialRemoveTest(c.map.hash ? 7 : c.prefill);
  cfg.addTestOption(t, "sequential");
  cfg.test = t;
  cfg.recorder = new Recorder(cfg.task_num);
  if (c.map.hash) cfg.environment["prefill"] = std::to_string(c.prefill);
  if (c.map.tracker != nullptr) cfg.environment["tracker"] = c.map.tracker;

  CaptureStdout();  // the tracker-based maps print their settings
  t->init(&cfg);
  GetCapturedStdout();
  ASSERT_EQ(t->prefill, c.prefill);
  for (int k = 0; k < c.prefill; k++) ASSERT_EQ(t->m->get(k, 0), std::optional<int>(k));

  // As many removers as the library has room for beside the main thread (the
  // last one is the launch's extra thread), at most 9.
  const int threads = static_cast<int>(std::min<std::size_t>(9, orbel::utils::num_threads() - 1));
  ASSERT_GE(threads, 2);
  cfg.actual_task_num = threads - 1;
  std::vector<LocalTestConfig> locals(threads);
  std::vector<int> counts(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) {
    locals[i].tid = i;
    pool.emplace_back([&, i] { counts[i] = t->execute(&cfg, &locals[i]); });
  }
  for (auto& th : pool) th.join();

  int total = 0;
  for (int n : counts) total += n;
  EXPECT_EQ(total, c.prefill);
  for (int k = 0; k < c.prefill; k++) {
    ASSERT_FALSE(t->m->get(k, 0).has_value()) << "key " << k << " is still in the map";
  }
  EXPECT_GE(t->remove_next.ui.load(), c.prefill);
  // The map stays usable after it was emptied.
  EXPECT_TRUE(t->m->insert(c.prefill + 1, c.prefill + 1, 0));
  EXPECT_EQ(t->m->remove(c.prefill + 1, 0), std::optional<int>(c.prefill + 1));
}

INSTANTIATE_TEST_SUITE_P(Reclaimbench, ReclaimbenchSequentialOnMaps, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.label; });

}  // namespace
