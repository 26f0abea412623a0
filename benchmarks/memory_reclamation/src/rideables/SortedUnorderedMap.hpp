// SortedUnorderedMap: a lock-free hash map of sorted lists with manual
// reclamation.
//
// Algorithm: an array of bucket heads, each the head of a Michael-style sorted
// singly linked list. A node is deleted logically by setting bit 0 of its own
// next link (after which that link never changes), then unlinked by a
// compare-and-swap on its predecessor's link; every search that meets a marked
// node unlinks it on the way. With one bucket the map is a sorted list (the
// LinkList factory).
//
// Reclamation: every shared link is read through the MemoryTracker under one
// of three logical slots (0: the successor just read, 1: the node under
// inspection, 2: the node owning the predecessor link); moving a role is a
// slot rename (transfer). The thread whose compare-and-swap unlinks a node
// retires it, exactly once; the scheme frees it when no thread can hold it.
// Every search is a read phase run through the dispatcher's restartable(),
// which a scheme that neutralises readers (NBR) may restart from the bucket
// head at any point, and its one write (the unlink of a marked node) is
// preceded by the reservation step: the search's locals are raw pointers
// and keys, trivially destructible, and its result goes out through
// references to the caller's frame.
// A node is dereferenced only after it was read into slot 1 and its
// predecessor link was seen unmarked and pointing at it, so it was reachable
// when its protection was published.
//
// Cost: one tracker read per node visited plus two validating loads; a search
// restarts from the bucket head whenever a validation fails. Nodes come from
// malloc through the tracker and go back with free. The bucket heads sit on
// a cache line each, or side by side with "buckets" = "compact"
// (BucketHeads.hpp), which makes a lookup's first load far cheaper on a big
// map at the price of false sharing between neighbouring heads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include "BucketHeads.hpp"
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
#include "StaticTracker.hpp"
#include "TestConfig.hpp"

// The interfaces of the map under either tracker front (MemoryTracker, or a
// StaticTracker of one scheme): what its factories return.
template <class K, class V>
class TrackerHashMap : public RUnorderedMap<K, V>,
                       public RetiredMonitorable,
                       public RStallable<K, V>,
                       public RNodeAccounting {
 public:
  explicit TrackerHashMap(GlobalTestConfig* gtc) : RetiredMonitorable(gtc) {}
};

// Tracker: the front to the scheme, a template over the node type with
// MemoryTracker's interface (StaticTracker.hpp).
template <class K, class V, template <class> class Tracker = MemoryTracker>
class SortedUnorderedMap : public TrackerHashMap<K, V> {
 public:
  struct Node;

  // A link; bit 0 of the stored word is the deletion mark of the node that
  // owns the link (always clear in a bucket head).
  struct MarkPtr {
    std::atomic<Node*> ptr;
    MarkPtr(Node* n) : ptr(n) {}
    MarkPtr() : ptr(nullptr) {}
  };

  // Constructed in place in memory from the tracker; the key and value never
  // change after construction.
  struct Node {
    K key;
    V val;
    MarkPtr next;
    Node(K k, V v, Node* n) : key(k), val(v), next(n) {}
  };

 protected:
  std::hash<K> hash_fn;
  const int idxSize;
  // Heads padded to a cache line each, or side by side ("buckets"); held by
  // value, so that reaching a head costs no load beyond the map's own fields.
  BucketHeads<MarkPtr> bucket;
  Tracker<Node>* memory_tracker;
  padded<uint64_t>* counter;  // kept for the design's interface (per-thread statistics); unused
  const size_t GET_POINTER_BITS = 0xfffffffffffffffe;

  // Logical reservation slots of this map.
  static constexpr int kNextSlot = 0;  // nxt, the successor just read
  static constexpr int kCurSlot = 1;   // cur, the node under inspection
  static constexpr int kPrevSlot = 2;  // the node whose next field is prev

  Node* getPtr(Node* mptr) {
    return reinterpret_cast<Node*>(reinterpret_cast<size_t>(mptr) & GET_POINTER_BITS);
  }
  bool getMk(Node* mptr) { return (reinterpret_cast<size_t>(mptr) & 1) != 0; }
  Node* mixPtrMk(Node* ptr, bool mk) {
    return reinterpret_cast<Node*>(reinterpret_cast<size_t>(ptr) | static_cast<size_t>(mk));
  }
  Node* setMk(Node* mptr) { return mixPtrMk(mptr, true); }

