// A lock-free FIFO queue (Michael and Scott's, in ms_queue.hpp) whose
// dequeuers break the chain of dead nodes, so that the blocks alive stay
// bounded at any thread count. The same queue runs on the four managers:
// announcement slots (no guard), epochs, intervals and Hyaline.
//
//   orbel_example_ms_queue     threads enqueue and dequeue; checks that every
//                              item came out once, and prints the most blocks
//                              alive at once
#include "ms_queue.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

template <template <typename> class Manager>
bool run(const char* name) {
  // The library serves as many threads as NUM_THREADS (or the hardware's
  // threads) allows, the main thread included.
  const int threads = static_cast<int>(std::min<std::size_t>(4, orbel::utils::num_threads() - 1));
  constexpr long per_thread = 20000;
  const long n = threads * per_thread;
  using queue = ms_queue<long, Manager>;
  auto& m = queue::manager::instance();
  queue q;
  // How many times each item came out.
  auto seen = std::make_unique<std::atomic<int>[]>(n);
  std::atomic<std::size_t> peak{0};
  auto take = [&](long v) {
    if (v >= 0 && v < n) seen[v].fetch_add(1, std::memory_order_relaxed);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (long i = 0; i < per_thread; ++i) {
        q.enqueue(t * per_thread + i);
        if (auto v = q.dequeue()) take(*v);
        if (i % 64 == 0) {
          const std::size_t now = m.currently_allocated();
          std::size_t p = peak.load(std::memory_order_relaxed);
          while (now > p && !peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
          }
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  while (auto v = q.dequeue()) take(*v);
  long once = 0;
  for (long v = 0; v < n; ++v) once += seen[v].load() == 1;
  const bool ok = once == n;
  std::printf(
      "ms_queue on %s: %d threads enqueued %ld items, %ld came out exactly once: %s; "
      "at most %zu blocks alive\n",
      name, threads, n, once, ok ? "all of them" : "MISMATCH", peak.load());
  return ok;
}

template <typename T>
using slots = orbel::acquire_retire<T>;
template <typename T>
using epochs = orbel::acquire_retire_ebr<T>;
template <typename T>
using intervals = orbel::acquire_retire_ibr<T>;
template <typename T>
using hyaline = orbel::acquire_retire_hyaline<T>;

int main() {
  bool ok = run<slots>("acquire_retire");
  ok = run<epochs>("acquire_retire_ebr") && ok;
  ok = run<intervals>("acquire_retire_ibr") && ok;
  ok = run<hyaline>("acquire_retire_hyaline") && ok;
  return ok ? 0 : 1;
}
