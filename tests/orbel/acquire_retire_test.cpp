// The deferred-decrement manager's bookkeeping, on manager objects of the
// test's own (not the process-wide singletons), so each case sees exactly the
// queue it builds. Run with NUM_THREADS=4 (capacity 5, threshold 30).
#include "orbel/internal/smr/acquire_retire.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orbel/internal/asymmetric_fence.hpp"
#include "orbel/internal/marked_ptr.hpp"

namespace {

using orbel::internal::counted_object;
using orbel::internal::RetireType;

struct Item;
using manager = orbel::internal::acquire_retire<Item>;
using block = counted_object<Item>;

// A node whose destructor gives up its children the way atomic locations do.
struct Item {
  static inline int live = 0;
  manager* mm = nullptr;
  block* left = nullptr;
  block* right = nullptr;
  Item() { ++live; }
  Item(manager* m, block* l, block* r) : mm(m), left(l), right(r) { ++live; }
  ~Item() {
    --live;
    if (left != nullptr) mm->delayed_decrement_ref_cnt(left);
    if (right != nullptr) mm->delayed_decrement_ref_cnt(right);
  }
};

class OrbelAcquireRetire : public ::testing::Test {
 protected:
  void SetUp() override { Item::live = 0; }
  std::size_t id() const { return static_cast<std::size_t>(orbel::utils::threadID.getTID()); }
  std::size_t queued(const manager& m) const { return m.deferred_destructs[id()].size(); }

  // An object with `refs` strong references, each to be given up by one
  // queued decrement.
  block* shared_object(manager& m, int refs) {
    block* b = m.create_object();
    for (int i = 1; i < refs; ++i) EXPECT_TRUE(m.increment_ref_cnt(b));
    return b;
  }
};

TEST_F(OrbelAcquireRetire, ThresholdIsThirtyOrTwiceTheThreads) {
  struct Case {
    std::size_t threads, threshold;
  };
  for (Case c : {Case{5, 30}, Case{15, 30}, Case{16, 32}, Case{20, 40}}) {
    SCOPED_TRACE(c.threads);
    manager m(c.threads);
    EXPECT_EQ(m.work_threshold(), c.threshold);
    block* b = shared_object(m, static_cast<int>(c.threshold) + 1);
    for (std::size_t i = 1; i < c.threshold; ++i) m.delayed_decrement_ref_cnt(b);
    EXPECT_EQ(queued(m), c.threshold - 1) << "no pass before the threshold";
    m.delayed_decrement_ref_cnt(b);
    EXPECT_EQ(queued(m), 0u) << "the threshold-th retirement runs a pass";
    EXPECT_EQ(b->get_use_count(), 1u);
    m.decrement_ref_cnt(b);
    EXPECT_EQ(m.currently_allocated(), 0u);
  }
}

TEST_F(OrbelAcquireRetire, OneAnnouncementHoldsBackTwoEntriesOfEachType) {
  manager m(5);
  block* b = shared_object(m, 4);
  std::atomic<block*> location{b};
  {
    auto snap = m.protect_snapshot(&location);
    ASSERT_TRUE(snap.is_protected());
    for (int i = 0; i < 3; ++i) m.delayed_decrement_ref_cnt(b);
    m.work_toward_deferred_decrements(m.work_threshold());
    EXPECT_EQ(queued(m), 2u) << "one of three ejected, the two oldest kept";
    EXPECT_EQ(b->get_use_count(), 3u);
  }
  m.work_toward_deferred_decrements(m.work_threshold());
  EXPECT_EQ(queued(m), 0u) << "the announcement is gone";
  EXPECT_EQ(b->get_use_count(), 1u);
  m.decrement_ref_cnt(b);
  EXPECT_EQ(Item::live, 0);
}

TEST_F(OrbelAcquireRetire, EachFurtherAnnouncementHoldsBackOneMore) {
  manager m(5);
  block* b = shared_object(m, 6);
  std::atomic<block*> location{b};
  auto main_slot = m.acquire(&location);      // 1
  auto snap = m.protect_snapshot(&location);  // 2
  std::thread([&] {                           // 3, another thread's slot
    auto other = m.protect_snapshot(&location);
    for (int i = 0; i < 5; ++i) m.delayed_decrement_ref_cnt(b);
    m.work_toward_deferred_decrements(m.work_threshold());
    EXPECT_EQ(m.deferred_destructs[orbel::utils::threadID.getTID()].size(), 4u);
    // Leave the thread's queue for the manager's destructor.
  })
      .join();
  EXPECT_EQ(b->get_use_count(), 5u);
  m.decrement_ref_cnt(b);  // the other four go with the manager's drain
}

TEST_F(OrbelAcquireRetire, EachAnnouncedAddressHoldsBackOnlyItsOwnEntries) {
  // Several addresses, some announced once or twice and some not, their
  // retirements interleaved: each block keeps exactly its allowance.
  manager m(5);
  constexpr int kBlocks = 8;
  // Announced in an order unrelated to the blocks' addresses.
  const int announce_order[] = {3, 7, 1, 4, 3};
  int announcements[kBlocks] = {};
  for (int i : announce_order) ++announcements[i];
  std::vector<block*> blocks;
  std::vector<std::unique_ptr<std::atomic<block*>>> locations;
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(shared_object(m, 5));
    locations.push_back(std::make_unique<std::atomic<block*>>(blocks.back()));
  }
  {
    std::vector<decltype(m.protect_snapshot(locations[0].get()))> snaps;
    for (int i : announce_order) snaps.push_back(m.protect_snapshot(locations[i].get()));
    for (int round = 0; round < 4; ++round)
      for (int i = kBlocks - 1; i >= 0; --i) m.delayed_decrement_ref_cnt(blocks[i]);
    m.work_toward_deferred_decrements(m.work_threshold());
    std::size_t kept = 0;
    for (int i = 0; i < kBlocks; ++i) {
      SCOPED_TRACE(i);
      const unsigned int allowance = announcements[i] == 0 ? 0u : announcements[i] + 1u;
      EXPECT_EQ(blocks[i]->get_use_count(), 1u + allowance);
      kept += allowance;
    }
    EXPECT_EQ(queued(m), kept);
  }
  m.release();
  for (block* b : blocks) {
    EXPECT_EQ(b->get_use_count(), 1u);
    m.decrement_ref_cnt(b);
  }
  EXPECT_EQ(Item::live, 0);
}

