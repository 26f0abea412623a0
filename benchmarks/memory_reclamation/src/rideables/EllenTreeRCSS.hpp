// EllenTreeRCSS: the non-blocking external binary search tree of Ellen,
// Fatourou, Ruppert and van Breugel on counted pointers, whose searches read
// through snapshot pointers.
//
// Algorithm (as in EllenTree.hpp, the tracker version): keys live in leaves;
// internal nodes route (keys below the routing key go left). A root with the
// sentinel key inf2 over two sentinel leaves inf1 < inf2 keeps the tree
// non-empty. Each internal node has an update word: a state (Clean, IFlag,
// DFlag, Mark) and an info record. An insert flags the parent of its leaf
// (IFlag), swings the parent's child from the leaf to a new internal node over
// the new leaf and a copy of the old one, and unflags the parent. A remove
// flags the grandparent (DFlag), marks the parent (its linearisation point;
// a marked node never changes again), swings the grandparent's child from the
// parent to the leaf's sibling and unflags the grandparent; if the parent
// cannot be marked, the remove unflags the grandparent and starts over. A
// thread that meets a flagged or marked node helps that operation first. The
// old leaf is copied rather than kept below the new internal node for the
// reason EllenTree.hpp gives (a late helper of the insert would otherwise find
// the leaf back in the parent's link).
//
// Update words: every link of the tree, child links and update words alike,
// is a counted atomic pointer with two mark bits (orbel::marked_arc_ptr). An
// update word keeps its state in the two bits and its record in the address,
// so one whole-word compare-and-swap checks both, as the paper's word does;
// the two bits are exactly the four states, so the marked pointer is enough.
// Child links never carry marks. Tree nodes and records are blocks of one
// node type (one manager), with the words meaning, by role:
//   word      internal node   leaf   insert record   remove record
//   left      left child      null   parent          grandparent
//   right     right child     null   old leaf        parent
//   update    update word     null   new internal    the parent's word seen
//
// Clean words: unflagging writes Clean with the same record, as in the paper.
// A word never takes the same value twice: each record is flagged in once and
// unflagged once, and a record cannot be freed and its address reused while
// any thread still holds a word naming it (a snapshot or a count), so a stale
// expected word never matches. A new internal node starts Clean with no
// record, a value its word never takes again.
//
// Reference cycles: while a record is flagged in (or marked in) a node, the
// node's word holds the record and the record holds the node, a cycle of
// counts. Each is broken when the record's operation ends: the one thread
// whose unflag succeeds (only one can) empties the record's three links
// (left first). A helper reads a record's links in the opposite order (update,
// right, left) and gives up when left is null: the operation has ended then,
// and the other two links it read were the record's own (the order of the
// seq_cst stores and loads), even the remove record's update link, whose own
// value may be a null (a parent that was Clean with no record). A helper
// holds counts of what it read, so the nodes it compares with stay allocated
// and no swing or mark it tries late can match a reused address; its late
// swing fails (the old leaf and the removed parent never come back into a
// link) and so does its late unflag. An emptied record holds nothing: a
// Clean word keeps at most that one block alive per internal node, and a
// removed parent's Mark keeps its remove's emptied record until the parent
// is freed. Nothing is retired by hand: a node cut out loses the count of
// its former link by a deferred decrement, and the manager frees it when no
// snapshot or count of it is left.
//
// Memory: searches hold `marked_snapshot_ptr`s (gp, p, l and the two update
// words of the path), protected through an announcement slot (acquire_retire)
// or the critical section that `guard_t` opens around every operation. A
// node read through a cut-out node is still counted by that node's link, so
// the searches need none of the tracker version's checks of links. Helping
// reads a record's links as counted references (rare, and beyond the
// manager's seven snapshot slots).
//
// Accounting: the emptied records that Clean words keep are part of the live
// tree, not held back: each thread counts the records it left in a Clean word
// (a successful unflag) and those its flags and marks took out of one, and
// live_nodes adds their sum.
//
// Range queries: an in-order walk of the range with snapshots (a counted
// reference once the manager's slots run out).
//
// Memory orders: every access of a link is the library's seq_cst (loads,
// exchanges, compare-and-swaps), which the order of a record's emptying and
// its helpers' reads relies on; the fields of a node or record are written
// before the seq_cst store or compare-and-swap that publishes it and never
// change after.
//
// Cost: an insert allocates its leaf once and, per attempt that gets to its
// flag, a copy of the old leaf, an internal node and a record; a remove a
// record per attempt. Building a record takes three counts (its links); no
// read-modify-write on the nodes a search passes.
//
// Users include the header of the manager they instantiate the map with
// (orbel/internal/smr/acquire_retire*.hpp) and of its guard.
#pragma once

