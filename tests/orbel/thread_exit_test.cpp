// Threads that exit while the library still has work to do on their behalf:
// thread_local locations, built before or after the thread's first library
// call, are destroyed while the thread still owns its index, and a library
// use from a later thread-specific-key destructor claims an index afresh.
// Every manager; many short-lived threads. Built with NUM_THREADS=3.
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

#include "managers_test_support.hpp"
#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/rc_ptr.hpp"
#include "orbel/snapshot_ptr.hpp"
#include "stress.hpp"

namespace {

using orbel::utils::ThreadID;
using orbel::utils::threadID;

// A node with a canary its destructor clears and a count of live nodes per
// family.
template <typename Family>
struct node {
  static inline std::atomic<long> live{0};
  static inline std::atomic<long> canary_faults{0};
  explicit node(int v) : value(v) { live.fetch_add(1); }
  ~node() {
    if (canary != orbel_test::kAlive) canary_faults.fetch_add(1);
    canary = orbel_test::kDead;
    live.fetch_sub(1);
  }
  uint64_t canary = orbel_test::kAlive;
  int value;
};

template <typename Family>
class ThreadExit : public ::testing::Test {
 public:
  using manager = typename Family::template manager<node<Family>>;
  using rc = orbel::rc_ptr<node<Family>, manager>;
  using arc = orbel::atomic_rc_ptr<node<Family>, manager>;
  using guard = typename Family::guard;

 protected:
  void SetUp() override {
    if constexpr (requires { typename Family::fence_policy; }) Family::fence_policy::prepare();
  }

  // Carries out what the exited threads left queued under their indices,
  // once no other thread uses the manager, and checks that every node is
  // gone and none was destroyed twice.
  static void expect_all_destroyed() {
    manager::instance().drain_queued();
    EXPECT_EQ(node<Family>::live.load(), 0);
    EXPECT_EQ(node<Family>::canary_faults.load(), 0);
  }
};

using Families = ::testing::Types<orbel_test::slots_family, orbel_test::asymmetric_slots_family,
                                  orbel_test::ebr_family<>, orbel_test::ibr_family<>,
                                  orbel_test::hyaline_family<>>;
TYPED_TEST_SUITE(ThreadExit, Families);

// Whether the calling thread owns the index the library gives it now.
bool owns_its_index() {
  const int tid = threadID.getTID();
  return ThreadID::in_use()[static_cast<std::size_t>(tid)].load();
}

// A thread_local location, owning pointer and snapshot whose destructors,
// run at their thread's exit, check that the thread still owns its index
// (the location's, before it gives up two targets).
template <typename Fixture>
struct thread_local_holder {
  typename Fixture::arc loc;
  std::atomic<int>* owned_at_exit;
  typename Fixture::rc owned;
  // Only where a snapshot needs no guard: it then holds its announcement
  // slot until the thread exits.
  decltype(loc.get_snapshot()) snapshot;
  ~thread_local_holder() {
    if (owns_its_index()) owned_at_exit->fetch_add(1);
    loc.store(Fixture::rc::make_shared(2));
  }
};

TYPED_TEST(ThreadExit, AThreadLocalLocationIsDestroyedWhileItsThreadOwnsItsIndex) {
  using holder = thread_local_holder<TestFixture>;
  std::atomic<int> owned{0};
  // Built before the thread's first library call, then after it.
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "built before the first library call" : "built after it");
    owned = 0;
    std::thread([&] {
      if (!before) (void)threadID.getTID();
      static thread_local holder h{nullptr, &owned, nullptr, nullptr};
      h.loc.store(TestFixture::rc::make_shared(1));
      h.owned = TestFixture::rc::make_shared(5);
      if constexpr (std::is_same_v<typename TestFixture::guard, orbel::empty_guard>)
        h.snapshot = h.loc.get_snapshot();
    }).join();
    EXPECT_EQ(owned.load(), 1) << "the location was destroyed after the index was given back";
  }
  TestFixture::expect_all_destroyed();
}

// A thread-specific key created after the library's (so its destructor runs
// later in the same round) whose destructor uses the library.
template <typename Fixture>
struct late_key {
  static inline typename Fixture::arc shared;
  static inline std::atomic<int> owned{0};
  static inline std::atomic<int> ran{0};
  static void destroy(void*) {
    ran.fetch_add(1);
    if (owns_its_index()) owned.fetch_add(1);
    shared.store(Fixture::rc::make_shared(3));
  }
};

TYPED_TEST(ThreadExit, ALaterKeyDestructorClaimsAFreshIndex) {
  using key = late_key<TestFixture>;
  (void)threadID.getTID();  // the library's key exists before this one
  pthread_key_t k;
  ASSERT_EQ(pthread_key_create(&k, &key::destroy), 0);
  constexpr int kThreads = 20;
  for (int i = 0; i < kThreads; ++i) {
    std::thread([&] {
      typename TestFixture::rc r = TestFixture::rc::make_shared(4);  // claims the index
      ASSERT_EQ(pthread_setspecific(k, &k), 0);
    }).join();
  }
  EXPECT_EQ(key::ran.load(), kThreads);
  EXPECT_EQ(key::owned.load(), kThreads) << "a key destructor used an index given back";
  // Every index the exited threads took, in either round, was given back:
  // only this thread's is taken.
  int taken = 0;
  for (auto& e : ThreadID::in_use()) taken += e.load() ? 1 : 0;
  EXPECT_EQ(taken, 1);
  ASSERT_EQ(pthread_key_delete(k), 0);
  key::shared.store(nullptr);
  TestFixture::expect_all_destroyed();
}

// Rounds of short-lived threads, as many as the capacity leaves, each with
// thread_local locations (built before the first library call in odd
// rounds, after it in even ones) that are written and then destroyed at the
// thread's exit, while the others read and replace shared locations. Their
// queued decrements are left to the next owner of the index.
TYPED_TEST(ThreadExit, ShortLivedThreadsWithThreadLocalLocations) {
  using rc = typename TestFixture::rc;
  using arc = typename TestFixture::arc;
  using guard = typename TestFixture::guard;
  constexpr int kLocal = 16;
  constexpr int kShared = 4;
  const int rounds = 300 * orbel_test::stress_scale();
  const int threads = static_cast<int>(orbel::utils::num_threads()) - 1;  // main holds one
  std::array<arc, kShared> shared;
  std::atomic<long> bad_reads{0};
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, round, t] {
        if (round % 2 == 0) (void)threadID.getTID();
        static thread_local std::array<arc, kLocal> locals;
        for (int i = 0; i < kLocal; ++i) locals[i].store(rc::make_shared(i));
        for (int i = 0; i < 8; ++i) {
          guard g;
          arc& s = shared[static_cast<std::size_t>((t + i) % kShared)];
          if (auto snap = s.get_snapshot(); snap && snap->canary != orbel_test::kAlive)
            bad_reads.fetch_add(1);
          s.store(rc::make_shared(round));
          locals[static_cast<std::size_t>(i)].store(rc::make_shared(i));
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  EXPECT_EQ(bad_reads.load(), 0);
  for (auto& s : shared) s.store(nullptr);
  TestFixture::expect_all_destroyed();
}

}  // namespace
