// Must compile without a warning at -O2 -DNDEBUG -Wall -Wextra -Werror: a
// read of a location inside the object a snapshot or an owning pointer
// points to, on every manager (GCC 12 used to report a write "into a region
// of size 0" on the null path of the pointer's get()).
#include <optional>

#include "orbel/orbel.hpp"

template <template <class> class Manager>
struct queue {
  struct node {
    int value;
    orbel::atomic_rc_ptr<node, Manager<node>> next;
    explicit node(int v) : value(v) {}
  };
  using M = Manager<node>;
  using rc = orbel::rc_ptr<node, M>;
  orbel::atomic_rc_ptr<node, M> head, tail;

  queue() {
    rc dummy = rc::make_shared(0);
    head.store(dummy);
    tail.store(dummy);
  }
  void push(int v) {
    rc n = rc::make_shared(v);
    orbel::guard_of<M> g;
    while (true) {
      auto t = tail.get_snapshot();
      auto next = t->next.get_snapshot();
      if (next) {
        tail.compare_and_swap(t, next);
        continue;
      }
      if (t->next.compare_and_swap(nullptr, n)) {
        tail.compare_and_swap(t, n);
        return;
      }
    }
  }
  std::optional<int> pop() {
    orbel::guard_of<M> g;
    while (true) {
      auto h = head.get_snapshot();
      auto next = h->next.get_snapshot();
      if (!next) return std::nullopt;
      if (head.compare_and_swap(h, next)) return next->value;
    }
  }
  int first_after(const rc& r) {
    orbel::guard_of<M> g;
    auto next = r->next.get_snapshot();
    return next ? next->value : -1;
  }
};

template <class T>
using slots = orbel::acquire_retire<T>;
template <class T>
using epochs = orbel::acquire_retire_ebr<T>;
template <class T>
using intervals = orbel::acquire_retire_ibr<T>;
template <class T>
using hyaline = orbel::acquire_retire_hyaline<T>;

int run() {
  queue<slots> a;
  queue<epochs> b;
  queue<intervals> c;
  queue<hyaline> d;
  a.push(1);
  b.push(2);
  c.push(3);
  d.push(4);
  return *a.pop() + *b.pop() + *c.pop() + *d.pop();
}
