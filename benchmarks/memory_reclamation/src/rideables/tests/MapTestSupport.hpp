// Test support shared by the tests of every map family (tracker-based and
// reference-counted hash maps, lists and trees).
//
// - make_config: a GlobalTestConfig for a map under test, with the thread
//   slots of a launch with the given thread count and -d style settings.
// - Values: tests store value_for(key) under every key, so a read of a node
//   that was freed (or reused for another key) shows up as a value that does
//   not belong to its key. ValueTraits<V> makes and checks values of other
//   types; CanaryValue is a value type whose destructor poisons it, for maps
//   instantiated with it, so a late read of a destroyed node is caught even
//   where the freed block is not poisoned (release build) or already reused.
// - Sequential semantics: check_unordered_semantics, check_bucket_spread,
//   check_range_semantics.
// - check_concurrent_remove_same_key: two threads remove one key at once,
//   exactly one gets the value.
// - run_map_stress: threads run random gets, inserts, removes and (on
//   ordered maps) range queries over a small key range; afterwards every
//   key's presence equals the net count of successful inserts and removes
//   made for it, and a range query over the whole range returns exactly the
//   present keys. All checks are gtest assertions made on the calling thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ROrderedMap.hpp"
#include "RUnorderedMap.hpp"
#include "RetiredMonitorable.hpp"
#include "TestConfig.hpp"
#include "stress.hpp"

namespace map_test {

using IntMap = RUnorderedMap<int, int>;
using OrderedIntMap = ROrderedMap<int, int>;

// ---------------------------------------------------------------------------
// Configuration

// A configuration as the harness would give a map for a launch with
// `threads` counted workers: actual_task_num = threads, task_num =
// max(threads, 32). The launch's extra thread then has tid == threads.
// env: settings as given with -d key=value.
inline std::unique_ptr<GlobalTestConfig> make_config(
    int threads, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  auto gtc = std::make_unique<GlobalTestConfig>();
  gtc->actual_task_num = threads;
  gtc->task_num = threads > 32 ? threads : 32;
  for (const auto& [k, v] : env) gtc->setEnv(k, v);
  return gtc;
}

// More threads than the machine has cores (at least 4), capped so that the
// thread slots of a default launch (32) still hold them and the extra thread.
inline int oversubscribed_threads() {
  int hw = static_cast<int>(std::thread::hardware_concurrency());
  int n = hw + 2;
  if (n < 4) n = 4;
  if (n > 24) n = 24;
  return n;
}

// ---------------------------------------------------------------------------
// Values and canaries

// The value every test stores under key: a bijection of the key that differs
// from it (except by chance), so a node read after it was freed and reused for
// another key, or overwritten by the allocator, shows a foreign value.
inline int value_for(int key) {
  return static_cast<int>((static_cast<uint32_t>(key) * 2654435761u) ^ 0x5bd1e995u);
}
inline bool value_matches(int key, int val) { return value_for(key) == val; }

// A map value that knows whether it is alive: the constructor sets the magic,
// the destructor overwrites it with a volatile store (which the compiler may
// not drop although the object's lifetime ends). Copies keep the magic of
// their source, so a copy taken from a destroyed node reports it.
struct CanaryValue {
  static constexpr uint64_t kAlive = 0xA11CE5CA7A11CE55ull;
  static constexpr uint64_t kDead = 0xDEADBEEFDEADBEEFull;
  uint64_t magic;
  int key;

