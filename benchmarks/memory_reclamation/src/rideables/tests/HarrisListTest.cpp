// Unit tests of Harris's list: sequential semantics under every scheme that
// accepts it, the refusal of every other scheme, deterministic cases of runs
// of marked nodes (one swing unlinks a whole run, whose nodes are retired
// once each; lookups step over marked nodes without writing), two threads
// removing one key, and a reader stalled on a removed node.
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HarrisList.hpp"
#include "KeyHistoryCheck.hpp"
#include "SortedUnorderedMap.hpp"
#include "StallTestSupport.hpp"
#include "TrackerMapSchemes.hpp"

namespace {

using namespace tracker_maps_test;

// Counts the unlinking swings and the nodes they took out; the tests that
// use it run their swings on one thread at a time, or read the counts after
// joining.
struct CountingObserver {
  static inline std::atomic<int64_t> swings{0};
  static inline std::atomic<int64_t> nodes{0};
  static inline std::atomic<int64_t> longest{0};
  static void unlinked(std::size_t n) {
    // Relaxed: plain event counts, read after the threads that made them were
    // joined (or by the thread itself).
    swings.fetch_add(1, std::memory_order_relaxed);
    nodes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    int64_t seen = longest.load(std::memory_order_relaxed);
    while (
        static_cast<int64_t>(n) > seen &&
        !longest.compare_exchange_weak(seen, static_cast<int64_t>(n), std::memory_order_relaxed)) {
    }
  }
  static void reset() {
    swings.store(0);
    nodes.store(0);
    longest.store(0);
  }
};

// Access to the internals, for the deterministic cases.
class HarrisProbe : public HarrisList<int, int, CountingObserver> {
  using Base = HarrisList<int, int, CountingObserver>;

 public:
  using Base::Base;
  using Base::Node;
  MemoryTracker<Node>* tracker() { return this->memory_tracker; }
  // Sets n's deletion mark, as a remover does (quiescent list).
  void mark(Node* n) { n->next.store(with_mark(n->next.load())); }
  // The node holding key, marked or not, reached by the links as they are
  // (quiescent list only).
  Node* find_raw(int key) {
    for (Node* n = head.load(); n != nullptr; n = unmarked(n->next.load())) {
      if (n->key == key) return n;
    }
    return nullptr;
  }
  std::vector<int> keys_linked() {  // quiescent list only
    std::vector<int> out;
    for (Node* n = head.load(); n != nullptr; n = unmarked(n->next.load())) out.push_back(n->key);
    return out;
  }
};

// The names of a list of scheme types, in order.
template <class... Ts>
std::vector<std::string> names_of(TypeList<Ts...>) {
  return {Ts::name...};
}

#define BUILD_OR_SKIP(var, expr)                                          \
  auto* var = (expr);                                                     \
  if (var == nullptr) {                                                   \
    GTEST_SKIP() << TypeParam::name << " is not available in this build"; \
  }

template <class S>
class HarrisListUnderScheme : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<GlobalTestConfig>> configs;

  GlobalTestConfig* config(int threads = 4) {
    configs.push_back(config_of<S>(threads));
    return configs.back().get();
  }
  HarrisList<int, int>* list(int threads = 4) {
    return build_quietly<HarrisList<int, int>>(
        [](GlobalTestConfig* c) { return HarrisListFactory<int, int>().build(c); },
        config(threads));
  }
  HarrisProbe* probe() {
    return build_quietly<HarrisProbe>([](GlobalTestConfig* c) { return new HarrisProbe(c); },
                                      config());
  }
  // What the list retired or freed since (retired0, allocated0), on tid.
  int64_t retired_or_freed(HarrisProbe* m, int64_t retired0, int64_t allocated0, int tid) {
    const int64_t retired = static_cast<int64_t>(m->tracker()->get_retired_cnt(tid)) - retired0;
    return retired + (allocated0 - m->get_allocated());
  }
};
TYPED_TEST_SUITE(HarrisListUnderScheme, MarkedChainSchemes, SchemeNames);

