// The ownership rules of rc_ptr, atomic_rc_ptr, snapshot_ptr and weak_ptr, and
// the mark operations of the marked policy, over the default manager.
// Counts are read from the blocks; delayed decrements are seen in the calling
// thread's queue of the manager. Run with NUM_THREADS=4.
#include <gtest/gtest.h>

#include <semaphore>
#include <thread>
#include <utility>

#include "orbel/marked_arc_ptr.hpp"

namespace {

// live is a plain int, so a test that creates or frees objects on two threads has to order those
// steps itself, as the semaphores and the join do in AnotherThreadsSnapshotHoldsBackTheDecrement.
struct Obj {
  static inline int live = 0;
  int value;
  explicit Obj(int v = 0) : value(v) { ++live; }
  ~Obj() { --live; }
};

using manager = orbel::internal::acquire_retire<Obj>;
using rc = orbel::rc_ptr<Obj>;
using arc = orbel::atomic_rc_ptr<Obj>;
using snap = orbel::snapshot_ptr<Obj>;
using weak = orbel::weak_ptr<Obj>;
using mrc = orbel::marked_rc_ptr<Obj>;
using marc = orbel::marked_arc_ptr<Obj>;
using msnap = orbel::marked_snapshot_ptr<Obj>;

// The tests share one manager instance, so each must leave it empty for the next. TearDown runs
// after the locals of a test body are destroyed, so the decrements their destructors queued are
// already waiting when it flushes.
class OrbelPointers : public ::testing::Test {
 protected:
  manager& mm = manager::instance();
  // This is the index of the thread that builds the fixture. queued() therefore sees only that
  // thread's delayed decrements, not those of a thread started inside a test.
  std::size_t id = static_cast<std::size_t>(orbel::utils::threadID.getTID());