  CanaryValue(int k = 0) : magic(kAlive), key(k) {}
  CanaryValue(const CanaryValue& o) = default;
  CanaryValue& operator=(const CanaryValue& o) = default;
  ~CanaryValue() { *static_cast<volatile uint64_t*>(&magic) = kDead; }
  bool intact() const { return magic == kAlive; }
};

// How tests make and check the value stored under a key, per value type.
template <class V>
struct ValueTraits;

template <>
struct ValueTraits<int> {
  static int make(int key) { return value_for(key); }
  static bool ok(int key, const int& v) { return value_matches(key, v); }
};

template <>
struct ValueTraits<CanaryValue> {
  static CanaryValue make(int key) { return CanaryValue(key); }
  static bool ok(int key, const CanaryValue& v) { return v.intact() && v.key == key; }
};

// The canary check of a value read from a map (through get, remove or a
// range query): true when the value is alive and belongs to key.
template <class V>
bool canary_ok(int key, const V& v) {
  return ValueTraits<V>::ok(key, v);
}

// ---------------------------------------------------------------------------
// Sequential semantics

// Single-threaded checks of get, insert, remove, put, replace on an empty map.
// Uses tid `tid` for every call. Leaves the map empty.
template <class V>
void check_unordered_semantics(RUnorderedMap<int, V>* m, int tid = 0) {
  using T = ValueTraits<V>;
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->get(7, tid).has_value()) << "get on an empty map";
  EXPECT_FALSE(m->remove(7, tid).has_value()) << "remove on an empty map";

  // Insert, then insert of a present key: false, and the first value stays.
  EXPECT_TRUE(m->insert(7, T::make(7), tid));
  EXPECT_FALSE(m->insert(7, T::make(8), tid)) << "insert of a present key";
  auto g = m->get(7, tid);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(T::ok(7, *g)) << "insert of a present key overwrote the value";

  // Remove of an absent key changes nothing.
  EXPECT_FALSE(m->remove(6, tid).has_value());
  EXPECT_TRUE(m->get(7, tid).has_value());

  // put and replace: empty result, map unchanged.
  EXPECT_FALSE(m->put(7, T::make(9), tid).has_value());
  EXPECT_FALSE(m->put(9, T::make(9), tid).has_value());
  EXPECT_FALSE(m->replace(7, T::make(9), tid).has_value());
  EXPECT_FALSE(m->get(9, tid).has_value()) << "put added a key";
  g = m->get(7, tid);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(T::ok(7, *g)) << "put or replace changed the value";

  // Remove returns the value; get after remove is empty; a second remove too.
  auto r = m->remove(7, tid);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(T::ok(7, *r));
  EXPECT_FALSE(m->get(7, tid).has_value()) << "get after remove";
  EXPECT_FALSE(m->remove(7, tid).has_value()) << "second remove";
  EXPECT_TRUE(m->insert(7, T::make(7), tid)) << "insert after remove";

  // Key 0 (which the tree's sentinels also carry), negative keys and the
  // extremes of int are ordinary keys.
  const std::vector<int> keys = {0, -1, 1, -7, INT_MIN, INT_MAX, 42, -42, 1000003, -1000003};
  for (int k : keys) EXPECT_TRUE(m->insert(k, T::make(k), tid)) << "insert " << k;
  for (int k : keys) {
    auto v = m->get(k, tid);
    ASSERT_TRUE(v.has_value()) << "get " << k;
    EXPECT_TRUE(T::ok(k, *v)) << "value of " << k;
  }
  EXPECT_FALSE(m->get(2, tid).has_value());
  EXPECT_FALSE(m->get(-2, tid).has_value());
  for (int k : keys) {
    auto v = m->remove(k, tid);
    ASSERT_TRUE(v.has_value()) << "remove " << k;
    EXPECT_TRUE(T::ok(k, *v));
    EXPECT_FALSE(m->get(k, tid).has_value()) << "get after remove " << k;
  }
  ASSERT_TRUE(m->remove(7, tid).has_value());

  // Many keys in a shuffled order, then removed in another order.
  std::vector<int> many;
  for (int k = -300; k < 300; k += 3) many.push_back(k);
  std::mt19937 rng(12345);
  std::shuffle(many.begin(), many.end(), rng);
  for (int k : many) EXPECT_TRUE(m->insert(k, T::make(k), tid));
  for (int k = -300; k < 300; k++) {
    bool expected = ((k + 300) % 3) == 0;
    EXPECT_EQ(m->get(k, tid).has_value(), expected) << "key " << k;
  }
  std::shuffle(many.begin(), many.end(), rng);
  for (int k : many) EXPECT_TRUE(m->remove(k, tid).has_value()) << "remove " << k;
  for (int k : many) EXPECT_FALSE(m->get(k, tid).has_value()) << "key " << k;
}

