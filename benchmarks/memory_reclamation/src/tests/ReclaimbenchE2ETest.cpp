// End-to-end runs of the built reclaimbench: the -h listing, the selection by
// -r and -m, the output lines of a run and their arithmetic, the results
// file, the -d overrides, every refused input, a short run of every rideable
// (and of the tracker-based ones under every tracker), and the workload's
// options (the series file, stalled workers, Zipfian keys).
//
// Each run is its own test case so that ctest -j spreads them; the runs are
// about one second long and keep their prefills small.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"

#ifndef RECLAIMBENCH_PATH
#error "RECLAIMBENCH_PATH must name the reclaimbench program"
#endif
#ifndef NO_MEMBARRIER_PATH
#error "NO_MEMBARRIER_PATH must name the wrapper that takes membarrier away"
#endif

// Whether this build (and so the program it tests) runs under
// ThreadSanitizer, where the asymmetric fence is replaced by the symmetric one.
#if defined(__SANITIZE_THREAD__)
#define E2E_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define E2E_UNDER_TSAN 1
#endif
#endif
#ifndef E2E_UNDER_TSAN
#define E2E_UNDER_TSAN 0
#endif

namespace {

using e2e::contains;
using e2e::describe;
using e2e::lines;
using e2e::numberAfter;
using e2e::readFile;
using e2e::RunResult;
using e2e::TempDir;

// A run of reclaimbench. Its environment: this process's, with room for the
// runs' threads in the reference-counting library (a run with -t 4 needs 6
// thread slots, more than a 2-core machine gives by default) and, in
// AddressSanitizer builds, with leak checks: the program suppresses the
// leaks of the maps, which are never freed by design, so any other leak
// fails the run. stdoutPath, when not empty, receives the run's standard
// output; wrapper, when not empty, is a program that runs reclaimbench with
// the arguments that follow it (no_membarrier).
RunResult runReclaimbench(const std::vector<std::string>& args, const std::string& stdoutPath = "",
                          const std::string& wrapper = "") {
  const char* asan = std::getenv("ASAN_OPTIONS");
  e2e::RunOptions options;
  options.stdoutPath = stdoutPath;
  options.env["NUM_THREADS"] = "16";
  // A later option overrides an earlier one.
  options.env["ASAN_OPTIONS"] =
      std::string(asan != nullptr ? asan : "quarantine_size_mb=1024") + ":detect_leaks=1";
  // A run of about a second that has not ended after this long hangs.
  options.limit = std::chrono::seconds(90);
  if (wrapper.empty()) return e2e::runProgram(RECLAIMBENCH_PATH, args, options);
  std::vector<std::string> wrapped{RECLAIMBENCH_PATH};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return e2e::runProgram(wrapper, wrapped, options);
}

// runReclaimbench with the child confined to one processing unit: a spawned
// process inherits the calling thread's CPU affinity, which is set for the
// run and put back afterwards.
RunResult runReclaimbenchOn(int cpu, const std::vector<std::string>& args) {
  cpu_set_t saved, one;
  if (sched_getaffinity(0, sizeof saved, &saved) != 0) {
    ADD_FAILURE() << "sched_getaffinity failed";
    return {};
  }
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) {
    ADD_FAILURE() << "cannot confine this thread to unit " << cpu;
    return {};
  }
  RunResult r = runReclaimbench(args);
  sched_setaffinity(0, sizeof saved, &saved);
  return r;
}

// A CSV line split at its commas (the benchmark's columns hold no comma).
std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string field;
  while (std::getline(ss, field, ',')) out.push_back(field);
  if (!line.empty() && line.back() == ',') out.push_back("");
  return out;
}

// The last data row of a results file, by column name.
std::map<std::string, std::string> lastRow(const std::string& csv) {
  std::vector<std::string> ls = lines(csv);
  std::map<std::string, std::string> row;
  if (ls.size() < 2) return row;
  std::vector<std::string> header = csvFields(ls.front());
  std::vector<std::string> data = csvFields(ls.back());
  for (size_t i = 0; i < header.size() && i < data.size(); i++) row[header[i]] = data[i];
  return row;
}

const char* const kRideables[] = {
    "Unused",
    "SortedUnorderedMap",
    "SortedUnorderedMapRC",
    "SortedUnorderedMapRCHP",
    "SortedUnorderedMapRCEBR",
    "SortedUnorderedMapRCIBR",
    "SortedUnorderedMapRCHyaline",
    "LinkList",
    "LinkedListRC",
    "LinkListRCHP",
    "LinkListRCEBR",
    "LinkListRCIBR",
    "LinkListRCHyaline",
    "NatarajanTree",
    "NatarajanTreeRC",
    "NatarajanTreeRCHP",
    "NatarajanTreeRCEBR",
    "NatarajanTreeRCIBR",
    "NatarajanTreeRCHyaline",
    "SkipList",
    "EllenTree",
    "HarrisList",
    "SkipListRCHP",
    "SkipListRCEBR",
    "SkipListRCIBR",
    "SkipListRCHyaline",
    "EllenTreeRCHP",
    "EllenTreeRCEBR",
    "EllenTreeRCIBR",
    "EllenTreeRCHyaline",
};

// The Ellen et al. tree, and Harris's list, whose trackers are limited to
// those that let a reader walk chains of marked nodes.
constexpr int kEllenTree = 20;
constexpr int kHarrisList = 21;
// The counted skip list over the four managers.
constexpr int kSkipListRCFirst = 22;
constexpr int kSkipListRCLast = 25;
// The counted Ellen et al. tree over the four managers.
constexpr int kEllenTreeRCFirst = 26;
constexpr int kEllenTreeRCLast = 29;

const char* const kTestModes[] = {
    "SequentialRemoveTest:prefill=20K",
    "ObjRetire:u50:range=200:prefill=100",
    "ObjRetire:u50:range=2000:prefill=1000",
    "ObjRetire:u50:range=200K:prefill=100K",
    "ObjRetire:u50:range=2M:prefill=1M",
    "ObjRetire:u50:range=20M:prefill=10M",
    "ObjRetire:u10:range=200:prefill=100",
    "ObjRetire:u10:range=2000:prefill=1000",
    "ObjRetire:u10:range=200K:prefill=100K",
    "ObjRetire:u10:range=2M:prefill=1M",
    "ObjRetire:u10:range=20M:prefill=10M",
    "ObjRetire:u1:range=200:prefill=100",
    "ObjRetire:u1:range=2000:prefill=1000",
    "ObjRetire:u1:range=200K:prefill=100K",
    "ObjRetire:u1:range=2M:prefill=1M",
    "ObjRetire:u1:range=20M:prefill=10M",
    "ObjRetire:u50:range=8192:prefill=4096",
    "ObjRetire:u10:range=8192:prefill=4096",
    "ObjRetire:u1:range=8192:prefill=4096",
    "ObjRetire:u50:range=200M:prefill=100M",
    "ObjRetire:u10:range=200M:prefill=100M",
    "ObjRetire:u1:range=200M:prefill=100M",
    "SequentialRemoveTest:prefill=0",
    "SequentialRemoveTest:prefill=1",
    "ObjRetire:u50rq50:range=200K:prefill=100K",
    "ObjRetire:u50rq50:range=2M:prefill=1M",
    "ObjRetire:u50rq50:range=20M:prefill=10M",
    "ObjRetire:u50rq50:range=200M:prefill=100M",
};

// ---------------------------------------------------------------------------
// The listing

std::string expectedListing() {
  std::string text = std::string("usage: ") + RECLAIMBENCH_PATH +
                     " [-m <test_mode>] [-r <rideable_test_object>] [-a single|dfs|default] "
                     "[-i <interval>] [-t <num_threads>] [-o <output_csv_file>] [-w "
                     "<warm_up_MBs>] [-d <env_variable>=<value>] [-z] [-v] [-h]\n";
  int i = 0;
  for (const char* name : kRideables)
    text += "Rideable " + std::to_string(i++) + " : " + name + "\n";
  i = 0;
  for (const char* name : kTestModes) {
    text += "Test Mode " + std::to_string(i++) + " : " + name + "\n";
  }
  return text;
}

std::string searchingTrackersPhrase();

// The listing's lines exactly, then the notes on the range-query modes: the
// tracker-based tree answers them differently under the per-pointer schemes
// (named as the program's table of trackers lists them).
void expectListingWithNotes(const std::string& err) {
  const std::string listing = expectedListing();
  ASSERT_EQ(err.substr(0, listing.size()), listing);
  const std::string notes = err.substr(listing.size());
  EXPECT_EQ(notes.rfind("Notes on test modes 24-27", 0), 0u) << notes;
  for (const std::string& says :
       {searchingTrackersPhrase(), std::string("successive searches from the"),
        std::string("compare different range-query algorithms")}) {
    EXPECT_NE(notes.find(says), std::string::npos) << says << " missing from:\n" << notes;
  }
}

TEST(ReclaimbenchListing, HelpListsEveryRideableAndTestModeInOrder) {
  static_assert(std::size(kRideables) == 30);
  static_assert(std::size(kTestModes) == 28);
  RunResult r = runReclaimbench({"-h"});
  EXPECT_EQ(r.status, 0);
  expectListingWithNotes(r.err);
  EXPECT_EQ(r.out, "") << "the registered modes add up to 100% and print no warning";
}

TEST(ReclaimbenchListing, NoArgumentsPrintsTheListingAndItsNotes) {
  RunResult r = runReclaimbench({});
  EXPECT_EQ(r.status, 0);
  expectListingWithNotes(r.err);
  EXPECT_EQ(r.out, "");
}

TEST(ReclaimbenchListing, RefusedOptionPrintsTheListingAndItsNotes) {
  RunResult r = runReclaimbench({"-r", "99"});
  EXPECT_EQ(r.status, 2);
  const std::string first = "Invalid rideable (-r) option.\n";
  ASSERT_EQ(r.err.substr(0, first.size()), first);
  expectListingWithNotes(r.err.substr(first.size()));
}

// ---------------------------------------------------------------------------
// The fence setting of the tracker-based maps

struct FenceRun {
  std::string label;
  std::vector<std::string> args;
  bool without_membarrier;  // run through no_membarrier
  int status;
  std::string message;  // on standard error; empty: nothing about the fence
};

void PrintTo(const FenceRun& c, std::ostream* os) { *os << c.label; }

std::string tsanNote(const std::string& who) {
  return who +
         ": fence=asymmetric runs the symmetric fence under ThreadSanitizer, which cannot see "
         "the membarrier system call.";
}

std::string withoutMembarrier(const std::string& who) {
  return who +
         ": the setting \"fence=asymmetric\" cannot be used: "
         "membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) is unavailable: Function not implemented.";
}

const std::string kIgnored =
    ": ignores the setting \"fence\" (only the trackers Hazard, HazardOpt and HE and the "
    "counted maps over announcement slots have a fence on every read).";

// The tracker-based tree under a per-pointer tracker and under RCU, the
// counted tree over announcement slots (15) and over epochs (16).
const FenceRun kFenceRuns[] = {
    {"HazardAsymmetric",
     {"-r", "13", "-d", "tracker=Hazard", "-d", "fence=asymmetric"},
     false,
     0,
     E2E_UNDER_TSAN ? tsanNote("tracker \"Hazard\"") : ""},
    {"RcuIgnoresTheSetting",
     {"-r", "13", "-d", "tracker=RCU", "-d", "fence=asymmetric"},
     false,
     0,
     "tracker \"RCU\"" + kIgnored},
    {"SlotsAsymmetric",
     {"-r", "15", "-d", "fence=asymmetric"},
     false,
     0,
     E2E_UNDER_TSAN ? tsanNote("NatarajanTreeRCHP") : ""},
    {"EpochsIgnoreTheSetting",
     {"-r", "16", "-d", "fence=asymmetric"},
     false,
     0,
     "NatarajanTreeRCEBR" + kIgnored},
    // No silent fallback: without the system call the run stops before its
    // prefill. Under ThreadSanitizer the call is never asked for.
    {"HazardAsymmetricWithoutMembarrier",
     {"-r", "13", "-d", "tracker=Hazard", "-d", "fence=asymmetric"},
     true,
     E2E_UNDER_TSAN ? 0 : 1,
     E2E_UNDER_TSAN ? tsanNote("tracker \"Hazard\"") : withoutMembarrier("tracker \"Hazard\"")},
    {"SlotsAsymmetricWithoutMembarrier",
     {"-r", "15", "-d", "fence=asymmetric"},
     true,
     E2E_UNDER_TSAN ? 0 : 1,
     E2E_UNDER_TSAN ? tsanNote("NatarajanTreeRCHP") : withoutMembarrier("NatarajanTreeRCHP")},
    {"SkipListSlotsAsymmetric",
     {"-r", "22", "-d", "fence=asymmetric"},
     false,
     0,
     E2E_UNDER_TSAN ? tsanNote("SkipListRCHP") : ""},
    {"SkipListEpochsIgnoreTheSetting",
     {"-r", "23", "-d", "fence=asymmetric"},
     false,
     0,
     "SkipListRCEBR" + kIgnored},
};

