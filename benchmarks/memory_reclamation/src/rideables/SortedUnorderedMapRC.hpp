// SortedUnorderedMapRC: lock-free sorted hash map on counted pointers.
//
// Algorithm: Michael's lock-free sorted list in every bucket. A node is deleted
// logically by setting mark 1 in its own `next` link, then unlinked by a
// compare-and-swap on its predecessor's link; every search that passes a marked
// node helps to unlink it, and a search that sees its predecessor change starts
// again from the bucket head. With one bucket the map is a single sorted list.
//
// Memory: every link is a counted atomic pointer (`marked_arc_ptr`) and every
// pointer an operation holds is a counted `marked_rc_ptr` over the default
// deferred-decrement manager (`acquire_retire`). A node read by an operation
// is therefore kept alive by the operation's own count; the count a link gives
// up when a node is unlinked is a deferred decrement, ejected once no thread
// announces the node. The map itself never frees anything.
//
// Cost: one atomic increment and one decrement per node visited, on top of the
// announcement that protects each read until its count is taken. Nodes held
// back: the queued decrements of each thread (below its pass threshold), plus
// removed successors that a deferred node still points to.
//
// The code is SortedUnorderedMapRCBase over rc_maps::counted_reads; this class
// names it and its messages.
#pragma once

#include "RcMapReads.hpp"
#include "Rideable.hpp"
#include "SortedUnorderedMapRCBase.hpp"
#include "TestConfig.hpp"
#include "orbel/internal/smr/acquire_retire.hpp"

template <class K, class V>
class SortedUnorderedMapRC : public SortedUnorderedMapRCBase<K, V, rc_maps::counted_reads> {
 public:
  SortedUnorderedMapRC(GlobalTestConfig* gtc, int idx_size,
                       BucketLayout layout = BucketLayout::padded)
      : SortedUnorderedMapRCBase<K, V, rc_maps::counted_reads>(gtc, idx_size,
                                                               "SortedUnorderedMapRC", layout) {}
};

template <class K, class V>
class SortedUnorderedMapRCFactory : public rc_maps::CountedMapFactory {
 public:
  SortedUnorderedMapRC<K, V>* build(GlobalTestConfig* gtc) override {
    const BucketLayout layout = bucketLayoutFromConfig(gtc, "SortedUnorderedMapRC");
    return new SortedUnorderedMapRC<K, V>(
        gtc, rc_maps_detail::bucketsFromPrefill(gtc, "SortedUnorderedMapRC"), layout);
  }
};

template <class K, class V>
class LinkListRCFactory : public rc_maps::CountedMapFactory {
 public:
  SortedUnorderedMapRC<K, V>* build(GlobalTestConfig* gtc) override {
    return new SortedUnorderedMapRC<K, V>(gtc, 1, bucketLayoutFromConfig(gtc, "LinkedListRC"));
  }
};
