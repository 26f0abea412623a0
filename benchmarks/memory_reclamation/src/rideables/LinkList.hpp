// The tracker-based sorted linked list: SortedUnorderedMap with a single
// bucket, so every key lives in one lock-free sorted list.
#pragma once

#include "Rideable.hpp"
#include "SortedUnorderedMap.hpp"
#include "TestConfig.hpp"

// Reads no configuration key of its own (the map still reads "epochf",
// "emptyf" and, through its tracker, "tracker").
template <class K, class V>
class LinkListFactory : public RideableFactory {
 public:
  SortedUnorderedMap<K, V>* build(GlobalTestConfig* gtc) override {
    return new SortedUnorderedMap<K, V>(gtc, 1);
  }
};
