// A lookup that can be held still in the middle of its search.
//
// The stalled-reader workload uses it to measure how much memory a scheme
// holds back while one reader stops inside an operation: the reader keeps
// exactly the protection that the map's reclamation scheme gives it at that
// point (an open critical section, announced snapshots, reserved slots along
// the path), and every other thread goes on updating the map.
//
// Maps implement it next to their map interface; workloads find it with
// dynamic_cast from the Rideable* the harness built.
#pragma once

#include <functional>
#include <optional>

#include "Rideable.hpp"

template <class K, class V>
class RStallable : public virtual Rideable {
 public:
  // Runs get(key, tid) but stops once the search has protected and read at
  // least one node below the entry point (the bucket head or the root), with
  // the protection it holds there still in force; calls hold() there, and when
  // hold returns finishes the lookup normally. The result is get's result.
  virtual std::optional<V> stalledGet(K key, int tid, const std::function<void()>& hold) = 0;
};
