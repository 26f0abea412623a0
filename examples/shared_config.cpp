// A read-mostly configuration object shared by many readers and replaced
// now and then by writers. Readers take a snapshot, which costs no
// read-modify-write on the object, so they do not contend with each other;
// a reader that keeps the configuration beyond its guard takes a counted copy
// with load(). A replaced configuration is freed once no reader can still
// see it. Runs on the Hyaline and the interval managers.
//
//   orbel_example_shared_config     readers check every configuration they see
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <orbel/orbel.hpp>
#include <string>
#include <thread>
#include <vector>

struct settings {
  long version;
  std::string name;
  std::vector<long> limits;  // every limit equals the version: a torn or freed read shows
  explicit settings(long v) : version(v), name("settings v" + std::to_string(v)), limits(16, v) {}
  bool consistent() const {
    return name == "settings v" + std::to_string(version) &&
           std::all_of(limits.begin(), limits.end(), [&](long l) { return l == version; });
  }
};

template <template <typename> class Manager>
bool run(const char* name) {
  using manager = Manager<settings>;
  using guard = orbel::guard_of<manager>;
  using owner = orbel::rc_ptr<settings, manager>;
  orbel::atomic_rc_ptr<settings, manager> current(owner::make_shared(0));

  const int threads = static_cast<int>(std::min<std::size_t>(4, orbel::utils::num_threads() - 1));
  const int writers = 1, readers = std::max(1, threads - writers);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, bad{0}, last_seen{0};
  std::vector<std::thread> pool;
  for (int r = 0; r < readers; ++r) {
    pool.emplace_back([&] {
      long n = 0, newest = 0;
      owner kept;  // a counted copy outlives any guard
      while (!stop.load(std::memory_order_relaxed)) {
        guard g;
        auto s = current.get_snapshot();
        if (!s->consistent() || s->version < newest) bad++;
        newest = s->version;
        if (++n % 1000 == 0) kept = current.load();
      }
      if (kept && !kept->consistent()) bad++;
      reads += n;
      last_seen = std::max(last_seen.load(), newest);
    });
  }
  constexpr long versions = 5000;
  for (int w = 0; w < writers; ++w) {
    pool.emplace_back([&] {
      for (long v = 1; v <= versions; ++v) current.store(owner::make_shared(v));
      stop = true;
    });
  }
  for (auto& t : pool) t.join();
  guard g;
  const bool ok = bad == 0 && current.get_snapshot()->version == versions;
  std::printf("shared_config on %s: %d readers made %ld reads of %ld versions: %s\n", name, readers,
              reads.load(), versions, ok ? "every one consistent" : "BAD READS");
  return ok;
}

template <typename T>
using hyaline = orbel::acquire_retire_hyaline<T>;
template <typename T>
using intervals = orbel::acquire_retire_ibr<T>;

int main() {
  const bool ok = run<hyaline>("acquire_retire_hyaline") && run<intervals>("acquire_retire_ibr");
  return ok ? 0 : 1;
}