TEST_F(OrbelAcquireRetire, PassEjectsEverythingWithoutAnnouncements) {
  manager m(5);
  std::vector<block*> blocks;
  for (int i = 0; i < 10; ++i) {
    blocks.push_back(m.create_object());
    m.delayed_decrement_ref_cnt(blocks.back());
  }
  EXPECT_EQ(Item::live, 10);
  m.work_toward_deferred_decrements(m.work_threshold());
  EXPECT_EQ(queued(m), 0u);
  EXPECT_EQ(Item::live, 0);
  EXPECT_EQ(m.currently_allocated(), 0u);
}

// A parent's disposal gives up its children through the queue; the pass
// carries those out in a round of its own, after a scan of its own, without
// waiting for more retirements. A child announced by a reader stays queued.
TEST_F(OrbelAcquireRetire, RetirementsDuringAPassAreCarriedOutByAnotherRound) {
  manager m(5);
  block* left = m.create_object();
  block* right = m.create_object();
  block* parent = m.create_object(&m, left, right);
  block* other = shared_object(m, 3);
  std::atomic<block*> right_location{right};
  auto reader = m.protect_snapshot(&right_location);
  m.delayed_decrement_ref_cnt(other);
  m.delayed_decrement_ref_cnt(parent);
  m.delayed_decrement_ref_cnt(other);
  m.delayed_decrement_ref_cnt(other);
  m.work_toward_deferred_decrements(m.work_threshold());
  EXPECT_EQ(Item::live, 1) << "the unannounced child went with its parent's pass";
  const auto& list = m.deferred_destructs[id()];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], std::make_pair(right, RetireType::decrement_strong_count));
  reader.clear();
  m.work_toward_deferred_decrements(m.work_threshold());
  EXPECT_EQ(Item::live, 0);
  EXPECT_EQ(m.currently_allocated(), 0u);
}

TEST_F(OrbelAcquireRetire, KeptEntriesFollowTheOnesRetiredDuringThePass) {
  manager m(5);
  block* left = m.create_object();
  block* parent = m.create_object(&m, left, nullptr);
  block* held_object = m.create_object();  // freed by the manager's drain
  std::atomic<block*> location{held_object};
  std::atomic<block*> left_location{left};
  auto held = m.protect_snapshot(&location);
  auto held_left = m.protect_snapshot(&left_location);
  m.delayed_decrement_ref_cnt(held_object);
  m.delayed_decrement_ref_cnt(parent);
  m.work_toward_deferred_decrements(m.work_threshold());
  const auto& list = m.deferred_destructs[id()];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, left);
  EXPECT_EQ(list[1].first, held_object);
}

