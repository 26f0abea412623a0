// The reference-counted maps under test, as typed-test parameters, and a
// friend through which tests reach into a map's links to stage interleavings
// (a remover stalled after its logical deletion, a node pinned by a reader).
//
// A variant is one map class built the way the benchmark builds it: a hash map
// through its factory with "prefill" = kBuckets, a list through its list
// factory, a tree through its factory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "MapTestSupport.hpp"
#include "NatarajanTreeRC.hpp"
#include "NatarajanTreeRCSS.hpp"
#include "SlotFence.hpp"
#include "SortedUnorderedMapRC.hpp"
#include "SortedUnorderedMapRCSS.hpp"
#include "TestConfig.hpp"
#include "orbel/internal/epoch_tracker.hpp"
#include "orbel/internal/hyaline_tracker.hpp"
#include "orbel/internal/smr/acquire_retire.hpp"
#include "orbel/internal/smr/acquire_retire_ebr.hpp"
#include "orbel/internal/smr/acquire_retire_hyaline.hpp"
#include "orbel/internal/smr/acquire_retire_ibr.hpp"
#include "orbel/internal/utils.hpp"

namespace rc_maps_test {

using orbel::internal::acquire_retire;
using orbel::internal::acquire_retire_ebr;
using orbel::internal::acquire_retire_hyaline;
using orbel::internal::acquire_retire_ibr;

// Buckets of the hash-map variants: few enough that buckets hold several
// keys of a small key range, and 10 so that key -1 falls into bucket 5.
inline constexpr int kBuckets = 10;

enum class Shape { hash, list, tree };

// Manager families, for the allocation bounds. The eager ones advance the
// epoch at every num_threads() allocations of a thread instead of every 10 or
// 40 times that, so nodes are freed soon after their removal and a reader
// that is not protected meets a freed node far more often.
enum class Scheme { counted, slots, ebr, ibr, hyaline, ebr_eager, ibr_eager, slots_asymmetric };

template <class T>
using acquire_retire_ebr_eager = acquire_retire_ebr<T, 1>;
template <class T>
using acquire_retire_ibr_eager = acquire_retire_ibr<T, 1>;

}  // namespace rc_maps_test

// The eager managers are the epoch and interval managers with another
// period: their maps carry those managers' names.
template <>
struct rc_maps::ManagerRow<rc_maps_test::acquire_retire_ebr_eager>
    : rc_maps::ManagerRow<orbel::internal::acquire_retire_ebr> {};
template <>
struct rc_maps::ManagerRow<rc_maps_test::acquire_retire_ibr_eager>
    : rc_maps::ManagerRow<orbel::internal::acquire_retire_ibr> {};

namespace rc_maps_test {

// G: the guard the map opens around its operations (void for the counted
// classes, which take none). L: the bucket-head layout a hash map is built
// with (through "buckets", as the benchmark builds it). Scheme
// slots_asymmetric: built with "fence" = "asymmetric".
template <class MapT, class FactoryT, Shape S, Scheme M, class G = void,
          BucketLayout L = BucketLayout::padded>
struct Variant {
  using Map = MapT;
  using Guard = G;
  using Factory = FactoryT;
  static constexpr Shape shape = S;
  static constexpr Scheme scheme = M;
  static constexpr BucketLayout layout = L;
  static constexpr bool ordered = S == Shape::tree;
  // Nodes a fresh map allocates: the tree's five sentinels.
  static constexpr int sentinels = S == Shape::tree ? 5 : 0;

