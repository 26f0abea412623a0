// A per-key linearizability check of short concurrent histories of a map
// used as a set (insert, remove and get of int keys).
//
// run_key_histories runs rounds in which a few threads make a few random
// operations each on a couple of keys, stamping every operation with a
// shared counter before its call and after its return. Then, key by key, it
// looks for a sequential order of that key's operations that keeps real
// time (a operation that returned before another was called comes first)
// and that a set allows (an insert succeeds exactly when the key is absent,
// a remove and a get find it exactly when it is present). Keys are
// independent in a map, so a per-key order is enough. Each round starts with
// the keys absent and ends by removing them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "MapTestSupport.hpp"
#include "RUnorderedMap.hpp"

namespace key_history {

enum class Op : uint8_t { insert, remove, get };

struct Event {
  Op op;
  bool result;  // succeeded (insert, remove) or found (get)
  // Stamps from the shared counter: taken before the call and after the
  // return.
  uint64_t called;
  uint64_t returned;
};

inline const char* op_name(Op op) {
  return op == Op::insert ? "insert" : op == Op::remove ? "remove" : "get";
}

// Whether the events of one key, which is absent before them, have a legal
// sequential order that keeps real time. A depth-first search over the
// events still to place, remembering the (placed set, presence) pairs that
// led nowhere; for at most 32 events.
inline bool linearizable(const std::vector<Event>& ev) {
  const std::size_t n = ev.size();
  if (n == 0) return true;
  if (n > 32) return false;
  const uint64_t all = (uint64_t{1} << n) - 1;
  std::unordered_set<uint64_t> dead;
  auto search = [&](auto& self, uint64_t placed, bool present) -> bool {
    if (placed == all) return true;
    const uint64_t state = (placed << 1) | (present ? 1 : 0);
    if (dead.count(state) != 0) return false;
    // The earliest return among the events still to place: an event called
    // after it cannot come next.
    uint64_t first_return = UINT64_MAX;
    for (std::size_t i = 0; i < n; i++) {
      if ((placed >> i & 1) == 0 && ev[i].returned < first_return) first_return = ev[i].returned;
    }
    for (std::size_t i = 0; i < n; i++) {
      if ((placed >> i & 1) != 0 || ev[i].called > first_return) continue;
      bool ok = false;
      bool next = present;
      switch (ev[i].op) {
        case Op::insert:
          ok = ev[i].result == !present;
          next = true;
          break;
        case Op::remove:
          ok = ev[i].result == present;
          next = false;
          break;
        case Op::get:
          ok = ev[i].result == present;
          break;
      }
      if (ok && self(self, placed | uint64_t{1} << i, next)) return true;
    }
    dead.insert(state);
    return false;
  };
  return search(search, 0, false);
}

// A history in words, for a failure message.
inline std::string describe(const std::vector<Event>& ev) {
  std::string out;
  for (const Event& e : ev) {
    out += std::string("  ") + op_name(e.op) + " -> " + (e.result ? "true" : "false") + " [" +
           std::to_string(e.called) + ", " + std::to_string(e.returned) + "]\n";
  }
  return out;
}

struct HistoryConfig {
  int threads = 4;  // tids 0 .. threads - 1
  int rounds = 300;
  int ops_per_thread = 4;  // per round
  int keys = 2;            // per round: 1 .. keys
  uint32_t seed = 7;
};

// Runs the rounds on m (empty, keys 1 .. cfg.keys absent) and checks every
// key's history of every round; values read are checked as well. The map's
// per-thread tables must hold tids 0 .. cfg.threads: the calling thread
// resets the keys between rounds with tid cfg.threads.
inline void run_key_histories(RUnorderedMap<int, int>* m, const HistoryConfig& cfg) {
  std::atomic<uint64_t> clock{0};
  // One history per thread and key, for the current round; merged by the
  // main thread between the barriers.
  std::vector<std::vector<std::vector<Event>>> mine(cfg.threads,
                                                    std::vector<std::vector<Event>>(cfg.keys));
  std::vector<int64_t> bad_values(cfg.threads, 0);
  std::barrier round_start(cfg.threads + 1);
  std::barrier round_end(cfg.threads + 1);
  auto body = [&](int tid) {
    std::mt19937 rng(cfg.seed * 31u + static_cast<uint32_t>(tid));
    for (int round = 0; round < cfg.rounds; round++) {
      round_start.arrive_and_wait();
      for (int i = 0; i < cfg.ops_per_thread; i++) {
        const int k = 1 + static_cast<int>(rng() % static_cast<uint32_t>(cfg.keys));
        const Op op = static_cast<Op>(rng() % 3);
        Event e{op, false, 0, 0};
        // seq_cst read-modify-writes on one counter: their order is a total
        // order that contains each thread's program order, so a stamp taken
        // after one return and smaller than a later call's stamp means the
        // return came first in real time.
        e.called = clock.fetch_add(1);
        if (op == Op::insert) {
          e.result = m->insert(k, map_test::value_for(k), tid);
        } else if (op == Op::remove) {
          auto r = m->remove(k, tid);
          e.result = r.has_value();
          if (r && !map_test::value_matches(k, *r)) bad_values[tid]++;
        } else {
          auto r = m->get(k, tid);
          e.result = r.has_value();
          if (r && !map_test::value_matches(k, *r)) bad_values[tid]++;
        }
        e.returned = clock.fetch_add(1);
        mine[tid][k - 1].push_back(e);
      }
      round_end.arrive_and_wait();
    }
  };
  std::vector<std::thread> threads;
  for (int tid = 0; tid < cfg.threads; tid++) threads.emplace_back(body, tid);
  int failures = 0;
  for (int round = 0; round < cfg.rounds; round++) {
    round_start.arrive_and_wait();
    round_end.arrive_and_wait();
    for (int k = 1; k <= cfg.keys; k++) {
      std::vector<Event> history;
      for (int tid = 0; tid < cfg.threads; tid++) {
        auto& h = mine[tid][k - 1];
        history.insert(history.end(), h.begin(), h.end());
        h.clear();
      }
      if (!linearizable(history) && failures++ < 3) {
        ADD_FAILURE() << "round " << round << ", key " << k
                      << ": no legal sequential order keeps real time:\n"
                      << describe(history);
      }
      m->remove(k, cfg.threads);  // the next round starts with the key absent
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0) << "histories without a linearisation";
  for (int tid = 0; tid < cfg.threads; tid++) {
    EXPECT_EQ(bad_values[tid], 0) << "thread " << tid << " read foreign or dead values";
  }
}

}  // namespace key_history
