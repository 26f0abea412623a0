// orbel::backoff: the limit doubles from the minimum up to the cap and stays
// there, each wait spins within [limit / 2, limit], the waits are jittered
// (and differ between threads), reset starts over; and a CAS loop that backs
// off on every failure still counts every increment of many threads.
#include "orbel/backoff.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(Backoff, LimitDoublesUpToTheCapAndWaitsStayWithinIt) {
  struct Case {
    std::uint32_t min, max;
    std::vector<std::uint32_t> limits;  // before each call
  };
  const Case cases[] = {
      {16, 128, {16, 32, 64, 128, 128, 128}},
      {1, 6, {1, 2, 4, 6, 6}},
      {0, 4, {1, 2, 4, 4}},        // a min of 0 is taken as 1
      {100, 50, {100, 100, 100}},  // a max below min is min
      {3, 0xffffffffu, {3, 6, 12, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "min " << c.min << ", max " << c.max);
    orbel::backoff b(c.min, c.max);
    for (std::uint32_t limit : c.limits) {
      ASSERT_EQ(b.limit(), limit);
      const std::uint32_t spins = b();
      EXPECT_GE(spins, limit / 2);
      EXPECT_LE(spins, limit);
    }
    b.reset();
    EXPECT_EQ(b.limit(), c.limits.front());
  }
}

// Jitter: at a fixed limit the waits vary, and two threads draw different
// sequences.
TEST(Backoff, WaitsAreJitteredAndDifferBetweenThreads) {
  auto draws = [] {
    orbel::backoff b(64, 64);
    std::vector<std::uint32_t> out;
    for (int i = 0; i < 64; i++) out.push_back(b());
    return out;
  };
  const std::vector<std::uint32_t> mine = draws();
  EXPECT_GE(std::set<std::uint32_t>(mine.begin(), mine.end()).size(), 8u);
  std::vector<std::uint32_t> other;
  std::thread([&] { other = draws(); }).join();
  EXPECT_NE(mine, other);
}

TEST(Backoff, NoBackoffDoesNothing) {
  orbel::no_backoff b;
  EXPECT_EQ(b(), 0u);
  b.reset();
}

// More threads than cores increment one word with a CAS loop that backs off
// after every failure: no increment is lost.
TEST(Backoff, CasLoopWithBackoffCountsEveryIncrement) {
  const int threads = static_cast<int>(std::thread::hardware_concurrency()) + 3;
  constexpr int kEach = 20000;
  std::atomic<long> word{0};
  std::atomic<long> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      long failed = 0;
      for (int i = 0; i < kEach; i++) {
        orbel::backoff b(1, 64);
        long seen = word.load();
        // A failed exchange refreshes seen; relaxed would do for a counter,
        // but the default is what a user's loop over a pointer writes.
        while (!word.compare_exchange_weak(seen, seen + 1)) {
          failed++;
          b();
        }
      }
      failures.fetch_add(failed);
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(word.load(), static_cast<long>(threads) * kEach);
  std::printf("[ backoff ] %d threads, %ld failed exchanges\n", threads, failures.load());
}

}  // namespace
