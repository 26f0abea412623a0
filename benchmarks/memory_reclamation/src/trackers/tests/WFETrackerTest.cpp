// WFETracker: the slow path of a read driven by hand (a helper's answer is
// taken and keeps the node until the slot is cleared; a try with an older
// tag answers nothing; a help slot keeps the node holding the cell while the
// helper reads it). WFETrackerStressTest.cpp races the slow path.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TrackerTestSupport.hpp"

using namespace trk_test;

namespace {

using WfeT = WFETracker<TestNode>;

// Threads 0, 1 and 2 (task_num 2); epochf 1: every second allocation of a
// thread advances the era, helping first; a pass every 4 retires.
constexpr int kRetirer = 0, kReader = 1, kHelper = 2;

std::unique_ptr<Tracker> make_wfe() { return make_tracker("WFE", 2, 1, 4, 3); }

bool is_tag(uint64_t r) { return (r & 1) != 0; }

// Retires fresh nodes of kRetirer until a pass has run (a pass every 4).
void run_pass(Tracker& mt) {
  for (int i = 0; i < 4; i++) mt.retire(make_node(mt, kRetirer, 0), kRetirer);
}

// Waits until flag reaches value.
void wait_for(std::atomic<int>& flag, int value) {
  while (flag.load() < value) std::this_thread::yield();
}

// The reader's fast path is cut to nothing, so its read posts a request.
// Before its own first try, a helper's advancing allocation answers the
// request with x, and then the cell moves on to y: the reader must return
// the helper's x (its own try would read y), hold x's era in its slot and
// keep x alive through passes until the slot is cleared.
TEST(WfeTracker, HelpersAnswerIsTakenAndKeepsTheNodeUntilCleared) {
  TestNode::reset_counts();
  auto mt = make_wfe();
  auto& w = scheme<WfeT>(*mt);
  w.fast_tries = 0;
  constexpr int64_t kX = 77;
  TestNode::watched_key.store(kX);
  TestNode* x = make_node(*mt, kRetirer, kX);
  TestNode* y = make_node(*mt, kRetirer, 78);  // the second allocation: era 1
  w.epoch.ui.store(5);
  std::atomic<TestNode*> cell{x};
  int probes = 0;
  w.slow_probe = [&](int tid) {
    if (probes++ > 0) return;
    EXPECT_EQ(tid, kReader);
    EXPECT_TRUE(is_tag(w.requests[kReader].ui.result.load()));
    EXPECT_EQ(w.pending_requests.load(), 1);
    TestNode* z1 = make_node(*mt, kHelper, 0);
    EXPECT_TRUE(is_tag(w.requests[kReader].ui.result.load()));
    TestNode* z2 = make_node(*mt, kHelper, 0);  // advances: helps first
    EXPECT_FALSE(is_tag(w.requests[kReader].ui.result.load())) << "the helper did not answer";
    EXPECT_EQ(w.epoch.ui.load(), 6u);
    mt->reclaim(z1, kHelper);
    mt->reclaim(z2, kHelper);
    cell.store(y);            // x unlinked ...
    mt->retire(x, kRetirer);  // ... and retired at era 6
  };
  TestNode* got = mt->read(cell, 1, kReader, nullptr);
  w.slow_probe = nullptr;
  EXPECT_GE(probes, 1);
  EXPECT_EQ(got, x) << "the reader did not take the helper's answer";
  EXPECT_EQ(w.reservations[kReader].ui[1].ui.load(), 5u) << "the slot holds the answer's era";
  EXPECT_EQ(w.requests[kReader].ui.lo.load(), UINT64_MAX) << "the window stayed open";
  EXPECT_EQ(w.pending_requests.load(), 0);

  for (int i = 0; i < 3; i++) run_pass(*mt);
  EXPECT_FALSE(TestNode::watched_destroyed.load()) << "a pass freed the helped read's node";
  EXPECT_TRUE(x->alive());
  EXPECT_EQ(got->key, kX);

  mt->clear_all(kReader);
  run_pass(*mt);
  EXPECT_TRUE(TestNode::watched_destroyed.load()) << "x was not freed once released";
  mt->reclaim(y, kRetirer);
  mt.reset();  // frees what is still retired
  EXPECT_EQ(TestNode::constructed.load(), TestNode::destroyed.load());
}

// A helper reads request 1's tag and stops before its try; the reader
// answers request 1 itself and posts request 2 on another cell; the helper
// then tries with its old tag. Its compare-and-swap must fail: request 2
// stays pending and the reader returns what request 2's cell holds, not
// the stale helper's word.
TEST(WfeTracker, TryWithAnOlderTagAnswersNothing) {
  TestNode::reset_counts();
  auto mt = make_wfe();
  auto& w = scheme<WfeT>(*mt);
  w.fast_tries = 0;
  TestNode* x = make_node(*mt, kRetirer, 1);
  TestNode* y = make_node(*mt, kRetirer, 2);
  w.epoch.ui.store(5);
  std::atomic<TestNode*> cell1{x};
  std::atomic<TestNode*> cell2{y};
  std::atomic<int> phase{0};
  uint64_t tag1 = 0, tag2 = 0;
  uint64_t helped_tag = 0;
  std::atomic<bool> request2_still_pending{false};
  int request = 0;

  w.help_probe = [&](int helper, int reader) {
    EXPECT_EQ(helper, kHelper);
    EXPECT_EQ(reader, kReader);
    helped_tag = w.requests[kReader].ui.result.load();
    phase.store(2);  // the helper holds request 1's tag, before its try
    wait_for(phase, 3);
  };
  std::thread helper([&] {
    TestNode* z1 = make_node(*mt, kHelper, 0);
    wait_for(phase, 1);
    TestNode* z2 = make_node(*mt, kHelper, 0);  // advances: helps first
    phase.store(4);
    mt->reclaim(z1, kHelper);
    mt->reclaim(z2, kHelper);
  });
  w.slow_probe = [&](int) {
    if (request == 0) {
      request = 1;
      tag1 = w.requests[kReader].ui.result.load();
      phase.store(1);
      wait_for(phase, 2);  // then the reader answers request 1 itself
    } else if (request == 1) {
      request = 2;
      tag2 = w.requests[kReader].ui.result.load();
      phase.store(3);  // the helper tries with tag 1
      wait_for(phase, 4);
      request2_still_pending.store(w.requests[kReader].ui.result.load() == tag2);
    }
  };
  TestNode* got1 = mt->read(cell1, 1, kReader, nullptr);
  EXPECT_EQ(got1, x);
  TestNode* got2 = mt->read(cell2, 2, kReader, nullptr);
  helper.join();
  w.slow_probe = nullptr;
  w.help_probe = nullptr;
  EXPECT_EQ(helped_tag, tag1);
  EXPECT_TRUE(is_tag(tag1));
  EXPECT_TRUE(is_tag(tag2));
  EXPECT_NE(tag1, tag2);
  EXPECT_TRUE(request2_still_pending.load()) << "a try with an older tag answered a later request";
  EXPECT_EQ(got2, y) << "the reader took the stale helper's word";
  EXPECT_EQ(w.help_slots[kHelper].ui.lo.load(), UINT64_MAX) << "the help slot stayed published";
  mt->clear_all(kReader);
  mt->reclaim(x, kRetirer);
  mt->reclaim(y, kRetirer);
  mt.reset();  // frees what is still retired
  EXPECT_EQ(TestNode::constructed.load(), TestNode::destroyed.load());
}

// The reader holds p in slot 0 and reads p->next on the slow path. A helper
// publishes its help slot and stops before its try; meanwhile the reader
// answers itself, lets go of p, and p is unlinked, retired and passed over.
// The help slot must keep p alive until the helper's try has read p->next.
TEST(WfeTracker, HelpSlotKeepsTheCellsNodeWhileTheHelperReads) {
  TestNode::reset_counts();
  auto mt = make_wfe();
  auto& w = scheme<WfeT>(*mt);
  w.fast_tries = 0;
  constexpr int64_t kP = 55;
  TestNode::watched_key.store(kP);
  TestNode* q = make_node(*mt, kRetirer, 56);
  TestNode* p = make_node(*mt, kRetirer, kP, q);
  w.epoch.ui.store(5);
  std::atomic<TestNode*> head{p};
  std::atomic<int> phase{0};
  std::atomic<bool> p_alive_at_try{false};
  bool held_through_passes = false;

  EXPECT_EQ(mt->read(head, 0, kReader, nullptr), p);  // slot 0: era 5
  w.help_probe = [&](int, int) {
    if (phase.load() >= 3) return;
    phase.store(2);  // the span is published and the tag read again
    wait_for(phase, 3);
    p_alive_at_try.store(p->alive());  // the try reads p->next next
  };
  std::thread helper([&] {
    TestNode* z1 = make_node(*mt, kHelper, 0);
    wait_for(phase, 1);
    TestNode* z2 = make_node(*mt, kHelper, 0);  // advances: helps first
    phase.store(4);
    mt->reclaim(z1, kHelper);
    mt->reclaim(z2, kHelper);
  });
  bool first = true;
  w.slow_probe = [&](int) {
    if (!first) return;
    first = false;
    phase.store(1);
    wait_for(phase, 2);  // the helper has published its span
  };
  EXPECT_EQ(mt->read(p->next, 1, kReader, p), q);
  w.slow_probe = nullptr;
  mt->clear_all(kReader);  // the reader lets go of p
  head.store(nullptr);
  mt->retire(p, kRetirer);  // lifetime [birth, 5]
  w.epoch.ui.store(9);
  for (int i = 0; i < 3; i++) run_pass(*mt);
  held_through_passes = !TestNode::watched_destroyed.load();
  phase.store(3);
  helper.join();
  w.help_probe = nullptr;
  EXPECT_TRUE(held_through_passes) << "a pass freed the node whose cell a helper was to read";
  EXPECT_TRUE(p_alive_at_try.load());
  EXPECT_EQ(w.help_slots[kHelper].ui.lo.load(), UINT64_MAX);
  run_pass(*mt);
  EXPECT_TRUE(TestNode::watched_destroyed.load()) << "p was not freed once the helper was done";
  mt->reclaim(q, kRetirer);
  mt.reset();
  EXPECT_EQ(TestNode::constructed.load(), TestNode::destroyed.load());
}

// The node holding the cell, retired while the reader holds it, and a pass
// that straddles the hand-off from the reader's slot to a helper's: the pass
// starts, the helper publishes its help slot, the reader takes its answer
// and lets go, then the pass reads the reader's eras. Reading every
// thread's eras before any help slot, the pass must see the help slot and
// keep the node.
TEST(WfeTracker, PassReadsEveryThreadsErasBeforeAnyHelpSlot) {
  TestNode::reset_counts();
  auto mt = make_wfe();
  auto& w = scheme<WfeT>(*mt);
  w.fast_tries = 0;
  constexpr int64_t kP = 66;
  TestNode::watched_key.store(kP);
  TestNode* q = make_node(*mt, kRetirer, 67);
  TestNode* p = make_node(*mt, kRetirer, kP, q);
  w.epoch.ui.store(5);
  std::atomic<TestNode*> head{p};
  std::atomic<int> phase{0};
  std::atomic<bool> p_alive_at_try{false};

  std::thread reader([&] {
    EXPECT_EQ(mt->read(head, 0, kReader, nullptr), p);  // slot 0: era 5
    bool first = true;
    w.slow_probe = [&](int) {
      if (!first) return;
      first = false;
      phase.store(1);  // the request is posted
      wait_for(phase, 3);
    };
    EXPECT_EQ(mt->read(p->next, 1, kReader, p), q);
    mt->clear_all(kReader);  // lets go of p
    phase.store(4);
  });
  w.help_probe = [&](int, int) {
    if (phase.load() >= 5) return;
    phase.store(3);  // the help slot is published
    wait_for(phase, 5);
    p_alive_at_try.store(p->alive());
  };
  std::thread helper([&] {
    TestNode* z1 = make_node(*mt, kHelper, 0);
    wait_for(phase, 2);
    TestNode* z2 = make_node(*mt, kHelper, 0);  // advances: helps first
    mt->reclaim(z1, kHelper);
    mt->reclaim(z2, kHelper);
  });
  wait_for(phase, 1);
  head.store(nullptr);
  mt->retire(p, kRetirer);  // lifetime [birth, 5], while the reader holds it
  bool fired = false;
  w.pass_probe = [&](int t, int s) {
    if (fired || t != kRetirer || s != 0) return;
    fired = true;
    phase.store(2);
    wait_for(phase, 4);
  };
  w.empty(kRetirer, true);
  w.pass_probe = nullptr;
  EXPECT_TRUE(fired);
  const bool kept = !TestNode::watched_destroyed.load();
  phase.store(5);
  reader.join();
  helper.join();
  w.slow_probe = nullptr;
  w.help_probe = nullptr;
  EXPECT_TRUE(kept) << "the pass missed both the reader's slot and the help slot";
  EXPECT_TRUE(p_alive_at_try.load());
  run_pass(*mt);
  EXPECT_TRUE(TestNode::watched_destroyed.load()) << "p was not freed once the helper was done";
  mt->reclaim(q, kRetirer);
  mt.reset();
  EXPECT_EQ(TestNode::constructed.load(), TestNode::destroyed.load());
}

// A helper answers the reader's request with x, and x is retired; a pass
// reads the reader's window, then its slot 0 while it is still empty; the
// reader then publishes x's era in slot 0 and closes the window. Reading a
// thread's window before its eras, the pass has seen the window and must
// keep x.
TEST(WfeTracker, PassReadsTheWindowBeforeTheSlotThatTakesItsAnswer) {
  TestNode::reset_counts();
  auto mt = make_wfe();
  auto& w = scheme<WfeT>(*mt);
  w.fast_tries = 0;
  constexpr int64_t kX = 88;
  TestNode::watched_key.store(kX);
  TestNode* x = make_node(*mt, kRetirer, kX);
  TestNode* y = make_node(*mt, kRetirer, 89);
  w.epoch.ui.store(5);
  std::atomic<TestNode*> cell{x};
  std::atomic<int> phase{0};
  std::atomic<bool> x_alive_when_returned{false};

  std::thread reader([&] {
    bool first = true;
    w.slow_probe = [&](int) {
      if (!first) return;
      first = false;
      phase.store(1);  // the request is posted
      wait_for(phase, 2);
    };
    TestNode* got = mt->read(cell, 0, kReader, nullptr);  // the answer goes to slot 0
    EXPECT_EQ(got, x);
    phase.store(3);
    wait_for(phase, 4);
    x_alive_when_returned.store(got->alive());
    mt->clear_all(kReader);
  });
  wait_for(phase, 1);
  TestNode* z1 = make_node(*mt, kHelper, 0);
  TestNode* z2 = make_node(*mt, kHelper, 0);  // advances: answers x first
  EXPECT_FALSE(is_tag(w.requests[kReader].ui.result.load()));
  cell.store(y);
  mt->retire(x, kRetirer);  // lifetime [birth, 6]; the answer's era is 5
  bool fired = false;
  w.pass_probe = [&](int t, int s) {
    if (fired || t != kReader || s != 0) return;
    fired = true;
    phase.store(2);  // the reader takes its answer and closes its window
    wait_for(phase, 3);
  };
  w.empty(kRetirer, true);
  w.pass_probe = nullptr;
  EXPECT_TRUE(fired);
  const bool kept = !TestNode::watched_destroyed.load();
  phase.store(4);
  reader.join();
  w.slow_probe = nullptr;
  EXPECT_TRUE(kept) << "the pass missed both the reader's window and its slot";
  EXPECT_TRUE(x_alive_when_returned.load());
  run_pass(*mt);
  EXPECT_TRUE(TestNode::watched_destroyed.load()) << "x was not freed once released";
  mt->reclaim(z1, kHelper);
  mt->reclaim(z2, kHelper);
  mt->reclaim(y, kRetirer);
  mt.reset();
  EXPECT_EQ(TestNode::constructed.load(), TestNode::destroyed.load());
}

}  // namespace
