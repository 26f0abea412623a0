// HarrisList: Harris's lock-free sorted linked list (2001) with manual
// reclamation.
//
// Algorithm: one sorted singly linked list from a head link; the end of the
// list is a null link. A node is deleted logically by setting bit 0 of its
// own next link (after which that link never changes) and physically by a
// compare-and-swap on the link that points to it. A search does not unlink
// marked nodes one at a time: it walks over a whole run of consecutive
// marked nodes, remembering the last unmarked link before the run ("left")
// and the first unmarked node after it ("right"), and then swings left from
// the run's first node to right with one compare-and-swap. The thread whose
// swing succeeds retires every node of the run, exactly once: the run's links
// are marked and frozen, so it walks them from the first node to right.
// Lookups only read: they step over marked nodes and never write.
//
// Reclamation: a search steps from a marked node to its successor, which may
// have been unlinked and retired behind it. Re-reading the marked link cannot
// tell (it never changes), so only the schemes that hold everything retired
// after a reader's operation began keep this walk safe: the rows whose
// `marked_chains` fact is true (TrackerSchemes.hpp). The list refuses every
// other scheme when it is built. Under the accepted schemes every node a walk
// reaches was still linked at some moment after the walk's operation began
// (a link is only ever set while its owner is unmarked, hence linked), so it
// was retired after that moment and stays allocated until the operation ends.
//
// Memory orders: every shared access is sequentially consistent (the
// tracker's reads and the compare-and-swaps at their default), the order the
// epoch schemes' announcements are argued under; the two relaxed accesses, a
// store to a node not yet published and a re-load of a frozen link this
// thread already read, say why they are enough where they stand.
//
// Cost: one tracker read per node visited; no validation re-reads. Inserts and
// removes retry their search when a compare-and-swap fails. Nodes come from
// malloc through the tracker and go back with free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include "ConcurrentPrimitives.hpp"
#include "HarnessUtils.hpp"
#include "MapConfig.hpp"
#include "MemoryTracker.hpp"
#include "RNodeAccounting.hpp"
#include "RStallable.hpp"
#include "RUnorderedMap.hpp"
#include "RetiredMonitorable.hpp"
#include "Rideable.hpp"
#include "StallHold.hpp"
#include "TestConfig.hpp"
#include "TrackerSchemes.hpp"

namespace harris_list {

// Told of every successful unlinking swing and how many marked nodes it
// took out; the benchmark's list tells no one (the calls compile away).
struct NoObserver {
  static void unlinked(std::size_t) {}
};

// The refusal of a scheme that cannot keep a walk over marked nodes safe, or
// an empty string for one that can.
inline std::string refusal_of(const TrackerSchemeInfo& s) {
  if (s.marked_chains) return "";
  return std::string("HarrisList: the tracker ") + s.name +
         " cannot be used: its readers cannot walk chains of marked nodes safely (a node "
         "linked behind a marked one can be freed before a reader steps onto it, and "
         "re-reading the marked link cannot tell); choose one of " +
         tracker_names_where([](const TrackerSchemeInfo& r) { return r.marked_chains; }) +
         " with -d tracker=";
}

}  // namespace harris_list