TYPED_TEST(HarrisListUnderScheme, Semantics) {
  BUILD_OR_SKIP(m, this->list());
  map_test::check_unordered_semantics<int>(m);
  map_test::check_bucket_spread<int>(m, 3);
  EXPECT_EQ(m->size(), 0u);
}

// Every thread index of the launch works, the extra thread's included.
TYPED_TEST(HarrisListUnderScheme, EveryThreadIndexOfTheLaunch) {
  for (int threads : {4, 32, 40}) {
    BUILD_OR_SKIP(m, this->list(threads));
    for (int tid = 0; tid <= threads; tid++) {
      ASSERT_TRUE(m->insert(tid, map_test::value_for(tid), tid)) << "tid " << tid;
      ASSERT_TRUE(m->get(tid, (tid + 1) % (threads + 1)).has_value()) << "tid " << tid;
    }
    for (int tid = 0; tid <= threads; tid++) {
      ASSERT_TRUE(m->remove(tid, threads - tid).has_value()) << "tid " << tid;
    }
  }
}

// A failed insert frees its node at once; a successful one adds one node.
TYPED_TEST(HarrisListUnderScheme, InsertAccounting) {
  BUILD_OR_SKIP(m, this->list());
  EXPECT_EQ(m->get_allocated(), 0);
  ASSERT_TRUE(m->insert(1, 1, 0));
  ASSERT_FALSE(m->insert(1, 2, 1));
  EXPECT_EQ(m->get_allocated(), 1) << "the node of a failed insert stayed allocated";
  ASSERT_TRUE(m->insert(5, 5, 2));
  EXPECT_EQ(m->live_nodes(2), m->get_allocated());
  const bool birth_word = TypeParam::info.birth_word;
  EXPECT_EQ(m->node_bytes(), static_cast<int64_t>(sizeof(HarrisList<int, int>::Node) +
                                                  (birth_word ? sizeof(uint64_t) : 0)));
}

// The benchmark's footprint of rideable 21 (main.cpp) is LinkList's: the
// nodes are laid out alike (a key, a value and one link) and come from the
// same tracker, so a prefilled key costs the same.
static_assert(sizeof(HarrisList<int, int>::Node) == sizeof(SortedUnorderedMap<int, int>::Node));
static_assert(alignof(HarrisList<int, int>::Node) == alignof(SortedUnorderedMap<int, int>::Node));

