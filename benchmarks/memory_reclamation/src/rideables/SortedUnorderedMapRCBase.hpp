// SortedUnorderedMapRCBase: the search, insert and remove of the
// reference-counted sorted hash maps, written once over a read policy
// (RcMapReads.hpp) that says how a search holds the nodes it passes.
//
// SortedUnorderedMapRC (counted references, no guard) and
// SortedUnorderedMapRCSS (snapshots inside the manager's guard) are thin
// classes over it; their headers describe the algorithm, the memory each
// holds back and what it costs. Every operation opens the policy's guard for
// its whole length (empty_guard compiles to nothing), so a search, a helping
// unlink and size() always read inside the protection their manager needs.
// The bucket heads are padded or compact as the factory read "buckets"
// (BucketHeads.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "BucketHeads.hpp"
#include "ConcurrentPrimitives.hpp"
#include "HarnessUtils.hpp"
#include "MapConfig.hpp"
#include "RNodeAccounting.hpp"
#include "RStallable.hpp"
#include "RUnorderedMap.hpp"
#include "RcMapReads.hpp"
#include "RetiredMonitorable.hpp"
#include "Rideable.hpp"
#include "StallHold.hpp"
#include "TestConfig.hpp"
#include "orbel/marked_arc_ptr.hpp"

namespace rc_maps_detail {

// A map needs at least one bucket: the bucket choice divides by the count.
inline void requireBuckets(int idx_size, const char* map_name) {
  if (idx_size < 1) {
    std::string msg = std::string(map_name) + ": the bucket count must be at least 1, got " +
                      std::to_string(idx_size);
    errexit(msg.c_str());
  }
}

// Bucket count of a hash-map factory: the "prefill" setting, read and
// checked by the helper that every map family shares (an unset, non-numeric
// or non-positive value is refused with a message saying how to set it).
inline int bucketsFromPrefill(GlobalTestConfig* gtc, const char* map_name) {
  if (gtc == nullptr) {
    errexit((std::string(map_name) +
             ": the bucket count is read from \"prefill\", but the factory was given no "
             "configuration")
                .c_str());
  }
  return bucketCountFromPrefill(gtc, map_name);
}

}  // namespace rc_maps_detail

