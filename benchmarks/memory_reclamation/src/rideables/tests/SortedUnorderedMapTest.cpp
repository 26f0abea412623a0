// Unit tests of the tracker-based hash map and list: configuration, the
// factories, sequential semantics under every scheme, deterministic cases of
// logical deletion, and two threads removing one key.
#include <string>
#include <utility>
#include <vector>

#include "LinkList.hpp"
#include "MapConfig.hpp"
#include "SortedUnorderedMap.hpp"
#include "TrackerMapSchemes.hpp"

namespace {

using namespace tracker_maps_test;
using map_test::IntMap;
// What the factories return, under either tracker front.
using HashMap = TrackerHashMap<int, int>;

// Access to the internals, for the deterministic cases.
template <class V, template <class> class Tracker = MemoryTracker>
class HashProbe : public SortedUnorderedMap<int, V, Tracker> {
  using Base = SortedUnorderedMap<int, V, Tracker>;

 public:
  using Base::Base;
  using typename Base::Node;
  Node* head(size_t b) { return this->bucket[b].ptr.load(); }
  size_t head_stride() { return this->bucket.stride(); }
  size_t bucket_of(int key) { return this->hash_fn(key) % static_cast<size_t>(this->idxSize); }
  Tracker<Node>* tracker() { return this->memory_tracker; }
  // Sets the deletion mark of n's next link, as remove does (quiescent map).
  void mark(Node* n) { n->next.ptr.store(this->setMk(n->next.ptr.load())); }
  Node* find_raw(int key) {  // quiescent map only
    for (Node* n = this->getPtr(head(bucket_of(key))); n != nullptr;
         n = this->getPtr(n->next.ptr.load())) {
      if (n->key == key) return n;
    }
    return nullptr;
  }
};

// Builds a map under scheme S or skips the test when this build lacks S.
#define BUILD_OR_SKIP(var, expr)                                          \
  auto* var = (expr);                                                     \
  if (var == nullptr) {                                                   \
    GTEST_SKIP() << TypeParam::name << " is not available in this build"; \
  }

template <class S>
class HashMapUnderScheme : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<GlobalTestConfig>> configs;

  GlobalTestConfig* config(int threads = 4) {
    configs.push_back(layout_config<S>(threads));
    return configs.back().get();
  }
  HashMap* hash_map(int buckets, int threads = 4) {
    GlobalTestConfig* g = config(threads);
    g->setEnv("prefill", std::to_string(buckets));
    return build_quietly<HashMap>(
        [](GlobalTestConfig* c) { return SortedUnorderedMapFactory<int, int>().build(c); }, g);
  }
  HashMap* list(int threads = 4) {
    return build_quietly<HashMap>(
        [](GlobalTestConfig* c) { return LinkListFactory<int, int>().build(c); }, config(threads));
  }
  using Probe = HashProbe<int, S::template tracker>;
  Probe* probe(int buckets) {
    return build_quietly<Probe>(
        [buckets](GlobalTestConfig* c) { return new Probe(c, buckets, S::layout); }, config());
  }
};
TYPED_TEST_SUITE(HashMapUnderScheme, HashMapSchemes, SchemeNames);

TYPED_TEST(HashMapUnderScheme, HashMapSemantics) {
  BUILD_OR_SKIP(m, this->hash_map(10));
  map_test::check_unordered_semantics<int>(m);
  map_test::check_bucket_spread<int>(m, 10);
  EXPECT_EQ(m->size(), 0u);
}

TYPED_TEST(HashMapUnderScheme, ListSemantics) {
  BUILD_OR_SKIP(m, this->list());
  map_test::check_unordered_semantics<int>(m);
  map_test::check_bucket_spread<int>(m, 3);
  EXPECT_EQ(m->size(), 0u);
}

