// Shared pieces of the tracker tests: a node type with a canary and global
// construction/destruction counts, a configuration builder, and helpers to
// allocate and inspect nodes through a dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MemoryTracker.hpp"
#include "TestConfig.hpp"
#include "orbel/internal/utils.hpp"

namespace trk_test {

inline constexpr uint64_t kAlive = 0xA11CE5A11CE5A11Cull;
inline constexpr uint64_t kDead = 0xDEADDEADDEADDEADull;

// A node of the tests' structures. The canary is set by the constructor and
// overwritten by the destructor; every read through a protection checks it.
struct TestNode {
  uint64_t canary;
  int64_t key;
  std::atomic<TestNode*> next;

  static inline std::atomic<int64_t> constructed{0};
  static inline std::atomic<int64_t> destroyed{0};
  // A key whose node's destruction is recorded, for tests that wait for one
  // particular node to be freed without touching it.
  static inline std::atomic<int64_t> watched_key{INT64_MIN};
  static inline std::atomic<bool> watched_destroyed{false};

  explicit TestNode(int64_t k, TestNode* n = nullptr) : canary(kAlive), key(k), next(n) {
    constructed.fetch_add(1, std::memory_order_relaxed);
  }
  // Called by the destructor, when set: a test's stand-in for a node whose
  // destruction retires more.
  static inline void (*on_destroy)(TestNode*) = nullptr;

  ~TestNode() {
    if (on_destroy != nullptr) on_destroy(this);
    if (key == watched_key.load(std::memory_order_relaxed)) watched_destroyed.store(true);
    canary = kDead;
    destroyed.fetch_add(1, std::memory_order_relaxed);
  }
  bool alive() const { return canary == kAlive; }

  static void reset_counts() {
    constructed.store(0);
    destroyed.store(0);
    watched_key.store(INT64_MIN);
    watched_destroyed.store(false);
    on_destroy = nullptr;
  }
};

using Tracker = MemoryTracker<TestNode>;

// The suffix of a scheme name that selects its asymmetric fence variant:
// "Hazard/asymmetric" is "tracker" = "Hazard" with "fence" = "asymmetric".
inline constexpr const char* kAsymmetricSuffix = "/asymmetric";

inline bool is_asymmetric(const std::string& scheme) {
  const std::string suffix = kAsymmetricSuffix;
  return scheme.size() > suffix.size() &&
         scheme.compare(scheme.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The scheme name as a test name ("Hazard_asymmetric").
inline std::string scheme_test_name(std::string scheme) {
  for (char& c : scheme) {
    if (c == '/') c = '_';
  }
  return scheme;
}

// The names of the table's schemes that satisfy keep, each followed by its
// asymmetric variant (name + kAsymmetricSuffix) when it has a fence choice,
// in the table's order: the parameters of the suites over every scheme.
template <class Keep>
std::vector<std::string> scheme_names(Keep keep) {
  std::vector<std::string> out;
  for (const TrackerSchemeInfo& s : kTrackerSchemes) {
    if (!keep(s)) continue;
    out.push_back(s.name);
    if (s.fence_choice) out.push_back(std::string(s.name) + kAsymmetricSuffix);
  }
  return out;
}
inline std::vector<std::string> all_scheme_names() {
  return scheme_names([](const TrackerSchemeInfo&) { return true; });
}

// A configuration with task_num threads slots and the given "tracker" value
// (an empty name leaves the key unset; a name with kAsymmetricSuffix sets
// "fence" to "asymmetric" as well).
inline std::unique_ptr<GlobalTestConfig> make_config(int task_num, const std::string& tracker) {
  auto gtc = std::make_unique<GlobalTestConfig>();
  gtc->task_num = task_num;
  gtc->actual_task_num = task_num;
  if (is_asymmetric(tracker)) {
    gtc->setEnv("tracker",
                tracker.substr(0, tracker.size() - std::string(kAsymmetricSuffix).size()));
    gtc->setEnv("fence", "asymmetric");
  } else if (!tracker.empty()) {
    gtc->setEnv("tracker", tracker);
  }
  return gtc;
}

// Skips a test of an asymmetric variant where the build replaces it by the
// symmetric one (ThreadSanitizer): it would repeat the symmetric test.
#define SKIP_ASYMMETRIC_UNDER_TSAN(scheme)                                                      \
  if (::trk_test::is_asymmetric(scheme) && !orbel::fence::asymmetric_fence::kSeenBySanitizer) { \
    GTEST_SKIP() << "the asymmetric fence runs as the symmetric one under ThreadSanitizer";     \
  }

// A dispatcher for the named scheme; the configuration must outlive nothing
// (the dispatcher copies what it needs).
inline std::unique_ptr<Tracker> make_tracker(const std::string& name, int task_num, int epochf,
                                             int emptyf, int slots = 3, bool collect = true) {
  auto gtc = make_config(task_num, name);
  // The tests' structures run their read phases through restartable(), or
  // stage a neutralising scheme's phases by hand.
  return std::make_unique<Tracker>(gtc.get(), epochf, emptyf, slots, collect,
                                   ReadPhases::restartable);
}

inline TestNode* make_node(Tracker& mt, int tid, int64_t key, TestNode* next = nullptr) {
  return new (mt.alloc(tid)) TestNode(key, next);
}

// ops operations of tid, each allocating a node, linking it nowhere and
// retiring it: enough of them advance the schemes' clocks and run passes.
inline void churn(Tracker& mt, int tid, int ops) {
  for (int i = 0; i < ops; i++) {
    mt.start_op(tid);
    mt.retire(make_node(mt, tid, i), tid);
    mt.end_op(tid);
  }
}

// tid unlinks cell's node and retires it inside an operation of its own.
inline void unlink_and_retire(Tracker& mt, std::atomic<TestNode*>& cell, int tid) {
  mt.start_op(tid);
  mt.retire(cell.exchange(nullptr), tid);
  mt.end_op(tid);
}

// The scheme behind a dispatcher, as its concrete class.
template <class S>
S& scheme(Tracker& mt) {
  S* s = dynamic_cast<S*>(mt.tracker);
  EXPECT_NE(s, nullptr);
  return *s;
}

// Sum of the per-thread retired counts, as a signed number.
inline int64_t retired_total(Tracker& mt) {
  int64_t sum = 0;
  for (int i = 0; i < tracker_thread_slots(mt.task_num); i++) {
    sum += static_cast<int64_t>(mt.get_retired_cnt(i));
  }
  return sum;
}

// Threads that may use the orbel library's counted pointers (the shared
// queue of "RCUShared") at the same time as the test's main thread. The
// library's capacity comes from NUM_THREADS, which the test registration
// sets; where the environment does not reach the test, the capacity is the
// hardware thread count plus one, and tests that need more threads cap
// their count to it.
inline int library_thread_room() { return static_cast<int>(orbel::utils::num_threads()) - 1; }

// Runs f and expects it to stop through errexit with exactly message.
template <class F>
void expect_refusal(F&& f, const std::string& message) {
  testing::internal::CaptureStderr();
  bool threw = false;
  try {
    f();
  } catch (int status) {
    threw = true;
    EXPECT_EQ(status, 1);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(threw) << "expected a refusal: " << message;
  EXPECT_EQ(err, message + "\n");
}

}  // namespace trk_test
