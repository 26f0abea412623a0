// End-to-end runs of the built reclaimbench: the -h listing, the selection by
// -r and -m, the output lines of a run and their arithmetic, the results
// file, the -d overrides, every refused input, a short run of every rideable
// (and of the tracker-based ones under every tracker), and the workload's
// options (the series file, stalled workers, Zipfian keys).
//
// Each run is its own test case so that ctest -j spreads them; the runs are
// about one second long and keep their prefills small.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.hpp"

#ifndef RECLAIMBENCH_PATH
#error "RECLAIMBENCH_PATH must name the reclaimbench program"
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
// AddressSanitizer builds, without leak checks: the configuration and several
// maps are never destroyed by design.
RunResult runReclaimbench(const std::vector<std::string>& args) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  e2e::RunOptions options;
  options.env["NUM_THREADS"] = "16";
  // A later option overrides an earlier one.
  options.env["ASAN_OPTIONS"] =
      std::string(asan != nullptr ? asan : "quarantine_size_mb=1024") + ":detect_leaks=0";
  // A run of about a second that has not ended after this long hangs.
  options.limit = std::chrono::seconds(90);
  return e2e::runProgram(RECLAIMBENCH_PATH, args, options);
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
};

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

// The listing's lines exactly, then the notes on the range-query modes: the
// tracker-based tree answers them differently under the per-pointer schemes.
void expectListingWithNotes(const std::string& err) {
  const std::string listing = expectedListing();
  ASSERT_EQ(err.substr(0, listing.size()), listing);
  const std::string notes = err.substr(listing.size());
  EXPECT_EQ(notes.rfind("Notes on test modes 24-27", 0), 0u) << notes;
  for (const char* says : {"Hazard, HazardOpt and HE", "successive searches from the",
                           "compare different range-query algorithms"}) {
    EXPECT_NE(notes.find(says), std::string::npos) << says << " missing from:\n" << notes;
  }
}

TEST(ReclaimbenchListing, HelpListsEveryRideableAndTestModeInOrder) {
  static_assert(std::size(kRideables) == 19);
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
// Short runs: every rideable, and the tracker-based ones under every tracker

struct ShortRun {
  std::string label;
  std::vector<std::string> args;
  int rideable;
  int mode;
  int prefilled;
};

void PrintTo(const ShortRun& c, std::ostream* os) { *os << c.label; }

std::vector<ShortRun> shortRuns() {
  std::vector<ShortRun> runs;
  // Lists run the smallest mode; hash maps and trees the 4096-key mode.
  for (int r = 1; r <= 18; r++) {
    int mode = (r >= 7 && r <= 12) ? 1 : 16;
    runs.push_back({kRideables[r], {}, r, mode, mode == 1 ? 100 : 4096});
  }
  const char* const trackers[] = {"NIL",       "Hazard",    "RCU",   "HE",     "Range_new",
                                  "HazardOpt", "RCUShared", "DEBRA", "Hyaline"};
  // The hash maps and lists with compact bucket heads.
  for (int r = 1; r <= 12; r++) {
    int mode = (r >= 7 && r <= 12) ? 1 : 16;
    runs.push_back({std::string(kRideables[r]) + "_compact",
                    {"-d", "buckets=compact"},
                    r,
                    mode,
                    mode == 1 ? 100 : 4096});
  }
  for (int r : {1, 7, 13}) {
    for (const char* tracker : trackers) {
      int mode = r == 7 ? 1 : 16;
      runs.push_back({std::string(kRideables[r]) + "_" + tracker,
                      {"-d", std::string("tracker=") + tracker},
                      r,
                      mode,
                      mode == 1 ? 100 : 4096});
    }
  }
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
    for (int r : {1, 2, 4, 7, 8, 13, 14, 16}) {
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
     "18 with -r"},
    {"DefaultRideableIsThePlaceholder", {"-m", "1"}, 2, "Rideable 0 (Unused) is a placeholder"},
    {"RideableOutOfRange", {"-r", "19", "-m", "1"}, 2, "Invalid rideable (-r) option."},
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
     {"-r", "9", "-m", "1", "-d", "fence=light"},
     1,
     "LinkListRCHP: the setting \"fence\" must be \"symmetric\" or \"asymmetric\", not "
     "\"light\"."},
    {"FenceAsymmetricWithoutSlots",
     {"-r", "16", "-m", "1", "-d", "fence=asymmetric"},
     1,
     "NatarajanTreeRCEBR: the setting \"fence=asymmetric\" applies only to the maps over "
     "announcement slots"},
    {"MonitorNotASwitch",
     {"-r", "13", "-m", "1", "-d", "monitor=2"},
     1,
     "ObjRetireTest: the setting \"monitor\" must be 0 or 1, not \"2\"."},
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

// The light fence on a map over announcement slots: it runs where the kernel
// offers membarrier, and otherwise stops before the prefill with the reason.
// Under ThreadSanitizer the symmetric fence runs, and a note says so.
TEST(ReclaimbenchFence, AsymmetricRunsOrStopsWithTheReason) {
  RunResult r =
      runReclaimbench({"-r", "15", "-m", "1", "-t", "2", "-i", "1", "-d", "fence=asymmetric"});
#if defined(ORBEL_TSAN)
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.err,
                       "NatarajanTreeRCHP: fence=asymmetric runs the symmetric fence under "
                       "ThreadSanitizer, which cannot see the membarrier system call.\n"))
      << describe(r);
#else
  if (r.status == 0) {
    EXPECT_TRUE(contains(r.out, "Throughput: ")) << describe(r);
    EXPECT_FALSE(contains(r.err, "fence")) << describe(r);
  } else {
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err,
                         "NatarajanTreeRCHP: the setting \"fence=asymmetric\" cannot be "
                         "used: membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) is "
                         "unavailable: "))
        << describe(r);
    EXPECT_FALSE(contains(r.out, "Prefilled")) << describe(r);
  }
#endif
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
  EXPECT_EQ(ls[0],
            "affinity,archbits,cores,datetime,environment,interval,language,machine,notes,"
            "obj_retired,ops,ops_each,ops_stddev,preheated(MBs),rideable,test,threads");
  std::map<std::string, std::string> row = lastRow(readFile(csv));
  EXPECT_EQ(row["obj_retired"], "0");
  EXPECT_EQ(row["rideable"], "NatarajanTree");
  EXPECT_EQ(row["test"], "ObjRetire:u50:range=200:prefill=100");
  EXPECT_EQ(row["threads"], "32");
  EXPECT_EQ(row["interval"], "1");
  EXPECT_EQ(row["environment"], "");
  EXPECT_EQ(row["preheated(MBs)"], "3");
  EXPECT_EQ(csvFields(ls[1]).size(), csvFields(ls[0]).size());
  EXPECT_EQ(csvFields(ls[2]).size(), csvFields(ls[0]).size());
}

// A results file whose header cannot take the row is refused before the
// map is built and prefilled (a million keys, in parallel, here): none of the
// prefill's lines is printed, the run never starts, and the file is left byte
// for byte.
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
            "affinity,archbits,cores,datetime,environment,interval,language,machine,notes,"
            "obj_retired,ops,ops_each,ops_stddev,preheated(MBs),rideable,test,threads");
  EXPECT_EQ(lastRow(readFile(csv))["environment"], "series=" + series);
  // The operations column ends near the run's total: never above it, and the
  // last sample follows the end time closely, long after half of the run.
  const long long total = std::stoll(lastRow(readFile(csv))["ops"]);
  EXPECT_LE(last_ops, total);
  EXPECT_GE(last_ops, total / 2);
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
