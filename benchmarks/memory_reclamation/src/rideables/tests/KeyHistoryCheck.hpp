// A per-key linearizability check of short concurrent histories, for any
// RUnorderedMap<int, int> whose values are map_test::value_for(key).
//
// run_key_histories: `threads` threads run rounds of a few random gets,
// inserts and removes on a handful of keys; each operation records its
// invocation and its response as ticks of one shared counter (a
// fetch-and-add, so the ticks order the events as they happened) and its
// result. Between rounds the threads meet at a barrier and the calling
// thread reads every key's presence, which ends one round's history and
// starts the next. For each round and key the check searches for a
// sequential order of the key's operations that respects real time (an
// operation that responded before another was invoked comes first) and the
// semantics of a set (an insert succeeds exactly when the key is absent, a
// remove and a get return the value exactly when it is present), from the
// known state at the start to the one read at the end. Keys are independent
// in a map, so per-key orders make a linearization of the whole round.
//
// The search is the usual one of Wing and Gong with memoisation: it tries,
// in turn, every pending operation that no other pending operation precedes
// in real time, and remembers the (done set, state) pairs that failed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MapTestSupport.hpp"
#include "RUnorderedMap.hpp"

namespace key_history {

enum class Kind { get, insert, remove };

struct Op {
  Kind kind;
  uint64_t invoked;
  uint64_t responded;
  bool ok;  // insert: succeeded; get, remove: returned a value
};

// Whether ops (at most 30) have a legal sequential order from `present` at
// the start to `present_after` at the end.
inline bool linearizable(const std::vector<Op>& ops, bool present, bool present_after) {
  const int n = static_cast<int>(ops.size());
  const uint32_t all = n == 32 ? ~0u : (1u << n) - 1;
  std::set<std::pair<uint32_t, bool>> failed;
  // Depth-first over the done sets; an explicit recursion through a lambda.
  auto search = [&](auto& self, uint32_t done, bool state) -> bool {
    if (done == all) return state == present_after;
    if (failed.count({done, state}) != 0) return false;
    for (int i = 0; i < n; i++) {
      if ((done >> i & 1) != 0) continue;
      bool minimal = true;
      for (int j = 0; j < n && minimal; j++) {
        if ((done >> j & 1) == 0 && ops[j].responded < ops[i].invoked) minimal = false;
      }
      if (!minimal) continue;
      const Op& o = ops[i];
      bool next = state;
      bool legal = false;
      switch (o.kind) {
        case Kind::get:
          legal = o.ok == state;
          break;
        case Kind::insert:
          legal = o.ok == !state;
          next = true;
          break;
        case Kind::remove:
          legal = o.ok == state;
          next = false;
          break;
      }
      if (legal && self(self, done | 1u << i, next)) return true;
    }
    failed.insert({done, state});
    return false;
  };
  return search(search, 0, present);
}

struct Config {
  int threads = 4;
  int keys = 3;
  int ops_per_round = 4;  // per thread: up to threads * ops_per_round ops per key
  int rounds = 300;
  uint32_t seed = 7;
};

inline const char* kind_name(Kind k) {
  return k == Kind::get ? "get" : k == Kind::insert ? "insert" : "remove";
}

// Runs the rounds on m (the keys 0 .. keys - 1 absent at the start) and
// fails the calling test at the first round whose history of some key has
// no legal order. Thread i uses tid i; the reads between rounds use tid
// `threads`.
inline void run_key_histories(RUnorderedMap<int, int>* m, const Config& cfg) {
  ASSERT_LE(cfg.threads * cfg.ops_per_round, 30) << "histories too long for the check";
  std::vector<bool> present(cfg.keys, false);
  for (int k = 0; k < cfg.keys; k++) ASSERT_FALSE(m->get(k, cfg.threads).has_value());
  // seq_cst: the ticks must order every recorded event as it happened.
  std::atomic<uint64_t> clock{0};
  // history[t][k]: thread t's operations of the current round on key k.
  std::vector<std::vector<std::vector<Op>>> history(cfg.threads,
                                                    std::vector<std::vector<Op>>(cfg.keys));
  std::atomic<int64_t> bad_values{0};
  std::barrier start(cfg.threads + 1), end(cfg.threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < cfg.threads; t++) {
    workers.emplace_back([&, t] {
      std::mt19937 gen(cfg.seed * 131 + static_cast<uint32_t>(t));
      for (int r = 0; r < cfg.rounds; r++) {
        start.arrive_and_wait();
        for (auto& per_key : history[t]) per_key.clear();
        for (int i = 0; i < cfg.ops_per_round; i++) {
          const int k = static_cast<int>(gen() % static_cast<uint32_t>(cfg.keys));
          const Kind kind = static_cast<Kind>(gen() % 3);
          Op o{kind, clock.fetch_add(1), 0, false};
          std::optional<int> v;
          switch (kind) {
            case Kind::get:
              v = m->get(k, t);
              break;
            case Kind::insert:
              o.ok = m->insert(k, map_test::value_for(k), t);
              break;
            case Kind::remove:
              v = m->remove(k, t);
              break;
          }
          o.responded = clock.fetch_add(1);
          if (kind != Kind::insert) {
            o.ok = v.has_value();
            if (v && !map_test::value_matches(k, *v)) bad_values.fetch_add(1);
          }
          history[t][k].push_back(o);
        }
        end.arrive_and_wait();
      }
    });
  }
  bool failed = false;  // after a first failure the rounds run on unchecked
  for (int r = 0; r < cfg.rounds; r++) {
    start.arrive_and_wait();
    end.arrive_and_wait();  // the workers' histories are complete and theirs no more
    for (int k = 0; k < cfg.keys && !failed; k++) {
      std::vector<Op> ops;
      for (int t = 0; t < cfg.threads; t++) {
        ops.insert(ops.end(), history[t][k].begin(), history[t][k].end());
      }
      const bool after = m->get(k, cfg.threads).has_value();
      if (!linearizable(ops, present[k], after)) {
        std::ostringstream msg;
        msg << "round " << r << ", key " << k << ": no legal order from "
            << (present[k] ? "present" : "absent") << " to " << (after ? "present" : "absent")
            << " for";
        for (const Op& o : ops) {
          msg << " " << kind_name(o.kind) << "[" << o.invoked << "," << o.responded << "]"
              << (o.ok ? "+" : "-");
        }
        ADD_FAILURE() << msg.str();
        failed = true;
      }
      present[k] = after;
    }
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(bad_values.load(), 0) << "values that do not belong to their key";
}

}  // namespace key_history
