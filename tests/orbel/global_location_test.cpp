// Locations at namespace scope, initialised with a new object while the
// program's globals are still being constructed, over every manager: the
// manager must be usable then, whatever order the compiler initialises the
// globals in. Built with NUM_THREADS=3.
#include <gtest/gtest.h>

#include <thread>

#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/internal/smr/acquire_retire_ebr.hpp"
#include "orbel/internal/smr/acquire_retire_hyaline.hpp"
#include "orbel/internal/smr/acquire_retire_ibr.hpp"
#include "orbel/rc_ptr.hpp"

namespace {

struct settings {
  int version;
  explicit settings(int v) : version(v) {}
};

template <typename M>
using location = orbel::atomic_rc_ptr<settings, M>;
template <typename M>
using owner = orbel::rc_ptr<settings, M>;

using slots = orbel::internal::acquire_retire<settings>;
using ebr = orbel::internal::acquire_retire_ebr<settings>;
using ibr = orbel::internal::acquire_retire_ibr<settings>;
using hyaline = orbel::internal::acquire_retire_hyaline<settings>;

}  // namespace

location<slots> global_slots(owner<slots>::make_shared(1));
location<ebr> global_ebr(owner<ebr>::make_shared(2));
location<ibr> global_ibr(owner<ibr>::make_shared(3));
location<hyaline> global_hyaline(owner<hyaline>::make_shared(4));

namespace {

// Reads the global, replaces it from another thread and reads it again.
template <typename M>
void read_replace_read(location<M>& global, int initial) {
  {
    orbel::guard_of<M> g;
    EXPECT_EQ(global.get_snapshot()->version, initial);
  }
  std::thread writer([&] { global.store(owner<M>::make_shared(initial + 10)); });
  writer.join();
  orbel::guard_of<M> g;
  EXPECT_EQ(global.load()->version, initial + 10);
}

TEST(GlobalLocation, EveryManagerServesALocationBuiltBeforeMain) {
  read_replace_read(global_slots, 1);
  read_replace_read(global_ebr, 2);
  read_replace_read(global_ibr, 3);
  read_replace_read(global_hyaline, 4);
}

}  // namespace
