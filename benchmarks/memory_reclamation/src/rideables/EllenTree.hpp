// EllenTree: the non-blocking external binary search tree of Ellen,
// Fatourou, Ruppert and van Breugel, with manual reclamation.
//
// Algorithm: keys live in leaves; internal nodes only route (keys below the
// routing key go left) and always have two children. A root with the
// sentinel key inf2 and two sentinel leaves inf1 < inf2, which compare above
// every ordinary key, keep the tree non-empty; ordinary keys live in the
// root's left subtree. Each internal node has an update word: a state
// (Clean, IFlag, DFlag, Mark) and, unless Clean, the info record of the
// operation that owns the node. An insert flags the parent of its leaf with
// an insert record (IFlag), swings the parent's child from the leaf to a new
// internal node over the new leaf and a copy of the old one, and unflags the
// parent. A remove flags
// the grandparent with a remove record (DFlag), marks the parent (its
// linearisation point; a marked node never changes again), swings the
// grandparent's child from the parent to the leaf's sibling and unflags the
// grandparent; if the parent cannot be marked, the remove unflags the
// grandparent again and starts over. A thread that meets a flagged or marked
// node helps that operation to its end before it retries its own.
//
// Clean words: a Clean word carries no record but a stamp unique in the whole
// tree (a per-thread counter and the thread id), so that an update word
// never takes the same value twice. The flag and mark steps compare the word
// with the one read before the child links were read: a stale word never
// matches, and a record stays out of every update word once its operation
// ended, so it can be retired then.
//
// Reclamation (seven logical slots; see the kSlot constants): tree nodes and
// info records are blocks of one tracker. Whatever a remove cuts out (the
// parent and the leaf) is retired by the one thread whose compare-and-swap
// of the grandparent's child succeeded: the old child is the parent, which
// never comes back into that link (it is never linked anew, and its block is
// not reused while a helper that may still try that swap protects it), so of
// all the helpers that try the swap exactly one succeeds. The leaf an insert
// replaces is retired likewise by the one thread whose swap of the parent's
// child succeeded. Both retire after their own attempt to unflag, so that
// what they retire stays unretired while the node is still flagged with the
// record (the checked helpers below rely on that). An info record is retired
// by the one thread whose unflag succeeded (the compare-and-swap from the
// flagged word to a fresh Clean word; only one can succeed): after it no
// update word holds the record but the removed parent's Mark, which no
// checked reader follows once the parent is cut out (see helpMarkedOnPath).
// A record whose flag failed was never published and is reused or freed at
// once.
//
// Checked links: under the per-pointer schemes (hazard pointers and eras) a
// node is safe only while a slot protects it and it was still linked after
// the slot was published; under the other era and interval schemes a node
// read through a cut-out node's link may be born after the era the reader
// held when that node was retired. The search checks every link it follows:
// after reading a child it re-reads the parent's update word; an unmarked
// parent was still in the tree then, so its child was too. A marked parent
// may be cut out already; the search then helps that remove only if the
// grandparent still links the parent (see helpMarkedOnPath) and starts
// again. A helper that follows a record to a node not on its own path (an
// insert's leaf, a remove's parent) reserves it and then checks that the
// update word it read the record from still holds it. The pure epoch
// schemes protect whatever an operation reads and skip the checks.
//
// Range queries: the in-order walk (with the same checks, restarting when a
// node it read was cut out) or, under the schemes whose table row says so,
// a sequence of searches (each ends at the next key of the range), as the
// other tracker tree answers them.
//
// Cost: one tracker read per level and one per non-Clean update word met; an
// insert allocates two leaves, an internal node and a record, and retires
// the old leaf and the record; a remove retires two nodes and a record.
#pragma once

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
#include "TestConfig.hpp"