// Every thread index of the launch works, the extra thread's (tid ==
// actual_task_num) included, also when that equals task_num (-t 32 or more).
TYPED_TEST(HashMapUnderScheme, EveryThreadIndexOfTheLaunch) {
  for (int threads : {4, 32, 40}) {
    BUILD_OR_SKIP(m, this->hash_map(7, threads));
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
TYPED_TEST(HashMapUnderScheme, InsertAccounting) {
  BUILD_OR_SKIP(m, this->hash_map(4));
  EXPECT_EQ(m->get_allocated(), 0);
  ASSERT_TRUE(m->insert(1, 1, 0));
  EXPECT_EQ(m->get_allocated(), 1);
  ASSERT_FALSE(m->insert(1, 2, 1));
  EXPECT_EQ(m->get_allocated(), 1) << "the node of a failed insert stayed allocated";
  ASSERT_TRUE(m->insert(5, 5, 2));  // same bucket
  EXPECT_EQ(m->get_allocated(), 2);
  // What the workload counts as live: one node per key, each a block of the
  // node and, under the schemes whose row has one, its birth word.
  EXPECT_EQ(m->live_nodes(2), m->get_allocated());
  EXPECT_EQ(m->live_nodes(0), 0);
  const bool birth_word = TypeParam::info.birth_word;
  EXPECT_EQ(m->node_bytes(), static_cast<int64_t>(sizeof(SortedUnorderedMap<int, int>::Node) +
                                                  (birth_word ? sizeof(uint64_t) : 0)));
}

// A node whose unlink failed after it was marked is unlinked and retired by
// the next search that passes it. The mark is set by hand here, as a remover
// that lost the unlinking race would leave it.
TYPED_TEST(HashMapUnderScheme, MarkedNodeIsUnlinkedByTheNextSearch) {
  BUILD_OR_SKIP(m, this->probe(1));
  for (int k : {1, 2, 3}) ASSERT_TRUE(m->insert(k, k, 0));
  auto* node = m->find_raw(2);
  ASSERT_NE(node, nullptr);
  const int64_t allocated_before = m->get_allocated();
  const int64_t retired_before = static_cast<int64_t>(m->tracker()->get_retired_cnt(1));
  m->mark(node);  // logically deleted, still linked

  EXPECT_FALSE(m->get(2, 1).has_value()) << "a marked node is found";
  EXPECT_EQ(m->find_raw(2), nullptr) << "the search did not unlink the marked node";
  const int64_t retired = static_cast<int64_t>(m->tracker()->get_retired_cnt(1)) - retired_before;
  const int64_t freed = allocated_before - m->get_allocated();
  EXPECT_EQ(retired + freed, 1) << "the unlinked node was not retired exactly once";
  if (std::string(TypeParam::name) == "NIL") {
    EXPECT_EQ(freed, 0);
  }
  EXPECT_TRUE(m->get(1, 0).has_value());
  EXPECT_TRUE(m->get(3, 0).has_value());
  EXPECT_FALSE(m->remove(2, 0).has_value());
  EXPECT_TRUE(m->insert(2, 2, 0));
}

// A marked first node is unlinked from the bucket head.
TYPED_TEST(HashMapUnderScheme, MarkedFirstNodeIsUnlinkedFromTheHead) {
  BUILD_OR_SKIP(m, this->probe(2));
  for (int k : {2, 4, 6}) ASSERT_TRUE(m->insert(k, k, 0));
  m->mark(m->find_raw(2));
  EXPECT_FALSE(m->insert(4, 4, 0));  // passes the marked node on its way
  EXPECT_EQ(m->head(0)->key, 4);
  EXPECT_FALSE(m->get(2, 0).has_value());
}

TYPED_TEST(HashMapUnderScheme, TwoThreadsRemoveTheSameKey) {
  BUILD_OR_SKIP(m, this->hash_map(5));
  map_test::check_concurrent_remove_same_key<int>(m, 100);
}

TYPED_TEST(HashMapUnderScheme, TwoThreadsRemoveTheSameKeyFromTheList) {
  BUILD_OR_SKIP(m, this->list());
  map_test::check_concurrent_remove_same_key<int>(m, 100, 2, 3);
}

// ---------------------------------------------------------------------------
// Configuration and factories (scheme-independent)

TEST(SortedUnorderedMap, InterfacesFoundByDynamicCast) {
  auto gtc = scheme_config("NIL", 4);
  gtc->setEnv("prefill", "3");
  Rideable* r = build_quietly<HashMap>(
      [](GlobalTestConfig* c) { return SortedUnorderedMapFactory<int, int>().build(c); },
      gtc.get());
  EXPECT_NE((dynamic_cast<RUnorderedMap<int, int>*>(r)), nullptr);
  EXPECT_NE(dynamic_cast<RetiredMonitorable*>(r), nullptr);
  EXPECT_EQ((dynamic_cast<ROrderedMap<int, int>*>(r)), nullptr);
  RideableFactory* f = new LinkListFactory<int, int>();
  Rideable* l =
      build_quietly<Rideable>([f](GlobalTestConfig* c) { return f->build(c); }, gtc.get());
  EXPECT_NE(dynamic_cast<HashMap*>(l), nullptr);
  delete f;
}

// Under "NIL" removed nodes are retired but never freed, so the live count is
// the number of successful inserts.
TEST(SortedUnorderedMap, NilKeepsEveryInsertedNode) {
  auto gtc = scheme_config("NIL", 4);
  gtc->setEnv("prefill", "3");
  HashMap* m = build_quietly<HashMap>(
      [](GlobalTestConfig* c) { return SortedUnorderedMapFactory<int, int>().build(c); },
      gtc.get());
  ASSERT_NE(m, nullptr);
  int64_t inserts = 0;
  for (int round = 0; round < 3; round++) {
    for (int k = -20; k < 20; k++) inserts += m->insert(k, k, round) ? 1 : 0;
    for (int k = -20; k < 20; k += 2) m->remove(k, round);
    EXPECT_EQ(m->get_allocated(), inserts);
  }
}

TEST(SortedUnorderedMap, PrintsTheEmptyingPeriod) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string out;
  };
  for (const Case& c : {Case{{{"emptyf", "10"}}, "emptyf:10\n"}, Case{{}, "emptyf:30\n"},
                        Case{{{"emptyf", "+7"}, {"epochf", "3"}}, "emptyf:7\n"}}) {
    auto gtc = map_test::make_config(4, c.env);
    gtc->setEnv("tracker", "NIL");
    ::testing::internal::CaptureStdout();
    new SortedUnorderedMap<int, int>(gtc.get(), 4);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
  }
}