class ReclaimbenchFence : public testing::TestWithParam<FenceRun> {};

TEST_P(ReclaimbenchFence, RunsOrStopsWithItsMessage) {
  const FenceRun& c = GetParam();
  std::vector<std::string> args{"-m", "16", "-t", "2", "-i", "1"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = runReclaimbench(args, "", c.without_membarrier ? NO_MEMBARRIER_PATH : "");
  EXPECT_EQ(r.status, c.status) << describe(r);
  if (c.message.empty()) {
    EXPECT_FALSE(contains(r.err, "fence")) << describe(r);
  } else {
    EXPECT_TRUE(contains(r.err, c.message + "\n")) << describe(r);
  }
  EXPECT_EQ(contains(r.out, "Prefilled"), c.status == 0) << describe(r);
  EXPECT_EQ(contains(r.out, "Throughput"), c.status == 0) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Reclaimbench, ReclaimbenchFence, testing::ValuesIn(kFenceRuns),
                         [](const testing::TestParamInfo<FenceRun>& info) {
                           return info.param.label;
                         });

// ---------------------------------------------------------------------------
// Short runs: every rideable, and the tracker-based ones under every tracker

struct ShortRun {
  std::string label;
  std::vector<std::string> args;
  int rideable;
  int mode;
  int prefilled;
};

void PrintTo(const ShortRun& c, std::ostream* os) { *os << c.label; }

// The rows of the program's own table of trackers (--list-schemes), each
// split at its commas; a program that cannot list them stops the test
// binary with a message.
std::vector<std::vector<std::string>> listedSchemeRows() {
  std::vector<std::vector<std::string>> rows;
  std::FILE* p = popen((std::string(RECLAIMBENCH_PATH) + " --list-schemes").c_str(), "r");
  if (p != nullptr) {
    char line[256];
    bool header = true;
    while (std::fgets(line, sizeof line, p) != nullptr) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      std::vector<std::string> fields;
      std::stringstream in(l);
      for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
      if (header) {
        header = false;
        if (fields.empty() || fields[0] != "name") break;
        rows.push_back(fields);
        continue;
      }
      rows.push_back(fields);
    }
    if (pclose(p) != 0) rows.clear();
  }
  if (rows.size() < 2) {
    std::fprintf(stderr, "%s --list-schemes did not list the trackers\n", RECLAIMBENCH_PATH);
    std::exit(1);
  }
  rows.erase(rows.begin());  // the header
  return rows;
}

// The index of a column of the program's table of trackers, by its name in
// the header; a listing without it stops the test binary with a message.
size_t listedColumn(const std::string& name) {
  std::FILE* p = popen((std::string(RECLAIMBENCH_PATH) + " --list-schemes").c_str(), "r");
  std::string header;
  if (p != nullptr) {
    char line[256];
    if (std::fgets(line, sizeof line, p) != nullptr) header = line;
    while (std::fgets(line, sizeof line, p) != nullptr) {
    }
    pclose(p);
  }
  if (!header.empty() && header.back() == '\n') header.pop_back();
  std::stringstream in(header);
  size_t i = 0;
  for (std::string f; std::getline(in, f, ','); i++) {
    if (f == name) return i;
  }
  std::fprintf(stderr, "%s --list-schemes has no column %s\n", RECLAIMBENCH_PATH, name.c_str());
  std::exit(1);
}

// A row of the program's own table of schemes: its name and whether a
// reader may walk chains of marked nodes under it, and whether it restarts
// readers by a signal.
struct ListedScheme {
  std::string name;
  bool marked_chains;
  bool neutralised;
};

std::vector<ListedScheme> listedSchemes() {
  std::vector<ListedScheme> schemes;
  const size_t marked = listedColumn("marked_chains");
  const size_t neutralised = listedColumn("neutralised");
  for (const auto& row : listedSchemeRows()) {
    schemes.push_back({row.at(0), row.at(marked) == "yes", row.at(neutralised) == "yes"});
  }
  return schemes;
}

// The tracker names, read when the tests are listed.
std::vector<std::string> listedTrackers() {
  std::vector<std::string> names;
  for (const auto& row : listedSchemeRows()) names.push_back(row.at(0));
  return names;
}

