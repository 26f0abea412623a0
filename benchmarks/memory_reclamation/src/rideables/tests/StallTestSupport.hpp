// The stalled-lookup scenario that the map tests of every family share.
//
// A reader thread starts stalledGet on a key and, inside hold, waits until the
// test releases it. Meanwhile the main thread removes that key and runs many
// insert/remove pairs of other keys, so that every scheme gets its chances to
// free (passes, scans, epoch advances, batch hand-overs). The reader then
// resumes and finishes its lookup, reading the node it stalled on; a node
// freed under it shows up as a foreign value, a dead canary or an
// AddressSanitizer report. Allocation counts are taken before the stall,
// during it (after the churn) and after the reader left and a second churn
// ran, for the tests to bound as each scheme demands.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "MapTestSupport.hpp"
#include "RStallable.hpp"

namespace stall_test {

template <class V>
struct StallOutcome {
  std::optional<V> got;    // the stalled lookup's result
  bool held_once = false;  // hold ran exactly once
  int64_t before = 0;      // get_allocated with key present, before the stall
  int64_t during = 0;      // after the removal and the churn, reader still held
  int64_t after = 0;       // after the reader left and a second churn ran
};

// First key of the churn: above every key the tests place, so in a list or a
// bucket the stalled-on key stays in front.
inline constexpr int kChurnBase = 1000000;

// m holds key (and nothing in front of it in its bucket or on its path). The
// reader runs on a new thread with tid reader_tid; everything else on the
// caller with tid writer_tid.
//
// while_stalled runs on the caller after the churn, the reader still held
// (before `during` is taken); at_end after the second churn (before `after`).
// Both may be empty.
template <class V, class Map>
StallOutcome<V> run_stalled_lookup(Map& m, int key, int churn, int reader_tid, int writer_tid,
                                   const std::function<void()>& while_stalled = {},
                                   const std::function<void()>& at_end = {}) {
  using T = map_test::ValueTraits<V>;
  StallOutcome<V> o;
  o.before = m.get_allocated();
  // seq_cst flags: the handshake of the test; the map's own orders are what
  // is under test, not these.
  std::atomic<bool> stalled{false};
  std::atomic<bool> release{false};
  std::atomic<int> holds{0};
  RStallable<int, V>& st = m;
  std::thread reader([&] {
    o.got = st.stalledGet(key, reader_tid, [&] {
      holds.fetch_add(1);
      stalled.store(true);
      while (!release.load()) std::this_thread::yield();
    });
  });
  while (!stalled.load()) std::this_thread::yield();
  EXPECT_TRUE(m.remove(key, writer_tid).has_value()) << "the stalled-on key was not removed";
  for (int i = 0; i < churn; i++) {
    EXPECT_TRUE(m.insert(kChurnBase + i, T::make(kChurnBase + i), writer_tid));
    EXPECT_TRUE(m.remove(kChurnBase + i, writer_tid).has_value());
  }
  if (while_stalled) while_stalled();
  o.during = m.get_allocated();
  release.store(true);
  reader.join();
  o.held_once = holds.load() == 1;
  for (int i = 0; i < churn; i++) {
    EXPECT_TRUE(m.insert(kChurnBase + i, T::make(kChurnBase + i), writer_tid));
    EXPECT_TRUE(m.remove(kChurnBase + i, writer_tid).has_value());
  }
  if (at_end) at_end();
  o.after = m.get_allocated();
  return o;
}

// A stalled lookup of an absent key in an empty map (or bucket) still holds
// once, and finds nothing.
template <class V, class Map>
void check_hold_without_nodes(Map& m, int tid) {
  RStallable<int, V>& st = m;
  int holds = 0;
  std::optional<V> got = st.stalledGet(7, tid, [&] { holds++; });
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(holds, 1);
}

// Sequential: stalledGet answers as get does, present and absent keys alike,
// and holds exactly once each time.
template <class V, class Map>
void check_matches_get(Map& m, int tid) {
  using T = map_test::ValueTraits<V>;
  RStallable<int, V>& st = m;
  for (int k = 0; k < 40; k += 2) ASSERT_TRUE(m.insert(k, T::make(k), tid));
  for (int k = -3; k < 43; k++) {
    int holds = 0;
    std::optional<V> got = st.stalledGet(k, tid, [&] { holds++; });
    EXPECT_EQ(holds, 1) << "key " << k;
    EXPECT_EQ(got.has_value(), m.get(k, tid).has_value()) << "key " << k;
    if (got) {
      EXPECT_TRUE(T::ok(k, *got)) << "key " << k;
    }
  }
  for (int k = 0; k < 40; k += 2) ASSERT_TRUE(m.remove(k, tid).has_value());
}

}  // namespace stall_test