// Two adjacent nodes marked by hand, as two removers that both lost their
// unlinking race leave them: the next search that passes them takes both out
// with one swing of the link before them, and they are retired once each.
TYPED_TEST(HarrisListUnderScheme, SearchUnlinksARunOfMarkedNodesWithOneSwing) {
  struct Case {
    const char* name;
    std::vector<int> keys;    // inserted in this order
    std::vector<int> marked;  // adjacent, in list order
    int passing;              // the key an insert passes them with (already present)
    std::vector<int> left;
  };
  const Case cases[] = {
      {"in the middle", {1, 2, 3, 4}, {2, 3}, 4, {1, 4}},
      {"behind the head", {1, 2, 3}, {1, 2}, 3, {3}},
      {"at the end", {1, 2, 3}, {2, 3}, 9, {1, 9}},
      {"three in a row", {1, 2, 3, 4, 5}, {2, 3, 4}, 5, {1, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BUILD_OR_SKIP(m, this->probe());
    for (int k : c.keys) ASSERT_TRUE(m->insert(k, map_test::value_for(k), 0));
    std::vector<HarrisProbe::Node*> run;
    for (int k : c.marked) run.push_back(m->find_raw(k));
    int64_t allocated0 = m->get_allocated();
    const int64_t retired0 = static_cast<int64_t>(m->tracker()->get_retired_cnt(1));
    for (auto* n : run) m->mark(n);
    CountingObserver::reset();

    // Lookups step over the run and write nothing.
    for (int k : c.marked) EXPECT_FALSE(m->get(k, 1).has_value()) << "marked key " << k;
    EXPECT_EQ(m->find_raw(c.marked.front()), run.front()) << "a lookup unlinked a marked node";
    EXPECT_EQ(CountingObserver::swings.load(), 0);

    // An insert of `passing` (present, or new past the end) searches past
    // the run.
    if (m->insert(c.passing, map_test::value_for(c.passing), 1)) allocated0++;
    EXPECT_EQ(CountingObserver::swings.load(), 1) << "the run was not unlinked with one swing";
    EXPECT_EQ(CountingObserver::nodes.load(), static_cast<int64_t>(run.size()));
    EXPECT_EQ(m->keys_linked(), c.left);
    EXPECT_EQ(this->retired_or_freed(m, retired0, allocated0, 1), static_cast<int64_t>(run.size()))
        << "the run's nodes were not retired once each";
    // Nothing more is unlinked or retired later.
    for (int k : c.left) EXPECT_TRUE(m->get(k, 0).has_value());
    EXPECT_FALSE(m->insert(c.left.back(), 0, 1));  // a search to the end, which fails
    EXPECT_EQ(CountingObserver::swings.load(), 1);
    EXPECT_EQ(this->retired_or_freed(m, retired0, allocated0, 1), static_cast<int64_t>(run.size()))
        << "a node of the run was retired twice";
  }
}

// A remove that marked its node but whose own unlinking swing fails leaves
// the node to its search for the key: that takes it out with the marked
// node before it in one swing.
TYPED_TEST(HarrisListUnderScheme, RemoveUnlinksTheRunItsNodeJoined) {
  BUILD_OR_SKIP(m, this->probe());
  for (int k : {1, 2, 3, 4}) ASSERT_TRUE(m->insert(k, map_test::value_for(k), 0));
  m->mark(m->find_raw(2));  // a removal of 2 that has not unlinked it yet
  CountingObserver::reset();
  auto r = m->remove(3, 1);  // its search unlinks 2 (a run of one) first
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(map_test::value_matches(3, *r));
  EXPECT_EQ(m->keys_linked(), (std::vector<int>{1, 4}));
  EXPECT_EQ(CountingObserver::nodes.load(), 2);
  EXPECT_FALSE(m->get(2, 0).has_value());
  EXPECT_FALSE(m->get(3, 0).has_value());
  EXPECT_TRUE(m->insert(2, 2, 0));
  EXPECT_TRUE(m->insert(3, 3, 0));
}

TYPED_TEST(HarrisListUnderScheme, TwoThreadsRemoveTheSameKey) {
  BUILD_OR_SKIP(m, this->list());
  map_test::check_concurrent_remove_same_key<int>(m, 100, 2, 3);
}

TYPED_TEST(HarrisListUnderScheme, StalledGetAnswersAsGet) {
  BUILD_OR_SKIP(m, this->list());
  stall_test::check_hold_without_nodes<int>(*m, 0);
  stall_test::check_matches_get<int>(*m, 0);
}

TYPED_TEST(HarrisListUnderScheme, StalledReaderKeepsItsNode) {
  BUILD_OR_SKIP(m, this->list());
  check_stall_on_removed_node<TypeParam>(m, 2000);
}

// Short concurrent histories on two keys: each key's history has a legal
// sequential order that keeps real time.
TYPED_TEST(HarrisListUnderScheme, KeyHistoriesAreLinearizable) {
  key_history::HistoryConfig cfg;
  BUILD_OR_SKIP(m, this->list(cfg.threads));
  key_history::run_key_histories(m, cfg);
}

// ---------------------------------------------------------------------------
// Scheme-independent

// Every scheme whose row says a reader cannot walk marked chains is refused
// when the list is built, with a message naming it and the reason.
TEST(HarrisList, RefusesEverySchemeThatCannotWalkMarkedChains) {
  int refused = 0;
  for (const TrackerSchemeInfo& s : kTrackerSchemes) {
    SCOPED_TRACE(s.name);
    auto gtc = scheme_config(s.name, 4);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    HarrisList<int, int>* m = nullptr;
    bool threw = false;
    try {
      m = new HarrisList<int, int>(gtc.get());
    } catch (int) {
      threw = true;
    }
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (s.neutralised) {
      // Refused first because the list's read phases cannot restart.
      EXPECT_TRUE(threw);
      EXPECT_NE(err.find("operations cannot be restarted"), std::string::npos) << err;
      continue;
    }
    if (s.marked_chains) {
      EXPECT_FALSE(threw) << err;
      EXPECT_NE(m, nullptr);
      continue;
    }
    refused++;
    EXPECT_TRUE(threw);
    EXPECT_EQ(m, nullptr);
    EXPECT_NE(err.find(std::string("HarrisList: the tracker ") + s.name + " cannot be used"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("cannot walk chains of marked nodes"), std::string::npos) << err;
  }
  // The per-pointer schemes at least: their validation is a re-read.
  EXPECT_GE(refused, 3);
}

// Every per-pointer row refuses marked chains (the table checks this at
// compile time too), and the accepted schemes are the ones the typed suites
// above run over.
TEST(HarrisList, AcceptedSchemesAreTheTypedSuitesSchemes) {
  std::vector<std::string> accepted;
  for (const TrackerSchemeInfo& s : kTrackerSchemes) {
    if (s.per_pointer) {
      EXPECT_FALSE(s.marked_chains) << s.name;
    }
    if (s.marked_chains) accepted.push_back(s.name);
  }
  EXPECT_EQ(harris_list::refusal_of(*find_tracker_scheme("RCU")), "");
  EXPECT_NE(harris_list::refusal_of(*find_tracker_scheme("Hazard")), "");
  EXPECT_EQ(accepted, names_of(MarkedChainSchemeList{}));
}

// The fact behind marked_chains, staged by hand on the bare tracker of every
// row: a reader stands on node n inside its operation; meanwhile a writer
// links a new node m behind n, removes n (mark, unlink, retire), then removes
// m the same way and retires more nodes so that the scheme runs its passes.
// The reader's next step would read n's frozen link and land on m. Under
// every row whose marked_chains is true, m must still be allocated then;
// the other rows are free to have freed it (and the per-pointer ones do,
// which is why Harris's list refuses them), which is only printed.
struct ChainNode {
  static inline std::set<const void*> destroyed;  // written by the writer thread, read after join
  std::atomic<ChainNode*> next{nullptr};
  ~ChainNode() { destroyed.insert(this); }
};

TEST(HarrisList, MarkedChainFactsHoldForABareTrackerOfEveryRow) {
  for (const TrackerSchemeInfo& s : kTrackerSchemes) {
    SCOPED_TRACE(s.name);
    // A scheme that restarts readers keeps a reader safe by restarting it,
    // not by holding nodes, and runs only on maps whose read phases restart
    // (Harris's list is not one): there is no holding to stage.
    if (s.neutralised) continue;
    auto gtc = scheme_config(s.name, 4);
    ::testing::internal::CaptureStderr();
    MemoryTracker<ChainNode>* mt = nullptr;
    try {
      mt = new MemoryTracker<ChainNode>(gtc.get(), 1, 1, 3, true);
    } catch (int) {
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (mt == nullptr) {
      EXPECT_NE(err.find("not available in this build"), std::string::npos) << err;
      continue;
    }
    ChainNode::destroyed.clear();
    auto make = [&](int tid) { return new (mt->alloc(tid)) ChainNode(); };
    auto marked = [](ChainNode* p) {
      return reinterpret_cast<ChainNode*>(reinterpret_cast<uintptr_t>(p) | 1);
    };
    std::atomic<ChainNode*> head{nullptr};
    ChainNode* n = make(0);
    head.store(n);

    const int reader = 0, writer = 1;
    mt->start_op(reader);
    ASSERT_EQ(mt->read(head, 0, reader, nullptr), n);  // the reader stands on n
    ChainNode* m = nullptr;
    std::thread([&] {
      auto churn = [&] {
        for (int i = 0; i < 64; i++) {
          mt->start_op(writer);
          mt->retire(make(writer), writer);
          mt->end_op(writer);
        }
      };
      churn();  // eras move on: m is born after the reader's reservation
      mt->start_op(writer);
      m = make(writer);
      n->next.store(m);          // m linked behind n, n still unmarked
      n->next.store(marked(m));  // n removed: marked, unlinked, retired
      head.store(m);
      mt->retire(n, writer);
      mt->end_op(writer);
      mt->start_op(writer);
      m->next.store(marked(nullptr));  // m removed the same way
      head.store(nullptr);
      mt->retire(m, writer);
      mt->end_op(writer);
      churn();
      mt->clear_all(writer);
    }).join();
    const bool m_freed = ChainNode::destroyed.count(m) != 0;
    if (s.marked_chains) {
      EXPECT_FALSE(m_freed) << "a node reachable through a frozen marked link was freed under a "
                               "reader inside its operation";
    } else {
      std::printf("[ %s ] m %s while the reader stood on n\n", s.name,
                  m_freed ? "freed" : "still allocated");
    }
    mt->clear_all(reader);
    mt->end_op(reader);
    delete mt;  // frees what the scheme still holds
  }
}

TEST(HarrisList, InterfacesFoundByDynamicCast) {
  auto gtc = scheme_config("NIL", 4);
  Rideable* r = build_quietly<HarrisList<int, int>>(
      [](GlobalTestConfig* c) { return HarrisListFactory<int, int>().build(c); }, gtc.get());
  ASSERT_NE(r, nullptr);
  EXPECT_NE((dynamic_cast<RUnorderedMap<int, int>*>(r)), nullptr);
  EXPECT_NE(dynamic_cast<RetiredMonitorable*>(r), nullptr);
  EXPECT_NE((dynamic_cast<RStallable<int, int>*>(r)), nullptr);
  EXPECT_NE(dynamic_cast<RNodeAccounting*>(r), nullptr);
  EXPECT_EQ((dynamic_cast<ROrderedMap<int, int>*>(r)), nullptr);
}

// The history check itself: it accepts legal histories and rejects ones no
// set can produce.
TEST(KeyHistoryCheck, TellsLegalFromIllegalHistories) {
  using key_history::Event;
  using key_history::Op;
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool legal;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"insert then get", {{Op::insert, true, 0, 1}, {Op::get, true, 2, 3}}, true},
      {"get before any insert finds nothing", {{Op::get, true, 0, 1}}, false},
      {"overlapping insert and get may go either way",
       {{Op::insert, true, 0, 3}, {Op::get, false, 1, 2}},
       true},
      {"two successful inserts need a remove between",
       {{Op::insert, true, 0, 1}, {Op::insert, true, 2, 3}},
       false},
      {"a remove overlapping both allows them",
       {{Op::insert, true, 0, 2}, {Op::remove, true, 1, 5}, {Op::insert, true, 4, 6}},
       true},
      {"a get after a remove returned finds nothing",
       {{Op::insert, true, 0, 1}, {Op::remove, true, 2, 3}, {Op::get, true, 4, 5}},
       false},
      {"two removes cannot both succeed on one insert",
       {{Op::insert, true, 0, 1}, {Op::remove, true, 2, 5}, {Op::remove, true, 3, 4}},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_history::linearizable(c.events), c.legal) << c.name;
  }
}

}  // namespace
