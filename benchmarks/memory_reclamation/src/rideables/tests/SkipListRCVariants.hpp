// The counted skip lists under test, one per manager of the table
// (rc_maps::ManagerRows), as typed-test parameters, and a friend through
// which tests reach into a list's links to stage interleavings (an inserter
// stalled while it links its node's upper levels).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "RcMapsVariants.hpp"
#include "SkipListRCSS.hpp"

namespace skip_list_rc_test {

using rc_maps_test::Scheme;

// The list over manager M storing V, built through its factory as the
// benchmark builds it, with "range" set when range is non-empty.
template <template <typename> class M, class V>
struct SkipVariant {
  using Map = SkipListRCSS<int, V, M>;
  using Guard = typename Map::guard_t;
  using Factory = SkipListRCSSFactory<int, V, M>;
  static constexpr Scheme scheme = rc_maps_test::scheme_of<M>();
  static constexpr int sentinels = 0;  // the heads are links of the map, not nodes
  static std::string name() { return std::string("SkipList") + rc_maps::kManagerSuffix<M>; }
  // The list over the same manager storing V2 (a node type of its own).
  template <class V2>
  using with_value = SkipVariant<M, V2>;

  static std::unique_ptr<Map> make(GlobalTestConfig* gtc, const std::string& range = "") {
    if (!range.empty()) gtc->setEnv("range", range);
    Factory f;
    Map* m = dynamic_cast<Map*>(f.build(gtc));
    EXPECT_NE(m, nullptr);
    return std::unique_ptr<Map>(m);
  }
};

template <class V, class Rows = rc_maps::ManagerRows>
struct OverManagers;
template <class V, template <typename> class... Ms>
struct OverManagers<V, rc_maps::ManagerList<Ms...>> {
  using types = ::testing::Types<SkipVariant<Ms, V>...>;
};
// The list over every manager of the table.
template <class V>
using SkipVariants = typename OverManagers<V>::types;

struct SkipNames {
  template <class T>
  static std::string GetName(int) {
    return T::name();
  }
};

}  // namespace skip_list_rc_test

// Reaches into a list's links. Only tests use it; every walk opens the
// guard the list's operations open.
template <class Map>
struct SkipListRCTestAccess {
  using Node = typename Map::Node;
  using guard = typename Map::guard_t;
  using marked_rc_ptr = typename Map::marked_rc_ptr;
  using held_ptr = typename Map::held_ptr;

  // The keys of level `level` from its head link, marked nodes included;
  // second: whether the node's link at that level is marked.
  static std::vector<std::pair<int, bool>> levelKeys(Map& m, int level) {
    guard g;
    std::vector<std::pair<int, bool>> keys;
    for (marked_rc_ptr n = m.head[level].load(); n.get() != nullptr;
         n = n.get()->next[level].load()) {
      keys.emplace_back(n.get()->key, n.get()->next[level].get_mark() != 0);
    }
    return keys;
  }
  // A counted reference to key's node at level 0 (null if none).
  static marked_rc_ptr nodeOf(Map& m, int key) {
    guard g;
    for (marked_rc_ptr n = m.head[0].load(); n.get() != nullptr; n = n.get()->next[0].load()) {
      if (n.get()->key == key) return n;
    }
    return marked_rc_ptr();
  }
  // Marks key's node at every level, top down to 0, as a remover does before
  // its search; the node stays linked. True if this call's level-0 mark won.
  static bool markNode(Map& m, int key) {
    marked_rc_ptr n = nodeOf(m, key);
    if (n.get() == nullptr) return false;
    guard g;
    for (int level = n.get()->top - 1; level >= 1; level--) n.get()->next[level].set_mark_bit(1);
    held_ptr succ = n.get()->next[0].get_snapshot();
    return succ.get_mark() == 0 && n.get()->next[0].compare_and_set_mark(succ, 1);
  }
  // Whether node n is reachable at level.
  static bool linkedAt(Map& m, const Node* n, int level) {
    guard g;
    for (marked_rc_ptr p = m.head[level].load(); p.get() != nullptr;
         p = p.get()->next[level].load()) {
      if (p.get() == n) return true;
    }
    return false;
  }

  // The first part of an insert of a node of the given height: linked at
  // level 0 only, as an insert stalled before its upper levels leaves it.
  // The reference returned is the inserter's own.
  template <class V>
  static marked_rc_ptr insertBottom(Map& m, int key, V val, int height) {
    guard g;
    marked_rc_ptr node = marked_rc_ptr::make_shared(key, val, height);
    held_ptr prev, cur, nxt;
    m.find(key, 0, prev, cur, nxt);
    node.get()->next[0].store_non_racy(marked_rc_ptr(cur));
    EXPECT_TRUE(m.linkAt(prev, 0).compare_and_swap(cur, node));
    return node;
  }

  // The inserter resuming: its remaining levels and its last step, as insert
  // runs them, inside the guard the insert opens.
  static void finishInsert(Map& m, const marked_rc_ptr& node) {
    guard g;
    held_ptr prev, cur, nxt;
    m.linkUpperLevels(node, prev, cur, nxt);
    m.unlinkIfRemoved(*node.get(), prev, cur, nxt);
  }

  // An inserter stopped at level 1 between setting its node's own link and
  // linking the node behind its predecessor; then, after `between` has run
  // (the caller's remover), the link behind the predecessor, and its last
  // step if last_step. The caller's guard is open across.
  template <class F>
  static bool lateLinkAtLevelOne(Map& m, const marked_rc_ptr& node, F between, bool last_step) {
    Node* n = node.get();
    held_ptr prev, cur, nxt;
    held_ptr mine = n->next[1].get_snapshot();
    EXPECT_EQ(mine.get_mark(), 0u);
    m.find(n->key, 1, prev, cur, nxt);
    EXPECT_TRUE(n->next[1].compare_and_swap(mine, cur));
    between();
    const bool linked = m.linkAt(prev, 1).compare_and_swap(cur, node);
    if (last_step) m.unlinkIfRemoved(*n, prev, cur, nxt);
    return linked;
  }
};
