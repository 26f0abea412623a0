// The table of manual reclamation schemes: one row per scheme, the single
// source of what the program, its listing, the scripts and the tests know
// about it.
//
// A row is a struct with
//   info              the scheme's facts (TrackerSchemeInfo below): its name
//                     for -d tracker=, its enumerator, whether it protects
//                     per pointer, whether it has a fence choice, how a
//                     stalled reader holds memory back, how the tracker-based
//                     tree answers a range query under it, whether a reader
//                     may walk chains of marked nodes, and a line for -h;
//   tracker<T, F>     the scheme's class over node type T and fence policy F
//                     (a scheme without a fence choice ignores F);
//   make<T, F>(args)  builds it from the dispatcher's arguments.
// TrackerSchemeRows lists the rows in the order of the listing. The name
// lookup, the dispatcher's factory, its predicates, -h, the
// machine-readable listing (--list-schemes), the typed test lists and the
// stall test's expectations are all derived from it; docs/extending.md says
// what else a new scheme needs.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "BaseTracker.hpp"
#include "DEBRATracker.hpp"
#include "HETracker.hpp"
#include "HazardOptTracker.hpp"
#include "HazardTracker.hpp"
#include "HyalineSTracker.hpp"
#include "HyalineTracker.hpp"
#include "NBRTracker.hpp"
#include "QSBRTracker.hpp"
#include "RCUSharedTracker.hpp"
#include "RCUTracker.hpp"
#include "RangeTrackerNew.hpp"
#include "WFETracker.hpp"
#include "orbel/internal/asymmetric_fence.hpp"

// The schemes' fixed numbers (stable across releases: results and tests
// refer to them). Numbers without a row are reserved for schemes of that
// name.
enum TrackerType : int {
  NIL = 0,
  Hazard = 1,
  Hazard_dynamic = 3,
  Interval = 4,
  HE = 5,
  Range = 6,
  WFE = 7,
  Range_new = 8,
  QSBR = 10,
  Range_TP = 12,
  RCU = 2,
  AR = 20,
  HazardOpt = 21,
  RCUShared = 22,
  DEBRA = 30,
  HyalineOEL = 31,
  Hyaline = 32,
  HyalineS = 33,
  RSQ = 40,
  NBR = 50,
  NBRPlus = 51
};

// What a reader stalled inside an operation does to the memory the other
// threads retire meanwhile.
enum class StallHold {
  none_freed,   // nothing retired is ever freed ("NIL")
  grows,        // everything retired after the reader's operation began is held
  bounded,      // at most the reader's protections plus a period per thread
  reservation,  // bounded by what was born before the reader's reservation
};

// How the tracker-based tree answers a range query under the scheme.
enum class RangeQueryWalk {
  in_order,  // one in-order walk of the range
  searches,  // successive searches from the root, one per key returned: a
             // per-pointer scheme cannot keep the outer levels of a walk
             // protected
};

inline constexpr const char* stall_hold_name(StallHold h) {
  switch (h) {
    case StallHold::none_freed:
      return "none_freed";
    case StallHold::grows:
      return "grows";
    case StallHold::bounded:
      return "bounded";
    case StallHold::reservation:
      return "reservation";
  }
  return "?";
}

inline constexpr const char* range_query_walk_name(RangeQueryWalk w) {
  return w == RangeQueryWalk::in_order ? "in_order" : "searches";
}

