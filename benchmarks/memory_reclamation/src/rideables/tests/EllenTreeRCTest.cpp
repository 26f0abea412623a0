// Unit tests of the Ellen et al. tree on counted pointers, typed over every
// manager of the table: sequential semantics and range queries, staged
// interleavings of helping (an update word flagged or marked by hand stands
// for an operation stalled right after that step, and a helper that read a
// record's links before the record was emptied acts on them late), the
// allocation counts falling back after the managers eject (a cycle of counts
// between a record and its nodes would keep every removed node), and a
// stalled reader keeping its leaf.
//
// Runs with NUM_THREADS=2 (a library capacity of 3: the main thread and two
// more), so the managers' thresholds are small: a pass every 30 retirements,
// an epoch every 30 (EBR) or 120 (IBR) allocations of a thread, a Hyaline
// batch handed over at its 7th operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "EllenTreeRCSS.hpp"
#include "RcMapsVariants.hpp"
#include "StallTestSupport.hpp"

template <class Map>
struct EllenTreeRCTestAccess {
  using marked_rc_ptr = typename Map::marked_rc_ptr;
  using guard = typename Map::guard_t;
  using State = typename Map::State;

  // The search path of key as counted references (quiescent tree).
  struct Path {
    marked_rc_ptr gp, p, l;
  };
  static Path pathOf(Map& m, int key) {
    guard g;
    Path path{marked_rc_ptr(), m.rootLink.load(), marked_rc_ptr()};
    path.l = path.p->left.load();
    while (!path.l->leaf) {
      path.gp = path.p;
      path.p = path.l;
      path.l = Map::child(*path.p, !Map::goesLeft(key, *path.p)).load();
    }
    return path;
  }
  static State stateOf(const marked_rc_ptr& node) {
    guard g;
    return Map::stateOf(node->update.load());
  }
  // The record named by node's update word (null if none), without its state.
  static marked_rc_ptr recordOf(const marked_rc_ptr& node) {
    guard g;
    marked_rc_ptr w = node->update.load();
    w.set_mark(Map::kClean);
    return w;
  }
  // Whether all three links of a record are empty.
  static bool emptied(const marked_rc_ptr& op) {
    guard g;
    return !op->left.load() && !op->right.load() && !op->update.load();
  }

  // An insert of key stalled right after its flag: the record and its new
  // nodes, as insert builds them, flagged into the parent.
  static marked_rc_ptr stallInsertAfterFlag(Map& m, int key, int tid) {
    Path path = pathOf(m, key);
    guard g;
    auto& l = *path.l;
    const bool newLeft = Map::goesLeft(key, l);
    marked_rc_ptr leaf = Map::makeLeaf(key, key, -1);
    marked_rc_ptr sibling = Map::makeLeaf(l.key, l.val, l.level);
    const int routing = newLeft ? l.key : key;
    marked_rc_ptr inner = newLeft ? Map::makeInner(routing, l.level, leaf, sibling)
                                  : Map::makeInner(routing, l.level, sibling, leaf);
    marked_rc_ptr op = Map::makeRecord(Map::goesLeft(key, *path.p) ? 0 : 1, path.p, path.l, inner);
    marked_rc_ptr expected = path.p->update.load();
    EXPECT_TRUE(path.p->update.compare_and_swap(expected, Map::withState(op, Map::kIFlag)));
    m.tookFromClean(expected, tid);
    return op;
  }

  // A remove of key stalled after flagging the grandparent, or (mark) after
  // marking the parent too.
  static marked_rc_ptr stallRemove(Map& m, int key, bool mark, int tid) {
    Path path = pathOf(m, key);
    guard g;
    marked_rc_ptr pupdate = path.p->update.load();
    const uint8_t sides = static_cast<uint8_t>((Map::goesLeft(key, *path.gp) ? 0 : 1) |
                                               (Map::goesLeft(key, *path.p) ? 0 : 2));
    marked_rc_ptr op = Map::makeRecord(sides, path.gp, path.p, pupdate);
    marked_rc_ptr gpupdate = path.gp->update.load();
    EXPECT_TRUE(path.gp->update.compare_and_swap(gpupdate, Map::withState(op, Map::kDFlag)));
    m.tookFromClean(gpupdate, tid);
    if (mark) {
      EXPECT_TRUE(path.p->update.compare_and_swap(pupdate, Map::withState(op, Map::kMark)));
      m.tookFromClean(pupdate, tid);
    }
    return op;
  }

