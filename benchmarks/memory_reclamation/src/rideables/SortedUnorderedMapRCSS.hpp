// SortedUnorderedMapRCSS: lock-free sorted hash map whose traversals read
// through snapshot pointers.
//
// Algorithm: Michael's lock-free sorted list in every bucket. A node is deleted
// logically by setting mark 1 in its own `next` link, then unlinked by a
// compare-and-swap on its predecessor's link; every search that passes a marked
// node helps to unlink it, and a search that sees its predecessor change starts
// again from the bucket head. With one bucket the map is a single sorted list.
//
// Memory: every link is a counted atomic pointer. Searches hold
// `marked_snapshot_ptr`s, which protect a node without touching its count:
// through an announcement slot (acquire_retire, guard `empty_guard`) or through
// the critical section that `guard_t` opens around the whole operation (the
// epoch, interval and Hyaline managers). The count a link gives up when a node
// is unlinked is a deferred decrement, so a node stays readable while any
// snapshot of it exists, and is freed by the manager afterwards.
//
// Cost: a snapshot costs an announcement store and two loads, or only a load
// inside a critical section; no read-modify-write on visited nodes unless the
// manager runs out of snapshot slots and falls back to a counted reference.
// Memory held back is bounded by the manager's deferral (its pass threshold,
// epochs or batches) plus the chains of removed nodes that deferred nodes still
// point to.
//
// Users include the header of the manager they instantiate the map with
// (orbel/internal/smr/acquire_retire*.hpp) and of its guard.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "ConcurrentPrimitives.hpp"
#include "RNodeAccounting.hpp"
#include "RStallable.hpp"
#include "RUnorderedMap.hpp"
#include "RetiredMonitorable.hpp"
#include "Rideable.hpp"
#include "SortedUnorderedMapRC.hpp"
#include "StallHold.hpp"
#include "TestConfig.hpp"
#include "orbel/marked_arc_ptr.hpp"