// The trackers under which the tree answers range queries by searches (the
// listing's sixth column), as the notes name them: "A, B and C".
std::string searchingTrackersPhrase() {
  std::vector<std::string> names;
  for (const auto& row : listedSchemeRows()) {
    if (row.size() > 5 && row[5] == "searches") names.push_back(row[0]);
  }
  std::string out;
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// Whether this build runs the short runs' full matrix (every tracker on
// every tracker map, every compact-head map). A sanitizer build runs a
// rotation instead: each tracker once, on the maps in turn, so that every
// tracker and every map still runs under the sanitizer; a run there costs
// five times a release run, and the typed suites already run every scheme
// on every map under both sanitizers.
#if defined(ORBEL_SANITIZER_BUILD)
constexpr bool kFullMatrix = false;
#else
constexpr bool kFullMatrix = true;
#endif

std::vector<ShortRun> shortRuns() {
  std::vector<ShortRun> runs;
  // Lists run the smallest mode; hash maps and trees the 4096-key mode.
  for (int r = 1; r <= 19; r++) {
    int mode = (r >= 7 && r <= 12) ? 1 : 16;
    runs.push_back({kRideables[r], {}, r, mode, mode == 1 ? 100 : 4096});
  }
  const std::vector<std::string> trackers = listedTrackers();
  // The hash maps and lists with compact bucket heads.
  for (int r = 1; r <= 12; r++) {
    if (!kFullMatrix && r != 1 && r != 7) continue;
    int mode = (r >= 7 && r <= 12) ? 1 : 16;
    runs.push_back({std::string(kRideables[r]) + "_compact",
                    {"-d", "buckets=compact"},
                    r,
                    mode,
                    mode == 1 ? 100 : 4096});
  }
  // The Ellen tree, by default and in the range-query mode.
  runs.push_back({kRideables[kEllenTree], {}, kEllenTree, 16, 4096});
  runs.push_back({std::string(kRideables[kEllenTree]) + "_mode24",
                  {"-d", "prefill=1000"},
                  kEllenTree,
                  24,
                  1000});
  const int tracker_maps[] = {1, 7, 13, 19, kEllenTree};
  const int map_count = static_cast<int>(std::size(tracker_maps));
  for (int m = 0; m < map_count; m++) {
    const int r = tracker_maps[m];
    for (size_t t = 0; t < trackers.size(); t++) {
      if (!kFullMatrix && static_cast<int>(t % map_count) != m) continue;
      const std::string& tracker = trackers[t];
      int mode = r == 7 ? 1 : 16;
      runs.push_back({std::string(kRideables[r]) + "_" + tracker,
                      {"-d", std::string("tracker=") + tracker},
                      r,
                      mode,
                      mode == 1 ? 100 : 4096});
    }
  }
  // Harris's list under its default tracker and every tracker that accepts
  // it (the others are refused: HarrisListRefusal); the rotation takes the
  // first that is not the default.
  runs.push_back({kRideables[kHarrisList], {}, kHarrisList, 1, 100});
  int harris_runs = 0;
  for (const ListedScheme& s : listedSchemes()) {
    if (!s.marked_chains || s.name == "RCU") continue;
    if (!kFullMatrix && harris_runs > 0) break;
    harris_runs++;
    runs.push_back({std::string(kRideables[kHarrisList]) + "_" + s.name,
                    {"-d", "tracker=" + s.name},
                    kHarrisList,
                    16,
                    4096});
  }
  // The counted skip list over every manager, and in the range-query mode.
  for (int r = kSkipListRCFirst; r <= kSkipListRCLast; r++) {
    runs.push_back({kRideables[r], {}, r, 16, 4096});
  }
  runs.push_back({std::string(kRideables[kSkipListRCFirst]) + "_mode24",
                  {"-d", "prefill=1000"},
                  kSkipListRCFirst,
                  24,
                  1000});
  // The counted Ellen et al. tree over each manager, and in the range-query
  // mode over the slot manager.
  for (int r = kEllenTreeRCFirst; r <= kEllenTreeRCLast; r++) {
    runs.push_back({kRideables[r], {}, r, 16, 4096});
  }
  runs.push_back({std::string(kRideables[kEllenTreeRCFirst]) + "_mode24",
                  {"-d", "prefill=1000"},
                  kEllenTreeRCFirst,
                  24,
                  1000});
  return runs;
}

class ReclaimbenchShortRun : public testing::TestWithParam<ShortRun> {};

TEST_P(ReclaimbenchShortRun, ExitsCleanlyWithThroughputAndAllocatedNodes) {
  const ShortRun& c = GetParam();
  TempDir dir;
  const std::string csv = dir.file("results.csv");
  std::vector<std::string> args{"-r", std::to_string(c.rideable),
                                "-m", std::to_string(c.mode),
                                "-t", "4",
                                "-i", "1",
                                "-v", "-o",
                                csv};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = runReclaimbench(args);
  // Only the hash map's and the list's operations can be restarted: a
  // scheme that restarts readers is refused on the other maps before the
  // prefill, as NeutralisingTrackerOnTheTree checks by name; every other run
  // must succeed.
  const std::string restart_refusal =
      "restarts an operation's read phase by a signal, and this structure's operations cannot "
      "be restarted";
  if (c.rideable != 1 && c.rideable != 7 && r.status == 1 && contains(r.err, restart_refusal)) {
    EXPECT_FALSE(contains(r.out, "Prefilled")) << describe(r);
    GTEST_SKIP() << kRideables[c.rideable] << " refuses this scheme: " << r.err;
  }
  ASSERT_EQ(r.status, 0) << describe(r);
  std::string testing_line = std::string("Testing:  4 threads for 1 seconds on ") +
                             kTestModes[c.mode] + " with " + kRideables[c.rideable] + "\n";
  EXPECT_TRUE(contains(r.out, testing_line)) << describe(r);
  EXPECT_TRUE(contains(r.out, "Prefilled " + std::to_string(c.prefilled) + "\n")) << describe(r);
  EXPECT_TRUE(contains(r.out, "Elapsed time: ")) << describe(r);
  double avg = numberAfter(r.out, "Average allocated nodes: ");
  EXPECT_TRUE(std::isfinite(avg) && avg > 0) << describe(r);
  double throughput = numberAfter(r.out, "Throughput: ");
  EXPECT_TRUE(std::isfinite(throughput) && throughput > 0) << describe(r);
  EXPECT_TRUE(contains(r.out, " Mop/s\n")) << describe(r);
  // The lines come in the order of a run: the announcement, the prefill, the
  // harness's elapsed time, the monitor's average, the throughput last.
  size_t t = r.out.find("Testing:"), p = r.out.find("Prefilled"), e = r.out.find("Elapsed time"),
         a = r.out.find("Average allocated"), th = r.out.find("Throughput");
  EXPECT_TRUE(t < p && p < e && e < a && a < th) << describe(r);
  EXPECT_EQ(r.out.find("Throughput"), r.out.rfind("\n", r.out.size() - 2) + 1) << describe(r);
  std::map<std::string, std::string> row = lastRow(readFile(csv));
  EXPECT_EQ(row["rideable"], kRideables[c.rideable]);
  EXPECT_EQ(row["test"], kTestModes[c.mode]);
  if (!c.args.empty()) {
    EXPECT_EQ(row["environment"], c.args[1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Reclaimbench, ReclaimbenchShortRun, testing::ValuesIn(shortRuns()),
                         [](const testing::TestParamInfo<ShortRun>& info) {
                           return info.param.label;
                         });

// Harris's list under every tracker that cannot keep a walk over marked
// nodes safe: refused before the prefill, naming the tracker and the reason
// (a tracker that restarts readers is refused first for that: the list's
// read phases cannot restart).
std::vector<std::string> trackersRefusingMarkedChains() {
  std::vector<std::string> names;
  for (const ListedScheme& s : listedSchemes()) {
    if (!s.marked_chains && !s.neutralised) names.push_back(s.name);
  }
  return names;
}

class HarrisListRefusal : public testing::TestWithParam<std::string> {};

TEST_P(HarrisListRefusal, NamesTheTrackerAndTheReason) {
  const std::string& tracker = GetParam();
  RunResult r = runReclaimbench({"-r", std::to_string(kHarrisList), "-m", "1", "-t", "2", "-i", "1",
                                 "-d", "tracker=" + tracker});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "HarrisList: the tracker " + tracker +
                                  " cannot be used: its readers cannot walk chains of marked "
                                  "nodes safely"))
      << describe(r);
  EXPECT_TRUE(contains(r.err, "choose one of NIL, RCU")) << describe(r);
  EXPECT_FALSE(contains(r.out, "Prefilled")) << describe(r);
  EXPECT_FALSE(contains(r.out, "Throughput")) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Reclaimbench, HarrisListRefusal,
                         testing::ValuesIn(trackersRefusingMarkedChains()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// ---------------------------------------------------------------------------
// Sequential removals

struct SequentialRun {
  std::string label;
  int rideable;
  int mode;
  std::vector<std::string> args;
  int prefill;
};

void PrintTo(const SequentialRun& c, std::ostream* os) { *os << c.label; }

std::vector<SequentialRun> sequentialRuns() {
  std::vector<SequentialRun> runs;
  const struct {
    int mode;
    int prefill;
  } modes[] = {{0, 4096}, {22, 0}, {23, 1}};
  for (auto m : modes) {
    for (int r : {1, 2, 4, 7, 8, 13, 14, 16, 19, kEllenTree, kHarrisList, kSkipListRCFirst + 1,
                  kEllenTreeRCFirst}) {
      // The hash maps take their bucket count from "prefill", which the
      // sequential test never writes.
      std::vector<std::string> args;
      int prefill = m.prefill;
      if (r <= 6) {
        prefill = std::max(prefill, 1);
        args = {"-d", "prefill=" + std::to_string(prefill)};
      } else if (prefill > 1000 && (r == 8 || r == 14)) {
        // Keys in increasing order make the counted list and tree one long
        // path, which is slow to build under the sanitizers.
        prefill = 1000;
        args = {"-d", "prefill=1000"};
      }
      runs.push_back({std::string(kRideables[r]) + "_mode" + std::to_string(m.mode), r, m.mode,
                      args, prefill});
    }
  }
  return runs;
}

class ReclaimbenchSequential : public testing::TestWithParam<SequentialRun> {};

TEST_P(ReclaimbenchSequential, RemovesThePrefilledKeys) {
  const SequentialRun& c = GetParam();
  TempDir dir;
  const std::string csv = dir.file("results.csv");
  std::vector<std::string> args{"-r", std::to_string(c.rideable),
                                "-m", std::to_string(c.mode),
                                "-t", "4",
                                "-i", "1",
                                "-v", "-o",
                                csv};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = runReclaimbench(args);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "Prefilled " + std::to_string(c.prefill) + "\n")) << describe(r);
  std::map<std::string, std::string> row = lastRow(readFile(csv));
  ASSERT_TRUE(row.count("ops")) << readFile(csv);
  // The extra thread's removals are not counted.
  long ops = std::stol(row["ops"]);
  EXPECT_GE(ops, 0);
  EXPECT_LE(ops, c.prefill);
  EXPECT_TRUE(contains(r.out, "Throughput: ")) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Reclaimbench, ReclaimbenchSequential, testing::ValuesIn(sequentialRuns()),
                         [](const testing::TestParamInfo<SequentialRun>& info) {
                           return info.param.label;
                         });

// ---------------------------------------------------------------------------
// Refused inputs

struct Refusal {
  std::string label;
  std::vector<std::string> args;
  int status;
  std::string message;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }

const Refusal kRefusals[] = {
    {"PlaceholderRideable",
     {"-r", "0", "-m", "1"},
     2,
     "Rideable 0 (Unused) is a placeholder without a data structure; choose a rideable from 1 to "
     "29 with -r"},
    {"DefaultRideableIsThePlaceholder", {"-m", "1"}, 2, "Rideable 0 (Unused) is a placeholder"},
    {"RideableOutOfRange", {"-r", "30", "-m", "1"}, 2, "Invalid rideable (-r) option."},
    {"TestModeOutOfRange", {"-r", "2", "-m", "28"}, 2, "Invalid test mode (-m) option."},
    {"ZeroInterval", {"-r", "2", "-m", "1", "-i", "0"}, 2, "Invalid interval (-i) option"},
    {"RangeQueriesOnHashMap",
     {"-r", "1", "-m", "24", "-d", "prefill=100", "-d", "range=200"},
     1,
     "ObjRetireTest with range queries must be run on ROrderedMap<T,T> type object."},
    {"RangeQueriesOnList",
     {"-r", "9", "-m", "24", "-d", "prefill=100", "-d", "range=200"},
     1,
     "ObjRetireTest with range queries must be run on ROrderedMap<T,T> type object."},
    {"NegativeRange",
     {"-r", "2", "-m", "1", "-d", "range=-5"},
     1,
     "ObjRetireTest needs a key range (\"range\") of at least 1, not -5."},
    {"RangeNotANumber",
     {"-r", "2", "-m", "1", "-d", "range=lots"},
     1,
     "ObjRetireTest: the setting \"range\" must be a whole number that fits in an int, not "
     "\"lots\"."},
    {"RangeBeyondInt",
     {"-r", "2", "-m", "1", "-d", "range=3000000000"},
     1,
     "the setting \"range\" must be a whole number that fits in an int"},
    {"NegativePrefill",
     {"-r", "2", "-m", "1", "-d", "prefill=-3"},
     1,
     "ObjRetireTest needs a prefill (\"prefill\") of at least 0, not -3."},
    {"PrefillAboveRange",
     {"-r", "2", "-m", "1", "-d", "prefill=300"},
     1,
     "ObjRetireTest cannot prefill 300 distinct keys from a key range of 200"},
    {"RangeBelowOwnPrefill",
     {"-r", "13", "-m", "16", "-d", "range=1000"},
     1,
     "ObjRetireTest cannot prefill 4096 distinct keys from a key range of 1000"},
    {"RangeQueryBoundOverflows",
     {"-r", "13", "-m", "24", "-d", "range=2147483600"},
     1,
     "ObjRetireTest with range queries needs a key range (\"range\") of at most 2147483584"},
    {"PrefillBeyondMemory",
     {"-r", "1", "-m", "5", "-d", "prefill=2000000000", "-d", "range=2100000000"},
     1,
     "ObjRetireTest: a prefill of 2000000000 keys on this map needs about"},
    {"TreePrefillBeyondMemory",
     {"-r", "16", "-m", "27", "-d", "prefill=2000000000", "-d", "range=2100000000"},
     1,
     "ObjRetireTest: a prefill of 2000000000 keys on this map needs about"},
    {"SequentialPrefillBeyondMemory",
     {"-r", "1", "-m", "0", "-d", "prefill=2000000000"},
     1,
     "SequentialRemoveTest: a prefill of 2000000000 keys on this map needs about"},
    {"SequentialPrefillNotANumber",
     {"-r", "13", "-m", "0", "-d", "prefill=x"},
     1,
     "SequentialRemoveTest: the setting \"prefill\" must be a whole number"},
    {"UnknownTracker",
     {"-r", "1", "-m", "1", "-d", "tracker=Nope"},
     1,
     "constructor - tracker type error."},
    // The tree's read phases cannot be restarted.
    {"NeutralisingTrackerOnTheTree",
     {"-r", "13", "-m", "1", "-d", "tracker=NBR"},
     1,
     "tracker \"NBR\" restarts an operation's read phase by a signal, and this structure's "
     "operations cannot be restarted; it runs on the hash map and the list only."},
    {"NeutralisingTrackerOnTheSkipList",
     {"-r", "19", "-m", "1", "-d", "tracker=NBR"},
     1,
     "tracker \"NBR\" restarts an operation's read phase by a signal"},
    {"NeutralisingTrackerOnTheEllenTree",
     {"-r", "20", "-m", "1", "-d", "tracker=NBRPlus"},
     1,
     "tracker \"NBRPlus\" restarts an operation's read phase by a signal"},
    {"NeutralisingTrackerOnHarrisList",
     {"-r", "21", "-m", "1", "-d", "tracker=NBR"},
     1,
     "tracker \"NBR\" restarts an operation's read phase by a signal"},
    {"NeutralisingPlusTrackerOnTheTree",
     {"-r", "13", "-m", "1", "-d", "tracker=NBRPlus"},
     1,
     "tracker \"NBRPlus\" restarts an operation's read phase by a signal"},
    // The runs have two counted workers.
    {"StallEveryWorker",
     {"-r", "2", "-m", "1", "-d", "stall=2"},
     1,
     "ObjRetireTest: -d stall=2 must leave at least one working thread, but the run has 2 "
     "worker threads (-t); stall at most 1 of them."},
    {"StallNotANumber",
     {"-r", "13", "-m", "1", "-d", "stall=one"},
     1,
     "ObjRetireTest: the setting \"stall\" must be a whole number that fits in an int, not "
     "\"one\"."},
    {"StallNegative",
     {"-r", "13", "-m", "1", "-d", "stall=-1"},
     1,
     "ObjRetireTest: the setting \"stall\" must not be negative, not -1."},
    {"KeyDistExponentAboveTwo",
     {"-r", "2", "-m", "1", "-d", "keydist=zipf:2.5"},
     1,
     "ObjRetireTest: the setting \"keydist\" must be \"uniform\" or \"zipf:S\" with an "
     "exponent 0 < S <= 2 (for example zipf:0.99), not \"zipf:2.5\"."},
    {"KeyDistUnknown", {"-r", "2", "-m", "1", "-d", "keydist=hotspot"}, 1, "not \"hotspot\"."},
    {"SeriesWithoutFile",
     {"-r", "2", "-m", "1", "-d", "series"},
     1,
     "ObjRetireTest: the setting \"series\" needs the name of the file to write the samples "
     "to (-d series=FILE), not \"1\"."},
    {"SeriesUnwritable",
     {"-r", "2", "-m", "1", "-d", "series=/nonexistent-directory/series.csv"},
     1,
     "ObjRetireTest: cannot write the series file \"/nonexistent-directory/series.csv\": No "
     "such file or directory."},
    {"LatencyNotASwitch",
     {"-r", "2", "-m", "1", "-d", "latency=on"},
     1,
     "ObjRetireTest: the setting \"latency\" must be 0 or 1, not \"on\"."},
    {"BucketsUnknownTrackerMap",
     {"-r", "1", "-m", "16", "-d", "buckets=dense"},
     1,
     "SortedUnorderedMap: the setting \"buckets\" must be \"padded\" (one 128-byte cell per "
     "bucket head, the default) or \"compact\" (8-byte heads side by side), not \"dense\"."},
    {"BucketsUnknownCountedMap",
     {"-r", "4", "-m", "16", "-d", "buckets=Compact"},
     1,
     "SortedUnorderedMapRCSS: the setting \"buckets\" must be \"padded\""},
    {"BucketsUnknownList", {"-r", "8", "-m", "1", "-d", "buckets=8"}, 1, "not \"8\"."},
    {"FenceUnknownValue",
     {"-r", "13", "-m", "1", "-d", "tracker=Hazard", "-d", "fence=light"},
     1,
     "NatarajanTree: the setting \"fence\" must be \"symmetric\" or \"asymmetric\", not "
     "\"light\"."},
    {"FenceEmptyValue",
     {"-r", "1", "-m", "1", "-d", "tracker=RCU", "-d", "fence="},
     1,
     "SortedUnorderedMap: the setting \"fence\" must be \"symmetric\" or \"asymmetric\", not "
     "\"\"."},
    {"FenceUnknownValueWhereUnused",
     {"-r", "2", "-m", "1", "-d", "fence=light"},
     1,
     "SortedUnorderedMapRC: the setting \"fence\" must be \"symmetric\" or \"asymmetric\", not "
     "\"light\"."},
    {"FenceUnknownValueOnSlots",
     {"-r", "9", "-m", "1", "-d", "fence=light"},
     1,
     "LinkListRCHP: the setting \"fence\" must be \"symmetric\" or \"asymmetric\", not "
     "\"light\"."},
    {"MonitorNotASwitch",
     {"-r", "13", "-m", "1", "-d", "monitor=2"},
     1,
     "ObjRetireTest: the setting \"monitor\" must be 0 or 1, not \"2\"."},
    // A bad value of a known key is refused by a run that would not use it.
    {"KeyDistBadWhereUnused",
     {"-r", "13", "-m", "0", "-d", "keydist=zipf:9"},
     1,
     "ObjRetireTest: the setting \"keydist\" must be \"uniform\" or \"zipf:S\""},
    {"TrackerBadOnCountedMap",
     {"-r", "2", "-m", "1", "-d", "tracker=bogus"},
     1,
     "constructor - tracker type error."},
    {"LatencyBadWhereUnused",
     {"-r", "13", "-m", "0", "-d", "latency=on"},
     1,
     "ObjRetireTest: the setting \"latency\" must be 0 or 1, not \"on\"."},
    // A header read from a device would never end; a directory has none.
    {"ResultsFileADevice",
     {"-r", "2", "-m", "1", "-o", "/dev/zero"},
     1,
     "Results file \"/dev/zero\" (-o) is a character device, not a regular file"},
    {"ResultsFileADirectory",
     {"-r", "13", "-m", "0", "-o", "/"},
     1,
     "Results file \"/\" (-o) is a directory, not a regular file"},
    {"SeriesADevice",
     {"-r", "2", "-m", "1", "-d", "series=/dev/null"},
     1,
     "ObjRetireTest: cannot write the series file \"/dev/null\": it is not a regular file."},
};

class ReclaimbenchRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(ReclaimbenchRefusal, StopsBeforeTheRunWithItsMessage) {
  const Refusal& c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-t", "2", "-i", "1"});
  RunResult r = runReclaimbench(args);
  EXPECT_EQ(r.status, c.status) << describe(r);
  EXPECT_TRUE(contains(r.err, c.message)) << describe(r);
  EXPECT_FALSE(contains(r.out, "Prefilled")) << describe(r);
  EXPECT_FALSE(contains(r.out, "Throughput")) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Reclaimbench, ReclaimbenchRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) {
                           return info.param.label;
                         });

// The prefill's memory estimate counts a bucket head at the layout's stride:
// with one bucket per key, compact heads need 120 bytes a key less than
// padded cells. Both prefills are far beyond this machine, so both runs stop
// with the estimate in their message; the two estimates must differ by
// exactly the heads' share, with the eighth the estimate adds for the
// allocator's overhead.
TEST(ReclaimbenchRefusalEstimate, CompactHeadsCountEightBytesABucket) {
  constexpr double kKeys = 2000000000.0;
  std::map<std::string, double> need;
  for (const char* layout : {"padded", "compact"}) {
    RunResult r =
        runReclaimbench({"-r", "1", "-m", "5", "-d", "prefill=2000000000", "-d", "range=2100000000",
                         "-d", std::string("buckets=") + layout, "-t", "2", "-i", "1"});
    if (r.status == 0) GTEST_SKIP() << "this machine holds a prefill of 2e9 keys";
    ASSERT_EQ(r.status, 1) << describe(r);
    need[layout] = numberAfter(r.err, "2000000000 keys on this map needs about ");
    ASSERT_FALSE(std::isnan(need[layout])) << describe(r);
  }
  const double headsGiB = kKeys * (128 - 8) * 9 / 8 / (1024.0 * 1024 * 1024);
  EXPECT_NEAR(need["padded"] - need["compact"], headsGiB, 0.15);
}

// ---------------------------------------------------------------------------
// Usage errors and warnings of the command line

struct CommandLineCase {
  std::string label;
  std::vector<std::string> args;
  std::string message;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.label; }

// Each is refused with status 2 before anything runs: its message, then the
// listing.
const CommandLineCase kUsageErrors[] = {
    {"ResultsFileWithoutName",
     {"-r", "2", "-m", "1", "-t", "2", "-i", "1", "-o"},
     "Option -o needs a value.\n"},
    {"IntervalWithoutValue", {"-r", "2", "-m", "1", "-t", "2", "-i"}, "Option -i needs a value.\n"},
    {"SettingWithoutValue",
     {"-r", "2", "-m", "1", "-t", "2", "-i", "1", "-d"},
     "Option -d needs a value.\n"},
    {"ExtraWord",
     {"-r", "2", "-m", "1", "extra", "-t", "2", "-i", "1"},
     "Unexpected argument \"extra\": every value follows its option (-h lists them).\n"},
    // The warm-up counts 2 MiB units in 32 bits: 2048 would wrap to none.
    {"WarmUpThatWraps",
     {"-r", "2", "-m", "1", "-t", "2", "-i", "1", "-w", "2048"},
     "Invalid warm-up (-w) option \"2048\": expected a whole number from 0 to 2047.\n"},
    {"WarmUpFarBeyond",
     {"-r", "2", "-m", "1", "-t", "2", "-i", "1", "-w", "4096"},
     "Invalid warm-up (-w) option \"4096\""},
};

class ReclaimbenchUsageError : public testing::TestWithParam<CommandLineCase> {};

TEST_P(ReclaimbenchUsageError, IsRefusedWithItsMessageAndTheListing) {
  const CommandLineCase& c = GetParam();
  RunResult r = runReclaimbench(c.args);
  EXPECT_EQ(r.status, 2) << describe(r);
  ASSERT_EQ(r.err.substr(0, c.message.size()), c.message) << describe(r);
  EXPECT_TRUE(contains(r.err, "Rideable 0 : Unused")) << describe(r);
  EXPECT_FALSE(contains(r.out, "Throughput")) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Reclaimbench, ReclaimbenchUsageError, testing::ValuesIn(kUsageErrors),
                         [](const testing::TestParamInfo<CommandLineCase>& info) {
                           return info.param.label;
                         });

// Each runs and succeeds, with a warning that names what it ignored.
const CommandLineCase kWarnings[] = {
    {"UnknownOption", {"-r", "13", "-m", "1", "-q"}, "Warning: unknown option -q is ignored.\n"},
    {"TrackerOnCountedMap",
     {"-r", "2", "-m", "1", "-d", "tracker=RCU"},
     "Warning: the setting -d tracker is not used by test mode 1 "
     "(ObjRetire:u50:range=200:prefill=100) on rideable 2 (SortedUnorderedMapRC); it is "
     "ignored.\n"},
    {"BucketsOnTree",
     {"-r", "13", "-m", "1", "-d", "buckets=compact"},
     "Warning: the setting -d buckets is not used by test mode 1"},
    {"KeyDistOnSequentialRemoval",
     {"-r", "13", "-m", "0", "-d", "keydist=zipf:0.9"},
     "Warning: the setting -d keydist is not used by test mode 0 "
     "(SequentialRemoveTest:prefill=20K) on rideable 13 (NatarajanTree)"},
    {"KeyNobodyKnows",
     {"-r", "13", "-m", "1", "-d", "colour=blue"},
     "Warning: the setting -d colour is not used"},
};

class ReclaimbenchWarning : public testing::TestWithParam<CommandLineCase> {};

TEST_P(ReclaimbenchWarning, RunsAndNamesWhatItIgnored) {
  const CommandLineCase& c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-t", "2", "-i", "1"});
  RunResult r = runReclaimbench(args);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.err, c.message)) << describe(r);
  EXPECT_TRUE(contains(r.out, "Throughput")) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Reclaimbench, ReclaimbenchWarning, testing::ValuesIn(kWarnings),
                         [](const testing::TestParamInfo<CommandLineCase>& info) {
                           return info.param.label;
                         });

