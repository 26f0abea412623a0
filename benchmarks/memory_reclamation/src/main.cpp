// reclaimbench: the memory-reclamation benchmark.
//
// Registers every map ("rideable") and every workload ("test mode") under a
// fixed index, lets the harness read the command line and run the selected
// test on the selected map, and prints the throughput. The registration order
// is the program's interface: -r and -m select by position, and -h lists the
// entries in this order.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

#include "CustomTests.hpp"
#include "HarnessUtils.hpp"
#include "LinkList.hpp"
#include "NatarajanTree.hpp"
#include "NatarajanTreeRC.hpp"
#include "NatarajanTreeRCSS.hpp"
#include "SortedUnorderedMap.hpp"
#include "SortedUnorderedMapRC.hpp"
#include "SortedUnorderedMapRCSS.hpp"
#include "TestConfig.hpp"
#include "orbel/internal/fwd_decl.hpp"
#include "orbel/internal/smr/acquire_retire.hpp"
#include "orbel/internal/smr/acquire_retire_ebr.hpp"
#include "orbel/internal/smr/acquire_retire_hyaline.hpp"
#include "orbel/internal/smr/acquire_retire_ibr.hpp"

GlobalTestConfig* gtc = nullptr;

// Registers the snapshot-pointer family of one map over the four managers of
// the reference-counting library, each with its matching guard.
template <template <class, class, template <class> class, class> class FactoryType>
void addRideableOptions(GlobalTestConfig* testConfig, std::string ds_name) {
  using namespace orbel;
  using namespace orbel::internal;
  testConfig->addRideableOption(new FactoryType<int, int, acquire_retire, empty_guard>(),
                                (ds_name + "RCHP").c_str());
  testConfig->addRideableOption(new FactoryType<int, int, acquire_retire_ebr, epoch_guard>(),
                                (ds_name + "RCEBR").c_str());
  testConfig->addRideableOption(new FactoryType<int, int, acquire_retire_ibr, epoch_guard>(),
                                (ds_name + "RCIBR").c_str());
  testConfig->addRideableOption(new FactoryType<int, int, acquire_retire_hyaline, hyaline_guard>(),
                                (ds_name + "RCHyaline").c_str());
}

namespace {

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
}

void registerTests(GlobalTestConfig* g) {
  struct Mode {
    const char* name;
    int gets, updates, rqs, range, prefill;
  };
  // An object-retire mode: shares of gets, updates and range queries, the key
  // range and the prefill.
  auto retire = [g](const Mode& mode) {
    g->addTestOption(
        new ObjRetireTest<int>(mode.gets, mode.updates, 0, mode.rqs, mode.range, mode.prefill),
        mode.name);
  };
  // Mode 0 is named for 20K keys but removes 4096.
  g->addTestOption(new SequentialRemoveTest(4096), "SequentialRemoveTest:prefill=20K");
  static const Mode kRetireModes[] = {
      {"ObjRetire:u50:range=200:prefill=100", 50, 50, 0, 200, 100},
      {"ObjRetire:u50:range=2000:prefill=1000", 50, 50, 0, 2000, 1000},
      {"ObjRetire:u50:range=200K:prefill=100K", 50, 50, 0, 200000, 100000},
      {"ObjRetire:u50:range=2M:prefill=1M", 50, 50, 0, 2000000, 1000000},
      {"ObjRetire:u50:range=20M:prefill=10M", 50, 50, 0, 20000000, 10000000},
      {"ObjRetire:u10:range=200:prefill=100", 90, 10, 0, 200, 100},
      {"ObjRetire:u10:range=2000:prefill=1000", 90, 10, 0, 2000, 1000},
      {"ObjRetire:u10:range=200K:prefill=100K", 90, 10, 0, 200000, 100000},
      {"ObjRetire:u10:range=2M:prefill=1M", 90, 10, 0, 2000000, 1000000},
      {"ObjRetire:u10:range=20M:prefill=10M", 90, 10, 0, 20000000, 10000000},
      {"ObjRetire:u1:range=200:prefill=100", 99, 1, 0, 200, 100},
      {"ObjRetire:u1:range=2000:prefill=1000", 99, 1, 0, 2000, 1000},
      {"ObjRetire:u1:range=200K:prefill=100K", 99, 1, 0, 200000, 100000},
      {"ObjRetire:u1:range=2M:prefill=1M", 99, 1, 0, 2000000, 1000000},
      {"ObjRetire:u1:range=20M:prefill=10M", 99, 1, 0, 20000000, 10000000},
      {"ObjRetire:u50:range=8192:prefill=4096", 50, 50, 0, 8192, 4096},
      {"ObjRetire:u10:range=8192:prefill=4096", 90, 10, 0, 8192, 4096},
      {"ObjRetire:u1:range=8192:prefill=4096", 99, 1, 0, 8192, 4096},
      {"ObjRetire:u50:range=200M:prefill=100M", 50, 50, 0, 200000000, 100000000},
      {"ObjRetire:u10:range=200M:prefill=100M", 90, 10, 0, 200000000, 100000000},
      {"ObjRetire:u1:range=200M:prefill=100M", 99, 1, 0, 200000000, 100000000},
  };
  for (const Mode& mode : kRetireModes) retire(mode);  // modes 1 .. 21
  g->addTestOption(new SequentialRemoveTest(0), "SequentialRemoveTest:prefill=0");
  g->addTestOption(new SequentialRemoveTest(1), "SequentialRemoveTest:prefill=1");
  static const Mode kRangeQueryModes[] = {
      {"ObjRetire:u50rq50:range=200K:prefill=100K", 0, 50, 50, 200000, 100000},
      {"ObjRetire:u50rq50:range=2M:prefill=1M", 0, 50, 50, 2000000, 1000000},
      {"ObjRetire:u50rq50:range=20M:prefill=10M", 0, 50, 50, 20000000, 10000000},
      {"ObjRetire:u50rq50:range=200M:prefill=100M", 0, 50, 50, 200000000, 100000000},
  };
  for (const Mode& mode : kRangeQueryModes) retire(mode);  // modes 24 .. 27
}

