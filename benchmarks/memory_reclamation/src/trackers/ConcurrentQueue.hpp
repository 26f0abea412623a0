// ConcurrentQueue: a lock-free linked queue (Michael and Scott) whose links
// are counted pointers of the orbel library, used by RCUSharedTracker to
// pass whole lists of retired nodes between threads.
//
// The queue always holds a dummy node at head; a value lives in the node
// after it. Every link change is a compare-and-swap on an atomic_rc_ptr;
// the snapshots a thread takes keep the nodes it looks at allocated, and a
// node that leaves the queue is freed by the deferred decrements of its
// manager (acquire_retire<Node>) once no snapshot protects it. A dequeuer
// moves the value out of the node that becomes the new dummy: only the
// thread whose swap of head succeeded touches that value.
#pragma once

#include <utility>

#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/rc_ptr.hpp"
#include "orbel/snapshot_ptr.hpp"

template <class V>
class ConcurrentQueue {
 public:
  struct Node {
    V value;
    orbel::atomic_rc_ptr<Node> next;
    explicit Node(V v) : value(std::move(v)), next(nullptr) {}
  };

  using node_ptr = orbel::rc_ptr<Node>;
  using snapshot = orbel::snapshot_ptr<Node>;

  orbel::atomic_rc_ptr<Node> head;
  int padding[64];  // keeps head and tail off each other's cache lines
  orbel::atomic_rc_ptr<Node> tail;
  int padding2[64];

  ConcurrentQueue() {
    node_ptr dummy = node_ptr::make_shared(V());
    head.store(dummy);
    tail.store(std::move(dummy));
  }

  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  void enq(V v) {
    node_ptr node = node_ptr::make_shared(std::move(v));
    while (true) {
      snapshot last = tail.get_snapshot();
      snapshot next = last->next.get_snapshot();
      if (last != tail.get_snapshot()) continue;  // tail moved meanwhile
      if (next == nullptr) {
        // The node's value is written before this sequentially consistent
        // swap publishes it.
        if (last->next.compare_and_swap(next, node)) {
          tail.compare_and_swap(last, node);  // failure: someone helped
          return;
        }
      } else {
        tail.compare_and_swap(last, next);  // help a lagging tail
      }
    }
  }

  // The oldest value, moved out; an empty V when the queue is empty.
  V deq() {
    while (true) {
      snapshot first = head.get_snapshot();
      snapshot last = tail.get_snapshot();
      snapshot next = first->next.get_snapshot();
      if (first != head.get_snapshot()) continue;
      if (first == last) {
        if (next == nullptr) return V();
        tail.compare_and_swap(last, next);  // help a lagging tail
      } else if (head.compare_and_swap(first, next)) {
        // next is the new dummy; its value is ours alone, and the snapshot
        // keeps the node allocated while it is moved out.
        return std::move(next->value);
      }
    }
  }
};