TEST_F(OrbelAcquireRetire, EighthSnapshotFallsBackToACount) {
  manager m(5);
  block* b = m.create_object();
  std::atomic<block*> location{b};
  std::vector<manager::acquired_pointer<block*>> snaps;
  for (int i = 0; i < 7; ++i) {
    snaps.push_back(m.protect_snapshot(&location));
    EXPECT_TRUE(snaps.back().is_protected());
  }
  EXPECT_EQ(m.get_free_slot(), nullptr);
  EXPECT_EQ(b->get_use_count(), 1u) << "protected snapshots take no count";
  auto eighth = m.protect_snapshot(&location);
  EXPECT_EQ(eighth.slot, nullptr);
  EXPECT_FALSE(eighth.is_protected());
  EXPECT_EQ(eighth.get(), b);
  EXPECT_EQ(b->get_use_count(), 2u);
  EXPECT_EQ(m.announcement_slots[id()].announcement.load(), nullptr)
      << "the fallback's main announcement is withdrawn";
  m.decrement_ref_cnt(b);
  snaps.pop_back();
  EXPECT_NE(m.get_free_slot(), nullptr) << "clearing a snapshot frees its slot";
  snaps.clear();
  m.decrement_ref_cnt(b);
  EXPECT_EQ(Item::live, 0);
}

TEST_F(OrbelAcquireRetire, FallbackOnADeadCountStillInTheLocationIsEmpty) {
  manager m(5);
  block* filler = m.create_object();
  std::atomic<block*> full{filler};
  std::vector<manager::acquired_pointer<block*>> snaps;
  for (int i = 0; i < 7; ++i) snaps.push_back(m.protect_snapshot(&full));
  block* b = m.create_object();
  std::atomic<block*> location{b};
  // The location still holds a block whose strong count is permanently zero
  // (as a disposed node's field does): the counted fallback gives up.
  b->counter.ref_cnt.x.store(orbel::utils::StickyCounter<unsigned>::zero_flag);
  auto dead = m.protect_snapshot(&location);
  EXPECT_EQ(dead.get(), nullptr);
  EXPECT_EQ(dead.slot, nullptr);
  EXPECT_EQ(b->counter.ref_cnt.x.load(), orbel::utils::StickyCounter<unsigned>::zero_flag + 1)
      << "only the failed increment touched the counter";
  EXPECT_EQ(m.announcement_slots[id()].announcement.load(), nullptr);
  b->counter.ref_cnt.x.store(1);  // revive it by hand to free it normally
  m.decrement_ref_cnt(b);
  snaps.clear();
  m.decrement_ref_cnt(filler);
  EXPECT_EQ(Item::live, 0);
}

TEST_F(OrbelAcquireRetire, MarkedNullSnapshot) {
  using marked = orbel::marked_ptr<block>;
  manager m(5);
  marked null_with_mark;
  null_with_mark.set_mark(1);
  std::atomic<marked> location{null_with_mark};
  auto with_slot = m.protect_snapshot(&location);
  EXPECT_EQ(with_slot.get(), null_with_mark) << "marks kept";
  EXPECT_EQ(with_slot.slot, nullptr);

  block* b = m.create_object();
  std::atomic<marked> full{marked(b)};
  std::vector<manager::acquired_pointer<marked>> snaps;
  for (int i = 0; i < 7; ++i) snaps.push_back(m.protect_snapshot(&full));
  auto fallback = m.protect_snapshot(&location);
  EXPECT_EQ(fallback.get().ptr, 0u) << "without a free slot a marked null comes back plain";
  snaps.clear();
  m.decrement_ref_cnt(b);
}

TEST_F(OrbelAcquireRetire, AcquireAnnouncesTheAddressWithoutMarks) {
  using marked = orbel::marked_ptr<block>;
  manager m(5);
  block* b = m.create_object();
  marked word(b);
  word.set_mark(3);
  std::atomic<marked> location{word};
  {
    auto a = m.acquire(&location);
    EXPECT_EQ(a.get(), word);
    EXPECT_EQ(m.announcement_slots[id()].announcement.load(), b);
    auto r = m.reserve(word);
    EXPECT_TRUE(r.is_protected());
    EXPECT_FALSE(m.reserve_nothing<marked>().is_protected());
  }
  EXPECT_EQ(m.announcement_slots[id()].announcement.load(), nullptr);
  m.decrement_ref_cnt(b);
}

