// SortedUnorderedMapRCSS: lock-free sorted hash map whose traversals read
// through snapshot pointers.
//
// Algorithm: Michael's lock-free sorted list in every bucket. A node is deleted
// logically by setting mark 1 in its own `next` link, then unlinked by a
// compare-and-swap on its predecessor's link; every search that passes a marked
// node helps to unlink it, and a search that sees its predecessor change starts
// again from the bucket head. With one bucket the map is a single sorted list.
//
// Memory: every link is a counted atomic pointer. Searches hold
// `marked_snapshot_ptr`s, which protect a node without touching its count:
// through an announcement slot (acquire_retire, guard `empty_guard`) or through
// the critical section that `guard_t` opens around the whole operation (the
// epoch, interval and Hyaline managers). The count a link gives up when a node
// is unlinked is a deferred decrement, so a node stays readable while any
// snapshot of it exists, and is freed by the manager afterwards.
//
// Cost: a snapshot costs an announcement store and two loads, or only a load
// inside a critical section; no read-modify-write on visited nodes unless the
// manager runs out of snapshot slots and falls back to a counted reference.
// Memory held back is bounded by the manager's deferral (its pass threshold,
// epochs or batches) plus the chains of removed nodes that deferred nodes still
// point to.
//
// The code is SortedUnorderedMapRCBase over rc_maps::snapshot_reads; this
// class names it, its guard and its snapshot type.
//
// Users include the header of the manager they instantiate the map with
// (orbel/internal/smr/acquire_retire*.hpp) and of its guard.
#pragma once

#include "RcMapReads.hpp"
#include "Rideable.hpp"
#include "SlotFence.hpp"
#include "SortedUnorderedMapRCBase.hpp"
#include "TestConfig.hpp"

template <class K, class V, template <typename> class memory_manager, class guard_arg = void>
class SortedUnorderedMapRCSS
    : public SortedUnorderedMapRCBase<K, V, rc_maps::snapshot_reads<memory_manager, guard_arg>> {
  using base_t = SortedUnorderedMapRCBase<K, V, rc_maps::snapshot_reads<memory_manager, guard_arg>>;

 public:
  // guard_t, the guard every operation opens, is the manager's own, or the
  // one named by guard_arg, which must be the same (a mismatched pair does
  // not compile).
  using typename base_t::guard_t;
  using marked_snapshot_ptr = typename base_t::held_ptr;

  SortedUnorderedMapRCSS(GlobalTestConfig* gtc, int idx_size,
                         BucketLayout layout = BucketLayout::padded)
      : base_t(gtc, idx_size, "SortedUnorderedMapRCSS", layout) {}
};

// The factories read "fence" (SlotFence.hpp): over acquire_retire,
// "asymmetric" builds the map over the manager with the light fence.
template <class K, class V, template <typename> class memory_manager, class guard_arg = void>
class SortedUnorderedMapRCSSFactory : public rc_maps::CountedMapFactory {
 public:
  Rideable* build(GlobalTestConfig* gtc) override {
    return rc_maps::buildWithFenceSetting<memory_manager>(
        gtc, "SortedUnorderedMap", [gtc]<template <typename> class M>() { return make<M>(gtc); });
  }

 private:
  template <template <typename> class M>
  static Rideable* make(GlobalTestConfig* gtc) {
    const BucketLayout layout = bucketLayoutFromConfig(gtc, "SortedUnorderedMapRCSS");
    return new SortedUnorderedMapRCSS<K, V, M, guard_arg>(
        gtc, rc_maps_detail::bucketsFromPrefill(gtc, "SortedUnorderedMapRCSS"), layout);
  }
};

template <class K, class V, template <typename> class memory_manager, class guard_arg = void>
class LinkListRCSSFactory : public rc_maps::CountedMapFactory {
 public:
  Rideable* build(GlobalTestConfig* gtc) override {
    return rc_maps::buildWithFenceSetting<memory_manager>(
        gtc, "LinkList", [gtc]<template <typename> class M>() { return make<M>(gtc); });
  }

 private:
  template <template <typename> class M>
  static Rideable* make(GlobalTestConfig* gtc) {
    return new SortedUnorderedMapRCSS<K, V, M, guard_arg>(
        gtc, 1, bucketLayoutFromConfig(gtc, "LinkListRCSS"));
  }
};
