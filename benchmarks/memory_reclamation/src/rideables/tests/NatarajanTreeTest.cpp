// Unit tests of the tracker-based external tree: configuration, sequential
// semantics and range queries under every scheme, the node accounting of
// inserts and removes, and deterministic cases of helping: an edge flagged by
// hand stands for a remover that stalled right after its linearisation point.
#include <climits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NatarajanTree.hpp"
#include "TrackerMapSchemes.hpp"

namespace {

using namespace tracker_maps_test;
using Tree = NatarajanTree<int, int>;
// What the factory returns, under either tracker front.
using AnyTree = TrackerTree<int, int>;

constexpr int64_t kSentinels = 5;

// Access to the internals, for the deterministic cases (quiescent tree only).
template <template <class> class Tracker>
class TreeProbeOver : public NatarajanTree<int, int, Tracker> {
  using Base = NatarajanTree<int, int, Tracker>;

 public:
  using Base::Base;
  using Base::childFor;
  using Base::finishRemoval;
  using Base::getFlg;
  using Base::getPtr;
  using Base::memory_tracker;
  using Base::mixPtrFlgTg;
  using Base::nodeLess;
  using Base::s;
  using typename Base::Node;
  Tracker<Node>* tracker() { return memory_tracker; }
  // The link that leads to the leaf where key's search ends.
  std::atomic<Node*>* edge_to_leaf(int key) {
    Node keyNode(key, 0, nullptr, nullptr);
    std::atomic<Node*>* edge = &s->left;
    for (;;) {
      Node* n = getPtr(edge->load());
      if (n->left.load() == nullptr) return edge;
      edge = &childFor(&keyNode, n);
    }
  }
  Node* leaf_of(int key) { return getPtr(edge_to_leaf(key)->load()); }
  bool edge_flagged(int key) { return getFlg(edge_to_leaf(key)->load()); }
  // The other child of the parent of key's leaf.
  Node* sibling_of_leaf(int key) {
    Node keyNode(key, 0, nullptr, nullptr);
    Node* parent = getPtr(s->left.load());
    for (;;) {
      Node* child = getPtr(childFor(&keyNode, parent).load());
      if (child->left.load() == nullptr) {
        return getPtr((nodeLess(&keyNode, parent) ? parent->right : parent->left).load());
      }
      parent = child;
    }
  }
  // Flags the edge to key's leaf, as a remover's injection does.
  void flag(int key) {
    auto* e = edge_to_leaf(key);
    e->store(mixPtrFlgTg(getPtr(e->load()), true, false));
  }
  // Retired-but-not-freed plus freed nodes since the given counts.
  int64_t let_go_since(int64_t allocated_before, int64_t retired_before, int tid) {
    return static_cast<int64_t>(tracker()->get_retired_cnt(tid)) - retired_before +
           (allocated_before - this->get_allocated());
  }
  int64_t retired(int tid) { return static_cast<int64_t>(tracker()->get_retired_cnt(tid)); }
  // A remover's pass after its own splice failed, for the leaf it flagged,
  // inside an operation as remove runs it.
  bool finish_removal(int key, Node* flagged_leaf, int tid) {
    memory_tracker->start_op(tid);
    bool done = finishRemoval(key, flagged_leaf, tid);
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    return done;
  }
};
using TreeProbe = TreeProbeOver<MemoryTracker>;

#define BUILD_OR_SKIP(var, expr)                                          \
  auto* var = (expr);                                                     \
  if (var == nullptr) {                                                   \
    GTEST_SKIP() << TypeParam::name << " is not available in this build"; \
  }

template <class S>
class TreeUnderScheme : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<GlobalTestConfig>> configs;

  AnyTree* tree(int threads = 4) {
    configs.push_back(config_of<S>(threads));
    return build_quietly<AnyTree>(
        [](GlobalTestConfig* c) { return NatarajanTreeFactory<int, int>().build(c); },
        configs.back().get());
  }
  using Probe = TreeProbeOver<S::template tracker>;
  Probe* probe() {
    configs.push_back(config_of<S>(4));
    return build_quietly<Probe>([](GlobalTestConfig* c) { return new Probe(c); },
                                configs.back().get());
  }
};
TYPED_TEST_SUITE(TreeUnderScheme, TreeSchemes, SchemeNames);

