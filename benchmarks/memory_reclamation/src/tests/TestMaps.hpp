// Small maps of the tests' own for driving the workloads without the
// benchmark's maps.
//
// FlagMap<Ordered>: an int map over the keys 0 .. capacity-1 kept as one
// atomic presence flag per key, lock-free and cheap enough for prefills of a
// million keys under the sanitizers. It checks the calls it gets (keys in the
// capacity, values equal to keys, range bounds) and counts them, and it counts
// every successful removal per key, so a test can tell that each key was
// removed exactly once. With Ordered it is also an ROrderedMap.
//
// StallableFlagMap: a FlagMap whose lookups can be held still.
//
// AccountedFlagMap<Retaining>: a FlagMap that accounts for its nodes as the
// benchmark's maps do (RNodeAccounting): three fixed nodes and one per key.
// Retaining, it never frees a removed key's node, so the nodes it holds back
// are exactly its successful removals; otherwise it frees them at once and
// holds nothing back. BallastFlagMap: a FlagMap whose first inserts after the
// first get_allocated (the monitor's first sample, taken after it read its
// baseline) each allocate and touch a block that stays until the map is
// destroyed.
//
// SlowGetFlagMap: a FlagMap whose lookups take at least a given time.
//
// LockedMap<K, V>: a std::map under a mutex, whose put stores the value (for
// the debug script on strings).
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RNodeAccounting.hpp"
#include "ROrderedMap.hpp"
#include "RStallable.hpp"
#include "RUnorderedMap.hpp"
#include "RetiredMonitorable.hpp"
#include "TestConfig.hpp"

// What a FlagMap saw; every field is a relaxed counter (the tests read them
// after joining the threads that wrote them).
struct FlagMapStats {
  std::atomic<int64_t> gets{0}, inserts{0}, removes{0}, range_queries{0};
  std::atomic<int64_t> bad_calls{0};  // a key outside the capacity, a value != key, bad bounds
  std::atomic<int> max_tid{-1};
  std::atomic<int64_t> allocated_queries{0};

  void sawTid(int tid) {
    int seen = max_tid.load(std::memory_order_relaxed);
    while (tid > seen && !max_tid.compare_exchange_weak(seen, tid, std::memory_order_relaxed)) {
    }
  }
};

template <class Iface>
class FlagMapBase : public Iface, public RetiredMonitorable {
 public:
  FlagMapBase(GlobalTestConfig* gtc, int capacity)
      : RetiredMonitorable(gtc),
        capacity(capacity),
        present(new std::atomic<uint8_t>[capacity]),
        removed(new std::atomic<int>[capacity]) {
    for (int i = 0; i < capacity; i++) {
      present[i].store(0, std::memory_order_relaxed);
      removed[i].store(0, std::memory_order_relaxed);
    }
  }

  std::optional<int> get(int key, int tid) override {
    stats.gets.fetch_add(1, std::memory_order_relaxed);
    if (!check(key, key, tid)) return {};
    if (present[key].load() != 0) return key;
    return {};
  }
  std::optional<int> put(int, int, int) override { return {}; }
  std::optional<int> replace(int, int, int) override { return {}; }
  bool insert(int key, int val, int tid) override {
    stats.inserts.fetch_add(1, std::memory_order_relaxed);
    if (!check(key, val, tid)) return false;
    uint8_t expected = 0;
    if (!present[key].compare_exchange_strong(expected, 1)) return false;
    live.fetch_add(1);
    return true;
  }
  std::optional<int> remove(int key, int tid) override {
    stats.removes.fetch_add(1, std::memory_order_relaxed);
    if (!check(key, key, tid)) return {};
    if (present[key].exchange(0) == 0) return {};
    removed[key].fetch_add(1);
    removals.fetch_add(1);
    live.fetch_sub(1);
    return key;
  }
  uint64_t size() override { return static_cast<uint64_t>(live.load()); }
  int64_t get_allocated() override {
    stats.allocated_queries.fetch_add(1, std::memory_order_relaxed);
    return live.load();
  }