  // The records the internal nodes' update words name: how many, how many of
  // them still have links, how many words are not Clean.
  struct Records {
    int64_t kept = 0, full = 0, flagged = 0;
  };
  static Records treeRecords(Map& m) {
    guard g;
    Records out;
    std::vector<marked_rc_ptr> todo{m.rootLink.load()};
    while (!todo.empty()) {
      marked_rc_ptr n = std::move(todo.back());
      todo.pop_back();
      if (n->leaf) continue;
      marked_rc_ptr w = n->update.load();
      if (Map::stateOf(w) != Map::kClean) out.flagged++;
      if (w) {
        out.kept++;
        if (w->left.load() || w->right.load() || w->update.load()) out.full++;
      }
      todo.push_back(n->left.load());
      todo.push_back(n->right.load());
    }
    return out;
  }

  // A helper of an insert that read the record's links (fields) before it
  // stalled, and now acts on them.
  using Fields = typename Map::Fields;
  static Fields readRecord(const marked_rc_ptr& op) {
    guard g;
    Fields f;
    EXPECT_TRUE(Map::readRecord(*op, f)) << "the record was emptied already";
    return f;
  }
  static void helpInsertWith(Map& m, const Fields& f, marked_rc_ptr op, int tid) {
    guard g;
    m.helpInsert(*f.left, f.right, f.update, op, tid);
  }
  static bool helpDeleteWith(Map& m, const Fields& f, marked_rc_ptr op, int tid) {
    guard g;
    return m.helpDelete(*f.left, f.right, f.update, op, tid, false);
  }
  // A helper that read word (state | op) from a node's update word, then
  // stalled, and helps now.
  static void helpWord(Map& m, marked_rc_ptr op, State state, int tid) {
    guard g;
    marked_rc_ptr word = Map::withState(op, state);
    // The helper's own snapshot of the word, as help takes it.
    typename Map::marked_arc_ptr location(word);
    typename Map::marked_snapshot_ptr w = location.get_snapshot();
    m.help(w, tid);
  }
};

// The allocation tests store AllocCanary and the stall test StallCanary, so
// that their node types are used by no other test: the manager's count of
// live blocks starts from the test's own tree.
struct AllocCanary : map_test::CanaryValue {
  using CanaryValue::CanaryValue;
};
struct StallCanary : map_test::CanaryValue {
  using CanaryValue::CanaryValue;
};
template <>
struct map_test::ValueTraits<StallCanary> {
  static StallCanary make(int key) { return StallCanary(key); }
  static bool ok(int key, const StallCanary& v) { return v.intact() && v.key == key; }
};

