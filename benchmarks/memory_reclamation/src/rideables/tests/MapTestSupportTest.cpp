// Checks of the map test driver itself, on a map made of a std::map behind a
// lock: a correct map passes every check, and maps with typical faults (a lost
// update, a reversed range query that writes len) are caught.
#include <gtest/gtest-spi.h>

#include <mutex>

#include "MapTestSupport.hpp"

namespace {

using map_test::CanaryValue;

// Fault switches of the reference map.
struct Faults {
  // Such an insert reports success but stores nothing, so a count of successful inserts minus
  // removes no longer matches the keys in the map.
  bool forget_every_100th_insert = false;
  bool reversed_range_writes_len = false;
};

template <class V>
class LockedMap : public ROrderedMap<int, V>, public RetiredMonitorable {
 public:
  explicit LockedMap(Faults f = {}) : RetiredMonitorable(nullptr), faults_(f) {}
  std::optional<V> get(int k, int) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return {};
    return it->second;
  }
  std::optional<V> put(int, V, int) override { return {}; }
  std::optional<V> replace(int, V, int) override { return {}; }
  bool insert(int k, V v, int) override {
    std::lock_guard<std::mutex> g(mu_);
    // The counter moves only while the fault is on, and it counts calls rather than stored keys:
    // calls 100, 200 and so on return true even for a key already present. The lock held here also
    // guards the counter.
    if (faults_.forget_every_100th_insert && ++inserts_ % 100 == 0) return true;
    // A duplicate key leaves the stored value as it was and yields false.
    return m_.emplace(k, v).second;
  }
  std::optional<V> remove(int k, int) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return {};
    // The value is copied out first because erasing destroys the element the iterator points to.
    V v = it->second;
    m_.erase(it);
    return v;
  }
  uint64_t size() override { return m_.size(); }
  int64_t get_allocated() override { return static_cast<int64_t>(m_.size()); }
  std::map<int, V> rangeQuery(int lo, int hi, int& len, int) override {
    std::lock_guard<std::mutex> g(mu_);
    std::map<int, V> res;
    // Without this early return the loop below would still find nothing for a reversed range, but
    // len would then be set to 0. Returning here leaves the caller's len untouched.
    if (hi < lo) {
      if (faults_.reversed_range_writes_len) len = 0;
      return res;
    }
    // Both ends are inclusive: with keys 1, 5 and 9, the range 2 to 9 gives 5 and 9, and len
    // becomes 2.
    for (auto it = m_.lower_bound(lo); it != m_.end() && it->first <= hi; ++it) res.insert(*it);
    len = static_cast<int>(res.size());
    return res;
  }

 private:
  Faults faults_;
  std::mutex mu_;
  std::map<int, V> m_;
  long inserts_ = 0;
};

// The number of failures f reports, intercepted so that they do not fail the
// test itself.
template <class F>
int failures_of(F f) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    // The reporter is in place only within this inner block, and its destructor restores the
    // previous one, so later failures count against the test again. Failures raised on threads
    // that f starts are intercepted too.
    f();
  }
  return results.size();
}

map_test::StressConfig quick() {
  map_test::StressConfig c;
  c.threads = 3;
  c.base_ms = 50;
  c.min_ops = 500;
  return c;
}

TEST(MapTestSupport, CorrectMapPassesEverything) {
  LockedMap<int> m;
  map_test::check_unordered_semantics<int>(&m);
  map_test::check_bucket_spread<int>(&m, 10);
  map_test::check_range_semantics<int>(&m);
  map_test::check_concurrent_remove_same_key<int>(&m, 20);
  auto out = map_test::run_map_stress<int>(&m, quick());
  // Each successful insert adds one key and each successful remove takes one away, so from an
  // empty map 10 inserts and 7 removes must leave 3 keys.
  EXPECT_EQ(out.successful_inserts - out.successful_removes,
            static_cast<int64_t>(out.present_keys.size()));
  EXPECT_GT(out.operations, 0);
}

TEST(MapTestSupport, CanaryValuesTellLiveFromDestroyed) {
  // Raw storage lets the test run the destructor by hand while the bytes stay in place; an
  // ordinary local would be destroyed a second time at scope end.
  alignas(CanaryValue) unsigned char buf[sizeof(CanaryValue)];
  auto* v = new (buf) CanaryValue(5);
  EXPECT_TRUE(map_test::canary_ok(5, *v));
  EXPECT_FALSE(map_test::canary_ok(6, *v));
  CanaryValue copy = *v;
  v->~CanaryValue();
  EXPECT_FALSE(map_test::canary_ok(5, *std::launder(reinterpret_cast<CanaryValue*>(buf))));
  EXPECT_TRUE(map_test::canary_ok(5, copy));
  // An intact value is still rejected when it belongs to another key.
  EXPECT_FALSE(map_test::canary_ok(5, map_test::value_for(6)));
  EXPECT_TRUE(map_test::canary_ok(5, map_test::value_for(5)));
}

TEST(MapTestSupport, CanaryMapPasses) {
  LockedMap<CanaryValue> m;
  map_test::check_unordered_semantics<CanaryValue>(&m);
  map_test::run_map_stress<CanaryValue>(&m, quick());
}

TEST(MapTestSupport, LostInsertIsCaught) {
  LockedMap<int> m(Faults{.forget_every_100th_insert = true});
  EXPECT_GT(failures_of([&] { map_test::run_map_stress<int>(&m, quick()); }), 0);
}

TEST(MapTestSupport, ReversedRangeWritingLenIsCaught) {
  LockedMap<int> m(Faults{.reversed_range_writes_len = true});
  EXPECT_GT(failures_of([&] { map_test::check_range_semantics<int>(&m); }), 0);
  // A second map keeps whatever the first check left behind out of the stress run.
  LockedMap<int> m2(Faults{.reversed_range_writes_len = true});
  EXPECT_GT(failures_of([&] { map_test::run_map_stress<int>(&m2, quick()); }), 0);
}

}  // namespace