// Thread counts whose stacks cannot fit are refused before any table is
// built for them, with the amount needed (8 MiB of stack for each thread and
// an eighth on top).
TEST(ReclaimbenchRefusal, ThreadsBeyondMemoryAreRefusedWithTheAmountNeeded) {
  if (!std::ifstream("/proc/meminfo")) GTEST_SKIP() << "the available memory cannot be read";
  const std::pair<const char*, const char*> cases[] = {
      {"10000000",
       "10000001 threads (-t and the extra one) need about 87890.6 GiB of memory for their "
       "stacks (8 MiB each), but only "},
      {"2147483646", "2147483647 threads (-t and the extra one) need about 18874368.0 GiB"},
  };
  for (const auto& [threads, message] : cases) {
    RunResult r = runReclaimbench({"-r", "2", "-m", "1", "-i", "1", "-t", threads});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, message)) << describe(r);
    EXPECT_TRUE(contains(r.err, "choose fewer threads (-t).")) << describe(r);
    EXPECT_EQ(r.out, "") << describe(r);
  }
}

// A key whose check needs the run's setup is judged once the run has set up
// without reading it, before the threads start.
TEST(ReclaimbenchRefusal, BadValuesOfUnusedKeysAreRefusedAfterTheSetup) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-r", "13", "-m", "1", "-d", "buckets=dense"},
       "NatarajanTree: the setting \"buckets\" must be \"padded\""},
      {{"-r", "13", "-m", "0", "-d", "range=lots"},
       "ObjRetireTest: the setting \"range\" must be a whole number"},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-t", "2", "-i", "1"});
    RunResult r = runReclaimbench(all);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, message)) << describe(r);
    EXPECT_FALSE(contains(r.err, "Warning")) << describe(r);
    EXPECT_FALSE(contains(r.out, "Throughput")) << describe(r);
  }
}

// A thread capacity (NUM_THREADS) whose tables the reference-counting
// library cannot get ends the run with its message and status 1, not an
// uncaught std::bad_alloc. The memory is bounded by an address-space limit
// (prlimit), which the sanitizers' shadow memory cannot run under.
TEST(ReclaimbenchRefusal, ThreadCapacityBeyondMemoryEndsWithAMessage) {
#if defined(ORBEL_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
#else
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/prlimit";
  e2e::RunOptions options;
  options.env["NUM_THREADS"] = "4000000";
  options.limit = std::chrono::seconds(90);
  RunResult r = e2e::runProgram(
      "/usr/bin/prlimit",
      {"--as=1500000000", RECLAIMBENCH_PATH, "-r", "3", "-m", "1", "-t", "1", "-i", "1"}, options);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.err,
                       "orbel: not enough memory for the per-thread tables of acquire_retire for "
                       "a thread capacity of 4000001 slots"))
      << describe(r);
  EXPECT_FALSE(contains(r.out, "Throughput")) << describe(r);
#endif
}