  std::size_t queued() const { return mm.deferred_destructs[id].size(); }
  // Entries whose object is still announced by a snapshot survive this pass, so a test has to
  // clear its snapshots first if it expects the object to be freed.
  void flush() { mm.release(); }
  template <typename P>
  static unsigned count(const P& p) {
    // The counted word of a marked pointer carries mark bits, which address_of strips before the
    // block is read. The pointer must not be null.
    return orbel::internal::address_of(p.get_counted())->get_use_count();
  }
  void TearDown() override {
    flush();
    EXPECT_EQ(Obj::live, 0) << "every object is freed once its pointers are gone";
    EXPECT_EQ(mm.currently_allocated(), 0u);
  }
};

TEST_F(OrbelPointers, RcPtrCopiesAndMovesOwnOneCountEach) {
  rc a = rc::make_shared(1);
  EXPECT_EQ(a.use_count(), 1u);
  rc b = a;
  EXPECT_EQ(a.use_count(), 2u);
  rc c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(c.use_count(), 2u);
  c = a;  // same object: +1 then -1
  EXPECT_EQ(a.use_count(), 2u);
  rc d = rc::make_shared(2);
  // a and c share object 1 and d holds object 2. The move carries c's count over, so object 1
  // stays at 2 while object 2 falls to 0, and live goes from 2 to 1 without a flush.
  d = std::move(c);  // the old target of d dies at once
  EXPECT_EQ(Obj::live, 1);
  EXPECT_EQ(queued(), 0u) << "rc_ptr decrements are immediate";
  // release() hands out the block with its count still raised, so it has to be adopted with
  // AddRef::no. Adding a reference here would give 3 instead of 2 and the object would never be
  // freed.
  auto* raw = d.release();
  EXPECT_FALSE(d);
  rc e(raw, rc::AddRef::no);
  EXPECT_EQ(e.use_count(), 2u);
  EXPECT_TRUE(a == e);
  e = nullptr;
  a.clear();
  EXPECT_EQ(Obj::live, 0);
  EXPECT_EQ(a.get(), nullptr);
}

TEST_F(OrbelPointers, StoreGivesUpTheOldCountByOneDelayedDecrement) {
  arc loc(rc::make_shared(1));
  snap s = loc.get_snapshot();
  const std::size_t before = queued();
  loc.store(rc(nullptr));
  EXPECT_EQ(queued(), before + 1);
  EXPECT_EQ(Obj::live, 1) << "the old target lives until the manager ejects it";
  EXPECT_EQ(s->value, 1);
  // The snapshot has to go before the flush, because its announcement would hold the queued
  // decrement back.
  s.clear();
  flush();
  EXPECT_EQ(Obj::live, 0);
}

TEST_F(OrbelPointers, AnotherThreadsSnapshotHoldsBackTheDecrement) {
  arc loc(rc::make_shared(2));
  // The two semaphores fix the order: the writer replaces the target and makes its first pass, the
  // reader checks and clears its snapshot, and only then does the writer make its second pass.
  std::binary_semaphore overwritten(0), cleared(0);
  snap reader = loc.get_snapshot();
  std::thread writer([&] {
    loc.store(rc::make_shared(3));
    mm.release();  // a full pass: the reader's announcement holds the old target back
    overwritten.release();
    cleared.acquire();
    // The delayed decrement sits in the queue of the thread that stored, so the pass that frees
    // the old target runs on this thread and not on the reader's.
    mm.release();
  });
  overwritten.acquire();
  EXPECT_EQ(Obj::live, 2);
  EXPECT_EQ(reader->value, 2);
  reader.clear();
  cleared.release();
  writer.join();
  EXPECT_EQ(Obj::live, 1) << "once the announcement is gone the writer's pass frees it";
  EXPECT_EQ(loc.get_snapshot()->value, 3);
}

TEST_F(OrbelPointers, ExchangeGivesUpTheLocationsCountByADelayedDecrement) {
  arc loc(rc::make_shared(3));
  snap reader = loc.get_snapshot();  // protected, uncounted
  const std::size_t before = queued();
  // The count goes from 1 to 2 for the caller, while the location's own share is only queued.
  // Clearing old leaves 1, and the queued decrement brings it to 0 once the reader's announcement
  // is gone.
  rc old = loc.exchange(rc(nullptr));
  EXPECT_EQ(queued(), before + 1) << "the location's count goes by a delayed decrement";
  EXPECT_EQ(old.use_count(), 2u) << "the caller owns a count of its own";
  EXPECT_EQ(old->value, 3);
  old.clear();
  flush();
  EXPECT_EQ(Obj::live, 1) << "the reader's snapshot keeps the object after the caller drops it";
  EXPECT_EQ(reader->value, 3);
  reader.clear();
  flush();
  EXPECT_EQ(Obj::live, 0);
  rc r = rc::make_shared(4);
  // The location is empty here, so the first swap moves object 4 in and leaves r null, and the
  // second swap brings it back.
  loc.swap(r);
  EXPECT_FALSE(r);
  loc.swap(r);
  EXPECT_EQ(r->value, 4);
  EXPECT_FALSE(loc.get_snapshot());
}

TEST_F(OrbelPointers, LoadRaisesTheCountAndWithdrawsItsAnnouncement) {
  arc loc(rc::make_shared(5));
  rc r = loc.load();
  EXPECT_EQ(r.use_count(), 2u);
  // load() announces the pointer only until the count is raised. An announcement left behind would
  // go on holding back later decrements of this object.
  EXPECT_EQ(mm.announcement_slots[id].announcement.load(), nullptr);
  // The conversion is a load as well: the location, r and via_conversion own one count each, which
  // makes 3.
  rc via_conversion = loc;
  EXPECT_EQ(r.use_count(), 3u);
}

TEST_F(OrbelPointers, SnapshotsProtectedAndCounted) {
  arc loc(rc::make_shared(6));
  snap protected_snap = loc.get_snapshot();
  EXPECT_TRUE(protected_snap.is_protected());
  EXPECT_EQ(count(protected_snap), 1u);
  // Taking every free slot of this thread leaves the next get_snapshot() nowhere to announce, so
  // it has to raise the count instead. The counted path cannot be reached while a slot is free.
  std::vector<snap> fill;
  while (mm.get_free_slot() != nullptr) fill.push_back(loc.get_snapshot());
  snap counted = loc.get_snapshot();
  EXPECT_FALSE(counted.is_protected());
  EXPECT_EQ(count(counted), 2u);
  counted.clear();
  EXPECT_EQ(count(protected_snap), 1u) << "a counted snapshot drops its count at once";
  protected_snap.clear();
  EXPECT_NE(mm.get_free_slot(), nullptr) << "a protected snapshot only frees its slot";
  fill.clear();
  EXPECT_EQ(Obj::live, 1);
}

TEST_F(OrbelPointers, SnapshotMovesAndRelease) {
  arc loc(rc::make_shared(7));
  snap a = loc.get_snapshot();
  snap b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b->value, 7);
  arc other(rc::make_shared(8));
  snap c = other.get_snapshot();
  c = std::move(b);  // c's old protection is withdrawn
  EXPECT_EQ(c->value, 7);
  // A protected snapshot owns no count, so release() has to take one for the pointer it returns:
  // the location's and owned's make 2.
  rc owned = c.release();
  EXPECT_FALSE(c);
  EXPECT_EQ(owned.use_count(), 2u);
  rc from_snapshot(other.get_snapshot());
  EXPECT_EQ(from_snapshot.use_count(), 2u);
}