TEST_F(OrbelAcquireRetire, ReleaseFlushesTheCallersQueue) {
  manager m(5);
  block* b = m.create_object();
  m.delayed_decrement_ref_cnt(b);
  EXPECT_EQ(Item::live, 1);
  m.release();
  EXPECT_EQ(Item::live, 0);
  EXPECT_EQ(queued(m), 0u);
}

TEST_F(OrbelAcquireRetire, DestructorEjectsEverythingIncludingAnnounced) {
  auto m = std::make_unique<manager>(5);
  block* b = m->create_object();
  block* parent = m->create_object(m.get(), b, nullptr);
  ASSERT_TRUE(m->increment_ref_cnt(b));
  std::atomic<block*> location{b};
  auto a = m->protect_snapshot(&location);
  m->delayed_decrement_ref_cnt(b);
  m->delayed_decrement_ref_cnt(parent);  // its disposal retires b once more, during the drain
  std::thread([&] {
    block* c = m->create_object();
    m->delayed_decrement_ref_cnt(c);
  }).join();
  EXPECT_EQ(Item::live, 3);
  a.clear_protection();
  a.slot = nullptr;
  m.reset();
  EXPECT_EQ(Item::live, 0);
}

// Like every manager, one built with fewer per-thread cells than the
// library's capacity refuses to be built, rather than index past its tables
// when a thread with a higher index uses it.
TEST(OrbelAcquireRetireCapacity, BuildingForFewerThreadsThanTheCapacityIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(manager m(orbel::utils::num_threads() - 1), ::testing::ExitedWithCode(1),
              "Error: acquire_retire built for 4 threads, fewer than the library's capacity of 5");
}

}  // namespace

// A scanner run between a reader's announcement and its re-read, under each
// fence policy. The policy is wrapped so that the reader stops right after
// its first announcement store; meanwhile the main thread unlinks the block,
// retires the location's count of it and runs a pass. The pass must see the
// announcement and keep the block; the reader, let go, must see the changed
// location on its re-read and retry; once it has let go of its read, the next
// pass frees the block.
template <class Base>
struct paused_fence : Base {
  // Called once, on the first announcement after it is set; cleared then.
  static inline std::function<void()> after_announce;
  static inline std::atomic<int> announcements{0};
  static inline int scans = 0;  // before_scan calls; only the main thread scans

  template <typename T>
  static void announce(std::atomic<T>& slot, T value) noexcept {
    Base::announce(slot, value);
    announcements.fetch_add(1);
    if (auto hook = std::exchange(after_announce, nullptr)) hook();
  }
  static void before_scan() noexcept {
    Base::before_scan();
    ++scans;
  }
};

struct Probe {
  static inline int live = 0;
  Probe() { ++live; }
  ~Probe() { --live; }
};

template <class Fence>
class OrbelAnnounceThenScan : public ::testing::Test {};
using FencePolicies =
    ::testing::Types<orbel::fence::symmetric_fence, orbel::fence::asymmetric_fence>;
TYPED_TEST_SUITE(OrbelAnnounceThenScan, FencePolicies);

