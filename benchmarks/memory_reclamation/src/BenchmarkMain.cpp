// The workload table and the run shared by the benchmark programs.
#include "BenchmarkMain.hpp"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BuildInfo.hpp"
#include "HarnessUtils.hpp"

void registerBenchmarkTests(GlobalTestConfig* g) {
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

namespace {

// Parses the command line; notes, when given, follow the listing of
// rideables and test modes wherever the harness prints it.
void parseWithNotes(GlobalTestConfig* g, int argc, char** argv, const char* notes) {
  try {
    g->parseCommandLine(argc, argv);
  } catch (const HarnessExit&) {
    // Only the listing throws HarnessExit from the parser (-h, no
    // arguments, a refused option, each after printing the listing).
    if (notes != nullptr) fputs(notes, stderr);
    throw;
  }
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

// Refuses, before anything is built or prefilled, a run that launches more
// threads than the selected rideable can take at once: -t workers and the
// launch's extra thread all use the map (the prefill's helper threads run
// before them and stay within the capacity on their own).
void refuseThreadsBeyondCapacity(GlobalTestConfig* g) {
  const long long capacity = g->rideableFactories[g->rideableType]->threadCapacity();
  const long long threads = static_cast<long long>(g->actual_task_num) + 1;
  if (capacity <= 0 || threads <= capacity) return;
  const char* given = std::getenv("NUM_THREADS");
  const std::string source = given != nullptr
                                 ? std::string("NUM_THREADS=") + given + ", plus one"
                                 : "NUM_THREADS is not set: the hardware threads, plus one";
  const std::string msg =
      "Rideable " + std::to_string(g->rideableType) + " (" + g->getRideableName() +
      ") uses the reference-counting library, whose thread capacity is " +
      std::to_string(capacity) + " (" + source + "), but -t " + std::to_string(g->actual_task_num) +
      " launches " + std::to_string(threads) +
      " threads (the workers and the extra monitoring thread); set NUM_THREADS to at least " +
      std::to_string(g->actual_task_num) + ", or choose -t " + std::to_string(capacity - 1) +
      " or fewer.";
  errexit(msg.c_str());
}

void run(int argc, char** argv, void (*registerRideables)(GlobalTestConfig*),
         MapFootprint (*footprintOf)(int), const char* listingNotes,
         std::string (*dispatchOf)(GlobalTestConfig*)) {
  gtc = new GlobalTestConfig();
  registerRideables(gtc);
  registerBenchmarkTests(gtc);
  PrefilledTest::addSettingChecks(gtc);
  parseWithNotes(gtc, argc, argv, listingNotes);
  refusePlaceholder(gtc);
  refuseThreadsBeyondCapacity(gtc);
  if (auto* prefilled = dynamic_cast<PrefilledTest*>(gtc->test)) {
    MapFootprint footprint = footprintOf(gtc->rideableType);
    // Compact bucket heads take a link's 8 bytes instead of a 128-byte cell
    // (an unknown "buckets" value is refused when the map is built).
    if (footprint.bytes_per_bucket > 0 && gtc->getEnv("buckets") == "compact") {
      footprint.bytes_per_bucket = 8;
    }
    prefilled->setFootprint(footprint);
  }
  // Recorded before the test's init, which refuses a results file whose
  // header lacks the column.
  const std::string dispatch = dispatchOf != nullptr ? dispatchOf(gtc) : std::string();
  if (dispatchOf != nullptr) gtc->recorder->reportGlobalInfo("dispatch", dispatch);
  if (gtc->verbose) {
    printf("Testing:  %d threads for %lu seconds on %s with %s\n", gtc->actual_task_num,
           gtc->interval, gtc->getTestName().c_str(), gtc->getRideableName().c_str());
    // Where the numbers come from: the build, the machine and the units used.
    printf("Compiler: %s\nBuild type: %s\nCompile flags: %s\n", buildCompiler(), buildType(),
           buildFlags());
    printf("Topology: %s\nCPU set: %s\n", gtc->describeTopology().c_str(),
           gtc->describeUnits().c_str());
    if (dispatchOf != nullptr) printf("Dispatch: %s\n", dispatch.c_str());
  }
  signal(SIGSEGV, faultHandler);
  gtc->runTest();
  // Whole operations per second first, then millions. The harness accepts
  // only intervals of at least one second.
  uint64_t per_second = static_cast<uint64_t>(gtc->total_operations.load()) / gtc->interval;
  printf("Throughput: %f Mop/s\n", static_cast<double>(per_second) / 1000000.0);
  gtc->failIfResultsUnwritten();
}

}  // namespace

int runBenchmarkMain(int argc, char** argv, void (*registerRideables)(GlobalTestConfig*),
                     MapFootprint (*footprintOf)(int), const char* listingNotes,
                     std::string (*dispatchOf)(GlobalTestConfig*)) {
  return runHarnessMain(
      [&] { run(argc, argv, registerRideables, footprintOf, listingNotes, dispatchOf); });
}