TEST_F(OrbelPointers, CompareAndSwapCountsForEveryArgumentKind) {
  // The blocks below build on each other: loc holds 1, then 2, 3, 4, 5 and finally 9. Reordering
  // them breaks the values expected later.
  arc loc(rc::make_shared(1));
  arc src(rc::make_shared(2));
  {  // (snapshot, snapshot): the location takes a new count of desired
    snap e = loc.get_snapshot();
    snap d = src.get_snapshot();
    const std::size_t before = queued();
    EXPECT_TRUE(loc.compare_and_swap(e, d));
    EXPECT_EQ(count(d), 2u);
    EXPECT_EQ(queued(), before + 1) << "expected's count goes by a delayed decrement";
    EXPECT_FALSE(loc.compare_and_swap(e, d)) << "the location no longer holds expected";
  }
  {  // (snapshot, rc) borrowed
    snap e = loc.get_snapshot();
    rc d = rc::make_shared(3);
    EXPECT_TRUE(loc.compare_and_swap(e, d));
    EXPECT_EQ(d.use_count(), 2u);
  }
  {  // (rc, rc)
    rc e = loc.load();
    rc d = rc::make_shared(4);
    EXPECT_TRUE(loc.compare_and_swap(e, d));
    EXPECT_EQ(d.use_count(), 2u);
    EXPECT_FALSE(loc.compare_and_swap(e, d));
    EXPECT_EQ(d.use_count(), 2u) << "a failed swap changes no count";
  }
  {  // desired moved in: success empties it, failure leaves it owning
    snap e = loc.get_snapshot();
    rc d = rc::make_shared(5);
    EXPECT_TRUE(loc.compare_and_swap(e, std::move(d)));
    EXPECT_FALSE(d);
    rc d2 = rc::make_shared(6);
    // e still names object 4 while the location now holds 5, so this swap must fail and d2 keeps
    // its single count.
    EXPECT_FALSE(loc.compare_and_swap(e, std::move(d2)));
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2.use_count(), 1u);
  }
  {
    // A fresh object cannot be what the location holds, so the first exchange is bound to fail and
    // load the current value, 5, into expected for the second.
    rc expected = rc::make_shared(0);
    EXPECT_FALSE(loc.compare_exchange_weak(expected, rc::make_shared(9)));
    EXPECT_EQ(expected->value, 5) << "a failed exchange refreshes expected";
    EXPECT_TRUE(loc.compare_exchange_weak(expected, rc::make_shared(9)));
  }
  flush();
  EXPECT_EQ(loc.get_snapshot()->value, 9);
  // Object 9 in loc and object 2 in src remain; the other objects lost their last count when the
  // blocks closed or in the flush.
  EXPECT_EQ(Obj::live, 2);
}

// A node of a list, for linking one in front of another.
struct Cell {
  int value;
  orbel::atomic_rc_ptr<Cell> next;
  explicit Cell(int v) : value(v) {}
};

