// The exit drain of the manager singletons with two node types, one holding a
// location of the other, as a tree with inner and leaf nodes does. Whichever
// manager is created first, every operation still queued at exit is carried
// out against live managers: disposing a holder gives up its leaf into the
// other manager, which must still be there. Built with NUM_THREADS=3.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "managers_test_support.hpp"
#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/rc_ptr.hpp"

namespace {

using orbel_test::probe;

// Runs after the drain at exit: it is constructed before main, before any
// manager exists, so it is destroyed after the drain that the first manager
// arranged. A child process that left anything alive exits with status 3.
struct exit_check {
  static inline bool (*everything_freed)() = nullptr;
  ~exit_check() {
    if (everything_freed != nullptr && !everything_freed()) std::_Exit(3);
  }
} checker;

template <typename Family, int Tag>
struct holder;

// Leaves are probes (canary, live count); Tag keeps each test's types, and so
// its managers, apart.
template <typename Family, int Tag>
using leaf = probe<Tag>;

template <typename Family, int Tag>
struct holder {
  using leaf_manager = typename Family::template manager<leaf<Family, Tag>>;
  using manager = typename Family::template manager<holder>;
  using leaf_rc = orbel::rc_ptr<leaf<Family, Tag>, leaf_manager>;
  using rc = orbel::rc_ptr<holder, manager>;
  using arc = orbel::atomic_rc_ptr<holder, manager>;

  static inline std::atomic<long> live{0};
  explicit holder(int v) : child(leaf_rc::make_shared(v)) { live.fetch_add(1); }
  ~holder() {
    if (canary != orbel_test::kAlive) std::_Exit(4);
    canary = orbel_test::kDead;
    live.fetch_sub(1);
  }

  uint64_t canary = orbel_test::kAlive;
  orbel::atomic_rc_ptr<leaf<Family, Tag>, leaf_manager> child;
};

// A location at namespace scope, constructed before any manager: destroyed
// after the exit drain, so what it gives up is retired into a settled
// manager, which must still free it at once.
template <typename Family, int Tag>
typename holder<Family, Tag>::arc late_location;

template <typename Family>
class ExitDrain : public ::testing::Test {};

using Families = ::testing::Types<orbel_test::slots_family, orbel_test::asymmetric_slots_family,
                                  orbel_test::ebr_family<>, orbel_test::ibr_family<>,
                                  orbel_test::hyaline_family<>>;
TYPED_TEST_SUITE(ExitDrain, Families);

// Registers the process for a family's fence policy, if it has one; false
// (with the reason) where the system cannot give it.
template <typename Family>
bool family_ready(std::string* why) {
  if constexpr (requires { typename Family::fence_policy; }) {
    return Family::fence_policy::prepare(why);
  } else {
    (void)why;
    return true;
  }
}

// Builds holders in the child process with the managers created in the given
// order, leaves work queued in both and a holder in a static location, and
// exits through std::exit.
template <typename Family, int Tag>
void build_and_exit(bool holder_manager_first) {
  using h = holder<Family, Tag>;
  using l = leaf<Family, Tag>;
  if (!family_ready<Family>(nullptr)) std::_Exit(5);
  exit_check::everything_freed = [] {
    const bool ok = h::live.load() == 0 && l::live.load() == 0 && l::canary_faults.load() == 0;
    if (!ok)
      std::fprintf(stderr, "left at exit: %ld holders, %ld leaves\n", h::live.load(),
                   l::live.load());
    return ok;
  };
  l::log_enabled = false;  // the log is a static that exit may already have destroyed
  if (holder_manager_first) {
    h::manager::instance();
    h::leaf_manager::instance();
  } else {
    h::leaf_manager::instance();
    h::manager::instance();
  }
  static typename h::arc kept;  // destroyed at exit, after the drain was arranged
  {
    typename Family::guard g;
    typename h::arc location;
    for (int i = 0; i < 20; i++) location.store(h::rc::make_shared(i));  // 19 overwrites queued
    kept.store(location.load());
    late_location<Family, Tag>.store(typename h::rc(h::rc::make_shared(50)));
    for (int i = 0; i < 5; i++) {  // leaves given up by a holder that stays
      auto s = kept.get_snapshot();
      s->child.store(typename h::leaf_rc(h::leaf_rc::make_shared(100 + i)));
    }
  }
  std::exit(0);
}

TYPED_TEST(ExitDrain, HolderManagerCreatedFirst) {
  std::string why;
  if (!family_ready<TypeParam>(&why)) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((build_and_exit<TypeParam, 201>(true)), ::testing::ExitedWithCode(0), "");
}

TYPED_TEST(ExitDrain, LeafManagerCreatedFirst) {
  std::string why;
  if (!family_ready<TypeParam>(&why)) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((build_and_exit<TypeParam, 202>(false)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