 public:
  SortedUnorderedMap(GlobalTestConfig* gtc, int idx_size,
                     BucketLayout layout = BucketLayout::padded)
      : TrackerHashMap<K, V>(gtc), idxSize(idx_size), bucket(idx_size > 0 ? idx_size : 0, layout) {
    if (idx_size < 1) {
      errexit(("SortedUnorderedMap: the bucket count must be at least 1, got " +
               std::to_string(idx_size))
                  .c_str());
    }
    counter = new padded<uint64_t>[gtc->task_num + 1];
    int epochf = intFromConfig(gtc, "epochf", 150, "SortedUnorderedMap");
    int emptyf = intFromConfig(gtc, "emptyf", 30, "SortedUnorderedMap");
    std::cout << "emptyf:" << emptyf << std::endl;
    // Zero or negative periods are passed on unchanged: each scheme refuses
    // the values it cannot work with.
    // Every search runs as a restartable read phase (restartable() below).
    memory_tracker = new Tracker<Node>(gtc, epochf, emptyf, 3, true, ReadPhases::restartable);
  }

  // Frees only the RetiredMonitorable counters: the tracker, the buckets and
  // the nodes stay allocated (maps are not destroyed while a run lasts, and
  // other threads' retired nodes may still be queued in the scheme).
  ~SortedUnorderedMap() override {}

  std::optional<V> get(K key, int tid) override {
    stall_hold::NoHold hold;
    return lookup(key, tid, hold);
  }

  // get, held still inside the operation once the search has protected and
  // validated its first node (slot 1, and the node behind it in slot 0), or
  // at the end of the search of an empty bucket.
  std::optional<V> stalledGet(K key, int tid, const std::function<void()>& hold) override {
    stall_hold::HoldOnce once(hold);
    return lookup(key, tid, once);
  }

  std::optional<V> put(K, V, int) override { return {}; }
  std::optional<V> replace(K, V, int) override { return {}; }