// The tree's read phases are not restartable: every scheme that restarts
// readers is refused when the tree is built, with the reason on stderr.
TEST(TreeRefusal, SchemesThatRestartReadersAreRefused) {
  int refused = 0;
  for (const TrackerSchemeInfo& s : kTrackerSchemes) {
    if (!s.neutralised) continue;
    SCOPED_TRACE(s.name);
    auto gtc = scheme_config(s.name, 4);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    bool threw = false;
    try {
      NatarajanTreeFactory<int, int>().build(gtc.get());
    } catch (int) {
      threw = true;
    }
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(threw);
    EXPECT_NE(err.find("cannot be restarted"), std::string::npos) << err;
    refused++;
  }
  EXPECT_GE(refused, 2) << "NBR and NBRPlus";
}

TYPED_TEST(TreeUnderScheme, Semantics) {
  BUILD_OR_SKIP(m, this->tree());
  map_test::check_unordered_semantics<int>(m);
  EXPECT_EQ(m->size(), 0u);
}

TYPED_TEST(TreeUnderScheme, RangeQueries) {
  BUILD_OR_SKIP(m, this->tree());
  map_test::check_range_semantics<int>(m);
  map_test::check_range_grid(m);
}

TYPED_TEST(TreeUnderScheme, EveryThreadIndexOfTheLaunch) {
  for (int threads : {4, 32, 40}) {
    BUILD_OR_SKIP(m, this->tree(threads));
    map_test::check_every_thread_index(m, threads);
  }
}

// Five sentinels at construction; an insert adds a leaf and an internal node,
// a failed one frees its leaf (and any internal node) at once; a remove lets
// go of the leaf and its parent.
TYPED_TEST(TreeUnderScheme, NodeAccounting) {
  BUILD_OR_SKIP(m, this->probe());
  EXPECT_EQ(m->get_allocated(), kSentinels);
  ASSERT_TRUE(m->insert(1, 1, 0));
  EXPECT_EQ(m->get_allocated(), kSentinels + 2);
  ASSERT_FALSE(m->insert(1, 2, 0));
  EXPECT_EQ(m->get_allocated(), kSentinels + 2) << "a failed insert kept a node";
  for (int k : {5, 3, 8}) ASSERT_TRUE(m->insert(k, k, 0));
  EXPECT_EQ(m->get_allocated(), kSentinels + 8);
  // What the workload counts as live for the four keys.
  EXPECT_EQ(m->live_nodes(4), m->get_allocated());
  EXPECT_EQ(m->live_nodes(0), kSentinels);

  for (int k : {3, 1, 8, 5}) {
    int64_t allocated = m->get_allocated(), retired = m->retired(1);
    ASSERT_TRUE(m->remove(k, 1).has_value());
    EXPECT_EQ(m->let_go_since(allocated, retired, 1), 2) << "remove " << k;
  }
}

