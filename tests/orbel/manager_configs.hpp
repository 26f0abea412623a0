#pragma once
// The manager configurations that the typed tests of the reference-counting
// library run over. Each names a manager template of one argument (the object
// type), the guard a data structure opens around every operation with it, and
// how a thread that no longer reads any shared location flushes its own queue.
#include <gtest/gtest.h>

#include "orbel/internal/smr/acquire_retire.hpp"
#include "orbel/internal/utils.hpp"

namespace orbel_test {

template <template <typename> class Manager, typename Guard>
struct manager_config {
  template <typename T>
  using manager = Manager<T>;
  using guard = Guard;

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

using manager_configs = ::testing::Types<manager_config<acquire_retire_manager, orbel::empty_guard>,
                                         manager_config<acquire_retire_small, orbel::empty_guard>>;

}  // namespace orbel_test