  static std::unique_ptr<Map> make(GlobalTestConfig* gtc) {
    if (S == Shape::hash) gtc->setEnv("prefill", std::to_string(kBuckets));
    if (L == BucketLayout::compact) gtc->setEnv("buckets", "compact");
    if (M == Scheme::slots_asymmetric) gtc->setEnv("fence", "asymmetric");
    FactoryT f;
    Rideable* r = f.build(gtc);
    Map* m = dynamic_cast<Map*>(r);
    EXPECT_NE(m, nullptr);
    return std::unique_ptr<Map>(m);
  }
};

template <class V>
using HashRC = SortedUnorderedMapRC<int, V>;
template <class V, template <typename> class M>
using HashSS = SortedUnorderedMapRCSS<int, V, M>;
template <class V>
using TreeRC = NatarajanTreeRC<int, V>;
template <class V, template <typename> class M>
using TreeSS = NatarajanTreeRCSS<int, V, M>;

// The snapshot class of each shape over manager M, with the factory that
// builds it.
template <class V, template <typename> class M, Shape S>
struct SnapshotShape;
template <class V, template <typename> class M>
struct SnapshotShape<V, M, Shape::hash> {
  using Map = HashSS<V, M>;
  using Factory = SortedUnorderedMapRCSSFactory<int, V, M>;
};
template <class V, template <typename> class M>
struct SnapshotShape<V, M, Shape::list> {
  using Map = HashSS<V, M>;
  using Factory = LinkListRCSSFactory<int, V, M>;
};
template <class V, template <typename> class M>
struct SnapshotShape<V, M, Shape::tree> {
  using Map = TreeSS<V, M>;
  using Factory = NatarajanTreeRCSSFactory<int, V, M>;
};

// The snapshot maps open their manager's own guard; the tests open it too.
template <class V, template <typename> class M, Shape Sh, Scheme S,
          BucketLayout L = BucketLayout::padded>
using SSVariant =
    Variant<typename SnapshotShape<V, M, Sh>::Map, typename SnapshotShape<V, M, Sh>::Factory, Sh, S,
            typename SnapshotShape<V, M, Sh>::Map::guard_t, L>;
template <class V, template <typename> class M, Scheme S, BucketLayout L = BucketLayout::padded>
using HashSSVariant = SSVariant<V, M, Shape::hash, S, L>;
template <class V, template <typename> class M, Scheme S>
using ListSSVariant = SSVariant<V, M, Shape::list, S>;
template <class V, template <typename> class M, Scheme S>
using TreeSSVariant = SSVariant<V, M, Shape::tree, S>;

// The snapshot class over manager M as hash map, list and tree.
template <class V, template <typename> class M, Scheme S>
using SSShapes =
    ::testing::Types<HashSSVariant<V, M, S>, ListSSVariant<V, M, S>, TreeSSVariant<V, M, S>>;

template <class... A, class... B>
auto concatTypes(::testing::Types<A...>, ::testing::Types<B...>) -> ::testing::Types<A..., B...>;

// A manager outside the table has no name: a map over it does not compile
// instead of taking the plain counted map's name. The light-fence slot
// manager is such a manager (its maps are named after the default one's).
template <template <typename> class M>
concept NamedManager = requires {
  rc_maps::ManagerRow<M>::suffix;
};
static_assert(NamedManager<acquire_retire> && NamedManager<acquire_retire_ebr_eager>);
static_assert(!NamedManager<rc_maps::acquire_retire_asymmetric>,
              "a manager without a row of the table has a suffix");

// The tag of a manager of the table (rc_maps::ManagerRows) for the tests'
// bounds and names. A manager added to the table needs its tag here, and
// the tests' expectations of it: until then this does not compile.
template <template <typename> class M>
constexpr Scheme scheme_of() {
  constexpr std::string_view suffix = rc_maps::kManagerSuffix<M>;
  static_assert(suffix == "RCHP" || suffix == "RCEBR" || suffix == "RCIBR" || suffix == "RCHyaline",
                "a manager of the table has no tag in the tests");
  if (suffix == "RCHP") return Scheme::slots;
  if (suffix == "RCEBR") return Scheme::ebr;
  if (suffix == "RCIBR") return Scheme::ibr;
  return Scheme::hyaline;
}

// The counted class and the snapshot class over every manager of the table,
// as hash map (heads laid out as L), list and tree; and the snapshot
// classes alone.
template <class V, BucketLayout L, class Rows = rc_maps::ManagerRows>
struct OverManagers;
template <class V, BucketLayout L, template <typename> class... Ms>
struct OverManagers<V, L, rc_maps::ManagerList<Ms...>> {
  using hash_ss = ::testing::Types<HashSSVariant<V, Ms, scheme_of<Ms>(), L>...>;
  using list_ss = ::testing::Types<ListSSVariant<V, Ms, scheme_of<Ms>()>...>;
  using tree_ss = ::testing::Types<TreeSSVariant<V, Ms, scheme_of<Ms>()>...>;
  using hash = ::testing::Types<Variant<HashRC<V>, SortedUnorderedMapRCFactory<int, V>, Shape::hash,
                                        Scheme::counted, void, L>,
                                HashSSVariant<V, Ms, scheme_of<Ms>(), L>...>;
  using list =
      ::testing::Types<Variant<HashRC<V>, LinkListRCFactory<int, V>, Shape::list, Scheme::counted>,
                       ListSSVariant<V, Ms, scheme_of<Ms>()>...>;
  using tree = ::testing::Types<
      Variant<TreeRC<V>, NatarajanTreeRCFactory<int, V>, Shape::tree, Scheme::counted>,
      TreeSSVariant<V, Ms, scheme_of<Ms>()>...>;
};

template <class V>
using ListVariants = typename OverManagers<V, BucketLayout::padded>::list;

// The hash-map classes with their heads laid out as L.
template <class V, BucketLayout L>
using HashVariants = typename OverManagers<V, L>::hash;

// Compact bucket heads under a counted and a snapshot read: the heads are
// reached the same way under every manager, so two classes cover the layout.
template <class V>
using CompactHashVariants =
    ::testing::Types<Variant<HashRC<V>, SortedUnorderedMapRCFactory<int, V>, Shape::hash,
                             Scheme::counted, void, BucketLayout::compact>,
                     HashSSVariant<V, acquire_retire_ebr, Scheme::ebr, BucketLayout::compact>>;

// The five hash-map classes, the same five as lists, and two hash maps with
// compact bucket heads. The lists and the compact maps may store other value
// types VL and VC, so that their node types (and the per-type counts of live
// nodes) differ from the padded hash maps'.
template <class V, class VL = V, class VC = V>
using UnorderedVariants =
    decltype(concatTypes(concatTypes(HashVariants<V, BucketLayout::padded>(), ListVariants<VL>()),
                         CompactHashVariants<VC>()));

template <class V>
using TreeVariants = typename OverManagers<V, BucketLayout::padded>::tree;

// The snapshot classes over every manager, as hash map, list and tree.
template <class V>
using SnapshotVariants =
    decltype(concatTypes(concatTypes(typename OverManagers<V, BucketLayout::padded>::hash_ss(),
                                     typename OverManagers<V, BucketLayout::padded>::list_ss()),
                         typename OverManagers<V, BucketLayout::padded>::tree_ss()));

// The epoch and interval managers with eager epochs, as hash map, list and
// tree.
template <class V>
using EagerVariants =
    decltype(concatTypes(SSShapes<V, acquire_retire_ebr_eager, Scheme::ebr_eager>(),
                         SSShapes<V, acquire_retire_ibr_eager, Scheme::ibr_eager>()));

// The snapshot classes over the light-fence slot manager, as the factories
// build them with "fence" = "asymmetric": under ThreadSanitizer they build
// the symmetric manager instead.
template <class V, Shape Sh>
using LightFenceVariant = Variant<
    std::conditional_t<orbel::fence::asymmetric_fence::kSeenBySanitizer,
                       typename SnapshotShape<V, rc_maps::acquire_retire_asymmetric, Sh>::Map,
                       typename SnapshotShape<V, acquire_retire, Sh>::Map>,
    typename SnapshotShape<V, acquire_retire, Sh>::Factory, Sh, Scheme::slots_asymmetric,
    orbel::empty_guard>;
template <class V>
using LightFenceVariants =
    ::testing::Types<LightFenceVariant<V, Shape::hash>, LightFenceVariant<V, Shape::list>,
                     LightFenceVariant<V, Shape::tree>>;

// The nodes a quiescent map may still hold back above its live ones after a
// burst of removes and further operations on one thread, under manager
// family s, with n = num_threads() library threads and a pass threshold
// T = max(30, 2n) retirements: two pass thresholds plus two epochs' worth of
// one thread's allocations (or two Hyaline batches). RcMapsTest.cpp's
// allocation tests give the values at NUM_THREADS=2.
inline int64_t held_back_bound(Scheme s) {
  const int64_t n = static_cast<int64_t>(orbel::utils::num_threads());
  const int64_t pass = std::max<int64_t>(30, 2 * n);
  switch (s) {
    case Scheme::ebr:
      return 2 * pass + 2 * 10 * n;
    case Scheme::ibr:
      return 2 * pass + 2 * 40 * n;
    case Scheme::hyaline:
      return 2 * pass + 2 * (2 * n + 1);
    default:
      return 2 * pass;
  }
}

// Readable typed-test names: the factory and the scheme.
struct VariantNames {
  template <class T>
  static std::string GetName(int) {
    std::string shape = T::shape == Shape::hash   ? "Hash"
                        : T::shape == Shape::list ? "List"
                                                  : "Tree";
    const char* scheme[] = {"RC",      "HP",       "EBR",      "IBR",
                            "Hyaline", "EagerEBR", "EagerIBR", "HPLightFence"};
    return shape + scheme[static_cast<int>(T::scheme)] +
           (T::layout == BucketLayout::compact ? "Compact" : "");
  }
};

}  // namespace rc_maps_test