struct TrackerSchemeInfo {
  const char* name;  // the value of -d tracker=, exact and case-sensitive
  TrackerType type;
  // Protects single nodes (a hazard pointer or an era per slot) rather than
  // everything a thread reads between start_op and end_op: a node read
  // earlier in an operation is safe only while a slot still holds it.
  bool per_pointer;
  // Built with a fence policy chosen by -d fence= (symmetric or asymmetric).
  bool fence_choice;
  StallHold stall;
  RangeQueryWalk range_query;
  // Every node carries a birth word (BirthWord.hpp) after it.
  bool birth_word;
  // A reader may step from a node whose link is marked to its successor
  // (Harris's list walks whole chains of deleted nodes): true when
  // everything retired after a reader's operation began stays allocated
  // until it ends. A marked link never changes, so re-reading it proves
  // nothing about its target still being in the structure: a scheme that
  // validates each protection by such a re-read, or that lets a node go
  // when the reader's announced era is older than the node's birth, can free
  // the successor before the reader's protection of it is published.
  bool marked_chains;
  const char* summary;  // one line for -h
  // Reads, copies or reserves by slot index. A scheme that does not (its
  // protection covers the whole operation) lets the static front skip the
  // renaming table. Defaults to true: a row that leaves it out keeps the
  // table.
  bool uses_slots = true;
  // Restarts a reader's read phase by a signal: runs only on a map that
  // declares its read phases restartable (the dispatcher refuses the others).
  bool neutralised = false;
};

// The dispatcher's arguments to a scheme's constructor.
template <class T>
struct TrackerArgs {
  MemoryTracker<T>* mt;
  int task_num;
  int epoch_freq;
  int empty_freq;
  int slot_num;
  bool collect;
};

