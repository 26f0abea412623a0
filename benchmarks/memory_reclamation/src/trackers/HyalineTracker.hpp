// HyalineTracker: Hyaline reclamation for the manual trackers ("Hyaline").
//
// Algorithm: an operation is a critical section from start_op (reservation
// list null) to end_op (list swapped back to invptr). Each thread gathers its
// retired nodes into a batch; when the batch is full, one of its nodes is
// attached by compare-and-swap to the reservation list of every thread that
// is inside an operation, and the batch's reference count (in its oldest,
// REFS, node) is set to the number attached. A thread leaving its operation
// walks what was attached to it and drops one reference per node; the last
// one frees the batch, or the retiring thread itself when none was attached.
// Readers: every thread that could still hold a node of the batch was inside
// an operation at the hand-over and holds a reference until it leaves.
// Memory held back: one open batch per thread plus the batches attached to
// running operations. Performs badly: a stalled operation keeps every batch
// handed over while it runs; batches are large (task_num x emptyFreq).
//
// Orderings, numbered:
// [hy:Y1] start_op swaps null into the own reservation list, seq_cst; pairs
//         with (hy:Y3): it comes before the operation's reads in the total order.
// [hy:Y2] end_op swaps invptr back, seq_cst: its acquire half pairs with (hy:Y4)
//         (the attached nodes' links are visible), its release half with (hy:Y3)
//         (the operation's reads happen before a hand-over that finds the
//         thread outside and may free at once).
// [hy:Y3] a hand-over loads each reservation list, seq_cst.
// [hy:Y4] a hand-over attaches a node by seq_cst compare-and-swap; its release
//         half pairs with (hy:Y2).
// [hy:Y5] the REFS node's count starts with a relaxed store: the batch is
//         private until (hy:Y4) and (hy:Y6) publish it.
// [hy:Y6] the hand-over adds the attached count, acq_rel; pairs with (hy:Y7).
// [hy:Y7] a leaving thread drops one reference, acq_rel; pairs with (hy:Y6) and
//         with the other (hy:Y7)s: whichever RMW brings the count to 0 acquires
//         every holder's release, so every read of the batch's nodes happens
//         before their free.
// Why a node is not freed under a reader: the reader's (hy:Y1) precedes its
// reads, so it precedes the node's unlink and the hand-over's (hy:Y3) in the
// total order; (hy:Y3) therefore sees the reader inside (null or attached
// nodes, not invptr) and attaches a node, and the batch is freed only after
// the reader's (hy:Y2) and (hy:Y7).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "BaseTracker.hpp"
#include "ConcurrentPrimitives.hpp"

template <class T>
class HyalineTracker : public BaseTracker<T> {
 public:
  // The overloads this class does not replace stay visible.
  using BaseTracker<T>::alloc;
  // One retired node's record. refc and bnext are separate words (rather
  // than sharing one) so that neither is ever read as the other type.
  struct Node {
    T* obj;
    std::atomic<int64_t> refc{0};  // in the REFS node: the batch's reference count
    Node* bnext = nullptr;         // the next older node of the batch; null in REFS
    Node* next = nullptr;          // the next node of the reservation list it joined
    Node* blink = nullptr;         // REFS node; in REFS itself, the batch's newest node
    explicit Node(T* obj) : obj(obj) {}
  };

  // Private to its thread.
  struct alignas(kPaddedCellBytes) Batch {
    Node* first = nullptr;  // newest node; null when the batch is empty
    Node* refs = nullptr;   // REFS node, the batch's oldest
    int counter = 0;
    // The least birth era of the batch's nodes, for a scheme that keeps
    // birth eras (HyalineSTracker); unused here.
    uint64_t min_birth = UINT64_MAX;
  };

  // Written by its owner (start_op, end_op) and by retiring threads
  // (attaching); all changes are sequentially consistent RMWs.
  struct alignas(kPaddedCellBytes) Reservation {
    std::atomic<Node*> list{invptr()};
  };

  // The mark of a thread outside any operation: a Node* with the value 1,
  // never the address of a node.
  static Node* invptr() { return reinterpret_cast<Node*>(uintptr_t{1}); }
  static constexpr int64_t REFC_INIT = int64_t{1} << 62;

  MemoryTracker<T>* mt;
  int task_num;
  int freq;
  int epochFreq;  // not used
  bool collect;   // not used
  std::vector<Batch> local_batch;
  std::vector<Reservation> rsrv;