  bool insert(K key, V val, int tid) override {
    // Allocated before the operation starts, so that an epoch advance made by
    // the allocation does not happen inside it.
    Node* tmpNode = mkNode(key, val, nullptr, tid);
    bool res = false;
    memory_tracker->start_op(tid);
    for (;;) {
      MarkPtr* prev = nullptr;
      Node* cur = nullptr;
      Node* nxt = nullptr;
      if (search(prev, cur, nxt, key, tid)) {
        memory_tracker->reclaim(tmpNode, tid);  // never published: free at once
        res = false;
        break;
      }
      // tmpNode is still private; the seq_cst compare-and-swap below publishes
      // this store together with the node's key and value.
      tmpNode->next.ptr.store(cur, std::memory_order_relaxed);
      Node* expected = cur;
      if (prev->ptr.compare_exchange_strong(expected, tmpNode)) {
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
      MarkPtr* prev = nullptr;
      Node* cur = nullptr;
      Node* nxt = nullptr;
      if (!search(prev, cur, nxt, key, tid)) break;
      V val = cur->val;
      // Setting the mark is the removal's linearisation point; it fails if
      // cur's link changed (a new successor, or another remover's mark).
      Node* expected = nxt;
      if (!cur->next.ptr.compare_exchange_strong(expected, setMk(nxt))) continue;
      res = val;
      expected = cur;
      if (prev->ptr.compare_exchange_strong(expected, nxt)) {
        memory_tracker->retire(cur, tid);
      } else {
        // Someone changed the predecessor link: one more search unlinks (and
        // retires) the marked node, or finds it already gone.
        search(prev, cur, nxt, key, tid);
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
  // One node per key; the bucket heads are links.
  int64_t live_nodes(int64_t keys) override { return keys; }

 protected:
  template <class Hold>
  std::optional<V> lookup(K key, int tid, Hold& hold) {
    MarkPtr* prev = nullptr;
    Node* cur = nullptr;
    Node* nxt = nullptr;
    std::optional<V> res;
    memory_tracker->start_op(tid);
    memory_tracker->restartable(tid, [&] {
      res.reset();  // a restart may follow the read of a value
      if (findNode(prev, cur, nxt, key, tid, hold)) res = cur->val;
      hold();  // a search that met no node holds here, its operation still open
    });
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    return res;
  }

  Node* mkNode(K k, V v, Node* n, int tid) {
    void* mem = memory_tracker->alloc(tid);
    if (mem == nullptr) errexit("SortedUnorderedMap: out of memory allocating a node");
    return new (mem) Node(k, v, n);
  }

  // findNode as a restartable read phase, after which prev's owner, cur and
  // nxt are reserved for the caller's writes.
  bool search(MarkPtr*& prev, Node*& cur, Node*& nxt, K key, int tid) {
    return memory_tracker->restartable(tid, [&] { return findNode(prev, cur, nxt, key, tid); });
  }

  // Positions prev and cur around key in its bucket. On true, cur is the
  // unmarked node holding key and prev the link that points to it; on false,
  // cur is the first node with a larger key (or null). Both cur (slot 1) and
  // the node owning prev (slot 2, none for a bucket head) are protected.
  bool findNode(MarkPtr*& prev, Node*& cur, Node*& nxt, K key, int tid) {
    stall_hold::NoHold hold;
    return findNode(prev, cur, nxt, key, tid, hold);
  }

  // The search itself; hold() runs after every validated node (HoldOnce acts
  // only at the first), with cur and nxt protected. Always inlined: left to
  // itself GCC calls it out of line from get, and the call with its three
  // results passed through memory adds about a third to a lookup's
  // instructions.
  template <class Hold>
  [[gnu::always_inline]] bool findNode(MarkPtr*& prev, Node*& cur, Node*& nxt, K key, int tid,
                                       Hold& hold) {
    const size_t idx = hash_fn(key) % static_cast<size_t>(idxSize);
    for (;;) {  // restart point
      prev = &bucket[idx];
      cur = getPtr(memory_tracker->read(prev->ptr, kCurSlot, tid, nullptr));
      for (;;) {
        if (cur == nullptr) return false;
        Node* word = memory_tracker->read(cur->next.ptr, kNextSlot, tid, cur);
        const bool cmark = getMk(word);
        nxt = getPtr(word);
        // seq_cst re-reads: cur's link still holds what was protected, and the
        // predecessor link still points at cur unmarked, so cur was reachable
        // (and nxt with it) when the protections were published.
        if (cur->next.ptr.load() != mixPtrMk(nxt, cmark)) break;
        const K ckey = cur->key;
        if (prev->ptr.load() != cur) break;
        hold();
        if (!cmark) {
          if (ckey >= key) return ckey == key;
          prev = &cur->next;
          memory_tracker->transfer(kCurSlot, kPrevSlot, tid);  // cur's node now owns prev
        } else {
          // cur is logically deleted: unlink it (a write: prev's owner, cur
          // and nxt reserved first). The thread whose CAS succeeds retires
          // it; on failure the neighbourhood changed, start again, as under a
          // scheme that restarts readers, which must read anew from the head.
          memory_tracker->begin_write_phase(tid);
          Node* expected = cur;
          const bool unlinked = prev->ptr.compare_exchange_strong(expected, nxt);
          if (unlinked) memory_tracker->retire(cur, tid);
          if (memory_tracker->restart_point(tid) || !unlinked) break;
        }
        cur = nxt;
        memory_tracker->transfer(kNextSlot, kCurSlot, tid);  // nxt's protection now guards cur
      }
    }
  }
};

// The hash map with one bucket per prefilled key: the bucket count is the
// value of "prefill" (refused unless it is a whole number of at least 1), the
// heads' layout that of "buckets".
template <class K, class V>
class SortedUnorderedMapFactory : public RideableFactory, public StaticDispatchable {
 public:
  TrackerHashMap<K, V>* build(GlobalTestConfig* gtc) override {
    const BucketLayout layout = bucketLayoutFromConfig(gtc, "SortedUnorderedMap");
    const int buckets = bucketCountFromPrefill(gtc, "SortedUnorderedMap");
    return build_over_tracker<TrackerHashMap<K, V>>(
        gtc, "SortedUnorderedMap", [&]<template <class> class Tracker>() {
          return new SortedUnorderedMap<K, V, Tracker>(gtc, buckets, layout);
        });
  }
};
