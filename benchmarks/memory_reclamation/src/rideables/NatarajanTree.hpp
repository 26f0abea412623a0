// NatarajanTree: the Natarajan-Mittal lock-free external binary search tree
// with manual reclamation.
//
// Algorithm: keys live in leaves; internal nodes only route (keys below the
// routing key go left). Two sentinels r and s and three sentinel leaves of
// levels 0 < 1 < 2, which compare above every ordinary key, keep the tree
// non-empty. Links carry two bits: a flagged edge leads to a leaf being
// deleted, a tagged edge to the sibling of such a leaf; a marked edge never
// changes again until a splice removes it. A removal flags the edge to its
// leaf (its linearisation point), tags the sibling edge, and swings the link
// of the last node above with an untagged edge (the ancestor) from the
// successor to the sibling, cutting out the whole chain in one
// compare-and-swap. Any thread whose insert or remove meets a marked edge
// helps with the same cleanup.
//
// Reclamation: links are read through the MemoryTracker under five logical
// slots (in seek: 0 ancestor, 1 successor, 2 parent, 3 leaf, 4 the node read
// next); moving a role is a slot rename. Only the thread whose splice
// succeeds retires the excised nodes, each once. A node read through an
// unmarked edge was reachable when its protection was published. One read
// through a marked edge may lead to a node that is already cut out (the edge
// is frozen, not removed), so seek re-checks the two links above it before it
// goes on, and starts again if either changed; see seek.
//
// Range queries take one of two forms. Under schemes whose protection covers
// the whole operation (epochs, intervals, Hyaline, NIL) an in-order walk,
// recursive on the left, collects the range; it checks marked edges as seek
// does, and reuses slots 2 and 3 at every level, which those schemes do not
// need. Under per-pointer schemes (hazard pointers and eras) a node stays
// safe only while a slot holds it, which five slots cannot do for every
// level of a walk; there the range is answered by a sequence of searches,
// each one seek from the root: the least key >= lo, then the least key above
// it, and so on up to hi. Between searches only a key is kept, no node.
//
// Cost: one tracker read per level visited; an insert allocates two nodes
// (leaf and internal), a remove retires at least two (leaf and parent). A
// range query under a per-pointer scheme costs about one search per key it
// returns.
#pragma once

#include <algorithm>
#include <atomic>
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
#include "StaticTracker.hpp"
#include "TestConfig.hpp"

// The interfaces of the tree under either tracker front (MemoryTracker, or a
// StaticTracker of one scheme): what its factory returns.
template <class K, class V>
class TrackerTree : public ROrderedMap<K, V>,
                    public RetiredMonitorable,
                    public RStallable<K, V>,
                    public RNodeAccounting {
 public:
  explicit TrackerTree(GlobalTestConfig* gtc) : RetiredMonitorable(gtc) {}
};

// Tracker: the front to the scheme, a template over the node type with
// MemoryTracker's interface (StaticTracker.hpp).
template <class K, class V, template <class> class Tracker = MemoryTracker>
class NatarajanTree : public TrackerTree<K, V> {
 public:
  struct Node {
    // -1 for an ordinary key; 0, 1, 2 for the sentinel keys inf0 < inf1 <
    // inf2, which compare above every ordinary key.
    int level;
    K key;
    V val;
    std::atomic<Node*> left;   // null in a leaf
    std::atomic<Node*> right;  // null in a leaf

    Node(K k, V v, Node* l, Node* r) : level(-1), key(k), val(v), left(l), right(r) {}
    Node(K k, V v, Node* l, Node* r, int lev) : level(lev), key(k), val(v), left(l), right(r) {}
    virtual ~Node() {}

    template <class MT>
    static Node* alloc(K k, V v, Node* l, Node* r, MT* mt, int tid) {
      return new (block(mt, tid)) Node(k, v, l, r);
    }
    template <class MT>
    static Node* alloc(K k, V v, Node* l, Node* r, int lev, MT* mt, int tid) {
      return new (block(mt, tid)) Node(k, v, l, r, lev);
    }

