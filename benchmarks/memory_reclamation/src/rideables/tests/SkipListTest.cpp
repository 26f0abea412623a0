// Unit tests of the tracker-based skip list: configuration (its levels from
// the key range), sequential semantics and range queries under every scheme,
// the node accounting, and staged interleavings of an insert that is still
// linking the upper levels of its node while a remover takes the node out.
#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SkipList.hpp"
#include "TrackerMapSchemes.hpp"

namespace {

using namespace tracker_maps_test;
using List = SkipList<int, int>;

// Access to the internals, for the staged cases (quiescent list, or one
// thread at a time).
class ListProbe : public SkipList<int, int> {
 public:
  using SkipList<int, int>::SkipList;
  using SkipList<int, int>::Node;
  using SkipList<int, int>::Window;

  MemoryTracker<Node>* tracker() { return memory_tracker; }
  int64_t retired(int tid) { return static_cast<int64_t>(memory_tracker->get_retired_cnt(tid)); }
  // Nodes thread tid let go of (retired, whether freed since or not) after
  // the counts taken before: the scheme's count of pending retired nodes
  // falls when it frees one, and the live count with it.
  struct Counts {
    int64_t allocated, retired;
  };
  Counts counts(int tid) { return {get_allocated(), retired(tid)}; }
  int64_t let_go_since(Counts before, int tid) {
    return retired(tid) - before.retired + (before.allocated - get_allocated());
  }

  // Whether n is linked at level: some node of that level links to it.
  bool linked_at(Node* n, int level) {
    for (Node* p = head; p != nullptr; p = unmarked(p->next[level].load())) {
      if (unmarked(p->next[level].load()) == n) return true;
    }
    return false;
  }
  bool level_empty(int level) { return head->next[level].load() == nullptr; }
  // The node of key at level 0, or null.
  Node* node_of(int key) {
    for (Node* p = unmarked(head->next[0].load()); p != nullptr; p = unmarked(p->next[0].load())) {
      if (p->key == key) return p;
    }
    return nullptr;
  }

  // The first part of an insert of a node of the given height: linked at
  // level 0 only, as an insert stalled before its upper levels leaves it.
  Node* insert_bottom(int key, int height, int tid) {
    Node* node = allocNode(key, map_test::value_for(key), height, tid);
    memory_tracker->start_op(tid);
    Window w;
    find(key, 0, tid, w);
    node->next[0].store(w.curr);
    Node* expected = w.curr;
    EXPECT_TRUE(w.pred->next[0].compare_exchange_strong(expected, node));
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    return node;
  }
  // An inserter's step at level: its search there and the setting of its
  // node's own link (true when the link was set, false when found marked).
  // The window is what the next step links behind.
  bool prepare_level(Node* node, int level, Window& w, int tid) {
    memory_tracker->start_op(tid);
    Node* mine = node->next[level].load();
    find(node->key, level, tid, w);
    const bool set = !isMarked(mine) && node->next[level].compare_exchange_strong(mine, w.curr);
    memory_tracker->end_op(tid);
    return set;
  }
  // The step after: the CAS that links node at level behind w.pred.
  bool link_level(Node* node, int level, const Window& w) {
    Node* expected = w.curr;
    return w.pred->next[level].compare_exchange_strong(expected, node);
  }
  // The rest of the insert: the remaining levels and the inserter's arrival.
  void finish_insert(Node* node, int tid) {
    memory_tracker->start_op(tid);
    linkUpperLevels(node, tid);
    arrive(node, node->key, tid);
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
  }
};

#define BUILD_OR_SKIP(var, expr)                                          \
  auto* var = (expr);                                                     \
  if (var == nullptr) {                                                   \
    GTEST_SKIP() << TypeParam::name << " is not available in this build"; \
  }

template <class S>
class SkipListUnderScheme : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<GlobalTestConfig>> configs;

  List* list(int threads = 4) {
    configs.push_back(scheme_config(S::name, threads));
    return build_quietly<List>(
        [](GlobalTestConfig* c) { return SkipListFactory<int, int>().build(c); },
        configs.back().get());
  }
  ListProbe* probe() {
    configs.push_back(scheme_config(S::name, 4));
    return build_quietly<ListProbe>([](GlobalTestConfig* c) { return new ListProbe(c); },
                                    configs.back().get());
  }
};
TYPED_TEST_SUITE(SkipListUnderScheme, UnrestartedSchemes, SchemeNames);

