// The interval-based manager. Built with NUM_THREADS=3 (a capacity of 4).
#include "orbel/internal/smr/acquire_retire_ibr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "managers_test_support.hpp"

namespace {

using orbel::epoch_guard;
using orbel::internal::acquire_retire_ibr;
using orbel::internal::epoch_tracker;
using orbel::internal::RetireType;
using orbel_test::probe;
using orbel_test::scripted_thread;

TEST(AcquireRetireIbr, EveryEpochFrequencyTimesNAllocationsAdvanceTheEpochOnce) {
  ASSERT_EQ(orbel::utils::num_threads(), 4u) << "run with NUM_THREADS=3";
  auto moves = orbel_test::epoch_moves_per_allocation<acquire_retire_ibr<probe<20>>>(480);
  for (size_t k = 1; k <= moves.size(); k++) ASSERT_EQ(moves[k - 1], k / 160) << "allocation " << k;
}

TEST(AcquireRetireIbr, BlocksAreStampedWithTheEpochOfTheirBirth) {
  using manager = acquire_retire_ibr<probe<21>>;
  auto mm = std::make_unique<manager>(orbel::utils::num_threads());
  auto& tracker = epoch_tracker::instance();
  auto* a = mm->create_object();
  tracker.advance_global_epoch();
  auto* b = mm->create_object();
  EXPECT_EQ(manager::get_birth_timestamp(b), manager::get_birth_timestamp(a) + 1);
  EXPECT_EQ(manager::get_birth_timestamp(b), tracker.get_current_epoch());
  mm->decrement_ref_cnt(a);
  mm->decrement_ref_cnt(b);
}

// Drives one reader through a reservation whose start and end are chosen
// epochs, relative to the epoch at which the fixture starts.
class AcquireRetireIbrIntervals : public ::testing::Test {
 protected:
  using node = probe<22>;
  using manager = acquire_retire_ibr<node>;
  using block = orbel::internal::counted_object<node>;

  void SetUp() override {
    ASSERT_EQ(orbel::utils::num_threads(), 4u) << "run with NUM_THREADS=3";
    mm = std::make_unique<manager>(orbel::utils::num_threads());
    base = tracker().get_current_epoch();
  }
  void TearDown() override {
    if (g) reader.run([&] { g.reset(); });
  }

  static epoch_tracker& tracker() { return epoch_tracker::instance(); }
  // Moves the global epoch forward to base + t.
  void advance_to(uint64_t t) {
    while (tracker().get_current_epoch() < base + t) tracker().advance_global_epoch();
    ASSERT_EQ(tracker().get_current_epoch(), base + t);
  }
  void enter() {
    reader.run([&] { g.emplace(); });
  }
  // A protected read raises the reservation's end to the current epoch.
  void read() {
    reader.run([&] { (void)mm->protect_snapshot(&dummy); });
  }
  void leave() {
    reader.run([&] { g.reset(); });
  }
  void pass() { mm->work_toward_ejects(30); }
  static bool gone(int value) { return node::was_destroyed(value); }

  std::unique_ptr<manager> mm;
  uint64_t base = 0;
  std::atomic<block*> dummy{nullptr};
  scripted_thread reader;
  std::optional<epoch_guard> g;
};

// A block born at 5 and retired at 9 against reservations (start, end): held
// exactly when start <= 9 and 5 <= end.
TEST_F(AcquireRetireIbrIntervals, LifetimeOverlapDecidesWhatIsHeld) {
  struct row {
    uint64_t start, end;
    bool held;
  };
  const row rows[] = {
      {8, 12, true}, {3, 5, true}, {10, 12, false}, {2, 4, false},
      {9, 9, true},  {5, 5, true}, {0, 20, true},   {4, 4, false},
  };
  int value = 1000;
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "reservation (" << r.start << ", " << r.end << ")");
    base = tracker().get_current_epoch() + 1;
    block* b = nullptr;
    const uint64_t last = std::max<uint64_t>(r.end, 9);
    for (uint64_t t = 0; t <= last; t++) {
      advance_to(t);
      if (t == r.start) enter();
      if (t == 5) b = mm->create_object(++value);
      if (t == r.end) read();
      if (t == 9) mm->retire(b, RetireType::decrement_strong_count);
    }
    ASSERT_EQ(manager::get_birth_timestamp(b), base + 5);
    pass();
    EXPECT_EQ(gone(value), !r.held);
    leave();
    pass();
    EXPECT_TRUE(gone(value));
  }
}

// A thread that entered at 12 and has read nothing since still has 7 in its
// slot from its previous section: it reserves nothing, so a block born at 5
// and retired at 13 goes, although (12, 7) would overlap its lifetime. Once
// the thread reads, it reserves (12, 13).
TEST_F(AcquireRetireIbrIntervals, ReservationThatReadNothingSinceEntryHoldsNothing) {
  advance_to(5);
  block* first = mm->create_object(1);
  block* second = mm->create_object(2);
  advance_to(7);
  enter();
  read();
  leave();
  advance_to(12);
  enter();
  advance_to(13);
  mm->retire(first, RetireType::decrement_strong_count);
  pass();
  EXPECT_TRUE(gone(1));
  read();
  mm->retire(second, RetireType::decrement_strong_count);
  pass();
  EXPECT_FALSE(gone(2));
  leave();
  pass();
  EXPECT_TRUE(gone(2));
}

// Unlike an epoch scheme, a long section holds back only what was alive while
// it read: blocks born after its last read go while it stays inside.
TEST_F(AcquireRetireIbrIntervals, BlocksBornAfterTheLastReadAreNotHeldByALongSection) {
  enter();
  read();
  advance_to(1);
  for (int i = 0; i < 5; i++)
    mm->retire(mm->create_object(50 + i), RetireType::decrement_strong_count);
  pass();
  for (int i = 0; i < 5; i++) EXPECT_TRUE(gone(50 + i));
  leave();
}

}  // namespace
