// Counted objects and the manager base, driven through a recording manager
// whose retire only queues, so each test ejects exactly what it chooses.
#include "orbel/internal/counted_object.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "orbel/internal/memory_manager_base.hpp"

namespace {

using orbel::internal::counted_object;
using orbel::internal::RetireType;

// Declared ahead because the two types need each other: Tracked keeps a pointer to its manager,
// and the manager's base is instantiated with Tracked.
struct recording_manager;

// A node; its destructor gives up its children the way atomic locations do,
// by one delayed decrement each.
struct Tracked {
  // Raised by both constructors and lowered by the destructor. The tests compare it with absolute
  // numbers, so each must bring it back to 0 before the next one runs.
  static inline int live = 0;
  int value;
  recording_manager* mm = nullptr;
  counted_object<Tracked>* left = nullptr;
  counted_object<Tracked>* right = nullptr;
  explicit Tracked(int v) : value(v) { ++live; }
  Tracked(recording_manager* m, counted_object<Tracked>* l, counted_object<Tracked>* r)
      : value(0), mm(m), left(l), right(r) {
    ++live;
  }
  // Defined further down, once recording_manager is complete, since the body calls into it.
  ~Tracked();
};

// The base supplies the counting operations the tests call and reaches back into this class to
// queue work (retire) and to free a block (delete_object).
struct recording_manager : orbel::internal::memory_manager_base<Tracked, recording_manager> {
  using base = orbel::internal::memory_manager_base<Tracked, recording_manager>;
  static constexpr const char* manager_name = "recording_manager";
  recording_manager() : base(orbel::utils::num_threads()) {}

  template <typename... Args>
  counted_ptr_t create_object(Args&&... args) {
    increment_allocations();
    return new counted_object<Tracked>(std::forward<Args>(args)...);
  }
  void delete_object(counted_ptr_t p) {
    delete p;
    decrement_allocations();
  }
  void retire(counted_ptr_t p, RetireType type) { queued.emplace_back(p, type); }

  // Ejects the queue as it stands now; what the ejects retire is left queued.
  void eject_queued() {
    // The queue is moved out first because an eject can run ~Tracked, which retires children.
    // Appending them to the vector being iterated would invalidate the loop, and would also eject
    // them in the same call.
    auto now = std::exchange(queued, {});
    for (auto [p, type] : now) eject(p, type);
  }