// A counted map takes one of the library's thread indices for every thread
// of the launch (-t workers and the extra one), of which NUM_THREADS allows
// NUM_THREADS + 1. A launch beyond that is refused before the map is built
// and prefilled (mode 5 prefills 10M keys), naming both settings; one within
// it runs, and a tracker-based map has no such limit.
TEST(ReclaimbenchRefusal, ThreadsBeyondTheLibrarysCapacityAreRefusedBeforeThePrefill) {
  struct Case {
    const char* num_threads;
    const char* rideable;
    const char* mode;
    const char* threads;
    const char* message;  // empty: the run succeeds
  } cases[] = {
      {"2", "4", "5", "4",
       "Rideable 4 (SortedUnorderedMapRCEBR) uses the reference-counting library, whose thread "
       "capacity is 3 (NUM_THREADS=2, plus one), but -t 4 launches 5 threads (the workers and "
       "the extra monitoring thread); set NUM_THREADS to at least 4, or choose -t 2 or fewer."},
      {"2", "2", "0", "3", "whose thread capacity is 3 (NUM_THREADS=2, plus one), but -t 3"},
      {"4", "17", "5", "8", "Rideable 17 (NatarajanTreeRCIBR)"},
      {"2", "4", "1", "2", ""},
      {"2", "1", "1", "4", ""},
  };
  for (const Case& c : cases) {
    e2e::RunOptions options;
    options.env["NUM_THREADS"] = c.num_threads;
    options.limit = std::chrono::seconds(90);
    RunResult r = e2e::runProgram(
        RECLAIMBENCH_PATH, {"-r", c.rideable, "-m", c.mode, "-t", c.threads, "-i", "1"}, options);
    SCOPED_TRACE(std::string("NUM_THREADS=") + c.num_threads + " -r " + c.rideable + " -t " +
                 c.threads);
    if (*c.message == '\0') {
      EXPECT_EQ(r.status, 0) << describe(r);
      continue;
    }
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, c.message)) << describe(r);
    EXPECT_FALSE(contains(r.out, "Prefilled")) << describe(r);
    EXPECT_FALSE(contains(r.out, "initializing")) << describe(r);
  }
}

TEST(ReclaimbenchOptions, SettingsTheRunUsesAreNotWarnedAbout) {
  RunResult r = runReclaimbench({"-r", "1", "-m", "1", "-t", "2", "-i", "1", "-d", "tracker=HE",
                                 "-d", "prefill=50", "-d", "range=100", "-d", "buckets=compact",
                                 "-d", "keydist=zipf:0.5"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_FALSE(contains(r.err, "Warning")) << describe(r);
}

// ---------------------------------------------------------------------------
// Output of a run and the results file

TEST(ReclaimbenchRun, ThroughputIsTheWholeOperationsPerSecondInMillions) {
  TempDir dir;
  const std::string csv = dir.file("results.csv");
  RunResult r = runReclaimbench({"-r", "2", "-m", "1", "-t", "4", "-i", "2", "-o", csv});
  ASSERT_EQ(r.status, 0) << describe(r);
  std::map<std::string, std::string> row = lastRow(readFile(csv));
  ASSERT_TRUE(row.count("ops"));
  unsigned long long ops = std::stoull(row["ops"]);
  EXPECT_GT(ops, 0u);
  char expected[64];
  snprintf(expected, sizeof expected, "Throughput: %f Mop/s\n",
           static_cast<double>(ops / 2) / 1000000.0);
  EXPECT_TRUE(r.out.size() >= strlen(expected) &&
              r.out.compare(r.out.size() - strlen(expected), strlen(expected), expected) == 0)
      << "expected the last line " << expected << describe(r);
  // The per-thread counts of the four workers add up to the total; the
  // monitor's is not among them.
  std::vector<std::string> each;
  std::stringstream ss(row["ops_each"]);
  std::string one;
  unsigned long long sum = 0;
  int reported = 0;
  while (std::getline(ss, one, ':')) {
    if (one.empty()) continue;
    sum += std::stoull(one);
    reported++;
  }
  EXPECT_EQ(reported, 4);
  EXPECT_EQ(sum, ops);
  EXPECT_FALSE(contains(r.out, "Testing:")) << "no Testing line without -v";
}

// With no counted worker the launch runs only the monitor: nothing is
// counted, and the monitor still reports.
TEST(ReclaimbenchRun, WithoutWorkersOnlyTheMonitorRuns) {
  TempDir dir;
  const std::string csv = dir.file("results.csv");
  RunResult r = runReclaimbench({"-r", "4", "-m", "1", "-t", "0", "-i", "1", "-o", csv});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "Throughput: 0.000000 Mop/s\n")) << describe(r);
  double avg = numberAfter(r.out, "Average allocated nodes: ");
  EXPECT_TRUE(std::isfinite(avg) && avg >= 100) << describe(r);
  EXPECT_EQ(lastRow(readFile(csv))["ops"], "0");
}

// The columns of the benchmark's results file.
const char kHeader[] =
    "affinity,archbits,cores,datetime,dispatch,environment,interval,language,machine,"
    "memory_locked,notes,obj_retired,"
    "ops,ops_each,ops_stddev,preheated(MBs),rideable,test,threads";

TEST(ReclaimbenchRun, ResultsFileHasTheHeaderOnceAndOneRowPerRun) {
  TempDir dir;
  const std::string csv = dir.file("results.csv");
  const std::vector<std::string> args{"-r", "13", "-m", "1", "-t", "2", "-i", "1", "-o", csv};
  RunResult first = runReclaimbench(args);
  ASSERT_EQ(first.status, 0) << describe(first);
  RunResult second = runReclaimbench(args);
  ASSERT_EQ(second.status, 0) << describe(second);
  std::vector<std::string> ls = lines(readFile(csv));
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls[0], kHeader);
  std::map<std::string, std::string> row = lastRow(readFile(csv));
  EXPECT_EQ(row["obj_retired"], "0");
  EXPECT_EQ(row["rideable"], "NatarajanTree");
  EXPECT_EQ(row["test"], "ObjRetire:u50:range=200:prefill=100");
  EXPECT_EQ(row["threads"], "32");
  EXPECT_EQ(row["interval"], "1");
  EXPECT_EQ(row["environment"], "");
  EXPECT_EQ(row["preheated(MBs)"], "3");
  EXPECT_TRUE(row["memory_locked"] == "yes" || row["memory_locked"] == "no") << ls[2];
  EXPECT_EQ(csvFields(ls[1]).size(), csvFields(ls[0]).size());
  EXPECT_EQ(csvFields(ls[2]).size(), csvFields(ls[0]).size());
}

// A results file whose header cannot take the row is refused before the
// map is built and prefilled (a million keys, in parallel, here): none of the
// prefill's lines is printed, the run never starts, and the file is left byte
// for byte.
// A results file of an earlier layout, before memory_locked or before
// dispatch: no row is appended under a header that lacks a column; the run
// is refused before the prefill, naming the columns, and the file stays as
// it was.
TEST(ReclaimbenchRun, ResultsFileOfTheEarlierLayoutIsRefusedNamingTheNewColumn) {
  struct Case {
    const char* header;
    const char* row;
    const char* missing;
  };
  const Case cases[] = {
      {"affinity,archbits,cores,datetime,environment,interval,language,machine,notes,obj_retired,"
       "ops,ops_each,ops_stddev,preheated(MBs),rideable,test,threads",
       ",64,4,01-01-2027 10:00:00,,1,C++,host,,0,100,50:50:,0,3,SortedUnorderedMapRC,m,32",
       "dispatch, memory_locked"},
      {"affinity,archbits,cores,datetime,environment,interval,language,machine,memory_locked,"
       "notes,obj_retired,ops,ops_each,ops_stddev,preheated(MBs),rideable,test,threads",
       ",64,4,01-01-2027 10:00:00,,1,C++,host,no,,0,100,50:50:,0,3,SortedUnorderedMapRC,m,32",
       "dispatch"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string csv = dir.file("earlier.csv");
    const std::string contents = std::string(c.header) + "\n" + c.row + "\n";
    e2e::writeFile(csv, contents);
    RunResult r = runReclaimbench({"-r", "2", "-m", "1", "-t", "1", "-i", "1", "-o", csv});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, std::string("The file has an earlier layout without the columns ") +
                                    c.missing + "; write this run's rows to a new results file.\n"))
        << describe(r);
    EXPECT_FALSE(contains(r.out, "Prefilled")) << describe(r);
    EXPECT_EQ(readFile(csv), contents);
  }
}

// Every tracker-based map runs through the static front ("dispatch" =
// "static") under an epoch and a per-pointer scheme; -v says which front
// ran and the results file records it, as it records the default
// ("dynamic") of a run without the setting, and of a counted map. A build
// whose front has the sample rows only (the sanitizer builds) refuses the
// other trackers before anything is built, naming the ones it has.
TEST(ReclaimbenchRun, StaticDispatchOfEveryTrackerMap) {
#if defined(ORBEL_STATIC_FRONT_SAMPLE)
  const bool sample_only = true;
#else
  const bool sample_only = false;
#endif
  struct Case {
    const char* rideable;
    const char* tracker;
    const char* dispatch;  // nullptr: not given
    const char* recorded;
  };
  const Case cases[] = {
      {"1", "RCU", "static", "static"},    {"1", "HazardOpt", "static", "static"},
      {"7", "RCU", "static", "static"},    {"7", "Hazard", "static", "static"},
      {"13", "HE", "static", "static"},    {"13", "DEBRA", "static", "static"},
      {"13", "RCU", "dynamic", "dynamic"}, {"1", "RCU", nullptr, "dynamic"},
      {"2", "RCU", "dynamic", "dynamic"},
  };
  for (const Case& c : cases) {
    const std::string label = std::string("-r ") + c.rideable + " " + c.tracker + " " +
                              (c.dispatch != nullptr ? c.dispatch : "(unset)");
    TempDir dir;
    const std::string csv = dir.file("results.csv");
    // Half of the operations update, so that nodes are retired and freed.
    std::vector<std::string> args{"-r", c.rideable, "-m", "1", "-t", "2", "-i", "1", "-v"};
    args.insert(args.end(), {"-d", std::string("tracker=") + c.tracker, "-o", csv});
    if (c.dispatch != nullptr) {
      args.push_back("-d");
      args.push_back(std::string("dispatch=") + c.dispatch);
    }
    RunResult r = runReclaimbench(args);
    const std::string tracker = c.tracker;
    if (sample_only && c.dispatch != nullptr && std::string(c.dispatch) == "static" &&
        tracker != "RCU" && tracker != "Hazard" && tracker != "HE" && tracker != "NBR") {
      EXPECT_EQ(r.status, 1) << label << describe(r);
      EXPECT_TRUE(contains(r.err,
                           ": this build's static front (\"dispatch=static\") has the trackers "
                           "RCU, Hazard, HE, NBR only (configured with ORBEL_STATIC_FRONT=sample); "
                           "tracker \"" +
                               tracker + "\" runs here with \"dispatch=dynamic\".\n"))
          << label << describe(r);
      EXPECT_FALSE(contains(r.out, "Prefilled")) << label << describe(r);
      continue;
    }
    ASSERT_EQ(r.status, 0) << label << describe(r);
    EXPECT_TRUE(contains(r.out, std::string("Dispatch: ") + c.recorded + "\n"))
        << label << describe(r);
    EXPECT_GT(numberAfter(r.out, "Throughput: "), 0.0) << label << describe(r);
    EXPECT_EQ(lastRow(readFile(csv))["dispatch"], c.recorded) << label;
  }
}

// A bad "dispatch" value is refused by every map, and "static" by a map
// without the static front, naming the maps that have it; nothing is built.
TEST(ReclaimbenchRun, BadDispatchIsRefusedWithTheReason) {
  struct Case {
    const char* rideable;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"1", "Static",
       "SortedUnorderedMap: the setting \"dispatch\" must be \"dynamic\" or \"static\", not "
       "\"Static\".\n"},
      {"13", "", "NatarajanTree: the setting \"dispatch\" must be \"dynamic\" or \"static\""},
      {"2", "virtual", "SortedUnorderedMapRC: the setting \"dispatch\" must be"},
      {"2", "static",
       "SortedUnorderedMapRC: the setting \"dispatch=static\" is offered only by the "
       "tracker-based maps 1 (SortedUnorderedMap), 7 (LinkList), 13 (NatarajanTree); "
       "SortedUnorderedMapRC runs with \"dispatch=dynamic\" only.\n"},
  };
  for (const Case& c : cases) {
    RunResult r = runReclaimbench({"-r", c.rideable, "-m", "13", "-t", "1", "-i", "1", "-d",
                                   std::string("dispatch=") + c.value});
    EXPECT_EQ(r.status, 1) << c.value << describe(r);
    EXPECT_TRUE(contains(r.err, c.message)) << c.value << describe(r);
    EXPECT_FALSE(contains(r.out, "Prefilled")) << c.value << describe(r);
  }
}

