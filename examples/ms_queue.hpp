#pragma once
// A lock-free FIFO queue (Michael and Scott's) whose nodes the library frees,
// and whose memory stays bounded however many threads use it.
//
// The queue is a list from head to tail. head points at a dummy node whose
// value was already taken; the items are the nodes after it. enqueue links a
// new node after the last one with a compare-and-swap on that node's next,
// then swings tail to it; dequeue swings head from the dummy to its successor
// and takes the successor's value, the successor becoming the new dummy.
//
// Breaking the chain. A dequeued dummy still links its successor, and each
// successor will in turn be dequeued: left alone, the dead dummies form a
// chain as long as the history, and destroying one gives up its successor's
// last count only then. The managers free such a chain one link per grace
// period (a reader may walk a dead chain hand over hand, so each link must
// wait for the readers of the one before it), while every dequeue on every
// thread adds a link: at many threads the chain outgrows its unravelling and
// memory grows with the number of operations. So the dequeuer whose head swap
// succeeded stores a marked null into the dead dummy's next. That gives up
// the successor's count at once (head holds one of its own), and the dead node
// then holds nothing: it is freed on its own, like a popped stack node.
//
// Why the mark. A plain null in a dead node's next would look like the end
// of the queue to a thread that read head or tail before the node died:
//  - an enqueuer whose snapshot of tail is the dead node would link its node
//    after it, where no dequeuer will ever find it (the item is lost);
//  - a dequeuer whose snapshot of head is the dead node would report an empty
//    queue that is not empty.
// A marked null is not the unmarked null an enqueuer's compare-and-swap
// expects, so that swap fails; and both operations, seeing the mark, start
// again from a fresh read of the location they came from.
//
// Why no item is lost or duplicated. A node's next goes from an unmarked null
// to a node (an enqueue), and from that node to the marked null (the break),
// never back. A node leaves the list only by the head swap that moves past
// it, which needs its next non-null; so a node whose next is an unmarked null
// is still in the list, and an enqueue, which succeeds only on such a node,
// always links into the list: every item enqueued is reachable from head. An
// item is taken only by the one thread whose head swap moved onto its node,
// and head moves only forward, so each item is taken once. An empty answer
// is given only on an unmarked null next of the node read from head, which
// is still the head at that read (it has not left the list): the queue was
// empty then.
//
// Why tail never reaches a broken node. Tail is never behind head: the
// dequeuer swings head past first only after it read a tail other than first
// (when they were equal it helps tail on and starts again) while head still
// held first (a snapshot keeps first from being reused, so the head swap
// succeeds only if head held first throughout), and tail only moves forward;
// so tail is past first when first is broken, and only a stale snapshot of
// tail can be it. An operation holds two snapshots at a time, so under a
// manager with two snapshot slots none falls back to a counted one.
#include <optional>
#include <orbel/backoff.hpp>
#include <orbel/orbel.hpp>
#include <utility>

template <typename T, template <typename> class Manager>
class ms_queue {
  struct node;

 public:
  using manager = Manager<node>;  // the manager of the nodes (one per queue type)

  ms_queue() {
    owner dummy = owner::make_shared();
    head.store(dummy);
    tail.store(std::move(dummy));
  }
  // The items still queued go with the list (the managers free it as a chain).
  ~ms_queue() {
    head.store(nullptr);
    tail.store(nullptr);
  }
  ms_queue(const ms_queue&) = delete;
  ms_queue& operator=(const ms_queue&) = delete;

  void enqueue(T value) {
    guard g;
    owner n = owner::make_shared(std::move(value));
    orbel::backoff backoff;  // after a lost swap of the last link
    while (true) {
      auto last = tail.get_snapshot();
      auto next = last->next.get_snapshot();
      // last was dequeued since tail was read (tail has moved past it).
      if (next.get_mark() != 0) continue;
      if (next) {
        tail.compare_and_swap(last, next);  // help a lagging tail
        continue;
      }
      // Expects the unmarked null of the live last node: fails on a broken
      // node's marked null. n is borrowed, so it can go on to tail.
      if (last->next.compare_and_swap(nullptr, n)) {
        tail.compare_and_swap(last, n);  // or another thread's help does it
        return;
      }
      backoff();
    }
  }

  std::optional<T> dequeue() {
    guard g;
    orbel::backoff backoff;  // after a lost swap of head
    while (true) {
      auto first = head.get_snapshot();
      auto next = first->next.get_snapshot();
      // first was dequeued since head was read: its null is not the end.
      if (next.get_mark() != 0) continue;
      if (!next) return std::nullopt;
      // Tail lags (it holds first, whose next is set): move it past first
      // first. Comparing the word needs no third snapshot.
      if (tail.contains(first)) {
        tail.compare_and_swap(first, next);
        continue;
      }
      if (head.compare_and_swap(first, next)) {
        // Only this thread takes next's value: head moved onto it once.
        std::optional<T> value(std::move(next->value));
        // Break the chain. No other thread writes first->next any more
        // (enqueuers expect a null and it holds next), so a store does; it
        // gives up first's count of next, and head keeps next alive. The
        // snapshots above keep first and next readable until they go.
        first->next.store(broken());
        return value;
      }
      backoff();
    }
  }

 private:
  using guard = orbel::guard_of<manager>;  // the guard every operation opens
  using owner = orbel::marked_rc_ptr<node, manager>;

  struct node {
    T value{};
    orbel::marked_arc_ptr<node, manager> next;
    node() = default;
    explicit node(T v) : value(std::move(v)) {}
  };

  // The null with mark bit 1 that ends a dequeued node.
  static owner broken() {
    owner p;
    p.set_mark(1);
    return p;
  }

  orbel::marked_arc_ptr<node, manager> head;
  orbel::marked_arc_ptr<node, manager> tail;
};
