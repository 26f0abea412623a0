// A small program that uses the library's thread index, run by the utility
// tests under a chosen environment:
//   num_threads_probe capacity     prints num_threads()
//   num_threads_probe threads K    K threads take an index at the same time
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "orbel/internal/utils.hpp"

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
  std::fprintf(stderr, "usage: num_threads_probe capacity | threads K\n");
  return 2;
}