// Reaches into a map's links. Only tests use it. Every walk opens the guard
// the map's operations open (none for the plain counted maps), as a reader
// of the links must.
template <class Map>
struct RcMapTestAccess {
  using marked_rc_ptr = typename Map::marked_rc_ptr;
  using guard = typename decltype([] {
    if constexpr (requires { typename Map::guard_t; })
      return std::type_identity<typename Map::guard_t>();
    else
      return std::type_identity<orbel::empty_guard>();
  }())::type;

  // Hash maps and lists.
  static int buckets(Map& m) { return m.idxSize; }
  // Bytes between neighbouring bucket heads: the layout the map was built with.
  static size_t headStride(Map& m) { return m.bucket.stride(); }
  static uint64_t bucketOf(Map& m, int key) { return m.bucketOf(key); }
  // Keys of bucket i from head to tail, marked nodes included.
  static std::vector<int> bucketKeys(Map& m, int i) {
    guard g;
    std::vector<int> keys;
    for (marked_rc_ptr n = m.bucket[i].load(); n.get() != nullptr; n = n.get()->next.load()) {
      keys.push_back(n.get()->key);
    }
    return keys;
  }
  // A counted reference to the node of key in its bucket (null if none).
  static marked_rc_ptr hashNode(Map& m, int key) {
    guard g;
    for (marked_rc_ptr n = m.bucket[m.bucketOf(key)].load(); n.get() != nullptr;
         n = n.get()->next.load()) {
      if (n.get()->key == key) return n;
    }
    return marked_rc_ptr();
  }
  // Sets the deletion mark of key's node, as a remover does before it is
  // preempted; the node stays linked. True if the mark was set.
  static bool markHashNode(Map& m, int key) {
    guard g;
    marked_rc_ptr n = hashNode(m, key);
    if (n.get() == nullptr) return false;
    marked_rc_ptr nxt = n.get()->next.load();
    nxt.set_mark(0);
    return n.get()->next.compare_and_set_mark(nxt, 1);
  }

