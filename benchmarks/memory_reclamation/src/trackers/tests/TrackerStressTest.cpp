// Concurrent tests of every scheme through the dispatcher.
//
// SortedListStress: threads (more than the machine's cores, the last one
// with the thread index task_num, like the launch's extra thread with -t 32
// or more) race on a small lock-free sorted list that protects its reads in
// three slots and retires what it unlinks, as the benchmark's hash map does.
// Every dereference checks the node's canary; at the end the list's content
// must match what the threads did, and the live-node count must equal the
// nodes in the list plus those retired and not yet freed.
//
// StalledHolder: one thread holds a node under protection while another
// unlinks and retires it and retires many periods' worth of nodes more; the
// node must survive until the holder lets go, and (except under "NIL") must
// be freed afterwards.
//
// CopyRace (the per-pointer schemes): a reader keeps a retired node only
// through copies, moving it from slot to slot and overwriting the source
// each time, while another thread runs a pass on every retire; the copy
// count must keep every pass from missing the node.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TrackerTestSupport.hpp"
#include "stress.hpp"

using namespace trk_test;

namespace {

constexpr int kKeyRange = 48;

// A lock-free sorted list with marked next links (bit 0: the owner is
// logically deleted). Slots: 0 the successor just read, 1 the node under
// inspection, 2 the node owning the predecessor link.
class StressList {
 public:
  StressList(Tracker& mt, bool keep_retired, int threads)
      : mt_(mt), keep_retired_(keep_retired), retired_(threads) {}

  bool insert(int64_t key, int tid) {
    TestNode* node = make_node(mt_, tid, key);
    mt_.start_op(tid);
    bool result;
    std::atomic<TestNode*>* prev;
    TestNode *cur, *nxt;
    while (true) {
      if (find(prev, cur, nxt, key, tid)) {
        mt_.reclaim(node, tid);  // never published
        unpublished_frees_.fetch_add(1, std::memory_order_relaxed);
        result = false;
        break;
      }
      node->next.store(cur, std::memory_order_relaxed);  // still private
      TestNode* expected = cur;
      if (prev->compare_exchange_strong(expected, node)) {
        result = true;
        break;
      }
    }
    mt_.end_op(tid);
    mt_.clear_all(tid);
    return result;
  }

  bool remove(int64_t key, int tid) {
    mt_.start_op(tid);
    bool result;
    std::atomic<TestNode*>* prev;
    TestNode *cur, *nxt;
    while (true) {
      if (!find(prev, cur, nxt, key, tid)) {
        result = false;
        break;
      }
      TestNode* expected = nxt;
      if (!cur->next.compare_exchange_strong(expected, with_mark(nxt))) continue;
      TestNode* unlinked = cur;
      if (prev->compare_exchange_strong(unlinked, nxt)) {
        retire(cur, tid);
      } else {
        find(prev, cur, nxt, key, tid);  // unlinks and retires it, or finds it gone
      }
      result = true;
      break;
    }
    mt_.end_op(tid);
    mt_.clear_all(tid);
    return result;
  }

  bool contains(int64_t key, int tid) {
    mt_.start_op(tid);
    std::atomic<TestNode*>* prev;
    TestNode *cur, *nxt;
    bool found = find(prev, cur, nxt, key, tid);
    if (found) check(cur);
    mt_.clear_all(tid);
    mt_.end_op(tid);
    return found;
  }

  // Single-threaded, after the run.
  std::vector<TestNode*> nodes() {
    std::vector<TestNode*> out;
    for (TestNode* p = pointer(head_.load()); p != nullptr; p = pointer(p->next.load())) {
      out.push_back(p);
    }
    return out;
  }
  std::vector<std::vector<TestNode*>>& kept_retired() { return retired_; }
  int64_t canary_failures() const { return canary_failures_.load(); }
  int64_t unpublished_frees() const { return unpublished_frees_.load(); }

 private:
  Tracker& mt_;
  bool keep_retired_;  // "NIL": the test hands retired nodes back itself
  std::vector<std::vector<TestNode*>> retired_;
  std::atomic<TestNode*> head_{nullptr};
  std::atomic<int64_t> canary_failures_{0};
  std::atomic<int64_t> unpublished_frees_{0};

  static TestNode* pointer(TestNode* p) {
    return reinterpret_cast<TestNode*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{1});
  }
  static bool is_marked(TestNode* p) { return (reinterpret_cast<uintptr_t>(p) & 1) != 0; }
  static TestNode* with_mark(TestNode* p) {
    return reinterpret_cast<TestNode*>(reinterpret_cast<uintptr_t>(p) | 1);
  }

