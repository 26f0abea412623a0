// The shared epoch tracker and epoch_guard.
#include "orbel/internal/epoch_tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "managers_test_support.hpp"
#include "stress.hpp"

namespace {

using orbel::epoch_guard;
using orbel::internal::epoch_tracker;
using orbel_test::scripted_thread;

std::vector<std::pair<size_t, epoch_tracker::epoch_type>> announced() {
  std::vector<std::pair<size_t, epoch_tracker::epoch_type>> out;
  epoch_tracker::instance().scan_announced_epochs(
      [&](size_t i, epoch_tracker::epoch_type e) { out.emplace_back(i, e); });
  return out;
}

TEST(EpochGuard, NestedGuardIsNotEngagedAndTheOuterEntryEpochStays) {
  auto& tracker = epoch_tracker::instance();
  ASSERT_FALSE(tracker.in_critical_section());
  auto e0 = tracker.get_current_epoch();
  {
    epoch_guard outer;
    EXPECT_TRUE(outer.is_engaged());
    tracker.advance_global_epoch();
    {
      epoch_guard inner;
      EXPECT_FALSE(inner.is_engaged());
      EXPECT_EQ(tracker.get_min_announced_epoch(), e0);
    }
    // Closing the inner guard left the section open, at the outer entry epoch.
    EXPECT_TRUE(tracker.in_critical_section());
    EXPECT_EQ(tracker.get_min_announced_epoch(), e0);
  }
  EXPECT_FALSE(tracker.in_critical_section());
  EXPECT_EQ(tracker.get_min_announced_epoch(), epoch_tracker::no_epoch);
  // A new section announces the epoch current at its own entry.
  epoch_guard again;
  EXPECT_TRUE(again.is_engaged());
  EXPECT_EQ(tracker.get_min_announced_epoch(), e0 + 1);
}

TEST(EpochTracker, ScanReportsThreadsInsideInIndexOrderWithTheirEntryEpochs) {
  auto& tracker = epoch_tracker::instance();
  scripted_thread helper;
  std::optional<epoch_guard> helper_guard;
  size_t helper_id = 0;
  auto e0 = tracker.get_current_epoch();
  helper.run([&] {
    helper_id = static_cast<size_t>(orbel::utils::threadID.getTID());
    helper_guard.emplace();
  });
  tracker.advance_global_epoch();
  auto main_id = static_cast<size_t>(orbel::utils::threadID.getTID());
  {
    epoch_guard g;
    std::vector<std::pair<size_t, epoch_tracker::epoch_type>> expected{{helper_id, e0},
                                                                       {main_id, e0 + 1}};
    if (main_id < helper_id) std::swap(expected[0], expected[1]);
    EXPECT_EQ(announced(), expected);
    EXPECT_EQ(tracker.get_min_announced_epoch(), e0);
  }
  helper.run([&] { helper_guard.reset(); });
  EXPECT_TRUE(announced().empty());
  EXPECT_EQ(tracker.get_min_announced_epoch(), epoch_tracker::no_epoch);
}

// Threads entering and leaving while one advances and all scan: every
// announced epoch is one the global epoch has reached, and a thread inside
// always finds at least its own announcement.
TEST(EpochTrackerStress, AnnouncementsNeverRunAheadOfTheGlobalEpoch) {
  auto& tracker = epoch_tracker::instance();
  const auto deadline = std::chrono::steady_clock::now() + orbel_test::stress_duration(500);
  std::atomic<long> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&, t] {
      long rounds = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        epoch_guard g;
        if (t == 0 && rounds % 4 == 0) tracker.advance_global_epoch();
        tracker.scan_announced_epochs([&](size_t, epoch_tracker::epoch_type e) {
          if (e > tracker.get_current_epoch()) faults.fetch_add(1);
        });
        // We are inside, so the minimum is finite and no later than now.
        auto min_epoch = tracker.get_min_announced_epoch();
        if (min_epoch == epoch_tracker::no_epoch || min_epoch > tracker.get_current_epoch())
          faults.fetch_add(1);
        rounds++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