namespace {

using namespace rc_maps_test;
using map_test::CanaryValue;

template <class V, template <typename> class M>
using TreeOf = EllenTreeRCSS<int, V, M>;

// One variant of the typed suites: the tree over manager M storing V.
template <class V, template <typename> class M>
struct EllenVariant {
  using Map = TreeOf<V, M>;
  using Access = EllenTreeRCTestAccess<Map>;
  static constexpr Scheme scheme = scheme_of<M>();
  static std::unique_ptr<Map> make(GlobalTestConfig* gtc) {
    EllenTreeRCSSFactory<int, V, M> f;
    Map* m = dynamic_cast<Map*>(f.build(gtc));
    EXPECT_NE(m, nullptr);
    return std::unique_ptr<Map>(m);
  }
};

template <class V, class Rows = rc_maps::ManagerRows>
struct EllenOverManagers;
template <class V, template <typename> class... Ms>
struct EllenOverManagers<V, rc_maps::ManagerList<Ms...>> {
  using type = ::testing::Types<EllenVariant<V, Ms>...>;
};

struct EllenNames {
  template <class T>
  static std::string GetName(int) {
    const char* scheme[] = {"RC",      "HP",       "EBR",      "IBR",
                            "Hyaline", "EagerEBR", "EagerIBR", "HPLightFence"};
    return std::string("EllenTree") + scheme[static_cast<int>(T::scheme)];
  }
};

template <class T>
class EllenRCFixture : public ::testing::Test {
 protected:
  using Map = typename T::Map;
  using Access = typename T::Access;
  void SetUp() override {
    gtc_ = map_test::make_config(4);
    map_ = T::make(gtc_.get());
    ASSERT_NE(map_, nullptr);
  }
  Map& m() { return *map_; }
  std::set<int> keys() {
    int len = 0;
    std::set<int> out;
    for (auto& kv : m().rangeQuery(INT_MIN, INT_MAX, len, 0)) out.insert(kv.first);
    return out;
  }
  std::unique_ptr<GlobalTestConfig> gtc_;
  std::unique_ptr<Map> map_;
};

template <class T>
class EllenRC : public EllenRCFixture<T> {};
TYPED_TEST_SUITE(EllenRC, typename EllenOverManagers<int>::type, EllenNames);

// Sentinels of a fresh tree: the root and its two leaves.
constexpr int64_t kSentinels = 3;

TYPED_TEST(EllenRC, InterfacesFoundByDynamicCast) {
  Rideable* r = &this->m();
  EXPECT_NE((dynamic_cast<ROrderedMap<int, int>*>(r)), nullptr);
  EXPECT_NE((dynamic_cast<RStallable<int, int>*>(r)), nullptr);
  EXPECT_NE(dynamic_cast<RNodeAccounting*>(r), nullptr);
}

TYPED_TEST(EllenRC, SequentialSemanticsAndRangeQueries) {
  map_test::check_unordered_semantics<int>(&this->m());
  map_test::check_range_semantics<int>(&this->m());
}

TYPED_TEST(EllenRC, ExtremeKeysAndSizeAfterAKnownHistory) {
  auto& m = this->m();
  for (int k : {0, INT_MAX, INT_MIN, -1}) ASSERT_TRUE(m.insert(k, k, 0)) << k;
  for (int k : {0, INT_MAX, INT_MIN, -1}) ASSERT_EQ(m.get(k, 0), k) << k;
  EXPECT_EQ(m.size(), 4u);
  int len = 0;
  EXPECT_EQ(m.rangeQuery(INT_MIN, INT_MAX, len, 0).size(), 4u);
  EXPECT_EQ(len, 4);
  ASSERT_TRUE(m.remove(-1, 0).has_value());
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(this->keys(), (std::set<int>{INT_MIN, 0, INT_MAX}));
}

TYPED_TEST(EllenRC, ThreadIndexOutsideItsTableIsRefused) {
  ::testing::internal::CaptureStderr();
  EXPECT_ANY_THROW(this->m().insert(1, 1, 33));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("EllenTreeRCSS: thread index 33 is outside 0..32"), std::string::npos) << err;
  EXPECT_TRUE(this->m().insert(1, 1, 32)) << "the launch's extra thread";
}

// Every ended operation leaves its record in a Clean word, emptied: the
// cycle between the record and its nodes is broken when the operation ends,
// and the tree's own count of the records its Clean words keep is exact.
TYPED_TEST(EllenRC, EndedOperationsLeaveTheirRecordsEmpty) {
  auto& m = this->m();
  using Access = typename TestFixture::Access;
  for (int k : {10, 20, 30, 5, 25}) ASSERT_TRUE(m.insert(k, k, 0));
  for (int k : {20, 5}) ASSERT_TRUE(m.remove(k, 0).has_value());
  auto records = Access::treeRecords(m);
  EXPECT_EQ(records.flagged, 0);
  EXPECT_EQ(records.full, 0) << "a record kept its links after its operation ended";
  EXPECT_GT(records.kept, 0) << "unflagging keeps the record in the Clean word";
  EXPECT_EQ(records.kept, m.keptRecords());
  EXPECT_EQ(this->keys(), (std::set<int>{10, 25, 30}));
}