   private:
    template <class MT>
    static void* block(MT* mt, int tid) {
      void* mem = mt->alloc(tid);
      if (mem == nullptr) errexit("NatarajanTree: out of memory allocating a node");
      return mem;
    }
  };

  // One thread's view of its last search path; written and read only by the
  // thread it belongs to.
  struct SeekRecord {
    Node* ancestor;   // source of the last untagged edge above the leaf
    Node* successor;  // its target: the top of what a splice cuts out
    Node* parent;
    Node* leaf;
  };

  // The lowest node at which a search turned left, copied out of the node
  // while it was protected (keys and levels never change). Every key in its
  // right subtree is at least its routing key.
  struct LeftTurn {
    int level;  // -1 for an ordinary routing key; a sentinel level otherwise
    K key;
  };

 protected:
  Tracker<Node>* memory_tracker;
  const K infK{};
  const V defltV{};
  Node* r;
  Node* s;
  // records[tid]: thread tid's seek record; task_num + 1 entries, so that the
  // launch's extra thread (tid == task_num when -t is 32 or more) has one.
  padded<SeekRecord>* records;
  padded<uint64_t>* counter;  // kept for the design's interface (per-thread statistics); unused
  const size_t GET_POINTER_BITS = 0xfffffffffffffffc;

  // Logical reservation slots.
  static constexpr int kAncestorSlot = 0;
  static constexpr int kSuccessorSlot = 1;
  static constexpr int kParentSlot = 2;
  static constexpr int kLeafSlot = 3;
  static constexpr int kCurrentSlot = 4;

  Node* getPtr(Node* mptr) {
    return reinterpret_cast<Node*>(reinterpret_cast<size_t>(mptr) & GET_POINTER_BITS);
  }
  bool getFlg(Node* mptr) { return (reinterpret_cast<size_t>(mptr) & 1) != 0; }
  bool getTg(Node* mptr) { return (reinterpret_cast<size_t>(mptr) & 2) != 0; }
  Node* mixPtrFlgTg(Node* ptr, bool flg, bool tg) {
    return reinterpret_cast<Node*>(reinterpret_cast<size_t>(ptr) | static_cast<size_t>(flg) |
                                   (static_cast<size_t>(tg) << 1));
  }

  int getInfLevel(Node* n) { return n->level; }
  bool nodeLess(Node* n1, Node* n2) {
    int i1 = getInfLevel(n1), i2 = getInfLevel(n2);
    return i1 < i2 || (i1 == -1 && i2 == -1 && n1->key < n2->key);
  }
  bool nodeEqual(Node* n1, Node* n2) {
    int i1 = getInfLevel(n1), i2 = getInfLevel(n2);
    if (i1 == -1 && i2 == -1) return n1->key == n2->key;
    return i1 == i2;
  }
  bool nodeLessEqual(Node* n1, Node* n2) { return nodeLess(n1, n2) || nodeEqual(n1, n2); }

  Node* read(std::atomic<Node*>& cell, int slot, int tid, Node* hint) {
    return memory_tracker->read(cell, slot, tid, hint);
  }
  // The child link of n on the side where key belongs.
  std::atomic<Node*>& childFor(Node* keyNode, Node* n) {
    return nodeLess(keyNode, n) ? n->left : n->right;
  }

