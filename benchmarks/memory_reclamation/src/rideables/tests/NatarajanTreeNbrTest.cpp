// The tree under the schemes that neutralise readers (NBR, NBRPlus), driven
// by hand: a reader paused inside a search (a read phase) is restarted by a
// writer's round, which frees the leaf it was reading, and the restarted
// search answers from the tree as it is now; a reader paused after its
// search (in its write phase) keeps the seek record's nodes reserved through
// a round and reads them intact, and they are freed by a round after its
// operation ends.
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "NBRTracker.hpp"
#include "NatarajanTree.hpp"
#include "TrackerMapSchemes.hpp"

namespace {

using namespace tracker_maps_test;
using map_test::CanaryValue;

constexpr int64_t kSentinels = 5;
// emptyf 1: a round at the 32nd node of a bag. A removal retires a leaf and
// its parent, so the removal of the watched key and then kPairs insert and
// remove pairs fill the writer's bag exactly.
constexpr int kHigh = 32;
constexpr int kPairs = kHigh / 2 - 1;
constexpr int kWatched = 1;
constexpr int kChurnBase = 1000;
constexpr int kReader = 0;
constexpr int kWriter = 1;

// Access to the scheme and to a search that pauses in its write phase.
class NbrTreeProbe : public NatarajanTree<int, CanaryValue> {
  using Base = NatarajanTree<int, CanaryValue>;

 public:
  using Base::Base;
  NBRBase<Node>& nbr() { return *dynamic_cast<NBRBase<Node>*>(memory_tracker->tracker); }

  // A get whose search has ended (the seek record's nodes reserved), held
  // by pause() before it reads the leaf it found.
  std::optional<CanaryValue> paused_after_search(int key, int tid,
                                                 const std::function<void()>& pause) {
    std::optional<CanaryValue> res;
    memory_tracker->start_op(tid);
    this->seek(key, tid);
    pause();
    Node* leaf = this->getPtr(this->records[tid].ui.leaf);
    if (leaf->level == -1 && leaf->key == key) res = leaf->val;
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    return res;
  }
};

// Polls with a sleep: ThreadSanitizer delivers a pending signal at the calls
// it intercepts, and a thread waiting here must take a round's signal.
void wait_for(const std::atomic<int>& stage, int value) {
  while (stage.load() < value) usleep(50);
}

class TreeNeutralisation : public ::testing::TestWithParam<const char*> {
 protected:
  std::unique_ptr<GlobalTestConfig> gtc;
  NbrTreeProbe* make() {
    gtc = scheme_config(GetParam(), 3);
    return build_quietly<NbrTreeProbe>([](GlobalTestConfig* c) { return new NbrTreeProbe(c); },
                                       gtc.get());
  }
  // The writer removes the watched key, then churns until its bag is full:
  // the last removal runs a round.
  void remove_and_fill_the_bag(NbrTreeProbe& m) {
    ASSERT_TRUE(m.remove(kWatched, kWriter).has_value());
    for (int i = 0; i < kPairs; i++) {
      ASSERT_TRUE(m.insert(kChurnBase + i, CanaryValue(kChurnBase + i), kWriter));
      ASSERT_TRUE(m.remove(kChurnBase + i, kWriter).has_value());
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Schemes, TreeNeutralisation, ::testing::Values("NBR", "NBRPlus"),
                         [](const auto& info) { return std::string(info.param); });

// The reader's get holds inside its search, having read the watched leaf
// (below s) and its link; nothing of it is reserved. The writer's round
// restarts it and frees the watched leaf and its parent: what stays in the
// bag is only what the writer's own last search reserved. The restarted
// search does not hold again and finds the key gone; the reader leaves its
// hold only by the restart (the test never releases it before it is done).
TEST_P(TreeNeutralisation, ReaderPausedInsideASearchIsRestartedAndItsLeafFreed) {
  NbrTreeProbe* m = make();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->nbr().high_watermark(), static_cast<std::size_t>(kHigh));
  ASSERT_TRUE(m->insert(kWatched, CanaryValue(kWatched), kWriter));
  std::atomic<int> stage{0};
  std::atomic<int> holds{0};
  std::atomic<bool> release{false};
  std::optional<CanaryValue> got;
  std::thread reader([&] {
    got = m->stalledGet(kWatched, kReader, [&] {
      holds.fetch_add(1);
      stage.store(1);
      while (!release.load()) usleep(50);
    });
    stage.store(2);
  });
  wait_for(stage, 1);
  remove_and_fill_the_bag(*m);
  // The round has run: it waited for the reader's acknowledgement.
  EXPECT_EQ(m->nbr().rounds_of(kWriter), 1u);
  const std::size_t kept = m->nbr().bag_size(kWriter);
  // Every other node of the bag is one no reservation names: the watched
  // leaf and its parent, read by a reader in its read phase, among them.
  EXPECT_LE(kept, 2u) << "more kept than the writer's own last leaf and parent";
  EXPECT_EQ(m->get_allocated(), kSentinels + static_cast<int64_t>(kept));
  // Generous: the restarted reader has only a search of an empty tree left.
  for (int i = 0; i < 200000 && stage.load() < 2; i++) usleep(50);
  const bool left_by_restart = stage.load() == 2;
  release.store(true);
  reader.join();
  EXPECT_TRUE(left_by_restart) << "the reader was not restarted out of its hold";
  EXPECT_EQ(holds.load(), 1) << "the restarted search held again";
  EXPECT_FALSE(got.has_value()) << "the restarted search found the removed key";
}

// The reader's search has ended and reserved the watched leaf and its
// parent; it pauses in its write phase. The writer's round does not restart
// it and keeps the two reserved nodes, which the reader then reads intact
// (the value's canary is cleared when a node is destroyed). Once its
// operation has ended, the writer's next round frees them.
TEST_P(TreeNeutralisation, ReaderPastItsSearchKeepsItsReservedLeaf) {
  NbrTreeProbe* m = make();
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->insert(kWatched, CanaryValue(kWatched), kWriter));
  std::atomic<int> stage{0};
  int pauses = 0;
  std::optional<CanaryValue> got;
  std::thread reader([&] {
    got = m->paused_after_search(kWatched, kReader, [&] {
      pauses++;
      stage.store(1);
      wait_for(stage, 2);
    });
  });
  wait_for(stage, 1);
  remove_and_fill_the_bag(*m);
  EXPECT_EQ(m->nbr().rounds_of(kWriter), 1u);
  const std::size_t kept = m->nbr().bag_size(kWriter);
  EXPECT_GE(kept, 2u) << "the reader's reserved leaf or parent was freed";
  EXPECT_LE(kept, 4u) << "more kept than the reader's and the writer's last leaf and parent";
  stage.store(2);
  reader.join();
  EXPECT_EQ(pauses, 1) << "a reader past its search was restarted";
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->intact() && got->key == kWatched) << "the reserved leaf was destroyed";
  // Churn until the writer's next round, which no reader holds: what it
  // keeps is what the writer's own last search reserves, its last leaf and
  // parent, and not the reader's nodes.
  for (int i = 0; i < 2 * kHigh && m->nbr().rounds_of(kWriter) < 2; i++) {
    ASSERT_TRUE(m->insert(kChurnBase + i, CanaryValue(kChurnBase + i), kWriter));
    ASSERT_TRUE(m->remove(kChurnBase + i, kWriter).has_value());
  }
  EXPECT_EQ(m->nbr().rounds_of(kWriter), 2u);
  EXPECT_LE(m->nbr().bag_size(kWriter), 2u) << "the reader's nodes outlived its operation";
}

}  // namespace