TYPED_TEST(SkipListUnderScheme, Semantics) {
  BUILD_OR_SKIP(m, this->list());
  map_test::check_unordered_semantics<int>(m);
  EXPECT_EQ(m->size(), 0u);
}

TYPED_TEST(SkipListUnderScheme, RangeQueries) {
  BUILD_OR_SKIP(m, this->list());
  map_test::check_range_semantics<int>(m);
  map_test::check_range_grid(m);
}

TYPED_TEST(SkipListUnderScheme, EveryThreadIndexOfTheLaunch) {
  for (int threads : {4, 32, 40}) {
    BUILD_OR_SKIP(m, this->list(threads));
    map_test::check_every_thread_index(m, threads);
  }
}

// The head at construction; an insert adds one node, a failed one frees its
// node at once; a remove retires exactly one node, whatever its height.
TYPED_TEST(SkipListUnderScheme, NodeAccounting) {
  BUILD_OR_SKIP(m, this->probe());
  EXPECT_EQ(m->get_allocated(), 1);
  for (int k = 0; k < 64; k++) ASSERT_TRUE(m->insert(k, map_test::value_for(k), 0));
  EXPECT_EQ(m->get_allocated(), 65);
  ASSERT_FALSE(m->insert(7, 0, 0));
  EXPECT_EQ(m->get_allocated(), 65) << "a failed insert kept a node";
  EXPECT_EQ(m->live_nodes(64), m->get_allocated());
  EXPECT_EQ(m->live_nodes(0), 1);
  for (int k = 0; k < 64; k++) {
    auto before = m->counts(1);
    ASSERT_TRUE(m->remove(k, 1).has_value()) << k;
    EXPECT_EQ(m->let_go_since(before, 1), 1) << "remove " << k;
  }
  for (int level = 0; level < m->levelCount(); level++) {
    EXPECT_TRUE(m->level_empty(level)) << "a removed node is left at level " << level;
  }
}

TYPED_TEST(SkipListUnderScheme, TwoThreadsRemoveTheSameKey) {
  BUILD_OR_SKIP(m, this->list());
  for (int k = -40; k < 40; k += 4) {
    if (k >= -8 && k <= 8) continue;
    ASSERT_TRUE(m->insert(k, map_test::value_for(k), 0));
  }
  map_test::check_concurrent_remove_same_key<int>(m, 100);
}

// The trap of the upper levels: an inserter has set its node's link at
// level 1 (its search there done) when a remover marks the node, wins level
// 0 and unlinks it everywhere it is; then the inserter's CAS links the node
// at level 1, behind a predecessor that is still in the list. The node is
// reachable again, so the remover must not have retired it; it is retired,
// once, when the inserter is done, by the inserter, and is then linked
// nowhere. Afterwards the scheme's passes free what they can and every
// operation over the neighbourhood still reads live nodes only.
TYPED_TEST(SkipListUnderScheme, LateUpperLinkKeepsTheNodeUntilTheInserterIsDone) {
  BUILD_OR_SKIP(m, this->probe());
  for (int k : {10, 30}) ASSERT_TRUE(m->insert(k, map_test::value_for(k), 0));
  auto* node = m->insert_bottom(20, 3, 0);
  typename ListProbe::Window w;
  ASSERT_TRUE(m->prepare_level(node, 1, w, 0));

  const auto by_remover = m->counts(1);
  ASSERT_EQ(m->remove(20, 1), std::optional<int>(map_test::value_for(20)));
  EXPECT_EQ(m->let_go_since(by_remover, 1), 0) << "retired while its inserter still links it";
  EXPECT_FALSE(m->get(20, 1).has_value());

  ASSERT_TRUE(m->link_level(node, 1, w)) << "the staged late link did not land";
  EXPECT_TRUE(m->linked_at(node, 1));

  const auto by_inserter = m->counts(0);
  m->finish_insert(node, 0);
  EXPECT_EQ(m->let_go_since(by_inserter, 0), 1);
  for (int level = 0; level < m->levelCount(); level++) {
    EXPECT_FALSE(m->linked_at(node, level)) << "still linked at level " << level;
  }
  // Churn, so that the schemes free the retired node; the neighbours stay.
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(m->insert(1000 + i, map_test::value_for(1000 + i), 2));
    ASSERT_TRUE(m->remove(1000 + i, 2).has_value());
  }
  int len = 0;
  auto res = m->rangeQuery(0, 100, len, 3);
  EXPECT_EQ(res,
            (std::map<int, int>{{10, map_test::value_for(10)}, {30, map_test::value_for(30)}}));
  EXPECT_TRUE(m->insert(20, map_test::value_for(20), 3));
  EXPECT_EQ(m->get(20, 2), std::optional<int>(map_test::value_for(20)));
}

