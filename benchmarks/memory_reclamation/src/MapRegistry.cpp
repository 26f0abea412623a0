// reclaimbench's maps ("rideables"): their registration under fixed -r
// indices, what a key of each costs, the notes printed after the listing,
// and how a run's map reaches its tracker.
#include "MapRegistry.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "FenceSetting.hpp"
#include "MapConfig.hpp"
#include "MemoryTracker.hpp"
#include "StaticTracker.hpp"
#include "TrackerSchemes.hpp"
#include "registry/AddRideables.hpp"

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

}  // namespace

// The dispatch the run's tracker-based map uses, for -v and the results
// file (refused values never get here).
std::string dispatchOf(GlobalTestConfig* g) {
  return tracker_dispatch_name(trackerDispatchFromConfig(g, g->getRideableName()));
}

void registerRideables(GlobalTestConfig* g) {
  g->addRideableOption(nullptr, "Unused");  // a placeholder: -r starts at 1
  map_registry::addHashMapsAndLists(g);
  map_registry::addNatarajanTrees(g);
  map_registry::addOrderedMaps(g);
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
      {176, 0},  {176, 0},  {176, 0},  {176, 0},              // SkipListRC*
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
      "  walks its bottom level under every scheme, and so do its counted\n"
      "  versions (SkipListRCHP ... RCHyaline), which step over marked nodes.\n"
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
