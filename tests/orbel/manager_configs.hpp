#pragma once
// The manager configurations that the typed tests of the reference-counting
// library run over. Each names a manager template of one argument (the object
// type), the guard a data structure opens around every operation with it (the
// manager's own), and how a thread that no longer reads any shared location
// flushes its own queue.
#include <gtest/gtest.h>

#include <string>

#include "orbel/internal/asymmetric_fence.hpp"
#include "orbel/internal/epoch_tracker.hpp"
#include "orbel/internal/hyaline_tracker.hpp"
#include "orbel/internal/smr/acquire_retire.hpp"
#include "orbel/internal/smr/acquire_retire_ebr.hpp"
#include "orbel/internal/smr/acquire_retire_hyaline.hpp"
#include "orbel/internal/smr/acquire_retire_ibr.hpp"
#include "orbel/internal/utils.hpp"

namespace orbel_test {

template <template <typename> class Manager>
struct manager_config {
  template <typename T>
  using manager = Manager<T>;
  // Every manager names its guard, whatever the object type.
  using guard = orbel::guard_of<Manager<int>>;

  // Called by a thread once every thread has stopped reading the shared
  // locations: carries out what the calling thread's queue holds.
  template <typename T>
  static void flush() {
    Manager<T>::instance().release();
  }
};

// The system's configuration.
template <typename T>
using acquire_retire_manager = orbel::internal::acquire_retire<T>;
// Two snapshot slots and eject_delay 1: protected snapshots fall back to
// counted ones often, and passes run at the lowest threshold.
template <typename T>
using acquire_retire_small = orbel::internal::acquire_retire<T, 2, 1>;
// The light fence: release announcements, a process-wide barrier per scan.
template <typename T>
using acquire_retire_asymmetric =
    orbel::internal::acquire_retire<T, 7, 2, orbel::fence::asymmetric_fence>;

// The epoch, interval and Hyaline managers as the system uses them, and with
// their lowest thresholds: the epoch moves every n allocations of a thread,
// and Hyaline batches go at n + 1 operations.
template <typename T>
using ebr_manager = orbel::internal::acquire_retire_ebr<T>;
template <typename T>
using ebr_small = orbel::internal::acquire_retire_ebr<T, 1, 1>;
template <typename T>
using ibr_manager = orbel::internal::acquire_retire_ibr<T>;
template <typename T>
using ibr_small = orbel::internal::acquire_retire_ibr<T, 1, 1>;
template <typename T>
using hyaline_manager = orbel::internal::acquire_retire_hyaline<T>;
template <typename T>
using hyaline_small = orbel::internal::acquire_retire_hyaline<T, 1>;

using manager_configs =
    ::testing::Types<manager_config<acquire_retire_manager>, manager_config<acquire_retire_small>,
                     manager_config<acquire_retire_asymmetric>, manager_config<ebr_manager>,
                     manager_config<ebr_small>, manager_config<ibr_manager>,
                     manager_config<ibr_small>, manager_config<hyaline_manager>,
                     manager_config<hyaline_small>>;

// Whether a configuration can run in this process: a manager with a fence
// policy needs it prepared (the asymmetric one registers for membarrier, and
// is not offered under ThreadSanitizer); why says why not.
template <typename Config>
bool config_usable(std::string* why) {
  using M = typename Config::template manager<int>;
  if constexpr (requires { typename M::fence_policy; })
    return M::fence_policy::prepare(why);
  else
    return true;
}

}  // namespace orbel_test
