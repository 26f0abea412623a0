// SkipListRCSS: the lock-free skip list of SkipList.hpp (after Herlihy, Lev,
// Luchangco and Shavit) on counted links, whose searches read through
// snapshot pointers.
//
// Algorithm: as in SkipList.hpp. Every node carries a tower of `top` counted
// links, one per level it belongs to; level 0 holds every key in order, each
// level above a random subset of the level below. Mark 1 on a node's link at
// level i marks the node as deleted at level i; a marked link never changes
// again. The map holds a head link per level (no head node). An insert links
// its node at level 0 (its linearisation point), then level by level upwards,
// one search per level. A removal marks the node's links from the top down to
// level 1, then level 0; the thread whose level-0 mark lands owns the removal
// (its linearisation point) and searches once more, which unlinks the node
// from every level. The updates' search (find) unlinks every marked node it
// meets; a failed unlink starts it again from the top.
//
// Lookups and range queries write nothing: they step over marked nodes by
// their frozen links instead of unlinking them (the wait-free search of the
// paper). That is safe here, unlike under the per-pointer trackers: a node
// held by a snapshot is not freed, and its links keep their counts of its
// successors until it is, so every node reached from a held node is alive. A
// node is in the set while its level-0 link is unmarked: a lookup finds key
// when it meets key's node with that link unmarked (at any level, at the
// read of that link), and a range query collects the nodes it meets on level
// 0 whose link is unmarked there. A walk that follows a marked node's frozen
// link goes from a node that was in the list at some time during the walk to
// its successor at that time, so no key present for the whole query is
// skipped.
//
// Memory: every link owns a count of the node it names; nothing is retired.
// A node is freed when its last count goes (the last link to it is unlinked
// or its predecessor freed) and no snapshot of it is left; the decrements are
// deferred by the manager. Two questions the tracker version answers with
// its two-party retire (Node::arrivals there) are answered by the counts:
//  - An inserter still linking the upper levels of its node holds a counted
//    reference to it for its whole insert, so a removal that unlinks the
//    node from the levels linked so far cannot free it, and a link the
//    inserter makes after the removal's search owns a count of its own. Such
//    a late link leaves a marked node reachable at one level; the inserter,
//    when it stops linking, searches once more if the node is marked at level
//    0 by then, which unlinks it (of the remover's search and the inserter's
//    check of the mark, one comes after the other's link or mark).
//  - Counted pointers never free a cycle. Links go from a key to a greater
//    key, or between nodes of one key from an older node to a newer one: a
//    node links at a level only to a node whose link there it saw unmarked,
//    and an older node of the same key was marked at every level before the
//    newer one was linked at level 0. So the links form no cycle, and a
//    marked node, whose links point forward only, is in none.
// Memory held back is bounded by the manager's deferral plus the chains of
// removed nodes that deferred or held nodes still point to.
//
// Cost: a search reads about two links per level, by snapshots (an
// announcement store and two loads, or only a load inside a critical
// section); an insert of a node of height h runs h searches. The height is
// capped by the key range ("range") and skip_list::kMaxLevels; every node's
// block holds kMaxLevels links, the manager's blocks being of one size per
// type.
//
// Users include the header of the manager they instantiate the map with
// (orbel/internal/smr/acquire_retire*.hpp) and of its guard.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "ConcurrentPrimitives.hpp"
#include "HarnessUtils.hpp"
#include "RNodeAccounting.hpp"
#include "ROrderedMap.hpp"
#include "RStallable.hpp"
#include "RcMapReads.hpp"
#include "RetiredMonitorable.hpp"
#include "Rideable.hpp"
#include "SkipList.hpp"
#include "SlotFence.hpp"
#include "StallHold.hpp"
#include "TestConfig.hpp"
#include "orbel/marked_arc_ptr.hpp"

