// Mark of a map whose retired nodes can be monitored.
//
// The object-retire and sequential-remove workloads demand it of the map they
// are given (dynamic_cast from the map's Rideable*, which works because every
// map is polymorphic through its map interface). The class itself is plain: it
// keeps one padded counter per thread, which the tracker-based maps leave
// alone (their trackers count retired nodes themselves).
//
// retired_cnt[tid] is written only by thread tid (collect_retired_size) and
// read by anyone (report_retired); relaxed accesses are enough because the
// counter is a statistic that orders nothing else.
#pragma once

#include <atomic>
#include <cstdint>

#include "ConcurrentPrimitives.hpp"
#include "TestConfig.hpp"

class RetiredMonitorable {
 public:
  padded<std::atomic<uint64_t>>* retired_cnt;

  // One counter per thread slot of gtc, plus one for the extra thread of the
  // launch (whose index equals task_num when -t is 32 or more); 256 counters
  // without a configuration. All start at 0.
  explicit RetiredMonitorable(GlobalTestConfig* gtc) {
    int n = gtc == nullptr ? 256 : gtc->task_num + 1;
    retired_cnt = new padded<std::atomic<uint64_t>>[n];  // value-initialised: all 0
    if (gtc != nullptr) {
      for (int i = 0; i < n; i++) retired_cnt[i].ui.store(0);
    }
  }
  RetiredMonitorable(const RetiredMonitorable&) = delete;
  RetiredMonitorable& operator=(const RetiredMonitorable&) = delete;
  ~RetiredMonitorable() { delete[] retired_cnt; }

  // Adds size to the calling thread's counter.
  void collect_retired_size(uint64_t size, int tid) {
    auto& c = retired_cnt[tid].ui;
    c.store(c.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);  // owner only
  }
  uint64_t report_retired(int tid) { return retired_cnt[tid].ui.load(std::memory_order_relaxed); }
};