template <class K, class V, template <typename> class memory_manager, class guard_arg = void>
class SortedUnorderedMapRCSS : public RUnorderedMap<K, V>,
                               public RetiredMonitorable,
                               public RStallable<K, V>,
                               public RNodeAccounting {
  struct Node;

 public:
  using manager_t = memory_manager<Node>;
  // The guard every operation opens: the manager's own, or the one named by
  // guard_arg, which must be the same (a mismatched pair does not compile).
  using guard_t = orbel::guard_for<manager_t, guard_arg>;
  using marked_arc_ptr = orbel::marked_arc_ptr<Node, manager_t>;
  using marked_rc_ptr = orbel::marked_rc_ptr<Node, manager_t>;
  using marked_snapshot_ptr = orbel::marked_snapshot_ptr<Node, manager_t>;

 private:
  struct Node {
    K key;
    V val;
    marked_arc_ptr next;  // mark 1: this node is logically deleted
    Node(K key, V val) : key(key), val(val), next() {}
  };

  std::hash<K> hash_fn;
  padded<uint64_t>* counter;
  const int idxSize;
  padded<marked_arc_ptr>* bucket;

  template <class>
  friend struct RcMapTestAccess;

 public:
  SortedUnorderedMapRCSS(GlobalTestConfig* gtc, int idx_size)
      : RetiredMonitorable(gtc), idxSize(idx_size) {
    rc_maps_detail::requireBuckets(idx_size, "SortedUnorderedMapRCSS");
    bucket = new padded<marked_arc_ptr>[idxSize];
    counter = new padded<uint64_t>[gtc != nullptr ? gtc->task_num : 256];
  }

  // Releases the monitoring counters only: nodes still linked, the bucket
  // array and the counters stay allocated, as in every map of the benchmark.
  ~SortedUnorderedMapRCSS() override = default;

  std::optional<V> get(K key, int tid) override {
    (void)tid;
    stall_hold::NoHold hold;
    return lookup(key, hold);
  }

  // get, held still inside the operation's guard once the search holds
  // snapshots of its first node and of that node's successor, the first node
  // validated as linked; or at the end of the search of an empty bucket.
  std::optional<V> stalledGet(K key, int tid, const std::function<void()>& hold) override {
    (void)tid;
    stall_hold::HoldOnce once(hold);
    return lookup(key, once);
  }

  std::optional<V> put(K key, V val, int tid) override {
    (void)key, (void)val, (void)tid;
    return {};
  }

  bool insert(K key, V val, int tid) override {
    guard_t guard;
    const uint64_t idx = bucketOf(key);
    marked_snapshot_ptr prev, cur, nxt;
    // Allocated before the search, so every call allocates exactly one node.
    marked_rc_ptr tmpNode = mkNode(key, val, tid);
    while (true) {
      // A present key: tmpNode was never published and is disposed of through
      // the manager when it goes out of scope.
      if (findNode(prev, cur, nxt, key)) return false;
      // The node is still private, so a plain store suffices; the publishing
      // compare-and-swap below (seq_cst) makes it visible together with the
      // node. A reference stored by an earlier pass is given up by a deferred
      // decrement.
      found(tmpNode)->next.store_non_racy(marked_rc_ptr(cur));
      // Whole-word compare: fails if prev was marked or cur moved meanwhile.
      // On success the link takes over tmpNode's count.
      if (linkBefore(prev, idx).compare_and_swap(cur, std::move(tmpNode))) return true;
    }
  }

  std::optional<V> remove(K key, int tid) override {
    (void)tid;
    guard_t guard;
    const uint64_t idx = bucketOf(key);
    marked_snapshot_ptr prev, cur, nxt;
    while (true) {
      if (!findNode(prev, cur, nxt, key)) return {};
      Node* c = found(cur);
      std::optional<V> res = c->val;  // values never change after construction
      // Logical deletion, the linearisation point: one strong compare-and-swap
      // from the unmarked successor to the same successor with mark 1. Only
      // one of several concurrent removers can win it.
      if (!c->next.compare_and_set_mark(nxt, 1)) continue;
      // Try once to unlink; a failure means the predecessor changed, and a
      // fresh search unlinks the marked node (or finds it already gone).
      if (!linkBefore(prev, idx).compare_and_swap(cur, nxt)) findNode(prev, cur, nxt, key);
      return res;
    }
  }

  std::optional<V> replace(K key, V val, int tid) override {
    (void)key, (void)val, (void)tid;
    return {};
  }

  // Nodes reachable from the bucket heads, marked ones still linked included.
  // Not safe against concurrent updates.
  uint64_t size() override {
    guard_t guard;  // a traversal reads like any search
    uint64_t n = 0;
    for (int i = 0; i < idxSize; i++) n += sizeHelper(bucket[i].ui.load());
    return n;
  }

  // Live blocks of this node type over every map instance, removed nodes
  // whose reclamation the manager still defers included.
  int64_t get_allocated() override {
    return static_cast<int64_t>(marked_arc_ptr::currently_allocated());
  }

  int64_t node_bytes() override { return static_cast<int64_t>(manager_t::block_bytes()); }
  // One node per key; the bucket heads are links.
  int64_t live_nodes(int64_t keys) override { return keys; }

 private:
  // Identity hash widened with sign extension; unsigned 64-bit remainder, so
  // key -1 of a 10-bucket map falls into bucket 5.
  uint64_t bucketOf(const K& key) const {
    return static_cast<uint64_t>(hash_fn(key)) % static_cast<uint64_t>(idxSize);
  }

  // The link in front of cur: prev's next, or the bucket head when prev is
  // null.
  marked_arc_ptr& linkBefore(const marked_snapshot_ptr& prev, uint64_t idx) {
    return prev ? prev->next : bucket[idx].ui;
  }

  // The node of a pointer that the algorithm knows to be non-null (found by
  // a search, or freshly made); says so to the optimiser, whose null paths
  // would otherwise raise false warnings, and to UBSan, which checks it.
  template <class P>
  static Node* found(const P& p) {
    Node* n = p.get();
    if (n == nullptr) __builtin_unreachable();
    return n;
  }

  marked_rc_ptr mkNode(K k, V v, int tid) {
    (void)tid;
    return marked_rc_ptr::make_shared(k, v);
  }

  template <class Hold>
  std::optional<V> lookup(const K& key, Hold& hold) {
    guard_t guard;
    marked_snapshot_ptr prev, cur, nxt;
    std::optional<V> res;
    if (findNode(prev, cur, nxt, key, hold)) res = found(cur)->val;
    hold();  // a search that met no node holds here, inside the guard
    return res;
  }

  // Positions prev and cur around key: on true cur is the unmarked node
  // holding key, on false the first node with a larger key (or null); prev is
  // its predecessor, null for the bucket head. Unlinks marked nodes it meets.
  bool findNode(marked_snapshot_ptr& prev, marked_snapshot_ptr& cur, marked_snapshot_ptr& nxt,
                const K& key) {
    stall_hold::NoHold hold;
    return findNode(prev, cur, nxt, key, hold);
  }

  // The search itself; hold() runs after every validated node (HoldOnce acts
  // only at the first), with cur and nxt held.
  template <class Hold>
  bool findNode(marked_snapshot_ptr& prev, marked_snapshot_ptr& cur, marked_snapshot_ptr& nxt,
                const K& key, Hold& hold) {
    const uint64_t idx = bucketOf(key);
  restart:
    prev.clear();
    cur = bucket[idx].ui.get_snapshot();
    while (true) {
      Node* c = cur.get();
      if (c == nullptr) return false;
      nxt = c->next.get_snapshot();
      const uintptr_t cmark = nxt.get_mark();
      // contains() is a seq_cst load compared as a whole word: the mark read
      // with nxt is still current.
      if (!c->next.contains(nxt)) goto restart;
      nxt.set_mark(0);
      const K ckey = c->key;
      marked_arc_ptr& addr = linkBefore(prev, idx);
      // cur is still linked from an unmarked predecessor (a marked one holds a
      // different word). Under the announcement-slot manager this re-read is
      // what makes the snapshot of cur safe to have dereferenced: a link that
      // still holds cur keeps its count.
      if (!addr.contains(cur)) goto restart;
      hold();
      if (cmark == 0) {
        if (ckey >= key) return ckey == key;
        prev = std::move(cur);
      } else {
        // Help unlink the logically deleted cur; the library defers the
        // decrement of the link's count on it.
        if (!addr.compare_and_swap(cur, nxt)) goto restart;
      }
      cur = std::move(nxt);
    }
  }

  // Counted walk of one bucket; iterative, so a long list cannot exhaust the
  // stack.
  uint64_t sizeHelper(marked_rc_ptr n) {
    uint64_t c = 0;
    while (n) {
      c++;
      n = found(n)->next.load();
    }
    return c;
  }
};

template <class K, class V, template <typename> class memory_manager, class guard_arg = void>
class SortedUnorderedMapRCSSFactory : public RideableFactory {
 public:
  SortedUnorderedMapRCSS<K, V, memory_manager, guard_arg>* build(GlobalTestConfig* gtc) override {
    return new SortedUnorderedMapRCSS<K, V, memory_manager, guard_arg>(
        gtc, rc_maps_detail::bucketsFromPrefill(gtc, "SortedUnorderedMapRCSS"));
  }
};

template <class K, class V, template <typename> class memory_manager, class guard_arg = void>
class LinkListRCSSFactory : public RideableFactory {
 public:
  SortedUnorderedMapRCSS<K, V, memory_manager, guard_arg>* build(GlobalTestConfig* gtc) override {
    return new SortedUnorderedMapRCSS<K, V, memory_manager, guard_arg>(gtc, 1);
  }
};
