// HazardTracker and HazardOptTracker: protected reads, pass periods, slot
// scans over every thread index, clearing and copying.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <type_traits>
#include <vector>

#include "TrackerTestSupport.hpp"

using namespace trk_test;

namespace {

TestNode* marked(TestNode* p, uintptr_t bits) {
  return reinterpret_cast<TestNode*>(reinterpret_cast<uintptr_t>(p) | bits);
}

// The physical slot s of thread tid in either scheme.
TestNode* slot_value(Tracker& mt, int tid, int s) {
  if (auto* h = dynamic_cast<HazardTracker<TestNode>*>(mt.tracker)) {
    return h->slots[tid * h->slotsPerThread + s].ui.load();
  }
  auto* o = dynamic_cast<HazardOptTracker<TestNode>*>(mt.tracker);
  EXPECT_NE(o, nullptr);
  return o->slots[tid].s[s].load();
}

class HazardSchemes : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Both, HazardSchemes, testing::Values("Hazard", "HazardOpt"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(HazardSchemes, MarkedReadPublishesTheUnmarkedAddress) {
  auto mt = make_tracker(GetParam(), 4, 150, 30);
  TestNode* p = make_node(*mt, 0, 1);
  for (uintptr_t bits : {1, 2, 3}) {
    std::atomic<TestNode*> cell{marked(p, bits)};
    EXPECT_EQ(mt->read(cell, 1, 3, nullptr), marked(p, bits));
    EXPECT_EQ(slot_value(*mt, 3, 1), p);
  }
  mt->clear_all(3);
  EXPECT_EQ(slot_value(*mt, 3, 1), nullptr);
  mt->reclaim(p, 0);
}

TEST_P(HazardSchemes, SlotOfEveryThreadIndexKeepsItsNode) {
  TestNode::reset_counts();
  const int task_num = 4;
  auto mt = make_tracker(GetParam(), task_num, 150, 1);
  const int period = std::string(GetParam()) == "Hazard" ? 1 : task_num;
  for (int holder = 0; holder <= task_num; holder++) {  // task_num: the extra thread
    SCOPED_TRACE(holder);
    TestNode* x = make_node(*mt, 0, holder);
    std::atomic<TestNode*> cell{x};
    mt->read(cell, 2, holder, nullptr);  // the holder's last slot
    cell.store(nullptr);
    mt->retire(x, 1);
    for (int i = 0; i < 2 * period + 1; i++) mt->retire(make_node(*mt, 1, -1), 1);
    EXPECT_TRUE(x->alive());
    mt->clear_all(holder);
    for (int i = 0; i < 2 * period + 1; i++) mt->retire(make_node(*mt, 1, -1), 1);
    EXPECT_EQ(mt->get_allocated(), static_cast<int64_t>(mt->get_retired_cnt(1)));
    EXPECT_LE(static_cast<int64_t>(mt->get_retired_cnt(1)), period + 1);
  }
}

TEST_P(HazardSchemes, CopiedSlotKeepsTheNodeAfterTheSourceMovesOn) {
  TestNode::reset_counts();
  auto mt = make_tracker(GetParam(), 1, 150, 1);
  TestNode* x = make_node(*mt, 0, 1);
  TestNode* y = make_node(*mt, 0, 2);
  std::atomic<TestNode*> cx{x}, cy{y};
  mt->read(cx, 0, 1, nullptr);
  mt->copy(0, 2, 1);
  mt->read(cy, 0, 1, nullptr);  // the source now protects y
  EXPECT_EQ(slot_value(*mt, 1, 2), x);
  mt->retire(x, 0);
  for (int i = 0; i < 5; i++) mt->retire(make_node(*mt, 0, 3), 0);
  EXPECT_TRUE(x->alive());
  mt->clear_all(1);
  for (int i = 0; i < 3; i++) mt->retire(make_node(*mt, 0, 3), 0);
  EXPECT_EQ(TestNode::destroyed.load(), 9);  // x and all eight others: a pass per retire
  mt->reclaim(y, 0);
}

// The interleaving a copy must survive: a pass reads the copy's destination
// before the copy and its source after the source has moved on. The probe
// runs the reader's copy and overwrite right after the pass has read the
// reader's slot 0 (the destination), before it reads slot 2 (the source).
// With the copy count the pass sees the change, reads the reader's slots
// again and keeps the node; with the count left unchanged (a copy without
// it, as before), the same interleaving frees the node the reader holds.
TEST_P(HazardSchemes, PassReadingAroundACopyAndOverwriteKeepsTheNode) {
  const int reader = 1;
  for (bool counted : {true, false}) {
    SCOPED_TRACE(counted ? "copy counted" : "copy count undone");
    TestNode::reset_counts();
    auto mt = make_tracker(GetParam(), 2, 150, 1000);  // passes only by hand
    auto* h = dynamic_cast<HazardTracker<TestNode>*>(mt->tracker);
    auto* o = dynamic_cast<HazardOptTracker<TestNode>*>(mt->tracker);
    std::atomic<uint64_t>& copies = h != nullptr ? h->copies[reader].ui : o->copies[reader].ui;
    PassProbe& probe = h != nullptr ? h->pass_probe : o->pass_probe;
    auto pass = [&] { h != nullptr ? h->empty(0) : o->empty(0, true); };

    TestNode* x = make_node(*mt, 0, 1);
    TestNode* y = make_node(*mt, 0, 2);
    TestNode::watched_key.store(1);  // x's destruction is recorded, x never touched
    std::atomic<TestNode*> cx{x}, cy{y};
    mt->read(cx, 2, reader, nullptr);  // the source, physical slot 2, holds x
    cx.store(nullptr);                 // x unlinked ...
    mt->retire(x, 0);                  // ... and retired
    bool fired = false;
    probe = [&](int t, int s) {
      if (fired || t != reader || s != 0) return;
      fired = true;
      const uint64_t count = copies.load();
      mt->copy(2, 0, reader);            // slot 0 now protects x too
      mt->read(cy, 2, reader, nullptr);  // the source moves on to y
      if (!counted) copies.store(count);
    };
    pass();
    ASSERT_TRUE(fired);
    probe = nullptr;
    if (counted) {
      EXPECT_FALSE(TestNode::watched_destroyed.load()) << "the pass freed a copied node";
      EXPECT_TRUE(x->alive());
      EXPECT_EQ(slot_value(*mt, reader, 0), x);
      mt->clear_all(reader);
      pass();
    }
    EXPECT_TRUE(TestNode::watched_destroyed.load())
        << (counted ? "x was not freed once released" : "the interleaving did not free x");
    mt->clear_all(reader);
    mt->reclaim(y, 0);
    EXPECT_EQ(mt->get_allocated(), 0);
  }
}

TEST_P(HazardSchemes, WithoutCollectListsGrowAndCountersCount) {
  TestNode::reset_counts();
  auto mt = make_tracker(GetParam(), 2, 150, 1, 3, false);
  for (int i = 0; i < 40; i++) mt->retire(make_node(*mt, 0, i), 0);
  EXPECT_EQ(TestNode::destroyed.load(), 0);
  if (auto* h = dynamic_cast<HazardTracker<TestNode>*>(mt->tracker)) {
    EXPECT_EQ(h->cntrs[0].ui, 40);
    EXPECT_EQ(h->retired[0].ui.size(), 40u);
  } else {
    auto* o = dynamic_cast<HazardOptTracker<TestNode>*>(mt->tracker);
    EXPECT_EQ(o->cntrs[0].ui, 40);
    EXPECT_EQ(o->retired[0].ui.size(), 40u);
  }
  mt.reset();  // the destructor hands back what is still retired
  EXPECT_EQ(TestNode::destroyed.load(), 40);
}

// The retire on which each pass runs: Hazard on emptyf + 1, then every
// emptyf; HazardOpt on emptyf x task_num + 1, then every emptyf x task_num.
TEST(HazardPeriods, FirstPassAndThenEveryPeriod) {
  struct Case {
    const char* name;
    int task_num, emptyf, first, period;
  };
  for (Case c : {Case{"Hazard", 4, 30, 31, 30}, Case{"Hazard", 1, 1, 2, 1},
                 Case{"HazardOpt", 4, 3, 13, 12}, Case{"HazardOpt", 2, 30, 61, 60}}) {
    SCOPED_TRACE(std::string(c.name) + " emptyf " + std::to_string(c.emptyf));
    TestNode::reset_counts();
    auto mt = make_tracker(c.name, c.task_num, 150, c.emptyf);
    int64_t freed_before = 0;
    for (int k = 1; k <= c.first + 2 * c.period; k++) {
      mt->retire(make_node(*mt, 0, k), 0);
      const bool pass = k >= c.first && (k - c.first) % c.period == 0;
      // No slot holds anything, so a pass frees everything retired so far.
      EXPECT_EQ(TestNode::destroyed.load(), pass ? k : freed_before) << k;
      freed_before = TestNode::destroyed.load();
    }
  }
}

TEST(HazardOpt, NullReadLeavesTheSlotNull) {
  auto mt = make_tracker("HazardOpt", 2, 150, 30);
  TestNode* p = make_node(*mt, 0, 1);
  std::atomic<TestNode*> cell{p};
  mt->read(cell, 0, 1, nullptr);
  EXPECT_EQ(slot_value(*mt, 1, 0), p);
  for (uintptr_t bits : {0, 1, 3}) {
    std::atomic<TestNode*> empty{reinterpret_cast<TestNode*>(bits)};
    EXPECT_EQ(mt->read(empty, 0, 1, nullptr), reinterpret_cast<TestNode*>(bits));
    EXPECT_EQ(slot_value(*mt, 1, 0), nullptr);
  }
  // Slots beyond the data structure's count stay null.
  for (int s = 3; s < 16; s++) EXPECT_EQ(slot_value(*mt, 1, s), nullptr);
  mt->reclaim(p, 0);
}

// A fence policy built on Inner (so that the schemes treat it as Inner)
// that records, in one log, each scanner barrier ('B'), each slot read of a
// pass ('R', from the pass probe) and the test's own marks, so that a test
// can check where the barriers fall.
template <class Inner>
struct RecordingFence : Inner {
  static inline std::string log;
  static inline int announces = 0;

  template <class V>
  static void announce(std::atomic<V>& slot, V value) {
    ++announces;
    Inner::announce(slot, value);
  }
  static void before_scan() {
    log += 'B';
    Inner::before_scan();
  }
};

// The interleaving the fence is for, driven by hand for each scheme with a
// fence policy, under both policies: the reader (tid 1) announces x with
// the policy's store and has not yet re-read the cell; the retirer (tid 0)
// unlinks x ('X' in the log), retires it and runs passes. Under the
// symmetric policy every pass begins with its barrier; under the asymmetric
// one a pass may free only what a barrier that began after the retire
// serves, so some pass must run one within the deferral. No pass may free x
// while it is announced; the reader's re-read then sees the cell changed
// (Hazard, HazardOpt: the validation fails and the read retries; HE: the
// read under the announced era returns the new value). Once the reader has
// moved on, x is freed within the deferral, and only after a barrier that
// followed its retire; so is a node z retired after every barrier so far.
// Replaces the dispatcher's scheme by a Scheme over two threads with slots
// of 3 and periods of 1000, so that passes run only by hand (hand_pass).
template <template <class, class> class S, class F>
S<TestNode, F>* install_hand_driven(Tracker& mt) {
  using Scheme = S<TestNode, F>;
  delete mt.tracker;
  Scheme* scheme;
  if constexpr (std::is_same_v<Scheme, HETracker<TestNode, F>>) {
    scheme = new Scheme(&mt, 2, 3, 1000, 1000, true);
  } else {
    scheme = new Scheme(&mt, 2, 3, 1000, true);
  }
  mt.tracker = scheme;
  return scheme;
}

// One pass of tid's retired list, as each per-pointer scheme names it.
template <template <class, class> class S, class F>
void hand_pass(S<TestNode, F>& scheme, int tid) {
  if constexpr (std::is_same_v<S<TestNode, F>, HazardTracker<TestNode, F>>) {
    scheme.empty(tid);
  } else {
    scheme.empty(tid, true);
  }
}

template <template <class, class> class S, class Inner>
void scan_between_announcement_and_reread(const char* label) {
  SCOPED_TRACE(std::string(label) + ", " + Inner::name);
  using F = RecordingFence<Inner>;
  using Scheme = S<TestNode, F>;
  constexpr bool kEras = std::is_same_v<Scheme, HETracker<TestNode, F>>;
  constexpr bool kShared = orbel::fence::is_asymmetric_v<F>;
  // Passes after which a retired, unheld node must be free.
  constexpr int kPasses = kShared ? PassBarrier<F>::kDeferredPasses + 1 : 1;
  const int retirer = 0, reader = 1;
  TestNode::reset_counts();
  auto mt = make_tracker("NIL", 2, 1000, 1000);
  Scheme* scheme = install_hand_driven<S, F>(*mt);
  F::log.clear();
  // One pass; every pass of the symmetric policy begins with its barrier,
  // and x may be freed only after a barrier that followed its retire.
  char mark = 'X';  // the log's mark of the watched node's retire
  auto pass = [&] {
    const size_t from = F::log.size();
    hand_pass(*scheme, retirer);
    if (!kShared) {
      EXPECT_EQ(F::log.substr(from, 1), "B") << "a pass without its barrier: " << F::log;
    }
    if (TestNode::watched_destroyed.load()) {
      EXPECT_NE(F::log.find('B', F::log.find(mark)), std::string::npos)
          << mark << " freed without a barrier after its retire: " << F::log;
    }
  };
  scheme->pass_probe = [](int, int) { F::log += 'R'; };

  TestNode* x = make_node(*mt, retirer, 1);
  TestNode* y = make_node(*mt, retirer, 2);
  TestNode::watched_key.store(1);  // x's destruction is recorded, x never touched
  std::atomic<TestNode*> cell{x};
  F::announces = 0;
  TestNode* seen = nullptr;
  if constexpr (kEras) {
    scheme->reserve_slot(x, 0, reader, nullptr);  // the era now covers x
  } else {
    seen = scheme->announce_step(cell, 0, reader);
    ASSERT_EQ(seen, x);
  }
  EXPECT_EQ(F::announces, 1) << "the announcement is not the policy's";

  cell.store(y);  // x unlinked ...
  F::log += 'X';
  mt->retire(x, retirer);  // ... and retired
  for (int i = 0; i < kPasses + 1; i++) pass();
  EXPECT_NE(F::log.find('R', F::log.find('X')), std::string::npos) << "no pass read the slots";
  EXPECT_FALSE(TestNode::watched_destroyed.load()) << "a pass freed an announced node";
  EXPECT_TRUE(x->alive());

  if constexpr (kEras) {
    EXPECT_EQ(mt->read(cell, 0, reader, nullptr), y);
    mt->clear_all(reader);  // the era covers x as long as it stands
  } else {
    EXPECT_FALSE(scheme->validate_step(cell, seen)) << "the re-read missed the unlink";
    EXPECT_EQ(mt->read(cell, 0, reader, nullptr), y);  // the retry
  }
  for (int i = 0; i < kPasses && !TestNode::watched_destroyed.load(); i++) pass();
  EXPECT_TRUE(TestNode::watched_destroyed.load()) << "x was not freed once the reader moved on";
  // A node retired after the barriers so far waits for one of its own.
  TestNode* z = make_node(*mt, retirer, 3);
  TestNode::watched_key.store(3);
  TestNode::watched_destroyed.store(false);
  mark = 'Z';
  F::log += 'Z';
  mt->retire(z, retirer);
  for (int i = 0; i < kPasses && !TestNode::watched_destroyed.load(); i++) pass();
  EXPECT_TRUE(TestNode::watched_destroyed.load()) << "z was not freed within the deferral";
  mt->clear_all(reader);
  mt->reclaim(y, retirer);
  EXPECT_EQ(mt->get_allocated(), 0);
}

TEST(FencePolicies, PassBetweenAnnouncementAndReReadKeepsTheNode) {
  std::string why;
  const bool asymmetric = orbel::fence::asymmetric_fence::prepare(&why);
  for (int policy = 0; policy < 2; policy++) {
    if (policy == 0) {
      scan_between_announcement_and_reread<HazardTracker, orbel::fence::symmetric_fence>("Hazard");
      scan_between_announcement_and_reread<HazardOptTracker, orbel::fence::symmetric_fence>(
          "HazardOpt");
      scan_between_announcement_and_reread<HETracker, orbel::fence::symmetric_fence>("HE");
    } else if (asymmetric) {
      scan_between_announcement_and_reread<HazardTracker, orbel::fence::asymmetric_fence>("Hazard");
      scan_between_announcement_and_reread<HazardOptTracker, orbel::fence::asymmetric_fence>(
          "HazardOpt");
      scan_between_announcement_and_reread<HETracker, orbel::fence::asymmetric_fence>("HE");
    } else {
      std::cout << "[ skipped ] the asymmetric policy: " << why << "\n";
    }
  }
}

// Under the asymmetric policy, a pass that frees x whose destruction
// retires z (into the same list, behind what the pass began with) tells the
// barrier how many of its entries it removed, not what the list holds at
// its end: z was retired after the pass's ticket, so a later pass served
// only up to that ticket must leave z for a barrier that began after it.
template <template <class, class> class S>
void retired_during_a_pass_waits_for_a_later_barrier(const char* label) {
  SCOPED_TRACE(label);
  using F = RecordingFence<orbel::fence::asymmetric_fence>;
  using Scheme = S<TestNode, F>;
  const int retirer = 0;
  TestNode::reset_counts();
  auto mt = make_tracker("NIL", 2, 1000, 1000);
  Scheme* scheme = install_hand_driven<S, F>(*mt);
  auto pass = [&] { hand_pass(*scheme, retirer); };
  static Tracker* tracker;
  static TestNode* z;
  tracker = mt.get();
  z = make_node(*mt, retirer, 2);
  TestNode* x = make_node(*mt, retirer, 1);
  TestNode::on_destroy = [](TestNode* n) {
    if (n->key != 1) return;
    F::log += 'Z';
    tracker->retire(z, 0);
  };
  TestNode::watched_key.store(2);
  F::log.clear();
  mt->retire(x, retirer);
  for (int i = 0; i <= PassBarrier<F>::kDeferredPasses && F::log.find('Z') == std::string::npos;
       i++)
    pass();
  ASSERT_NE(F::log.find('Z'), std::string::npos) << "x was not freed within the deferral";
  pass();  // served up to the ticket of the pass that freed x, by a barrier before z
  if (TestNode::watched_destroyed.load()) {
    EXPECT_NE(F::log.find('B', F::log.find('Z')), std::string::npos)
        << "z freed without a barrier after its retire: " << F::log;
  }
  for (int i = 0; i <= PassBarrier<F>::kDeferredPasses && !TestNode::watched_destroyed.load(); i++)
    pass();
  EXPECT_TRUE(TestNode::watched_destroyed.load()) << "z was not freed within the deferral";
  TestNode::on_destroy = nullptr;
  EXPECT_EQ(mt->get_allocated(), 0);
}

TEST(FencePolicies, WhatAPassRetiresWaitsForABarrierAfterIt) {
  std::string why;
  if (!orbel::fence::asymmetric_fence::prepare(&why)) GTEST_SKIP() << why;
  retired_during_a_pass_waits_for_a_later_barrier<HazardTracker>("Hazard");
  retired_during_a_pass_waits_for_a_later_barrier<HazardOptTracker>("HazardOpt");
  retired_during_a_pass_waits_for_a_later_barrier<HETracker>("HE");
}

// The dispatcher builds the variant that "fence" names.
TEST(FencePolicies, DispatcherBuildsTheNamedVariant) {
  std::string why;
  if (!orbel::fence::asymmetric_fence::prepare(&why)) GTEST_SKIP() << why;
  for (const char* name : {"Hazard", "HazardOpt", "HE"}) {
    SCOPED_TRACE(name);
    auto sym = make_tracker(name, 2, 150, 30);
    auto asym = make_tracker(std::string(name) + kAsymmetricSuffix, 2, 150, 30);
    EXPECT_FALSE(sym->asymmetric_fence);
    EXPECT_TRUE(asym->asymmetric_fence);
    using A = orbel::fence::asymmetric_fence;
    const BaseTracker<TestNode>* t = asym->tracker;
    const std::string n = name;
    bool built = false;
    if (n == "Hazard") built = dynamic_cast<const HazardTracker<TestNode, A>*>(t) != nullptr;
    if (n == "HazardOpt") built = dynamic_cast<const HazardOptTracker<TestNode, A>*>(t) != nullptr;
    if (n == "HE") built = dynamic_cast<const HETracker<TestNode, A>*>(t) != nullptr;
    EXPECT_TRUE(built);
  }
}

}  // namespace