// An edge flagged by another remover blocks an insert next to it: the insert
// helps cut the flagged leaf out, then succeeds.
TYPED_TEST(TreeUnderScheme, InsertHelpsAStalledRemoval) {
  BUILD_OR_SKIP(m, this->probe());
  for (int k : {5, 3, 8}) ASSERT_TRUE(m->insert(k, k, 0));
  ASSERT_EQ(m->leaf_of(6)->key, 5);  // 6 would go next to 5
  m->flag(5);
  int64_t allocated = m->get_allocated(), retired = m->retired(2);
  EXPECT_TRUE(m->insert(6, 6, 2));
  // The insert added two nodes; the helping let go of two.
  EXPECT_EQ(m->let_go_since(allocated + 2, retired, 2), 2)
      << "the helper did not retire the flagged leaf and its parent";
  EXPECT_FALSE(m->get(5, 0).has_value());
  int len = 0;
  auto res = m->rangeQuery(0, 10, len, 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(res.count(3) + res.count(6) + res.count(8), 3u);
}

// Two removers of one key: the one that flagged the edge (by hand here) owns
// the removal; the other helps finish it and returns empty.
TYPED_TEST(TreeUnderScheme, SecondRemoverHelpsAndFindsNothing) {
  BUILD_OR_SKIP(m, this->probe());
  for (int k : {5, 3, 8}) ASSERT_TRUE(m->insert(k, k, 0));
  m->flag(8);
  int64_t allocated = m->get_allocated(), retired = m->retired(3);
  EXPECT_FALSE(m->remove(8, 3).has_value());
  EXPECT_EQ(m->let_go_since(allocated, retired, 3), 2);
  EXPECT_FALSE(m->get(8, 0).has_value());
  EXPECT_TRUE(m->get(5, 0).has_value());
  EXPECT_TRUE(m->get(3, 0).has_value());
  EXPECT_TRUE(m->insert(8, 8, 0));
}

// A remover whose splice failed searches again and splices only if its
// search ends at the leaf it flagged, through a flagged edge. Staged by hand
// on keys 5, 3, 8 (leaf 5's sibling is leaf 8): the remover's leaf is leaf 5
// itself (its block found again in the tree) or a leaf that is gone, and the
// edge to the leaf now in 5's place is flagged or not. An unflagged edge to
// the same address is a new leaf in the remover's freed and reused block:
// splicing there would cut out the sibling 8, which nobody removed.
TYPED_TEST(TreeUnderScheme, FailedSpliceRetriesOnlyAtItsOwnFlaggedLeaf) {
  struct Case {
    const char* what;
    bool same_address;  // the remover's leaf is the one the search ends at
    bool flagged;       // the edge to that leaf is flagged
    bool spliced;       // the pass cuts out leaf 5 and its parent
  };
  const Case cases[] = {
      {"its own flagged leaf, still linked", true, true, true},
      {"its block reused behind an unflagged edge", true, false, false},
      {"another remover's flag on a new leaf", false, true, false},
      {"a new leaf behind an unflagged edge", false, false, false},
  };
  for (const Case& c : cases) {
    BUILD_OR_SKIP(m, this->probe());
    for (int k : {5, 3, 8}) ASSERT_TRUE(m->insert(k, k, 0));
    using Node = typename TestFixture::Probe::Node;
    Node* leaf5 = m->leaf_of(5);
    ASSERT_EQ(m->sibling_of_leaf(5)->key, 8) << c.what;
    if (c.flagged) m->flag(5);
    // A leaf that is no longer in the tree: a stand-in the search cannot
    // reach, only compared by address.
    Node gone(5, 5, nullptr, nullptr);
    Node* remover_leaf = c.same_address ? leaf5 : &gone;
    const int64_t allocated = m->get_allocated(), retired = m->retired(2);

    EXPECT_TRUE(m->finish_removal(5, remover_leaf, 2)) << c.what;

    EXPECT_EQ(m->let_go_since(allocated, retired, 2), c.spliced ? 2 : 0) << c.what;
    EXPECT_EQ(m->get(8, 0).has_value(), true) << c.what << ": the sibling was cut out";
    EXPECT_EQ(m->get(3, 0).has_value(), true) << c.what;
    if (c.spliced) {
      EXPECT_FALSE(m->get(5, 0).has_value()) << c.what;
    } else {
      // Untouched: the leaf in 5's place and its edge are as staged.
      EXPECT_EQ(m->leaf_of(5), leaf5) << c.what;
      EXPECT_EQ(m->edge_flagged(5), c.flagged) << c.what;
    }
  }
}

TYPED_TEST(TreeUnderScheme, TwoThreadsRemoveTheSameKey) {
  BUILD_OR_SKIP(m, this->tree());
  // Neighbours around the keys the check uses (-8 .. 8).
  for (int k = -40; k < 40; k += 4) {
    if (k >= -8 && k <= 8) continue;
    ASSERT_TRUE(m->insert(k, map_test::value_for(k), 0));
  }
  map_test::check_concurrent_remove_same_key<int>(m, 100);
}

// ---------------------------------------------------------------------------
// Deterministic interleavings: a scheme wrapper stops one thread right before
// a chosen protected read, while the main thread removes keys and makes the
// scheme free what it can; then the stopped thread goes on.

using Node = Tree::Node;

// Forwards every operation to the real scheme; a read by thread `tid` of
// the cell `cell` waits until released (once). Records the nodes freed.
class PausingScheme : public BaseTracker<Node> {
 public:
  PausingScheme(BaseTracker<Node>* inner, int task_num)
      : BaseTracker<Node>(task_num), inner_(inner) {}

  void arm(std::atomic<Node*>* cell, int tid) {
    tid_.store(tid);
    cell_.store(cell);
  }
  void wait_until_paused() {
    while (stage_.load() != 1) std::this_thread::yield();
  }
  void release() { stage_.store(2); }
  bool was_freed(Node* n) {
    std::lock_guard<std::mutex> g(mu_);
    return freed_.count(n) != 0;
  }

  void* alloc(int tid) override { return inner_->alloc(tid); }
  void* alloc() override { return inner_->alloc(); }
  void reclaim(Node* obj) override { inner_->reclaim(obj); }
  void reclaim(Node* obj, int tid) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      freed_.insert(obj);
    }
    inner_->reclaim(obj, tid);
  }
  void start_op(int tid) override { inner_->start_op(tid); }
  void end_op(int tid) override { inner_->end_op(tid); }
  Node* read(std::atomic<Node*>& cell, int slot, int tid, Node* hint) override {
    if (&cell == cell_.load() && tid == tid_.load() && stage_.load() == 0) {
      stage_.store(1);
      while (stage_.load() != 2) std::this_thread::yield();
    }
    return inner_->read(cell, slot, tid, hint);
  }
  void transfer(int from, int to, int tid) override { inner_->transfer(from, to, tid); }
  void copy(int from, int to, int tid) override { inner_->copy(from, to, tid); }
  void reserve_slot(Node* obj, int slot, int tid, Node* hint) override {
    inner_->reserve_slot(obj, slot, tid, hint);
  }
  void release(int slot, int tid) override { inner_->release(slot, tid); }
  void clear_all(int tid) override { inner_->clear_all(tid); }
  void retire(Node* obj, int tid) override {
    inner_->inc_retired(tid);
    inner_->retire(obj, tid);
  }

 private:
  BaseTracker<Node>* inner_;
  std::atomic<std::atomic<Node*>*> cell_{nullptr};
  std::atomic<int> tid_{-1};
  std::atomic<int> stage_{0};  // 0 armed, 1 paused, 2 released
  std::mutex mu_;
  std::set<Node*> freed_;
};

