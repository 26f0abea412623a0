// SkipList: a lock-free skip list (after Herlihy, Lev, Luchangco and Shavit)
// with manual reclamation.
//
// Algorithm: every node carries a tower of `top` links, one per level it
// belongs to; level 0 holds every key in order, each level above holds a
// random subset of the level below. Bit 0 of a node's link at level i marks
// the node as deleted at level i; a marked link never changes again. A head
// sentinel owns a link at every level; the end of a level is a null link.
// The search (find) descends from the top level, and at every level unlinks
// the marked nodes it meets with a compare-and-swap on the predecessor's
// link; a failed one starts the search again from the top. An insert links
// its node at level 0 (its linearisation point), then level by level upwards,
// one search per level. A removal marks the node's links from the top down
// to level 1, then marks level 0; the thread whose level-0 mark succeeds owns
// the removal (its linearisation point). A lookup stops at the first node of
// its key it meets at any level whose level-0 link is unmarked (the key is
// present at that read); otherwise it searches on down to level 0.
//
// Reclamation: links are read through the MemoryTracker under three logical
// slots (pred, curr, succ), renamed as the roles move. A node is dereferenced
// only once it was read from an unmarked link of a node still in the list,
// so it was in the list (not retired) when its protection was published; see
// find. The node leaves the list level by level, and its inserter may still
// be linking an upper level after the removal's own search has unlinked the
// others: retiring it then would free a node that a search can still reach
// through the late link. So a node is retired once both parties are done
// with it: the remover whose level-0 mark won, and the inserter once it
// stops linking levels (all linked, or one found marked). Whichever of the
// two comes second (Node::arrivals) runs one more search for the key, which
// unlinks the node from every level, and then retires it, exactly once; see
// arrive.
//
// Range queries walk level 0 from the least key >= lo with the same three
// slots as find, unlinking marked nodes on the way, so they are the same
// under every scheme.
//
// Cost: a search reads about two links per level; an insert of a node of
// height h runs h searches (the first in the update itself), half the nodes
// have height 1. The height is capped by the key range ("range": the binary
// logarithm of it) and by kMaxLevels; every node's block holds kMaxLevels
// links, the tracker's blocks being all of one size.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <string>

#include "ConcurrentPrimitives.hpp"
#include "HarnessUtils.hpp"
#include "MapConfig.hpp"
#include "MemoryTracker.hpp"
#include "RNodeAccounting.hpp"
#include "ROrderedMap.hpp"
#include "RStallable.hpp"
#include "RetiredMonitorable.hpp"
#include "Rideable.hpp"
#include "StallHold.hpp"
#include "TestConfig.hpp"

namespace skip_list {

// The most levels a node can have.
inline constexpr int kMaxLevels = 16;

// The number of levels of a skip list over the configuration's key range
// ("range" = r keys): ceil(log2(r)), at least 1, at most kMaxLevels. Without
// a range (a workload that does not set it, a test) kMaxLevels; a range that
// is not a positive whole number is refused through errexit, naming mapName.
inline int levelsForRange(GlobalTestConfig* gtc, const char* mapName) {
  if (gtc == nullptr || gtc->getEnv("range").empty()) return kMaxLevels;
  const int64_t r = settingWholeNumber(mapName, "range", gtc->getEnv("range"), 1, LLONG_MAX,
                                       "It gives the key range: -d range=<n>.");
  int levels = 1;
  while (levels < kMaxLevels && (int64_t{1} << levels) < r) levels++;
  return levels;
}

// A thread's random stream for node heights (xorshift64*, seeded from the
// thread index). Written and read only by the thread it belongs to.
class HeightStream {
 public:
  void seed(uint64_t s) {
    // splitmix64 of the seed: distinct, non-zero states for neighbouring tids.
    s += 0x9e3779b97f4a7c15ULL;
    s = (s ^ (s >> 30)) * 0xbf58476d1ce4e5b9ULL;
    s = (s ^ (s >> 27)) * 0x94d049bb133111ebULL;
    state_ = (s ^ (s >> 31)) | 1;
  }
  uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545f4914f6cdd1dULL;
  }
  // 1 + the number of leading heads of fair coin flips, at most levels:
  // height h with probability 2^-h.
  int height(int levels) {
    const uint64_t r = next();
    const int h = 1 + __builtin_ctzll(~r);
    return std::min(h, levels);
  }

 private:
  uint64_t state_ = 1;
};

}  // namespace skip_list

