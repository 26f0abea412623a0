// StaticTracker: the tracker-based maps' other way to their scheme, chosen
// with the configuration key "dispatch" ("dynamic", the default, or
// "static").
//
// Under "dynamic" a map holds a MemoryTracker<Node> and every read, alloc,
// retire and operation boundary is one virtual call on the scheme the
// dispatcher built. Under "static" the map's factory instantiates the map
// once per scheme of the table (TrackerSchemes.hpp; one more for the
// asymmetric fence of a row with a fence choice) over StaticTracker<Node,
// Row, F>, which has MemoryTracker's interface and calls the scheme's
// functions by their qualified names: no indirect call is left on the map's
// side, and the compiler may inline the scheme into the search loop.
//
// The front embeds an ordinary MemoryTracker, which reads the configuration,
// builds the scheme and keeps the renaming tables and the live-node counts:
// both fronts select, refuse and count alike, and a scheme's frees (which
// reach MemoryTracker::reclaim through its back pointer) stay as they are.
// The qualified calls are right only if the scheme built is exactly the
// row's class: the constructor checks it. Under a scheme whose row says it
// ignores slot indices (uses_slots false: its protection covers the whole
// operation) the front keeps no renaming at all, which saves a table
// lookup per read and two stores per transfer.
//
// A map supports the static front when its factory derives from
// StaticDispatchable and builds through build_over_tracker; another map's
// run with "dispatch=static" is refused (refuseStaticDispatchFor).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <utility>

#include "HarnessUtils.hpp"
#include "MemoryTracker.hpp"
#include "TestConfig.hpp"
#include "TrackerSchemes.hpp"
#include "orbel/internal/asymmetric_fence.hpp"

// How a tracker-based map reaches its scheme.
enum class TrackerDispatch { dynamic, static_calls };

inline const char* tracker_dispatch_name(TrackerDispatch d) {
  return d == TrackerDispatch::static_calls ? "static" : "dynamic";
}

// The value of "dispatch" (absent: dynamic). Refuses any other value than
// "dynamic" or "static"; who: the name the message starts with.
inline TrackerDispatch trackerDispatchFromConfig(GlobalTestConfig* gtc, const std::string& who) {
  if (gtc == nullptr || gtc->environment.find("dispatch") == gtc->environment.end()) {
    return TrackerDispatch::dynamic;
  }
  const std::string value = gtc->getEnv("dispatch");
  if (value == "dynamic") return TrackerDispatch::dynamic;
  if (value == "static") return TrackerDispatch::static_calls;
  errexit(
      (who + ": the setting \"dispatch\" must be \"dynamic\" or \"static\", not \"" + value + "\".")
          .c_str());
  return TrackerDispatch::dynamic;  // not reached: errexit throws
}

// The rows the typed suites always run through the static front: one for
// each way the front reaches a scheme. RCU uses no slots (no renaming
// table), Hazard protects per pointer through renamed slots, HE also
// reserves by birth era, and NBR runs restartable read phases. The front
// forwards every call of every row the same way (by the row's class).
using StaticFrontSampleRows =
    tracker_schemes::RowList<tracker_schemes::RcuRow, tracker_schemes::HazardRow,
                             tracker_schemes::HeRow, tracker_schemes::NbrRow>;

// The rows this build's front is instantiated for: every row, or the sample
// alone in a build configured with ORBEL_STATIC_FRONT=sample (the sanitizer
// builds, where each row's copy of every tracker map costs minutes of
// compile time and adds no path the sample does not take).
#if defined(ORBEL_STATIC_FRONT_SAMPLE)
using StaticFrontRows = StaticFrontSampleRows;
#else
using StaticFrontRows = TrackerSchemeRows;
#endif

// Whether this build's front has the row of scheme number t.
inline bool static_front_has(TrackerType t) {
  for (const TrackerSchemeInfo& s : StaticFrontRows::infos) {
    if (s.type == t) return true;
  }
  return false;
}

// The trackers of this build's front, as "RCU, Hazard, HE, NBR".
inline std::string static_front_names() {
  std::string out;
  for (const TrackerSchemeInfo& s : StaticFrontRows::infos) {
    if (!out.empty()) out += ", ";
    out += s.name;
  }
  return out;
}