// An insert stalled after its flag: a get does not see it yet; the next
// insert below the same parent finishes it first.
TYPED_TEST(EllenRC, InsertHelpsAFlaggedInsert) {
  auto& m = this->m();
  using Access = typename TestFixture::Access;
  for (int k : {10, 20}) ASSERT_TRUE(m.insert(k, k, 0));
  auto op = Access::stallInsertAfterFlag(m, 15, 0);
  EXPECT_FALSE(m.get(15, 0).has_value());
  EXPECT_TRUE(m.insert(16, 16, 1));
  EXPECT_EQ(this->keys(), (std::set<int>{10, 15, 16, 20}));
  EXPECT_TRUE(Access::emptied(op)) << "the helper's unflag emptied the record";
}

// A helper of an insert read the record's links, then stalled; the insert
// ended, its record was emptied and its key removed. The helper's late swing
// finds no link to swing (the replaced leaf left the tree for good, and the
// helper's count keeps its address from being reused) and its late unflag
// fails: nothing is linked in again.
TYPED_TEST(EllenRC, LateHelperOfAnEmptiedInsertLinksNothingAgain) {
  auto& m = this->m();
  using Access = typename TestFixture::Access;
  for (int k : {10, 20}) ASSERT_TRUE(m.insert(k, k, 0));
  auto op = Access::stallInsertAfterFlag(m, 15, 0);
  auto fields = Access::readRecord(op);
  Access::helpWord(m, op, TestFixture::Map::kIFlag, 1);  // the first helper ends the insert
  ASSERT_TRUE(Access::emptied(op));
  ASSERT_EQ(this->keys(), (std::set<int>{10, 15, 20}));
  ASSERT_TRUE(m.remove(15, 0).has_value());
  const int64_t kept = m.keptRecords();
  Access::helpInsertWith(m, fields, op, 2);  // the late one
  EXPECT_EQ(this->keys(), (std::set<int>{10, 20}));
  EXPECT_FALSE(m.get(15, 0).has_value());
  EXPECT_EQ(m.keptRecords(), kept) << "a late unflag succeeded";
  // A helper that reads the word only now finds the record emptied: nothing.
  Access::helpWord(m, op, TestFixture::Map::kIFlag, 2);
  EXPECT_EQ(this->keys(), (std::set<int>{10, 20}));
}

// A remove stalled after flagging its grandparent: another remove helps it
// to its end first; a late helper of it (links read before) then marks
// nothing, since the parent's word it compares with never comes back.
TYPED_TEST(EllenRC, RemoveHelpsAFlaggedRemoveAndALateHelperMarksNothing) {
  auto& m = this->m();
  using Access = typename TestFixture::Access;
  for (int k : {10, 20, 30, 40}) ASSERT_TRUE(m.insert(k, k, 0));
  auto op = Access::stallRemove(m, 30, false, 0);
  auto fields = Access::readRecord(op);
  EXPECT_TRUE(m.remove(40, 1).has_value());
  EXPECT_EQ(this->keys(), (std::set<int>{10, 20}));
  EXPECT_TRUE(Access::emptied(op));
  // The late helper finds the parent marked by op (the remove it helps was
  // linearised): it reports the mark and changes nothing.
  EXPECT_TRUE(Access::helpDeleteWith(m, fields, op, 2));
  EXPECT_EQ(this->keys(), (std::set<int>{10, 20}));
  EXPECT_TRUE(m.insert(30, 30, 2));
  EXPECT_EQ(this->keys(), (std::set<int>{10, 20, 30}));
}

// A remove stalled after flagging its grandparent, whose parent is then
// flagged by an insert: the remove cannot mark, and backs off. A late helper
// of the remove (links read before) marks nothing afterwards: the parent's
// word the remove saw never comes back.
TYPED_TEST(EllenRC, LateHelperOfABackedOffRemoveMarksNothing) {
  auto& m = this->m();
  using Access = typename TestFixture::Access;
  for (int k : {10, 20, 30}) ASSERT_TRUE(m.insert(k, k, 0));
  auto parent = Access::pathOf(m, 20).p;
  auto op = Access::stallRemove(m, 20, false, 0);
  auto fields = Access::readRecord(op);
  ASSERT_EQ(Access::pathOf(m, 25).p, parent) << "25 lands below 20's parent";
  auto iop = Access::stallInsertAfterFlag(m, 25, 0);
  EXPECT_TRUE(m.remove(20, 1).has_value()) << "helps the remove back off and the insert end";
  EXPECT_EQ(this->keys(), (std::set<int>{10, 25, 30}));
  EXPECT_TRUE(Access::emptied(op));
  EXPECT_TRUE(Access::emptied(iop));
  EXPECT_FALSE(Access::helpDeleteWith(m, fields, op, 2));
  EXPECT_EQ(this->keys(), (std::set<int>{10, 25, 30}));
  EXPECT_TRUE(m.remove(25, 2).has_value());
  EXPECT_EQ(this->keys(), (std::set<int>{10, 30}));
}