  // A snapshot of key's node, taken the way a search takes them (inside the
  // caller's guard): the hash map's node, or the tree's leaf. Null if absent.
  template <class M2>
  static typename M2::marked_snapshot_ptr snapshotOf(M2& m, int key) {
    using Snap = typename M2::marked_snapshot_ptr;
    if constexpr (requires { m.bucket; }) {
      Snap cur = m.bucket[m.bucketOf(key)].get_snapshot();
      while (cur.get() != nullptr && cur.get()->key != key) {
        Snap nxt = cur.get()->next.get_snapshot();
        cur = std::move(nxt);
      }
      return cur;
    } else {
      Snap cur = m.s.get_snapshot();
      Snap nxt = cur.get()->left.get_snapshot();
      while (nxt.get() != nullptr) {
        cur = std::move(nxt);
        auto* c = cur.get();
        nxt = (c->level > -1 || key < c->key) ? c->left.get_snapshot() : c->right.get_snapshot();
      }
      if (cur.get()->level != -1 || cur.get()->key != key) return Snap();
      return cur;
    }
  }

  // Trees. The leaf of key and the link to it from its parent, walking down
  // from the second sentinel like a search does.
  template <class F>
  static bool withTreeLeafLink(Map& m, int key, F f) {
    guard g;
    marked_rc_ptr parent = m.s.load();
    parent.set_mark(0);
    if (!parent.get()) return false;
    auto* link = &parent.get()->left;
    marked_rc_ptr cur = link->load();
    cur.set_mark(0);
    while (auto* c = cur.get()) {
      if (!c->left.load()) break;  // cur is a leaf
      bool goLeft = c->level > -1 || key < c->key;
      parent = std::move(cur);
      link = goLeft ? &parent.get()->left : &parent.get()->right;
      cur = link->load();
      cur.set_mark(0);
    }
    if (cur.get() == nullptr || cur.get()->level != -1 || cur.get()->key != key) return false;
    return f(*link, cur);
  }
  // Flags the edge to key's leaf, as a remover does before it is preempted.
  static bool flagTreeLeaf(Map& m, int key) {
    return withTreeLeafLink(m, key, [&](auto& link, marked_rc_ptr& leaf) {
      return link.compare_and_set_mark(leaf, m.FLAG);
    });
  }
  // A remover's pass after its own splice failed, for the leaf it flagged
  // (held by the caller), inside the guard remove opens.
  template <class P>
  static bool finishRemoval(Map& m, int key, const P& flagged_leaf, int tid) {
    guard g;
    bool done = m.finishRemoval(key, flagged_leaf.get(), tid);
    Map::clearSeekRecord(m.recordOf(tid));
    return done;
  }
  // Whether the edge to key's leaf is flagged.
  static bool treeLeafFlagged(Map& m, int key) {
    return withTreeLeafLink(
        m, key, [&](auto& link, marked_rc_ptr&) { return (link.load().get_mark() & m.FLAG) != 0; });
  }
  // A counted reference to key's leaf (null if absent).
  static marked_rc_ptr treeLeaf(Map& m, int key) {
    marked_rc_ptr res;
    withTreeLeafLink(m, key, [&](auto&, marked_rc_ptr& leaf) {
      res = leaf;
      return true;
    });
    return res;
  }
};
