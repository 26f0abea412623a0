// The cost of drawing a key: the workload's uniform draw (a 64-bit Mersenne
// Twister output modulo the key range) against a Zipfian draw
// (rejection-inversion and the scatter of the rank over the keys), over the
// key ranges of the test modes and the exponents a sweep uses. ZipfStreamKey
// is the workers' draw (rounds decided a batch at a time); ZipfSingleKey one
// round after the other, for comparison.
//
//   reclaimbench_zipf_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "ZipfSampler.hpp"

namespace {

void UniformKey(benchmark::State& state) {
  std::mt19937_64 gen(1);
  uint64_t range = static_cast<uint64_t>(state.range(0));
  benchmark::DoNotOptimize(range);  // a run-time range, as in the workload
  for (auto _ : state) benchmark::DoNotOptimize(gen() % range);
  state.SetItemsProcessed(state.iterations());
}

ZipfKeys keysOf(const benchmark::State& state) {
  return ZipfKeys(static_cast<uint64_t>(state.range(0)),
                  static_cast<double>(state.range(1)) / 100.0);
}

void ZipfStreamKey(benchmark::State& state) {
  std::mt19937_64 gen(1);
  ZipfKeyStream keys(keysOf(state));
  for (auto _ : state) benchmark::DoNotOptimize(keys(gen));
  state.SetItemsProcessed(state.iterations());
}

void ZipfSingleKey(benchmark::State& state) {
  std::mt19937_64 gen(1);
  const ZipfKeys keys = keysOf(state);
  for (auto _ : state) benchmark::DoNotOptimize(keys(gen));
  state.SetItemsProcessed(state.iterations());
}

// Key ranges 200, 200K, 20M and the largest one of a range-query mode; the
// exponent in hundredths.
BENCHMARK(UniformKey)->Arg(200)->Arg(200000)->Arg(20000000)->Arg(2147483583);
BENCHMARK(ZipfStreamKey)
    ->ArgsProduct({{200, 200000, 20000000, 2147483583}, {50, 70, 99, 100, 120, 130, 200}});
BENCHMARK(ZipfSingleKey)->ArgsProduct({{200000}, {50, 70, 99, 100, 130, 200}});

}  // namespace

BENCHMARK_MAIN();