 public:
  explicit NatarajanTree(GlobalTestConfig* gtc) : TrackerTree<K, V>(gtc) {
    counter = new padded<uint64_t>[gtc->task_num + 1];
    int epochf = intFromConfig(gtc, "epochf", 150, "NatarajanTree");
    int emptyf = intFromConfig(gtc, "emptyf", 30, "NatarajanTree");
    std::cout << "emptyf: " << emptyf << std::endl;
    // Zero or negative periods are passed on unchanged: each scheme refuses
    // the values it cannot work with.
    memory_tracker = new Tracker<Node>(gtc, epochf, emptyf, 5, true);

    r = Node::alloc(infK, defltV, nullptr, nullptr, 2, memory_tracker, 0);
    s = Node::alloc(infK, defltV, nullptr, nullptr, 1, memory_tracker, 0);
    r->right.store(Node::alloc(infK, defltV, nullptr, nullptr, 2, memory_tracker, 0));
    r->left.store(s);
    s->right.store(Node::alloc(infK, defltV, nullptr, nullptr, 1, memory_tracker, 0));
    s->left.store(Node::alloc(infK, defltV, nullptr, nullptr, 0, memory_tracker, 0));
    records = new padded<SeekRecord>[gtc->task_num + 1];  // value-initialised: all null
  }

  // Frees only the RetiredMonitorable counters; the tracker, the records and
  // every node stay allocated.
  ~NatarajanTree() override {}

  std::optional<V> get(K key, int tid) override {
    stall_hold::NoHold hold;
    return lookup(key, tid, hold);
  }

  // get, held still inside the operation once the search has protected and
  // read the node below s (slot 3) and the link it leads on through, whose
  // target slot 4 protects.
  std::optional<V> stalledGet(K key, int tid, const std::function<void()>& hold) override {
    stall_hold::HoldOnce once(hold);
    return lookup(key, tid, once);
  }

  std::optional<V> put(K, V, int) override { return {}; }
  std::optional<V> replace(K, V, int) override { return {}; }

  bool insert(K key, V val, int tid) override {
    // Allocated before the operation starts (an epoch advance made by the
    // allocation then falls outside it).
    Node* newLeaf = Node::alloc(key, val, nullptr, nullptr, memory_tracker, tid);
    bool res = false;
    memory_tracker->start_op(tid);
    SeekRecord* rec = &records[tid].ui;
    for (;;) {
      seek(key, tid);
      Node* leaf = getPtr(rec->leaf);
      Node* parent = getPtr(rec->parent);
      if (nodeEqual(newLeaf, leaf)) {
        memory_tracker->reclaim(newLeaf, tid);  // never published: free at once
        res = false;
        break;
      }
      std::atomic<Node*>* childAddr = nodeLess(newLeaf, parent) ? &parent->left : &parent->right;
      Node* newLeft = newLeaf;
      Node* newRight = leaf;
      if (!nodeLess(newLeaf, leaf)) std::swap(newLeft, newRight);
      Node* newInternal = leaf->level == -1 ? Node::alloc(std::max(key, leaf->key), defltV, newLeft,
                                                          newRight, memory_tracker, tid)
                                            : Node::alloc(infK, defltV, newLeft, newRight,
                                                          leaf->level, memory_tracker, tid);
      // Succeeds only on the unmarked edge to leaf; the seq_cst CAS publishes
      // both new nodes.
      Node* expected = leaf;
      if (childAddr->compare_exchange_strong(expected, newInternal)) {
        res = true;
        break;
      }
      memory_tracker->reclaim(newInternal, tid);  // never published
      Node* tmpExpected = childAddr->load();
      if (getPtr(tmpExpected) == leaf && (getFlg(tmpExpected) || getTg(tmpExpected))) {
        cleanup(key, tid);  // help the removal that blocks this edge
      }
    }
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    return res;
  }