template <class K, class V>
class SkipList : public ROrderedMap<K, V>,
                 public RetiredMonitorable,
                 public RStallable<K, V>,
                 public RNodeAccounting {
 public:
  struct Node {
    K key;
    V val;
    int top;  // the number of levels the node belongs to, 1 .. kMaxLevels
    // The parties done with the node (inserter, remover); see arrive. A node
    // of height 1 starts at 1: its inserter is done once it is linked.
    std::atomic<int> arrivals;
    // next[i]: the successor at level i, bit 0 the deletion mark at level i.
    // Null until the inserter links level i (then the successor it found).
    std::atomic<Node*> next[skip_list::kMaxLevels];

    Node(K k, V v, int height) : key(k), val(v), top(height), arrivals(height == 1 ? 1 : 0) {
      for (auto& n : next) n.store(nullptr, std::memory_order_relaxed);  // published by a CAS
    }
  };

 protected:
  MemoryTracker<Node>* memory_tracker;
  Node* head;  // a link at every level; never retired
  const int levels;
  padded<skip_list::HeightStream>* heights;  // heights[tid]: thread tid's own stream

  // Logical reservation slots.
  static constexpr int kPredSlot = 0;  // the node whose link is being followed
  static constexpr int kCurrSlot = 1;  // the node under inspection
  static constexpr int kSuccSlot = 2;  // its successor just read

  // Where a search ended at its lowest level: pred's link there was seen
  // unmarked and pointing at curr (null at the end of the level); pred's key
  // is below the key searched for, curr's (unless null) at or above it. Both
  // protected (slots pred and curr) until the thread's next search.
  struct Window {
    Node* pred;
    Node* curr;
  };

  static Node* unmarked(Node* w) {
    return reinterpret_cast<Node*>(reinterpret_cast<uintptr_t>(w) & ~uintptr_t{1});
  }
  static bool isMarked(Node* w) { return (reinterpret_cast<uintptr_t>(w) & 1) != 0; }
  static Node* withMark(Node* w) {
    return reinterpret_cast<Node*>(reinterpret_cast<uintptr_t>(w) | uintptr_t{1});
  }

  Node* read(std::atomic<Node*>& cell, int slot, int tid, Node* owner) {
    return memory_tracker->read(cell, slot, tid, owner);
  }

  Node* allocNode(K k, V v, int height, int tid) {
    void* mem = memory_tracker->alloc(tid);
    if (mem == nullptr) errexit("SkipList: out of memory allocating a node");
    return new (mem) Node(k, v, height);
  }

 public:
  explicit SkipList(GlobalTestConfig* gtc)
      : RetiredMonitorable(gtc), levels(skip_list::levelsForRange(gtc, "SkipList")) {
    int epochf = intFromConfig(gtc, "epochf", 150, "SkipList");
    int emptyf = intFromConfig(gtc, "emptyf", 30, "SkipList");
    std::cout << "emptyf: " << emptyf << std::endl;
    // Zero or negative periods are passed on unchanged: each scheme refuses
    // the values it cannot work with.
    memory_tracker = new MemoryTracker<Node>(gtc, epochf, emptyf, 3, true);
    head = allocNode(K{}, V{}, skip_list::kMaxLevels, 0);
    // task_num + 1 streams: the launch's extra thread has one too.
    heights = new padded<skip_list::HeightStream>[gtc->task_num + 1];
    for (int i = 0; i <= gtc->task_num; i++) heights[i].ui.seed(static_cast<uint64_t>(i));
  }

  // Frees only the RetiredMonitorable counters; the tracker and every node
  // stay allocated.
  ~SkipList() override {}

  // The number of levels in use (from the key range).
  int levelCount() const { return levels; }

  std::optional<V> get(K key, int tid) override {
    stall_hold::NoHold hold;
    return lookup(key, tid, hold);
  }

  // get, held still inside the operation once the search has protected and
  // read its first node below the head (slot curr, its successor in slot
  // succ), or at the end of a search that met no node.
  std::optional<V> stalledGet(K key, int tid, const std::function<void()>& hold) override {
    stall_hold::HoldOnce once(hold);
    return lookup(key, tid, once);
  }

  std::optional<V> put(K, V, int) override { return {}; }
  std::optional<V> replace(K, V, int) override { return {}; }

  bool insert(K key, V val, int tid) override {
    // Allocated before the operation starts (an epoch advance made by the
    // allocation then falls outside it).
    // The height is kept here: once linked, a node of height 1 is its
    // remover's alone to retire, and may be freed before this thread reads
    // it again.
    const int height = heights[tid].ui.height(levels);
    Node* node = allocNode(key, val, height, tid);
    bool res = false;
    memory_tracker->start_op(tid);
    Window w;
    for (;;) {
      find(key, 0, tid, w);
      if (w.curr != nullptr && w.curr->key == key) {
        memory_tracker->reclaim(node, tid);  // never published: free at once
        break;
      }
      // Relaxed: the node is not published yet; the CAS below publishes it.
      node->next[0].store(w.curr, std::memory_order_relaxed);
      // seq_cst CAS: succeeds only on pred's unmarked link to curr, so pred
      // is still in the list and the order of level 0 is kept.
      Node* expected = w.curr;
      if (w.pred->next[0].compare_exchange_strong(expected, node)) {
        res = true;
        break;
      }
    }
    if (res && height > 1) {
      linkUpperLevels(node, tid);
      arrive(node, key, tid);
    }
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    return res;
  }

  std::optional<V> remove(K key, int tid) override {
    std::optional<V> res;
    memory_tracker->start_op(tid);
    Window w;
    find(key, 0, tid, w);
    if (w.curr != nullptr && w.curr->key == key) {
      Node* victim = w.curr;  // protected (slot curr) until the next search
      const V val = victim->val;
      for (int level = victim->top - 1; level >= 1; level--) markLevel(victim, level);
      // Level 0 decides: of several removers, the one whose mark lands owns
      // the removal. A remover that finds it marked already lost to another
      // one, which removed the key after this thread's search: it answers
      // that the key is absent, as right after the winner's mark.
      // seq_cst load and CAS: the mark is the removal's linearisation point.
      Node* succ = victim->next[0].load();
      while (!isMarked(succ)) {
        if (victim->next[0].compare_exchange_strong(succ, withMark(succ))) {
          res = val;
          arrive(victim, key, tid);
          break;
        }
      }
    }
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    return res;
  }

  // The pairs with keys in [key1, key2], read from level 0 in key order.
  // Keys inserted behind the walk meanwhile are missed, as in any traversal
  // that is not a snapshot; every key returned was in the map at some time
  // during the query.
  std::map<K, V> rangeQuery(K key1, K key2, int& len, int tid) override {
    std::map<K, V> res;
    if (key2 < key1) return res;  // len untouched, tracker not entered
    memory_tracker->start_op(tid);
    K from = key1;
    Window w;
    for (;;) {  // restart point: from the last key collected
      find(from, 0, tid, w);
      if (walkLevelZero(w, key2, tid, res, from)) break;
    }
    len = static_cast<int>(res.size());
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    return res;
  }

  // The tracker-based maps do not count their keys.
  uint64_t size() override { return 0; }

  int64_t get_allocated() override { return memory_tracker->get_allocated(); }

  int64_t node_bytes() override { return static_cast<int64_t>(memory_tracker->node_bytes()); }
  // A node per key, and the head.
  int64_t live_nodes(int64_t keys) override { return keys + 1; }

 protected:
  // Positions w around key at level stop, unlinking on the way every marked
  // node met at the levels from the top down to stop; returns true only when
  // Lookup is set and a node of key was met at some level with its level-0
  // link unmarked (w.curr is that node, protected). hold() runs after every
  // node read and checked (HoldOnce acts at the first only).
  //
  // Why each node is safe to dereference. A node is in the list at level i
  // from the CAS that links it there to the CAS that unlinks it, once each:
  // only its inserter links it, a level at most once, and only a marked node
  // is unlinked. A node still in the list at some level is not retired (see
  // arrive). curr is read from pred's link with curr's protection published
  // and the link seen unmarked; pred was in the list at that level (reached
  // through it, or in it one level up, hence linked here before, bottom-up)
  // and not marked there, so still in it, and so was curr. Its successor,
  // read from curr's link: if unmarked, curr was still in the list at that
  // read, and so was the successor; if marked, the successor is used only
  // after the CAS that unlinks curr succeeds, which shows curr was in the
  // list at the CAS, so (the interval being contiguous) at the read too. A
  // node in the list behind a marked link stays in it while that link's
  // owner does: its own unlinking needs a CAS on the frozen link. A node
  // whose link at the next level down is marked is not used as a starting
  // point there: the search starts again.
  template <bool Lookup = false, class Hold = stall_hold::NoHold>
  bool find(K key, int stop, int tid, Window& w, Hold&& hold = Hold{}) {
    for (;;) {  // restart point
      Node* pred = head;
      Node* curr = nullptr;
      bool restart = false;
      for (int level = levels - 1; level >= stop && !restart; level--) {
        curr = read(pred->next[level], kCurrSlot, tid, pred);
        if (isMarked(curr)) {
          restart = true;  // pred was deleted at this level since it was reached
          break;
        }
        while (curr != nullptr) {
          Node* succ = read(curr->next[level], kSuccSlot, tid, curr);
          while (isMarked(succ)) {
            // curr is deleted at this level: unlink it. seq_cst CAS: succeeds
            // only on pred's unmarked link to curr (pred still in the list).
            Node* expected = curr;
            if (!pred->next[level].compare_exchange_strong(expected, unmarked(succ))) {
              restart = true;
              break;
            }
            memory_tracker->transfer(kSuccSlot, kCurrSlot, tid);
            curr = unmarked(succ);
            if (curr == nullptr) break;
            succ = read(curr->next[level], kSuccSlot, tid, curr);
          }
          if (restart || curr == nullptr) break;
          // seq_cst load of the level-0 mark: a lookup's linearisation point
          // (at level 0 the mark was just read with succ).
          const bool hit =
              Lookup && curr->key == key && (level == 0 || !isMarked(curr->next[0].load()));
          hold();
          if (hit) {
            w = Window{pred, curr};
            return true;
          }
          if (!(curr->key < key)) break;
          pred = curr;
          memory_tracker->transfer(kCurrSlot, kPredSlot, tid);
          curr = succ;
          memory_tracker->transfer(kSuccSlot, kCurrSlot, tid);
        }
      }
      if (!restart) {
        w = Window{pred, curr};
        return false;
      }
    }
  }

  template <class Hold>
  std::optional<V> lookup(K key, int tid, Hold& hold) {
    std::optional<V> res;
    memory_tracker->start_op(tid);
    Window w;
    if (find<true>(key, 0, tid, w, hold)) res = w.curr->val;
    hold();  // a search that met no node holds here, its operation still open
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    return res;
  }

  // Links node (in the list at level 0) at levels 1 .. top - 1, one search
  // per level, until it is done or a remover has marked it.
  void linkUpperLevels(Node* node, int tid) {
    Window w;
    for (int level = 1; level < node->top; level++) {
      for (;;) {
        // seq_cst loads and CASes on the node's own link: a remover's mark
        // there (markLevel) and this thread's CAS exclude each other, so
        // either the link is set unmarked and the level may be linked, or
        // the node is being removed and is linked no higher.
        Node* mine = node->next[level].load();
        if (isMarked(mine)) return;
        find(node->key, level, tid, w);
        if (!node->next[level].compare_exchange_strong(mine, w.curr)) return;  // marked meanwhile
        // seq_cst CAS on pred's unmarked link: as at level 0.
        Node* expected = w.curr;
        if (w.pred->next[level].compare_exchange_strong(expected, node)) break;
      }
    }
  }

  // Marks the node's link at level (once marked it stays so; the loop only
  // retries while the link changes under it, which is the inserter setting
  // it, at most a few times).
  void markLevel(Node* node, int level) {
    Node* succ = node->next[level].load();
    while (!isMarked(succ)) {
      // seq_cst CAS: ordered with the inserter's CAS on the same link; see
      // linkUpperLevels.
      if (node->next[level].compare_exchange_strong(succ, withMark(succ))) return;
    }
  }

  // One of the two parties of a removed node is done with it: the remover
  // after its level-0 mark, the inserter once it links no more levels (a
  // node of height 1 counts its inserter as done from the start). The second
  // arrival searches for the key once more and retires the node. At that
  // search both parties are done: the node is marked at every level it has,
  // no link to it will be made any more, and the search visits, at every
  // level, the place where key's nodes are, unlinking each marked node
  // there; the node, marked and unreachable after it, is retired by this
  // thread alone (the counter hands out the value 1 once). The key is passed
  // in: after its own arrival a first party must not touch the node.
  //
  // acq_rel: the second arrival's search must see the first party's marks
  // and links (a link at some level made by the inserter is then found and
  // undone); the first party's writes happen before its increment.
  void arrive(Node* node, K key, int tid) {
    if (node->arrivals.fetch_add(1, std::memory_order_acq_rel) != 1) return;
    Window w;
    find(key, 0, tid, w);
    memory_tracker->retire(node, tid);
  }

  // Collects into res the pairs from w.curr on along level 0 up to hi. Returns
  // false when a CAS unlinking a marked node failed: from is then the last key
  // collected (or where the walk began) and the caller searches again.
  bool walkLevelZero(Window w, K hi, int tid, std::map<K, V>& res, K& from) {
    Node* pred = w.pred;
    Node* curr = w.curr;
    while (curr != nullptr && !(hi < curr->key)) {
      Node* succ = read(curr->next[0], kSuccSlot, tid, curr);
      if (isMarked(succ)) {
        // seq_cst CAS, as in find: unlinks curr behind its unmarked pred.
        Node* expected = curr;
        if (!pred->next[0].compare_exchange_strong(expected, unmarked(succ))) return false;
        memory_tracker->transfer(kSuccSlot, kCurrSlot, tid);
        curr = unmarked(succ);
        continue;
      }
      res.emplace(curr->key, curr->val);
      from = curr->key;
      pred = curr;
      memory_tracker->transfer(kCurrSlot, kPredSlot, tid);
      curr = succ;
      memory_tracker->transfer(kSuccSlot, kCurrSlot, tid);
    }
    return true;
  }
};

template <class K, class V>
class SkipListFactory : public RideableFactory {
 public:
  SkipList<K, V>* build(GlobalTestConfig* gtc) override { return new SkipList<K, V>(gtc); }
};