// Text that is not a whole number is refused with the key's name; zero or
// negative periods pass unchanged to the scheme, which decides.
TEST(SortedUnorderedMap, RefusesPeriodsThatAreNotNumbers) {
  struct Case {
    std::string key, value, tracker;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"emptyf", "abc", "NIL", true},         {"emptyf", "10x", "NIL", true},
      {"epochf", "1.5", "NIL", true},         {"epochf", " 5", "RCU", true},
      {"emptyf", "99999999999", "NIL", true}, {"emptyf", "0", "NIL", false},
      {"emptyf", "0", "Hazard", true},        {"emptyf", "-1", "HE", true},
      {"epochf", "0", "RCU", true},           {"epochf", "0", "Hazard", false},
  };
  for (const auto& c : cases) {
    auto gtc = map_test::make_config(4, {{c.key, c.value}, {"tracker", c.tracker}});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    bool refused = false;
    try {
      new SortedUnorderedMap<int, int>(gtc.get(), 4);
    } catch (int) {
      refused = true;
    }
    ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, c.refused) << c.key << "=" << c.value << " under " << c.tracker;
    if (refused) {
      EXPECT_NE(err.find("\"" + c.key + "\""), std::string::npos)
          << "message does not name " << c.key << ": " << err;
    }
  }
}

// The hash-map factory takes its bucket count from "prefill" and refuses a
// value that gives no bucket, saying how to set it.
TEST(SortedUnorderedMap, FactoryRefusesPrefillWithoutBuckets) {
  for (const char* bad : {"", "abc", "0", "-3", "12x", "4294967297"}) {
    auto gtc = map_test::make_config(4, {{"tracker", "NIL"}});
    if (*bad != '\0') gtc->setEnv("prefill", bad);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_THROW((SortedUnorderedMapFactory<int, int>().build(gtc.get())), int) << bad;
    ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("-d prefill=<n>"), std::string::npos) << "prefill=" << bad << ": " << err;
  }
  auto gtc = map_test::make_config(4, {{"tracker", "NIL"}, {"prefill", "500"}});
  EXPECT_EQ(bucketCountFromPrefill(gtc.get(), "test"), 500);
  gtc->setEnv("prefill", "+1");
  EXPECT_EQ(bucketCountFromPrefill(gtc.get(), "test"), 1);
  // The list ignores "prefill" altogether.
  gtc->setEnv("prefill", "0");
  HashMap* l = build_quietly<HashMap>(
      [](GlobalTestConfig* c) { return LinkListFactory<int, int>().build(c); }, gtc.get());
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->insert(1, 1, 0));
}