template <class K, class V, class Observer = harris_list::NoObserver>
class HarrisList : public RUnorderedMap<K, V>,
                   public RetiredMonitorable,
                   public RStallable<K, V>,
                   public RNodeAccounting {
 public:
  // Constructed in place in memory from the tracker; the key and value never
  // change after construction. Bit 0 of next is this node's deletion mark.
  struct Node {
    K key;
    V val;
    std::atomic<Node*> next;
    Node(K k, V v, Node* n) : key(k), val(v), next(n) {}
  };

 protected:
  // The list's first link, never marked; on a cache line of its own so that
  // the map's other fields do not share the line every operation reads.
  alignas(128) std::atomic<Node*> head{nullptr};
  alignas(128) MemoryTracker<Node>* memory_tracker = nullptr;

  // The accepted schemes protect whatever an operation reads, not single
  // nodes, so one logical slot is all a read names.
  static constexpr int kSlot = 0;

  static Node* unmarked(Node* w) {
    return reinterpret_cast<Node*>(reinterpret_cast<uintptr_t>(w) & ~uintptr_t{1});
  }
  static bool marked(Node* w) { return (reinterpret_cast<uintptr_t>(w) & 1) != 0; }
  static Node* with_mark(Node* w) {
    return reinterpret_cast<Node*>(reinterpret_cast<uintptr_t>(w) | uintptr_t{1});
  }

  Node* read(std::atomic<Node*>& cell, int tid) {
    return memory_tracker->read(cell, kSlot, tid, nullptr);
  }

 public:
  // Reads "epochf", "emptyf" and, through its tracker, "tracker"; refuses a
  // tracker whose row says it cannot keep marked chains safe.
  explicit HarrisList(GlobalTestConfig* gtc) : RetiredMonitorable(gtc) {
    int epochf = intFromConfig(gtc, "epochf", 150, "HarrisList");
    int emptyf = intFromConfig(gtc, "emptyf", 30, "HarrisList");
    auto* mt = new MemoryTracker<Node>(gtc, epochf, emptyf, 1, true);
    const std::string refusal = harris_list::refusal_of(MemoryTracker<Node>::info_of(mt->type));
    if (!refusal.empty()) {
      delete mt;
      errexit(refusal.c_str());
    }
    memory_tracker = mt;
  }

  // Frees nothing, as the other maps (see SortedUnorderedMap): the list is
  // not destroyed while a run lasts.
  ~HarrisList() override {}

  std::optional<V> get(K key, int tid) override {
    stall_hold::NoHold hold;
    return lookup(key, tid, hold);
  }

  // get, held still inside the operation once the walk has read its first
  // node's link, or at the end of the walk of an empty list.
  std::optional<V> stalledGet(K key, int tid, const std::function<void()>& hold) override {
    stall_hold::HoldOnce once(hold);
    return lookup(key, tid, once);
  }

  std::optional<V> put(K, V, int) override { return {}; }
  std::optional<V> replace(K, V, int) override { return {}; }

  bool insert(K key, V val, int tid) override {
    // Allocated before the operation starts, so that an epoch advance made by
    // the allocation does not happen inside it.
    Node* node = mkNode(key, val, tid);
    bool res = false;
    memory_tracker->start_op(tid);
    for (;;) {
      std::atomic<Node*>* left = nullptr;
      Node* right = search(key, tid, left);
      if (right != nullptr && right->key == key) {
        memory_tracker->reclaim(node, tid);  // never published: free at once
        break;
      }
      // node is still private; the seq_cst compare-and-swap below publishes
      // this store together with its key and value.
      node->next.store(right, std::memory_order_relaxed);
      Node* expected = right;
      // Fails if left changed, or its owner was marked meanwhile (the mark
      // is in the same word): the window is gone, search again.
      if (left->compare_exchange_strong(expected, node)) {
        res = true;
        break;
      }
    }
    memory_tracker->end_op(tid);
    memory_tracker->clear_all(tid);
    return res;
  }

  std::optional<V> remove(K key, int tid) override {
    std::optional<V> res;
    memory_tracker->start_op(tid);
    for (;;) {
      std::atomic<Node*>* left = nullptr;
      Node* right = search(key, tid, left);
      if (right == nullptr || right->key != key) break;
      Node* succ = right->next.load();
      if (marked(succ)) continue;  // another remover got there first
      // Setting the mark is the removal's linearisation point; it fails if
      // right's link changed (a new successor, or another remover's mark).
      if (!right->next.compare_exchange_strong(succ, with_mark(succ))) continue;
      res = right->val;
      // One attempt to unlink right alone; if left moved on, a search for
      // the key takes right out with the run it now belongs to.
      Node* expected = right;
      if (left->compare_exchange_strong(expected, succ)) {
        Observer::unlinked(1);
        memory_tracker->retire(right, tid);
      } else {
        search(key, tid, left);
      }
      break;
    }
    memory_tracker->end_op(tid);
    memory_tracker->clear_all(tid);
    return res;
  }

  // The tracker-based maps do not count their keys.
  uint64_t size() override { return 0; }

  int64_t get_allocated() override { return memory_tracker->get_allocated(); }
  int64_t node_bytes() override { return static_cast<int64_t>(memory_tracker->node_bytes()); }
  // One node per key.
  int64_t live_nodes(int64_t keys) override { return keys; }

 protected:
  Node* mkNode(K k, V v, int tid) {
    void* mem = memory_tracker->alloc(tid);
    if (mem == nullptr) errexit("HarrisList: out of memory allocating a node");
    return new (mem) Node(k, v, nullptr);
  }

  // A walk that writes nothing: the first unmarked node with a key at least
  // key decides. Linearisable as Harris's find: the node's link was read
  // unmarked (it was in the list then, with that key); no node with the key
  // lay before it unmarked at the moment its predecessor's link was read.
  template <class Hold>
  std::optional<V> lookup(K key, int tid, Hold& hold) {
    std::optional<V> res;
    memory_tracker->start_op(tid);
    Node* cur = read(head, tid);
    while (cur != nullptr) {
      Node* succ = read(cur->next, tid);
      hold();
      if (!marked(succ) && cur->key >= key) {
        if (cur->key == key) res = cur->val;
        break;
      }
      cur = unmarked(succ);
    }
    hold();  // a walk that met no node holds here, its operation still open
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    return res;
  }

  // Harris's search: returns right, the first unmarked node with a key at
  // least key (or null), and sets left to the link that points at it, the
  // head or the next link of an unmarked node. Runs of marked nodes met
  // between the two are unlinked with one swing of left, and the thread
  // whose swing succeeds retires them. When it returns, right was unmarked
  // after left was seen pointing at it.
  Node* search(K key, int tid, std::atomic<Node*>*& left) {
    for (;;) {
      std::atomic<Node*>* l = &head;
      Node* l_next = read(head, tid);  // what l held when read, never marked
      Node* t = l_next;
      while (t != nullptr) {
        Node* t_next = read(t->next, tid);
        if (!marked(t_next)) {
          if (t->key >= key) break;
          l = &t->next;
          l_next = t_next;
        }
        // A marked t is stepped over: its successor is safe to read under
        // the accepted schemes (see the top of this file).
        t = unmarked(t_next);
      }
      Node* right = t;
      if (l_next != right) {
        // l_next .. right (exclusive) is a run of marked nodes, linked by
        // frozen links. The seq_cst swing fails if l changed or its owner
        // was marked: then the window is stale, search again.
        Node* expected = l_next;
        if (!l->compare_exchange_strong(expected, right)) continue;
        retire_run(l_next, right, tid);
      }
      // right may have been marked since its link was read: its window is
      // no longer one, search again (it will be stepped over).
      if (right != nullptr && marked(right->next.load())) continue;
      left = l;
      return right;
    }
  }

  // Retires first .. last (exclusive), a run this thread just unlinked. Each
  // link is marked and frozen, so the walk meets exactly the run's nodes, and
  // reads them before they are retired.
  void retire_run(Node* first, Node* last, int tid) {
    std::size_t n = 0;
    for (Node* r = first; r != last; n++) {
      Node* next =
          unmarked(r->next.load(std::memory_order_relaxed));  // frozen: this thread read it
      memory_tracker->retire(r, tid);
      r = next;
    }
    Observer::unlinked(n);
  }
};

// The benchmark's Harris list: reads "epochf", "emptyf" and "tracker".
template <class K, class V>
class HarrisListFactory : public RideableFactory {
 public:
  HarrisList<K, V>* build(GlobalTestConfig* gtc) override { return new HarrisList<K, V>(gtc); }
};