class PausableTree : public TreeProbe {
 public:
  explicit PausableTree(GlobalTestConfig* gtc) : TreeProbe(gtc) {
    scheme = new PausingScheme(memory_tracker->tracker, gtc->task_num);
    memory_tracker->tracker = scheme;
  }
  PausingScheme* scheme;
  // The nodes on key's search path, from the left child of s to the leaf.
  std::vector<Node*> path(int key) {
    Node keyNode(key, 0, nullptr, nullptr);
    std::vector<Node*> nodes{getPtr(s->left.load())};
    while (nodes.back()->left.load() != nullptr) {
      nodes.push_back(getPtr(childFor(&keyNode, nodes.back()).load()));
    }
    return nodes;
  }
  // The internal node whose left link leads to key's leaf.
  Node* parent_of_leaf(int key) {
    Node keyNode(key, 0, nullptr, nullptr);
    Node* parent = getPtr(s->left.load());
    for (;;) {
      Node* child = getPtr(childFor(&keyNode, parent).load());
      if (child->left.load() == nullptr) return parent;
      parent = child;
    }
  }
};

template <class S>
class TreeInterleaving : public ::testing::Test {
 protected:
  std::unique_ptr<GlobalTestConfig> gtc;
  PausableTree* m = nullptr;
  Node* leaf5 = nullptr;

  // Keys 5, 3, 8: leaf 5 hangs on the left link of the internal node 8,
  // below the internal node 5. A thread about to read that link is stopped;
  // meanwhile 5 is removed (its leaf and internal node 8 are cut out) and
  // enough other updates run for every scheme to free what is unprotected.
  template <class Op>
  void run_with_stopped_reader(int reader_tid, Op op) {
    gtc = scheme_config(S::name, 4);
    m = build_quietly<PausableTree>([](GlobalTestConfig* c) { return new PausableTree(c); },
                                    gtc.get());
    ASSERT_NE(m, nullptr);
    for (int k : {5, 3, 8}) ASSERT_TRUE(m->insert(k, map_test::value_for(k), 0));
    Node* i8 = m->parent_of_leaf(5);
    ASSERT_EQ(i8->key, 8);
    leaf5 = m->leaf_of(5);
    m->scheme->arm(&i8->left, reader_tid);
    std::thread reader(op);
    m->scheme->wait_until_paused();
    ASSERT_TRUE(m->remove(5, 1).has_value());
    for (int k = 100; k < 140; k++) {  // retires enough for every scheme's pass
      ASSERT_TRUE(m->insert(k, k, 1));
      ASSERT_TRUE(m->remove(k, 1).has_value());
    }
    if (std::string(S::name) == "Hazard" || std::string(S::name) == "HazardOpt") {
      // The stopped thread protects the internal node 8, not the leaf: the
      // leaf is gone, and the read below meets a flagged edge to freed memory.
      EXPECT_TRUE(m->scheme->was_freed(leaf5)) << "the interleaving did not free the leaf";
    }
    m->scheme->release();
    reader.join();
  }
};
using InterleavingSchemes =
    ::testing::Types<Scheme_NIL, Scheme_Hazard, Scheme_HazardOpt, Scheme_HE>;