TEST(ReclaimbenchRun, MismatchedResultsFileIsRefusedBeforeThePrefill) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
  } cases[] = {
      {"ObjRetire", {"-r", "13", "-m", "4", "-d", "prefill=1500000"}},
      {"SequentialRemove", {"-r", "13", "-m", "0", "-d", "prefill=2000000"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string csv = dir.file("other.csv");
    const std::string contents = "a,b\n1,2\n";
    e2e::writeFile(csv, contents);
    std::vector<std::string> args = c.args;
    for (const char* a : {"-t", "1", "-i", "1", "-o"}) args.push_back(a);
    args.push_back(csv);
    RunResult r = runReclaimbench(args);
    EXPECT_EQ(r.status, 1) << c.label << describe(r);
    EXPECT_TRUE(contains(r.err, "Header mismatch\nOld header: a,b\nNew header: affinity,"))
        << c.label << describe(r);
    EXPECT_TRUE(contains(r.err, "Output file's header does not match recorded information.\n"))
        << c.label << describe(r);
    EXPECT_FALSE(contains(r.out, "Prefilled")) << c.label << describe(r);
    EXPECT_FALSE(contains(r.out, "initializing in parallel")) << c.label << describe(r);
    EXPECT_FALSE(contains(r.out, "Elapsed time")) << c.label << describe(r);
    EXPECT_EQ(readFile(csv), contents) << c.label;
  }
}

struct Override {
  std::string label;
  std::vector<std::string> args;
  std::string prefilled;
  std::string environment;
};

void PrintTo(const Override& c, std::ostream* os) { *os << c.label; }

const Override kOverrides[] = {
    {"Prefill", {"-d", "prefill=150"}, "Prefilled 150\n", "prefill=150"},
    {"PrefillAndRange",
     {"-d", "prefill=500", "-d", "range=2000"},
     "Prefilled 500\n",
     "prefill=500:range=2000"},
    {"WholeRange",
     {"-d", "range=120", "-d", "prefill=120"},
     "Prefilled 120\n",
     "prefill=120:range=120"},
    {"ZeroPrefillIgnored", {"-d", "prefill=0"}, "Prefilled 100\n", "prefill=0"},
    {"ZeroRangeIgnored", {"-d", "range=0"}, "Prefilled 100\n", "range=0"},
};

class ReclaimbenchOverride : public testing::TestWithParam<Override> {};

TEST_P(ReclaimbenchOverride, SetsThePrefillAndRange) {
  const Override& c = GetParam();
  TempDir dir;
  const std::string csv = dir.file("results.csv");
  std::vector<std::string> args{"-r", "2", "-m", "1", "-t", "2", "-i", "1", "-o", csv};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = runReclaimbench(args);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, c.prefilled)) << describe(r);
  // The column shows the options as given on the command line.
  EXPECT_EQ(lastRow(readFile(csv))["environment"], c.environment);
}

INSTANTIATE_TEST_SUITE_P(Reclaimbench, ReclaimbenchOverride, testing::ValuesIn(kOverrides),
                         [](const testing::TestParamInfo<Override>& info) {
                           return info.param.label;
                         });

// ---------------------------------------------------------------------------
// The workload's options

// The per-thread counts of ops_each, in thread order, up to the first empty
// slot.
std::vector<long> opsEach(const std::string& field) {
  std::vector<long> out;
  std::stringstream ss(field);
  std::string one;
  while (std::getline(ss, one, ':') && !one.empty()) out.push_back(std::stol(one));
  return out;
}

TEST(ReclaimbenchOptions, SeriesFileHasOneRowPerSampleAndItsMeanIsTheAverage) {
  TempDir dir;
  const std::string csv = dir.file("results.csv");
  const std::string series = dir.file("series.csv");
  // A longer series file of an earlier run is replaced by this run's.
  std::string earlier = "time_us,allocated_nodes,operations\n";
  for (int i = 0; i < 2000; i++) earlier += "999999999999,1,999999999999\n";
  e2e::writeFile(series, earlier);
  RunResult r = runReclaimbench(
      {"-r", "2", "-m", "16", "-t", "2", "-i", "1", "-o", csv, "-d", "series=" + series});
  ASSERT_EQ(r.status, 0) << describe(r);
  std::vector<std::string> rows = lines(readFile(series));
  ASSERT_GE(rows.size(), 2u) << readFile(series);
  EXPECT_EQ(rows[0], "time_us,allocated_nodes,operations");
  long long sum = 0;
  long long last = -1;
  long long last_ops = 0;
  for (size_t i = 1; i < rows.size(); i++) {
    long long us = 0, nodes = 0, ops = 0;
    char extra = 0;
    ASSERT_EQ(sscanf(rows[i].c_str(), "%lld,%lld,%lld%c", &us, &nodes, &ops, &extra), 3) << rows[i];
    EXPECT_GE(us, last) << "row " << i;
    EXPECT_GT(nodes, 0) << "row " << i;
    EXPECT_GE(ops, last_ops) << "row " << i;
    last = us;
    last_ops = ops;
    sum += nodes;
  }
  // The samples span the timed phase of one second.
  EXPECT_LE(last, 1000000 + 100000) << "the last sample follows the end time closely";
  std::ostringstream average;
  average << "Average allocated nodes: "
          << static_cast<double>(sum) / static_cast<double>(rows.size() - 1) << "\n";
  EXPECT_TRUE(contains(r.out, average.str())) << average.str() << describe(r);
  // The results file has its usual columns; the option shows in "environment".
  std::vector<std::string> csv_lines = lines(readFile(csv));
  ASSERT_EQ(csv_lines.size(), 2u);
  EXPECT_EQ(csv_lines[0],
            "affinity,archbits,cores,datetime,dispatch,environment,interval,language,machine,"
            "memory_locked,notes,"
            "obj_retired,ops,ops_each,ops_stddev,preheated(MBs),rideable,test,threads");
  EXPECT_EQ(lastRow(readFile(csv))["environment"], "series=" + series);
  // The operations column ends near the run's total: never above it, and the
  // last sample follows the end time closely, long after half of the run.
  const long long total = std::stoll(lastRow(readFile(csv))["ops"]);
  EXPECT_LE(last_ops, total);
  EXPECT_GE(last_ops, total / 2);
}

// The series file never takes the place of the results file, whatever name
// reaches it, nor empties a file that is not a series file of this program:
// the run stops before the prefill and every file stays as it was.
TEST(ReclaimbenchOptions, SeriesFileNeverReplacesTheResultsOrAForeignFile) {
  TempDir dir;
  const std::string results = dir.file("keep.csv");
  const std::string contents = std::string(kHeader) + "\nan earlier row\n";
  const std::string hard = dir.file("hard.csv");
  const std::string soft = dir.file("soft.csv");
  const std::string foreign = dir.file("notes.txt");
  const std::string fresh = dir.file("fresh.csv");
  struct Case {
    std::string results, series, message;
  } cases[] = {
      {results, results, "it is the results file (-o " + results + ")"},
      {results, hard, "it is the results file (-o " + results + ")"},
      {results, soft, "it is the results file (-o " + results + ")"},
      // Neither exists yet: both would be one new file.
      {fresh, fresh, "it is the results file (-o " + fresh + ")"},
      {results, foreign,
       "it exists and is not a series file (its first line is not "
       "\"time_us,allocated_nodes,operations\"); it is left as it is."},
  };
  for (const auto& c : cases) {
    e2e::writeFile(results, contents);
    std::filesystem::remove(hard);
    std::filesystem::remove(soft);
    ASSERT_EQ(link(results.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(results.c_str(), soft.c_str()), 0);
    e2e::writeFile(foreign, "my notes\n");
    RunResult r = runReclaimbench(
        {"-r", "2", "-m", "16", "-t", "1", "-i", "1", "-o", c.results, "-d", "series=" + c.series});
    EXPECT_EQ(r.status, 1) << c.series << "\n" << describe(r);
    EXPECT_TRUE(contains(
        r.err, "ObjRetireTest: cannot write the series file \"" + c.series + "\": " + c.message))
        << describe(r);
    EXPECT_FALSE(contains(r.out, "Prefilled")) << describe(r);
    EXPECT_EQ(readFile(results), contents) << c.series;
    EXPECT_EQ(readFile(foreign), "my notes\n");
    EXPECT_FALSE(std::filesystem::exists(fresh)) << "the new file is removed again";
  }
}

// A series that is not written in full leaves the series file as it was:
// an earlier run's samples stay byte for byte, and a new name is never
// created. The run fails (or is stopped) without a row in the results file.
// Each case runs once over an earlier series and once over a new name.
TEST(ReclaimbenchOptions, SeriesFileStaysAsItWasUnlessTheRunWritesItInFull) {
  TempDir dir;
  std::string earlier = "time_us,allocated_nodes,operations\n";
  for (int i = 0; i < 4000; i++) earlier += "12345,678,91011\n";  // 64 KB
  struct Case {
    std::string label;
    std::string mode;
    std::string limit;  // prlimit's option, or empty
    bool interrupt;     // stopped by SIGTERM during the prefill
    std::string message;
  } cases[] = {
      {"interrupted during the prefill", "5", "", true, ""},
      // A second of samples passes 1 KiB (about 60 samples) even when a
      // loaded machine starves the monitor; the captured standard output
      // and error, which the limit also caps, stay well below it.
      {"past the file-size limit", "16", "--fsize=1024", false,
       "\": File too large; the file is as it was before the run."},
  };
  for (const Case& c : cases) {
    for (bool exists : {true, false}) {
      SCOPED_TRACE(c.label + (exists ? ", over an earlier series" : ", on a new name"));
      const std::string series = dir.file(exists ? "earlier.csv" : "new.csv");
      const std::string csv = dir.file("results.csv");
      std::filesystem::remove(series);
      std::filesystem::remove(csv);
      if (exists) e2e::writeFile(series, earlier);
      e2e::RunOptions options;
      options.env["NUM_THREADS"] = "16";
      options.limit = std::chrono::seconds(90);
      // Flushed just before the parallel prefill of 10M keys begins.
      if (c.interrupt) options.interruptOn = "initializing in parallel";
      std::vector<std::string> args{"-r", "2", "-m", c.mode, "-t", "2",
                                    "-i", "1", "-o", csv,    "-d", "series=" + series};
      RunResult r;
      if (c.limit.empty()) {
        r = e2e::runProgram(RECLAIMBENCH_PATH, args, options);
      } else {
        args.insert(args.begin(), {c.limit, RECLAIMBENCH_PATH});
        r = e2e::runProgram("/usr/bin/prlimit", args, options);
      }
      if (c.interrupt) {
        EXPECT_EQ(r.status, 128 + SIGTERM) << describe(r);
        // Stopped after the series was prepared, before the prefill ended.
        EXPECT_FALSE(contains(r.out, "Prefilled")) << describe(r);
      } else {
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_TRUE(
            contains(r.err, "ObjRetireTest: cannot write the series file \"" + series + c.message))
            << describe(r);
      }
      if (exists) {
        EXPECT_EQ(readFile(series), earlier);
      } else {
        EXPECT_FALSE(std::filesystem::exists(series));
      }
      EXPECT_FALSE(std::filesystem::exists(csv)) << readFile(csv);
    }
  }
}

// Two runs given one series file at once: the second is refused before its
// prefill, naming what holds the file, and the first writes its samples. The
// hold is made by hand here (the lock a run takes on the working file beside
// the series), so that the second run always meets it.
TEST(ReclaimbenchOptions, SeriesFileThatAnotherRunIsWritingIsRefused) {
  TempDir dir;
  const std::string series = dir.file("series.csv");
  const std::string working = dir.file(".series.csv.writing");
  const std::string earlier = "time_us,allocated_nodes,operations\n1,2,3\n";
  e2e::writeFile(series, earlier);
  const int fd = open(working.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  RunResult r =
      runReclaimbench({"-r", "2", "-m", "1", "-t", "2", "-i", "1", "-d", "series=" + series});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "ObjRetireTest: cannot write the series file \"" + series +
                                  "\": another run is writing it (it holds \"" + working +
                                  "\"); give each run a series file of its own."))
      << describe(r);
  EXPECT_FALSE(contains(r.out, "Prefilled")) << describe(r);
  EXPECT_EQ(readFile(series), earlier);
  close(fd);
  // Released, the file takes the next run's samples, and nothing is left
  // beside it.
  r = runReclaimbench({"-r", "2", "-m", "1", "-t", "2", "-i", "1", "-d", "series=" + series});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_GT(lines(readFile(series)).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(working));
}

