// How a reference-counted map holds the nodes its searches pass: the one
// choice that separates SortedUnorderedMapRC and NatarajanTreeRC from their
// snapshot siblings SortedUnorderedMapRCSS and NatarajanTreeRCSS. The search,
// insert and remove of each family are written once over a read policy R;
// the choice is made at compile time, so a search compiles to the same loads
// and moves as if it had been written for one kind of pointer.
//
// A read policy R gives, for a node type N with manager M:
//   R::manager<N>             the manager of N's blocks
//   R::guard<M>               the guard every operation opens around its reads
//   R::held<N, M>             what a search holds a node by
//   R::read(link)             a held pointer to the node a link names, marks kept
//   R::read_into(t, link)     t = R::read(link), reusing what t held for the read
//   R::share(second, owner)   makes second a second hold on owner's node
//   R::keep(second, owner)    before owner is overwritten: second keeps its node
//   R::resolve(second, owner) the node second names; owner is the field that
//                             now holds the node second was shared from
//
// counted_reads: every read is a counted `marked_rc_ptr` from `load()` over
// the default deferred-decrement manager; the reader's own count keeps a node
// alive, so no guard is needed (empty_guard), and a second hold is a copy.
//
// snapshot_reads<memory_manager, guard_arg>: every read is a
// `marked_snapshot_ptr` from `get_snapshot()`, protected by the manager's
// announcement slot or by the critical section its guard opens. Snapshots are
// move-only, so a second hold is a null that stands for the owner's node.
#pragma once

#include <utility>

#include "Rideable.hpp"
#include "orbel/internal/manager_concept.hpp"
#include "orbel/internal/smr/acquire_retire.hpp"
#include "orbel/internal/utils.hpp"
#include "orbel/marked_arc_ptr.hpp"

namespace rc_maps {

// The factory of a counted map: every thread that touches the map takes one
// of the library's thread indices, so no more threads than its capacity
// (NUM_THREADS + 1, or the hardware threads + 1) may run on it at once.
class CountedMapFactory : public RideableFactory {
 public:
  long long threadCapacity() const override {
    return static_cast<long long>(orbel::utils::num_threads());
  }
};

struct counted_reads {
  template <class N>
  using manager = orbel::internal::acquire_retire<N>;
  // Counted reads need no critical section. Naming empty_guard also checks,
  // at compile time, that the manager's readers need nothing more.
  template <class M>
  using guard = orbel::guard_for<M, orbel::empty_guard>;
  template <class N, class M>
  using held = orbel::marked_rc_ptr<N, M>;

  // load(): the count is raised while the manager protects the target, so
  // the reference stays valid after the announcement is withdrawn.
  template <class Link>
  ORBEL_HOT static auto read(const Link& link) {
    return link.load();
  }
  // target = read(link), for a target whose node is no longer needed.
  template <class P, class Link>
  ORBEL_HOT static void read_into(P& target, const Link& link) {
    target = link.load();
  }

  // A copy: one more count of the same node.
  template <class P>
  ORBEL_HOT static void share(P& second, const P& owner) {
    second = owner;
  }
  // second owns a count of its own and needs nothing from owner.
  template <class P>
  ORBEL_HOT static void keep(P&, P&) {}
  template <class P>
  ORBEL_HOT static const P& resolve(const P& second, const P&) {
    return second;
  }
};

template <template <typename> class memory_manager, class guard_arg = void>
struct snapshot_reads {
  template <class N>
  using manager = memory_manager<N>;
  // The manager's own guard, or the one guard_arg names, which must be the
  // same (a mismatched pair does not compile).
  template <class M>
  using guard = orbel::guard_for<M, guard_arg>;
  template <class N, class M>
  using held = orbel::marked_snapshot_ptr<N, M>;

  // get_snapshot(): protected, not counted, unless the manager runs out of
  // snapshot slots and falls back to a counted reference.
  template <class Link>
  ORBEL_HOT static auto read(const Link& link) {
    return link.get_snapshot();
  }
  // target = read(link), for a target whose node is no longer needed: its
  // announcement slot, if it has one, serves the new read.
  template <class P, class Link>
  ORBEL_HOT static void read_into(P& target, const Link& link) {
    link.get_snapshot_into(target);
  }

  // A snapshot cannot be copied: a null second hold stands for owner's node,
  // wherever owner's snapshot moves (resolve is given the field it is in).
  template <class P>
  ORBEL_HOT static void share(P& second, const P&) {
    second.clear();
  }
  // Before owner is overwritten, a second hold that stood for it takes the
  // snapshot over (a move: the protection is handed on, not taken again).
  template <class P>
  ORBEL_HOT static void keep(P& second, P& owner) {
    if (!second) second = std::move(owner);
  }
  template <class P>
  ORBEL_HOT static const P& resolve(const P& second, const P& owner) {
    return second ? second : owner;
  }
};

}  // namespace rc_maps