TYPED_TEST_SUITE(TreeInterleaving, InterleavingSchemes, SchemeNames);

// get's search must not follow the flagged edge into the freed leaf.
TYPED_TEST(TreeInterleaving, GetDoesNotFollowAFlaggedEdgeIntoAFreedLeaf) {
  std::optional<int> got{-1};
  this->run_with_stopped_reader(2, [&] { got = this->m->get(5, 2); });
  EXPECT_FALSE(got.has_value()) << "get found the removed key";
}

// Nor must insert's search, which continues below a marked edge.
TYPED_TEST(TreeInterleaving, InsertDoesNotFollowAFlaggedEdgeIntoAFreedLeaf) {
  bool inserted = false;
  this->run_with_stopped_reader(2,
                                [&] { inserted = this->m->insert(6, map_test::value_for(6), 2); });
  EXPECT_TRUE(inserted);
  int len = 0;
  auto res = this->m->rangeQuery(0, 10, len, 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(res.count(3) + res.count(6) + res.count(8), 3u);
}

// And a remover of a neighbouring key.
TYPED_TEST(TreeInterleaving, RemoveDoesNotFollowAFlaggedEdgeIntoAFreedLeaf) {
  std::optional<int> removed;
  this->run_with_stopped_reader(2, [&] { removed = this->m->remove(5, 2); });
  EXPECT_FALSE(removed.has_value()) << "5 was removed twice";
  EXPECT_TRUE(this->m->get(3, 0).has_value());
  EXPECT_TRUE(this->m->get(8, 0).has_value());
}

// A range query stopped half-way while the keys around it are removed and
// the scheme frees what it can. Keys 40, 20, 60, 10, 30, 50, 70 inserted in
// this order give the tree
//   I40 ( I20 ( L10, I30 ( L20, L30 ) ), I60 ( I50 ( L40, L50 ), I70 ( L60, L70 ) ) )
// (In: internal node with routing key n, Ln: leaf). The query [0, 100] is
// stopped right before it reads the edge I30 -> L30: under the per-pointer
// schemes its searches have returned 10 and 20, and the search for the least
// key >= 30 stands at I30; the in-order walk of the other schemes has
// returned 10 and holds I60 as the right half of its outermost level. Then
// 20 (which cuts out I30) and 40 .. 70 (which cut out every node right of
// the root and the root itself) are removed, and enough updates follow for
// the scheme's passes to free every node no slot holds. The query must
// finish without reading a freed node (the AddressSanitizer build reports
// any such read) and return 10 and 30, and 20 too when it had returned it
// before the removal (the searches do; the walk starts again when it finds
// its path cut).
TYPED_TEST(TreeInterleaving, RangeQueryOutlivesTheRemovalOfItsOuterLevels) {
  const std::string name = TypeParam::name;
  auto gtc = scheme_config(name, 4);
  auto* m = build_quietly<PausableTree>([](GlobalTestConfig* c) { return new PausableTree(c); },
                                        gtc.get());
  ASSERT_NE(m, nullptr);
  for (int k : {40, 20, 60, 10, 30, 50, 70}) ASSERT_TRUE(m->insert(k, map_test::value_for(k), 0));
  const std::vector<Node*> to30 = m->path(30);  // I0 I40 I20 I30 L30
  const std::vector<Node*> to50 = m->path(50);  // I0 I40 I60 I50 L50
  ASSERT_EQ(to30.size(), 5u);
  ASSERT_EQ(to50.size(), 5u);
  ASSERT_EQ(to30[3]->key, 30);
  ASSERT_EQ(to50[2]->key, 60);
  Node* i30 = to30[3];
  // Right of the root, off the query's current path (I40 itself is on it).
  std::vector<Node*> outer(to50.begin() + 2, to50.end());  // I60 I50 L50
  outer.push_back(m->leaf_of(70));

  std::map<int, int> res;
  int len = -1;
  m->scheme->arm(&i30->right, 2);
  std::thread query([&] { res = m->rangeQuery(0, 100, len, 2); });
  m->scheme->wait_until_paused();
  for (int k : {20, 40, 50, 60, 70}) ASSERT_TRUE(m->remove(k, 1).has_value()) << k;
  for (int k = 1000; k < 1040; k++) {  // retires enough for every scheme's pass
    ASSERT_TRUE(m->insert(k, k, 1));
    ASSERT_TRUE(m->remove(k, 1).has_value());
  }
  if (name == "Hazard" || name == "HazardOpt") {
    for (Node* n : outer) EXPECT_TRUE(m->scheme->was_freed(n)) << "an outer node was not freed";
    EXPECT_FALSE(m->scheme->was_freed(i30)) << "the node the query stands at was freed";
  }
  m->scheme->release();
  query.join();

  EXPECT_EQ(len, static_cast<int>(res.size()));
  for (auto& [k, v] : res) EXPECT_TRUE(map_test::value_matches(k, v)) << "value of " << k;
  EXPECT_EQ(res.count(10), 1u);
  EXPECT_EQ(res.count(30), 1u);
  const size_t expected = MemoryTracker<Node>::type_of(name) == NIL ? 2u : 3u;
  EXPECT_EQ(res.size(), expected);
  int after = -1;
  EXPECT_EQ(m->rangeQuery(0, 100, after, 0).size(), 2u);
  EXPECT_EQ(after, 2);
}

// ---------------------------------------------------------------------------

TEST(NatarajanTree, InterfacesFoundByDynamicCast) {
  auto gtc = scheme_config("NIL", 4);
  Rideable* r = build_quietly<AnyTree>(
      [](GlobalTestConfig* c) { return NatarajanTreeFactory<int, int>().build(c); }, gtc.get());
  EXPECT_NE((dynamic_cast<ROrderedMap<int, int>*>(r)), nullptr);
  EXPECT_NE((dynamic_cast<RUnorderedMap<int, int>*>(r)), nullptr);
  EXPECT_NE(dynamic_cast<RetiredMonitorable*>(r), nullptr);
}

TEST(NatarajanTree, PrintsTheEmptyingPeriod) {
  for (auto [value, out] : {std::pair<std::string, std::string>{"10", "emptyf: 10\n"},
                            std::pair<std::string, std::string>{"", "emptyf: 30\n"}}) {
    auto gtc = map_test::make_config(4, {{"tracker", "NIL"}});
    if (!value.empty()) gtc->setEnv("emptyf", value);
    ::testing::internal::CaptureStdout();
    new Tree(gtc.get());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), out);
  }
}