// A private node linked in front of a location's target: the location's
// count of the target passes to the node's link, so no count changes and
// nothing is deferred; a failed swap leaves the link null and the node
// owned by its pointer.
TEST_F(OrbelPointers, CompareAndSwapInFrontHandsTheLocationsCountToTheLink) {
  using cell_rc = orbel::rc_ptr<Cell>;
  // Cell has a manager of its own, which the fixture's flush() and TearDown do not look at, so
  // this test drains and checks it itself.
  auto& cells = orbel::internal::acquire_retire<Cell>::instance();
  {
    orbel::atomic_rc_ptr<Cell> head(cell_rc::make_shared(2));
    orbel::snapshot_ptr<Cell> second = head.get_snapshot();
    const cell_rc stale = cell_rc::make_shared(0);
    cell_rc fresh = cell_rc::make_shared(1);
    // The reference is taken while fresh still owns the node, since a successful swap empties
    // fresh. The node itself stays alive, owned by head.
    auto& link = fresh->next;
    const std::size_t before = cells.deferred_destructs[id].size();

    EXPECT_FALSE(head.compare_and_swap_in_front(stale, std::move(fresh), link));
    ASSERT_TRUE(fresh) << "a failed swap leaves desired its count";
    EXPECT_EQ(fresh.use_count(), 1u);
    EXPECT_FALSE(link.load()) << "and the link null";
    EXPECT_EQ(count(second), 1u);

    EXPECT_TRUE(head.compare_and_swap_in_front(second, std::move(fresh), link));
    EXPECT_FALSE(fresh) << "its count went to the location";
    EXPECT_EQ(count(second), 1u) << "the link holds the count the location held";
    EXPECT_EQ(cells.deferred_destructs[id].size(), before) << "nothing deferred";
    const cell_rc first = head.load();
    EXPECT_EQ(first->value, 1);
    EXPECT_EQ(first.use_count(), 2u) << "the location's and first's";
    EXPECT_EQ(first->next.load()->value, 2);
  }
  // The scope above has closed, so head has queued its count of cell 1. Destroying cell 1 gives up
  // its link to cell 2 by another delayed decrement, and this call has to work through both.
  cells.release();
  EXPECT_EQ(cells.currently_allocated(), 0u) << "each count given up once: every cell freed";
}

// nullptr as the expected or the desired value, in every combination with
// the pointer kinds.
TEST_F(OrbelPointers, CompareAndSwapWithNullptr) {
  // The location goes from empty to object 1, empty, 3, empty, 4 and empty again. Each expected
  // result depends on the step before it.
  arc loc;
  EXPECT_TRUE(loc.compare_and_swap(nullptr, nullptr));
  rc first = rc::make_shared(1);
  EXPECT_TRUE(loc.compare_and_swap(nullptr, first)) << "a borrowed rc into an empty location";
  EXPECT_EQ(first.use_count(), 2u);
  EXPECT_FALSE(loc.compare_and_swap(nullptr, rc::make_shared(2))) << "the location is not empty";
  {
    snap e = loc.get_snapshot();
    EXPECT_TRUE(loc.compare_and_swap(e, nullptr));
    EXPECT_FALSE(loc.get_snapshot());
  }
  EXPECT_TRUE(loc.compare_and_swap(nullptr, rc::make_shared(3))) << "a moved-in rc";
  arc src(rc::make_shared(4));
  {
    snap d = src.get_snapshot();
    // The location holds object 3 here, so expecting null fails and d's count stays at 1.
    EXPECT_FALSE(loc.compare_and_swap(nullptr, d));
    rc e = loc.load();
    EXPECT_TRUE(loc.compare_and_swap(e, nullptr));
    EXPECT_TRUE(loc.compare_and_swap(nullptr, d)) << "a snapshot into an empty location";
    EXPECT_EQ(count(d), 2u);
  }
  first.clear();
  loc.store(nullptr);
  flush();
  // Only object 4 is left, and src owns it. The count loc took from the snapshot was queued by the
  // store and given up in the flush.
  EXPECT_EQ(Obj::live, 1);
}

