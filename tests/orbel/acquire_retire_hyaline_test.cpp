// The Hyaline manager and its shared tracker. Built with NUM_THREADS=4 (a
// capacity of 5): a batch is handed over when it holds more than 2 x 5
// operations.
#include "orbel/internal/smr/acquire_retire_hyaline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "managers_test_support.hpp"

namespace {

using orbel::hyaline_guard;
using orbel::internal::acquire_retire_hyaline;
using orbel::internal::hyaline_tracker;
using orbel::internal::RetireType;
using orbel_test::probe;
using orbel_test::scripted_thread;

template <int Tag>
class HyalineFixture : public ::testing::Test {
 protected:
  using node = probe<Tag>;
  using manager = acquire_retire_hyaline<node>;
  using block = orbel::internal::counted_object<node>;

  void SetUp() override {
    ASSERT_EQ(orbel::utils::num_threads(), 5u) << "run with NUM_THREADS=4";
    live0 = node::live.load();
    mm = std::make_unique<manager>(orbel::utils::num_threads());
  }
  void TearDown() override {
    mm.reset();
    EXPECT_EQ(node::live.load(), live0);
    EXPECT_EQ(node::canary_faults.load(), 0);
  }

  void retire_new(int value) {
    mm->retire(mm->create_object(value), RetireType::decrement_strong_count);
  }
  long alive() const { return node::live.load() - live0; }
  static std::vector<int> destroyed() { return node::destroyed_so_far(); }

