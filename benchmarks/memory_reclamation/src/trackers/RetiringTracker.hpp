// RetiringTracker: the retired-list bookkeeping of every scheme that keeps
// its retired nodes in per-thread lists (RCU, RCUShared, Range_new, HE,
// Hazard, HazardOpt).
//
// Each thread appends what it retires to its own list, in retire order, and
// a reclamation pass of that thread (or, under RCUShared, of the thread that
// dequeued the list) frees the entries the scheme finds safe: through the
// dispatcher, so that the live-node count falls, and then one dec_retired.
// The two walks the schemes need are here once: freeing a prefix (the
// epoch schemes, whose lists are in stamp order) and freeing every entry a
// test lets go (the slot and interval schemes, which must look at each).
// The destructor hands back whatever is still listed.
//
// An entry is the node itself (T*) or a record whose field obj is the node.
#pragma once

#include <list>
#include <memory>

#include "BaseTracker.hpp"
#include "ConcurrentPrimitives.hpp"

template <class T, class Info>
class RetiringTracker : public BaseTracker<T> {
 public:
  MemoryTracker<T>* mt;
  int task_num;
  int freq;      // the dispatcher's emptyFreq; each scheme derives its pass period from it
  bool collect;  // false: nothing retired is ever freed
  // Each thread's retired entries in retire order. Private to the owner
  // (RCUShared hands whole lists to other threads through its queue).
  std::unique_ptr<padded<std::list<Info>>[]> retired;

  // Frees what is still listed; no thread may run an operation any more.
  // Direct frees (not through the dispatcher): the counts no longer matter.
  ~RetiringTracker() override {
    for (int i = 0; i < tracker_thread_slots(task_num); i++) drop_all(retired[i].ui);
  }

 protected:
  RetiringTracker(MemoryTracker<T>* mt, int task_num, int emptyFreq, bool collect)
      : BaseTracker<T>(task_num),
        mt(mt),
        task_num(task_num),
        freq(emptyFreq),
        collect(collect),
        retired(new padded<std::list<Info>>[tracker_thread_slots(task_num)]) {}

  static T* obj_of(T* p) { return p; }
  template <class I>
  static T* obj_of(const I& info) {
    return info.obj;
  }

  // A retired node that has become safe, freed by thread tid.
  void free_retired(T* obj, int tid) {
    mt->reclaim(obj, tid);
    this->dec_retired(tid);
  }

  // Frees the front of list while old(front) holds; stops at the first entry
  // that must stay and leaves the rest unexamined.
  template <class Old>
  void free_front_while(std::list<Info>& list, int tid, Old&& old) {
    while (!list.empty() && old(list.front())) {
      T* obj = obj_of(list.front());
      list.pop_front();
      free_retired(obj, tid);
    }
  }

  // Walks the whole list and frees every entry that keep() does not hold.
  // via_dispatcher false frees with the scheme's own reclaim, leaving the
  // dispatcher's live-node count as it was. Returns how many entries it
  // removed, not counting what reclaim retires meanwhile.
  template <class Keep>
  size_t free_unkept(std::list<Info>& list, int tid, bool via_dispatcher, Keep&& keep) {
    size_t removed = 0;
    for (auto it = list.begin(); it != list.end();) {
      if (keep(*it)) {
        ++it;
        continue;
      }
      T* obj = obj_of(*it);
      it = list.erase(it);
      if (via_dispatcher) {
        mt->reclaim(obj, tid);
      } else {
        this->reclaim(obj);
      }
      this->dec_retired(tid);
      removed++;
    }
    return removed;
  }

  // Frees every entry of a list directly (teardown only).
  void drop_all(std::list<Info>& list) {
    for (Info& info : list) this->reclaim(obj_of(info));
    list.clear();
  }
};