// A snapshot and an owning pointer compare by address, in either order,
// without turning the snapshot into an owning pointer (which would raise
// and drop a count and could throw nothing but is not free).
TEST_F(OrbelPointers, SnapshotAndRcPtrCompareWithoutConversion) {
  arc loc(rc::make_shared(1));
  snap s = loc.get_snapshot();
  rc same = loc.load();
  rc other = rc::make_shared(2);
  static_assert(
      noexcept(s == same)&& noexcept(same == s)&& noexcept(s != other)&& noexcept(other != s),
      "no conversion to rc_ptr, which raises a count");
  EXPECT_TRUE(s == same);
  EXPECT_TRUE(same == s);
  EXPECT_FALSE(s != same);
  EXPECT_TRUE(s != other);
  EXPECT_TRUE(other != s);
  EXPECT_FALSE(other == s);
  // A temporary rc_ptr would raise the count and drop it again at once, so this check would still
  // see 2. Only the static_assert above rules a conversion out.
  EXPECT_EQ(count(s), 2u) << "the location's and same's";
  const snap empty;
  EXPECT_TRUE(empty == rc());
  EXPECT_TRUE(rc() == empty);
  EXPECT_TRUE(empty != same);
}

TEST_F(OrbelPointers, LocationDestructionAndNonRacyStore) {
  {
    // The first store finds an empty location and queues nothing, the second queues object 1, and
    // the destructor queues object 2. Both stay alive until the flush.
    arc loc;
    loc.store_non_racy(rc::make_shared(1));
    loc.store_non_racy(rc::make_shared(2));
    EXPECT_EQ(Obj::live, 2) << "the replaced target waits in the queue";
  }
  EXPECT_EQ(Obj::live, 2) << "a destroyed location gives up its count by a delayed decrement";
  EXPECT_GE(queued(), 2u);
  flush();
  EXPECT_EQ(Obj::live, 0);
  EXPECT_EQ(arc::currently_allocated(), 0u);
}

// Freeing takes two stages when a weak reference exists: the object is destroyed by the flush
// after the last strong count goes, and the block is given back when the last weak pointer is
// cleared.
TEST_F(OrbelPointers, WeakPointers) {
  rc strong = rc::make_shared(1);
  weak w(strong);
  EXPECT_EQ(w.use_count(), 1u);
  EXPECT_EQ(w.weak_count(), 1u);
  EXPECT_FALSE(w.expired());
  {
    rc locked = w.lock();
    EXPECT_EQ(locked.use_count(), 2u);
    rc also(w);
  }
  weak w2 = w;
  EXPECT_EQ(w.weak_count(), 2u);
  w2.clear();
  strong.clear();
  EXPECT_TRUE(w.expired());
  EXPECT_FALSE(w.lock()) << "the strong zero is permanent";
  EXPECT_EQ(Obj::live, 1) << "with a weak reference, disposal is deferred";
  flush();
  EXPECT_EQ(Obj::live, 0);
  EXPECT_EQ(mm.currently_allocated(), 1u) << "the block stays while a weak reference does";
  w.clear();
  EXPECT_EQ(mm.currently_allocated(), 0u);
}

// x = std::move(x) leaves x as it was, as with std::shared_ptr. Through a
// reference, so that the compiler does not see (and warn about) the self-move.
template <typename P>
void self_move(P& p, P& same) {
  p = std::move(same);
}

TEST_F(OrbelPointers, SelfMoveKeepsTheValueAndTheCount) {
  rc r = rc::make_shared(5);
  self_move(r, r);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 5);
  EXPECT_EQ(r.use_count(), 1u);

  weak w(r);
  self_move(w, w);
  EXPECT_EQ(w.weak_count(), 1u);
  EXPECT_FALSE(w.expired());

  arc loc(rc::make_shared(6));
  snap s = loc.get_snapshot();
  ASSERT_TRUE(s.is_protected());
  // A move that withdrew the target's old protection before taking over the source would drop the
  // announcement here and leave s empty.
  self_move(s, s);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s.is_protected()) << "the announcement is still in place";
  EXPECT_EQ(s->value, 6);
  s.clear();
  // The weak pointer goes first so that r.clear() frees object 5 at once. With a weak reference
  // left, its disposal would wait for a flush and live would still be 2.
  w.clear();
  r.clear();
  EXPECT_EQ(Obj::live, 1) << "only the location's object is left";
}

TEST_F(OrbelPointers, StoreFromASnapshotAndAssignment) {
  arc a(rc::make_shared(1));
  arc b;
  {
    snap s = a.get_snapshot();
    b.store(s);  // b takes a count of its own
    EXPECT_EQ(count(s), 2u);
  }
  // Assignment replaces the target as store() does: b's count of object 1 is queued, and after the
  // flush only a's count of it remains.
  b = rc::make_shared(2);
  b.store(nullptr);
  flush();
  EXPECT_EQ(Obj::live, 1);
  EXPECT_EQ(count(a.get_snapshot()), 1u);
  EXPECT_TRUE(a.is_lock_free());
}

