// What a reader that stays inside its guard costs the writers: one thread
// opens the manager's guard and waits; the main thread replaces one location
// N times (each replacement allocates a block and retires the old one), for
// several N, and prints the time and the time per replacement. A pass whose
// cost is the scan plus what it frees keeps the time per replacement flat in
// N; one that walked everything held back would grow it linearly (the
// ratio column, time per replacement at N over that at the smallest N).
//
//   orbel_stalled_reader_bench [N...]   (default 50000 200000 400000)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orbel/orbel.hpp"

namespace {

template <int Tag>
struct payload {
  long value;
  explicit payload(long v) : value(v) {}
};

// Seconds for n replacements of one location of manager M, with a reader
// inside a guard throughout when stalled is true.
template <typename M, typename T>
double replacements(long n, bool stalled) {
  using owner = orbel::rc_ptr<T, M>;
  orbel::atomic_rc_ptr<T, M> location(owner::make_shared(0));
  std::atomic<int> phase{0};  // 1: the reader is inside; 2: it may leave
  std::thread reader;
  if (stalled) {
    reader = std::thread([&] {
      orbel::guard_of<M> g;
      phase = 1;
      phase.notify_all();
      phase.wait(1);
    });
    phase.wait(0);
  }
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) location.store(owner::make_shared(i));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (stalled) {
    phase = 2;
    phase.notify_all();
    reader.join();
  }
  location.store(nullptr);
  M::instance().release();
  return took.count();
}

template <template <typename> class Manager, int Tag>
void row(const char* name, const std::vector<long>& sizes) {
  using T = payload<Tag>;
  using M = Manager<T>;
  replacements<M, T>(sizes.front(), true);  // warm-up: the manager and its tables
  double base = 0;
  for (long n : sizes) {
    const double alone = replacements<M, T>(n, false);
    const double stalled = replacements<M, T>(n, true);
    const double per = stalled / static_cast<double>(n) * 1e9;
    if (base == 0) base = per;
    std::printf("%-9s N=%-8ld stalled %8.4f s  %7.1f ns/op  ratio %5.2f   alone %8.4f s\n", name, n,
                stalled, per, per / base, alone);
  }
}

template <typename T>
using slots = orbel::acquire_retire<T>;
template <typename T>
using ebr = orbel::acquire_retire_ebr<T>;
template <typename T>
using ibr = orbel::acquire_retire_ibr<T>;
template <typename T>
using hyaline = orbel::acquire_retire_hyaline<T>;

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const long n = std::strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || n < 1) {
      std::fprintf(stderr,
                   "orbel_stalled_reader_bench: N must be a positive whole number, not \"%s\"\n",
                   argv[i]);
      return 2;
    }
    sizes.push_back(n);
  }
  if (sizes.empty()) sizes = {50000, 200000, 400000};
  row<slots, 0>("slots", sizes);
  row<ebr, 1>("ebr", sizes);
  row<ibr, 2>("ibr", sizes);
  row<hyaline, 3>("hyaline", sizes);
  return 0;
}