template <class K, class V>
class EllenTree : public ROrderedMap<K, V>,
                  public RetiredMonitorable,
                  public RStallable<K, V>,
                  public RNodeAccounting {
 public:
  // One block type for the tree's nodes and the info records, since they
  // share one tracker. The three words mean, by role:
  //   word      internal node   leaf   insert record   remove record
  //   left      left child      null   parent          grandparent
  //   right     right child     null   leaf            parent
  //   update    update word     null   new internal    the parent's word seen
  // A record's words are written (relaxed) before the flag that publishes
  // it and never change after; a helper reads them relaxed, having read the
  // flagged word with acquire or seq_cst, which pairs with the flag's CAS.
  struct Node {
    std::atomic<Node*> left{nullptr};
    std::atomic<Node*> right{nullptr};
    std::atomic<Node*> update{nullptr};
    K key{};
    V val{};
    int8_t level = -1;  // -1 for an ordinary key; 1, 2 for the sentinels inf1 < inf2
    // Records only: bit 0, the side of the child link the operation swings
    // (1 = right) in the parent (insert) or the grandparent (remove); bit 1,
    // remove only, the side of the removed leaf in the parent.
    uint8_t sides = 0;

    Node() = default;
    Node(K k, V v, int8_t lev) : key(k), val(v), level(lev) {}
  };

  // The states of an update word, in its two low bits.
  enum State : uintptr_t { kClean = 0, kIFlag = 1, kDFlag = 2, kMark = 3 };

  // One thread's last search; written and read only by that thread.
  struct SeekRecord {
    Node* gp;
    Node* p;
    Node* l;
    Node* gpupdate;  // gp's update word, read before p was read
    Node* pupdate;   // p's update word, read before l was read
    uint64_t stamp;  // the last Clean stamp this thread issued
  };

  // The lowest node at which a search turned left; see rangeBySearches.
  struct LeftTurn {
    int level;
    K key;
  };

 protected:
  // Logical reservation slots: the search path, the records read from its
  // update words, this thread's own record, and a node a helper reaches
  // only through a record.
  static constexpr int kGpSlot = 0;
  static constexpr int kPSlot = 1;
  static constexpr int kLSlot = 2;
  static constexpr int kGpInfoSlot = 3;
  static constexpr int kPInfoSlot = 4;
  static constexpr int kOwnInfoSlot = 5;
  static constexpr int kHelpSlot = 6;
  static constexpr int kSlots = 7;
  static_assert(kSlots <= MemoryTracker<Node>::kMaxSlots);
  // Bits of the thread id inside a Clean stamp.
  static constexpr int kTidBits = 12;

  MemoryTracker<Node>* memory_tracker;
  Node* root;
  // Whether a node read through a marked (cut-out) node's link may be freed
  // already: under the per-pointer schemes, and under the era and interval
  // schemes, whose reservation covers only nodes born before the era it
  // raised to after the link was read. Such reads are checked (see seek).
  bool check_links;
  // Range queries by successive searches (the scheme table's range_query).
  bool range_by_searches;
  padded<SeekRecord>* records;  // task_num + 1 entries, one per thread id

  static State stateOf(Node* w) { return static_cast<State>(reinterpret_cast<uintptr_t>(w) & 3); }
  static Node* infoOf(Node* w) {
    return reinterpret_cast<Node*>(reinterpret_cast<uintptr_t>(w) & ~uintptr_t{3});
  }
  static Node* word(Node* info, State s) {
    return reinterpret_cast<Node*>(reinterpret_cast<uintptr_t>(info) | s);
  }
  // A Clean word no update word has held before: the thread's next stamp.
  Node* freshClean(int tid) {
    const uint64_t n = ++records[tid].ui.stamp;
    return reinterpret_cast<Node*>(((n << kTidBits) | static_cast<uint64_t>(tid)) << 2);
  }

  // Relaxed: a node is a leaf from its construction on (null links), set
  // before it was published.
  static bool isLeaf(Node* n) { return n->left.load(std::memory_order_relaxed) == nullptr; }
  // Whether key routes to the left of internal node n (every ordinary key is
  // below the sentinels).
  static bool goesLeft(K key, Node* n) { return n->level != -1 || key < n->key; }
  static bool holds(Node* leaf, K key) { return leaf->level == -1 && leaf->key == key; }
  static std::atomic<Node*>& child(Node* n, bool right) { return right ? n->right : n->left; }

  Node* newNode(K k, V v, int8_t level, int tid) {
    void* mem = memory_tracker->alloc(tid);
    if (mem == nullptr) errexit("EllenTree: out of memory allocating a node");
    return new (mem) Node(k, v, level);
  }

  // The update word of x, protected under slot when it names a record. A
  // Clean word names nothing and needs no protection. Acquire: the record's
  // fields, written before the flag published it, are visible.
  Node* readUpdate(Node* x, int slot, int tid) {
    Node* w = x->update.load(std::memory_order_acquire);
    if (stateOf(w) == kClean) return w;
    return memory_tracker->read(x->update, slot, tid, x);
  }

 public:
  explicit EllenTree(GlobalTestConfig* gtc) : RetiredMonitorable(gtc) {
    if (gtc->task_num + 1 > (1 << kTidBits)) {
      errexit(("EllenTree: at most " + std::to_string((1 << kTidBits) - 1) + " threads, got -t " +
               std::to_string(gtc->task_num) + ".")
                  .c_str());
    }
    int epochf = intFromConfig(gtc, "epochf", 150, "EllenTree");
    int emptyf = intFromConfig(gtc, "emptyf", 30, "EllenTree");
    std::cout << "emptyf: " << emptyf << std::endl;
    // Zero or negative periods are passed on: each scheme refuses the values
    // it cannot work with.
    memory_tracker = new MemoryTracker<Node>(gtc, epochf, emptyf, kSlots, true);
    const TrackerSchemeInfo& scheme = MemoryTracker<Node>::info_of(memory_tracker->type);
    check_links = scheme.per_pointer || scheme.birth_word;
    range_by_searches = scheme.range_query == RangeQueryWalk::searches;
    records = new padded<SeekRecord>[gtc->task_num + 1];  // value-initialised: all zero
    root = newNode(K{}, V{}, 2, 0);
    root->left.store(newNode(K{}, V{}, 1, 0));
    root->right.store(newNode(K{}, V{}, 2, 0));
    root->update.store(freshClean(0));
  }

  // Frees only the RetiredMonitorable counters; the tracker, the records and
  // every node stay allocated (as in the other tracker maps).
  ~EllenTree() override {}

  std::optional<V> get(K key, int tid) override {
    stall_hold::NoHold hold;
    return lookup(key, tid, hold);
  }

  // get, held still once the node below the root and its child are read and
  // protected (slots of p and l).
  std::optional<V> stalledGet(K key, int tid, const std::function<void()>& hold) override {
    stall_hold::HoldOnce once(hold);
    return lookup(key, tid, once);
  }

  std::optional<V> put(K, V, int) override { return {}; }
  std::optional<V> replace(K, V, int) override { return {}; }

  bool insert(K key, V val, int tid) override {
    // Allocated outside the operation (an epoch advance made by an
    // allocation then falls outside it); reused until published.
    Node* leaf = newNode(key, val, -1, tid);
    Node* sibling = newNode(K{}, V{}, -1, tid);
    Node* inner = newNode(K{}, V{}, -1, tid);
    Node* op = newNode(K{}, V{}, -1, tid);
    bool res = false;
    memory_tracker->start_op(tid);
    SeekRecord& rec = records[tid].ui;
    for (;;) {
      seek(key, tid);
      Node* p = rec.p;
      Node* l = rec.l;
      if (holds(l, key)) break;
      if (stateOf(rec.pupdate) != kClean) {
        help(p, rec.pupdate, tid);
        continue;
      }
      prepareInsert(key, p, l, leaf, sibling, inner, op, tid);
      // Protected before it is published: once flagged in, any helper may
      // end the insert and retire the record while this thread still uses it.
      memory_tracker->reserve_slot(op, kOwnInfoSlot, tid, nullptr);
      Node* expected = rec.pupdate;
      // seq_cst: publishes the record and the new nodes to every thread that
      // reads the flagged word, and orders against the scans of the schemes.
      if (p->update.compare_exchange_strong(expected, word(op, kIFlag))) {
        helpInsert(op, tid);
        leaf = sibling = inner = op = nullptr;  // published: the tree and the helpers own them
        res = true;
        break;
      }
      // The word changed since the search: help whatever holds p now (read
      // again under protection; the failed CAS's value is unprotected).
      Node* w = readUpdate(p, kPInfoSlot, tid);
      if (stateOf(w) != kClean) help(p, w, tid);
    }
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    // Never published: free at once.
    memory_tracker->reclaim(leaf, tid);
    memory_tracker->reclaim(sibling, tid);
    memory_tracker->reclaim(inner, tid);
    memory_tracker->reclaim(op, tid);
    return res;
  }

  std::optional<V> remove(K key, int tid) override {
    Node* op = newNode(K{}, V{}, -1, tid);
    std::optional<V> res;
    memory_tracker->start_op(tid);
    SeekRecord& rec = records[tid].ui;
    for (;;) {
      seek(key, tid);
      Node* gp = rec.gp;
      Node* p = rec.p;
      Node* l = rec.l;
      if (!holds(l, key)) break;  // a matching leaf lies at depth two or more: gp exists
      if (stateOf(rec.gpupdate) != kClean) {
        help(gp, rec.gpupdate, tid);
        continue;
      }
      if (stateOf(rec.pupdate) != kClean) {
        help(p, rec.pupdate, tid);
        continue;
      }
      if (op == nullptr) op = newNode(K{}, V{}, -1, tid);
      const V val = l->val;  // read while the search protects l
      op->left.store(gp, std::memory_order_relaxed);
      op->right.store(p, std::memory_order_relaxed);
      op->update.store(rec.pupdate, std::memory_order_relaxed);
      op->sides = static_cast<uint8_t>((goesLeft(key, gp) ? 0 : 1) | (goesLeft(key, p) ? 0 : 2));
      memory_tracker->reserve_slot(op, kOwnInfoSlot, tid, nullptr);  // as in insert
      Node* expected = rec.gpupdate;
      // seq_cst: publishes the record, as the insert's flag does.
      if (gp->update.compare_exchange_strong(expected, word(op, kDFlag))) {
        const bool done = helpDelete(op, tid, true);
        op = nullptr;  // published: retired by whoever unflags gp
        if (done) {
          res = val;
          break;
        }
        continue;
      }
      Node* w = readUpdate(gp, kGpInfoSlot, tid);
      if (stateOf(w) != kClean) help(gp, w, tid);
    }
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    memory_tracker->reclaim(op, tid);  // never published (or null)
    return res;
  }

  std::map<K, V> rangeQuery(K key1, K key2, int& len, int tid) override {
    std::map<K, V> res;
    if (key2 < key1) return res;  // len untouched, tracker not entered
    memory_tracker->start_op(tid);
    if (range_by_searches) {
      rangeBySearches(key1, key2, tid, res);
    } else {
      while (!walk(root, key1, key2, tid, res)) res.clear();  // a node read was cut out: again
    }
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    len = static_cast<int>(res.size());
    return res;
  }

  // The tracker-based maps do not count their keys.
  uint64_t size() override { return 0; }

  int64_t get_allocated() override { return memory_tracker->get_allocated(); }
  int64_t node_bytes() override { return static_cast<int64_t>(memory_tracker->node_bytes()); }
  // A leaf and an internal node per key, the root and its two sentinel leaves.
  int64_t live_nodes(int64_t keys) override { return 2 * keys + 3; }

 protected:
  // Fills records[tid] with the search path of key: the leaf l where it
  // ends, its parent p and grandparent gp (null when p is the root), and
  // their update words read before their children were.
  //
  // Slots rotate down the path: gp, p and l each keep theirs, and the next
  // child is read into the slot gp gives up. Where links are checked
  // (check_links), after each child is read, p's update word is read again (seq_cst, after
  // the read that validated the child's protection): if p is not marked, it
  // was not cut out, and it held the child then, which was therefore in the
  // tree after its protection was published. If p is marked, see
  // helpMarkedOnPath.
  //
  // turn, when given, receives the lowest left turn of the final path.
  void seek(K key, int tid, LeftTurn* turn = nullptr) {
    SeekRecord& rec = records[tid].ui;
    for (;;) {                                        // restart point
      if (turn != nullptr) *turn = LeftTurn{2, K{}};  // left at the root
      rec.gp = nullptr;
      rec.gpupdate = nullptr;
      rec.p = root;
      rec.pupdate = readUpdate(root, kPInfoSlot, tid);
      rec.l = memory_tracker->read(root->left, kLSlot, tid, root);  // the root is never marked
      bool restart = false;
      while (!isLeaf(rec.l)) {
        memory_tracker->transfer(kGpSlot, kPSlot, tid);
        memory_tracker->transfer(kPSlot, kLSlot, tid);
        memory_tracker->transfer(kGpInfoSlot, kPInfoSlot, tid);
        rec.gp = rec.p;
        rec.gpupdate = rec.pupdate;
        rec.p = rec.l;
        Node* p = rec.p;
        // The update word before the child: a flag that compares with it
        // then proves that the child link has not changed since.
        rec.pupdate = readUpdate(p, kPInfoSlot, tid);
        const bool left = goesLeft(key, p);
        if (left && turn != nullptr) *turn = LeftTurn{p->level, p->key};
        rec.l = memory_tracker->read(child(p, !left), kLSlot, tid, p);
        if (check_links && stateOf(p->update.load(std::memory_order_seq_cst)) == kMark) {
          helpMarkedOnPath(key, tid);
          restart = true;
          break;
        }
      }
      if (!restart) return;
    }
  }

  // The search met a marked p below gp, where links are checked. The
  // record in p's word is read under protection; it is safe only if p was
  // still linked after that, which holds when gp still links p and gp is not
  // marked (then gp was in the tree, and so was p). Then the remove that
  // marked p has not swung gp's child yet (which would have unlinked p for
  // good), so its record is not retired, and its grandparent is gp: help it.
  // Otherwise p is cut out already, and the search starts again.
  void helpMarkedOnPath(K key, int tid) {
    SeekRecord& rec = records[tid].ui;
    Node* w = memory_tracker->read(rec.p->update, kPInfoSlot, tid, rec.p);
    // seq_cst loads: after the protection published by the read above.
    if (child(rec.gp, !goesLeft(key, rec.gp)).load(std::memory_order_seq_cst) != rec.p) return;
    if (stateOf(rec.gp->update.load(std::memory_order_seq_cst)) == kMark) return;
    helpMarked(infoOf(w), tid);
  }

  template <class Hold>
  std::optional<V> lookup(K key, int tid, Hold& hold) {
    std::optional<V> res;
    memory_tracker->start_op(tid);
    Node* l = findLeaf(key, tid, hold);
    if (holds(l, key)) res = l->val;
    memory_tracker->clear_all(tid);
    memory_tracker->end_op(tid);
    return res;
  }

  // The lighter search of get: only p and l, no update words, except the
  // check of each parent where links are checked (see seek); meeting a marked
  // parent there, it falls back to seek. hold() runs once the first node
  // below the root and its child are read.
  template <class Hold>
  Node* findLeaf(K key, int tid, Hold& hold) {
    Node* p = root;
    Node* l = memory_tracker->read(root->left, kLSlot, tid, root);
    bool held = false;
    while (!isLeaf(l)) {
      memory_tracker->transfer(kPSlot, kLSlot, tid);
      p = l;
      l = memory_tracker->read(child(p, !goesLeft(key, p)), kLSlot, tid, p);
      if (check_links && stateOf(p->update.load(std::memory_order_seq_cst)) == kMark) {
        seek(key, tid);
        return records[tid].ui.l;
      }
      // After the check: the held node is one that was still linked.
      if (!held) {
        hold();
        held = true;
      }
    }
    if (!held) hold();
    return l;
  }

  // Fills the unpublished blocks of an insert of leaf's key below p, in
  // place of leaf l: a copy of l (sibling), the internal node over the two
  // leaves (the greater key routes, the smaller leaf goes left) and the
  // record. l itself leaves the tree: were it kept below the new internal
  // node, removing the new key would move l back into p's link, and a late
  // helper of this insert would then find its expected l there and link the
  // removed internal node in again. Unpublished, so plain and relaxed stores
  // are enough; the flag's and the child link's seq_cst CASes publish them.
  void prepareInsert(K key, Node* p, Node* l, Node* leaf, Node* sibling, Node* inner, Node* op,
                     int tid) {
    sibling->key = l->key;
    sibling->val = l->val;  // read while the search protects l
    sibling->level = l->level;
    const bool newLeft = goesLeft(key, l);
    if (l->level == -1) {
      inner->key = newLeft ? l->key : key;
      inner->level = -1;
    } else {
      inner->level = l->level;
    }
    inner->left.store(newLeft ? leaf : sibling, std::memory_order_relaxed);
    inner->right.store(newLeft ? sibling : leaf, std::memory_order_relaxed);
    inner->update.store(freshClean(tid), std::memory_order_relaxed);
    op->left.store(p, std::memory_order_relaxed);
    op->right.store(l, std::memory_order_relaxed);
    op->update.store(inner, std::memory_order_relaxed);
    op->sides = goesLeft(key, p) ? 0 : 1;
  }

  // Helps the operation whose word w (not Clean, its record protected) was
  // read from x's update word. Where links are checked (check_links), the
  // node the record leads to off this thread's path (an insert's leaf, a
  // remove's parent) is reserved and then x's word checked to hold w still:
  // then the operation had not ended, and that node was not retired yet.
  // (Under the era schemes the reservation also raises the era over that
  // node's birth, which the read of the record need not cover: a remove's
  // record is allocated before its search.)
  void help(Node* x, Node* w, int tid) {
    const State state = stateOf(w);
    if (state == kClean) return;
    // Checked links: the search found every node of its path unmarked, so a
    // Mark comes from a word read later (a failed flag), and its record may
    // be retired already (a mark stays after its remove ended): it is not
    // read here. The next search helps that remove from the path, with the
    // check it needs (helpMarkedOnPath).
    if (check_links && state == kMark) return;
    Node* op = infoOf(w);
    if (check_links && !reserveWhileHeld(x, w, op->right.load(std::memory_order_relaxed), tid))
      return;
    if (state == kIFlag) {
      helpInsert(op, tid);
    } else if (state == kDFlag) {
      helpDelete(op, tid, false);
    } else {
      helpMarked(op, tid);
    }
  }

  bool reserveWhileHeld(Node* x, Node* w, Node* n, int tid) {
    memory_tracker->reserve_slot(n, kHelpSlot, tid, nullptr);
    // seq_cst: after the reservation's publication, as a protected read's
    // validation is.
    return x->update.load(std::memory_order_seq_cst) == w;
  }

  // Swings the parent's child from the old leaf to the new internal node,
  // then unflags the parent; the thread whose unflag succeeds retires the
  // record. The old leaf never comes back into the link (prepareInsert), and
  // its block is not reused while a thread that may try this swap protects
  // it, so exactly one swap succeeds; that thread retires the old leaf,
  // after its own unflag attempt (a checked helper relies on the leaf
  // being unretired while the parent is flagged).
  void helpInsert(Node* op, int tid) {
    Node* p = op->left.load(std::memory_order_relaxed);
    Node* l = op->right.load(std::memory_order_relaxed);
    Node* inner = op->update.load(std::memory_order_relaxed);
    Node* expected = l;
    // seq_cst: publishes the new nodes (their fields were written before the
    // flag) to readers of the link.
    const bool swung = child(p, op->sides & 1).compare_exchange_strong(expected, inner);
    unflag(p, word(op, kIFlag), op, tid);
    if (swung) memory_tracker->retire(l, tid);
  }

  // Marks the remove's parent; true if it is (or already was) marked by op,
  // and then finishes the remove. Otherwise unflags the grandparent, the
  // owner (own) having first helped what holds the parent; a helper does not
  // help further, which bounds the slots it needs.
  bool helpDelete(Node* op, int tid, bool own) {
    Node* p = op->right.load(std::memory_order_relaxed);
    Node* expected = op->update.load(std::memory_order_relaxed);
    // seq_cst: the mark is the remove's linearisation point. The word seen
    // by the remove never comes back (Clean stamps are unique), so a late
    // helper's mark fails once the remove backed off.
    if (p->update.compare_exchange_strong(expected, word(op, kMark)) ||
        expected == word(op, kMark)) {
      helpMarked(op, tid);
      return true;
    }
    if (own) {
      Node* w = readUpdate(p, kPInfoSlot, tid);
      // A mark by another remove means p is cut out already (the grandparent
      // was flagged by op since): nothing to help.
      if (stateOf(w) == kIFlag || stateOf(w) == kDFlag) help(p, w, tid);
    }
    unflag(op->left.load(std::memory_order_relaxed), word(op, kDFlag), op, tid);
    return false;
  }

  // The marked parent's sibling replaces it in the grandparent; see the top
  // of the file for who retires what.
  void helpMarked(Node* op, int tid) {
    Node* gp = op->left.load(std::memory_order_relaxed);
    Node* p = op->right.load(std::memory_order_relaxed);
    const bool leafRight = (op->sides & 2) != 0;
    // A marked node's children never change: acquire is enough.
    Node* sibling = child(p, !leafRight).load(std::memory_order_acquire);
    Node* expected = p;
    const bool spliced = child(gp, op->sides & 1).compare_exchange_strong(expected, sibling);
    unflag(gp, word(op, kDFlag), op, tid);
    if (spliced) {
      memory_tracker->retire(child(p, leafRight).load(std::memory_order_acquire), tid);
      memory_tracker->retire(p, tid);
    }
  }

  // Replaces flagged word w in x by a fresh Clean word; the one thread
  // whose CAS succeeds retires the record, which no update word holds any
  // more (but a cut-out parent's Mark; see the top of the file).
  void unflag(Node* x, Node* w, Node* op, int tid) {
    Node* expected = w;
    // seq_cst: orders the end of the operation before the retire and the
    // schemes' scans.
    if (x->update.compare_exchange_strong(expected, freshClean(tid))) {
      memory_tracker->retire(op, tid);
    }
  }

  // In-order walk of n's subtree into res, for the schemes that protect the
  // whole operation; slots kGpSlot and kLSlot read the children (the read
  // keeps the era and interval schemes' reservations current). Where links
  // are checked, a node found marked after its children were read may have
  // been cut out before, and its children with it: false, and the query
  // starts again (see seek).
  bool walk(Node* n, K lo, K hi, int tid, std::map<K, V>& res) {
    for (;;) {
      Node* left = memory_tracker->read(n->left, kGpSlot, tid, n);
      if (left == nullptr) {  // a leaf
        if (n->level == -1 && !(n->key < lo) && !(hi < n->key)) res.emplace(n->key, n->val);
        return true;
      }
      Node* right = memory_tracker->read(n->right, kLSlot, tid, n);
      // seq_cst: after the reads of the children, as in seek.
      if (check_links && stateOf(n->update.load(std::memory_order_seq_cst)) == kMark) return false;
      // Keys below the routing key go left; the right holds keys at least it.
      if (goesLeft(lo, n) && !walk(left, lo, hi, tid, res)) return false;
      if (n->level != -1 || hi < n->key) return true;
      n = right;
    }
  }

  // The range query by searches (per-pointer schemes): one protected search per
  // key returned. The wanted key is the least key >= from (or > from, once
  // from was returned). The search for from ends at a leaf; if the leaf
  // holds the wanted key, it is taken (unless above hi). Otherwise the leaf
  // is the largest key left of the lowest left turn, and every later
  // candidate is at least that turn's routing key, which exceeds from: the
  // next search starts there. A turn at a sentinel ends the range. Keys
  // inserted behind the current point meanwhile are missed, as in any
  // traversal that is not a snapshot.
  void rangeBySearches(K lo, K hi, int tid, std::map<K, V>& res) {
    SeekRecord& rec = records[tid].ui;
    K from = lo;
    bool above = false;
    for (;;) {
      LeftTurn turn;
      seek(from, tid, &turn);
      Node* l = rec.l;  // protected until the next search
      if (l->level == -1 && (above ? from < l->key : !(l->key < from))) {
        if (hi < l->key) return;
        res.emplace(l->key, l->val);
        from = l->key;
        above = true;
        continue;
      }
      if (turn.level != -1 || hi < turn.key) return;
      from = turn.key;
      above = false;
    }
  }
};

template <class K, class V>
class EllenTreeFactory : public RideableFactory {
 public:
  EllenTree<K, V>* build(GlobalTestConfig* gtc) override { return new EllenTree<K, V>(gtc); }
};