// A remove stalled after its mark is linearised: a second remove of the key
// finds nothing after helping it, and a get answers as the remove left it.
TYPED_TEST(EllenRC, SecondRemoverOfAMarkedLeafFindsNothing) {
  auto& m = this->m();
  using Access = typename TestFixture::Access;
  for (int k : {10, 20, 30}) ASSERT_TRUE(m.insert(k, k, 0));
  auto op = Access::stallRemove(m, 20, true, 0);
  EXPECT_TRUE(m.get(30, 1).has_value());
  EXPECT_FALSE(m.remove(20, 1).has_value());
  EXPECT_TRUE(Access::emptied(op));
  EXPECT_EQ(this->keys(), (std::set<int>{10, 30}));
  EXPECT_TRUE(m.insert(20, 20, 1));
  EXPECT_EQ(this->keys(), (std::set<int>{10, 20, 30}));
}

// ---------------------------------------------------------------------------
// Allocation counts
//
// The bound after the removes and the further operations, in blocks above
// the live tree (live_nodes), with n = 3 library threads and a pass
// threshold T = 30: what two pass thresholds plus two epochs' worth of one
// thread's allocations (or two batches) can hold back, as for the other
// counted maps, doubled: a remove here lets go of a record as well as two
// nodes, and an insert of a leaf and a record.

template <class T>
class EllenRCAllocated : public EllenRCFixture<T> {
 protected:
  static int64_t bound() {
    const int64_t n = static_cast<int64_t>(orbel::utils::num_threads());
    const int64_t pass = std::max<int64_t>(30, 2 * n);
    switch (T::scheme) {
      case Scheme::ebr:
        return 2 * (2 * pass + 2 * 10 * n);
      case Scheme::ibr:
        return 2 * (2 * pass + 2 * 40 * n);
      case Scheme::hyaline:
        return 2 * (2 * pass + 2 * (2 * n + 1));
      default:
        return 2 * (2 * pass);
    }
  }
  void churn(typename T::Map& m, int cycles, int& next_key) {
    for (int i = 0; i < cycles; i++, next_key++) {
      ASSERT_TRUE(m.insert(next_key, AllocCanary(next_key), 0));
      ASSERT_TRUE(m.remove(next_key, 0).has_value());
    }
  }
};
template <class T>
class EllenRCAllocatedTyped : public EllenRCAllocated<T> {};
TYPED_TEST_SUITE(EllenRCAllocatedTyped, typename EllenOverManagers<AllocCanary>::type, EllenNames);

