// The tracker-based sorted linked list: SortedUnorderedMap with a single
// bucket, so every key lives in one lock-free sorted list.
#pragma once

#include "MapConfig.hpp"
#include "Rideable.hpp"
#include "SortedUnorderedMap.hpp"
#include "StaticTracker.hpp"
#include "TestConfig.hpp"

// Reads "buckets" like the hash map (its one head is laid out the same way,
// and a bad value is refused alike); the map reads "epochf", "emptyf" and,
// through its tracker, "tracker".
template <class K, class V>
class LinkListFactory : public RideableFactory, public StaticDispatchable {
 public:
  TrackerHashMap<K, V>* build(GlobalTestConfig* gtc) override {
    const BucketLayout layout = bucketLayoutFromConfig(gtc, "LinkList");
    return build_over_tracker<TrackerHashMap<K, V>>(
        gtc, "LinkList", [&]<template <class> class Tracker>() {
          return new SortedUnorderedMap<K, V, Tracker>(gtc, 1, layout);
        });
  }
};