  std::vector<std::pair<counted_ptr_t, RetireType>> queued;
};

TEST(OrbelCountedObject, StartsWithStrongOneWeakOne) {
  counted_object<Tracked> block(7);
  EXPECT_EQ(block.get()->value, 7);
  EXPECT_EQ(block.get_use_count(), 1u);
  EXPECT_EQ(block.get_weak_count(), 1u);
  EXPECT_EQ(reinterpret_cast<void*>(block.get()), static_cast<void*>(block.storage));
  // This block is on the stack with no manager to dispose of it, so the object is ended by hand,
  // which returns live to 0.
  block.dispose();
}

TEST(OrbelCountedObject, LastReleaseWithoutWeakRefsDisposesAtOnce) {
  recording_manager mm;
  const auto before = mm.currently_allocated();
  auto* p = mm.create_object(1);
  EXPECT_EQ(mm.currently_allocated(), before + 1);
  EXPECT_EQ(Tracked::live, 1);
  // The result tells the caller that the block's memory is now its to free, which destroy(p) does
  // below.
  EXPECT_EQ(p->release_refs(1), counted_object<Tracked>::EjectAction::destroy);
  EXPECT_EQ(Tracked::live, 0) << "disposed inside release_refs";
  mm.destroy(p);
  EXPECT_EQ(mm.currently_allocated(), before);
  EXPECT_TRUE(mm.queued.empty());
}

TEST(OrbelCountedObject, LastReleaseWithWeakRefsDefersDisposal) {
  recording_manager mm;
  auto* p = mm.create_object(2);
  // The weak count goes from 1 to 2, as the strong side holds one weak reference of its own.
  ASSERT_TRUE(mm.increment_weak_cnt(p));
  mm.decrement_ref_cnt(p);
  EXPECT_EQ(Tracked::live, 1) << "a weak reference defers the disposal";
  ASSERT_EQ(mm.queued.size(), 1u);
  EXPECT_EQ(mm.queued[0].second, RetireType::dispose);
  // The object still exists here, yet no new strong reference can be taken.
  EXPECT_FALSE(mm.increment_ref_cnt(p)) << "the strong zero is permanent";

  mm.eject_queued();  // dispose: destroys the object, drops the strong side's weak ref
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(mm.currently_allocated(), 1u) << "the block lives while a weak ref remains";
  EXPECT_EQ(p->get_weak_count(), 1u);
  mm.delayed_decrement_weak_cnt(p);
  ASSERT_EQ(mm.queued.size(), 1u);
  EXPECT_EQ(mm.queued[0].second, RetireType::decrement_weak_count);
  mm.eject_queued();
  EXPECT_EQ(mm.currently_allocated(), 0u);
}

// Strong count: 1 at creation, 3 after the increments, 2 after the eject. The two direct
// decrements then reach 0 and, with no outside weak reference, free the block without queueing
// anything.
TEST(OrbelCountedObject, EjectingAStrongDecrementAboveOneOnlyLowersIt) {
  recording_manager mm;
  auto* p = mm.create_object(3);
  ASSERT_TRUE(mm.increment_ref_cnt(p));
  ASSERT_TRUE(mm.increment_ref_cnt(p));
  mm.delayed_decrement_ref_cnt(p);
  mm.eject_queued();
  EXPECT_EQ(p->get_use_count(), 2u);
  EXPECT_EQ(Tracked::live, 1);
  EXPECT_TRUE(mm.queued.empty());
  mm.decrement_ref_cnt(p);
  mm.decrement_ref_cnt(p);
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(mm.currently_allocated(), 0u);
}

Tracked::~Tracked() {
  --live;
  // A Tracked built from an int has a null mm as well as null children, so these checks also keep
  // mm from being dereferenced.
  if (left != nullptr) mm->delayed_decrement_ref_cnt(left);
  if (right != nullptr) mm->delayed_decrement_ref_cnt(right);
}

TEST(OrbelCountedObject, DisposingAParentDefersItsChildrenOneLevel) {
  recording_manager mm;
  auto* left = mm.create_object(1);
  auto* right = mm.create_object(2);
  // The parent takes over the single count each child was created with, and its destructor gives
  // it up.
  auto* parent = mm.create_object(&mm, left, right);
  mm.delayed_decrement_ref_cnt(parent);
  EXPECT_EQ(Tracked::live, 3);
  mm.eject_queued();
  EXPECT_EQ(Tracked::live, 2) << "the children are not freed within the parent's eject";
  ASSERT_EQ(mm.queued.size(), 2u);
  EXPECT_EQ(mm.queued[0], std::make_pair(left, RetireType::decrement_strong_count));
  EXPECT_EQ(mm.queued[1], std::make_pair(right, RetireType::decrement_strong_count));
  mm.eject_queued();
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(mm.currently_allocated(), 0u);
}

TEST(OrbelCountedObject, AllocationsAreChargedToTheFreeingThread) {
  recording_manager mm;
  counted_object<Tracked>* p = nullptr;
  const int freer = orbel::utils::threadID.getTID();
  int creator = -1;
  std::thread([&] {
    creator = orbel::utils::threadID.getTID();
    p = mm.create_object(4);
  }).join();
  mm.decrement_ref_cnt(p);
  // With equal indices, +1 and -1 would land in the same cell and the per-cell checks below would
  // fail.
  ASSERT_NE(creator, freer);
  EXPECT_EQ(mm.num_allocated[creator].load(), 1);
  EXPECT_EQ(mm.num_allocated[freer].load(), -1);
  EXPECT_EQ(mm.currently_allocated(), 0u);
}

// The per-thread cells are read one after another, so a thread's frees can be
// summed before another thread's allocations of the same blocks; the total
// then dips below zero for a moment, and must read 0, never wrap around.
TEST(OrbelManagerBase, AllocationCountNeverWrapsBelowZero) {
  recording_manager mm;
  mm.num_allocated[0].store(0);
  // The cells sum to 0 - 2 + 1 = -1, which must read as 0. With 3 in the first cell the sum is 2.
  mm.num_allocated[1].store(-2);
  mm.num_allocated[2].store(1);
  EXPECT_EQ(mm.currently_allocated(), 0u);
  mm.num_allocated[0].store(3);
  EXPECT_EQ(mm.currently_allocated(), 2u);
  // These numbers were written by hand with no blocks behind them, so they are cleared before the
  // manager is destroyed.
  for (auto& cell : mm.num_allocated) cell.store(0);
}

}  // namespace
