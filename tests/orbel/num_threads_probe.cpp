// A small program that uses the library's thread index, run by the utility
// tests under a chosen environment:
//   num_threads_probe capacity     prints num_threads()
//   num_threads_probe threads K    K threads take an index at the same time
//   num_threads_probe exit         leaves queued decrements to the manager's
//                                  drain at exit; the freed objects report the
//                                  thread index the drain runs under
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/internal/utils.hpp"
#include "orbel/rc_ptr.hpp"

namespace {
int main_index = -1;

struct Reporter {
  ~Reporter() {
    std::printf("freed under index %d (main had %d)\n", orbel::utils::threadID.getTID(),
                main_index);
  }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "capacity") == 0) {
    std::printf("%zu\n", orbel::utils::num_threads());
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "threads") == 0) {
    const int k = std::atoi(argv[2]);
    std::barrier all_registered(k);
    std::vector<std::thread> threads;
    for (int i = 0; i < k; ++i) {
      threads.emplace_back([&] {
        (void)orbel::utils::threadID.getTID();
        all_registered.arrive_and_wait();
      });
    }
    for (auto& t : threads) t.join();
    std::printf("ok\n");
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "exit") == 0) {
    // Another thread holds index 0 while main takes its index, then gives it
    // back: a drain that claimed a fresh index would run under 0.
    std::barrier claimed(2);
    std::thread holder([&] {
      (void)orbel::utils::threadID.getTID();
      claimed.arrive_and_wait();
      claimed.arrive_and_wait();
    });
    claimed.arrive_and_wait();
    main_index = orbel::utils::threadID.getTID();
    claimed.arrive_and_wait();
    holder.join();
    orbel::atomic_rc_ptr<Reporter> location(orbel::rc_ptr<Reporter>::make_shared());
    location.store(orbel::rc_ptr<Reporter>::make_shared());  // the first one is queued
    return 0;  // the location's destructor queues the second one
  }
  std::fprintf(stderr, "usage: num_threads_probe capacity | threads K | exit\n");
  return 2;
}
