// A fork while other threads are inside guards, holding snapshots: in the
// child only the forking thread exists, so the library gives their indices
// back and resets what they left (announcements, open critical sections).
// The child replaces a location many times with its allocated count staying
// bounded, and starts as many threads as the capacity leaves. A thread that
// the fork stops inside a pass keeps its index in the child. Every manager.
// Built with NUM_THREADS=3 (capacity 4: the main thread and two readers
// hold three indices at the fork).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <functional>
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
  explicit node(int v, std::function<void()> f = {}) : value(v), on_destroy(std::move(f)) {}
  ~node() {
    if (on_destroy) on_destroy();
  }
  int value;
  std::function<void()> on_destroy;
};

template <typename Family>
class ForkWithReaders : public ::testing::Test {
 public:
  using manager = typename Family::template manager<node<Family>>;
  using rc = orbel::rc_ptr<node<Family>, manager>;
  using arc = orbel::atomic_rc_ptr<node<Family>, manager>;
  using guard = typename Family::guard;

  // The child's exit statuses; 1 is the library's own fatal error (out of
  // thread indices).
  enum status : int { ok = 0, unbounded = 10, indices = 11, counted = 12 };

  // The child: replaces loc many times, checks its allocated count, the
  // number of indices taken, and then starts every thread the capacity
  // leaves, each taking a protected snapshot at the same time.
  [[noreturn]] static void child(arc& loc, int expected_taken) {
    constexpr int kReplacements = 50000;
    constexpr std::size_t kBound = 2000;  // far above what the passes hold back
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
    int taken = 0;
    for (auto& e : orbel::utils::ThreadID::in_use()) taken += e.load() ? 1 : 0;
    if (taken != expected_taken) {
      std::fprintf(stderr, "child: %d thread indices taken, not %d\n", taken, expected_taken);
      std::_Exit(indices);
    }
    if (!kChildCanStartThreads) std::_Exit(ok);
    const int others = static_cast<int>(orbel::utils::num_threads()) - taken;
    std::barrier all_in(others);
    std::atomic<int> unprotected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < others; ++t) {
      threads.emplace_back([&] {
        guard g;
        auto s = loc.get_snapshot();
        if (!s.is_protected()) unprotected.fetch_add(1);
        loc.store(rc::make_shared(-1));
        all_in.arrive_and_wait();
      });
    }
    for (auto& t : threads) t.join();
    std::_Exit(unprotected.load() == 0 ? ok : counted);
  }

  // Forks, runs child() there, and checks its exit status here.
  static void fork_and_check(arc& loc, int expected_taken) {
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) child(loc, expected_taken);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    EXPECT_NE(code, 1) << "the child ran out of thread indices";
    EXPECT_NE(code, unbounded) << "the child's allocated count grew";
    EXPECT_NE(code, indices) << "the child kept the wrong thread indices";
    EXPECT_NE(code, counted) << "the child's snapshots found no free slot";
    EXPECT_EQ(code, ok);
  }

 protected:
  void SetUp() override {
    if constexpr (requires { typename Family::fence_policy; }) Family::fence_policy::prepare();
  }
};

using Families = ::testing::Types<orbel_test::slots_family, orbel_test::asymmetric_slots_family,
                                  orbel_test::ebr_family<>, orbel_test::ibr_family<>,
                                  orbel_test::hyaline_family<>>;
TYPED_TEST_SUITE(ForkWithReaders, Families);

TYPED_TEST(ForkWithReaders, TheChildReclaimsAndStartsThreads) {
  using rc = typename TestFixture::rc;
  using guard = typename TestFixture::guard;
  typename TestFixture::arc loc(rc::make_shared(0));

  // Two readers enter a guard, take as many snapshots as the slot manager
  // has slots, and stay inside until the parent lets them go, after the fork.
  constexpr int kReaders = 2;
  constexpr int kSnapshots = 7;
  std::barrier inside(kReaders + 1);
  std::atomic<bool> leave{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      guard g;
      std::vector<decltype(loc.get_snapshot())> held;
      for (int i = 0; i < kSnapshots; ++i) held.push_back(loc.get_snapshot());
      inside.arrive_and_wait();
      while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  inside.arrive_and_wait();
  TestFixture::fork_and_check(loc, 1);
  leave = true;
  for (auto& t : readers) t.join();
}

// A writer stopped by the fork inside a pass (or a Hyaline hand-over),
// in the destructor of an object the pass ejects: its queue is half moved,
// so the child keeps its index taken and never touches that state.
TYPED_TEST(ForkWithReaders, AThreadStoppedInsideAPassKeepsItsIndex) {
  using rc = typename TestFixture::rc;
  typename TestFixture::arc loc(rc::make_shared(0));
  std::barrier in_destructor(2);
  std::atomic<bool> leave{false};
  std::thread writer([&] {
    typename TestFixture::arc own(rc::make_shared(1, [&] {
      in_destructor.arrive_and_wait();
      while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    own.store(nullptr);                          // the blocking node is queued
    TestFixture::manager::instance().release();  // and its pass destroys it
  });
  in_destructor.arrive_and_wait();
  TestFixture::fork_and_check(loc, 2);
  leave = true;
  writer.join();
}

}  // namespace
