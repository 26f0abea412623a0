// A lock-free stack (Treiber's) whose nodes the library frees: pop unlinks the
// top node with one compare-and-swap over two snapshots, and the node is freed
// once no thread can still be reading it. The same stack runs on two managers:
// announcement slots (no guard) and epochs (an epoch_guard per operation).
// A failed compare-and-swap backs off (orbel::backoff) before it retries, so
// that threads that collided on the top do not collide again at once.
//
//   orbel_example_treiber_stack     threads push and pop; checks what came out
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <orbel/backoff.hpp>
#include <orbel/orbel.hpp>
#include <thread>
#include <vector>

template <typename T, template <typename> class Manager>
class treiber_stack {
  struct node;
  using manager = Manager<node>;
  using guard = orbel::guard_of<manager>;  // the guard every operation opens
  using owner = orbel::rc_ptr<node, manager>;

  struct node {
    T value;
    orbel::atomic_rc_ptr<node, manager> next;
    explicit node(T v) : value(std::move(v)) {}
  };

 public:
  void push(T value) {
    guard g;
    owner n = owner::make_shared(std::move(value));
    auto top_now = top.get_snapshot();
    orbel::backoff backoff;
    while (true) {
      // n is not published yet, so its link can be set without an atomic
      // exchange; the snapshot keeps the old top alive while its count is taken.
      n->next.store_non_racy(owner(top_now));
      // On success n's count passes to top; on failure n keeps it.
      if (top.compare_and_swap(top_now, std::move(n))) return;
      backoff();
      top_now = top.get_snapshot();
    }
  }

  std::optional<T> pop() {
    guard g;
    orbel::backoff backoff;
    while (true) {
      auto top_now = top.get_snapshot();
      if (!top_now) return std::nullopt;
      auto below = top_now->next.get_snapshot();
      // Both snapshots stay valid until the guard closes: the popped node is
      // readable after it was unlinked, and freed later by the manager.
      if (top.compare_and_swap(top_now, below)) return top_now->value;
      backoff();
    }
  }

 private:
  orbel::atomic_rc_ptr<node, manager> top;
};

template <template <typename> class Manager>
bool run(const char* name) {
  // The library serves as many threads as NUM_THREADS (or the hardware's
  // threads) allows, the main thread included.
  const int threads = static_cast<int>(std::min<std::size_t>(4, orbel::utils::num_threads() - 1));
  constexpr long per_thread = 20000;
  treiber_stack<long, Manager> stack;
  std::atomic<long> popped_sum{0}, popped_count{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      long sum = 0, count = 0;
      for (long i = 0; i < per_thread; ++i) {
        stack.push(t * per_thread + i);
        if (auto v = stack.pop()) {
          sum += *v;
          ++count;
        }
      }
      popped_sum += sum;
      popped_count += count;
    });
  }
  for (auto& t : pool) t.join();
  while (auto v = stack.pop()) {
    popped_sum += *v;
    ++popped_count;
  }
  const long n = threads * per_thread;
  const bool ok = popped_count == n && popped_sum == n * (n - 1) / 2;
  std::printf("treiber_stack on %s: %d threads pushed %ld values and popped %ld: %s\n", name,
              threads, n, popped_count.load(), ok ? "all of them, once each" : "MISMATCH");
  return ok;
}

template <typename T>
using slots = orbel::acquire_retire<T>;
template <typename T>
using epochs = orbel::acquire_retire_ebr<T>;

int main() {
  const bool ok = run<slots>("acquire_retire") && run<epochs>("acquire_retire_ebr");
  return ok ? 0 : 1;
}