  std::optional<V> remove(K key, int tid) override {
    Node keyNode(key, defltV, nullptr, nullptr);
    memory_tracker->start_op(tid);
    std::optional<V> res;
    SeekRecord* rec = &records[tid].ui;
    for (;;) {
      seek(key, tid);
      Node* parent = getPtr(rec->parent);
      std::atomic<Node*>* childAddr = &childFor(&keyNode, parent);
      Node* leaf = getPtr(rec->leaf);  // the leaf this removal flags
      if (!nodeEqual(&keyNode, leaf)) break;
      const V val = leaf->val;  // read while the search's protection holds it
      // Flagging the edge is the linearisation point of the removal.
      Node* expected = leaf;
      if (childAddr->compare_exchange_strong(expected, mixPtrFlgTg(leaf, true, false))) {
        res = val;
        if (!cleanup(key, tid)) {
          while (!finishRemoval(key, leaf, tid)) {
          }
        }
        break;
      }
      Node* w = childAddr->load();
      if (getPtr(w) == leaf && (getFlg(w) || getTg(w))) cleanup(key, tid);
    }
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    return res;
  }

  std::map<K, V> rangeQuery(K key1, K key2, int& len, int tid) override {
    std::map<K, V> res;
    if (key2 < key1) return res;  // len untouched, tracker not entered
    if (memory_tracker->protects_per_pointer()) {
      rangeBySearches(key1, key2, tid, res);
      len = static_cast<int>(res.size());
      return res;
    }
    Node k1(key1, defltV, nullptr, nullptr);
    Node k2(key2, defltV, nullptr, nullptr);
    memory_tracker->start_op(tid);
    for (;;) {  // restart point: a splice cut out part of the path being read
      res.clear();
      Node* leafField = read(s->left, 0, tid, nullptr);
      Node* leaf = getPtr(leafField);
      Node* current = read(leaf->left, 1, tid, leaf);
      if (getPtr(current) == nullptr) break;
      if (isMarked(current) && s->left.load() != leafField) continue;
      // The edge s -> leaf is never marked: it is the last untagged edge
      // above the subtree's root.
      PathContext ctx{&s->left, leaf, &leaf->left, current};
      if (doRangeQuery(k1, k2, tid, getPtr(current), ctx, res)) break;
    }
    len = static_cast<int>(res.size());
    memory_tracker->end_op(tid);
    return res;
  }

  // The tracker-based maps do not count their keys.
  uint64_t size() override { return 0; }

  int64_t get_allocated() override { return memory_tracker->get_allocated(); }

  int64_t node_bytes() override { return static_cast<int64_t>(memory_tracker->node_bytes()); }
  // A leaf and a routing node per key, and the five sentinels r, s and the
  // three sentinel leaves.
  int64_t live_nodes(int64_t keys) override { return 2 * keys + 5; }