  int removedCount(int key) const { return removed[key].load(); }
  bool contains(int key) const { return present[key].load() != 0; }

  const int capacity;
  FlagMapStats stats;

 protected:
  bool check(int key, int val, int tid) {
    stats.sawTid(tid);
    if (key < 0 || key >= capacity || val != key) {
      stats.bad_calls.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }

  std::unique_ptr<std::atomic<uint8_t>[]> present;
  std::unique_ptr<std::atomic<int>[]> removed;
  std::atomic<int64_t> live{0};

 public:
  std::atomic<int64_t> removals{0};  // successful removes, over all keys
};

using FlagMap = FlagMapBase<RUnorderedMap<int, int>>;

class OrderedFlagMap : public FlagMapBase<ROrderedMap<int, int>> {
 public:
  using FlagMapBase::FlagMapBase;
  std::map<int, int> rangeQuery(int key1, int key2, int& len, int tid) override {
    stats.range_queries.fetch_add(1, std::memory_order_relaxed);
    std::map<int, int> out;
    // The workload asks for 65 keys starting at a drawn key.
    if (!check(key1, key1, tid) || key2 != key1 + 64) return out;
    for (int k = key1; k <= key2 && k < capacity; k++) {
      if (present[k].load() != 0) out.emplace(k, k);
    }
    len = static_cast<int>(out.size());
    return out;
  }
};

template <class K, class V>
class LockedMap : public RUnorderedMap<K, V>, public RetiredMonitorable {
 public:
  explicit LockedMap(GlobalTestConfig* gtc) : RetiredMonitorable(gtc) {}

  std::optional<V> get(K key, int) override {
    std::lock_guard<std::mutex> g(lock);
    auto it = items.find(key);
    if (it == items.end()) return {};
    return it->second;
  }
  std::optional<V> put(K key, V val, int) override {
    std::lock_guard<std::mutex> g(lock);
    std::optional<V> old;
    auto it = items.find(key);
    if (it != items.end()) old = it->second;
    items[key] = val;
    return old;
  }
  bool insert(K key, V val, int) override {
    std::lock_guard<std::mutex> g(lock);
    return items.emplace(key, val).second;
  }
  std::optional<V> remove(K key, int) override {
    std::lock_guard<std::mutex> g(lock);
    auto it = items.find(key);
    if (it == items.end()) return {};
    V v = it->second;
    items.erase(it);
    return v;
  }
  std::optional<V> replace(K, V, int) override { return {}; }
  uint64_t size() override {
    std::lock_guard<std::mutex> g(lock);
    return items.size();
  }
  int64_t get_allocated() override { return static_cast<int64_t>(size()); }

 private:
  std::mutex lock;
  std::map<K, V> items;
};

// A FlagMap whose lookups can be held still (RStallable): stalledGet calls
// hold and then get, and records who stalled and when hold returned.
class StallableFlagMap : public FlagMap, public RStallable<int, int> {
 public:
  using FlagMap::FlagMap;
  std::optional<int> stalledGet(int key, int tid, const std::function<void()>& hold) override {
    stalls.fetch_add(1, std::memory_order_relaxed);
    stalled_tids_mask.fetch_or(uint64_t{1} << (tid & 63), std::memory_order_relaxed);
    hold();
    timeval now;
    gettimeofday(&now, nullptr);
    const int64_t us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
    // The earliest time any hold returned.
    int64_t seen = first_release_us.load(std::memory_order_relaxed);
    while ((seen == 0 || us < seen) &&
           !first_release_us.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
    }
    return get(key, tid);
  }

