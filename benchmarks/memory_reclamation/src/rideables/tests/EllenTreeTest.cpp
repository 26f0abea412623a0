// Unit tests of the Ellen-Fatourou-Ruppert-van Breugel tree on the trackers:
// sequential semantics and range queries under every scheme, the node
// accounting of inserts and removes, and deterministic cases of helping: an
// update word flagged or marked by hand stands for an operation that stalled
// right after that step.
#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EllenTree.hpp"
#include "KeyHistoryCheck.hpp"
#include "TrackerMapSchemes.hpp"

namespace {

using namespace tracker_maps_test;
using Tree = EllenTree<int, int>;

constexpr int64_t kSentinels = 3;

// Access to the internals, for the deterministic cases (quiescent tree only).
class TreeProbe : public EllenTree<int, int> {
 public:
  using EllenTree<int, int>::EllenTree;
  MemoryTracker<Node>* tracker() { return memory_tracker; }
  // The parent and grandparent of the leaf where key's search ends.
  struct Path {
    Node* gp;
    Node* p;
    Node* l;
  };
  Path path_of(int key) {
    Path path{nullptr, root, root->left.load()};
    while (!isLeaf(path.l)) {
      path.gp = path.p;
      path.p = path.l;
      path.l = child(path.p, !goesLeft(key, path.p)).load();
    }
    return path;
  }
  // A record as insert builds it for key below p, published by its flag: the
  // insert stalled right after flagging.
  Node* stall_insert_after_flag(int key, int tid) {
    Path path = path_of(key);
    Node* op = newNode(0, 0, -1, tid);
    prepareInsert(key, path.p, path.l, newNode(key, key, -1, tid), newNode(0, 0, -1, tid),
                  newNode(0, 0, -1, tid), op, tid);
    path.p->update.store(word(op, kIFlag));
    return op;
  }
  // Ends a remove stalled after its mark, as a helper does.
  void help_marked(Node* op, int tid) {
    memory_tracker->start_op(tid);
    helpMarked(op, tid);
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
  }
  // A helper that read word w from x's update word (after a failed flag).
  void help_word(Node* x, Node* w, int tid) {
    memory_tracker->start_op(tid);
    help(x, w, tid);
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
  }
  Node* mark_word(Node* op) { return word(op, kMark); }
  // A helper of op that read its flag and runs only now.
  void help_insert(Node* op, int tid) {
    memory_tracker->start_op(tid);
    helpInsert(op, tid);
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
  }
  // A remove of key stalled after flagging the grandparent (marked: also
  // after marking the parent, its linearisation point).
  Node* stall_remove(int key, bool marked, int tid) {
    Path path = path_of(key);
    Node* op = newNode(0, 0, -1, tid);
    op->left.store(path.gp);
    op->right.store(path.p);
    op->update.store(path.p->update.load());
    op->sides =
        static_cast<uint8_t>((goesLeft(key, path.gp) ? 0 : 1) | (goesLeft(key, path.p) ? 0 : 2));
    path.gp->update.store(word(op, kDFlag));
    if (marked) path.p->update.store(word(op, kMark));
    return op;
  }
  State state_above(int key, int up) {
    Path path = path_of(key);
    return stateOf((up == 1 ? path.p : path.gp)->update.load());
  }
  int64_t retired(int tid) { return static_cast<int64_t>(tracker()->get_retired_cnt(tid)); }
  // Blocks let go by thread tid (retired, freed or not) minus the blocks
  // allocated, since the given counts (the live count is the whole tree's).
  int64_t let_go_since(int64_t allocated_before, int64_t retired_before, int tid) {
    return retired(tid) - retired_before + (allocated_before - get_allocated());
  }
  std::set<int> keys() {
    int len = 0;
    std::set<int> out;
    for (auto& [k, v] : rangeQuery(INT_MIN, INT_MAX, len, 0)) out.insert(k);
    return out;
  }
};

#define BUILD_OR_SKIP(var, expr)                                          \
  auto* var = (expr);                                                     \
  if (var == nullptr) {                                                   \
    GTEST_SKIP() << TypeParam::name << " is not available in this build"; \
  }

template <class S>
class EllenUnderScheme : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<GlobalTestConfig>> configs;