// Two runs started together on one series file: whichever runs while the
// other holds the file is refused; the file holds whole samples of one run,
// in time order, under one header.
TEST(ReclaimbenchOptions, ConcurrentRunsOnOneSeriesFileNeverTearIt) {
  TempDir dir;
  const std::string series = dir.file("series.csv");
  RunResult results[2];
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; i++) {
    runs.emplace_back([&, i] {
      results[i] =
          runReclaimbench({"-r", "2", "-m", "1", "-t", "1", "-i", "2", "-d", "series=" + series});
    });
  }
  for (auto& t : runs) t.join();
  int succeeded = 0;
  for (const RunResult& r : results) {
    if (r.status == 0) {
      succeeded++;
    } else {
      EXPECT_EQ(r.status, 1) << describe(r);
      EXPECT_TRUE(contains(r.err, "another run is writing it")) << describe(r);
    }
  }
  EXPECT_GE(succeeded, 1);
  const std::vector<std::string> rows = lines(readFile(series));
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], "time_us,allocated_nodes,operations");
  long long last = -1;
  for (size_t i = 1; i < rows.size(); i++) {
    long long us = 0, nodes = 0, ops = 0;
    char extra = 0;
    ASSERT_EQ(sscanf(rows[i].c_str(), "%lld,%lld,%lld%c", &us, &nodes, &ops, &extra), 3) << rows[i];
    ASSERT_GE(us, last) << "row " << i << " goes back in time";
    last = us;
  }
}

// The series file's folder is removed while the run goes on: the samples
// cannot be put in place, and the run fails naming the file, without a row
// in the results file (kept in a folder of its own).
TEST(ReclaimbenchOptions, SeriesWhoseFolderWasRemovedFailsTheRun) {
  TempDir dir;
  const std::string folder = dir.file("samples");
  const std::string series = folder + "/series.csv";
  const std::string csv = dir.file("results.csv");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  std::thread remover([&] {
    // Well inside the timed phase of three seconds, after the series was
    // prepared (a run that has not got there by then fails at its start,
    // naming the file all the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::filesystem::remove_all(folder);
  });
  RunResult r = runReclaimbench(
      {"-r", "2", "-m", "1", "-t", "1", "-i", "3", "-o", csv, "-d", "series=" + series});
  remover.join();
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "ObjRetireTest: cannot write the series file \"" + series +
                                  "\": No such file or directory"))
      << describe(r);
  EXPECT_FALSE(std::filesystem::exists(series));
  EXPECT_FALSE(std::filesystem::exists(csv)) << readFile(csv);
}

// Out of descriptors (a low RLIMIT_NOFILE) when the series file is checked:
// the run says so, and never calls a valid series file something else (a
// check that opened the file twice at once called it "not a series file" at
// 4 descriptors). The limit is raised one by one from 3 until a run gets
// past the check.
TEST(ReclaimbenchOptions, SeriesCheckOutOfDescriptorsSaysSo) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/prlimit";
  TempDir dir;
  const std::string series = dir.file("series.csv");
  const std::string earlier = "time_us,allocated_nodes,operations\n1,2,3\n";
  e2e::writeFile(series, earlier);
  e2e::RunOptions options;
  options.env["NUM_THREADS"] = "16";
  int refused = 0;
  bool passed = false;
  for (int limit = 3; limit <= 64 && !passed; limit++) {
    RunResult r = e2e::runProgram("/usr/bin/prlimit",
                                  {"--nofile=" + std::to_string(limit), RECLAIMBENCH_PATH, "-r",
                                   "2", "-m", "1", "-t", "1", "-i", "1", "-d", "series=" + series},
                                  options);
    passed = contains(r.out, "Prefilled");
    EXPECT_FALSE(contains(r.err, "is not a series file")) << limit << "\n" << describe(r);
    if (contains(r.err, "cannot write the series file \"" + series + "\"")) {
      refused++;
      EXPECT_TRUE(contains(r.err, "Too many open files")) << limit << "\n" << describe(r);
      EXPECT_EQ(readFile(series), earlier);
    }
  }
  EXPECT_TRUE(passed) << "no limit up to 64 descriptors let the run start";
  // How many limits refused the run depends on how many descriptors the
  // check needs at once (one, here); none may misname the file.
  RecordProperty("refused_limits", refused);
}

// An existing series file that cannot be read is not called "not a series
// file": the message says what failed. Run as an ordinary user, a file only
// its owner may write (mode 0200) cannot be read.
TEST(ReclaimbenchOptions, UnreadableSeriesFileIsReportedWithTheReason) {
  e2e::Unprivileged user;
  if (!user.usable()) GTEST_SKIP() << "not run unprivileged: " << user.skipReason();
  TempDir dir;
  user.give(dir.path());
  const std::string series = dir.file("series.csv");
  const std::string earlier = "time_us,allocated_nodes,operations\n1,2,3\n";
  e2e::writeFile(series, earlier);
  user.give(series);
  ASSERT_EQ(chmod(series.c_str(), 0200), 0);
  e2e::RunOptions options;
  options.unprivileged = true;
  options.env["NUM_THREADS"] = "16";
  RunResult r = e2e::runProgram(
      RECLAIMBENCH_PATH, {"-r", "2", "-m", "1", "-t", "1", "-i", "1", "-d", "series=" + series},
      options);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "ObjRetireTest: cannot write the series file \"" + series +
                                  "\": it exists but cannot be read to check that it is a "
                                  "series file: Permission denied; it is left as it is."))
      << describe(r);
  EXPECT_FALSE(contains(r.out, "Prefilled")) << describe(r);
  EXPECT_EQ(readFile(series), earlier);
}

// The row would pass the file-size limit (RLIMIT_FSIZE): the write fails
// instead of the process being killed by SIGXFSZ in the middle of the row,
// so the part that fitted is cut off again, the throughput is still printed
// and the run fails with the reason. The file ends 10 bytes below the limit.
TEST(ReclaimbenchRun, RowPastTheFileSizeLimitIsCutBackAndReported) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/prlimit";
  TempDir dir;
  const std::string csv = dir.file("results.csv");
  std::string contents = std::string(kHeader) + "\n";
  contents += std::string(8192 - 10 - contents.size() - 1, 'x') + "\n";
  e2e::writeFile(csv, contents);
  e2e::RunOptions options;
  options.env["NUM_THREADS"] = "16";
  RunResult r = e2e::runProgram(
      "/usr/bin/prlimit",
      {"--fsize=8192", RECLAIMBENCH_PATH, "-r", "2", "-m", "1", "-t", "0", "-i", "1", "-o", csv},
      options);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.out, "\nThroughput: 0.000000 Mop/s\n")) << describe(r);
  EXPECT_TRUE(contains(r.err, "Results file \"" + csv +
                                  "\" (-o) cannot be written: File too large; the row was not "
                                  "written and the file is as it was.\n"))
      << describe(r);
  EXPECT_TRUE(readFile(csv) == contents) << "the file was changed";
}

// Standard output is a pipe nobody reads any more: the writes to it fail
// (EPIPE) instead of SIGPIPE killing the run, which measures, writes its row
// in whole and then fails saying that its output was lost.
TEST(ReclaimbenchRun, ClosedPipeOnStandardOutputFailsTheRunWithTheReason) {
  TempDir dir;
  const std::string csv = dir.file("results.csv");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  e2e::RunOptions options;
  options.env["NUM_THREADS"] = "16";
  options.stdoutFd = fds[1];
  RunResult r = e2e::runProgram(RECLAIMBENCH_PATH,
                                {"-r", "2", "-m", "1", "-t", "1", "-i", "1", "-o", csv}, options);
  close(fds[1]);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "Error: cannot write standard output: ")) << describe(r);
  const std::vector<std::string> rows = lines(readFile(csv));
  ASSERT_EQ(rows.size(), 2u) << readFile(csv);
  EXPECT_EQ(rows[0], kHeader);
}

// The row does not fit on the disk: the throughput is still printed, the run
// fails, and the file keeps only whole lines (it ends 10 bytes short of a
// page, so part of the row would fit).
TEST(ReclaimbenchRun, RowThatDoesNotFitStillPrintsTheThroughputAndFails) {
  e2e::ScratchMount disk;
  if (!disk.usable()) GTEST_SKIP() << disk.skipReason();
  const std::string csv = disk.file("results.csv");
  std::string contents = std::string(kHeader) + "\n";
  contents += std::string(4096 - 10 - contents.size() - 1, 'x') + "\n";
  e2e::writeFile(csv, contents);
  disk.fill();
  // Only the monitor runs (-t 0): one core for the second.
  RunResult r = runReclaimbench({"-r", "2", "-m", "1", "-t", "0", "-i", "1", "-o", csv});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.out, "\nThroughput: 0.000000 Mop/s\n")) << describe(r);
  EXPECT_TRUE(contains(r.err, "Results file \"" + csv +
                                  "\" (-o) cannot be written: No space left on device; the row "
                                  "was not written and the file is as it was.\n"))
      << describe(r);
  EXPECT_TRUE(readFile(csv) == contents) << "the file was changed";
}

// A standard output that cannot take the lines of the run fails it.
TEST(ReclaimbenchRun, UnwritableStandardOutputFailsTheRun) {
  RunResult r = runReclaimbench({"-r", "2", "-m", "1", "-t", "0", "-i", "1"}, "/dev/full");
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "Error: cannot write standard output: ")) << describe(r);
}

// The table of counted schemes: the plain counted maps, then each manager
// whose suffix names counted rideables of the listing, with the tracker it
// mirrors, which the table of trackers has; unwritable, it fails the run.
TEST(ReclaimbenchRun, ListOfCountedSchemesNamesTheListedRideablesAndTheirTrackers) {
  RunResult r = runReclaimbench({"--list-counted"});
  ASSERT_EQ(r.status, 0) << describe(r);
  ASSERT_TRUE(r.out.rfind("suffix,mirrors,fence_choice\nRC,,no\n", 0) == 0) << describe(r);
  const std::vector<std::string> trackers = listedTrackers();
  const RunResult help = runReclaimbench({"-h"});
  const std::string listing = help.out + help.err;
  std::size_t at = r.out.find('\n') + 1;
  int rows = 0;
  while (at < r.out.size()) {
    const std::size_t end = r.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << describe(r);
    const std::string line = r.out.substr(at, end - at);
    at = end + 1;
    const std::size_t c1 = line.find(','), c2 = line.find(',', c1 + 1);
    ASSERT_NE(c2, std::string::npos) << line;
    const std::string suffix = line.substr(0, c1), mirrors = line.substr(c1 + 1, c2 - c1 - 1);
    SCOPED_TRACE(suffix);
    EXPECT_TRUE(contains(listing, " : SortedUnorderedMap" + suffix + "\n")) << listing;
    rows++;
    if (suffix == "RC") continue;
    EXPECT_NE(std::find(trackers.begin(), trackers.end(), mirrors), trackers.end()) << mirrors;
  }
  // One row per counted hash map of the listing.
  int hash_maps = 0;
  for (std::size_t p = listing.find(" : SortedUnorderedMapRC"); p != std::string::npos;
       p = listing.find(" : SortedUnorderedMapRC", p + 1)) {
    hash_maps++;
  }
  EXPECT_EQ(rows, hash_maps);
  RunResult full = runReclaimbench({"--list-counted"}, "/dev/full");
  EXPECT_EQ(full.status, 1) << describe(full);
  EXPECT_TRUE(contains(full.err, "cannot write the list of counted schemes to standard output"))
      << describe(full);
}

struct StallRun {
  std::string label;
  int rideable;
  int mode;
};

void PrintTo(const StallRun& c, std::ostream* os) { *os << c.label; }