  // Relaxed counters, read after the threads are joined.
  std::atomic<int> stalls{0};
  std::atomic<uint64_t> stalled_tids_mask{0};
  std::atomic<int64_t> first_release_us{0};
};

template <bool Retaining>
class AccountedFlagMap : public FlagMap, public RNodeAccounting {
 public:
  static constexpr int64_t kFixedNodes = 3;
  static constexpr int64_t kNodeBytes = 24;
  using FlagMap::FlagMap;
  int64_t get_allocated() override {
    // The removals are read first: a removal counts there before its key
    // leaves live, so a concurrent sample never misses a retained node.
    const int64_t kept = Retaining ? removals.load() : 0;
    return FlagMap::get_allocated() + kept + kFixedNodes;
  }
  int64_t node_bytes() override { return kNodeBytes; }
  int64_t live_nodes(int64_t keys) override { return keys + kFixedNodes; }
};

class BallastFlagMap : public FlagMap {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  static constexpr int kBlocks = 256;
  using FlagMap::FlagMap;
  ~BallastFlagMap() override {
    for (Block* b = blocks.load(); b != nullptr;) {
      Block* next = b->next;
      free(b);
      b = next;
    }
  }
  int64_t get_allocated() override {
    // Sequentially consistent like the rest of this map; a worker that sees
    // it set inserts after the monitor read its baseline.
    armed.store(true);
    return FlagMap::get_allocated();
  }
  bool insert(int key, int val, int tid) override {
    const bool added = FlagMap::insert(key, val, tid);
    if (added && armed.load() && claimed.fetch_add(1) < kBlocks) {
      auto* b = static_cast<Block*>(malloc(kBlockBytes));
      if (b != nullptr) {
        std::memset(static_cast<void*>(b), 1, kBlockBytes);  // resident from here
        // A push onto a stack of blocks, sequentially consistent like the
        // rest of this map; only the destructor, after the threads are
        // joined, pops them.
        b->next = blocks.load();
        while (!blocks.compare_exchange_weak(b->next, b)) {
        }
      }
    }
    return added;
  }

 private:
  struct Block {
    Block* next;
  };
  std::atomic<Block*> blocks{nullptr};
  std::atomic<int> claimed{0};
  std::atomic<bool> armed{false};
};

class SlowGetFlagMap : public FlagMap {
 public:
  SlowGetFlagMap(GlobalTestConfig* gtc, int capacity, std::chrono::nanoseconds spin)
      : FlagMap(gtc, capacity), spin(spin) {}
  std::optional<int> get(int key, int tid) override {
    const auto until = std::chrono::steady_clock::now() + spin;
    while (std::chrono::steady_clock::now() < until) {
    }
    return FlagMap::get(key, tid);
  }

 private:
  const std::chrono::nanoseconds spin;
};

// A rideable that is a map but not monitorable, and one that is monitorable
// but no int map, for the type checks of the tests.
class UnmonitoredMap : public RUnorderedMap<int, int> {
 public:
  std::optional<int> get(int, int) override { return {}; }
  std::optional<int> put(int, int, int) override { return {}; }
  bool insert(int, int, int) override { return true; }
  std::optional<int> remove(int, int) override { return {}; }
  std::optional<int> replace(int, int, int) override { return {}; }
  uint64_t size() override { return 0; }
  int64_t get_allocated() override { return 0; }
};

class MonitoredNonMap : public virtual Rideable, public RetiredMonitorable {
 public:
  explicit MonitoredNonMap(GlobalTestConfig* gtc) : RetiredMonitorable(gtc) {}
};

// Builds rideables with a function and remembers what "prefill" held when the
// map was built (the bucket count a hash-map factory would take).
class LambdaFactory : public RideableFactory {
 public:
  using BuildFn = Rideable* (*)(GlobalTestConfig*, int capacity);
  LambdaFactory(BuildFn fn, int capacity) : fn(fn), capacity(capacity) {}
  Rideable* build(GlobalTestConfig* gtc) override {
    prefill_at_build = gtc->environment.count("prefill") ? gtc->environment["prefill"] : "<unset>";
    builds++;
    last = fn(gtc, capacity);
    return last;
  }

  BuildFn fn;
  int capacity;
  std::string prefill_at_build;
  int builds = 0;
  Rideable* last = nullptr;
};
