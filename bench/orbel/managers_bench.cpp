// Costs of the epoch, interval and Hyaline managers as the data structures
// pay them: opening and closing a guard, a protected snapshot read, and a
// replacement that allocates a block and retires the old one.
#include <benchmark/benchmark.h>

#include <atomic>

#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/internal/epoch_tracker.hpp"
#include "orbel/internal/hyaline_tracker.hpp"
#include "orbel/internal/smr/acquire_retire.hpp"
#include "orbel/internal/smr/acquire_retire_ebr.hpp"
#include "orbel/internal/smr/acquire_retire_hyaline.hpp"
#include "orbel/internal/smr/acquire_retire_ibr.hpp"
#include "orbel/marked_arc_ptr.hpp"
#include "orbel/rc_ptr.hpp"
#include "orbel/snapshot_ptr.hpp"

namespace {

struct payload {
  long value;
  explicit payload(long v) : value(v) {}
};

// Bundles the types that must agree on one manager, so a benchmark takes a single parameter F and
// its guard, location and owner cannot come from different managers.
template <template <typename> class Manager>
struct family {
  using manager = Manager<payload>;
  using guard = orbel::guard_of<manager>;
  using location = orbel::marked_arc_ptr<payload, manager>;
  using owner = orbel::marked_rc_ptr<payload, manager>;
};

template <typename T>
using default_manager = orbel::internal::acquire_retire<T>;
template <typename T>
using ebr = orbel::internal::acquire_retire_ebr<T>;
template <typename T>
using ibr = orbel::internal::acquire_retire_ibr<T>;
template <typename T>
using hyaline = orbel::internal::acquire_retire_hyaline<T>;

using Slots = family<default_manager>;
using Ebr = family<ebr>;
using Ibr = family<ibr>;
using Hyaline = family<hyaline>;

// Shared by the threads of one benchmark run.
template <typename F>
typename F::location& shared_location() {
  // Built once by the first caller, even if several threads arrive together, and kept until the
  // program exits. The read and replace benchmarks of one F therefore work on the same location,
  // which starts with a payload of 0, not null.
  static typename F::location loc(F::owner::make_shared(0));
  return loc;
}

template <typename F>
void BM_GuardEnterLeave(benchmark::State& state) {
  for (auto _ : state) {
    // Constructed and destroyed in every iteration, so both ends of the guard are timed.
    typename F::guard g;
    benchmark::DoNotOptimize(&g);
  }
}

template <typename F>
void BM_SnapshotRead(benchmark::State& state) {
  auto& loc = shared_location<F>();
  for (auto _ : state) {
    typename F::guard g;
    // Declared after the guard, so it is destroyed first and the snapshot is released while the
    // guard is still open.
    auto s = loc.get_snapshot();
    benchmark::DoNotOptimize(s.get());
  }
}

template <typename F>
void BM_ReplaceAndRetire(benchmark::State& state) {
  auto& loc = shared_location<F>();
  long i = 0;
  for (auto _ : state) {
    typename F::guard g;
    // The new block is allocated inside the timed loop and under the guard, so the figure includes
    // the allocation.
    loc.store(F::owner::make_shared(++i), std::memory_order_seq_cst);
  }
}

// ThreadRange(1, 4) gives runs at 1, 2 and 4 threads, so each use registers nine runs. The last
// line leaves its semicolon to the use.
#define ORBEL_MANAGER_BENCH(F)                                                 \
  BENCHMARK_TEMPLATE(BM_GuardEnterLeave, F)->ThreadRange(1, 4)->UseRealTime(); \
  BENCHMARK_TEMPLATE(BM_SnapshotRead, F)->ThreadRange(1, 4)->UseRealTime();    \
  BENCHMARK_TEMPLATE(BM_ReplaceAndRetire, F)->ThreadRange(1, 4)->UseRealTime()

ORBEL_MANAGER_BENCH(Slots);
ORBEL_MANAGER_BENCH(Ebr);
ORBEL_MANAGER_BENCH(Ibr);
ORBEL_MANAGER_BENCH(Hyaline);

}  // namespace

BENCHMARK_MAIN();