namespace tracker_schemes {

// A row whose class is built as the epoch schemes are: (mt, task_num,
// epochFreq, emptyFreq, collect).
template <template <class> class S>
struct EpochBuilt {
  template <class T, class F>
  using tracker = S<T>;
  template <class T, class F>
  static BaseTracker<T>* make(const TrackerArgs<T>& a) {
    return new S<T>(a.mt, a.task_num, a.epoch_freq, a.empty_freq, a.collect);
  }
};

struct NilRow {
  static constexpr TrackerSchemeInfo info{
      .name = "NIL",
      .type = NIL,
      .per_pointer = false,
      .fence_choice = false,
      .stall = StallHold::none_freed,
      .range_query = RangeQueryWalk::in_order,
      .birth_word = false,
      // nothing is ever freed.
      .marked_chains = true,
      .summary = "no reclamation: retired nodes are never freed (the baseline)",
      .uses_slots = false};
  template <class T, class F>
  using tracker = BaseTracker<T>;
  template <class T, class F>
  static BaseTracker<T>* make(const TrackerArgs<T>& a) {
    return new BaseTracker<T>(a.task_num);
  }
};

struct RcuRow : EpochBuilt<RCUTracker> {
  static constexpr TrackerSchemeInfo info{
      .name = "RCU",
      .type = RCU,
      .per_pointer = false,
      .fence_choice = false,
      .stall = StallHold::grows,
      .range_query = RangeQueryWalk::in_order,
      .birth_word = false,
      // a node retired after the reader announced its epoch is held until the
      // reader leaves, whatever the node's birth; every node a walk reaches was
      // still linked after the walk began.
      .marked_chains = true,
      .summary = "epoch-based: an operation announces the epoch it began in",
      .uses_slots = false};
};

struct RcuSharedRow : EpochBuilt<RCUSharedTracker> {
  static constexpr TrackerSchemeInfo info{
      .name = "RCUShared",
      .type = RCUShared,
      .per_pointer = false,
      .fence_choice = false,
      .stall = StallHold::grows,
      .range_query = RangeQueryWalk::in_order,
      .birth_word = false,
      // as RCU: the announced epoch holds everything retired after it.
      .marked_chains = true,
      .summary = "epoch-based; retired lists shared through a queue, freed by any thread",
      .uses_slots = false};
};

struct RangeNewRow : EpochBuilt<RangeTrackerNew> {
  static constexpr TrackerSchemeInfo info{
      .name = "Range_new",
      .type = Range_new,
      .per_pointer = false,
      .fence_choice = false,
      .stall = StallHold::bounded,
      .range_query = RangeQueryWalk::in_order,
      .birth_word = true,
      // a node whose birth era is later than the reader's last read is not
      // held by the reader: a node linked behind a marked one and removed
      // while the reader stood still there can be freed before the reader
      // steps onto it, and re-reading the frozen marked link cannot tell.
      .marked_chains = false,
      .summary = "interval-based: a node is held only by readers whose interval meets its life",
      .uses_slots = false};
};

struct HazardRow {
  static constexpr TrackerSchemeInfo info{
      .name = "Hazard",
      .type = Hazard,
      .per_pointer = true,
      .fence_choice = true,
      .stall = StallHold::bounded,
      .range_query = RangeQueryWalk::searches,
      .birth_word = false,
      // a hazard pointer is validated by re-reading the link it came from; a
      // marked link never changes, so the check passes even after the target
      // was unlinked, retired and freed.
      .marked_chains = false,
      .summary = "hazard pointers: a slot per protected node, scanned by each pass"};
  template <class T, class F>
  using tracker = HazardTracker<T, F>;
  template <class T, class F>
  static BaseTracker<T>* make(const TrackerArgs<T>& a) {
    return new tracker<T, F>(a.mt, a.task_num, a.slot_num, a.empty_freq, a.collect);
  }
};

struct HazardOptRow {
  static constexpr TrackerSchemeInfo info{
      .name = "HazardOpt",
      .type = HazardOpt,
      .per_pointer = true,
      .fence_choice = true,
      .stall = StallHold::bounded,
      .range_query = RangeQueryWalk::searches,
      .birth_word = false,
      // as Hazard: the same validation by re-reading the link.
      .marked_chains = false,
      .summary = "hazard pointers, packed slots; a pass gathers them into a hash set"};
  template <class T, class F>
  using tracker = HazardOptTracker<T, F>;
  template <class T, class F>
  static BaseTracker<T>* make(const TrackerArgs<T>& a) {
    return new tracker<T, F>(a.mt, a.task_num, a.slot_num, a.empty_freq, a.collect);
  }
};

struct HeRow {
  static constexpr TrackerSchemeInfo info{
      .name = "HE",
      .type = HE,
      .per_pointer = true,
      .fence_choice = true,
      .stall = StallHold::bounded,
      .range_query = RangeQueryWalk::searches,
      .birth_word = true,
      // as Hazard with eras: the era re-check passes on a frozen marked link, and
      // a node born after the reader's published era and already retired is
      // not held.
      .marked_chains = false,
      .summary = "hazard eras: a slot per protected node holds the era it was read in"};
  template <class T, class F>
  using tracker = HETracker<T, F>;
  template <class T, class F>
  static BaseTracker<T>* make(const TrackerArgs<T>& a) {
    return new tracker<T, F>(a.mt, a.task_num, a.slot_num, a.epoch_freq, a.empty_freq, a.collect);
  }
};

struct DebraRow : EpochBuilt<DEBRATracker> {
  static constexpr TrackerSchemeInfo info{
      .name = "DEBRA",
      .type = DEBRA,
      .per_pointer = false,
      .fence_choice = false,
      .stall = StallHold::grows,
      .range_query = RangeQueryWalk::in_order,
      .birth_word = false,
      // a thread's announced epoch holds every bag retired after it until the
      // thread leaves its operation.
      .marked_chains = true,
      .summary = "distributed epochs: three limbo bags per thread, quiescent between operations",
      .uses_slots = false};
};

struct HyalineRow : EpochBuilt<HyalineTracker> {
  static constexpr TrackerSchemeInfo info{
      .name = "Hyaline",
      .type = Hyaline,
      .per_pointer = false,
      .fence_choice = false,
      .stall = StallHold::grows,
      .range_query = RangeQueryWalk::in_order,
      .birth_word = false,
      // a retired batch is handed to every reader active at the hand-over,
      // whatever the nodes' birth, and freed only by the last to leave.
      .marked_chains = true,
      .summary = "retired batches handed to the active readers, freed by the last to leave",
      .uses_slots = false};
};

struct QsbrRow : EpochBuilt<QSBRTracker> {
  static constexpr TrackerSchemeInfo info{
      .name = "QSBR",
      .type = QSBR,
      .per_pointer = false,
      .fence_choice = false,
      .stall = StallHold::grows,
      .range_query = RangeQueryWalk::in_order,
      .birth_word = false,
      // nothing retired during a reader's operation is freed before the
      // reader's next quiescent state, its end_op.
      .marked_chains = true,
      .summary = "quiescent states: an operation's end announces the epoch; nothing at its start",
      .uses_slots = false};
};

struct HyalineSRow : EpochBuilt<HyalineSTracker> {
  static constexpr TrackerSchemeInfo info{
      .name = "HyalineS",
      .type = HyalineS,
      .per_pointer = false,
      .fence_choice = false,
      .stall = StallHold::reservation,
      .range_query = RangeQueryWalk::in_order,
      .birth_word = true,
      // a hand-over skips readers whose era is older than the batch's
      // births: a node born and retired while the reader stood still on a marked
      // node is freed without it, and re-reading the frozen link cannot tell.
      .marked_chains = false,
      .summary = "robust Hyaline: birth eras; a hand-over skips readers whose era is older",
      .uses_slots = false};
};

struct WfeRow {
  static constexpr TrackerSchemeInfo info{
      .name = "WFE",
      .type = WFE,
      .per_pointer = true,
      .fence_choice = false,
      .stall = StallHold::bounded,
      .range_query = RangeQueryWalk::searches,
      .birth_word = true,
      // per pointer, as HE: a marked link never changes, so re-reading it
      // to validate the era proves nothing about the node it names.
      .marked_chains = false,
      .summary = "wait-free eras: hazard eras whose reads, when the era keeps moving, are helped"};
  template <class T, class F>
  using tracker = WFETracker<T>;
  template <class T, class F>
  static BaseTracker<T>* make(const TrackerArgs<T>& a) {
    return new tracker<T, F>(a.mt, a.task_num, a.slot_num, a.epoch_freq, a.empty_freq, a.collect);
  }
};

// A row of the neutralising schemes (NBRTracker.hpp).
template <template <class> class S>
struct NeutralisingBuilt {
  template <class T, class F>
  using tracker = S<T>;
  template <class T, class F>
  static BaseTracker<T>* make(const TrackerArgs<T>& a) {
    return new S<T>(a.mt, a.task_num, a.slot_num, a.empty_freq, a.collect);
  }
};

struct NbrRow : NeutralisingBuilt<NBRTracker> {
  static constexpr TrackerSchemeInfo info{
      .name = "NBR",
      .type = NBR,
      .per_pointer = false,
      .fence_choice = false,
      .stall = StallHold::bounded,
      .range_query = RangeQueryWalk::in_order,
      .birth_word = false,
      // it runs only on the maps whose read phases restart (the hash map and
      // the list), and Harris's list is not one of them.
      .marked_chains = false,
      .summary =
          "neutralisation: a full bag signals readers to restart, then frees (hash map, list)",
      .neutralised = true};
};

struct NbrPlusRow : NeutralisingBuilt<NBRPlusTracker> {
  static constexpr TrackerSchemeInfo info{
      .name = "NBRPlus",
      .type = NBRPlus,
      .per_pointer = false,
      .fence_choice = false,
      .stall = StallHold::bounded,
      .range_query = RangeQueryWalk::in_order,
      .birth_word = false,
      .marked_chains = false,  // as NBR's
      .summary = "NBR; a half-full bag is freed after another thread's round (hash map, list)",
      .neutralised = true};
};

template <class... Rows>
struct RowList {
  static constexpr std::size_t size = sizeof...(Rows);
  static constexpr std::array<TrackerSchemeInfo, size> infos{Rows::info...};
};

}  // namespace tracker_schemes