  void check(TestNode* p) {
    if (!p->alive()) canary_failures_.fetch_add(1);
  }

  void retire(TestNode* p, int tid) {
    if (keep_retired_) retired_[tid].push_back(p);
    mt_.retire(p, tid);
  }

  // The search as a restartable read phase (MemoryTracker::restartable), as
  // the benchmark's hash map runs it.
  bool find(std::atomic<TestNode*>*& prev, TestNode*& cur, TestNode*& nxt, int64_t key, int tid) {
    return mt_.restartable(tid, [&] { return search(prev, cur, nxt, key, tid); });
  }

  bool search(std::atomic<TestNode*>*& prev, TestNode*& cur, TestNode*& nxt, int64_t key, int tid) {
  restart:
    prev = &head_;
    cur = pointer(mt_.read(*prev, 1, tid, nullptr));
    while (true) {
      if (cur == nullptr) return false;
      check(cur);
      TestNode* raw = mt_.read(cur->next, 0, tid, cur);
      const bool cmark = is_marked(raw);
      nxt = pointer(raw);
      if (cur->next.load() != raw) goto restart;
      check(cur);
      const int64_t ckey = cur->key;
      if (prev->load() != cur) goto restart;
      if (!cmark) {
        if (ckey >= key) return ckey == key;
        prev = &cur->next;
        mt_.transfer(1, 2, tid);
      } else {
        mt_.begin_write_phase(tid);  // the unlink touches what the slots hold
        TestNode* expected = cur;
        const bool unlinked = prev->compare_exchange_strong(expected, nxt);
        if (unlinked) retire(cur, tid);
        // Back to reading; a restarting scheme reads anew from the head.
        if (mt_.restart_point(tid) || !unlinked) goto restart;
      }
      cur = nxt;
      mt_.transfer(0, 1, tid);
    }
  }
};

// Every scheme of the table, and the asymmetric variant of each with a fence
// choice.
class TrackerStress : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Schemes, TrackerStress, testing::ValuesIn(all_scheme_names()),
                         [](const auto& info) { return scheme_test_name(info.param); });

// Threads: more than the machine's cores (at least 6), at most 17.
int stress_threads() {
  int hw = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(hw + 1, 6, 17);
}

