// reclaimbench: the memory-reclamation benchmark.
//
// Registers every map ("rideable") and every workload ("test mode") under a
// fixed index, lets the harness read the command line and run the selected
// test on the selected map, and prints the throughput. The registration order
// is the program's interface: -r and -m select by position, and -h lists the
// entries in this order.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "BenchmarkMain.hpp"
#include "CustomTests.hpp"
#include "EllenTree.hpp"
#include "EllenTreeRCSS.hpp"
#include "FenceSetting.hpp"
#include "HarnessUtils.hpp"
#include "HarrisList.hpp"
#include "LinkList.hpp"
#include "MapConfig.hpp"
#include "MemoryTracker.hpp"
#include "NatarajanTree.hpp"
#include "NatarajanTreeRC.hpp"
#include "NatarajanTreeRCSS.hpp"
#include "SkipList.hpp"
#include "SlotFence.hpp"
#include "SortedUnorderedMap.hpp"
#include "SortedUnorderedMapRC.hpp"
#include "SortedUnorderedMapRCSS.hpp"
#include "StaticTracker.hpp"
#include "TestConfig.hpp"
#include "TrackerSchemes.hpp"

GlobalTestConfig* gtc = nullptr;

// Registers the snapshot-pointer family of one map over every manager of
// the reference-counting library (the rows of rc_maps::ManagerRows, in
// order), named by the manager's suffix; each map opens its manager's own
// guard.
template <template <class, class, template <class> class, class = void> class FactoryType,
          template <typename> class... Ms>
void addRideableOptionsOver(GlobalTestConfig* testConfig, const std::string& ds_name,
                            rc_maps::ManagerList<Ms...>*) {
  (testConfig->addRideableOption(new FactoryType<int, int, Ms>(),
                                 (ds_name + rc_maps::kManagerSuffix<Ms>).c_str()),
   ...);
}
template <template <class, class, template <class> class, class = void> class FactoryType>
void addRideableOptions(GlobalTestConfig* testConfig, const std::string& ds_name) {
  addRideableOptionsOver<FactoryType>(testConfig, ds_name,
                                      static_cast<rc_maps::ManagerRows*>(nullptr));
}

