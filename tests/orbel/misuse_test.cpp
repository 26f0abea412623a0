// What a checked build stops: protecting reads outside the guard the manager
// needs, a snapshot used after its guard closed or on another thread. The
// file is always compiled with ORBEL_CHECKED=1. Built with NUM_THREADS=3.
#include <gtest/gtest.h>

#include <thread>

#include "managers_test_support.hpp"
#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/rc_ptr.hpp"
#include "orbel/snapshot_ptr.hpp"

#if !ORBEL_CHECKED
#error "this test needs a checked build of the library"
#endif

namespace {

struct item {
  int value;
  explicit item(int v) : value(v) {}
};

// One instantiation runs per guarded manager. The guard type comes from the family's manager of
// int, yet the tests open it around locations of item, so they rely on the guard not being tied to
// the node type.
template <typename Family>
class GuardMisuse : public ::testing::Test {
 protected:
  using manager = typename Family::template manager<item>;
  using rc = orbel::rc_ptr<item, manager>;
  using arc = orbel::atomic_rc_ptr<item, manager>;
  using guard = typename Family::guard;
  // In the threadsafe style the child process runs the test binary again up to the death
  // statement, so the code ahead of each EXPECT_DEATH is executed once more there.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

using GuardedFamilies = ::testing::Types<orbel_test::ebr_family<>, orbel_test::ibr_family<>,
                                         orbel_test::hyaline_family<>>;
TYPED_TEST_SUITE(GuardMisuse, GuardedFamilies);

TYPED_TEST(GuardMisuse, ProtectingReadsOutsideTheGuardStop) {
  using rc = typename TestFixture::rc;
  typename TestFixture::arc loc(rc::make_shared(1));
  const std::string guard_name = TestFixture::guard::name;
  EXPECT_DEATH((void)loc.load(), "atomic_rc_ptr::load\\(\\) outside an " + guard_name);
  EXPECT_DEATH((void)loc.get_snapshot(), "get_snapshot\\(\\) outside an " + guard_name);
  // The guard lives only inside the lambda. The returned rc_ptr owns a count, so it may outlive
  // the guard, which a snapshot may not.
  rc expected = [&] {
    typename TestFixture::guard g;
    return loc.load();
  }();
  rc desired = rc::make_shared(2);
  EXPECT_DEATH((void)loc.compare_and_swap(expected, desired), "compare_and_swap\\(\\) outside");
  // Writes need no guard, and inside one every read works.
  loc.store(rc::make_shared(3));
  typename TestFixture::guard g;
  EXPECT_EQ(loc.get_snapshot()->value, 3);
  EXPECT_TRUE(loc.compare_and_swap(loc.load(), desired));
}

TYPED_TEST(GuardMisuse, SnapshotUsedAfterItsGuardClosedStops) {
  using rc = typename TestFixture::rc;
  typename TestFixture::arc loc(rc::make_shared(1));
  // The optional lets the guard close while s is still in scope; with plain locals s would be
  // destroyed first and the misuse could not be staged.
  EXPECT_DEATH(
      {
        std::optional<typename TestFixture::guard> g(std::in_place);
        auto s = loc.get_snapshot();
        g.reset();
        (void)s->value;
      },
      "snapshot_ptr used outside an .* is valid only until the guard it was read under closes");
}

// A snapshot kept across guards, as in a loop that refreshes it only now
// and then: each later guard is a different critical section, and what the
// snapshot read may have been freed between them.
TYPED_TEST(GuardMisuse, SnapshotUsedUnderALaterGuardStops) {
  using rc = typename TestFixture::rc;
  using guard = typename TestFixture::guard;
  typename TestFixture::arc loc(rc::make_shared(1));
  const std::string message = "snapshot_ptr used under a later " + std::string(guard::name) +
                              " than the one it was read under";
  EXPECT_DEATH(
      {
        decltype(loc.get_snapshot()) s;
        for (int i = 0; i < 3; ++i) {
          guard g;
          if (i == 0) s = loc.get_snapshot();
          (void)s->value;
        }
      },
      message);
  // The same through a conversion to an owning pointer and through release().
  auto read_under_an_earlier_guard = [&] {
    decltype(loc.get_snapshot()) s;
    guard g;
    s = loc.get_snapshot();
    return s;
  };
  EXPECT_DEATH(
      {
        auto s = read_under_an_earlier_guard();
        guard g;
        rc r(s);
      },
      message);
  EXPECT_DEATH(
      {
        auto s = read_under_an_earlier_guard();
        guard g;
        rc r = s.release();
      },
      message);
  // Under the guard it was read under, nested guards included, it works,
  // and so does a snapshot moved to another variable.
  guard g;
  auto s = loc.get_snapshot();
  {
    guard inner;
    EXPECT_EQ(s->value, 1);
  }
  auto moved = std::move(s);
  EXPECT_EQ(moved->value, 1);
  EXPECT_EQ(moved.release()->value, 1);
}

TEST(PointerMisuse, ANullPointerDereferencedStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using rc = orbel::rc_ptr<item>;
  orbel::atomic_rc_ptr<item> loc;
  EXPECT_DEATH((void)rc()->value, "rc_ptr dereferenced while null");
  EXPECT_DEATH((void)(*loc.get_snapshot()).value, "snapshot_ptr dereferenced while null");
}

TEST(SnapshotMisuse, ASnapshotBelongsToTheThreadThatTookIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using rc = orbel::rc_ptr<item>;
  orbel::atomic_rc_ptr<item> loc(rc::make_shared(1));
  EXPECT_DEATH(
      {
        auto s = loc.get_snapshot();
        std::thread other([&] { (void)s->value; });
        other.join();
      },
      "snapshot_ptr used on a thread other than the one that took it");
  EXPECT_DEATH(
      {
        auto s = loc.get_snapshot();
        std::thread other([&] { s.clear(); });
        other.join();
      },
      "snapshot_ptr cleared on a thread other than the one that took it");
  // The announcement-slot manager needs no guard at all.
  EXPECT_EQ(loc.load()->value, 1);
  // The death statements ran in child processes, so in this one the location still holds 1.
  EXPECT_EQ(loc.get_snapshot()->value, 1);
}

}  // namespace