TEST_P(TrackerStress, SortedListStress) {
  const std::string name = GetParam();
  SKIP_ASYMMETRIC_UNDER_TSAN(name);
  const bool nil = name == "NIL";
  TestNode::reset_counts();
  int threads = stress_threads();
  if (name == "RCUShared" && threads > library_thread_room()) {
    if (library_thread_room() < 2) GTEST_SKIP() << "the library's thread capacity is below 3";
    threads = library_thread_room();
    std::cout << "[ capped  ] " << threads << " threads: the library's thread capacity\n";
  }
  const int task_num = threads - 1;  // the last thread runs with tid task_num
  // Short periods so that frees, and early frees, happen often.
  auto mt = make_tracker(name, task_num, 1, 2);
  StressList list(*mt, nil, threads);

  std::vector<std::vector<int64_t>> net(threads, std::vector<int64_t>(kKeyRange, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int tid = 0; tid < threads; tid++) {
    workers.emplace_back([&, tid] {
      std::mt19937 rng(1234 + tid);
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      std::vector<int64_t>& mine = net[tid];
      for (long ops = 0; !stop.load(std::memory_order_relaxed) || ops < 2000; ops++) {
        const int64_t key = static_cast<int64_t>(rng() % kKeyRange);
        const unsigned what = rng() % 4;
        if (what == 0) {
          if (list.insert(key, tid)) mine[key]++;
        } else if (what == 1) {
          if (list.remove(key, tid)) mine[key]--;
        } else {
          list.contains(key, tid);
        }
      }
    });
  }
  std::this_thread::sleep_for(orbel_test::stress_duration(700));
  stop.store(true);
  for (auto& w : workers) w.join();

  EXPECT_EQ(list.canary_failures(), 0);
  // Content: each key present exactly when its inserts outnumber its removes.
  std::vector<int64_t> expected_present;
  for (int k = 0; k < kKeyRange; k++) {
    int64_t sum = 0;
    for (int t = 0; t < threads; t++) sum += net[t][k];
    ASSERT_TRUE(sum == 0 || sum == 1) << "key " << k << " net " << sum;
    if (sum == 1) expected_present.push_back(k);
  }
  std::vector<TestNode*> in_list = list.nodes();
  std::vector<int64_t> present;
  for (TestNode* p : in_list) {
    EXPECT_TRUE(p->alive());
    present.push_back(p->key);
  }
  EXPECT_EQ(present, expected_present);
  // Live nodes: the list plus what is retired and not yet freed.
  EXPECT_EQ(mt->get_allocated(), static_cast<int64_t>(in_list.size()) + retired_total(*mt));
  EXPECT_EQ(mt->get_allocated(), TestNode::constructed.load() - TestNode::destroyed.load());
  if (nil) {
    // Only never-published nodes were freed.
    EXPECT_EQ(TestNode::destroyed.load(), list.unpublished_frees());
    for (auto& v : list.kept_retired()) {
      for (TestNode* p : v) EXPECT_TRUE(p->alive());
    }
  } else {
    EXPECT_GT(TestNode::destroyed.load(), list.unpublished_frees()) << "nothing retired was freed";
  }

  for (TestNode* p : in_list) mt->reclaim(p, 0);
  for (auto& v : list.kept_retired()) {
    for (TestNode* p : v) mt->tracker->reclaim(p);
  }
  mt.reset();  // frees what the scheme still holds
  EXPECT_EQ(TestNode::constructed.load(), TestNode::destroyed.load());
}

// Waits until flag reaches value.
void wait_for(std::atomic<int>& flag, int value) {
  while (flag.load() < value) std::this_thread::yield();
}

TEST_P(TrackerStress, StalledHolder) {
  const std::string name = GetParam();
  SKIP_ASYMMETRIC_UNDER_TSAN(name);
  TestNode::reset_counts();
  const int task_num = 4;
  const int holder = task_num;  // the extra thread index
  auto mt = make_tracker(name, task_num, 1, 2);
  constexpr int64_t kWatched = 424242;
  TestNode::watched_key.store(kWatched);
  TestNode* x = make_node(*mt, 0, kWatched);
  std::atomic<TestNode*> cell{x};
  std::atomic<int> phase{0};
  std::vector<TestNode*> nil_retired;

  auto retire_fresh = [&](int tid) {
    mt->start_op(tid);
    TestNode* p = make_node(*mt, tid, 1);
    if (name == "NIL") nil_retired.push_back(p);
    mt->retire(p, tid);
    mt->end_op(tid);
    mt->clear_all(tid);
  };

  std::thread retirer([&] {
    const int tid = 1;
    wait_for(phase, 1);
    mt->start_op(tid);
    cell.store(nullptr);  // unlink
    mt->retire(x, tid);
    mt->end_op(tid);
    mt->clear_all(tid);
    for (int i = 0; i < 2000; i++) retire_fresh(tid);  // many periods of every scheme
    phase.store(2);
    wait_for(phase, 3);
    for (int i = 0; i < 20000 && !TestNode::watched_destroyed.load(); i++) retire_fresh(tid);
    phase.store(4);
  });
  std::thread reader([&] {
    mt->start_op(holder);
    // A read phase of its own, so that a restarting scheme reserves the node
    // before the holder stalls (in its write phase).
    TestNode* got = mt->restartable(holder, [&] { return mt->read(cell, 1, holder, nullptr); });
    EXPECT_EQ(got, x);
    phase.store(1);
    wait_for(phase, 2);
    // Stalled all along: the node must still be intact.
    EXPECT_TRUE(got->alive());
    EXPECT_EQ(got->key, kWatched);
    EXPECT_FALSE(TestNode::watched_destroyed.load());
    mt->clear_all(holder);
    mt->end_op(holder);
    phase.store(3);
  });
  reader.join();
  retirer.join();
  if (name == "NIL") {
    EXPECT_FALSE(TestNode::watched_destroyed.load());
    EXPECT_TRUE(x->alive());
    mt->tracker->reclaim(x);
    for (TestNode* p : nil_retired) mt->tracker->reclaim(p);
  } else {
    EXPECT_TRUE(TestNode::watched_destroyed.load()) << "released node was never freed";
  }
  mt.reset();
  EXPECT_EQ(TestNode::constructed.load(), TestNode::destroyed.load());
}

// The reader (tid 1) reads x_r into slot 15; then, many times over, it
// copies the protection to the other of slots 15 and 0 and overwrites the
// source with a read of a node that is never retired (HE: with the current
// era, which the retirer's allocations keep advancing), so that after the
// first copy only copies protect x_r. The retirer (tid 0) unlinks and
// retires x_r as soon as the reader holds it and retires fresh nodes, each
// running a pass, until the reader lets go, which it does only after enough
// of those passes have run. A pass reads slot 0 first and
// slot 15 last, so a copy from 15 to 0 and the overwrite of 15 can fall
// between its two reads. Every read of x_r's canary must find it alive (and
// AddressSanitizer must see no access to a freed block); at the end every
// node is accounted for.
class CopyRace : public testing::TestWithParam<std::string> {};

// The schemes that protect per pointer, and their asymmetric variants.
INSTANTIATE_TEST_SUITE_P(PerPointerSchemes, CopyRace,
                         testing::ValuesIn(scheme_names([](const TrackerSchemeInfo& s) {
                           return s.per_pointer;
                         })),
                         [](const auto& info) { return scheme_test_name(info.param); });

TEST_P(CopyRace, NodeHeldOnlyThroughCopiesSurvivesRacingPasses) {
  SKIP_ASYMMETRIC_UNDER_TSAN(GetParam());
  TestNode::reset_counts();
  const int retirer = 0, reader = 1;
  // task_num 1 (tids 0 and 1); epochf 1: every allocation advances HE's
  // epoch; emptyf 1: a pass on every retire in all three schemes; 16 slots.
  constexpr int kLast = 15;
  auto mt = make_tracker(GetParam(), 1, 1, 1, kLast + 1);
  const int rounds = 500 * orbel_test::stress_scale();
  constexpr int kShuffles = 1000;
  constexpr int64_t kPassesPerRound = 20;     // passes that must race with each round
  TestNode* z = make_node(*mt, retirer, -1);  // never retired
  std::atomic<TestNode*> zcell{z};
  std::atomic<TestNode*> cell{nullptr};
  std::atomic<int> held{0};      // the round whose node the reader holds
  std::atomic<int> released{0};  // the last round the reader let go of
  std::atomic<int64_t> dead_reads{0};
  std::atomic<int64_t> passes{0};

  std::thread reader_thread([&] {
    for (int r = 1; r <= rounds; r++) {
      TestNode* x;
      // The cell may still hold the previous round's node (its unlink can
      // come late); reading its key is safe under the read's protection.
      while ((x = mt->read(cell, kLast, reader, nullptr)) == nullptr || x->key != r) {
        std::this_thread::yield();
      }
      const int64_t passes_before = passes.load();
      held.store(r);
      for (int k = 0; k < kShuffles || passes.load() - passes_before < kPassesPerRound; k++) {
        const int from = k % 2 == 0 ? kLast : 0, to = kLast - from;
        mt->copy(from, to, reader);
        mt->read(zcell, from, reader, nullptr);  // the source moves on
        if (!x->alive() || x->key != r) dead_reads.fetch_add(1);
      }
      mt->clear_all(reader);
      released.store(r);
    }
  });
  std::thread retirer_thread([&] {
    for (int r = 1; r <= rounds; r++) {
      TestNode* x = make_node(*mt, retirer, r);
      cell.store(x);
      while (held.load() < r) std::this_thread::yield();
      cell.store(nullptr);     // unlinked ...
      mt->retire(x, retirer);  // ... and retired while the reader holds it
      while (released.load() < r) {
        mt->retire(make_node(*mt, retirer, 0), retirer);
        passes.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  reader_thread.join();
  retirer_thread.join();

  EXPECT_EQ(dead_reads.load(), 0) << "a pass freed a node held through a copy";
  EXPECT_GE(passes.load(), rounds * kPassesPerRound);
  // Nothing is held any more: one more pass frees every retired node; under
  // the asymmetric fence, at most one pass more than it may defer.
  const int last_passes =
      1 + (is_asymmetric(GetParam()) ? PassBarrier<orbel::fence::asymmetric_fence>::kDeferredPasses
                                     : 0);
  for (int i = 0; i < last_passes && (i == 0 || retired_total(*mt) != 0); i++) {
    mt->retire(make_node(*mt, retirer, 0), retirer);
  }
  EXPECT_EQ(retired_total(*mt), 0);
  EXPECT_EQ(mt->get_allocated(), 1);  // z
  mt->reclaim(z, retirer);
  mt.reset();
  EXPECT_EQ(TestNode::constructed.load(), TestNode::destroyed.load());
}

}  // namespace