 protected:
  // Fills records[tid] with the search path of key.
  //
  // Every link is read into slot 4 first. When the edge just read is marked,
  // its target may belong to a part of the tree that a splice has already
  // cut out (and retired), so that the protection just published came too
  // late. Such a part hangs below the ancestor -> successor edge or the
  // parent -> leaf edge of this path (the edges between them are tagged and
  // frozen), and a splice always changes one of these two links. So before
  // the target is dereferenced, both are re-read (seq_cst); if either
  // changed, the search starts again. If both still hold, leaf was still in
  // the tree after the protection was published, and so was the target
  // behind its frozen edge: a scan that could free the target runs after its
  // retire, which follows the splice, and sees the protection.
  //
  // turn, when given, receives the lowest left turn of the final path (the
  // range query's searches use it; see rangeBySearches).
  void seek(K key, int tid, LeftTurn* turn = nullptr) {
    Node keyNode(key, defltV, nullptr, nullptr);
    SeekRecord* rec = &records[tid].ui;
    for (;;) {  // restart point
      // The path turns left at r, s and s's left child, all sentinels.
      if (turn != nullptr) *turn = LeftTurn{0, infK};
      rec->ancestor = r;
      rec->successor = getPtr(read(r->left, kSuccessorSlot, tid, nullptr));
      rec->parent = getPtr(read(r->left, kParentSlot, tid, nullptr));
      // One read of s->left gives both the leaf and the edge to it: reading
      // the link twice could protect a newer node than the leaf used.
      Node* parentField = read(rec->parent->left, kLeafSlot, tid, nullptr);
      rec->leaf = getPtr(parentField);
      Node* currentField = read(rec->leaf->left, kCurrentSlot, tid, rec->leaf);
      Node* current = getPtr(currentField);
      if (current != nullptr && !edgeSafe(&keyNode, rec, parentField, currentField)) continue;

      bool restart = false;
      while (current != nullptr) {
        if (!getTg(parentField)) {
          // parent -> leaf is untagged: parent becomes the ancestor. Usually it
          // is the previous successor, whose protection moves along with the
          // rename; after a tagged edge it is not, and its own protection is
          // duplicated instead.
          if (rec->parent == rec->successor) {
            memory_tracker->transfer(kAncestorSlot, kSuccessorSlot, tid);
          } else {
            memory_tracker->copy(kParentSlot, kAncestorSlot, tid);
          }
          rec->ancestor = rec->parent;
          rec->successor = rec->leaf;
          memory_tracker->copy(kLeafSlot, kSuccessorSlot, tid);
        }
        rec->parent = rec->leaf;
        memory_tracker->transfer(kParentSlot, kLeafSlot, tid);
        rec->leaf = current;
        memory_tracker->transfer(kLeafSlot, kCurrentSlot, tid);
        parentField = currentField;
        const bool goLeft = nodeLess(&keyNode, current);
        if (goLeft && turn != nullptr) *turn = LeftTurn{current->level, current->key};
        currentField = read(goLeft ? current->left : current->right, kCurrentSlot, tid, current);
        current = getPtr(currentField);
        if (current != nullptr && !edgeSafe(&keyNode, rec, parentField, currentField)) {
          restart = true;
          break;
        }
      }
      if (!restart) return;
    }
  }

  // Whether the target of currentField (the link just read from rec->leaf)
  // may be dereferenced; see seek.
  bool edgeSafe(Node* keyNode, SeekRecord* rec, Node* parentField, Node* currentField) {
    if (!getFlg(currentField) && !getTg(currentField)) return true;
    if (childFor(keyNode, rec->parent).load() != parentField) return false;
    return childFor(keyNode, rec->ancestor).load() == rec->successor;
  }

  template <class Hold>
  std::optional<V> lookup(K key, int tid, Hold& hold) {
    Node keyNode(key, defltV, nullptr, nullptr);
    std::optional<V> res;
    memory_tracker->start_op(tid);
    Node* leaf = seekLeaf(key, tid, hold);
    if (nodeEqual(&keyNode, leaf)) res = leaf->val;
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    return res;
  }

  // The lighter search of get: only the leaf is kept (records[tid].leaf).
  // Meeting a marked edge, it falls back to seek, which checks such edges.
  // hold() runs once the first node below s and its link are read, both
  // protected.
  template <class Hold>
  Node* seekLeaf(K key, int tid, Hold& hold) {
    Node keyNode(key, defltV, nullptr, nullptr);
    SeekRecord* rec = &records[tid].ui;
    Node* leaf = getPtr(read(s->left, kLeafSlot, tid, nullptr));
    Node* field = read(leaf->left, kCurrentSlot, tid, leaf);
    hold();
    Node* current = getPtr(field);
    while (current != nullptr) {
      if (getFlg(field) || getTg(field)) {
        seek(key, tid);
        return getPtr(rec->leaf);
      }
      leaf = current;
      memory_tracker->transfer(kLeafSlot, kCurrentSlot, tid);
      field = read(childFor(&keyNode, current), kCurrentSlot, tid, current);
      current = getPtr(field);
    }
    rec->leaf = leaf;
    return leaf;
  }

