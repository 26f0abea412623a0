// Behaviour shared by the epoch, interval and Hyaline managers: protected
// reads, deferred work held while a reader is inside, the drain at
// destruction. Built with NUM_THREADS=3 (a capacity of 4).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "managers_test_support.hpp"
#include "orbel/internal/marked_ptr.hpp"

namespace {

using orbel::internal::counted_object;
using orbel::internal::RetireType;
using orbel_test::probe;
using orbel_test::scripted_thread;

// Checks, after every manager singleton has been destroyed at exit, that
// their drains left no object behind. Constructed during static
// initialisation, before any singleton, so destroyed after all of them.
struct exit_check {
  static inline bool armed = false;
  ~exit_check() {
    if (armed && probe<100>::live.load() != 0) {
      std::fprintf(stderr, "%ld objects left after the drains\n", probe<100>::live.load());
      std::_Exit(3);
    }
  }
} checker;

template <typename Family>
class DeferredManager : public ::testing::Test {
 protected:
  // A fresh probe type per test body would need a fresh Tag; one type per
  // family is enough because every test builds its own manager and checks
  // counts relative to their start.
  using node = probe<100>;
  using manager = typename Family::template manager<node>;
  using guard = typename Family::guard;
  using block = counted_object<node>;
  using marked = orbel::marked_ptr<block>;

  void SetUp() override {
    ASSERT_EQ(orbel::utils::num_threads(), 4u) << "run with NUM_THREADS=3";
    node::forget_destroyed();
    live0 = node::live.load();
    faults0 = node::canary_faults.load();
    mm = std::make_unique<manager>(orbel::utils::num_threads());
  }
  void TearDown() override {
    mm.reset();
    EXPECT_EQ(node::live.load(), live0) << "the drain left objects behind";
    EXPECT_EQ(node::canary_faults.load(), faults0);
  }

  long alive() const { return node::live.load() - live0; }

  // Retires enough independent blocks to make the manager run its passes (or
  // hand its batches over) several times.
  void push_work() {
    for (int i = 0; i < 64; i++)
      mm->retire(mm->create_object(-1), RetireType::decrement_strong_count);
  }