// "buckets" chooses the heads' layout; anything but its two values (or an
// unset key) is refused by the hash-map and the list factory, naming the key.
TEST(SortedUnorderedMap, BucketLayoutSetting) {
  struct Case {
    const char* value;  // nullptr: not set
    bool refused;
    BucketLayout layout;
  };
  const Case cases[] = {{nullptr, false, BucketLayout::padded},
                        {"", false, BucketLayout::padded},
                        {"padded", false, BucketLayout::padded},
                        {"compact", false, BucketLayout::compact},
                        {"Compact", true, {}},
                        {"dense", true, {}},
                        {"1", true, {}},
                        {"compact ", true, {}}};
  for (const Case& c : cases) {
    const std::string shown = c.value ? c.value : "(unset)";
    auto gtc = map_test::make_config(4, {{"tracker", "NIL"}, {"prefill", "3"}});
    if (c.value != nullptr) gtc->setEnv("buckets", c.value);
    if (!c.refused) {
      EXPECT_EQ(bucketLayoutFromConfig(gtc.get(), "test"), c.layout) << shown;
      continue;
    }
    for (auto build :
         {+[](GlobalTestConfig* g) -> Rideable* {
            return SortedUnorderedMapFactory<int, int>().build(g);
          },
          +[](GlobalTestConfig* g) -> Rideable* { return LinkListFactory<int, int>().build(g); }}) {
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      EXPECT_THROW(build(gtc.get()), int) << shown;
      ::testing::internal::GetCapturedStdout();
      std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("the setting \"buckets\""), std::string::npos) << shown << ": " << err;
      EXPECT_NE(err.find("not \"" + shown + "\""), std::string::npos) << shown << ": " << err;
    }
  }
}

// The probe's heads lie as asked: a 128-byte cell each, or 8 bytes apart.
TEST(SortedUnorderedMap, BucketHeadStride) {
  auto gtc = map_test::make_config(4, {{"tracker", "NIL"}});
  for (auto [layout, stride] : {std::pair{BucketLayout::padded, size_t{128}},
                                std::pair{BucketLayout::compact, size_t{8}}}) {
    HashProbe<int>* m = build_quietly<HashProbe<int>>(
        [layout](GlobalTestConfig* c) { return new HashProbe<int>(c, 5, layout); }, gtc.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->head_stride(), stride);
    for (int k = 0; k < 5; k++) EXPECT_EQ(m->head(static_cast<size_t>(k)), nullptr);
  }
}

TEST(SortedUnorderedMap, ConstructorRefusesZeroBuckets) {
  auto gtc = map_test::make_config(4, {{"tracker", "NIL"}});
  ::testing::internal::CaptureStderr();
  EXPECT_THROW((new SortedUnorderedMap<int, int>(gtc.get(), 0)), int);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("bucket count"), std::string::npos);
}

// Keys hash to themselves, sign-extended: -1 in 10 buckets is
// 18446744073709551615 mod 10 = 5.
TEST(SortedUnorderedMap, NegativeKeysAndTheBucketChoice) {
  auto gtc = map_test::make_config(4, {{"tracker", "NIL"}});
  ::testing::internal::CaptureStdout();
  auto* m = new HashProbe<int>(gtc.get(), 10);
  ::testing::internal::GetCapturedStdout();
  struct Case {
    int key;
    size_t bucket;
  };
  for (const Case& c : {Case{-1, 5}, Case{-10, 6}, Case{0, 0}, Case{9, 9}, Case{INT_MIN, 8}}) {
    EXPECT_EQ(m->bucket_of(c.key), c.bucket) << c.key;
    ASSERT_TRUE(m->insert(c.key, c.key, 0));
    ASSERT_NE(m->head(c.bucket), nullptr) << c.key;
    EXPECT_EQ(m->head(c.bucket)->key, c.key);
    ASSERT_TRUE(m->remove(c.key, 0).has_value());
  }
}

// Keys of one bucket stay in increasing order.
TEST(SortedUnorderedMap, BucketsStaySorted) {
  auto gtc = map_test::make_config(4, {{"tracker", "NIL"}});
  ::testing::internal::CaptureStdout();
  auto* m = new HashProbe<int>(gtc.get(), 1);
  ::testing::internal::GetCapturedStdout();
  for (int k : {5, -3, 9, 0, 7, -8, 2}) ASSERT_TRUE(m->insert(k, k, 0));
  std::vector<int> keys;
  for (auto* n = m->head(0); n != nullptr; n = n->next.ptr.load()) keys.push_back(n->key);
  EXPECT_EQ(keys, (std::vector<int>{-8, -3, 0, 2, 5, 7, 9}));
}

}  // namespace