  // Cuts out the flagged leaf found by this thread's last seek, with its
  // parent and the chain above it; true if this thread's splice succeeded.
  // One more pass of a removal whose flag on the edge to leaf is set and
  // whose own splice failed (another thread changed the ancestor's link):
  // search again and splice if the leaf is still there. Returns true when
  // the removal is complete, by this pass or by a helper.
  //
  // The leaf is still there only if the search ends at it through a flagged
  // edge. Its address alone is not enough: once a helper cut it out, the
  // leaf may have been freed and its block reused for a new leaf of the same
  // key in the same place, behind an unflagged edge; cleanup on that edge
  // would cut out the new leaf's sibling instead.
  bool finishRemoval(K key, Node* leaf, int tid) {
    Node keyNode(key, defltV, nullptr, nullptr);
    SeekRecord* rec = &records[tid].ui;
    seek(key, tid);
    Node* w = childFor(&keyNode, getPtr(rec->parent)).load();
    if (getPtr(rec->leaf) != leaf || getPtr(w) != leaf || !getFlg(w)) return true;
    return cleanup(key, tid);
  }

  bool cleanup(K key, int tid) {
    Node keyNode(key, defltV, nullptr, nullptr);
    SeekRecord* rec = &records[tid].ui;
    Node* ancestor = getPtr(rec->ancestor);
    Node* successor = getPtr(rec->successor);
    Node* parent = getPtr(rec->parent);

    std::atomic<Node*>* successorAddr = &childFor(&keyNode, ancestor);
    std::atomic<Node*>* childAddr;
    std::atomic<Node*>* siblingAddr;
    if (nodeLess(&keyNode, parent)) {
      childAddr = &parent->left;
      siblingAddr = &parent->right;
    } else {
      childAddr = &parent->right;
      siblingAddr = &parent->left;
    }
    Node* tmpChild = childAddr->load();
    if (!getFlg(tmpChild)) {
      // The flagged leaf is on the other side (this thread is helping a
      // removal whose leaf is the sibling of the one it searched for).
      tmpChild = siblingAddr->load();
      siblingAddr = childAddr;
    }

    // Tag the sibling edge so that it cannot change any more (keeping a flag
    // it may carry). The CAS loop only retries while the edge changes.
    for (;;) {
      Node* untagged = siblingAddr->load();
      Node* tagged = mixPtrFlgTg(getPtr(untagged), getFlg(untagged), true);
      if (siblingAddr->compare_exchange_strong(untagged, tagged)) break;
    }

    // Splice: the sibling moves up into the ancestor's link, flag kept, tag
    // cleared. Only one thread's CAS from successor can succeed.
    Node* tmpSibling = siblingAddr->load();
    Node* expected = successor;
    bool res = successorAddr->compare_exchange_strong(
        expected, mixPtrFlgTg(getPtr(tmpSibling), getFlg(tmpSibling), false));
    if (res) {
      // Everything from successor down to parent is now unreachable and is
      // retired by this thread alone. Each chain node has a tagged link that
      // continues the chain and a flagged link to a deleted leaf.
      Node* n = successor;
      while (n != parent) {
        Node* left = n->left.load();
        Node* right = n->right.load();
        memory_tracker->retire(n, tid);
        if (getFlg(left)) {
          memory_tracker->retire(getPtr(left), tid);
          n = getPtr(right);
        } else {
          memory_tracker->retire(getPtr(right), tid);
          n = getPtr(left);
        }
      }
      memory_tracker->retire(getPtr(tmpChild), tid);
      memory_tracker->retire(parent, tid);
    }
    return res;
  }