TYPED_TEST(EllenRCAllocatedTyped, FallsBackAfterABurstOfRemoves) {
  auto& m = this->m();
  ASSERT_EQ(m.get_allocated(), kSentinels) << "a fresh tree";
  EXPECT_EQ(m.live_nodes(0), kSentinels);
  const int n = 1000, keep = 100;
  std::vector<int> keys;
  for (int k = 0; k < n; k++) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
  for (int k : keys) ASSERT_TRUE(m.insert(k, AllocCanary(k), 0));
  // Inserts let go of the replaced leaves and the records the Clean words
  // no longer keep, which the managers may still defer.
  EXPECT_GE(m.get_allocated(), m.live_nodes(n));
  EXPECT_GT(m.keptRecords(), 0);
  EXPECT_LE(m.keptRecords(), n + 1) << "at most one emptied record per internal node";
  EXPECT_EQ(m.keptRecords(), TypeParam::Access::treeRecords(m).kept)
      << "the tree's count of the records its Clean words keep";
  EXPECT_EQ(m.node_bytes(), static_cast<int64_t>(TypeParam::Map::manager_t::block_bytes()));

  // A reader pins one key's leaf, then the burst removes it with 899 others.
  typename TypeParam::Map::marked_rc_ptr pinned = TypeParam::Access::pathOf(m, keys[keep]).l;
  ASSERT_TRUE(pinned);
  for (int i = keep; i < n; i++) ASSERT_TRUE(m.remove(keys[i], 0).has_value());
  int next_key = 1000000;
  this->churn(m, 3000, next_key);
  EXPECT_GE(m.get_allocated(), m.live_nodes(keep) + 1) << "a pinned removed leaf";
  EXPECT_TRUE(pinned->val.intact());
  EXPECT_EQ(pinned->val.key, keys[keep]);

  pinned.clear();
  this->churn(m, 3000, next_key);
  const int64_t extra = m.get_allocated() - m.live_nodes(keep);
  std::printf("[ %s ] blocks above the live tree: %lld (bound %lld, records kept %lld)\n",
              EllenNames::GetName<TypeParam>(0).c_str(), static_cast<long long>(extra),
              static_cast<long long>(this->bound()), static_cast<long long>(m.keptRecords()));
  EXPECT_GE(extra, 0);
  EXPECT_LE(extra, this->bound()) << "removed nodes or records are kept alive";
  EXPECT_EQ(m.size(), static_cast<uint64_t>(keep));
  for (int i = 0; i < keep; i++) {
    auto v = m.get(keys[i], 0);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->intact());
  }
  // Emptied, the tree goes back to its sentinels and the records its Clean
  // words keep.
  for (int i = 0; i < keep; i++) ASSERT_TRUE(m.remove(keys[i], 0).has_value());
  this->churn(m, 3000, next_key);
  EXPECT_LE(m.get_allocated() - m.live_nodes(0), this->bound());
  EXPECT_LE(m.keptRecords(), 2) << "the root and the internal node of the churn's last key";
  EXPECT_EQ(m.keptRecords(), TypeParam::Access::treeRecords(m).kept);
}

// ---------------------------------------------------------------------------
// A stalled reader

template <class T>
class EllenRCStall : public EllenRCFixture<T> {};
TYPED_TEST_SUITE(EllenRCStall, typename EllenOverManagers<StallCanary>::type, EllenNames);

// Pairs of insert and remove run while the reader stalls, and again after.
constexpr int kChurn = 2000;

TYPED_TEST(EllenRCStall, StalledGetAnswersAsGet) {
  stall_test::check_hold_without_nodes<StallCanary>(this->m(), 0);
  stall_test::check_matches_get<StallCanary>(this->m(), 0);
}

// The reader holds the leaf of key 1 (and the node above it) when the key is
// removed: its lookup finishes with the leaf's live value. Under the epoch
// and Hyaline managers it holds back every block let go meanwhile (each pair
// lets go of two nodes and two records); under slots and intervals the
// number held back stays bounded.
TYPED_TEST(EllenRCStall, ReaderKeepsItsLeaf) {
  auto& m = this->m();
  ASSERT_TRUE(m.insert(1, StallCanary(1), 1));
  auto o = stall_test::run_stalled_lookup<StallCanary>(m, 1, kChurn, 0, 1);
  EXPECT_TRUE(o.held_once);
  ASSERT_TRUE(o.got.has_value()) << "the lookup linearised before the removal lost its key";
  EXPECT_TRUE(o.got->intact()) << "the leaf was destroyed under the reader";
  EXPECT_EQ(o.got->key, 1);
  EXPECT_FALSE(m.get(1, 1).has_value());
  const int64_t grown = o.during - o.before;
  const int64_t left = o.after - o.before;
  std::printf("[ %s ] allocated before %lld, stalled +%lld, after +%lld\n",
              EllenNames::GetName<TypeParam>(0).c_str(), static_cast<long long>(o.before),
              static_cast<long long>(grown), static_cast<long long>(left));
  if (TypeParam::scheme == Scheme::ebr || TypeParam::scheme == Scheme::hyaline) {
    EXPECT_GE(grown, 2 * kChurn) << "blocks let go during the stall were freed";
  } else {
    EXPECT_LE(grown, kChurn / 2) << "the stalled reader held back an unbounded number";
  }
  EXPECT_LE(left, kChurn / 2) << "the held blocks were not let go after the reader left";
}

}  // namespace