  Tree* tree(int threads = 4) {
    configs.push_back(scheme_config(S::name, threads));
    return build_quietly<Tree>(
        [](GlobalTestConfig* c) { return EllenTreeFactory<int, int>().build(c); },
        configs.back().get());
  }
  TreeProbe* probe() {
    configs.push_back(scheme_config(S::name, 4));
    return build_quietly<TreeProbe>([](GlobalTestConfig* c) { return new TreeProbe(c); },
                                    configs.back().get());
  }
};
TYPED_TEST_SUITE(EllenUnderScheme, UnrestartedSchemes, SchemeNames);

TYPED_TEST(EllenUnderScheme, Semantics) {
  BUILD_OR_SKIP(m, this->tree());
  map_test::check_unordered_semantics<int>(m);
  EXPECT_EQ(m->size(), 0u);
}

TYPED_TEST(EllenUnderScheme, RangeQueries) {
  BUILD_OR_SKIP(m, this->tree());
  map_test::check_range_semantics<int>(m);
  map_test::check_range_grid(m);
}

TYPED_TEST(EllenUnderScheme, EveryThreadIndexOfTheLaunch) {
  for (int threads : {4, 32, 40}) {
    BUILD_OR_SKIP(m, this->tree(threads));
    map_test::check_every_thread_index(m, threads);
  }
}

// Three sentinels at construction. An insert adds a leaf and an internal
// node, and lets go of its record (retired when it unflags); a failed insert
// keeps nothing. A remove lets go of the leaf, its parent and its record,
// which it allocated: two blocks net.
TYPED_TEST(EllenUnderScheme, NodeAccounting) {
  BUILD_OR_SKIP(m, this->probe());
  EXPECT_EQ(m->get_allocated(), kSentinels);
  int64_t allocated = m->get_allocated(), retired = m->retired(0);
  ASSERT_TRUE(m->insert(1, 1, 0));
  EXPECT_EQ(m->let_go_since(allocated, retired, 0), -2);  // four in, old leaf and record out
  allocated = m->get_allocated(), retired = m->retired(0);
  ASSERT_FALSE(m->insert(1, 2, 0));
  EXPECT_EQ(m->let_go_since(allocated, retired, 0), 0) << "a failed insert kept a block";
  ASSERT_FALSE(m->remove(2, 0).has_value());
  EXPECT_EQ(m->let_go_since(allocated, retired, 0), 0) << "a failed remove kept a block";
  for (int k : {5, 3, 8}) ASSERT_TRUE(m->insert(k, k, 0));
  EXPECT_EQ(m->live_nodes(4), kSentinels + 8);
  EXPECT_EQ(m->live_nodes(0), kSentinels);
  for (int k : {3, 1, 8, 5}) {
    allocated = m->get_allocated(), retired = m->retired(1);
    ASSERT_TRUE(m->remove(k, 1).has_value());
    EXPECT_EQ(m->let_go_since(allocated, retired, 1), 2) << "remove " << k;
  }
  EXPECT_TRUE(m->keys().empty());
}

// Under "NIL" nothing retired is freed, so the live count is exact.
TEST(EllenTree, NilCountsEveryNodeAndRecord) {
  auto gtc = scheme_config("NIL", 4);
  auto* m = build_quietly<Tree>([](GlobalTestConfig* c) { return new Tree(c); }, gtc.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->get_allocated(), kSentinels);
  ASSERT_TRUE(m->insert(1, 1, 0));
  EXPECT_EQ(m->get_allocated(), kSentinels + 4);  // two leaves, internal, record
  ASSERT_FALSE(m->insert(1, 2, 0));
  EXPECT_EQ(m->get_allocated(), kSentinels + 4) << "a failed insert kept a node";
  ASSERT_FALSE(m->remove(7, 0).has_value());
  EXPECT_EQ(m->get_allocated(), kSentinels + 4) << "a failed remove kept its record";
  ASSERT_TRUE(m->remove(1, 0).has_value());
  EXPECT_EQ(m->get_allocated(), kSentinels + 5);  // and the remove's record
}