template <class K, class V, template <typename> class memory_manager, class guard_arg = void>
class SkipListRCSS : public ROrderedMap<K, V>,
                     public RetiredMonitorable,
                     public RStallable<K, V>,
                     public RNodeAccounting {
  struct Node;
  using Reads = rc_maps::snapshot_reads<memory_manager, guard_arg>;

 public:
  using manager_t = typename Reads::template manager<Node>;
  // The guard every operation opens.
  using guard_t = typename Reads::template guard<manager_t>;
  using marked_arc_ptr = orbel::marked_arc_ptr<Node, manager_t>;
  using marked_rc_ptr = orbel::marked_rc_ptr<Node, manager_t>;
  using held_ptr = typename Reads::template held<Node, manager_t>;
  using marked_snapshot_ptr = held_ptr;

 private:
  static constexpr uintptr_t kDeleted = 1;  // mark of a node's link: deleted at that level

  struct Node {
    K key;
    V val;
    int top;  // the number of levels the node belongs to, 1 .. kMaxLevels
    // next[i]: the successor at level i (counted), mark 1 the deletion mark
    // at level i. Null until the inserter links level i.
    marked_arc_ptr next[skip_list::kMaxLevels];
    Node(K k, V v, int height) : key(k), val(v), top(height) {}
  };

  // head[i]: the first node of level i; never marked.
  marked_arc_ptr head[skip_list::kMaxLevels];
  const int levels;
  padded<skip_list::HeightStream>* heights;  // heights[tid]: thread tid's own stream
  int streamCount;                           // task_num + 1: the launch's extra thread included
  const char* mapName;

  template <class>
  friend struct SkipListRCTestAccess;

 public:
  // map_name: the rideable as the listing names it (the messages use it).
  SkipListRCSS(GlobalTestConfig* gtc, const char* map_name)
      : RetiredMonitorable(gtc),
        levels(skip_list::levelsForRange(gtc, map_name)),
        heights(nullptr),
        streamCount((gtc != nullptr ? gtc->task_num : 256) + 1),
        mapName(map_name) {
    heights = new padded<skip_list::HeightStream>[streamCount];
    for (int i = 0; i < streamCount; i++) heights[i].ui.seed(static_cast<uint64_t>(i));
  }

  // Frees no node, as the benchmark's other maps: each head link's count is
  // abandoned, so the allocation count of the node type is unchanged and a
  // run does not spend its exit freeing the list. The height streams stay
  // allocated; only the monitoring counters are released.
  ~SkipListRCSS() override {
    for (auto& h : head)
      (void)h.exchange(marked_rc_ptr(nullptr)).release();  // abandoned on purpose
  }

  // The number of levels in use (from the key range).
  int levelCount() const { return levels; }

  std::optional<V> get(K key, int tid) override {
    (void)tid;
    stall_hold::NoHold hold;
    return lookup(key, hold);
  }

  // get, held still (inside the operation's guard) once the search holds its
  // first node below a head link and that node's successor; or at the end of
  // a search that met no node.
  std::optional<V> stalledGet(K key, int tid, const std::function<void()>& hold) override {
    (void)tid;
    stall_hold::HoldOnce once(hold);
    return lookup(key, once);
  }

  std::optional<V> put(K, V, int) override { return {}; }
  std::optional<V> replace(K, V, int) override { return {}; }

  bool insert(K key, V val, int tid) override {
    guard_t guard;
    const int height = streamOf(tid).height(levels);
    // Allocated before the search, so every call allocates exactly one node.
    // This reference keeps the node alive until the insert returns, however
    // soon a remover takes it out.
    marked_rc_ptr node = marked_rc_ptr::make_shared(key, val, height);
    Node* n = found(node);
    held_ptr prev, cur, nxt;
    for (;;) {
      find(key, 0, prev, cur, nxt);
      // A present key: the node was never published and is disposed of
      // through the manager when its reference goes out of scope.
      if (cur && cur->key == key) return false;
      // The node is still private: a plain store; the publishing CAS below
      // (seq_cst) makes it visible with the node. A count stored by an
      // earlier pass is given up by a deferred decrement.
      n->next[0].store_non_racy(marked_rc_ptr(cur));
      // Whole-word CAS on prev's unmarked link to cur: fails if prev was
      // marked or cur unlinked meanwhile. The link takes a count of its own.
      if (linkAt(prev, 0).compare_and_swap(cur, node)) break;
    }
    if (height > 1) {
      linkUpperLevels(node, prev, cur, nxt);
      unlinkIfRemoved(*n, prev, cur, nxt);
    }
    return true;
  }

  std::optional<V> remove(K key, int tid) override {
    (void)tid;
    guard_t guard;
    held_ptr prev, cur, nxt;
    find(key, 0, prev, cur, nxt);
    if (!cur || cur->key != key) return {};
    held_ptr victim = std::move(cur);
    Node* v = found(victim);
    const V val = v->val;  // values never change after construction
    for (int level = v->top - 1; level >= 1; level--) v->next[level].set_mark_bit(1);
    // Level 0 decides: of several removers, the one whose mark lands owns the
    // removal. A remover that finds it marked lost to another one, which
    // removed the key after this thread's search: it answers that the key is
    // absent, as right after the winner's mark. seq_cst read and
    // compare-and-set of the whole word: the mark is the linearisation point.
    for (;;) {
      Reads::read_into(nxt, v->next[0]);
      if (nxt.get_mark() != 0) return {};
      if (v->next[0].compare_and_set_mark(nxt, kDeleted)) break;
    }
    nxt.clear();
    find(key, 0, prev, cur, nxt);  // unlinks the node from every level
    return val;
  }

  // The pairs with keys in [key1, key2], read from level 0 in key order.
  // Keys inserted behind the walk meanwhile are missed, as in any traversal
  // that is not a snapshot; every key returned was in the map at some time
  // during the query.
  std::map<K, V> rangeQuery(K key1, K key2, int& len, int tid) override {
    (void)tid;
    std::map<K, V> res;
    if (key2 < key1) return res;  // len untouched, no guard opened
    guard_t guard;
    held_ptr prev, cur, nxt;
    stall_hold::NoHold hold;
    descend(key1, prev, cur, nxt, hold);
    // cur: the first node of level 0 at or above key1, reached from prev.
    while (cur && !(key2 < cur->key)) {
      Reads::read_into(nxt, cur->next[0]);
      if (nxt.get_mark() == 0) res.emplace(cur->key, cur->val);
      nxt.set_mark(0);
      cur.swap(nxt);  // nxt holds the node left behind, its slot reused next
    }
    len = static_cast<int>(res.size());
    return res;
  }

  // Nodes of level 0 whose link is unmarked. Not safe against concurrent
  // updates.
  uint64_t size() override {
    guard_t guard;
    uint64_t count = 0;
    for (marked_rc_ptr n = head[0].load(); n; n = found(n)->next[0].load()) {
      if (found(n)->next[0].get_mark() == 0) count++;
    }
    return count;
  }

  // Live blocks of this node type over every map instance, removed nodes
  // whose reclamation the manager still defers included.
  int64_t get_allocated() override {
    return static_cast<int64_t>(marked_arc_ptr::currently_allocated());
  }

  int64_t node_bytes() override { return static_cast<int64_t>(manager_t::block_bytes()); }
  // One node per key; the heads are links of the map.
  int64_t live_nodes(int64_t keys) override { return keys; }

 private:
  skip_list::HeightStream& streamOf(int tid) {
    if (tid < 0 || tid >= streamCount) badThreadIndex(tid);
    return heights[tid].ui;
  }

  [[noreturn, gnu::cold, gnu::noinline]] void badThreadIndex(int tid) const {
    errexit((std::string(mapName) + ": thread index " + std::to_string(tid) + " is outside 0.." +
             std::to_string(streamCount - 1))
                .c_str());
  }

  // The link at level in front of the position after prev: prev's, or the
  // head's when prev is null.
  marked_arc_ptr& linkAt(const held_ptr& prev, int level) {
    return prev ? prev->next[level] : head[level];
  }

  // The node of a pointer the algorithm knows to be non-null; says so to the
  // optimiser and to UBSan.
  template <class P>
  static Node* found(const P& p) {
    Node* n = p.get();
    if (n == nullptr) __builtin_unreachable();
    return n;
  }

  // Positions prev and cur around key at level stop, unlinking on the way
  // every marked node met from the top level down to stop: prev is null (the
  // head) or a node of a smaller key whose link at stop was seen unmarked
  // and naming cur; cur is null or the first node there at or above key,
  // its own link at stop seen unmarked. nxt is left holding a node no longer
  // needed. Every node held was read by a snapshot from a link of a held node
  // (or a head), which is all a counted link needs: no check that the
  // predecessor is still in the list.
  void find(const K& key, int stop, held_ptr& prev, held_ptr& cur, held_ptr& nxt) {
  restart:
    prev.clear();
    for (int level = levels - 1; level >= stop; level--) {
      Reads::read_into(cur, linkAt(prev, level));
      // prev deleted at this level since it was reached: its links there are
      // frozen and cannot be unlinked behind; start again.
      if (cur.get_mark() != 0) goto restart;
      while (cur) {
        Reads::read_into(nxt, cur->next[level]);
        if (nxt.get_mark() != 0) {
          // cur is deleted at this level: unlink it. seq_cst whole-word CAS
          // on prev's unmarked link to cur; the link gives up its count of
          // cur by a deferred decrement and takes one of nxt.
          nxt.set_mark(0);
          if (!linkAt(prev, level).compare_and_swap(cur, nxt)) goto restart;
          cur.swap(nxt);
          continue;
        }
        if (!(cur->key < key)) break;
        prev.swap(cur);
        cur.swap(nxt);  // nxt holds the old prev, its slot reused next
      }
    }
  }

  // The lookups' and range queries' descent: as find, but stepping over the
  // marked nodes by their frozen links instead of unlinking them, so it
  // writes nothing and never starts again. Returns true when it met, at
  // some level, a node of key whose level-0 link was unmarked (cur holds
  // it); otherwise cur is the first node of level 0 at or above key (or
  // null) and prev the node before it (or null). hold() runs after every
  // node read and checked (HoldOnce acts at the first only).
  template <class Hold>
  bool descend(const K& key, held_ptr& prev, held_ptr& cur, held_ptr& nxt, Hold& hold) {
    prev.clear();
    for (int level = levels - 1; level >= 0; level--) {
      Reads::read_into(cur, linkAt(prev, level));
      cur.set_mark(0);  // a frozen link of prev is followed like any other
      while (cur) {
        Reads::read_into(nxt, cur->next[level]);
        const bool marked = nxt.get_mark() != 0;
        nxt.set_mark(0);
        // seq_cst load of the level-0 mark: a lookup's linearisation point
        // (at level 0 it was read with nxt), before the hold.
        const bool hit = !marked && cur->key == key && (level == 0 || cur->next[0].get_mark() == 0);
        hold();
        if (hit) return true;
        if (!marked) {
          if (!(cur->key < key)) break;
          prev.swap(cur);
        }
        cur.swap(nxt);  // nxt holds the node left behind, its slot reused next
      }
    }
    return false;
  }

  template <class Hold>
  std::optional<V> lookup(const K& key, Hold& hold) {
    guard_t guard;
    held_ptr prev, cur, nxt;
    std::optional<V> res;
    if (descend(key, prev, cur, nxt, hold)) res = found(cur)->val;
    hold();  // a search that met no node holds here, inside the guard, its nodes still held
    return res;
  }

  // Links node (in the list at level 0) at levels 1 .. top - 1, one search
  // per level, until it is done or a remover has marked it.
  void linkUpperLevels(const marked_rc_ptr& node, held_ptr& prev, held_ptr& cur, held_ptr& nxt) {
    Node* n = found(node);
    for (int level = 1; level < n->top; level++) {
      for (;;) {
        // seq_cst reads and CASes on the node's own link: a remover's mark
        // there and this thread's CAS exclude each other, so either the link
        // is set unmarked to the successor found and the level may be linked,
        // or the node is being removed and is linked no higher.
        held_ptr mine = Reads::read(n->next[level]);
        if (mine.get_mark() != 0) return;
        find(n->key, level, prev, cur, nxt);
        if (!n->next[level].compare_and_swap(mine, cur)) return;  // marked meanwhile
        // As at level 0: prev's unmarked link to cur, or a new search.
        if (linkAt(prev, level).compare_and_swap(cur, node)) break;
      }
    }
  }

  // The inserter's last step, once it links no more levels: a removal that
  // marked the node before the inserter's last link was made may have run its
  // search before that link, leaving the node reachable there. If the node
  // is marked at level 0 by now, one more search unlinks it from every level
  // (see the header). seq_cst load, after this thread's last link CAS: of
  // that CAS and the remover's level-0 mark, the later one sees the other.
  void unlinkIfRemoved(const Node& n, held_ptr& prev, held_ptr& cur, held_ptr& nxt) {
    if (n.next[0].get_mark() != 0) find(n.key, 0, prev, cur, nxt);
  }
};

// Reads "fence" (SlotFence.hpp): over acquire_retire, "asymmetric" builds
// the list over the manager with the light fence.
template <class K, class V, template <typename> class memory_manager, class guard_arg = void>
class SkipListRCSSFactory : public rc_maps::CountedMapFactory {
 public:
  Rideable* build(GlobalTestConfig* gtc) override {
    return rc_maps::buildWithFenceSetting<memory_manager>(
        gtc, "SkipList", [gtc]<template <typename> class M>() -> Rideable* {
          return new SkipListRCSS<K, V, M, guard_arg>(gtc, name());
        });
  }

 private:
  // The listing's name of the list (over the light-fence manager too).
  static const char* name() {
    static const std::string name =
        std::string("SkipList") + rc_maps::kManagerSuffix<memory_manager>;
    return name.c_str();
  }
};
