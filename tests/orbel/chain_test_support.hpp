#pragma once
// Nodes and structures of the chain tests: a counted node with a canary, the
// guide's stack and a Michael-Scott queue over the pointer types, and the
// example's queue that breaks the chain, over items with a canary. The node
// types are per manager configuration, so each test sees its own manager
// singleton.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../../examples/ms_queue.hpp"
#include "managers_test_support.hpp"
#include "orbel/orbel.hpp"

namespace orbel_test::chain {

// A node with a canary its destructor clears, counted while alive.
template <typename Config>
struct node {
  using manager = typename Config::template manager<node>;
  static inline std::atomic<long> live{0};
  static inline std::atomic<long> canary_faults{0};

  explicit node(long v) : value(v) { live.fetch_add(1); }
  ~node() {
    if (canary != kAlive) canary_faults.fetch_add(1);
    canary = kDead;
    live.fetch_sub(1);
  }
  long read() const {
    if (canary != kAlive) canary_faults.fetch_add(1);
    return value;
  }

  uint64_t canary = kAlive;
  long value;
  orbel::atomic_rc_ptr<node, manager> next;
};

template <typename Config>
using manager_of = typename node<Config>::manager;
template <typename Config>
using owner_of = orbel::rc_ptr<node<Config>, manager_of<Config>>;

template <typename Config>
std::size_t allocated() {
  return manager_of<Config>::instance().currently_allocated();
}

// The guide's stack: pop unlinks the top with one compare-and-swap over two
// snapshots and leaves the popped node linking the one below it.
template <typename Config>
class stack {
  using guard = typename Config::guard;
  using owner = owner_of<Config>;

 public:
  void push(long v) {
    guard g;
    owner n = owner::make_shared(v);
    auto top_now = top.get_snapshot();
    while (true) {
      n->next.store_non_racy(owner(top_now));
      if (top.compare_and_swap(top_now, std::move(n))) return;
      top_now = top.get_snapshot();
    }
  }
  bool pop(long* out) {
    guard g;
    while (true) {
      auto top_now = top.get_snapshot();
      if (!top_now) return false;
      auto below = top_now->next.get_snapshot();
      if (top.compare_and_swap(top_now, below)) {
        *out = top_now->read();
        return true;
      }
    }
  }
  void clear() { top.store(nullptr); }

 private:
  orbel::atomic_rc_ptr<node<Config>, manager_of<Config>> top;
};

// Michael and Scott's FIFO queue: a dequeued dummy keeps linking its
// successor, so the dead dummies form a chain as long as the history.
template <typename Config>
class fifo {
  using guard = typename Config::guard;
  using owner = owner_of<Config>;

 public:
  fifo() {
    owner dummy = owner::make_shared(0);
    head.store(dummy);
    tail.store(std::move(dummy));
  }
  ~fifo() {
    head.store(nullptr);
    tail.store(nullptr);
  }
  void enqueue(long v) {
    guard g;
    owner n = owner::make_shared(v);
    while (true) {
      auto last = tail.get_snapshot();
      if (!last) std::abort();  // the queue always holds a dummy
      auto next = last->next.get_snapshot();
      if (next) {
        tail.compare_and_swap(last, next);  // help a lagging tail
        continue;
      }
      if (last->next.compare_and_swap(next, n)) {
        tail.compare_and_swap(last, n);
        return;
      }
    }
  }
  bool dequeue(long* out) {
    guard g;
    while (true) {
      auto first = head.get_snapshot();
      auto last = tail.get_snapshot();
      auto next = first->next.get_snapshot();
      if (!next) return false;
      if (first == last) {
        tail.compare_and_swap(last, next);
        continue;
      }
      if (head.compare_and_swap(first, next)) {
        *out = next->read();
        return true;
      }
    }
  }

 private:
  orbel::atomic_rc_ptr<node<Config>, manager_of<Config>> head;
  orbel::atomic_rc_ptr<node<Config>, manager_of<Config>> tail;
};

// An item of the chain-breaking queue: its destructor clears its canary, and
// copying it out of a node checks the node's item is still alive. Faults go
// to the configuration's node counter, which every test checks.
template <typename Config>
struct item {
  item() = default;
  item(long v) : value(v) {}  // implicit: the queue tests enqueue longs
  item(const item& other) : value(other.read()) {}
  item& operator=(const item& other) {
    value = other.read();
    return *this;
  }
  ~item() {
    if (canary != kAlive) node<Config>::canary_faults.fetch_add(1);
    canary = kDead;
  }
  long read() const {
    if (canary != kAlive) node<Config>::canary_faults.fetch_add(1);
    return value;
  }

  uint64_t canary = kAlive;
  long value = 0;
};

// The example's queue: the dequeuer stores a marked null into the dead
// dummy's next, so no dead node keeps its successor.
template <typename Config>
using breaking_fifo = ms_queue<item<Config>, Config::template manager>;

template <typename Config>
std::size_t breaking_allocated() {
  return breaking_fifo<Config>::manager::instance().currently_allocated();
}

// What the calling thread's queue of the chain-breaking queue's manager holds,
// carried out (see manager_config::flush).
template <typename Config>
void breaking_flush() {
  breaking_fifo<Config>::manager::instance().release();
}

}  // namespace orbel_test::chain