TEST(NatarajanTree, RefusesPeriodsThatAreNotNumbers) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"emptyf", "x"},
                            std::pair<std::string, std::string>{"epochf", "2e3"}}) {
    auto gtc = map_test::make_config(4, {{"tracker", "RCU"}, {key, value}});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(new Tree(gtc.get()), int);
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("\"" + key + "\""), std::string::npos);
  }
}

// Under "NIL" a remove retires the leaf and its parent and frees nothing: the
// live count is the sentinels plus two nodes per successful insert.
TEST(NatarajanTree, NilKeepsEveryInsertedNode) {
  auto gtc = scheme_config("NIL", 4);
  auto* m =
      build_quietly<TreeProbe>([](GlobalTestConfig* c) { return new TreeProbe(c); }, gtc.get());
  int64_t inserts = 0;
  for (int round = 0; round < 3; round++) {
    for (int k = -20; k < 20; k++) inserts += m->insert(k, k, round) ? 1 : 0;
    for (int k = -20; k < 20; k += 2) {
      int64_t before = m->retired(round), allocated = m->get_allocated();
      ASSERT_TRUE(m->remove(k, round).has_value());
      EXPECT_GE(m->retired(round) - before, 2);
      EXPECT_EQ(m->get_allocated(), allocated) << "NIL freed a retired node";
    }
    EXPECT_EQ(m->get_allocated(), kSentinels + 2 * inserts);
  }
}

// Key 0 is an ordinary key although every sentinel also carries key 0.
TEST(NatarajanTree, KeyZeroIsNotASentinel) {
  auto gtc = scheme_config("NIL", 4);
  auto* m = build_quietly<Tree>([](GlobalTestConfig* c) { return new Tree(c); }, gtc.get());
  EXPECT_FALSE(m->get(0, 0).has_value());
  EXPECT_FALSE(m->remove(0, 0).has_value());
  EXPECT_TRUE(m->insert(0, 42, 0));
  EXPECT_EQ(m->get(0, 0), std::optional<int>(42));
  int len = 0;
  EXPECT_EQ(m->rangeQuery(0, 0, len, 0), (std::map<int, int>{{0, 42}}));
  EXPECT_EQ(m->remove(0, 0), std::optional<int>(42));
  EXPECT_FALSE(m->get(0, 0).has_value());
  EXPECT_EQ(m->get_allocated(), kSentinels + 2);  // NIL: the removed pair stays allocated
}

}  // namespace
