// NatarajanTreeRC: lock-free external binary search tree (Natarajan and
// Mittal) on counted pointers.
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
// Memory: every link is a counted atomic pointer and every node reference an
// operation holds, the per-thread seek record included, is a counted
// `marked_rc_ptr` over the default deferred-decrement manager
// (`acquire_retire`): a node an operation reads is kept alive by the
// operation's own count. The tree never retires anything: a spliced-out node
// loses the count its former parent link held by a deferred decrement, and the
// manager frees it once no counted reference or announcement is left.
//
// Cost: one atomic increment and one decrement per node on a search path (the
// sentinels r and s on every operation), plus the announcement that protects
// each read until its count is taken. Memory held back: each thread's queued
// decrements below its pass threshold, and subtrees a queued node still holds.
//
// The code is NatarajanTreeRCBase over rc_maps::counted_reads; this class
// names it, announces its construction and holds GET_POINTER_BITS, a constant
// no operation uses.
#pragma once

#include <cstddef>
#include <cstdio>

#include "NatarajanTreeRCBase.hpp"
#include "RcMapReads.hpp"
#include "Rideable.hpp"
#include "TestConfig.hpp"
#include "orbel/internal/smr/acquire_retire.hpp"

template <class K, class V>
class NatarajanTreeRC : public NatarajanTreeRCBase<K, V, rc_maps::counted_reads> {
  const size_t GET_POINTER_BITS;  // clears both mark bits; the pointer classes do this here

 public:
  explicit NatarajanTreeRC(GlobalTestConfig* gtc)
      : NatarajanTreeRCBase<K, V, rc_maps::counted_reads>(gtc, "NatarajanTreeRC"),
        GET_POINTER_BITS(0xfffffffffffffffcull) {
    std::printf("constructing NatarajanTreeRC\n");
  }
};

template <class K, class V>
class NatarajanTreeRCFactory : public rc_maps::CountedMapFactory {
 public:
  NatarajanTreeRC<K, V>* build(GlobalTestConfig* gtc) override {
    return new NatarajanTreeRC<K, V>(gtc);
  }
};
