// A protected snapshot of a shared location and its release, against a
// counted load() and the drop of its rc_ptr, on one thread and on every
// hardware thread reading the same object. The snapshot path performs no
// read-modify-write on the object, so it scales; the counted path bounces the
// object's counter between cores.
//
//   orbel_pointers_bench --benchmark_filter=Read
#include <benchmark/benchmark.h>

#include <thread>

#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/rc_ptr.hpp"
#include "orbel/snapshot_ptr.hpp"

namespace {

struct Obj {
  long value;
  explicit Obj(long v) : value(v) {}
};

using rc = orbel::rc_ptr<Obj>;
using arc = orbel::atomic_rc_ptr<Obj>;

arc& shared_location() {
  static arc location(rc::make_shared(42));
  return location;
}

void ReadSnapshot(benchmark::State& state) {
  arc& loc = shared_location();
  for (auto _ : state) {
    auto s = loc.get_snapshot();
    benchmark::DoNotOptimize(s->value);
  }
  state.SetItemsProcessed(state.iterations());
}

void ReadCountedLoad(benchmark::State& state) {
  arc& loc = shared_location();
  for (auto _ : state) {
    rc r = loc.load();
    benchmark::DoNotOptimize(r->value);
  }
  state.SetItemsProcessed(state.iterations());
}

const int all_threads = static_cast<int>(std::thread::hardware_concurrency());

BENCHMARK(ReadSnapshot)->Threads(1)->Threads(all_threads)->UseRealTime();
BENCHMARK(ReadCountedLoad)->Threads(1)->Threads(all_threads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
