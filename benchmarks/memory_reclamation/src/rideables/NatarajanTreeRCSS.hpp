// NatarajanTreeRCSS: lock-free external binary search tree (Natarajan and
// Mittal) whose searches read through snapshot pointers.
//
// Algorithm: keys live in leaves; internal nodes only route (left: smaller
// keys, right: keys at least the routing key). An insert replaces a leaf by a
// new internal node over the old leaf and the new one. A remove flags the edge
// to its leaf (mark value 2; this is its linearisation point), tags the edge to
// the leaf's sibling (mark value 1) and swings one link of the ancestor, the
// lowest node above an untagged edge on the search path, past the whole
// excised part, which moves the sibling up. Flagged and tagged edges never
// change again; any operation that meets one helps to finish the removal.
// Three sentinel keys above every ordinary key (levels 0 < 1 < 2) keep the
// ancestor, parent and leaf of every search defined.
//
// Memory: every link is a counted atomic pointer. Searches hold
// `marked_snapshot_ptr`s in the per-thread seek record, which protect a node
// without touching its count: through an announcement slot (acquire_retire,
// guard `empty_guard`) or through the critical section that `guard_t` opens
// around every operation. The tree never retires anything: a spliced-out node
// loses the count its former parent link held by a deferred decrement, and the
// manager frees it once no snapshot or counted reference to it is left.
//
// Cost: no read-modify-write on the nodes a search passes, unless the manager
// runs out of snapshot slots (deep range-query recursion) and falls back to
// counted references. Memory held back is bounded by the manager's deferral.
//
// The code is NatarajanTreeRCBase over rc_maps::snapshot_reads; this class
// names it, its guard and its snapshot type, and leaves its nodes allocated
// when it is destroyed.
//
// Users include the header of the manager they instantiate the map with
// (orbel/internal/smr/acquire_retire*.hpp) and of its guard.
#pragma once

#include "NatarajanTreeRCBase.hpp"
#include "RcMapReads.hpp"
#include "Rideable.hpp"
#include "SlotFence.hpp"
#include "TestConfig.hpp"

template <class K, class V, template <typename> class memory_manager, class guard_arg = void>
class NatarajanTreeRCSS
    : public NatarajanTreeRCBase<K, V, rc_maps::snapshot_reads<memory_manager, guard_arg>> {
  using base_t = NatarajanTreeRCBase<K, V, rc_maps::snapshot_reads<memory_manager, guard_arg>>;

 public:
  // guard_t, the guard every operation opens, is the manager's own, or the
  // one named by guard_arg, which must be the same (a mismatched pair does
  // not compile).
  using typename base_t::guard_t;
  using marked_snapshot_ptr = typename base_t::held_ptr;

  explicit NatarajanTreeRCSS(GlobalTestConfig* gtc) : base_t(gtc, "NatarajanTreeRCSS") {}

  // Frees no node: the allocation count of the node type is unchanged. The
  // records and counters stay allocated; only the monitoring counters are
  // released.
  ~NatarajanTreeRCSS() override { this->abandonNodes(); }
};

// Reads "fence" (SlotFence.hpp): over acquire_retire, "asymmetric" builds
// the tree over the manager with the light fence.
template <class K, class V, template <typename> class memory_manager, class guard_arg = void>
class NatarajanTreeRCSSFactory : public rc_maps::CountedMapFactory {
 public:
  Rideable* build(GlobalTestConfig* gtc) override {
    return rc_maps::buildWithFenceSetting<memory_manager>(
        gtc, "NatarajanTree", [gtc]<template <typename> class M>() -> Rideable* {
          return new NatarajanTreeRCSS<K, V, M, guard_arg>(gtc);
        });
  }
};
