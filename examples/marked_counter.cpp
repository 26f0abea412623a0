// A shared counter whose value lives in an immutable object: each increment
// reads a snapshot and swaps in a new object, retrying when another thread
// got there first. The location's word also carries two mark bits (the
// marked pointer types), which lock-free lists and trees use to flag nodes.
//
//   orbel_example_marked_counter    threads increment; checks the total
#include <algorithm>
#include <cstdio>
#include <orbel/orbel.hpp>
#include <thread>
#include <vector>

struct count {
  int value;
  explicit count(int v) : value(v) {}
};

using location = orbel::marked_arc_ptr<count>;  // over orbel::acquire_retire<count>
using owner = orbel::marked_rc_ptr<count>;

int main() {
  const int threads = static_cast<int>(std::min<std::size_t>(4, orbel::utils::num_threads() - 1));
  constexpr int per_thread = 1000;
  location loc(owner::make_shared(0));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        while (true) {
          auto s = loc.get_snapshot();
          if (loc.compare_and_swap(s, owner::make_shared(s->value + 1))) break;
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  const int total = loc.get_snapshot()->value;
  loc.set_mark_bit(1);  // the mark changes the word, not the object or its count
  const bool marked = loc.get_mark_bit(1) && loc.get_snapshot()->value == total;
  std::printf("marked_counter: %d threads, total %d, marked %d\n", threads, total, marked ? 1 : 0);
  return (total == threads * per_thread && marked) ? 0 : 1;
}