// One map of each family: the stalled workers count nothing and the run ends
// on time with the others' operations.
const StallRun kStallRuns[] = {
    {"SortedUnorderedMap", 1, 16},
    {"SortedUnorderedMapRCIBR", 5, 16},
    {"LinkedListRC", 8, 1},
    {"NatarajanTreeRCHyaline", 18, 16},
    {"SkipList", 19, 16},
    {"EllenTree", kEllenTree, 16},
    {"HarrisList", kHarrisList, 1},
    {"SkipListRCHP", kSkipListRCFirst, 16},
    {"EllenTreeRCEBR", kEllenTreeRCFirst + 1, 16},
};

class ReclaimbenchStall : public testing::TestWithParam<StallRun> {};

TEST_P(ReclaimbenchStall, StalledWorkersCountNothingAndTheOthersWork) {
  const StallRun& c = GetParam();
  TempDir dir;
  const std::string csv = dir.file("results.csv");
  RunResult r = runReclaimbench({"-r", std::to_string(c.rideable), "-m", std::to_string(c.mode),
                                 "-t", "4", "-i", "1", "-o", csv, "-d", "stall=2"});
  ASSERT_EQ(r.status, 0) << describe(r);
  std::map<std::string, std::string> row = lastRow(readFile(csv));
  std::vector<long> each = opsEach(row["ops_each"]);
  ASSERT_EQ(each.size(), 4u) << row["ops_each"];
  EXPECT_GT(each[0], 0);
  EXPECT_GT(each[1], 0);
  EXPECT_EQ(each[2], 0) << "worker 2 stalls";
  EXPECT_EQ(each[3], 0) << "worker 3 stalls";
  EXPECT_EQ(std::stol(row["ops"]), each[0] + each[1]);
  double avg = numberAfter(r.out, "Average allocated nodes: ");
  EXPECT_TRUE(std::isfinite(avg) && avg > 0) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Reclaimbench, ReclaimbenchStall, testing::ValuesIn(kStallRuns),
                         [](const testing::TestParamInfo<StallRun>& info) {
                           return info.param.label;
                         });

// Zipfian keys on a hash map and on a tree with range queries.
TEST(ReclaimbenchOptions, ZipfianKeysRunOnHashMapsAndTrees) {
  const std::vector<std::vector<std::string>> runs = {
      {"-r", "4", "-m", "16", "-d", "keydist=zipf:0.99"},
      {"-r", "16", "-m", "24", "-d", "prefill=1000", "-d", "range=8192", "-d", "keydist=zipf:2"},
      {"-r", "13", "-m", "1", "-d", "keydist=uniform"},
  };
  for (std::vector<std::string> args : runs) {
    args.insert(args.end(), {"-t", "2", "-i", "1"});
    RunResult r = runReclaimbench(args);
    ASSERT_EQ(r.status, 0) << describe(r);
    double throughput = numberAfter(r.out, "Throughput: ");
    EXPECT_TRUE(std::isfinite(throughput) && throughput > 0) << describe(r);
  }
}

// Without -v and -d latency=1 a run prints the four lines it always printed.
TEST(ReclaimbenchRun, DefaultOutputIsTheFourLinesOfARun) {
  RunResult r = runReclaimbench({"-r", "2", "-m", "16", "-t", "2", "-i", "1"});
  ASSERT_EQ(r.status, 0) << describe(r);
  std::vector<std::string> ls = lines(r.out);
  ASSERT_EQ(ls.size(), 4u) << describe(r);
  EXPECT_EQ(ls[0], "Prefilled 4096");
  EXPECT_EQ(ls[1].rfind("Elapsed time: ", 0), 0u) << ls[1];
  EXPECT_EQ(ls[2].rfind("Average allocated nodes: ", 0), 0u) << ls[2];
  EXPECT_EQ(ls[3].rfind("Throughput: ", 0), 0u) << ls[3];
  EXPECT_EQ(r.err, "");
}

// The value of the line that starts with "key: ", without the key; empty
// when there is none.
std::string lineValue(const std::string& out, const std::string& key) {
  for (const std::string& l : lines(out)) {
    if (l.rfind(key + ": ", 0) == 0) return l.substr(key.size() + 2);
  }
  return "";
}

// In verbose mode a run says where it comes from: the build, the topology
// and the units it used.
TEST(ReclaimbenchRun, VerboseRunNamesItsBuildAndMachine) {
  RunResult r = runReclaimbench({"-r", "2", "-m", "16", "-t", "2", "-i", "1", "-v"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(lineValue(r.out, "Compiler"), "") << describe(r);
  EXPECT_NE(lineValue(r.out, "Build type"), "") << describe(r);
  EXPECT_NE(lineValue(r.out, "Compile flags"), "") << describe(r);
  const std::string topology = lineValue(r.out, "Topology");
  EXPECT_NE(topology.find(" processing unit"), std::string::npos) << describe(r);
  const std::string cpus = lineValue(r.out, "CPU set");
  EXPECT_NE(cpus.find(" usable ("), std::string::npos) << describe(r);
  EXPECT_NE(cpus.find("), threads on "), std::string::npos) << describe(r);
  // They come right after the announcement.
  EXPECT_LT(r.out.find("Testing:"), r.out.find("Compiler: ")) << describe(r);
  EXPECT_LT(r.out.find("CPU set: "), r.out.find("Prefilled")) << describe(r);
  // Whether memory was locked, after the units and before the map is built.
  const std::string locked = lineValue(r.out, "Memory locked");
  EXPECT_TRUE(locked == "yes" || locked == "no") << describe(r);
  EXPECT_LT(r.out.find("CPU set: "), r.out.find("Memory locked: ")) << describe(r);
  EXPECT_LT(r.out.find("Memory locked: "), r.out.find("Prefilled")) << describe(r);
}

// Started on one unit (as under taskset), the run places every thread there
// and records one core.
TEST(ReclaimbenchRun, StartedOnOneUnitItStaysThere) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &mine)) last = c;
  }
  ASSERT_GE(last, 0);
  TempDir dir;
  const std::string csv = dir.file("results.csv");
  RunResult r =
      runReclaimbenchOn(last, {"-r", "2", "-m", "16", "-t", "3", "-i", "1", "-v", "-o", csv});
  ASSERT_EQ(r.status, 0) << describe(r);
  const std::string unit = std::to_string(last);
  EXPECT_EQ(lineValue(r.out, "CPU set"), "1 usable (" + unit + "), threads on " + unit)
      << describe(r);
  EXPECT_EQ(lastRow(readFile(csv))["cores"], "1");
}

struct HeldBackRun {
  std::string label;
  std::vector<std::string> args;
  bool never_frees;
};

void PrintTo(const HeldBackRun& c, std::ostream* os) { *os << c.label; }

const HeldBackRun kHeldBackRuns[] = {
    {"HashMapNil", {"-r", "1", "-m", "16", "-d", "tracker=NIL"}, true},
    {"HashMapHazard", {"-r", "1", "-m", "16", "-d", "tracker=Hazard"}, false},
    {"HashMapRange_new", {"-r", "1", "-m", "16", "-d", "tracker=Range_new"}, false},
    {"CountedHashMap", {"-r", "2", "-m", "16"}, false},
    {"SnapshotTreeIBR", {"-r", "17", "-m", "16"}, false},
    {"TreeNil", {"-r", "13", "-m", "16", "-d", "tracker=NIL"}, true},
};

class ReclaimbenchHeldBack : public testing::TestWithParam<HeldBackRun> {};

// The verbose lines of the memory held back: the node size, the held-back
// nodes in nodes and bytes, and the resident memory above the baseline.
TEST_P(ReclaimbenchHeldBack, VerboseRunReportsTheMemoryHeldBack) {
  const HeldBackRun& c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-t", "2", "-i", "1", "-v"});
  RunResult r = runReclaimbench(args);
  ASSERT_EQ(r.status, 0) << describe(r);
  long long node = 0;
  ASSERT_EQ(sscanf(lineValue(r.out, "Node size").c_str(), "%lld bytes", &node), 1) << describe(r);
  EXPECT_GE(node, 12) << "a key, a value and a link at least";
  double average = 0;
  long long average_bytes = 0, peak = 0, peak_bytes = 0;
  ASSERT_EQ(sscanf(lineValue(r.out, "Held-back nodes").c_str(),
                   "average %lf (%lld bytes), peak %lld (%lld bytes)", &average, &average_bytes,
                   &peak, &peak_bytes),
            4)
      << describe(r);
  EXPECT_LE(average, static_cast<double>(peak));
  EXPECT_EQ(peak_bytes, peak * node);
  EXPECT_LE(std::fabs(static_cast<double>(average_bytes) - average * node), node);
  // Under NIL every successful removal stays: thousands in a second.
  if (c.never_frees) {
    EXPECT_GT(peak, 1000) << describe(r);
  }
  long long above = -1;
  ASSERT_EQ(sscanf(lineValue(r.out, "Peak memory above baseline").c_str(), "%lld KiB", &above), 1)
      << describe(r);
  EXPECT_GE(above, 0);
  long long samples = 0;
  double every = 0;
  ASSERT_EQ(sscanf(lineValue(r.out, "Monitor samples").c_str(), "%lld, one every %lf us", &samples,
                   &every),
            2)
      << describe(r);
  EXPECT_GT(samples, 0);
  EXPECT_GE(every, 50.0) << "the monitor sleeps 50 us between samples";
}

INSTANTIATE_TEST_SUITE_P(Reclaimbench, ReclaimbenchHeldBack, testing::ValuesIn(kHeldBackRuns),
                         [](const testing::TestParamInfo<HeldBackRun>& info) {
                           return info.param.label;
                         });

// -d latency=1 prints a line per kind of operation drawn, verbose or not.
TEST(ReclaimbenchOptions, LatencyLinesPerKindOfOperation) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> kinds;
  } cases[] = {
      {{"-r", "4", "-m", "16"}, {"get", "insert", "remove"}},
      {{"-r", "13", "-m", "24", "-d", "prefill=1000", "-d", "range=8192", "-v"},
       {"insert", "remove", "range query"}},
  };
  for (Case& c : cases) {
    c.args.insert(c.args.end(), {"-t", "2", "-i", "1", "-d", "latency=1"});
    RunResult r = runReclaimbench(c.args);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(lineValue(r.out, "Latency sampling").rfind("1 operation in 256, timed with ", 0), 0u)
        << describe(r);
    for (const char* kind : {"get", "insert", "remove", "range query"}) {
      const std::string value = lineValue(r.out, std::string("Latency ") + kind);
      const bool drawn = std::find(c.kinds.begin(), c.kinds.end(), kind) != c.kinds.end();
      EXPECT_EQ(!value.empty(), drawn) << kind << "\n" << describe(r);
      if (!drawn) continue;
      long long n = 0, p50 = 0, p99 = 0, p999 = 0, max = 0;
      ASSERT_EQ(sscanf(value.c_str(),
                       "%lld samples, p50 %lld ns, p99 %lld ns, p99.9 %lld ns, max "
                       "%lld ns",
                       &n, &p50, &p99, &p999, &max),
                5)
          << value;
      EXPECT_GT(n, 0) << value;
      EXPECT_TRUE(0 < p50 && p50 <= p99 && p99 <= p999 && p999 <= max) << value;
    }
    // The latency lines come before the throughput, which stays last.
    EXPECT_LT(r.out.find("Latency sampling"), r.out.find("Throughput")) << describe(r);
  }
}

// -d monitor=0: no samples, so the average has nothing to average.
TEST(ReclaimbenchOptions, MonitorSwitchedOffAveragesNothing) {
  RunResult r = runReclaimbench({"-r", "2", "-m", "16", "-t", "2", "-i", "1", "-d", "monitor=0"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(lineValue(r.out, "Average allocated nodes").find("nan"), std::string::npos)
      << describe(r);
  double throughput = numberAfter(r.out, "Throughput: ");
  EXPECT_TRUE(std::isfinite(throughput) && throughput > 0) << describe(r);
}

TEST(ReclaimbenchRun, VerboseRunReportsTheSharesAndWrittenPrefill) {
  RunResult r = runReclaimbench({"-r", "2", "-m", "6", "-t", "2", "-i", "1", "-v"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "Gets:90 Updates:10 RQs: 0\n")) << describe(r);
  EXPECT_TRUE(contains(r.out, "setEnv: prefill = \"100\"\n")) << describe(r);
}

}  // namespace