TYPED_TEST(OrbelAnnounceThenScan,
           ScanBetweenAnnouncementAndReReadKeepsTheBlockAndTheReaderRetries) {
  using fence = paused_fence<TypeParam>;
  using manager_t = orbel::internal::acquire_retire<Probe, 7, 2, fence>;
  using probe_block = counted_object<Probe>;
  std::string why;
  if (!TypeParam::prepare(&why)) GTEST_SKIP() << TypeParam::name << ": " << why;

  // The two protecting reads: a snapshot (a snapshot slot) and acquire (the
  // thread's one announcement slot).
  enum class Read { snapshot, acquire };
  for (Read read : {Read::snapshot, Read::acquire}) {
    SCOPED_TRACE(read == Read::snapshot ? "protect_snapshot" : "acquire");
    Probe::live = 0;
    auto m = std::make_unique<manager_t>(5);
    probe_block* a = m->create_object();  // the location's count
    probe_block* b = m->create_object();
    std::atomic<probe_block*> location{a};
    std::atomic<int> phase{0};  // 1: the reader has announced; 2: it may re-read

    fence::announcements = 0;
    fence::scans = 0;
    fence::after_announce = [&] {
      phase = 1;
      phase.notify_all();
      phase.wait(1);
    };
    probe_block* seen = nullptr;
    std::thread reader([&] {
      auto p = read == Read::snapshot ? m->protect_snapshot(&location) : m->acquire(&location);
      seen = p.get();
      EXPECT_TRUE(p.is_protected());
    });

    phase.wait(0);
    // The reader has announced a and not yet re-read the location.
    location.exchange(b);  // the unlink: seq_cst, like every writer's
    m->delayed_decrement_ref_cnt(a);
    m->release();  // a pass: its scan reads the reader's slot after before_scan()
    EXPECT_EQ(fence::scans, 1) << "the pass scanned once, through the policy's barrier";
    EXPECT_EQ(Probe::live, 2) << "a pass freed a block that a reader announces";
    EXPECT_EQ(m->deferred_destructs[orbel::utils::threadID.getTID()].size(), 1u);
    phase = 2;
    phase.notify_all();
    reader.join();

    EXPECT_EQ(seen, b) << "the re-read saw the change and the reader retried";
    EXPECT_EQ(fence::announcements.load(), 2) << "a first announcement, then the retry's";
    m->release();  // the reader let go of its read: nothing holds a back
    EXPECT_EQ(Probe::live, 1);
    EXPECT_EQ(location.exchange(nullptr), b);
    m->delayed_decrement_ref_cnt(b);
    m.reset();
    EXPECT_EQ(Probe::live, 0);
  }
}

// Under the asymmetric policy the passes of all threads share barriers. A
// pass ejects only what was retired before a ticket that some barrier has
// served; a thread whose last passes found none served runs one itself; a
// full pass (release) runs one at once. The policy counts its barriers; its
// own type gives the test its own ticket counters.
struct counted_barriers : orbel::fence::asymmetric_fence {
  static inline int barriers = 0;
  static void before_scan() noexcept {
    asymmetric_fence::before_scan();
    ++barriers;
  }
};

TEST(OrbelSharedPassBarrier, PassesEjectOnlyWhatABarrierAfterTheirRetirementServes) {
  using manager_t = orbel::internal::acquire_retire<Probe, 7, 2, counted_barriers>;
  using barrier_t = orbel::internal::pass_barrier<counted_barriers>;
  std::string why;
  if (!counted_barriers::prepare(&why)) GTEST_SKIP() << why;
  Probe::live = 0;
  counted_barriers::barriers = 0;
  auto m = std::make_unique<manager_t>(5);
  auto pass = [&] { m->work_toward_deferred_decrements(m->work_threshold()); };
  auto own_queue = [&] { return m->deferred_destructs[orbel::utils::threadID.getTID()].size(); };

  // One thread alone: its first kDeferredPasses passes find no barrier and
  // eject nothing; the next runs one and ejects what all of them kept.
  m->delayed_decrement_ref_cnt(m->create_object());
  for (int k = 0; k < barrier_t::kDeferredPasses; ++k) {
    pass();
    EXPECT_EQ(counted_barriers::barriers, 0);
    EXPECT_EQ(Probe::live, 1) << "ejected before any barrier followed its retirement";
  }
  pass();
  EXPECT_EQ(counted_barriers::barriers, 1);
  EXPECT_EQ(Probe::live, 0);

  // Two threads: a barrier run by the main thread's full pass serves the
  // other thread's earlier pass, whose next pass ejects what was retired
  // before it, and nothing retired since, without a barrier of its own.
  std::atomic<int> phase{0};  // 1: the other thread has passed once; 2: so has the main one
  std::thread other([&] {
    m->delayed_decrement_ref_cnt(m->create_object());  // b
    pass();                                            // no barrier yet: b stays
    EXPECT_EQ(own_queue(), 1u);
    phase = 1;
    phase.notify_all();
    phase.wait(1);
    m->delayed_decrement_ref_cnt(m->create_object());  // d, after the main thread's barrier
    pass();                                            // its first pass is served: b goes, d stays
    EXPECT_EQ(counted_barriers::barriers, 2) << "a served pass ran a barrier of its own";
    EXPECT_EQ(own_queue(), 1u);
    EXPECT_EQ(Probe::live, 1);
    m->release();  // a full pass: a barrier now, d goes
    EXPECT_EQ(counted_barriers::barriers, 3);
    EXPECT_EQ(own_queue(), 0u);
  });
  phase.wait(0);
  EXPECT_EQ(Probe::live, 1);                         // b
  m->delayed_decrement_ref_cnt(m->create_object());  // c
  m->release();
  EXPECT_EQ(counted_barriers::barriers, 2);
  EXPECT_EQ(Probe::live, 1) << "c is ejected; b waits for its own thread's next pass";
  phase = 2;
  phase.notify_all();
  other.join();
  EXPECT_EQ(Probe::live, 0);
  m.reset();
}