  long live0 = 0;
  long faults0 = 0;
  std::unique_ptr<manager> mm;
};

using Families = ::testing::Types<orbel_test::ebr_family<>, orbel_test::ibr_family<>,
                                  orbel_test::hyaline_family<>>;
TYPED_TEST_SUITE(DeferredManager, Families);

TYPED_TEST(DeferredManager, SnapshotOfADeadBlockIsAPlainNull) {
  using block = typename TestFixture::block;
  using marked = typename TestFixture::marked;
  auto& mm = *this->mm;
  // Strong count permanently zero, object not yet disposed: a weak reference
  // keeps the block.
  block* dead = mm.create_object(1);
  ASSERT_TRUE(mm.increment_weak_cnt(dead));
  ASSERT_EQ(dead->release_refs(1), block::EjectAction::delay);
  block* alive = mm.create_object(2);

  marked dead_marked(dead);
  dead_marked.set_mark(2);
  marked alive_marked(alive);
  alive_marked.set_mark(1);
  marked null_marked(nullptr);
  null_marked.set_mark(1);
  std::atomic<marked> loc(dead_marked);
  std::atomic<block*> plain(dead);

  EXPECT_EQ(mm.protect_snapshot(&loc).get().ptr, 0u);
  EXPECT_EQ(mm.protect_snapshot(&plain).get(), nullptr);
  // acquire filters dead blocks only where it is the snapshot read.
  EXPECT_EQ(mm.acquire(&loc).get().ptr, TypeParam::acquire_filters_dead ? 0u : dead_marked.ptr);

  loc.store(alive_marked);
  auto a = mm.protect_snapshot(&loc);
  EXPECT_EQ(a.get().ptr, alive_marked.ptr);
  EXPECT_TRUE(a.is_protected());
  EXPECT_EQ(mm.acquire(&loc).get().ptr, alive_marked.ptr);

  // A marked null keeps its marks and protects nothing.
  loc.store(null_marked);
  auto n = mm.protect_snapshot(&loc);
  EXPECT_EQ(n.get().ptr, null_marked.ptr);
  EXPECT_FALSE(n.is_protected());
  EXPECT_EQ(mm.acquire(&loc).get().ptr, null_marked.ptr);

  mm.dispose(dead);  // the object goes, the weak reference stays
  EXPECT_EQ(this->alive(), 1);
  mm.decrement_weak_cnt(dead);  // the last weak reference frees the block
  mm.decrement_ref_cnt(alive);
  EXPECT_EQ(this->alive(), 0);
}

// The central promise: a block that a thread inside a critical section has
// read stays alive, however much work the others push, until it leaves.
TYPED_TEST(DeferredManager, BlockReadInsideSurvivesUntilTheReaderLeaves) {
  using guard = typename TestFixture::guard;
  using block = typename TestFixture::block;
  auto& mm = *this->mm;
  block* x = mm.create_object(7);
  std::atomic<block*> loc(x);  // the location owns x's count

  scripted_thread reader;
  std::optional<guard> g;
  block* seen = nullptr;
  reader.run([&] {
    g.emplace();
    seen = mm.protect_snapshot(&loc).get();
  });
  ASSERT_EQ(seen, x);

  // Unlink x and give up the location's count, as an atomic_rc_ptr store does.
  block* old = loc.exchange(nullptr);
  mm.delayed_decrement_ref_cnt(old);
  this->push_work();
  this->push_work();
  EXPECT_FALSE(TestFixture::node::was_destroyed(7));
  reader.run([&] {
    EXPECT_EQ(seen->get()->canary, orbel_test::kAlive);
    EXPECT_EQ(seen->get()->value, 7);
    g.reset();
  });
  this->push_work();
  EXPECT_TRUE(TestFixture::node::was_destroyed(7));
}

// The desired value of a compare-and-swap is reserved from the swap until the
// location's count of it is taken. A block born after the reader's last
// protected read (here: the epoch moved on, then the block was allocated)
// must be covered by that reservation too: another thread that overwrites the
// location in between gives up a count the location does not own yet, and
// must not have it carried out.
TYPED_TEST(DeferredManager, ReservationCoversABlockBornAfterTheLastRead) {
  using guard = typename TestFixture::guard;
  using block = typename TestFixture::block;
  auto& mm = *this->mm;
  // Earlier tests of the other families destroyed probes too: count this
  // test's own destructions of its value.
  static constexpr int value = 424242;
  auto destructions = [] {
    auto d = TestFixture::node::destroyed_so_far();
    return std::count(d.begin(), d.end(), value);
  };
  const auto before = destructions();
  block* first = mm.create_object(1);
  std::atomic<block*> loc(first);  // the location owns first's count
  scripted_thread overwriter;
  {
    guard g;
    [[maybe_unused]] auto read = mm.protect_snapshot(&loc);  // this thread's last protected read
    for (int i = 0; i < 3; i++) orbel::internal::epoch_tracker::instance().advance_global_epoch();
    block* desired = mm.create_object(value);  // its one count belongs to the caller
    {
      [[maybe_unused]] auto reservation = mm.reserve(desired);
      block* expected = first;
      ASSERT_TRUE(loc.compare_exchange_strong(expected, desired));
      mm.delayed_decrement_ref_cnt(first);
      overwriter.run([&] {
        guard g2;
        mm.delayed_decrement_ref_cnt(loc.exchange(nullptr));
        this->push_work();
        mm.release();
      });
      ASSERT_EQ(destructions(), before)
          << "the location's count of the desired block was carried out before it was taken";
      EXPECT_TRUE(mm.increment_ref_cnt(desired)) << "the location takes its count";
      EXPECT_EQ(desired->get()->canary, orbel_test::kAlive);
    }
    mm.decrement_ref_cnt(desired);  // the caller lets go of its own count
  }
  overwriter.run([&] { mm.release(); });
  mm.release();
  EXPECT_EQ(destructions(), before + 1);
}

// Everything still queued when the manager is destroyed is carried out,
// including operations that were held back by a reader and those the drain
// itself retires (each parent gives up its child when it is destroyed).
TYPED_TEST(DeferredManager, DestructionDrainsHeldAndNewlyRetiredOperations) {
  using guard = typename TestFixture::guard;
  using block = typename TestFixture::block;
  auto* mm = this->mm.get();
  std::atomic<block*> dummy(nullptr);

  scripted_thread reader;
  std::optional<guard> g;
  reader.run([&] {
    g.emplace();
    (void)mm->protect_snapshot(&dummy);  // an interval reserves only after a read
  });
  for (int i = 0; i < 30; i++) {
    block* child = mm->create_object(1000 + i);
    block* parent = mm->create_object(i, [mm, child] { mm->delayed_decrement_ref_cnt(child); });
    mm->delayed_decrement_ref_cnt(parent);
  }
  EXPECT_EQ(this->alive(), 60);  // all held: the reader entered before every retirement
  reader.run([&] { g.reset(); });
  // TearDown destroys the manager and checks that every object is gone.
}

// release() flushes the calling thread's queue below every threshold, as far
// as the readers allow, including what its own ejections retire; with a reader
// inside it holds back what the reader may use and returns.
TYPED_TEST(DeferredManager, ReleaseFlushesWhatNoReaderHolds) {
  using guard = typename TestFixture::guard;
  using block = typename TestFixture::block;
  auto* mm = this->mm.get();
  auto retire_parents = [&](int n) {
    for (int i = 0; i < n; i++) {
      block* child = mm->create_object(1);
      block* parent = mm->create_object(0, [mm, child] { mm->delayed_decrement_ref_cnt(child); });
      mm->delayed_decrement_ref_cnt(parent);
    }
  };
  retire_parents(3);
  EXPECT_EQ(this->alive(), 6);
  mm->release();
  EXPECT_EQ(this->alive(), 0);
  mm->release();  // an empty queue: nothing to do

  std::atomic<block*> dummy(nullptr);
  scripted_thread reader;
  std::optional<guard> g;
  reader.run([&] {
    g.emplace();
    (void)mm->protect_snapshot(&dummy);
  });
  retire_parents(3);
  mm->release();
  EXPECT_EQ(this->alive(), 6) << "the reader entered before these retirements";
  // Hyaline frees the held batch on the reader as it leaves, and what that
  // retires queues there: each thread flushes its own queue.
  reader.run([&] {
    g.reset();
    mm->release();
  });
  mm->release();
  EXPECT_EQ(this->alive(), 0);
}

// The process-wide singletons drain at exit: held operations, operations
// still below every threshold, and what the drains themselves retire, all
// while the shared trackers are still usable.
TYPED_TEST(DeferredManager, SingletonDrainsEverythingAtExit) {
  using guard = typename TestFixture::guard;
  using block = typename TestFixture::block;
  using manager = typename TestFixture::manager;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        exit_check::armed = true;
        manager& mm = manager::instance();
        std::atomic<block*> dummy(nullptr);
        {
          guard g;
          (void)mm.protect_snapshot(&dummy);
          for (int i = 0; i < 41; i++) {
            block* child = mm.create_object(1);
            mm.delayed_decrement_ref_cnt(
                mm.create_object(0, [&mm, child] { mm.delayed_decrement_ref_cnt(child); }));
          }
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A manager with fewer per-thread cells than the library hands out thread
// indices would write past its tables: it refuses to be built.
TYPED_TEST(DeferredManager, BuildingForFewerThreadsThanTheCapacityIsAnError) {
  using manager = typename TestFixture::manager;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(manager m(orbel::utils::num_threads() - 1), ::testing::ExitedWithCode(1),
              "built for 3 threads, fewer than the library's capacity of 4");
}

}  // namespace
