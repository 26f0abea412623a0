// A per-key linearizability check of short concurrent histories on a map.
//
// Each round, a few threads run a few operations each (insert, remove, get)
// on a couple of keys at once. Every operation records when it was invoked
// and when it responded, on one shared logical clock (a seq_cst counter
// read just before the call and just after it), and what it returned. Keys
// are independent in a map, so the history is split per key, and for each
// key a search looks for a sequential order of its operations that respects
// real time (an operation that responded before another was invoked comes
// first) and in which every result is the one a sequential map would give:
// an insert succeeds exactly when the key is absent, a remove and a get
// return the value of the insert that put the key there. Inserts carry
// values unique in the round, so a returned value names its insert. The
// search memoises on (operations done, which insert's value is present);
// with at most a dozen operations per key it is instant.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RUnorderedMap.hpp"

namespace short_history {

enum class Kind { insert, remove, get };

struct Op {
  Kind kind;
  int key;
  int value;  // insert: the value written (unique in the round)
  uint64_t invoked, responded;
  bool ok;           // insert: succeeded; remove, get: found the key
  int returned = 0;  // remove, get: the value found
};

// Whether some real-time-respecting order of ops (all on one key, the key
// initially absent) explains every result.
inline bool linearizable(const std::vector<Op>& ops) {
  const int n = static_cast<int>(ops.size());
  // present: -1 absent, else the index of the insert whose value is there.
  std::set<std::pair<uint32_t, int>> failed;
  std::vector<int> order;
  auto search = [&](auto& self, uint32_t done, int present) -> bool {
    if (done == (uint32_t{1} << n) - 1) return true;
    if (failed.count({done, present}) != 0) return false;
    // The earliest response among the remaining operations: an operation
    // invoked after it cannot come next.
    uint64_t first_response = UINT64_MAX;
    for (int i = 0; i < n; i++) {
      if ((done >> i & 1) == 0 && ops[i].responded < first_response)
        first_response = ops[i].responded;
    }
    for (int i = 0; i < n; i++) {
      if ((done >> i & 1) != 0 || ops[i].invoked > first_response) continue;
      const Op& o = ops[i];
      int next = present;
      bool fits = false;
      switch (o.kind) {
        case Kind::insert:
          fits = o.ok == (present < 0);
          if (o.ok) next = i;
          break;
        case Kind::remove:
          fits = o.ok ? present >= 0 && ops[present].value == o.returned : present < 0;
          if (o.ok) next = -1;
          break;
        case Kind::get:
          fits = o.ok ? present >= 0 && ops[present].value == o.returned : present < 0;
          break;
      }
      if (fits && self(self, done | (uint32_t{1} << i), next)) return true;
    }
    failed.insert({done, present});
    return false;
  };
  return search(search, 0, -1);
}

inline std::string describe(const std::vector<Op>& ops) {
  std::ostringstream out;
  const char* names[] = {"insert", "remove", "get"};
  for (const Op& o : ops) {
    out << "  [" << o.invoked << ", " << o.responded << "] " << names[static_cast<int>(o.kind)]
        << "(" << o.key;
    if (o.kind == Kind::insert) out << ", " << o.value;
    out << ") -> " << (o.ok ? "true" : "false");
    if (o.kind != Kind::insert && o.ok) out << " " << o.returned;
    out << "\n";
  }
  return out.str();
}

struct Config {
  int rounds = 300;
  int threads = 4;   // tids 0 .. threads - 1
  int ops_each = 3;  // at most threads x ops_each operations per key
  int keys = 2;      // keys base .. base + keys - 1, absent at each round's start
  int base = 1000;
  uint32_t seed = 7;
};

// Runs the rounds on m and checks every key's history; removes what a round
// left, so that the next one starts from absent keys.
inline void check_short_histories(RUnorderedMap<int, int>* m, const Config& cfg) {
  ASSERT_LE(cfg.threads * cfg.ops_each, 31);
  std::atomic<uint64_t> clock{0};
  for (int round = 0; round < cfg.rounds; round++) {
    std::vector<std::vector<Op>> per_thread(cfg.threads);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto body = [&](int tid) {
      std::mt19937 rng(cfg.seed + static_cast<uint32_t>(round * 131 + tid));
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int j = 0; j < cfg.ops_each; j++) {
        Op o{};
        o.key = cfg.base + static_cast<int>(rng() % static_cast<uint32_t>(cfg.keys));
        const int dice = static_cast<int>(rng() % 3);
        o.kind = dice == 0 ? Kind::insert : dice == 1 ? Kind::remove : Kind::get;
        o.value = (round * cfg.threads + tid) * cfg.ops_each + j + 1;
        // seq_cst: the clock orders this call against every other thread's.
        o.invoked = clock.fetch_add(1);
        if (o.kind == Kind::insert) {
          o.ok = m->insert(o.key, o.value, tid);
        } else {
          std::optional<int> r =
              o.kind == Kind::remove ? m->remove(o.key, tid) : m->get(o.key, tid);
          o.ok = r.has_value();
          if (r) o.returned = *r;
        }
        o.responded = clock.fetch_add(1);
        per_thread[tid].push_back(o);
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < cfg.threads; t++) threads.emplace_back(body, t);
    while (ready.load() < cfg.threads) std::this_thread::yield();
    go.store(true);
    for (auto& t : threads) t.join();
    for (int k = cfg.base; k < cfg.base + cfg.keys; k++) {
      std::vector<Op> ops;
      for (auto& v : per_thread) {
        for (const Op& o : v) {
          if (o.key == k) ops.push_back(o);
        }
      }
      ASSERT_TRUE(linearizable(ops))
          << "round " << round << ", key " << k << ": no sequential order explains\n"
          << describe(ops);
      m->remove(k, 0);
    }
  }
}

}  // namespace short_history
