// reclaimbench: the memory-reclamation benchmark.
//
// Registers every map ("rideable", MapRegistry.hpp) and every workload
// ("test mode") under a fixed index, lets the harness read the command line
// and run the selected test on the selected map, and prints the throughput.
#include <cstdio>
#include <cstring>
#include <string>

#include "BenchmarkMain.hpp"
#include "MapRegistry.hpp"
#include "SlotFence.hpp"
#include "TestConfig.hpp"
#include "TrackerSchemes.hpp"

GlobalTestConfig* gtc = nullptr;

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

// Writes a listing to standard output: 0, or 1 with a message if it fails.
static int printTable(const std::string& csv, const char* what) {
  if (std::fwrite(csv.data(), 1, csv.size(), stdout) != csv.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "reclaimbench: cannot write %s to standard output\n", what);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  // The machine-readable tables of schemes, for the scripts: alone on the
  // command line, each prints and exits (0, or 1 if standard output fails).
  if (argc == 2 && std::strcmp(argv[1], "--list-schemes") == 0) {
    return printTable(tracker_schemes_csv(), "the list of schemes");
  }
  if (argc == 2 && std::strcmp(argv[1], "--list-counted") == 0) {
    return printTable(rc_maps::counted_schemes_csv(), "the list of counted schemes");
  }
  // Fatal errors end with status 1, refused options with 2, -h with 0.
  const std::string notes = listingNotes();
  return runBenchmarkMain(argc, argv, registerRideables, footprintOf, notes.c_str(), dispatchOf);
}