// Keys that share a bucket and keys in neighbouring buckets stay apart:
// with `buckets` buckets, inserts keys k, k + buckets, k - buckets for a
// few k (negative keys included: -1 falls into the bucket of
// 2^64 - 1 mod buckets) and checks each one independently.
template <class V>
void check_bucket_spread(RUnorderedMap<int, V>* m, int buckets, int tid = 0) {
  using T = ValueTraits<V>;
  std::vector<int> keys;
  for (int k : {-1, 0, 1, 5, -5}) {
    keys.push_back(k);
    keys.push_back(k + buckets);
    keys.push_back(k - buckets);
    keys.push_back(k + 2 * buckets);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (int k : keys) EXPECT_TRUE(m->insert(k, T::make(k), tid)) << "insert " << k;
  // Remove every other key; the rest of each bucket must survive.
  for (size_t i = 0; i < keys.size(); i += 2) EXPECT_TRUE(m->remove(keys[i], tid).has_value());
  for (size_t i = 0; i < keys.size(); i++) {
    auto v = m->get(keys[i], tid);
    EXPECT_EQ(v.has_value(), i % 2 == 1) << "key " << keys[i];
    if (v) {
      EXPECT_TRUE(T::ok(keys[i], *v));
    }
  }
  for (size_t i = 1; i < keys.size(); i += 2) EXPECT_TRUE(m->remove(keys[i], tid).has_value());
}

// Every range over keys -55 .. 56 of an ordered map holding the multiples of
// 3 from -51 to 51 (inserted here, with tid 1; queried with tid 2): the keys
// in order, their values, and len.
inline void check_range_grid(ROrderedMap<int, int>* m) {
  for (int k = -51; k <= 51; k += 3) ASSERT_TRUE(m->insert(k, value_for(k), 1));
  for (int lo = -55; lo <= 55; lo += 7) {
    for (int hi = lo; hi <= 56; hi += 5) {
      int len = -1;
      auto res = m->rangeQuery(lo, hi, len, 2);
      std::vector<int> want, got;
      for (int k = -51; k <= 51; k += 3) {
        if (k >= lo && k <= hi) want.push_back(k);
      }
      for (auto& [k, v] : res) {
        got.push_back(k);
        EXPECT_TRUE(value_matches(k, v));
      }
      EXPECT_EQ(got, want) << "[" << lo << ", " << hi << "]";
      EXPECT_EQ(len, static_cast<int>(want.size()));
    }
  }
}

// Every thread index of a launch of `threads` workers (0 .. threads, the
// extra thread included) inserts, reads, range-queries and removes on an
// empty ordered map.
inline void check_every_thread_index(ROrderedMap<int, int>* m, int threads) {
  for (int tid = 0; tid <= threads; tid++) {
    ASSERT_TRUE(m->insert(tid, value_for(tid), tid)) << "tid " << tid;
    ASSERT_TRUE(m->get(tid, (tid + 1) % (threads + 1)).has_value()) << "tid " << tid;
    int len = 0;
    ASSERT_EQ(m->rangeQuery(0, tid, len, tid).size(), static_cast<size_t>(tid + 1));
  }
  for (int tid = 0; tid <= threads; tid++) {
    ASSERT_TRUE(m->remove(tid, threads - tid).has_value()) << "tid " << tid;
  }
}

// Range queries of an ordered map, starting empty; leaves it empty.
template <class V>
void check_range_semantics(ROrderedMap<int, V>* m, int tid = 0) {
  using T = ValueTraits<V>;
  int len = -1;
  EXPECT_TRUE(m->rangeQuery(0, 0, len, tid).empty());
  EXPECT_EQ(len, 0) << "range query on an empty map";
  len = -1;
  EXPECT_TRUE(m->rangeQuery(INT_MIN, INT_MAX, len, tid).empty());
  EXPECT_EQ(len, 0);

  for (int k : {5, 3, 8}) ASSERT_TRUE(m->insert(k, T::make(k), tid));
  struct Case {
    int lo, hi;
    std::vector<int> keys;
  };
  const std::vector<Case> cases = {
      {3, 5, {3, 5}},
      {6, 7, {}},
      {3, 3, {3}},
      {8, 8, {8}},
      {4, 4, {}},
      {0, 2, {}},
      {9, 100, {}},
      {-100, 100, {3, 5, 8}},
      {INT_MIN, INT_MAX, {3, 5, 8}},
      {4, 8, {5, 8}},
      {0, 0, {}},
  };
  for (const auto& c : cases) {
    len = -1;
    auto res = m->rangeQuery(c.lo, c.hi, len, tid);
    std::vector<int> got;
    for (auto& [k, v] : res) {
      got.push_back(k);
      EXPECT_TRUE(T::ok(k, v)) << "value of " << k;
    }
    EXPECT_EQ(got, c.keys) << "range [" << c.lo << ", " << c.hi << "]";
    EXPECT_EQ(len, static_cast<int>(c.keys.size())) << "len of [" << c.lo << ", " << c.hi << "]";
  }
  // A reversed range: empty, len untouched.
  len = 12345;
  EXPECT_TRUE(m->rangeQuery(5, 3, len, tid).empty());
  EXPECT_EQ(len, 12345) << "a reversed range wrote len";
  len = 777;
  EXPECT_TRUE(m->rangeQuery(INT_MAX, INT_MIN, len, tid).empty());
  EXPECT_EQ(len, 777);

  // Key 0 is an ordinary key, found by range queries like any other.
  ASSERT_TRUE(m->insert(0, T::make(0), tid));
  len = -1;
  auto res = m->rangeQuery(-1, 1, len, tid);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(res.count(0), 1u);
  for (int k : {0, 3, 5, 8}) ASSERT_TRUE(m->remove(k, tid).has_value());
  len = -1;
  EXPECT_TRUE(m->rangeQuery(INT_MIN, INT_MAX, len, tid).empty());
  EXPECT_EQ(len, 0);
}

// ---------------------------------------------------------------------------
// Two threads removing the same key

// `rounds` times: insert one key, release two threads (tids tid_a, tid_b) at
// once to remove it; exactly one of them must get the value.
template <class V>
void check_concurrent_remove_same_key(RUnorderedMap<int, V>* m, int rounds, int tid_a = 0,
                                      int tid_b = 1) {
  using T = ValueTraits<V>;
  for (int round = 0; round < rounds; round++) {
    int key = round % 17 - 8;
    ASSERT_TRUE(m->insert(key, T::make(key), tid_a)) << "round " << round;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> winners{0};
    std::atomic<int> bad_values{0};
    auto body = [&](int tid) {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      auto r = m->remove(key, tid);
      if (r) {
        winners.fetch_add(1);
        if (!T::ok(key, *r)) bad_values.fetch_add(1);
      }
    };
    std::thread a(body, tid_a), b(body, tid_b);
    while (ready.load() < 2) std::this_thread::yield();
    go.store(true);
    a.join();
    b.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    ASSERT_EQ(bad_values.load(), 0) << "round " << round;
    ASSERT_FALSE(m->get(key, tid_a).has_value()) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// Concurrent stress with per-key accounting

struct StressConfig {
  // Counted workers, with tids 0 .. threads - 1.
  int threads = oversubscribed_threads();
  // One more worker with tid == threads, as the launch's extra thread.
  bool extra_thread = true;
  // Keys are drawn from [key_min, key_min + key_range).
  int key_min = -16;
  int key_range = 64;
  // Keys inserted (by tid 0) before the threads start: every prefill_step-th
  // key of the range.
  int prefill_step = 2;
  // Operation mix in percent; range queries are made only on ordered maps
  // (on an unordered map their share goes to gets).
  int insert_pct = 30;
  int remove_pct = 30;
  int range_pct = 10;
  // Longest range of a range query (as a count of keys).
  int max_span = 16;
  // Wall-clock budget in ms before ORBEL_STRESS_SCALE; each thread also runs
  // at least min_ops operations, whatever the clock says.
  int base_ms = 1000;
  long min_ops = 2000;
  uint32_t seed = 1;
};

struct StressOutcome {
  int64_t successful_inserts = 0;  // prefill included
  int64_t successful_removes = 0;
  int64_t operations = 0;         // all threads, prefill excluded
  std::vector<int> present_keys;  // in increasing order, from the final check
};

namespace detail {

struct ThreadTally {
  std::vector<int64_t> inserts, removes;  // per key index
  int64_t ops = 0;
  int64_t bad_values = 0;  // values that failed the canary check
  int64_t bad_ranges = 0;  // range results with keys outside the range or a wrong len
  int64_t reversed_wrote_len = 0;
  std::string first_problem;
};

}  // namespace detail

// Runs the stress on map m (empty at the start) and checks the final state.
// The map's per-thread tables must hold tids 0 .. threads (the last one only
// when extra_thread is set).
template <class V>
StressOutcome run_map_stress(RUnorderedMap<int, V>* m, const StressConfig& cfg) {
  using T = ValueTraits<V>;
  StressOutcome out;
  auto* om = dynamic_cast<ROrderedMap<int, V>*>(m);
  const int nthreads = cfg.threads + (cfg.extra_thread ? 1 : 0);
  const int range = cfg.key_range;

  std::vector<int64_t> prefilled(range, 0);
  for (int i = 0; i < range; i += cfg.prefill_step) {
    int k = cfg.key_min + i;
    bool ok = m->insert(k, T::make(k), 0);
    EXPECT_TRUE(ok) << "prefill of key " << k;
    if (ok) prefilled[i] = 1;
  }

  std::vector<detail::ThreadTally> tallies(nthreads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  const auto budget = orbel_test::stress_duration(cfg.base_ms);
  std::chrono::steady_clock::time_point deadline;  // written before go, read after it

  auto body = [&](int tid) {
    detail::ThreadTally& t = tallies[tid];
    t.inserts.assign(range, 0);
    t.removes.assign(range, 0);
    std::mt19937 rng(cfg.seed * 7919u + static_cast<uint32_t>(tid) * 104729u);
    auto problem = [&t](const std::string& s) {
      if (t.first_problem.empty()) t.first_problem = s;
    };
    ready.fetch_add(1);
    while (!go.load()) std::this_thread::yield();
    for (;;) {
      if ((t.ops & 63) == 0 && t.ops >= cfg.min_ops && std::chrono::steady_clock::now() >= deadline)
        break;
      t.ops++;
      int idx = static_cast<int>(rng() % static_cast<uint32_t>(range));
      int key = cfg.key_min + idx;
      int dice = static_cast<int>(rng() % 100);
      if (dice < cfg.insert_pct) {
        if (m->insert(key, T::make(key), tid)) t.inserts[idx]++;
      } else if (dice < cfg.insert_pct + cfg.remove_pct) {
        auto r = m->remove(key, tid);
        if (r) {
          t.removes[idx]++;
          if (!T::ok(key, *r)) {
            t.bad_values++;
            problem("remove(" + std::to_string(key) + ") returned a foreign or dead value");
          }
        }
      } else if (om != nullptr && dice < cfg.insert_pct + cfg.remove_pct + cfg.range_pct) {
        int span = static_cast<int>(rng() % static_cast<uint32_t>(cfg.max_span));
        bool reversed = (rng() % 16) == 0;
        int lo = key, hi = key + span;
        if (reversed) std::swap(lo, hi);
        int len = -12345;
        auto res = om->rangeQuery(lo, hi, len, tid);
        if (reversed && span > 0) {
          if (!res.empty() || len != -12345) {
            t.reversed_wrote_len++;
            problem("a reversed range query returned entries or wrote len");
          }
          continue;
        }
        if (len != static_cast<int>(res.size())) {
          t.bad_ranges++;
          problem("range query len " + std::to_string(len) + " for " + std::to_string(res.size()) +
                  " entries");
        }
        for (auto& [k, v] : res) {
          if (k < lo || k > hi) {
            t.bad_ranges++;
            problem("range query [" + std::to_string(lo) + ", " + std::to_string(hi) +
                    "] returned key " + std::to_string(k));
          }
          if (!T::ok(k, v)) {
            t.bad_values++;
            problem("range query returned a foreign or dead value for key " + std::to_string(k));
          }
        }
      } else {
        auto g = m->get(key, tid);
        if (g && !T::ok(key, *g)) {
          t.bad_values++;
          problem("get(" + std::to_string(key) + ") returned a foreign or dead value");
        }
      }
    }
  };

  std::vector<std::thread> threads;
  for (int tid = 1; tid < nthreads; tid++) threads.emplace_back(body, tid);
  while (ready.load() < nthreads - 1) std::this_thread::yield();
  deadline = std::chrono::steady_clock::now() + budget;
  go.store(true);  // seq_cst store; the workers' seq_cst load of go orders their read of deadline
  body(0);
  for (auto& th : threads) th.join();

  // Per-thread findings.
  for (int tid = 0; tid < nthreads; tid++) {
    const auto& t = tallies[tid];
    EXPECT_EQ(t.bad_values, 0) << "thread " << tid << ": " << t.first_problem;
    EXPECT_EQ(t.bad_ranges, 0) << "thread " << tid << ": " << t.first_problem;
    EXPECT_EQ(t.reversed_wrote_len, 0) << "thread " << tid << ": " << t.first_problem;
    out.operations += t.ops;
  }

  // Per-key accounting against the final contents.
  std::map<int, int> expected;
  for (int i = 0; i < range; i++) {
    int64_t ins = prefilled[i], rem = 0;
    for (const auto& t : tallies) {
      ins += t.inserts[i];
      rem += t.removes[i];
    }
    out.successful_inserts += ins;
    out.successful_removes += rem;
    int key = cfg.key_min + i;
    int64_t net = ins - rem;
    EXPECT_TRUE(net == 0 || net == 1)
        << "key " << key << ": " << ins << " successful inserts, " << rem << " successful removes";
    auto g = m->get(key, 0);
    EXPECT_EQ(g.has_value(), net == 1)
        << "key " << key << ": " << ins << " successful inserts, " << rem << " removes";
    if (g) {
      EXPECT_TRUE(T::ok(key, *g)) << "final value of key " << key;
      out.present_keys.push_back(key);
    }
    if (net == 1) expected.emplace(key, 0);
  }

  if (om != nullptr) {
    for (auto [lo, hi] : {std::pair<int, int>{cfg.key_min, cfg.key_min + range - 1},
                          std::pair<int, int>{INT_MIN, INT_MAX}}) {
      int len = -1;
      auto res = om->rangeQuery(lo, hi, len, 0);
      std::vector<int> got, want;
      for (auto& [k, v] : res) {
        got.push_back(k);
        EXPECT_TRUE(T::ok(k, v)) << "range query value of key " << k;
      }
      for (auto& [k, v] : expected) want.push_back(k);
      EXPECT_EQ(got, want) << "final range query [" << lo << ", " << hi << "]";
      EXPECT_EQ(len, static_cast<int>(want.size()));
    }
  }
  return out;
}

}  // namespace map_test
