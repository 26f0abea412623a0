// Uses the public pointer types from the installed headers: a shared marked
// location updated by a few threads and read through snapshots.
#include <cstdio>
#include <orbel/marked_arc_ptr.hpp>
#include <thread>
#include <vector>

struct Item {
  int value;
  explicit Item(int v) : value(v) {}
};

using location = orbel::marked_arc_ptr<Item>;
using owner = orbel::marked_rc_ptr<Item>;

int main() {
  location loc(owner::make_shared(0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        while (true) {
          auto s = loc.get_snapshot();
          if (loc.compare_and_swap(s, owner::make_shared(s->value + 1))) break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const int total = loc.get_snapshot()->value;
  loc.set_mark_bit(1);
  const bool marked = loc.get_mark_bit(1);
  std::printf("total %d, marked %d\n", total, marked ? 1 : 0);
  return (total == 2000 && marked) ? 0 : 1;
}
