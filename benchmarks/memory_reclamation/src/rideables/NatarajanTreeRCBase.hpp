// NatarajanTreeRCBase: the seek, insert, remove, lookup and range query of
// the reference-counted external trees, written once over a read policy
// (RcMapReads.hpp) that says how a search holds the nodes it passes.
//
// NatarajanTreeRC (counted references, no guard) and NatarajanTreeRCSS
// (snapshots inside the manager's guard) are thin classes over it; their
// headers describe the algorithm, the memory each holds back and what it
// costs. Every operation opens the policy's guard for its whole length
// (empty_guard compiles to nothing), so seek, cleanup, the range recursion
// and size() always read inside the protection their manager needs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ConcurrentPrimitives.hpp"
#include "HarnessUtils.hpp"
#include "RNodeAccounting.hpp"
#include "ROrderedMap.hpp"
#include "RStallable.hpp"
#include "RcMapReads.hpp"
#include "RetiredMonitorable.hpp"
#include "Rideable.hpp"
#include "StallHold.hpp"
#include "TestConfig.hpp"
#include "orbel/marked_arc_ptr.hpp"

template <class T>
class MemoryTracker;

template <class K, class V, class Reads>
class NatarajanTreeRCBase : public ROrderedMap<K, V>,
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
    int level;  // -1: ordinary key; 0, 1, 2: the sentinel keys
    K key;
    V val;
    marked_arc_ptr left;
    marked_arc_ptr right;

    // The child references' counts pass into the links.
    Node(K k, V v, marked_rc_ptr l, marked_rc_ptr r)
        : level(-1), key(k), val(v), left(std::move(l)), right(std::move(r)) {}
    Node(K k, V v, marked_rc_ptr l, marked_rc_ptr r, int lev)
        : level(lev), key(k), val(v), left(std::move(l)), right(std::move(r)) {}
    // Destroying a node gives up its links' counts (right, then left) by
    // deferred decrements, so a detached subtree is freed one level per step.
    virtual ~Node() {}

    static marked_rc_ptr alloc(K k, V v, marked_rc_ptr l, marked_rc_ptr r,
                               MemoryTracker<Node>* tracker) {
      (void)tracker;
      return marked_rc_ptr::make_shared(k, v, std::move(l), std::move(r));
    }
    static marked_rc_ptr alloc(K k, V v, marked_rc_ptr l, marked_rc_ptr r, int lev,
                               MemoryTracker<Node>* tracker) {
      (void)tracker;
      return marked_rc_ptr::make_shared(k, v, std::move(l), std::move(r), lev);
    }
  };

  // The search path of the last seek; each non-null field keeps its node
  // protected until it is overwritten or cleared. successor is a second hold
  // on a node that parent held when it was found (Reads::share): a counted
  // copy, or a null snapshot that stands for parent's node; Reads::resolve
  // names it.
  struct SeekRecord {
    held_ptr ancestor;
    held_ptr successor;
    held_ptr parent;
    held_ptr leaf;
  };

  MemoryTracker<Node>* memory_tracker;  // kept for the design's interface: the allocators ignore it
  K infK;
  V defltV;
  marked_arc_ptr r;
  marked_arc_ptr s;
  padded<SeekRecord>* records;  // records[tid]: written and read by thread tid only
  const uintptr_t FLAG;         // mark bit 2 (value 2): the edge leads to a leaf being removed
  const uintptr_t TAG;          // mark bit 1 (value 1): the edge leads to that leaf's sibling
  padded<uint64_t>* counter;    // kept for the design's interface (per-thread statistics); unused
  int recordCount;      // entries of records: task_num + 1, the launch's extra thread included
  const char* mapName;  // the concrete class, as messages name it

  template <class>
  friend struct RcMapTestAccess;

 protected:
  // map_name: the concrete class, as messages name it.
  NatarajanTreeRCBase(GlobalTestConfig* gtc, const char* map_name)
      : RetiredMonitorable(gtc),
        memory_tracker(nullptr),
        infK(0),
        defltV(0),
        r(),
        s(),
        records(nullptr),
        FLAG(2),
        TAG(1),
        counter(nullptr),
        recordCount(0),
        mapName(map_name) {
    const int task_num = gtc != nullptr ? gtc->task_num : 256;
    counter = new padded<uint64_t>[task_num];
    r.store(Node::alloc(infK, defltV, nullptr, nullptr, 2, memory_tracker),
            std::memory_order_seq_cst);
    s.store(Node::alloc(infK, defltV, nullptr, nullptr, 1, memory_tracker),
            std::memory_order_seq_cst);
    {
      guard_t guard;
      held_ptr rr = Reads::read(r);
      held_ptr ss = Reads::read(s);
      rr->right.store(Node::alloc(infK, defltV, nullptr, nullptr, 2, memory_tracker),
                      std::memory_order_seq_cst);
      rr->left.store(s.load(), std::memory_order_seq_cst);
      ss->right.store(Node::alloc(infK, defltV, nullptr, nullptr, 1, memory_tracker),
                      std::memory_order_seq_cst);
      ss->left.store(Node::alloc(infK, defltV, nullptr, nullptr, 0, memory_tracker),
                     std::memory_order_seq_cst);
    }
    // The launch runs thread indices 0 .. actual_task_num, and actual_task_num
    // equals task_num when -t is 32 or more: one record more than task_num.
    recordCount = task_num + 1;
    records = new padded<SeekRecord>[recordCount];
  }

  // Takes the tree out of the member links without freeing a node: the
  // root's count is kept in a reference that is never dropped and the second
  // sentinel's count is abandoned, so the allocation count of the node type
  // is unchanged. The links are null afterwards and their destruction does
  // nothing.
  void abandonNodes() {
    new marked_rc_ptr(r.exchange(marked_rc_ptr(nullptr)));
    (void)s.exchange(marked_rc_ptr(nullptr)).release();  // abandoned on purpose
  }

 public:
  // The member links s and then r give up their counts by deferred
  // decrements (unless abandonNodes emptied them), so the manager frees the
  // tree node by node. The records and counters stay allocated; the
  // monitoring counters are released.
  ~NatarajanTreeRCBase() override = default;

  std::optional<V> get(K key, int tid) override {
    stall_hold::NoHold hold;
    return lookup(key, tid, hold);
  }

  // get, held still (inside the operation's guard) once the search holds the
  // node below s and the child it leads on to.
  std::optional<V> stalledGet(K key, int tid, const std::function<void()>& hold) override {
    stall_hold::HoldOnce once(hold);
    return lookup(key, tid, once);
  }

  std::optional<V> put(K key, V val, int tid) override {
    (void)key, (void)val, (void)tid;
    return {};
  }

  bool insert(K key, V val, int tid) override {
    guard_t guard;
    SeekRecord& rec = recordOf(tid);
    // What the seeks compare with, as in remove. The new leaf is made at the
    // first seek that finds the key absent, so an insert of a present key
    // allocates nothing, and a round that lost its race keeps it.
    const Node keyNode(key, defltV, nullptr, nullptr);
    marked_rc_ptr newLeaf;
    bool res;
    while (true) {
      seek(key, tid);
      Node* leaf = rec.leaf.get();
      Node* parent = rec.parent.get();
      // A present key: newLeaf, if made, was never published and is disposed
      // of through the manager when it goes out of scope.
      if (nodeEqual(&keyNode, leaf)) {
        res = false;
        break;
      }
      if (!newLeaf) newLeaf = Node::alloc(key, val, nullptr, nullptr, memory_tracker);
      marked_arc_ptr& childAddr = nodeLess(&keyNode, parent) ? parent->left : parent->right;
      const bool newOnLeft = nodeLess(&keyNode, leaf);
      // The new leaf on its side; the other side, the link to leaf, is left
      // null for the swap to fill.
      marked_rc_ptr newLeft, newRight;
      (newOnLeft ? newLeft : newRight) = std::move(newLeaf);
      marked_rc_ptr newInternal =
          isInf(leaf) ? Node::alloc(infK, defltV, std::move(newLeft), std::move(newRight),
                                    getInfLevel(leaf), memory_tracker)
                      : Node::alloc(std::max(key, leaf->key), defltV, std::move(newLeft),
                                    std::move(newRight), memory_tracker);
      marked_arc_ptr& toLeaf = newOnLeft ? newInternal->right : newInternal->left;
      // Whole-word compare from the unmarked leaf: fails when the edge was
      // flagged, tagged or replaced. On success the link takes over
      // newInternal's count, and newInternal's link to leaf the count the
      // edge held of leaf: no count changes, nothing is deferred. On failure
      // the link to leaf is null again.
      if (childAddr.compare_and_swap_in_front(rec.leaf, std::move(newInternal), toLeaf)) {
        res = true;
        break;
      }
      {
        held_ptr tmpChild = Reads::read(childAddr);
        if (tmpChild.get() == leaf && tmpChild.get_mark() != 0) cleanup(key, tid);
      }
      // Take the new leaf back out of the unpublished internal node, which is
      // then disposed of.
      newLeaf = newOnLeft ? newInternal->left.load() : newInternal->right.load();
      newInternal.clear();
    }
    clearSeekRecord(rec);
    return res;
  }

  std::optional<V> remove(K key, int tid) override {
    guard_t guard;
    SeekRecord& rec = recordOf(tid);
    const Node keyNode(key, defltV, nullptr, nullptr);
    std::optional<V> res;
    // The leaf this call flagged. Held until the call ends, so its address
    // cannot be reused by another node while it is compared below.
    held_ptr leaf;
    while (true) {
      seek(key, tid);
      Node* parent = rec.parent.get();
      marked_arc_ptr& childAddr = nodeLess(&keyNode, parent) ? parent->left : parent->right;
      // The key is absent, or another remover flagged it first and this
      // call helped to finish that removal: either way nothing is returned.
      if (!nodeEqual(&keyNode, rec.leaf.get())) break;
      V val = rec.leaf->val;  // values never change after construction
      // One strong compare-and-swap from the unmarked edge to the flagged
      // one: among concurrent removers of this leaf exactly one wins.
      if (childAddr.compare_and_set_mark(rec.leaf, FLAG)) {
        res = val;
        // Moved out of the record: cleanup reads the other three fields,
        // and a further seek refills this one.
        leaf = std::move(rec.leaf);
        if (!cleanup(key, tid)) {
          while (!finishRemoval(key, leaf.get(), tid)) {
          }
        }
        break;
      }
      held_ptr tmpChild = Reads::read(childAddr);
      if (tmpChild.get() == rec.leaf.get() && tmpChild.get_mark() != 0) cleanup(key, tid);
    }
    clearSeekRecord(rec);
    return res;
  }

  std::optional<V> replace(K key, V val, int tid) override {
    (void)key, (void)val, (void)tid;
    return {};
  }

  std::map<K, V> rangeQuery(K key1, K key2, int& len, int tid) override {
    guard_t guard;
    std::map<K, V> res;
    if (key2 < key1) return res;
    Node k1(key1, defltV, nullptr, nullptr);
    Node k2(key2, defltV, nullptr, nullptr);
    held_ptr sptr = Reads::read(s);
    held_ptr leaf = Reads::read(sptr->left);
    held_ptr current = Reads::read(leaf->left);
    if (!current) {
      len = 0;
      return res;
    }
    doRangeQuery(k1, k2, tid, std::move(current), res);
    len = static_cast<int>(res.size());
    return res;
  }

  // Ordinary leaves reachable from the root, flagged ones not yet spliced out
  // included. Not safe against concurrent updates.
  uint64_t size() override {
    guard_t guard;  // a traversal reads like any search
    return sizeHelper(r.load());
  }

  // Live blocks of this node type over every tree instance, spliced-out nodes
  // whose reclamation the manager still defers included.
  int64_t get_allocated() override {
    return static_cast<int64_t>(marked_arc_ptr::currently_allocated());
  }

  int64_t node_bytes() override { return static_cast<int64_t>(manager_t::block_bytes()); }
  // A leaf and a routing node per key, and the five sentinels r, s and the
  // three sentinel leaves.
  int64_t live_nodes(int64_t keys) override { return 2 * keys + 5; }

 private:
  SeekRecord& recordOf(int tid) {
    if (tid < 0 || tid >= recordCount) badThreadIndex(tid);
    return records[tid].ui;
  }

  // Out of line, so that recordOf stays small enough to inline.
  [[noreturn, gnu::cold, gnu::noinline]] void badThreadIndex(int tid) const {
    errexit((std::string(mapName) + ": thread index " + std::to_string(tid) + " is outside 0.." +
             std::to_string(recordCount - 1))
                .c_str());
  }

  // The node of a pointer that the algorithm knows to be non-null; says so
  // to the optimiser, whose null paths would otherwise raise false warnings,
  // and to UBSan, which checks it.
  template <class P>
  static Node* found(const P& p) {
    Node* n = p.get();
    if (n == nullptr) __builtin_unreachable();
    return n;
  }

  static int getInfLevel(const Node* n) { return n->level; }
  static bool isInf(const Node* n) { return getInfLevel(n) != -1; }
  // Sentinels compare above every ordinary key, by level among themselves.
  static bool nodeLess(const Node* a, const Node* b) {
    return getInfLevel(a) < getInfLevel(b) ||
           (getInfLevel(a) == -1 && getInfLevel(b) == -1 && a->key < b->key);
  }
  static bool nodeEqual(const Node* a, const Node* b) {
    if (getInfLevel(a) == -1 && getInfLevel(b) == -1) return a->key == b->key;
    return getInfLevel(a) == getInfLevel(b);
  }
  static bool nodeLessEqual(const Node* a, const Node* b) {
    return nodeLess(a, b) || nodeEqual(a, b);
  }

  // Mark bit `bit` (1 or 2) has the value 1 << (bit - 1).
  static bool get_mark_bit(const held_ptr& p, uintptr_t bit) {
    return (p.get_mark() & (uintptr_t{1} << (bit - 1))) != 0;
  }
  static void clear_mark_bit(held_ptr& p, uintptr_t bit) {
    p.set_mark(p.get_mark() & ~(uintptr_t{1} << (bit - 1)));
  }

  static void clearSeekRecord(SeekRecord& rec) {
    rec.ancestor.clear();
    rec.successor.clear();
    rec.parent.clear();
    rec.leaf.clear();
  }

  // Fills records[tid] with the search path of key. Each tag is taken from the
  // same word as the pointer it goes with. The walk holds the path in locals,
  // which the compiler keeps in registers (the record's fields would be
  // written back at every step and read again after every announcement
  // store), and stores it into the record at the end; the record lets go of
  // the previous path first, so the walk has the manager's slots to itself.
  void seek(const K& key, int tid) {
    SeekRecord& rec = recordOf(tid);
    rec.ancestor.clear();
    rec.successor.clear();
    rec.parent.clear();
    rec.leaf.clear();
    const Node keyNode(key, defltV, nullptr, nullptr);
    held_ptr ancestor = Reads::read(r);
    held_ptr parent = Reads::read(ancestor->left);
    parent.set_mark(0);
    // The successor is s, the parent's node.
    held_ptr successor;
    Reads::share(successor, parent);
    held_ptr leaf = Reads::read(parent->left);
    bool parentTagged = get_mark_bit(leaf, TAG);
    leaf.set_mark(0);
    held_ptr current = Reads::read(leaf->left);
    bool currentTagged = get_mark_bit(current, TAG);
    current.set_mark(0);
    while (current) {
      if (!parentTagged) {
        // The edge parent -> leaf is untagged: parent is the new ancestor and
        // leaf the new successor. leaf moves into parent next, where a null
        // successor finds it.
        ancestor.swap(parent);  // parent holds the old ancestor, let go of below
        Reads::share(successor, leaf);
      } else {
        // The successor stays; if it stood for parent's node, it takes that
        // node over before parent moves on.
        Reads::keep(successor, parent);
      }
      // Passed down by swaps: the node let go of (the old ancestor, or the
      // old parent when the successor did not take it) ends in current,
      // whose protection the next read takes over (Reads::read_into).
      parent.swap(leaf);
      leaf.swap(current);
      Reads::read_into(current, nodeLess(&keyNode, leaf.get()) ? leaf->left : leaf->right);
      parentTagged = currentTagged;
      currentTagged = get_mark_bit(current, TAG);
      current.set_mark(0);
    }
    // A null successor stands for the node of the field parent, as it did
    // for the local.
    rec.ancestor = std::move(ancestor);
    rec.successor = std::move(successor);
    rec.parent = std::move(parent);
    rec.leaf = std::move(leaf);
  }

  template <class Hold>
  std::optional<V> lookup(const K& key, int tid, Hold& hold) {
    guard_t guard;
    SeekRecord& rec = recordOf(tid);
    const Node keyNode(key, defltV, nullptr, nullptr);
    seekLeaf(key, tid, hold);
    std::optional<V> res;
    if (nodeEqual(&keyNode, rec.leaf.get())) res = rec.leaf->val;
    rec.leaf.clear();
    return res;
  }

  // The lighter search of get: only records[tid].leaf is written, at the end
  // (the walk runs on locals, as seek's does). hold() runs once the node
  // below s and its left link are read, both still held.
  template <class Hold>
  void seekLeaf(const K& key, int tid, Hold& hold) {
    SeekRecord& rec = recordOf(tid);
    rec.leaf.clear();
    const Node keyNode(key, defltV, nullptr, nullptr);
    held_ptr sptr = Reads::read(s);
    held_ptr leaf = Reads::read(sptr->left);
    leaf.set_mark(0);
    held_ptr current = Reads::read(leaf->left);
    current.set_mark(0);
    hold();
    while (current) {
      leaf.swap(current);  // the old leaf's protection serves the next read
      Reads::read_into(current, nodeLess(&keyNode, leaf.get()) ? leaf->left : leaf->right);
      current.set_mark(0);
    }
    rec.leaf = std::move(leaf);
  }

  // Excises the flagged leaf below the parent of the last seek (its own or,
  // when helping, its sibling). True when this call's splice succeeded.
  // One more pass of a removal that flagged the edge to leaf and whose own
  // splice failed (another thread changed the ancestor's link): search again
  // and splice if the search still ends at leaf. Returns true when the
  // removal is complete, by this pass or by a helper's splice, after which
  // a search no longer reaches the leaf. The caller holds leaf, so no other
  // node can have its address; a search that ends elsewhere (at a leaf
  // inserted since, flagged or not) must not splice there.
  bool finishRemoval(const K& key, const Node* leaf, int tid) {
    SeekRecord& rec = recordOf(tid);
    seek(key, tid);
    if (rec.leaf.get() != leaf) return true;
    return cleanup(key, tid);
  }

  bool cleanup(const K& key, int tid) {
    SeekRecord& rec = recordOf(tid);
    const Node keyNode(key, defltV, nullptr, nullptr);
    Node* ancestor = rec.ancestor.get();
    Node* parent = rec.parent.get();
    const held_ptr& successor = Reads::resolve(rec.successor, rec.parent);
    marked_arc_ptr& successorAddr = nodeLess(&keyNode, ancestor) ? ancestor->left : ancestor->right;
    marked_arc_ptr* childAddr;
    marked_arc_ptr* siblingAddr;
    if (nodeLess(&keyNode, parent)) {
      childAddr = &parent->left;
      siblingAddr = &parent->right;
    } else {
      childAddr = &parent->right;
      siblingAddr = &parent->left;
    }
    // The flagged leaf is on the other side: the edge to remove is childAddr's
    // sibling edge, which is then the one that moves up.
    if (!childAddr->get_mark_bit(FLAG)) siblingAddr = childAddr;
    // Freeze the sibling edge: an atomic fetch-or of the tag, which always
    // succeeds and keeps a flag the edge may carry.
    siblingAddr->set_mark_bit(TAG);
    held_ptr tmpSibling = Reads::read(*siblingAddr);
    clear_mark_bit(tmpSibling, TAG);
    // Whole-word compare from the unmarked successor; on success the link
    // takes a count on the sibling and gives up its count on successor by a
    // deferred decrement, which frees the excised nodes when their last
    // references go.
    return successorAddr.compare_and_swap(successor, tmpSibling);
  }

  // In-order collection of the leaves of root's subtree within [k1, k2].
  // Recursive on the left, iterative on the right; every node dereferenced is
  // held by this call.
  void doRangeQuery(Node& k1, Node& k2, int tid, held_ptr root, std::map<K, V>& res) {
    while (true) {
      held_ptr left = Reads::read(root->left);
      held_ptr right = Reads::read(root->right);
      if (!left && !right) {
        if (nodeLessEqual(&k1, root.get()) && nodeLessEqual(root.get(), &k2)) {
          res.emplace(root->key, root->val);
        }
        return;
      }
      if (left && nodeLess(&k1, root.get())) doRangeQuery(k1, k2, tid, std::move(left), res);
      if (!right || nodeLess(&k2, root.get())) return;
      root = std::move(right);
    }
  }

  // Counted walk with an explicit stack, so a degenerate (sorted-insert) tree
  // cannot exhaust the call stack.
  uint64_t sizeHelper(marked_rc_ptr node) {
    uint64_t sum = 0;
    std::vector<marked_rc_ptr> todo;
    if (node) todo.push_back(std::move(node));
    while (!todo.empty()) {
      marked_rc_ptr n = std::move(todo.back());
      todo.pop_back();
      Node* p = found(n);
      marked_rc_ptr l = p->left.load();
      marked_rc_ptr rr = p->right.load();
      if (getInfLevel(p) == -1 && !l) sum++;
      if (l) todo.push_back(std::move(l));
      if (rr) todo.push_back(std::move(rr));
    }
    return sum;
  }
};
