#pragma once
// Shared pieces of the tests of the epoch, interval and Hyaline managers:
// probe objects with canaries and live counts, a thread driven step by step,
// and the manager families the typed tests run over.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "orbel/internal/asymmetric_fence.hpp"
#include "orbel/internal/epoch_tracker.hpp"
#include "orbel/internal/hyaline_tracker.hpp"
#include "orbel/internal/smr/acquire_retire.hpp"
#include "orbel/internal/smr/acquire_retire_ebr.hpp"
#include "orbel/internal/smr/acquire_retire_hyaline.hpp"
#include "orbel/internal/smr/acquire_retire_ibr.hpp"

namespace orbel_test {

inline constexpr uint64_t kAlive = 0xA11CE5EEDC0FFEE1ull;
inline constexpr uint64_t kDead = 0xDEADBEEFDEADBEEFull;

// A managed object that counts itself and logs its destruction. Tag gives
// each test its own type, hence its own counters and its own manager
// singletons. on_destroy runs inside the destructor, as the destructor of a
// data-structure node gives up its links.
template <int Tag>
struct probe {
  static inline std::atomic<long> live{0};
  static inline std::atomic<long> canary_faults{0};
  static inline std::mutex log_mutex;
  static inline std::vector<int> destroyed;  // values, in destruction order
  static inline bool log_enabled = true;     // set by the main thread between runs

  explicit probe(int v = 0, std::function<void()> f = {}) : value(v), on_destroy(std::move(f)) {
    live.fetch_add(1);
  }
  ~probe() {
    if (canary != kAlive) canary_faults.fetch_add(1);
    canary = kDead;
    if (log_enabled) {
      std::lock_guard<std::mutex> lock(log_mutex);
      destroyed.push_back(value);
    }
    if (on_destroy) on_destroy();
    live.fetch_sub(1);
  }
  probe(const probe&) = delete;
  probe& operator=(const probe&) = delete;

  static std::vector<int> destroyed_so_far() {
    std::lock_guard<std::mutex> lock(log_mutex);
    return destroyed;
  }
  // Starts a fresh log, so that a test sees only its own destructions even
  // when earlier tests of the same process destroyed probes of this type.
  static void forget_destroyed() {
    std::lock_guard<std::mutex> lock(log_mutex);
    destroyed.clear();
  }
  static bool was_destroyed(int v) {
    std::lock_guard<std::mutex> lock(log_mutex);
    for (int d : destroyed)
      if (d == v) return true;
    return false;
  }

  uint64_t canary = kAlive;
  int value;
  std::function<void()> on_destroy;
};

// A thread that runs the steps the test gives it, one at a time, each to
// completion before run() returns: the test drives an interleaving by hand.
class scripted_thread {
 public:
  scripted_thread() : worker([this] { loop(); }) {}
  ~scripted_thread() {
    {
      std::lock_guard<std::mutex> lock(m);
      stopping = true;
    }
    cv.notify_all();
    worker.join();
  }
  scripted_thread(const scripted_thread&) = delete;
  scripted_thread& operator=(const scripted_thread&) = delete;

  void run(std::function<void()> step) {
    std::unique_lock<std::mutex> lock(m);
    task = std::move(step);
    pending = true;
    cv.notify_all();
    cv.wait(lock, [this] { return !pending; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(m);
    while (true) {
      cv.wait(lock, [this] { return pending || stopping; });
      if (pending) {
        task();
        pending = false;
        cv.notify_all();
      } else {
        return;
      }
    }
  }

  std::mutex m;
  std::condition_variable cv;
  std::function<void()> task;
  bool pending = false;
  bool stopping = false;
  std::thread worker;
};

// Manager families: a manager template applied to a node type, its guard and
// a printable name.
struct slots_family {
  template <typename T>
  using manager = orbel::internal::acquire_retire<T>;
  using guard = orbel::guard_of<manager<int>>;
  static constexpr bool acquire_filters_dead = false;
};

// The slot manager under the light fence; the process registers for the
// barrier through fence_policy::prepare before it builds one.
struct asymmetric_slots_family {
  using fence_policy = orbel::fence::asymmetric_fence;
  template <typename T>
  using manager = orbel::internal::acquire_retire<T, 7, 2, fence_policy>;
  using guard = orbel::guard_of<manager<int>>;
  static constexpr bool acquire_filters_dead = false;
};

template <size_t F = 10, size_t D = 2>
struct ebr_family {
  template <typename T>
  using manager = orbel::internal::acquire_retire_ebr<T, F, D>;
  using guard = orbel::guard_of<manager<int>>;
  static constexpr bool acquire_filters_dead = false;
};

template <size_t F = 40, size_t D = 2>
struct ibr_family {
  template <typename T>
  using manager = orbel::internal::acquire_retire_ibr<T, F, D>;
  using guard = orbel::guard_of<manager<int>>;
  static constexpr bool acquire_filters_dead = true;  // acquire is protect_snapshot
};

template <size_t B = 2>
struct hyaline_family {
  template <typename T>
  using manager = orbel::internal::acquire_retire_hyaline<T, B>;
  using guard = orbel::guard_of<manager<int>>;
  static constexpr bool acquire_filters_dead = false;
};

// Allocates three periods' worth of blocks on a fresh manager of type M and
// returns, after each allocation, how far the global epoch has moved. Only
// this thread allocates in the test processes that use it.
template <typename M>
std::vector<uint64_t> epoch_moves_per_allocation(size_t allocations) {
  auto mm = std::make_unique<M>(orbel::utils::num_threads());
  auto& tracker = orbel::internal::epoch_tracker::instance();
  const auto e0 = tracker.get_current_epoch();
  std::vector<uint64_t> moves;
  std::vector<typename M::counted_ptr_t> blocks;
  for (size_t i = 0; i < allocations; i++) {
    blocks.push_back(mm->create_object());
    moves.push_back(tracker.get_current_epoch() - e0);
  }
  for (auto* b : blocks) mm->decrement_ref_cnt(b);
  return moves;
}

}  // namespace orbel_test