// A node that gives up its child when destroyed, over the counting policy.
struct Linked;
using linked_manager = orbel::internal::acquire_retire<Linked, 7, 2, counted_barriers>;
using linked_block = counted_object<Linked>;
struct Linked {
  static inline int live = 0;
  linked_manager* mm = nullptr;
  linked_block* child = nullptr;
  Linked() { ++live; }
  Linked(linked_manager* m, linked_block* c) : mm(m), child(c) { ++live; }
  ~Linked() {
    --live;
    if (child != nullptr) mm->delayed_decrement_ref_cnt(child);
  }
};

TEST(OrbelSharedPassBarrier, WhatAPassRetiresWaitsForABarrierAfterIt) {
  // A pass that ejects a parent retires its child; the child was retired
  // after the pass's ticket, so a later pass served only up to that ticket
  // must not eject it: the queue keeps retirement order, the child behind
  // the entry the pass kept.
  using barrier_t = orbel::internal::pass_barrier<counted_barriers>;
  std::string why;
  if (!counted_barriers::prepare(&why)) GTEST_SKIP() << why;
  Linked::live = 0;
  auto m = std::make_unique<linked_manager>(5);
  auto pass = [&] { m->work_toward_deferred_decrements(m->work_threshold()); };
  const auto& queue = m->deferred_destructs[orbel::utils::threadID.getTID()];
  linked_block* child = m->create_object();
  // A second count of the child: the parent's decrement of it frees nothing,
  // so the pass runs no further round (with a barrier of its own) for it.
  ASSERT_TRUE(m->increment_ref_cnt(child));
  linked_block* parent = m->create_object(m.get(), child);
  linked_block* held_object = m->create_object();
  std::atomic<linked_block*> location{held_object};
  {
    auto held = m->protect_snapshot(&location);
    m->delayed_decrement_ref_cnt(held_object);
    m->delayed_decrement_ref_cnt(parent);
    const int before = counted_barriers::barriers;
    for (int k = 0; k <= barrier_t::kDeferredPasses; ++k) pass();  // the last one runs a barrier
    EXPECT_EQ(counted_barriers::barriers, before + 1);
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].first, held_object);
    EXPECT_EQ(queue[1].first, child) << "retired during the pass, so behind what it kept";
    pass();  // served up to the barrier's pass: looks at held_object only
    EXPECT_EQ(counted_barriers::barriers, before + 1);
    EXPECT_EQ(Linked::live, 2) << "the child was ejected with no barrier after its retirement";
    EXPECT_EQ(queue.size(), 2u);
  }
  m->release();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(Linked::live, 1);
  m->decrement_ref_cnt(child);
  EXPECT_EQ(Linked::live, 0);
  m.reset();
}

// A parent ejected by a pass under the shared barrier gives up the last
// count of its child; the pass's next round runs a barrier of its own, after
// that retirement, and ejects the child without waiting for later passes.
TEST(OrbelSharedPassBarrier, ARoundAfterAnEjectThatMayFreeMoreRunsItsOwnBarrier) {
  std::string why;
  if (!counted_barriers::prepare(&why)) GTEST_SKIP() << why;
  Linked::live = 0;
  auto m = std::make_unique<linked_manager>(5);
  linked_block* grandchild = m->create_object();
  linked_block* child = m->create_object(m.get(), grandchild);
  linked_block* parent = m->create_object(m.get(), child);
  using barrier_t = orbel::internal::pass_barrier<counted_barriers>;
  m->delayed_decrement_ref_cnt(parent);
  const int before = counted_barriers::barriers;
  // The last of these passes runs the first barrier and ejects the parent;
  // its rounds eject the child and then the grandchild.
  for (int k = 0; k <= barrier_t::kDeferredPasses; ++k)
    m->work_toward_deferred_decrements(m->work_threshold());
  EXPECT_EQ(counted_barriers::barriers, before + 3) << "one barrier per round";
  EXPECT_EQ(Linked::live, 0);
  EXPECT_EQ(m->deferred_destructs[orbel::utils::threadID.getTID()].size(), 0u);
  m.reset();
}
