// The epoch-based manager. Built with NUM_THREADS=3 (a capacity of 4).
#include "orbel/internal/smr/acquire_retire_ebr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "managers_test_support.hpp"

namespace {

using orbel::epoch_guard;
using orbel::internal::acquire_retire_ebr;
using orbel::internal::epoch_tracker;
using orbel::internal::RetireType;
using orbel_test::probe;
using orbel_test::scripted_thread;

TEST(AcquireRetireEbr, EveryEpochFrequencyTimesNAllocationsAdvanceTheEpochOnce) {
  ASSERT_EQ(orbel::utils::num_threads(), 4u) << "run with NUM_THREADS=3";
  struct row {
    size_t period;
    std::vector<uint64_t> moves;
  };
  const row rows[] = {
      {40, orbel_test::epoch_moves_per_allocation<acquire_retire_ebr<probe<1>>>(120)},
      {4, orbel_test::epoch_moves_per_allocation<acquire_retire_ebr<probe<2>, 1, 2>>(12)},
  };
  for (const auto& r : rows) {
    for (size_t k = 1; k <= r.moves.size(); k++)
      ASSERT_EQ(r.moves[k - 1], k / r.period) << "period " << r.period << ", allocation " << k;
  }
}

class AcquireRetireEbrPass : public ::testing::Test {
 protected:
  using node = probe<3>;
  using manager = acquire_retire_ebr<node>;
  using block = orbel::internal::counted_object<node>;

  void SetUp() override {
    ASSERT_EQ(orbel::utils::num_threads(), 4u) << "run with NUM_THREADS=3";
    mm = std::make_unique<manager>(orbel::utils::num_threads());
  }

  void retire_new(int value) {
    mm->retire(mm->create_object(value), RetireType::decrement_strong_count);
  }
  // One pass over whatever the thread has queued: the threshold is
  // max(30, 2 x 4) retirements.
  void pass() { mm->work_toward_ejects(30); }
  static bool gone(int value) { return node::was_destroyed(value); }

  std::unique_ptr<manager> mm;
};

TEST_F(AcquireRetireEbrPass, ThirtiethRetirementRunsThePassThatEjectsEverything) {
  const long live0 = node::live.load();
  for (int i = 0; i < 29; i++) retire_new(100 + i);
  EXPECT_EQ(node::live.load() - live0, 29);
  retire_new(129);  // nobody is inside: the pass ejects all thirty
  EXPECT_EQ(node::live.load() - live0, 0);
}

// An entry stays queued while a thread that entered at or before its stamp is
// inside; entries stamped before that thread entered go at once; the first
// pass after it leaves ejects the rest.
TEST_F(AcquireRetireEbrPass, EntryIsHeldWhileAnOlderSectionIsOpen) {
  auto& tracker = epoch_tracker::instance();
  retire_new(1);  // stamped e
  tracker.advance_global_epoch();
  scripted_thread reader;
  std::optional<epoch_guard> g;
  reader.run([&] { g.emplace(); });  // announces e + 1
  retire_new(2);                     // stamped e + 1: same epoch as the entry
  tracker.advance_global_epoch();
  retire_new(3);  // stamped e + 2
  pass();
  EXPECT_TRUE(gone(1));
  EXPECT_FALSE(gone(2));
  EXPECT_FALSE(gone(3));
  pass();  // still inside: nothing changes
  EXPECT_FALSE(gone(2));
  reader.run([&] { g.reset(); });
  EXPECT_FALSE(gone(2)) << "leaving does not eject by itself";
  pass();
  EXPECT_TRUE(gone(2));
  EXPECT_TRUE(gone(3));
}

// A section that stays open on the retiring thread itself holds its own
// retirements too.
TEST_F(AcquireRetireEbrPass, OwnOpenSectionHoldsOwnRetirements) {
  {
    epoch_guard g;
    retire_new(11);
    pass();
    EXPECT_FALSE(gone(11));
  }
  pass();
  EXPECT_TRUE(gone(11));
}

// A pass under a reader that stays inside stops at the first entry the
// reader holds: the queue's stamps never decrease, so every later entry is
// held too. It neither looks at nor moves them (a pass that copied them
// would make N retirements cost N^2 / threshold): the entries stay where
// they are, in retirement order, and the ones stamped before the reader
// entered go.
TEST_F(AcquireRetireEbrPass, PassUnderAStalledReaderLeavesTheHeldEntriesInPlace) {
  auto& tracker = epoch_tracker::instance();
  auto& queue = mm->deferred_destructs[orbel::utils::threadID.getTID()];
  queue.reserve(256);  // no reallocation while the queue grows below
  for (int i = 0; i < 10; i++) retire_new(500 + i);
  tracker.advance_global_epoch();
  scripted_thread reader;
  std::optional<epoch_guard> g;
  reader.run([&] { g.emplace(); });
  for (int i = 0; i < 10; i++) retire_new(510 + i);
  pass();
  EXPECT_TRUE(gone(509));
  ASSERT_EQ(queue.size(), 10u);
  const auto* storage = queue.data();
  for (int k = 0; k < 6; k++) {
    for (int i = 0; i < 10; i++) retire_new(520 + 10 * k + i);
    pass();
    EXPECT_EQ(queue.data(), storage) << "pass " << k << " moved the held entries";
  }
  ASSERT_EQ(queue.size(), 70u);
  for (std::size_t i = 1; i < queue.size(); i++)
    EXPECT_LE(queue[i - 1].retireTS, queue[i].retireTS) << "out of retirement order at " << i;
  reader.run([&] { g.reset(); });
  pass();
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(gone(579));
}

// Ejections that retire more (a node giving up its child) only queue during
// the pass's round; with no thread inside, the next round, run at once
// because a child's count reads 1, ejects them.
TEST_F(AcquireRetireEbrPass, RetirementsMadeByEjectsQueueForTheNextPass) {
  const long live0 = node::live.load();
  auto* m = mm.get();
  for (int i = 0; i < 30; i++) {
    auto* child = m->create_object(300 + i);
    m->retire(m->create_object(200 + i, [m, child] { m->delayed_decrement_ref_cnt(child); }),
              RetireType::decrement_strong_count);
  }
  // The 30th retirement ran a pass whose first round ejected the 30
  // parents; their 30 children were queued meanwhile, and a second round
  // ejected them.
  EXPECT_EQ(node::live.load() - live0, 0);
  std::vector<int> order = node::destroyed_so_far();
  auto pos = [&](int v) { return std::find(order.begin(), order.end(), v) - order.begin(); };
  EXPECT_LT(pos(229), pos(300)) << "no child is ejected inside its parent's pass";
}

}  // namespace