  // The range query of the per-pointer schemes: [lo, hi] is collected one
  // key at a time, each by a protected search from the root (seek, with its
  // hand-over-hand slots and its checks of marked edges), so that no node
  // read by an earlier search is touched again. The wanted key is the least
  // key >= from (or > from, once from has been returned). A search for from
  // ends at a leaf; if the leaf's key is the wanted one, it is returned
  // (while the leaf is still protected) unless it lies above hi. Otherwise
  // the leaf lies below the wanted key; below the lowest left turn the path
  // only went right, so the leaf is the largest key of that turn's left
  // subtree, and the next candidates are at least the turn's routing key,
  // which is above from: the search goes on from there.
  // A turn at a sentinel has no ordinary key to its right: the range is
  // complete. Each step raises from, so the query ends. Keys inserted behind
  // the current point meanwhile are missed, as in any traversal that is not
  // a snapshot; every key returned is one a get could have returned during
  // the query.
  void rangeBySearches(K lo, K hi, int tid, std::map<K, V>& res) {
    memory_tracker->start_op(tid);
    SeekRecord* rec = &records[tid].ui;
    K from = lo;
    bool above = false;  // wanted: the least key > from (true) or >= from
    for (;;) {
      LeftTurn turn;
      seek(from, tid, &turn);
      Node* leaf = getPtr(rec->leaf);  // protected until the next search
      if (leaf->level == -1 && (above ? from < leaf->key : !(leaf->key < from))) {
        if (hi < leaf->key) break;
        res.emplace(leaf->key, leaf->val);
        from = leaf->key;
        above = true;
        continue;
      }
      if (turn.level != -1 || hi < turn.key) break;
      from = turn.key;
      above = false;
    }
    // Unlike the walk, which leaves its slots to the next operation, let go
    // of the last search's nodes at once.
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
  }

  // Where a range query stands: the edge into its current root and the last
  // untagged edge above it (the ancestor -> successor edge of seek). Both
  // links are re-read before an edge of the root that is marked is followed;
  // see seek for why that makes the target safe to dereference.
  struct PathContext {
    std::atomic<Node*>* ancestorLink;  // link of the ancestor that held successor
    Node* successor;
    std::atomic<Node*>* parentLink;  // link that held the root
    Node* parentField;               // the word read from it
  };
  bool isMarked(Node* mptr) { return getFlg(mptr) || getTg(mptr); }
  bool pathIntact(const PathContext& ctx) {
    return ctx.parentLink->load() == ctx.parentField && ctx.ancestorLink->load() == ctx.successor;
  }

  // In-order collection of the leaves of root's subtree within [k1, k2]:
  // recursive on the left, iterative on the right. Slots 2 and 3 hold the
  // children just read and are reused at every level. Returns false when the
  // path changed under a marked edge, and the query must start again.
  bool doRangeQuery(Node& k1, Node& k2, int tid, Node* root, PathContext ctx, std::map<K, V>& res) {
    for (;;) {
      Node* left = read(root->left, kParentSlot, tid, root);
      Node* rightField = read(root->right, kLeafSlot, tid, root);
      Node* right = getPtr(rightField);
      if (getPtr(left) == nullptr && right == nullptr) {  // a leaf
        if (nodeLessEqual(&k1, root) && nodeLessEqual(root, &k2)) res.emplace(root->key, root->val);
        return true;
      }
      if ((isMarked(left) || isMarked(rightField)) && !pathIntact(ctx)) return false;
      // The context of root's children: if the edge into root is untagged,
      // it becomes the last untagged edge above them.
      PathContext below = ctx;
      if (!getTg(ctx.parentField)) {
        below.ancestorLink = ctx.parentLink;
        below.successor = root;
      }
      if (getPtr(left) != nullptr && nodeLess(&k1, root)) {
        PathContext l = below;
        l.parentLink = &root->left;
        l.parentField = left;
        if (!doRangeQuery(k1, k2, tid, getPtr(left), l, res)) return false;
      }
      if (right == nullptr || nodeLess(&k2, root)) return true;
      ctx = below;
      ctx.parentLink = &root->right;
      ctx.parentField = rightField;
      root = right;
    }
  }
};

template <class K, class V>
class NatarajanTreeFactory : public RideableFactory, public StaticDispatchable {
 public:
  TrackerTree<K, V>* build(GlobalTestConfig* gtc) override {
    return build_over_tracker<TrackerTree<K, V>>(
        gtc, "NatarajanTree",
        [&]<template <class> class Tracker>() { return new NatarajanTree<K, V, Tracker>(gtc); });
  }
};