TEST_F(OrbelPointers, MarkedLocationSetMarkAndRawPointer) {
  marc loc(mrc::make_shared(1));
  loc.set_mark(2);
  EXPECT_EQ(loc.get_mark(), 2u);
  loc.set_mark(1);
  EXPECT_EQ(loc.get_mark(), 1u) << "set_mark replaces the mark";
  msnap s = loc.get_snapshot();
  EXPECT_EQ(loc.get_raw_ptr(), s.get_raw_ptr());
  // The mark is 1 at this point, yet the raw pointer still leads to the same object as get().
  EXPECT_EQ(s.get_raw_ptr()->get(), s.get());
  mrc r = loc.load();
  EXPECT_EQ(r.get_mark(), 1u);
  EXPECT_EQ(r.get_raw_ptr(), s.get_raw_ptr());
}

TEST_F(OrbelPointers, MarkedNullLoadKeepsItsMark) {
  marc loc;
  // The stored word is now not zero although its address is null, so a null test has to look at
  // the address alone, while loads and snapshots must still carry the mark along.
  loc.set_mark_bit(1);
  mrc r = loc.load();
  EXPECT_EQ(r.get_counted().get_mark(), 1u);
  EXPECT_EQ(r.get(), nullptr);
  EXPECT_FALSE(r);
  msnap s = loc.get_snapshot();
  EXPECT_EQ(s.get_counted().get_mark(), 1u);
}

TEST_F(OrbelPointers, MarkBitsAndMarkedCompareAndSwap) {
  marc loc(mrc::make_shared(1));
  loc.set_mark_bit(1);
  EXPECT_TRUE(loc.get_mark_bit(1));
  loc.set_mark_bit(2);
  EXPECT_EQ(loc.get_mark(), 3u);
  loc.set_mark_bit(2);
  EXPECT_EQ(loc.get_mark(), 3u) << "setting a set bit keeps it";

  msnap s = loc.get_snapshot();  // mark 3
  mrc r = loc.load();
  EXPECT_EQ(count(r), 2u);
  // The copy adds a third count, and set_mark(0) changes only this copy: r and the location keep
  // mark 3.
  mrc unmarked = r;
  unmarked.set_mark(0);
  EXPECT_FALSE(loc.contains(unmarked)) << "same address, different mark";
  EXPECT_TRUE(loc.contains(s));
  EXPECT_FALSE(loc.compare_and_set_mark(unmarked, 1)) << "the whole word must match";
  // s carries mark 3, so the whole word matches and the location's mark becomes 1. s itself keeps
  // mark 3.
  EXPECT_TRUE(loc.compare_and_set_mark(s, 1));
  EXPECT_EQ(loc.get_mark(), 1u);
  EXPECT_EQ(count(r), 3u) << "marks change no count";

  msnap other = loc.get_snapshot();
  EXPECT_TRUE(other == s) << "snapshots compare objects, not marks";
  // This marks only the snapshot. The location stays at mark 1, which is why the swap that expects
  // other fails further down.
  other.set_mark(2);
  EXPECT_EQ(other.get_mark(), 2u);
  // s (mark 3) and other (mark 2) announce the same block, each in a slot of
  // its own.
  int announcing = 0;
  // Compares each slot with the bare block address, so an announcement stored with its mark bits
  // would not be counted.
  for (const auto& slot : mm.announcement_slots[id].snapshot_announcements) {
    const auto* word = slot.load();
    if (word == orbel::internal::address_of(other.get_counted())) announcing++;
  }
  EXPECT_EQ(announcing, 2) << "the announcement holds the address without marks";
  EXPECT_FALSE(loc.compare_and_swap(other, mrc(nullptr))) << "a mark change alone fails a swap";
  // A fresh snapshot carries the location's current mark, 1, so address and mark both match and
  // the swap goes through.
  msnap now = loc.get_snapshot();
  EXPECT_TRUE(loc.compare_and_swap(now, mrc(nullptr)));
}

}  // namespace