// Refuses a tracker whose row this build's front lacks, naming the ones it
// has; who: the name the message starts with.
inline void refuseTrackerOutsideStaticFront(const std::string& who, const std::string& tracker) {
  const TrackerSchemeInfo* row = find_tracker_scheme(tracker);
  if (row == nullptr || static_front_has(row->type)) return;  // unknown names are refused elsewhere
  errexit((who + ": this build's static front (\"dispatch=static\") has the trackers " +
           static_front_names() + " only (configured with ORBEL_STATIC_FRONT=sample); tracker \"" +
           tracker + "\" runs here with \"dispatch=dynamic\".")
              .c_str());
}

// Marks a factory whose maps can be built over the static front.
class StaticDispatchable {
 public:
  virtual ~StaticDispatchable() = default;
};

template <class T, class Row, class F>
class StaticTracker {
 public:
  // The row's class under fence policy F, called by qualified names.
  using Scheme = typename Row::template tracker<T, F>;

  StaticTracker(GlobalTestConfig* gtc, int epochFreq, int emptyFreq, int slotNum, bool collect,
                ReadPhases reads = ReadPhases::plain)
      : mt(gtc, epochFreq, emptyFreq, slotNum, collect, reads), scheme(checked(mt)) {}

  StaticTracker(const StaticTracker&) = delete;
  StaticTracker& operator=(const StaticTracker&) = delete;

  void* alloc(int tid) {
    mt.add_allocated(tid, 1);
    return scheme->Scheme::alloc(tid);
  }
  void reclaim(T* obj, int tid) {
    if (obj == nullptr) return;
    mt.add_allocated(tid, -1);
    scheme->Scheme::reclaim(obj, tid);
  }
  void start_op(int tid) { scheme->Scheme::start_op(tid); }
  void end_op(int tid) { scheme->Scheme::end_op(tid); }
  void thread_offline(int tid) { scheme->Scheme::thread_offline(tid); }
  bool restart_point(int tid) { return scheme->Scheme::restart_point(tid); }
  void begin_write_phase(int tid) { scheme->Scheme::begin_write_phase(tid); }
  // A read phase: a plain call of f unless the row restarts read phases,
  // whose checkpoint and identity renaming the dispatcher keeps.
  template <class Phase>
  decltype(auto) restartable(int tid, Phase&& f) {
    if constexpr (Row::info.neutralised) {
      return mt.restartable(tid, std::forward<Phase>(f));
    } else {
      return f();
    }
  }
  void clear_all(int tid) { scheme->Scheme::clear_all(tid); }
  T* read(std::atomic<T*>& cell, int slot_id, int tid, T* hint) {
    return scheme->Scheme::read(cell, physical(slot_id, tid), tid, hint);
  }
  void reserve_slot(T* obj, int slot_id, int tid, T* hint) {
    scheme->Scheme::reserve_slot(obj, physical(slot_id, tid), tid, hint);
  }
  void copy(int from_slot, int to_slot, int tid) {
    scheme->Scheme::copy(physical(from_slot, tid), physical(to_slot, tid), tid);
  }
  // A scheme that never looks at a slot index (its row's uses_slots) needs
  // no renaming: the table's entries would only be read to be ignored.
  void transfer(int from_slot, int to_slot, int tid) {
    if constexpr (Row::info.uses_slots) mt.transfer(from_slot, to_slot, tid);
  }
  void retire(T* obj, int tid) {
    if (obj == nullptr) return;
    scheme->inc_retired(tid);
    scheme->Scheme::retire(obj, tid);
  }

  int64_t get_allocated() { return mt.get_allocated(); }
  uint64_t get_retired_cnt(int tid) { return mt.get_retired_cnt(tid); }
  std::size_t node_bytes() const { return mt.node_bytes(); }
  bool protects_per_pointer() const { return Row::info.per_pointer; }

  // The dispatcher inside: the scheme, its settings and the tables.
  MemoryTracker<T>& dispatcher() { return mt; }

 private:
  MemoryTracker<T> mt;
  Scheme* const scheme;

  // The dispatcher's scheme as the row's class. The factory picks the row
  // from the same configuration the dispatcher reads, so they agree; a
  // mismatch would make every qualified call wrong, and stops the run.
  // The physical slot of logical slot s; the logical one itself under a
  // scheme that ignores slots (nothing is renamed for it).
  int physical(int s, int tid) const {
    if constexpr (Row::info.uses_slots) {
      return mt.slot_renamers[tid].ui[s];
    } else {
      (void)tid;
      return s;
    }
  }