  long live0 = 0;
  std::unique_ptr<manager> mm;
};

using HyalineHandOver = HyalineFixture<1>;

// With nobody inside, the 11th operation hands the batch over and, no thread
// having taken a reference, the retiring thread frees it at once: all eleven
// objects, newest first, the first retired last.
TEST_F(HyalineHandOver, EleventhOperationHandsOverAndAnUnreservedBatchIsFreedAtOnce) {
  for (int i = 1; i <= 10; i++) retire_new(i);
  EXPECT_EQ(alive(), 10);
  EXPECT_TRUE(destroyed().empty());
  retire_new(11);
  EXPECT_EQ(alive(), 0);
  EXPECT_EQ(destroyed(), (std::vector<int>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

using HyalineReservations = HyalineFixture<2>;

// A batch handed over while threads are inside waits for every one of them;
// the last to leave frees it, on its own thread.
TEST_F(HyalineReservations, BatchIsFreedByTheLastThreadToLeave) {
  scripted_thread a, b;
  std::optional<hyaline_guard> ga, gb;
  a.run([&] { ga.emplace(); });
  b.run([&] { gb.emplace(); });
  for (int i = 1; i <= 11; i++) retire_new(i);
  EXPECT_EQ(alive(), 11);
  a.run([&] { ga.reset(); });
  EXPECT_EQ(alive(), 11);
  b.run([&] { gb.reset(); });
  EXPECT_EQ(alive(), 0);
  EXPECT_EQ(destroyed(), (std::vector<int>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

// The retiring thread inside its own section holds its batch itself. A guard
// nested inside is not engaged, and closing it leaves the section open.
TEST_F(HyalineReservations, NestedGuardLeavesTheSectionOpen) {
  auto& tracker = hyaline_tracker::instance();
  {
    hyaline_guard outer;
    EXPECT_TRUE(outer.is_engaged());
    {
      hyaline_guard inner;
      EXPECT_FALSE(inner.is_engaged());
    }
    EXPECT_TRUE(tracker.in_critical_section());
    for (int i = 1; i <= 11; i++) retire_new(i);
    EXPECT_EQ(alive(), 11) << "the open section holds the handed-over batch";
  }
  EXPECT_FALSE(tracker.in_critical_section());
  EXPECT_EQ(alive(), 0);
}

// A thread that enters after the hand-over gets nothing to hold: its section
// does not delay a batch handed over before it began.
TEST_F(HyalineReservations, ThreadEnteringAfterTheHandOverHoldsNothing) {
  scripted_thread a, late;
  std::optional<hyaline_guard> ga, glate;
  a.run([&] { ga.emplace(); });
  for (int i = 1; i <= 11; i++) retire_new(i);
  late.run([&] { glate.emplace(); });
  a.run([&] { ga.reset(); });
  EXPECT_EQ(alive(), 0);
  late.run([&] { glate.reset(); });
}

using HyalineReentry = HyalineFixture<3>;

// Ejections during a hand-over only queue; the hand-over check of the same
// call sends the refilled batch at once when it is over the threshold again.
TEST_F(HyalineReentry, RetirementsByEjectsDuringAHandOverAreSentInTheSameCall) {
  auto* m = mm.get();
  for (int i = 1; i <= 11; i++) {
    auto* child = m->create_object(100 + i);
    m->retire(m->create_object(i, [m, child] { m->delayed_decrement_ref_cnt(child); }),
              RetireType::decrement_strong_count);
  }
  // 11 parents freed at once retired 11 children, which made a second batch
  // that was handed over, and freed, before the 11th retire returned.
  EXPECT_EQ(alive(), 0);
  std::vector<int> order = destroyed();
  ASSERT_EQ(order.size(), 22u);
  EXPECT_EQ(order[0], 11);
  // Parents go newest first, so parent 1's child was retired last and, its
  // batch going newest first as well, is the first child to go.
  EXPECT_EQ(order[10], 1);
  EXPECT_EQ(order[11], 101);
  EXPECT_EQ(order[21], 111);
}

TEST_F(HyalineReentry, FewerRetirementsByEjectsStayQueued) {
  auto* m = mm.get();
  for (int i = 1; i <= 11; i++) {
    block* child = i <= 4 ? m->create_object(100 + i) : nullptr;
    m->retire(m->create_object(i,
                               [m, child] {
                                 if (child != nullptr) m->delayed_decrement_ref_cnt(child);
                               }),
              RetireType::decrement_strong_count);
  }
  EXPECT_EQ(alive(), 4) << "four children wait in the next batch";
}

using HyalineKinds = HyalineFixture<4>;

// One batch carrying strong decrements, weak decrements and a disposal: each
// operation runs as its own kind. A block with a weak reference: its strong
// decrement is queued first and its weak decrement second, so, newest first,
// the weak count drops to 1 and then the strong count reaches zero with the
// strong side holding the last weak reference: disposed and freed at once.
TEST_F(HyalineKinds, BatchMixingOperationKindsRunsEachAsItsOwnKind) {
  block* w = mm->create_object(1);
  ASSERT_TRUE(mm->increment_weak_cnt(w));
  mm->retire(w, RetireType::decrement_strong_count);  // the REFS node: a strong decrement
  mm->retire(w, RetireType::decrement_weak_count);
  // A block whose strong count died with a weak reference left: its disposal
  // is a queued operation of its own.
  block* d = mm->create_object(2);
  ASSERT_TRUE(mm->increment_weak_cnt(d));
  ASSERT_EQ(d->release_refs(1), block::EjectAction::delay);
  mm->retire(d, RetireType::dispose);
  for (int i = 3; i <= 9; i++) retire_new(i);
  EXPECT_EQ(alive(), 9);
  retire_new(10);  // the 11th operation: hand-over, freed at once
  EXPECT_EQ(alive(), 0);
  // d's block outlives its object until the last weak reference goes.
  EXPECT_EQ(d->get_weak_count(), 1u);
  EXPECT_EQ(mm->currently_allocated(), 1u);
  mm->decrement_weak_cnt(d);
  EXPECT_EQ(mm->currently_allocated(), 0u);
}

using HyalineSnapshots = HyalineFixture<5>;

TEST_F(HyalineSnapshots, SnapshotOfADeadBlockIsEmpty) {
  block* dead = mm->create_object(1);
  ASSERT_TRUE(mm->increment_weak_cnt(dead));
  ASSERT_EQ(dead->release_refs(1), block::EjectAction::delay);
  std::atomic<block*> loc(dead);
  hyaline_guard g;
  EXPECT_EQ(mm->protect_snapshot(&loc).get(), nullptr);
  EXPECT_EQ(mm->acquire(&loc).get(), dead);
  mm->dispose(dead);
  mm->decrement_weak_cnt(dead);
}

// Batches of two managers on one reservation list: each is freed through its
// own manager, which counts its own blocks.
TEST(HyalineTwoManagers, OneListHoldsBatchesOfBothAndEachFreesThroughItsOwnManager) {
  using node_a = probe<7>;
  using node_b = probe<8>;
  acquire_retire_hyaline<node_a> a(orbel::utils::num_threads());
  acquire_retire_hyaline<node_b> b(orbel::utils::num_threads());
  scripted_thread reader;
  std::optional<hyaline_guard> g;
  reader.run([&] { g.emplace(); });
  for (int i = 0; i < 11; i++) {
    a.retire(a.create_object(i), RetireType::decrement_strong_count);
    b.retire(b.create_object(i), RetireType::decrement_strong_count);
  }
  EXPECT_EQ(a.currently_allocated(), 11u);
  EXPECT_EQ(b.currently_allocated(), 11u);
  reader.run([&] { g.reset(); });
  EXPECT_EQ(a.currently_allocated(), 0u);
  EXPECT_EQ(b.currently_allocated(), 0u);
  EXPECT_EQ(node_a::live.load(), 0);
  EXPECT_EQ(node_b::live.load(), 0);
}

}  // namespace