// An insert stalled after its flag: a get does not see it yet, and the next
// insert below the same parent finishes it (and retires its record) first.
TYPED_TEST(EllenUnderScheme, InsertHelpsAFlaggedInsert) {
  BUILD_OR_SKIP(m, this->probe());
  for (int k : {10, 20}) ASSERT_TRUE(m->insert(k, k, 0));
  m->stall_insert_after_flag(15, 0);
  EXPECT_EQ(m->state_above(15, 1), TreeProbe::kIFlag);
  EXPECT_FALSE(m->get(15, 0).has_value());
  const int64_t allocated = m->get_allocated(), retired = m->retired(2);
  EXPECT_TRUE(m->insert(16, 16, 2));
  // Its own two leaves, internal node and record in; its own and the
  // helped insert's replaced leaf and record out.
  EXPECT_EQ(m->let_go_since(allocated, retired, 2), -4 + 4);
  EXPECT_EQ(m->keys(), (std::set<int>{10, 15, 16, 20}));
}

// A helper of an insert that wakes up after the insert ended and its key
// was removed again finds no link to swing: the leaf the insert replaced
// left the tree for good. Under "NIL", so that the late helper may still
// read the record.
TEST(EllenTree, LateHelperOfAnInsertLinksNothingAgain) {
  auto gtc = scheme_config("NIL", 4);
  auto* m =
      build_quietly<TreeProbe>([](GlobalTestConfig* c) { return new TreeProbe(c); }, gtc.get());
  ASSERT_NE(m, nullptr);
  for (int k : {10, 20}) ASSERT_TRUE(m->insert(k, k, 0));
  auto* op = m->stall_insert_after_flag(15, 0);
  m->help_insert(op, 1);  // the first helper ends the insert
  ASSERT_EQ(m->keys(), (std::set<int>{10, 15, 20}));
  ASSERT_TRUE(m->remove(15, 0).has_value());
  m->help_insert(op, 2);  // the late one
  EXPECT_EQ(m->keys(), (std::set<int>{10, 20}));
  EXPECT_FALSE(m->get(15, 0).has_value());
}

// A Mark stays in a cut-out parent after its remove ended and its record
// was freed; a hazard-pointer helper that read it (after a failed flag,
// unchecked) must not read the record. Under "Hazard" with every pass
// freeing at once; the AddressSanitizer build reports such a read.
TEST(EllenTree, HazardHelperDoesNotReadTheRecordOfAStaleMark) {
  auto gtc = scheme_config("Hazard", 4);
  auto* m =
      build_quietly<TreeProbe>([](GlobalTestConfig* c) { return new TreeProbe(c); }, gtc.get());
  ASSERT_NE(m, nullptr);
  for (int k : {10, 20, 30}) ASSERT_TRUE(m->insert(k, k, 0));
  auto* parent = m->path_of(20).p;
  auto* op = m->stall_remove(20, true, 0);
  auto* mark = m->mark_word(op);
  m->help_marked(op, 1);  // the remove ends; its record, leaf and parent are retired
  for (int k = 100; k < 140; k++) ASSERT_TRUE(m->insert(k, k, 1));  // passes free them
  m->help_word(parent, mark, 2);
  const std::set<int> keys = m->keys();
  EXPECT_EQ(keys.size(), 42u);
  EXPECT_EQ(keys.count(20), 0u);
}

// A remove stalled after flagging the grandparent: another remove helps it
// mark, splice and unflag, retiring its leaf, parent and record.
TYPED_TEST(EllenUnderScheme, RemoveHelpsAFlaggedRemove) {
  BUILD_OR_SKIP(m, this->probe());
  for (int k : {10, 20, 30, 40}) ASSERT_TRUE(m->insert(k, k, 0));
  m->stall_remove(30, false, 0);
  const int64_t allocated = m->get_allocated(), retired = m->retired(3);
  EXPECT_TRUE(m->remove(40, 3).has_value());
  EXPECT_EQ(m->let_go_since(allocated, retired, 3), 6 - 1)
      << "both removes' leaves, parents and records, less its own record";
  EXPECT_EQ(m->keys(), (std::set<int>{10, 20}));
}

// A remove stalled after its mark is linearised: the key is gone for a
// second remove of it, which helps it to its end and finds nothing.
TYPED_TEST(EllenUnderScheme, SecondRemoverOfAMarkedLeafFindsNothing) {
  BUILD_OR_SKIP(m, this->probe());
  for (int k : {10, 20, 30}) ASSERT_TRUE(m->insert(k, k, 0));
  m->stall_remove(20, true, 0);
  const int64_t allocated = m->get_allocated(), retired = m->retired(1);
  EXPECT_FALSE(m->remove(20, 1).has_value());
  // The helped remove's three blocks; its own record was never published.
  EXPECT_EQ(m->let_go_since(allocated, retired, 1), 3);
  EXPECT_EQ(m->keys(), (std::set<int>{10, 30}));
  EXPECT_TRUE(m->insert(20, 20, 1));
  EXPECT_EQ(m->keys(), (std::set<int>{10, 20, 30}));
}