  static Scheme* checked(MemoryTracker<T>& mt) {
    BaseTracker<T>* built = mt.tracker;
    if (built == nullptr || typeid(*built) != typeid(Scheme) || mt.type != Row::info.type) {
      errexit((std::string("StaticTracker: the dispatcher built another scheme than \"") +
               Row::info.name + "\" (or another fence policy).")
                  .c_str());
    }
    return static_cast<Scheme*>(built);
  }
};

// The front over row Row and fence policy F, as a template of the node type
// (the maps take their tracker as a template of one parameter).
template <class Row, class F>
struct StaticTrackerOf {
  template <class T>
  using type = StaticTracker<T, Row, F>;
};

namespace static_dispatch {

// The fence policy the dispatcher will pick for row info, read without
// messages or side effects (the dispatcher reads the setting itself, prints
// its notes and refuses what it cannot give).
inline bool asymmetric_for(GlobalTestConfig* gtc, const TrackerSchemeInfo& info) {
  if (!info.fence_choice || !orbel::fence::asymmetric_fence::kSeenBySanitizer) return false;
  auto it = gtc->environment.find("fence");
  return it != gtc->environment.end() && it->second == "asymmetric";
}

template <class Base, class Row, class Make>
Base* make_row(bool asymmetric, Make& make) {
  if constexpr (Row::info.fence_choice && orbel::fence::asymmetric_fence::kSeenBySanitizer) {
    if (asymmetric) {
      return make.template
      operator()<StaticTrackerOf<Row, orbel::fence::asymmetric_fence>::template type>();
    }
  } else {
    (void)asymmetric;
  }
  return make
      .template operator()<StaticTrackerOf<Row, orbel::fence::symmetric_fence>::template type>();
}

template <class Base, class Make, class... Rows>
Base* make_static(GlobalTestConfig* gtc, TrackerType t, Make& make,
                  tracker_schemes::RowList<Rows...>*) {
  Base* built = nullptr;
  // The row with the number builds; the others are skipped.
  ((built == nullptr && Rows::info.type == t
        ? (built = make_row<Base, Rows>(asymmetric_for(gtc, Rows::info), make))
        : nullptr),
   ...);
  return built;
}

}  // namespace static_dispatch

// Builds a map by make, a template lambda over the tracker front
// ([]<template <class> class Tracker>() { return new Map<K, V, Tracker>(...); }):
// over MemoryTracker under "dispatch=dynamic", over the selected scheme's
// StaticTracker under "dispatch=static". who names the map in messages.
template <class Base, class Make>
Base* build_over_tracker(GlobalTestConfig* gtc, const std::string& who, Make make) {
  if (trackerDispatchFromConfig(gtc, who) == TrackerDispatch::dynamic) {
    return make.template operator()<MemoryTracker>();
  }
  std::string name = gtc->getEnv("tracker");
  if (name.empty()) name = "RCU";  // the dispatcher's default, which it records
  const TrackerType t = MemoryTracker<int>::type_of(name);  // refuses an unknown name
  refuseTrackerOutsideStaticFront(who, name);
  Base* built =
      static_dispatch::make_static<Base>(gtc, t, make, static_cast<StaticFrontRows*>(nullptr));
  if (built == nullptr) errexit((who + ": no scheme row has the selected number.").c_str());
  return built;
}

// Refuses "dispatch=static" for rideable `who` whose factory does not
// support it (and any bad value, for every rideable); supported: whether it
// does, names: the rideables that do, for the message.
inline void refuseStaticDispatchFor(GlobalTestConfig* gtc, const std::string& who, bool supported,
                                    const std::string& names) {
  if (trackerDispatchFromConfig(gtc, who) != TrackerDispatch::static_calls) return;
  if (!supported) {
    errexit((who + ": the setting \"dispatch=static\" is offered only by the tracker-based maps " +
             names + "; " + who + " runs with \"dispatch=dynamic\" only.")
                .c_str());
  }
  const std::string tracker = gtc->getEnv("tracker");
  refuseTrackerOutsideStaticFront(who, tracker.empty() ? "RCU" : tracker);
}