// What a prefilled key and a bucket of each rideable cost, by -r index,
// measured as the growth of the resident set per prefilled key (with memory
// locked) and rounded up: the tracker-based nodes carry the schemes' headers,
// the counted nodes their counts, and a tree key costs a leaf and an inner
// node. Each bucket head of a hash map sits in a 128-byte cell.
MapFootprint footprintOf(int rideable) {
  static const MapFootprint kFootprints[] = {
      {},                                                     // Unused
      {48, 128},                                              // SortedUnorderedMap
      {56, 128}, {56, 128}, {56, 128}, {56, 128}, {56, 128},  // SortedUnorderedMapRC*
      {48, 0},                                                // LinkList
      {56, 0},   {56, 0},   {56, 0},   {56, 0},   {56, 0},    // LinkedListRC, LinkListRC*
      {128, 0},                                               // NatarajanTree
      {168, 0},  {168, 0},  {168, 0},  {168, 0},  {168, 0},   // NatarajanTreeRC*
  };
  static_assert(std::size(kFootprints) == 19);
  if (rideable < 0 || rideable >= static_cast<int>(std::size(kFootprints))) return {};
  return kFootprints[rideable];
}

// Refuses the placeholder row before anything is built: it has no factory.
void refusePlaceholder(GlobalTestConfig* g) {
  if (g->rideableFactories[g->rideableType] != nullptr) return;
  fprintf(stderr,
          "Rideable %d (%s) is a placeholder without a data structure; choose a rideable from 1 "
          "to %d with -r (-h lists them).\n",
          g->rideableType, g->rideableNames[g->rideableType].c_str(),
          static_cast<int>(g->rideableFactories.size()) - 1);
  throw HarnessExit{kExitUsage};
}

void run(int argc, char** argv) {
  gtc = new GlobalTestConfig();
  registerRideables(gtc);
  registerTests(gtc);
  gtc->parseCommandLine(argc, argv);
  refusePlaceholder(gtc);
  if (auto* prefilled = dynamic_cast<PrefilledTest*>(gtc->test)) {
    prefilled->setFootprint(footprintOf(gtc->rideableType));
  }
  if (gtc->verbose) {
    printf("Testing:  %d threads for %lu seconds on %s with %s\n", gtc->actual_task_num,
           gtc->interval, gtc->getTestName().c_str(), gtc->getRideableName().c_str());
  }
  signal(SIGSEGV, faultHandler);
  gtc->runTest();
  // Whole operations per second first, then millions. The harness accepts
  // only intervals of at least one second.
  uint64_t per_second = static_cast<uint64_t>(gtc->total_operations.load()) / gtc->interval;
  printf("Throughput: %f Mop/s\n", static_cast<double>(per_second) / 1000000.0);
}

}  // namespace

int main(int argc, char** argv) {
  // Fatal errors end with status 1, refused options with 2, -h with 0.
  return runHarnessMain([&] { run(argc, argv); });
}
