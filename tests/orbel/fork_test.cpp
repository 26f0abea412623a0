// A fork while other threads are inside guards, holding snapshots: in the
// child only the forking thread exists, so the library gives their indices
// back and resets what they left (announcements, open critical sections).
// The child replaces a location many times with its allocated count staying
// bounded, and starts as many threads as the capacity leaves. Every manager.
// Built with NUM_THREADS=3 (capacity 4: the main thread and two readers
// hold three indices at the fork).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <thread>
#include <vector>

#include "managers_test_support.hpp"
#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/rc_ptr.hpp"
#include "orbel/snapshot_ptr.hpp"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime cannot start threads in the child of a
// multi-threaded process (it still knows the parent's threads), so under it
// the child checks the table of indices instead of starting threads.
constexpr bool kChildCanStartThreads = false;
#else
constexpr bool kChildCanStartThreads = true;
#endif

namespace {

template <typename Family>
struct node {
  explicit node(int v) : value(v) {}
  int value;
};

template <typename Family>
class ForkWithReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    if constexpr (requires { typename Family::fence_policy; }) Family::fence_policy::prepare();
  }
};

using Families = ::testing::Types<orbel_test::slots_family, orbel_test::asymmetric_slots_family,
                                  orbel_test::ebr_family<>, orbel_test::ibr_family<>,
                                  orbel_test::hyaline_family<>>;
TYPED_TEST_SUITE(ForkWithReaders, Families);

// The child's exit statuses.
enum child_status : int { ok = 0, unbounded = 10, indices_kept = 11 };

TYPED_TEST(ForkWithReaders, TheChildReclaimsAndStartsThreads) {
  using manager = typename TypeParam::template manager<node<TypeParam>>;
  using rc = orbel::rc_ptr<node<TypeParam>, manager>;
  using arc = orbel::atomic_rc_ptr<node<TypeParam>, manager>;
  using guard = typename TypeParam::guard;
  arc loc(rc::make_shared(0));

  // Two readers enter a guard, take a snapshot and stay inside until the
  // parent lets them go, after the fork.
  constexpr int kReaders = 2;
  std::barrier inside(kReaders + 1);
  std::atomic<bool> leave{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      guard g;
      auto s = loc.get_snapshot();
      inside.arrive_and_wait();
      while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (void)s->value;
    });
  }
  inside.arrive_and_wait();

  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // The child: no gtest assertions (their failures would be the parent's
    // to report); the exit status says what went wrong.
    constexpr int kReplacements = 50000;
    constexpr std::size_t kBound = 2000;  // far above what a pass holds back
    for (int i = 1; i <= kReplacements; ++i) {
      guard g;
      loc.store(rc::make_shared(i));
    }
    manager::instance().release();
    const std::size_t allocated = manager::instance().currently_allocated();
    if (allocated > kBound) {
      std::fprintf(stderr, "child: %zu blocks after %d replacements\n", allocated, kReplacements);
      std::_Exit(unbounded);
    }
    // Only this thread's index is taken.
    int taken = 0;
    for (auto& e : orbel::utils::ThreadID::in_use()) taken += e.load() ? 1 : 0;
    if (taken != 1) {
      std::fprintf(stderr, "child: %d thread indices taken\n", taken);
      std::_Exit(indices_kept);
    }
    if (!kChildCanStartThreads) std::_Exit(ok);
    // As many threads at once as the capacity leaves besides this one; a
    // thread index still held by a reader of the parent would stop the
    // child with status 1.
    const int others = static_cast<int>(orbel::utils::num_threads()) - 1;
    std::barrier all_in(others);
    std::vector<std::thread> threads;
    for (int t = 0; t < others; ++t) {
      threads.emplace_back([&] {
        guard g;
        loc.store(rc::make_shared(-1));
        all_in.arrive_and_wait();
      });
    }
    for (auto& t : threads) t.join();
    std::_Exit(ok);
  }

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  leave = true;
  for (auto& t : readers) t.join();
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), 1) << "the child ran out of thread indices";
  EXPECT_NE(WEXITSTATUS(status), unbounded) << "the child's allocated count grew";
  EXPECT_NE(WEXITSTATUS(status), indices_kept) << "the parent's other threads kept their indices";
  EXPECT_EQ(WEXITSTATUS(status), ok);
}

}  // namespace