template <class K, class V, class Reads>
class SortedUnorderedMapRCBase : public RUnorderedMap<K, V>,
                                 public RetiredMonitorable,
                                 public RStallable<K, V>,
                                 public RNodeAccounting {
  struct Node;

 public:
  using manager_t = typename Reads::template manager<Node>;
  // The guard every operation opens.
  using guard_t = typename Reads::template guard<manager_t>;
  using marked_arc_ptr = orbel::marked_arc_ptr<Node, manager_t>;
  using marked_rc_ptr = orbel::marked_rc_ptr<Node, manager_t>;
  // What a search holds a node by: marked_rc_ptr or marked_snapshot_ptr.
  using held_ptr = typename Reads::template held<Node, manager_t>;

 private:
  struct Node {
    K key;
    V val;
    marked_arc_ptr next;  // mark 1: this node is logically deleted
    Node(K key, V val) : key(key), val(val), next() {}
  };

  std::hash<K> hash_fn;
  padded<uint64_t>* counter;  // kept for the design's interface (per-thread statistics); unused
  const int idxSize;
  // Heads padded to a cache line each, or side by side ("buckets"); held by
  // value, so that reaching a head costs no load beyond the map's own fields.
  BucketHeads<marked_arc_ptr> bucket;

  template <class>
  friend struct RcMapTestAccess;

 protected:
  // map_name: the concrete class, as messages name it.
  SortedUnorderedMapRCBase(GlobalTestConfig* gtc, int idx_size, const char* map_name,
                           BucketLayout layout)
      : RetiredMonitorable(gtc), idxSize(idx_size), bucket(idx_size > 0 ? idx_size : 0, layout) {
    rc_maps_detail::requireBuckets(idx_size, map_name);
    counter = new padded<uint64_t>[gtc != nullptr ? gtc->task_num : 256];
  }

 public:
  // Releases the monitoring counters only: nodes still linked, the bucket
  // array and the counters stay allocated, as in every map of the benchmark.
  ~SortedUnorderedMapRCBase() override = default;

  std::optional<V> get(K key, int tid) override {
    (void)tid;
    stall_hold::NoHold hold;
    return lookup(key, hold);
  }

  // get, held still (inside the operation's guard) once the search holds its
  // first node and that node's successor, the first node validated as
  // linked; or at the end of the search of an empty bucket.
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
    held_ptr prev, cur, nxt;
    // Made at the first search that finds the key absent: an insert of a
    // present key allocates nothing. A node made by an earlier round that
    // lost its race stays private and is tried again.
    marked_rc_ptr tmpNode;
    while (true) {
      if (findNode(prev, cur, nxt, key)) return false;  // tmpNode, if made, is freed unseen
      if (!tmpNode) tmpNode = mkNode(key, val, tid);
      Node* n = found(tmpNode);
      // Whole-word compare: fails if prev was marked or cur moved meanwhile.
      // On success the new node's next takes over the count the link held
      // of cur, and the link tmpNode's count: no count changes, nothing is
      // deferred. On failure the node's next is null again.
      if (linkBefore(prev, idx).compare_and_swap_in_front(cur, std::move(tmpNode), n->next))
        return true;
    }
  }

  std::optional<V> remove(K key, int tid) override {
    (void)tid;
    guard_t guard;
    const uint64_t idx = bucketOf(key);
    held_ptr prev, cur, nxt;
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
    for (int i = 0; i < idxSize; i++) n += sizeHelper(bucket[i].load());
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
  marked_arc_ptr& linkBefore(const held_ptr& prev, uint64_t idx) {
    return prev ? prev->next : bucket[idx];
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
    held_ptr prev, cur, nxt;
    std::optional<V> res;
    if (findNode(prev, cur, nxt, key, hold)) res = found(cur)->val;
    hold();  // a search that met no node holds here, inside the guard, its nodes still held
    return res;
  }

  // Positions prev and cur around key: on true cur is the unmarked node
  // holding key, on false the first node with a larger key (or null); prev is
  // its predecessor, null for the bucket head. Unlinks marked nodes it meets.
  bool findNode(held_ptr& prev, held_ptr& cur, held_ptr& nxt, const K& key) {
    stall_hold::NoHold hold;
    return findNode(prev, cur, nxt, key, hold);
  }

  // The search itself; hold() runs after every validated node (HoldOnce acts
  // only at the first), with cur and nxt held. The walk holds its nodes in
  // locals, which the compiler keeps in registers (the caller's, reached
  // through references, would be written back at every step and read again
  // after every announcement store), and hands them over when it ends; the
  // caller's pointers let go of an earlier search's nodes first.
  template <class Hold>
  bool findNode(held_ptr& prevOut, held_ptr& curOut, held_ptr& nxtOut, const K& key, Hold& hold) {
    prevOut.clear();
    curOut.clear();
    nxtOut.clear();
    held_ptr prev, cur, nxt;
    auto finish = [&](bool result) {
      prevOut = std::move(prev);
      curOut = std::move(cur);
      nxtOut = std::move(nxt);
      return result;
    };
    const uint64_t idx = bucketOf(key);
    // Each step passes its nodes down by swaps (prev <- cur <- nxt), and
    // the node let go of (the old prev, or an unlinked cur) is left in nxt,
    // whose protection the next read takes over (Reads::read_into).
  restart:
    prev.clear();
    Reads::read_into(cur, bucket[idx]);
    while (true) {
      Node* c = cur.get();
      if (c == nullptr) {
        nxt.clear();
        return finish(false);
      }
      Reads::read_into(nxt, c->next);
      const uintptr_t cmark = nxt.get_mark();
      // contains() is a seq_cst load compared as a whole word: the mark read
      // with nxt is still current.
      if (!c->next.contains(nxt)) goto restart;
      nxt.set_mark(0);
      const K ckey = c->key;
      marked_arc_ptr& addr = linkBefore(prev, idx);
      // cur is still linked from an unmarked predecessor (a marked one holds a
      // different word); otherwise the position is stale. Under the
      // announcement-slot manager this re-read is also what makes a snapshot
      // of cur safe to have dereferenced: a link that still holds cur keeps
      // its count.
      if (!addr.contains(cur)) goto restart;
      hold();
      if (cmark == 0) {
        if (ckey >= key) return finish(ckey == key);
        prev.swap(cur);  // cur now holds the old prev, let go of below
      } else {
        // Help unlink the logically deleted cur; the library defers the
        // decrement of the link's count on it.
        if (!addr.compare_and_swap(cur, nxt)) goto restart;
      }
      cur.swap(nxt);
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