#include <atomic>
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
#include "SlotFence.hpp"
#include "StallHold.hpp"
#include "TestConfig.hpp"
#include "orbel/marked_arc_ptr.hpp"

template <class K, class V, template <typename> class memory_manager, class guard_arg = void>
class EllenTreeRCSS : public ROrderedMap<K, V>,
                      public RetiredMonitorable,
                      public RStallable<K, V>,
                      public RNodeAccounting {
  struct Node;
  using Reads = rc_maps::snapshot_reads<memory_manager, guard_arg>;

 public:
  using manager_t = typename Reads::template manager<Node>;
  // The guard every operation opens: the manager's own, or the one named by
  // guard_arg, which must be the same (a mismatched pair does not compile).
  using guard_t = typename Reads::template guard<manager_t>;
  using marked_arc_ptr = orbel::marked_arc_ptr<Node, manager_t>;
  using marked_rc_ptr = orbel::marked_rc_ptr<Node, manager_t>;
  using marked_snapshot_ptr = typename Reads::template held<Node, manager_t>;

  // The states of an update word, in its two mark bits.
  enum State : uintptr_t { kClean = 0, kIFlag = 1, kDFlag = 2, kMark = 3 };

 private:
  struct Node {
    marked_arc_ptr left;
    marked_arc_ptr right;
    marked_arc_ptr update;
    K key;
    V val;
    int8_t level;  // -1 for an ordinary key; 1, 2 for the sentinels inf1 < inf2
    bool leaf;     // fixed at construction: a leaf has no links
    // Records only: bit 0, the side of the link the operation swings (1 =
    // right) in the parent (insert) or the grandparent (remove); bit 1,
    // remove only, the side of the removed leaf in the parent.
    uint8_t sides;

    // The links take over the references' counts.
    Node(K k, V v, int8_t lev, bool is_leaf, uint8_t s, marked_rc_ptr l, marked_rc_ptr r,
         marked_rc_ptr u)
        : left(std::move(l)),
          right(std::move(r)),
          update(std::move(u)),
          key(k),
          val(v),
          level(lev),
          leaf(is_leaf),
          sides(s) {}
    // Destroying a node gives up its links' counts by deferred decrements.
    virtual ~Node() {}
  };

  // A search path: each snapshot keeps its node (or record) protected until
  // it is overwritten or the path is destroyed, inside the operation's guard.
  struct Path {
    marked_snapshot_ptr gp;
    marked_snapshot_ptr gpupdate;  // gp's update word, read before p was
    marked_snapshot_ptr p;
    marked_snapshot_ptr pupdate;  // p's update word, read before l was
    marked_snapshot_ptr l;
  };

  marked_arc_ptr rootLink;  // the root, never replaced
  // kept[tid]: records left in Clean words by thread tid's unflags, less those
  // its flags and marks took out of one. Written by tid only (relaxed load and
  // store), summed by the monitor (relaxed loads: a count, not a handshake).
  padded<std::atomic<int64_t>>* kept;
  int recordCount;  // entries of kept: task_num + 1, the launch's extra thread included

  template <class>
  friend struct EllenTreeRCTestAccess;

  static State stateOf(const marked_snapshot_ptr& w) { return static_cast<State>(w.get_mark()); }
  static State stateOf(const marked_rc_ptr& w) { return static_cast<State>(w.get_mark()); }
  // Whether key routes to the left of internal node n (every ordinary key is
  // below the sentinels).
  static bool goesLeft(K key, const Node& n) { return n.level != -1 || key < n.key; }
  static bool holds(const Node& leaf, K key) { return leaf.level == -1 && leaf.key == key; }
  static marked_arc_ptr& child(Node& n, bool right) { return right ? n.right : n.left; }

  // The node of a pointer the algorithm knows to be non-null; says so to the
  // optimiser, whose null paths would otherwise raise false warnings, and to
  // UBSan, which checks it.
  template <class P>
  static Node& found(const P& p) {
    Node* n = p.get();
    if (n == nullptr) __builtin_unreachable();
    return *n;
  }

  static marked_rc_ptr makeLeaf(K k, V v, int8_t level) {
    return marked_rc_ptr::make_shared(k, v, level, true, uint8_t{0}, nullptr, nullptr, nullptr);
  }
  static marked_rc_ptr makeInner(K k, int8_t level, marked_rc_ptr l, marked_rc_ptr r) {
    return marked_rc_ptr::make_shared(k, V{}, level, false, uint8_t{0}, std::move(l), std::move(r),
                                      nullptr);
  }
  static marked_rc_ptr makeRecord(uint8_t sides, marked_rc_ptr a, marked_rc_ptr b,
                                  marked_rc_ptr c) {
    return marked_rc_ptr::make_shared(K{}, V{}, int8_t{-1}, false, sides, std::move(a),
                                      std::move(b), std::move(c));
  }
  // A second count of op, with state s in its mark bits.
  static marked_rc_ptr withState(const marked_rc_ptr& op, State s) {
    marked_rc_ptr w = op;
    w.set_mark(s);
    return w;
  }

 public:
  explicit EllenTreeRCSS(GlobalTestConfig* gtc) : RetiredMonitorable(gtc), kept(nullptr) {
    const int task_num = gtc != nullptr ? gtc->task_num : 256;
    // The launch runs thread indices 0 .. actual_task_num, one more than
    // task_num when -t is 32 or more.
    recordCount = task_num + 1;
    kept = new padded<std::atomic<int64_t>>[recordCount];
    for (int i = 0; i < recordCount; i++) kept[i].ui.store(0, std::memory_order_relaxed);
    // Not yet shared: the link's seq_cst store publishes the sentinels.
    rootLink.store(makeInner(K{}, 2, makeLeaf(K{}, V{}, 1), makeLeaf(K{}, V{}, 2)));
  }

  // Frees no node: the root's count is kept in a reference that is never
  // dropped, so the allocation count of the node type is unchanged (as in
  // the other snapshot maps). The counters stay allocated.
  ~EllenTreeRCSS() override { new marked_rc_ptr(rootLink.exchange(marked_rc_ptr(nullptr))); }

  std::optional<V> get(K key, int tid) override {
    stall_hold::NoHold hold;
    return lookup(key, tid, hold);
  }

  // get, held still (inside the operation's guard) once the search holds the
  // node below the root and the child it leads on to.
  std::optional<V> stalledGet(K key, int tid, const std::function<void()>& hold) override {
    stall_hold::HoldOnce once(hold);
    return lookup(key, tid, once);
  }

  std::optional<V> put(K, V, int) override { return {}; }
  std::optional<V> replace(K, V, int) override { return {}; }

  bool insert(K key, V val, int tid) override {
    checkThread(tid);
    guard_t guard;
    // Kept across attempts: an unpublished internal node's count of it is
    // given up when that node is dropped.
    marked_rc_ptr leaf = makeLeaf(key, val, -1);
    Path s;  // after the guard: its snapshots go before the guard closes
    for (;;) {
      seek(key, s);
      Node& p = found(s.p);
      Node& l = found(s.l);
      if (holds(l, key)) return false;
      if (stateOf(s.pupdate) != kClean) {
        help(s.pupdate, tid);
        continue;
      }
      marked_rc_ptr sibling = makeLeaf(l.key, l.val, l.level);
      const bool newLeft = goesLeft(key, l);
      // Over a sentinel leaf the new node routes every ordinary key left;
      // otherwise the greater key routes and the smaller leaf goes left.
      const K routing = l.level == -1 ? (newLeft ? l.key : key) : K{};
      marked_rc_ptr inner = newLeft ? makeInner(routing, l.level, leaf, std::move(sibling))
                                    : makeInner(routing, l.level, std::move(sibling), leaf);
      marked_rc_ptr op =
          makeRecord(goesLeft(key, p) ? 0 : 1, marked_rc_ptr(s.p), marked_rc_ptr(s.l), inner);
      // The whole word: fails if p's word changed since its children were
      // read. On success the word takes over the flagged count of op.
      if (p.update.compare_and_swap(s.pupdate, withState(op, kIFlag))) {
        tookFromClean(s.pupdate, tid);
        helpInsert(p, s.l, inner, op, tid);
        return true;
      }
      // The word changed since the search: help whatever holds p now.
      marked_snapshot_ptr w = Reads::read(p.update);
      if (stateOf(w) != kClean) help(w, tid);
    }
  }

  std::optional<V> remove(K key, int tid) override {
    checkThread(tid);
    guard_t guard;
    Path s;
    for (;;) {
      seek(key, s);
      Node& p = found(s.p);
      Node& l = found(s.l);
      if (!holds(l, key)) return {};
      // A matching leaf lies at depth two or more: gp exists.
      Node& gp = found(s.gp);
      if (stateOf(s.gpupdate) != kClean) {
        help(s.gpupdate, tid);
        continue;
      }
      if (stateOf(s.pupdate) != kClean) {
        help(s.pupdate, tid);
        continue;
      }
      const V val = l.val;  // values never change after construction
      const uint8_t sides =
          static_cast<uint8_t>((goesLeft(key, gp) ? 0 : 1) | (goesLeft(key, p) ? 0 : 2));
      marked_rc_ptr op =
          makeRecord(sides, marked_rc_ptr(s.gp), marked_rc_ptr(s.p), marked_rc_ptr(s.pupdate));
      if (gp.update.compare_and_swap(s.gpupdate, withState(op, kDFlag))) {
        tookFromClean(s.gpupdate, tid);
        if (helpDelete(gp, s.p, s.pupdate, op, tid, true)) return val;
        continue;
      }
      marked_snapshot_ptr w = Reads::read(gp.update);
      if (stateOf(w) != kClean) help(w, tid);
    }
  }

  std::map<K, V> rangeQuery(K key1, K key2, int& len, int tid) override {
    std::map<K, V> res;
    if (key2 < key1) return res;  // len untouched
    checkThread(tid);
    guard_t guard;
    walk(Reads::read(rootLink), key1, key2, res);
    len = static_cast<int>(res.size());
    return res;
  }

  // Ordinary leaves reachable from the root. Not safe against concurrent
  // updates.
  uint64_t size() override {
    guard_t guard;  // a traversal reads like any search
    uint64_t sum = 0;
    // An explicit stack: a degenerate (sorted-insert) tree cannot exhaust
    // the call stack.
    std::vector<marked_rc_ptr> todo;
    todo.push_back(rootLink.load());
    while (!todo.empty()) {
      marked_rc_ptr n = std::move(todo.back());
      todo.pop_back();
      Node& node = found(n);
      if (node.leaf) {
        if (node.level == -1) sum++;
        continue;
      }
      todo.push_back(node.left.load());
      todo.push_back(node.right.load());
    }
    return sum;
  }

  // Live blocks of this node type over every tree instance (records and
  // nodes cut out whose reclamation the manager still defers included).
  int64_t get_allocated() override {
    return static_cast<int64_t>(marked_arc_ptr::currently_allocated());
  }
  int64_t node_bytes() override { return static_cast<int64_t>(manager_t::block_bytes()); }
  // A leaf and an internal node per key, the root and its two sentinel
  // leaves, and the emptied records the Clean words keep.
  int64_t live_nodes(int64_t keys) override { return 2 * keys + 3 + keptRecords(); }

  // The emptied records the tree's Clean words keep now.
  int64_t keptRecords() const {
    int64_t sum = 0;
    for (int i = 0; i < recordCount; i++) sum += kept[i].ui.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  void checkThread(int tid) const {
    if (tid < 0 || tid >= recordCount) badThreadIndex(tid);
  }
  [[noreturn, gnu::cold, gnu::noinline]] void badThreadIndex(int tid) const {
    errexit(("EllenTreeRCSS: thread index " + std::to_string(tid) + " is outside 0.." +
             std::to_string(recordCount - 1))
                .c_str());
  }

  void countKept(int tid, int64_t d) {
    std::atomic<int64_t>& c = kept[tid].ui;
    c.store(c.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
  }
  // A flag or mark replaced expected, a Clean word: if it named a record, no
  // Clean word keeps that record any more.
  template <class W>
  void tookFromClean(const W& expected, int tid) {
    if (expected) countKept(tid, -1);
  }

  // Fills s with the search path of key: the leaf l where it ends, its parent
  // p and grandparent gp (null when p is the root), and their update words,
  // each read before the child it guards. A snapshot of a node is safe even
  // after the node was cut out: its links still count their targets.
  void seek(K key, Path& s) {
    s.gp.clear();
    s.gpupdate.clear();
    Reads::read_into(s.p, rootLink);
    Reads::read_into(s.pupdate, found(s.p).update);
    Reads::read_into(s.l, found(s.p).left);
    while (!found(s.l).leaf) {
      // Rotate down: gp takes p, p takes l, and the old gp's snapshots serve
      // the next two reads (a snapshot reused by read_into never holds the
      // node whose link it reads).
      std::swap(s.gp, s.p);
      std::swap(s.p, s.l);
      std::swap(s.gpupdate, s.pupdate);
      Node& p = found(s.p);
      // The update word before the child: a flag that compares with it then
      // proves that the child link has not changed since.
      Reads::read_into(s.pupdate, p.update);
      Reads::read_into(s.l, child(p, !goesLeft(key, p)));
    }
  }

  template <class Hold>
  std::optional<V> lookup(K key, int tid, Hold& hold) {
    checkThread(tid);
    guard_t guard;
    marked_snapshot_ptr p = Reads::read(rootLink);
    marked_snapshot_ptr l = Reads::read(found(p).left);
    bool held = false;
    while (!found(l).leaf) {
      std::swap(p, l);  // l's old snapshot (the parent's) serves the next read
      Node& n = found(p);
      Reads::read_into(l, child(n, !goesLeft(key, n)));
      if (!held) {
        hold();
        held = true;
      }
    }
    if (!held) hold();
    std::optional<V> res;
    if (holds(found(l), key)) res = found(l).val;
    return res;
  }

  // The links of a record as counted references, read update, right, left;
  // false when left is null: the record's operation ended and was emptied
  // (see the top of the file).
  struct Fields {
    marked_rc_ptr left, right, update;
  };
  static bool readRecord(Node& op, Fields& f) {
    f.update = op.update.load();
    f.right = op.right.load();
    f.left = op.left.load();
    return static_cast<bool>(f.left);
  }

  // Helps the operation whose word w (not Clean) was read from an update
  // word; w's snapshot keeps its record allocated.
  void help(const marked_snapshot_ptr& w, int tid) {
    const State state = stateOf(w);
    if (state == kClean) return;
    marked_rc_ptr op(w);
    op.set_mark(kClean);
    Fields f;
    if (!readRecord(found(op), f)) return;
    if (state == kIFlag) {
      helpInsert(found(f.left), f.right, f.update, op, tid);
    } else if (state == kDFlag) {
      helpDelete(found(f.left), f.right, f.update, op, tid, false);
    } else {
      helpMarked(found(f.left), f.right, op, tid);
    }
  }

  // Swings p's child from the old leaf l to the new internal node, then
  // unflags p. The old leaf never comes back into the link, and the caller's
  // reference keeps its address from being reused, so a late helper's swing
  // fails.
  template <class L, class I>
  void helpInsert(Node& p, const L& l, const I& inner, marked_rc_ptr& op, int tid) {
    // On success the link takes a count of inner and gives up its count of
    // l by a deferred decrement.
    child(p, found(op).sides & 1).compare_and_swap(l, inner);
    unflag(p, op, kIFlag, tid);
  }

  // Marks the parent p with op; true if it is (or already was) marked by op,
  // and then finishes the remove. Otherwise unflags the grandparent, the
  // owner (own) having first helped what holds the parent; a helper does not
  // help further. pupdate: the parent's word the remove saw.
  template <class P, class PU>
  bool helpDelete(Node& gp, const P& p, const PU& pupdate, marked_rc_ptr& op, int tid, bool own) {
    Node& pn = found(p);
    marked_rc_ptr marked = withState(op, kMark);
    // The mark is the remove's linearisation point. The word the remove saw
    // never comes back, so a late helper's mark fails once the remove backed
    // off; on failure `marked` keeps its count.
    if (pn.update.compare_and_swap(pupdate, std::move(marked))) {
      tookFromClean(pupdate, tid);
      helpMarked(gp, p, op, tid);
      return true;
    }
    if (pn.update.contains(marked)) {
      helpMarked(gp, p, op, tid);
      return true;
    }
    if (own) {
      marked_snapshot_ptr w = Reads::read(pn.update);
      // A mark by another remove means p is cut out already (the
      // grandparent was flagged by op since): nothing to help.
      if (stateOf(w) == kIFlag || stateOf(w) == kDFlag) help(w, tid);
    }
    unflag(gp, op, kDFlag, tid);
    return false;
  }

  // The marked parent's sibling replaces it in the grandparent.
  template <class P>
  void helpMarked(Node& gp, const P& p, marked_rc_ptr& op, int tid) {
    const uint8_t sides = found(op).sides;
    const bool leafRight = (sides & 2) != 0;
    // A marked node's children never change.
    marked_snapshot_ptr sibling = Reads::read(child(found(p), !leafRight));
    child(gp, sides & 1).compare_and_swap(p, sibling);
    unflag(gp, op, kDFlag, tid);
  }

  // Replaces x's word state|op by Clean|op. The one thread whose CAS
  // succeeds empties the record, which breaks the cycle of counts between it
  // and the nodes it names; left first, as readRecord expects.
  void unflag(Node& x, marked_rc_ptr& op, State state, int tid) {
    marked_rc_ptr expected = withState(op, state);
    marked_rc_ptr clean = op;  // the Clean word's own count
    if (!x.update.compare_and_swap(expected, std::move(clean))) return;
    countKept(tid, 1);
    Node& r = found(op);
    r.left.store(nullptr);
    r.right.store(nullptr);
    r.update.store(nullptr);
  }

  // In-order walk of n's subtree into res. Keys below the routing key go
  // left; the right subtree holds keys at least it.
  void walk(marked_snapshot_ptr n, K lo, K hi, std::map<K, V>& res) {
    for (;;) {
      Node& node = found(n);
      if (node.leaf) {
        if (node.level == -1 && !(node.key < lo) && !(hi < node.key)) {
          res.emplace(node.key, node.val);
        }
        return;
      }
      if (goesLeft(lo, node)) walk(Reads::read(node.left), lo, hi, res);
      if (node.level != -1 || hi < node.key) return;
      n = Reads::read(node.right);
    }
  }
};

// Reads "fence" (SlotFence.hpp): over acquire_retire, "asymmetric" builds
// the tree over the manager with the light fence.
template <class K, class V, template <typename> class memory_manager, class guard_arg = void>
class EllenTreeRCSSFactory : public rc_maps::CountedMapFactory {
 public:
  Rideable* build(GlobalTestConfig* gtc) override {
    return rc_maps::buildWithFenceSetting<memory_manager>(
        gtc, "EllenTree", [gtc]<template <typename> class M>() -> Rideable* {
          return new EllenTreeRCSS<K, V, M, guard_arg>(gtc);
        });
  }
};