// The other order: the remover marks the node before the inserter reaches
// level 1. The inserter finds its link marked, links no higher, and, coming
// second, retires the node; a node of height 1 is retired by its remover.
TYPED_TEST(SkipListUnderScheme, RemoverBeforeTheUpperLevelsLeavesTheRetireToTheInserter) {
  BUILD_OR_SKIP(m, this->probe());
  auto* tall = m->insert_bottom(5, 4, 0);
  auto before = m->counts(1);
  ASSERT_TRUE(m->remove(5, 1).has_value());
  EXPECT_EQ(m->let_go_since(before, 1), 0);
  before = m->counts(0);
  m->finish_insert(tall, 0);
  EXPECT_EQ(m->let_go_since(before, 0), 1);
  for (int level = 0; level < m->levelCount(); level++) EXPECT_FALSE(m->linked_at(tall, level));

  m->insert_bottom(6, 1, 0);
  before = m->counts(1);
  ASSERT_TRUE(m->remove(6, 1).has_value());
  EXPECT_EQ(m->let_go_since(before, 1), 1) << "the remover of a one-level node retires it";
}

// ---------------------------------------------------------------------------

TEST(SkipList, InterfacesFoundByDynamicCast) {
  auto gtc = scheme_config("NIL", 4);
  Rideable* r = build_quietly<List>(
      [](GlobalTestConfig* c) { return SkipListFactory<int, int>().build(c); }, gtc.get());
  EXPECT_NE((dynamic_cast<ROrderedMap<int, int>*>(r)), nullptr);
  EXPECT_NE((dynamic_cast<RStallable<int, int>*>(r)), nullptr);
  EXPECT_NE(dynamic_cast<RNodeAccounting*>(r), nullptr);
  EXPECT_NE(dynamic_cast<RetiredMonitorable*>(r), nullptr);
}

// The levels: ceil(log2(range)), between 1 and the cap; without a range the
// cap. A range that is not a positive whole number is refused, named.
TEST(SkipList, LevelsFromTheKeyRange) {
  struct Case {
    const char* range;
    int levels;
  };
  for (const Case& c :
       {Case{"", skip_list::kMaxLevels}, Case{"1", 1}, Case{"2", 1}, Case{"3", 2}, Case{"1024", 10},
        Case{"1025", 11}, Case{"200000000", skip_list::kMaxLevels}}) {
    auto gtc = scheme_config("NIL", 4);
    if (*c.range != '\0') gtc->setEnv("range", c.range);
    auto* m = build_quietly<List>([](GlobalTestConfig* g) { return new List(g); }, gtc.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->levelCount(), c.levels) << "range " << c.range;
  }
  for (const char* bad : {"0", "-5", "12x"}) {
    auto gtc = scheme_config("NIL", 4);
    gtc->setEnv("range", bad);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(new List(gtc.get()), int) << bad;
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SkipList"), std::string::npos) << err;
    EXPECT_NE(err.find("\"range\""), std::string::npos) << err;
  }
}

// Heights come from each thread's own stream: within [1, levels], about
// half of them 1, and two threads do not draw the same sequence.
TEST(SkipList, HeightsFromEachThreadsStream) {
  constexpr int kDraws = 20000;
  skip_list::HeightStream a, b;
  a.seed(0);
  b.seed(1);
  int ones = 0, same = 0, tallest = 0;
  for (int i = 0; i < kDraws; i++) {
    const int h = a.height(10);
    ASSERT_GE(h, 1);
    ASSERT_LE(h, 10);
    ones += h == 1;
    tallest = std::max(tallest, h);
    same += h == b.height(10);
  }
  EXPECT_GT(ones, kDraws * 45 / 100);
  EXPECT_LT(ones, kDraws * 55 / 100);
  EXPECT_EQ(tallest, 10) << "the cap is never reached";
  EXPECT_LT(same, kDraws * 45 / 100) << "two threads draw one sequence";
}

}  // namespace