namespace {

// Whether the selected rideable's factory can build over the static front.
bool supportsStaticDispatch(GlobalTestConfig* g) {
  return dynamic_cast<StaticDispatchable*>(g->rideableFactories[g->rideableType]) != nullptr;
}

// The rideables with the static front, as "1 (A), 7 (B)", for messages.
std::string staticDispatchRideables(GlobalTestConfig* g) {
  std::string out;
  for (std::size_t i = 0; i < g->rideableFactories.size(); i++) {
    if (dynamic_cast<StaticDispatchable*>(g->rideableFactories[i]) == nullptr) continue;
    if (!out.empty()) out += ", ";
    out += std::to_string(i) + " (" + g->rideableNames[i] + ")";
  }
  return out;
}

// The dispatch the run's tracker-based map uses, for -v and the results
// file (refused values never get here).
std::string dispatchOf(GlobalTestConfig* g) {
  return tracker_dispatch_name(trackerDispatchFromConfig(g, g->getRideableName()));
}

void registerRideables(GlobalTestConfig* g) {
  g->addRideableOption(nullptr, "Unused");  // a placeholder: -r starts at 1
  g->addRideableOption(new SortedUnorderedMapFactory<int, int>(), "SortedUnorderedMap");
  g->addRideableOption(new SortedUnorderedMapRCFactory<int, int>(), "SortedUnorderedMapRC");
  addRideableOptions<SortedUnorderedMapRCSSFactory>(g, "SortedUnorderedMap");
  g->addRideableOption(new LinkListFactory<int, int>(), "LinkList");
  g->addRideableOption(new LinkListRCFactory<int, int>(), "LinkedListRC");
  addRideableOptions<LinkListRCSSFactory>(g, "LinkList");
  g->addRideableOption(new NatarajanTreeFactory<int, int>(), "NatarajanTree");
  g->addRideableOption(new NatarajanTreeRCFactory<int, int>(), "NatarajanTreeRC");
  addRideableOptions<NatarajanTreeRCSSFactory>(g, "NatarajanTree");
  g->addRideableOption(new SkipListFactory<int, int>(), "SkipList");
  g->addRideableOption(new EllenTreeFactory<int, int>(), "EllenTree");
  g->addRideableOption(new HarrisListFactory<int, int>(), "HarrisList");
  // placeholder: merged away
  for (int i = 0; i < 4; i++) {
    g->addRideableOption(nullptr, "Unused");
  }
  addRideableOptions<EllenTreeRCSSFactory>(g, "EllenTree");
  // The settings of the maps, checked even on a map that does not use them
  // (a counted map has no tracker, a tree no buckets).
  g->addSettingCheck("tracker", [g] { MemoryTracker<int>::type_of(g->getEnv("tracker")); });
  // The message of a map's own reading names the map: judged where unread.
  g->addSettingCheck(
      "buckets", [g] { bucketLayoutFromConfig(g, g->getRideableName().c_str()); }, false);
  // A bad dispatch value is refused by every map, "static" by a map without
  // the static front.
  g->addSettingCheck("dispatch", [g] {
    refuseStaticDispatchFor(g, g->getRideableName(), supportsStaticDispatch(g),
                            staticDispatchRideables(g));
  });
  // A bad fence value is refused before anything is built, by every map.
  g->addSettingCheck("fence",
                     [g] { refuseBadFenceValue(g->getRideableName(), g->getEnv("fence")); });
}

// What a prefilled key and a bucket of each rideable cost, by -r index,
// measured as the growth of the resident set per prefilled key (with memory
// locked) and rounded up: the tracker-based nodes carry the schemes' headers,
// the counted nodes their counts, and a tree key costs a leaf and an inner
// node, and a skip-list key one node with a tower of 16 links. A key of the
// counted Ellen et al. tree costs also most of an emptied info record, which
// its parent's Clean word keeps (the resident set grew 214 bytes per key from
// 100K to 1M prefilled keys, against 96 for the tracker version). Each bucket
// head of a hash map sits in a 128-byte cell.
MapFootprint footprintOf(int rideable) {
  static const MapFootprint kFootprints[] = {
      {},                                                     // Unused
      {48, 128},                                              // SortedUnorderedMap
      {56, 128}, {56, 128}, {56, 128}, {56, 128}, {56, 128},  // SortedUnorderedMapRC*
      {48, 0},                                                // LinkList
      {56, 0},   {56, 0},   {56, 0},   {56, 0},   {56, 0},    // LinkedListRC, LinkListRC*
      {128, 0},                                               // NatarajanTree
      {168, 0},  {168, 0},  {168, 0},  {168, 0},  {168, 0},   // NatarajanTreeRC*
      {160, 0},                                               // SkipList
      {136, 0},                                               // EllenTree
      {48, 0},                                                // HarrisList
      {},        {},        {},        {},                    // placeholder: merged away
      {288, 0},  {288, 0},  {288, 0},  {288, 0},              // EllenTreeRC*
  };
  static_assert(std::size(kFootprints) == 30);
  if (rideable < 0 || rideable >= static_cast<int>(std::size(kFootprints))) return {};
  return kFootprints[rideable];
}

// Printed after the listing of rideables and test modes (by -h, a call
// without arguments, or a refused option): what a reader of the range-query
// modes' results must know, and the trackers, from the table of schemes
// (TrackerSchemes.hpp). The sweep's figures and report say it too.
std::string listingNotes() {
  std::string notes =
      "Notes on test modes 24-27 (range queries, trees and the skip list only):\n"
      "  Under the trackers " +
      tracker_searching_range_names() +
      " the tracker-based trees\n"
      "  (NatarajanTree, EllenTree) answer a range query by successive searches from the\n"
      "  root, one per key returned, because a per-pointer scheme cannot keep\n"
      "  the outer levels of an in-order walk protected; every other scheme and\n"
      "  every counted tree walks the range in order. These modes therefore\n"
      "  compare different range-query algorithms across schemes, not only\n"
      "  their reclamation (at 4 threads and 512 keys Hazard falls from 0.52x\n"
      "  to 0.25x of RCU once range queries are added). The skip list (SkipList)\n"
      "  walks its bottom level under every scheme.\n"
      "Trackers of the tracker-based maps (-d tracker=NAME, default RCU;\n"
      "--list-schemes prints them as CSV):\n";
  for (const TrackerSchemeInfo& s : kTrackerSchemes) {
    std::string name = s.name;
    name.resize(std::max<std::size_t>(name.size(), 10), ' ');
    notes += "  " + name + " " + s.summary + "\n";
  }
  notes += "HarrisList (21) steps over chains of marked nodes, which only " +
           tracker_names_where([](const TrackerSchemeInfo& s) { return s.marked_chains; }) +
           "\n  keep safe (the marked_chains column of --list-schemes); it refuses the others.\n";
  return notes;
}

}  // namespace

#if defined(ORBEL_ASAN)
// LeakSanitizer's suppressions, built into the AddressSanitizer build of the
// program so that its successful runs exit 0. The maps' destructors free
// nothing on purpose (a run ends with the process, and freeing millions of
// nodes would only slow its exit), so everything a map allocated -- the map
// object, its buckets, its nodes, and what its reclamation scheme queued for
// it -- is still held at exit. Each pattern names a map's own functions, one
// of which is on the stack of every such allocation; a leak from anywhere
// else (the harness, the workloads, the schemes outside a map's call) is
// still reported and fails the run.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:SortedUnorderedMap\n"  // with the counted variants and the factories
         "leak:LinkList\n"
         "leak:NatarajanTree\n"
         "leak:SkipList\n"
         "leak:EllenTree\n"
         "leak:HarrisList\n";
}
// Without the table of suppressions used, a successful run's standard error
// is the release build's.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

int main(int argc, char** argv) {
  // The machine-readable table of schemes, for the scripts: alone on the
  // command line, it prints and exits (0, or 1 if standard output fails).
  if (argc == 2 && std::strcmp(argv[1], "--list-schemes") == 0) {
    const std::string csv = tracker_schemes_csv();
    if (std::fwrite(csv.data(), 1, csv.size(), stdout) != csv.size() || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "reclaimbench: cannot write the list of schemes to standard output\n");
      return 1;
    }
    return 0;
  }
  // Fatal errors end with status 1, refused options with 2, -h with 0.
  const std::string notes = listingNotes();
  return runBenchmarkMain(argc, argv, registerRideables, footprintOf, notes.c_str(), dispatchOf);
}