// A get that meets the marked parent returns what the linearised remove
// left: under the per-pointer schemes it falls back to the full search,
// which helps the remove from the path.
TYPED_TEST(EllenUnderScheme, GetAndInsertPastAMarkedParent) {
  BUILD_OR_SKIP(m, this->probe());
  for (int k : {10, 20, 30}) ASSERT_TRUE(m->insert(k, k, 0));
  m->stall_remove(10, true, 0);
  EXPECT_TRUE(m->get(20, 2).has_value());
  EXPECT_TRUE(m->insert(11, 11, 2));
  EXPECT_EQ(m->keys(), (std::set<int>{11, 20, 30}));
}

// A remove whose parent is flagged by a stalled insert helps the insert
// first, then removes its key from below the insert's new internal node.
TYPED_TEST(EllenUnderScheme, RemoveHelpsAnInsertThatFlaggedItsParent) {
  BUILD_OR_SKIP(m, this->probe());
  for (int k : {10, 20, 30}) ASSERT_TRUE(m->insert(k, k, 0));
  m->stall_insert_after_flag(25, 0);  // flags the parent of 20 and 30
  EXPECT_TRUE(m->remove(30, 1).has_value());
  EXPECT_EQ(m->keys(), (std::set<int>{10, 20, 25}));
}

// Two threads remove the same key many times: exactly one of them gets it
// each round.
TYPED_TEST(EllenUnderScheme, TwoThreadsRemoveTheSameKey) {
  BUILD_OR_SKIP(m, this->tree());
  for (int k = 0; k < 16; k++) ASSERT_TRUE(m->insert(100 + k, k, 0));  // beside -8 .. 8
  map_test::check_concurrent_remove_same_key<int>(m, 300);
}

// Short concurrent histories on two keys, each key's history checked for a
// sequential order that explains it.
TYPED_TEST(EllenUnderScheme, ShortHistoriesAreLinearizable) {
  key_history::HistoryConfig cfg;
  cfg.rounds = 150;
  BUILD_OR_SKIP(m, this->tree(cfg.threads));
  key_history::run_key_histories(m, cfg);
}

TEST(EllenTree, InterfacesFoundByDynamicCast) {
  auto gtc = scheme_config("RCU", 4);
  auto* m = build_quietly<Tree>([](GlobalTestConfig* c) { return new Tree(c); }, gtc.get());
  ASSERT_NE(m, nullptr);
  Rideable* r = m;
  EXPECT_NE((dynamic_cast<ROrderedMap<int, int>*>(r)), nullptr);
  EXPECT_NE((dynamic_cast<RStallable<int, int>*>(r)), nullptr);
  EXPECT_NE(dynamic_cast<RNodeAccounting*>(r), nullptr);
}

TEST(EllenTree, RefusesPeriodsThatAreNotNumbers) {
  auto gtc = map_test::make_config(4, {{"tracker", "RCU"}, {"epochf", "x"}});
  ::testing::internal::CaptureStderr();
  EXPECT_ANY_THROW(new Tree(gtc.get()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("EllenTree"), std::string::npos) << err;
  EXPECT_NE(err.find("epochf"), std::string::npos) << err;
}

TEST(EllenTree, ExtremeKeysAreOrdinary) {
  auto gtc = scheme_config("Hazard", 4);
  auto* m = build_quietly<Tree>([](GlobalTestConfig* c) { return new Tree(c); }, gtc.get());
  ASSERT_NE(m, nullptr);
  for (int k : {0, INT_MAX, INT_MIN}) ASSERT_TRUE(m->insert(k, k, 0)) << k;
  for (int k : {0, INT_MAX, INT_MIN}) ASSERT_EQ(m->get(k, 0), k) << k;
  int len = 0;
  EXPECT_EQ(m->rangeQuery(INT_MIN, INT_MAX, len, 0).size(), 3u);
  for (int k : {0, INT_MAX, INT_MIN}) ASSERT_TRUE(m->remove(k, 0).has_value()) << k;
}

}  // namespace