// Every scheme, in the order of the listing.
using TrackerSchemeRows = tracker_schemes::RowList<
    tracker_schemes::NilRow, tracker_schemes::RcuRow, tracker_schemes::RcuSharedRow,
    tracker_schemes::RangeNewRow, tracker_schemes::HazardRow, tracker_schemes::HazardOptRow,
    tracker_schemes::HeRow, tracker_schemes::DebraRow, tracker_schemes::HyalineRow,
    tracker_schemes::QsbrRow, tracker_schemes::HyalineSRow, tracker_schemes::WfeRow,
    tracker_schemes::NbrRow, tracker_schemes::NbrPlusRow>;

inline constexpr const auto& kTrackerSchemes = TrackerSchemeRows::infos;

// The row named `name` (exact, case-sensitive), or null.
inline const TrackerSchemeInfo* find_tracker_scheme(const std::string& name) {
  for (const TrackerSchemeInfo& s : kTrackerSchemes) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// The row of scheme t, or null for a number without a row.
inline constexpr const TrackerSchemeInfo* find_tracker_scheme(TrackerType t) {
  for (const TrackerSchemeInfo& s : kTrackerSchemes) {
    if (s.type == t) return &s;
  }
  return nullptr;
}

// The known names, separated by ", ", for messages.
inline std::string tracker_scheme_names() {
  std::string out;
  for (const TrackerSchemeInfo& s : kTrackerSchemes) {
    if (!out.empty()) out += ", ";
    out += s.name;
  }
  return out;
}

// The names of the schemes that keep, as "A, B and C", for messages.
template <class Keep>
std::string tracker_names_where(Keep keep) {
  std::string names[kTrackerSchemes.size()];
  std::size_t n = 0;
  for (const TrackerSchemeInfo& s : kTrackerSchemes) {
    if (keep(s)) names[n++] = s.name;
  }
  std::string out;
  for (std::size_t i = 0; i < n; i++) {
    if (i > 0) out += i + 1 == n ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// The schemes under which the tree answers range queries by searches, for
// the listing's note.
inline std::string tracker_searching_range_names() {
  return tracker_names_where(
      [](const TrackerSchemeInfo& s) { return s.range_query == RangeQueryWalk::searches; });
}

// The schemes that run only on maps with restartable read phases, for the
// listing's note and the refusal.
inline std::string tracker_neutralised_names() {
  return tracker_names_where([](const TrackerSchemeInfo& s) { return s.neutralised; });
}

// The schemes with a fence choice, for the messages of the "fence" setting.
inline std::string tracker_fenced_names() {
  return tracker_names_where([](const TrackerSchemeInfo& s) { return s.fence_choice; });
}

// The machine-readable listing: a CSV header and one line per scheme. The
// columns are fixed; a new column goes at the end.
inline std::string tracker_schemes_csv() {
  std::string out =
      "name,number,per_pointer,fence_choice,stall,range_query,marked_chains,neutralised\n";
  for (const TrackerSchemeInfo& s : kTrackerSchemes) {
    out += std::string(s.name) + "," + std::to_string(static_cast<int>(s.type)) + "," +
           (s.per_pointer ? "yes" : "no") + "," + (s.fence_choice ? "yes" : "no") + "," +
           stall_hold_name(s.stall) + "," + range_query_walk_name(s.range_query) + "," +
           (s.marked_chains ? "yes" : "no") + "," + (s.neutralised ? "yes" : "no") + "\n";
  }
  return out;
}

// The rows' consistency, checked once at compile time: names and numbers
// are unique, every scheme with a fence choice protects per pointer (the
// fence orders a per-read announcement), every per-pointer scheme uses its
// slots, and no scheme that protects per pointer claims to keep marked
// chains safe (its validation is a re-read).
namespace tracker_schemes {
constexpr bool same_name(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}
constexpr bool rows_consistent() {
  for (std::size_t i = 0; i < kTrackerSchemes.size(); i++) {
    const TrackerSchemeInfo& s = kTrackerSchemes[i];
    if (s.fence_choice && !s.per_pointer) return false;
    if (s.per_pointer && s.marked_chains) return false;
    if (s.per_pointer && !s.uses_slots) return false;
    for (std::size_t j = i + 1; j < kTrackerSchemes.size(); j++) {
      if (same_name(s.name, kTrackerSchemes[j].name)) return false;
      if (s.type == kTrackerSchemes[j].type) return false;
    }
  }
  return true;
}
static_assert(rows_consistent(),
              "two scheme rows share a name or a number, a fence choice "
              "is given to a scheme that does not protect per pointer, or a "
              "per-pointer scheme is said not to use its slots or claims to "
              "keep marked chains safe");
}  // namespace tracker_schemes