  // name: the scheme's name in messages (a scheme built on this one passes
  // its own).
  HyalineTracker(MemoryTracker<T>* mt, int task_num, int epochFreq, int emptyFreq, bool collect,
                 const char* name = "Hyaline")
      : BaseTracker<T>(task_num),
        mt(mt),
        task_num(task_num),
        freq(emptyFreq),
        epochFreq(epochFreq),
        collect(collect),
        local_batch(tracker_thread_slots(task_num)),
        rsrv(tracker_thread_slots(task_num)) {
    tracker_require_positive(emptyFreq, "emptyf", name);
    // The hand-over consumes one non-REFS node per thread index (task_num +
    // 1 of them), so a batch must hold at least task_num + 2 nodes; only
    // emptyFreq = 1 needs the floor.
    const int64_t t = static_cast<int64_t>(task_num) * freq;
    threshold = t > task_num + 1 ? t : task_num + 1;
  }

  // Frees the open batches. Batches already handed over were freed when the
  // last attached thread left its operation, which every thread has done by
  // the time the tracker is destroyed.
  ~HyalineTracker() override {
    for (Batch& b : local_batch) {
      for (Node* n = b.first; n != nullptr;) {
        Node* older = n->bnext;
        this->reclaim(n->obj);
        delete n;
        n = older;
      }
    }
  }

  void* alloc(int tid) override {
    (void)tid;
    return malloc(sizeof(T));
  }

  void start_op(int tid) override {
    rsrv[tid].list.exchange(nullptr, std::memory_order_seq_cst);  // (hy:Y1)
  }

  void end_op(int tid) override {
    // (hy:Y2) Sequentially consistent: ordered after this operation's reads for
    // any hand-over (hy:Y3) that finds the thread gone, and acquires the nodes
    // attached by (hy:Y4).
    Node* p = rsrv[tid].list.exchange(invptr(), std::memory_order_seq_cst);
    traverse(p, tid);
  }

  void clear_all(int tid) override { (void)tid; }

  void retire(T* obj, int tid) override {
    if (obj == nullptr) return;
    Batch& b = local_batch[tid];
    Node* node = new Node(obj);
    if (b.first == nullptr) {
      b.refs = node;
      node->refc.store(REFC_INIT, std::memory_order_relaxed);  // (hy:Y5) private until handed over
    } else {
      node->bnext = b.first;
      node->blink = b.refs;
    }
    b.first = node;
    note_retired(b, obj);
    if (++b.counter <= threshold) return;

    // Hand-over.
    b.refs->blink = b.first;
    int64_t cnt = -REFC_INIT;
    Node* curr = b.first;
    for (int i = 0; i < tracker_thread_slots(task_num); i++) {
      Node* head = rsrv[i].list.load(std::memory_order_seq_cst);  // (hy:Y3)
      if (head != invptr() && !may_hold(i, b)) head = invptr();   // skipped, as if outside
      while (head != invptr()) {
        curr->next = head;
        // (hy:Y4) Release half: the node's links are visible to the thread that
        // swaps the list out in end_op (hy:Y2). Sequentially consistent so that
        // a thread found outside (invptr) starts its next operation (hy:Y1)
        // after this retire in the total order and cannot reach the batch.
        if (rsrv[i].list.compare_exchange_weak(head, curr, std::memory_order_seq_cst)) {
          cnt++;
          break;
        }
      }
      curr = curr->bnext;
    }
    // (hy:Y6) Acquire-release RMW on the count: frees happen after every
    // holder's drop (hy:Y7). The batch must not be touched after this unless
    // we free it.
    Node* refs = b.refs;
    b.first = nullptr;
    b.refs = nullptr;
    b.counter = 0;
    b.min_birth = UINT64_MAX;
    if (refs->refc.fetch_add(cnt, std::memory_order_acq_rel) + cnt == 0) free_batch(refs, tid);
  }

  // Drops one reference for each node attached to a finished operation.
  void traverse(Node* p, int tid) {
    while (p != nullptr && p != invptr()) {
      Node* next = p->next;  // read before the drop: p may be freed by it
      Node* refs = p->blink;
      // (hy:Y7) Acquire-release: this thread's reads of the batch happen before
      // the free by whichever RMW, (hy:Y6) or (hy:Y7), brings the count to 0.
      if (refs->refc.fetch_sub(1, std::memory_order_acq_rel) == 1) free_batch(refs, tid);
      p = next;
    }
  }

  // Frees a whole batch, newest node first; charged to the freeing thread.
  void free_batch(Node* refs, int tid) {
    Node* n = refs->blink;
    while (true) {
      Node* older = n->bnext;
      if (n->obj != nullptr) mt->reclaim(n->obj, tid);
      this->dec_retired(tid);
      delete n;
      if (older == nullptr) break;  // that was the REFS node
      n = older;
    }
  }

 protected:
  // Hooks of a scheme that skips readers in a hand-over (HyalineSTracker):
  // obj joined batch b; whether thread i, found inside an operation by
  // (hy:Y3), may hold a node of batch b. Here every such thread may.
  virtual void note_retired(Batch& b, T* obj) {
    (void)b;
    (void)obj;
  }
  virtual bool may_hold(int i, const Batch& b) {
    (void)i;
    (void)b;
    return true;
  }

 private:
  int64_t threshold = 1;
};
