// End-to-end runs of the built peerbench: the -h listing (the peer table and
// reclaimbench's 28 test modes), a one-second run of every peer under the
// harness with its output lines and results file, the sequential-remove
// workload, and the refused runs.
//
// Each run is its own test case, so that ctest -j spreads them; a run that
// hangs is killed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.hpp"

#ifndef PEERBENCH_PATH
#error "PEERBENCH_PATH must name the peerbench program"
#endif

namespace {

using e2e::countLines;
using e2e::readFile;
using e2e::RunResult;

// The number after label, or -1 when the label is missing.
double numberAfter(const std::string& text, const std::string& label) {
  const double n = e2e::numberAfter(text, label);
  return std::isnan(n) ? -1 : n;
}

// Runs peerbench with args; kills it after limit.
RunResult run(const std::vector<std::string>& args,
              std::chrono::seconds limit = std::chrono::seconds(120)) {
  e2e::RunOptions options;
  options.limit = limit;
  return e2e::runProgram(PEERBENCH_PATH, args, options);
}

TEST(PeerbenchE2ETest, ListsThePeersAndReclaimbenchsTestModes) {
  RunResult r = run({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(countLines(r.err, "Rideable "), 15) << r.err;
  EXPECT_EQ(countLines(r.err, "Test Mode "), 28) << r.err;
  for (const char* line :
       {"Rideable 0 : Unused\n", "Rideable 1 : CdsMichaelHashMapHP\n",
        "Rideable 3 : CdsMichaelHashMapRCU\n", "Rideable 4 : CdsMichaelListHP\n",
        "Rideable 9 : CdsEllenBinTreeRCU\n", "Rideable 10 : UrcuLfhtMB\n",
        "Rideable 11 : UrcuLfhtQSBR\n", "Rideable 12 : CdsSkipListHP\n",
        "Rideable 14 : CdsSkipListRCU\n", "Test Mode 0 : SequentialRemoveTest:prefill=20K\n",
        "Test Mode 3 : ObjRetire:u50:range=200K:prefill=100K\n",
        "Test Mode 13 : ObjRetire:u1:range=200K:prefill=100K\n",
        "Test Mode 22 : SequentialRemoveTest:prefill=0\n",
        "Test Mode 24 : ObjRetire:u50rq50:range=200K:prefill=100K\n",
        "Test Mode 27 : ObjRetire:u50rq50:range=200M:prefill=100M\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << "missing: " << line;
  }
}

struct PeerRun {
  int rideable;
  const char* name;
  const char* mode;  // a mode whose prefill the structure fills in well under a second
  int prefill;
};

// How gtest (and so ctest) names a case's parameter.
void PrintTo(const PeerRun& p, std::ostream* os) { *os << p.name << " -m " << p.mode; }

class PeerbenchRunTest : public ::testing::TestWithParam<PeerRun> {};

// One second of the object-retire workload on three workers and the monitor
// (more threads than a two-core machine has), with a results file.
TEST_P(PeerbenchRunTest, RunsOneSecondUnderTheHarness) {
  const PeerRun& p = GetParam();
  e2e::TempDir scratch("peerbench");
  const std::string csv = scratch.file("results.csv");
  RunResult r = run(
      {"-r", std::to_string(p.rideable), "-m", p.mode, "-t", "3", "-i", "1", "-w", "0", "-o", csv});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Prefilled " + std::to_string(p.prefill) + "\n"), std::string::npos)
      << r.out;
  EXPECT_GE(numberAfter(r.out, "Elapsed time: "), 1.0) << r.out;
  // The monitor samples the live nodes: at least the prefilled keys' nodes
  // are alive during the whole run, give or take the removals' share.
  EXPECT_GT(numberAfter(r.out, "Average allocated nodes: "), p.prefill / 4.0) << r.out;
  EXPECT_GT(numberAfter(r.out, "Throughput: "), 0.0) << r.out;
  std::string file = readFile(csv);
  std::istringstream lines(file);
  std::string header, row, extra;
  ASSERT_TRUE(std::getline(lines, header));
  ASSERT_TRUE(std::getline(lines, row));
  EXPECT_FALSE(std::getline(lines, extra)) << "one data row per run";
  EXPECT_NE(header.find("rideable"), std::string::npos) << header;
  EXPECT_NE(row.find(std::string(",") + p.name + ","), std::string::npos) << row;
}

INSTANTIATE_TEST_SUITE_P(
    EveryPeer, PeerbenchRunTest,
    ::testing::Values(
        PeerRun{1, "CdsMichaelHashMapHP", "3", 100000},
        PeerRun{2, "CdsMichaelHashMapDHP", "3", 100000},
        PeerRun{3, "CdsMichaelHashMapRCU", "3", 100000}, PeerRun{4, "CdsMichaelListHP", "2", 1000},
        PeerRun{5, "CdsMichaelListDHP", "2", 1000}, PeerRun{6, "CdsMichaelListRCU", "2", 1000},
        PeerRun{7, "CdsEllenBinTreeHP", "3", 100000}, PeerRun{8, "CdsEllenBinTreeDHP", "3", 100000},
        PeerRun{9, "CdsEllenBinTreeRCU", "3", 100000}, PeerRun{10, "UrcuLfhtMB", "3", 100000},
        PeerRun{11, "UrcuLfhtQSBR", "3", 100000}, PeerRun{12, "CdsSkipListHP", "3", 100000},
        PeerRun{13, "CdsSkipListDHP", "3", 100000}, PeerRun{14, "CdsSkipListRCU", "3", 100000}),
    [](const ::testing::TestParamInfo<PeerRun>& info) { return std::string(info.param.name); });

// Above a million keys the prefill runs on threads of its own, which attach
// to (or register with) the library and leave it before the timed run.
class PeerbenchParallelPrefillTest : public ::testing::TestWithParam<PeerRun> {};

TEST_P(PeerbenchParallelPrefillTest, FillsOnThreadsOfItsOwnThenRuns) {
  const PeerRun& p = GetParam();
  RunResult r =
      run({"-r", std::to_string(p.rideable), "-m", p.mode, "-t", "3", "-i", "1", "-w", "0", "-d",
           "prefill=" + std::to_string(p.prefill), "-d", "range=" + std::to_string(2 * p.prefill)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("initializing in parallel with "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Prefilled " + std::to_string(p.prefill) + "\n"), std::string::npos)
      << r.out;
  EXPECT_GT(numberAfter(r.out, "Throughput: "), 0.0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(HashTables, PeerbenchParallelPrefillTest,
                         ::testing::Values(PeerRun{1, "CdsMichaelHashMapHP", "3", 1000001},
                                           PeerRun{3, "CdsMichaelHashMapRCU", "3", 1000001},
                                           PeerRun{11, "UrcuLfhtQSBR", "3", 1000001}),
                         [](const ::testing::TestParamInfo<PeerRun>& info) {
                           return std::string(info.param.name);
                         });

TEST(PeerbenchE2ETest, SequentialRemovalEmptiesAPeerHashMap) {
  RunResult r =
      run({"-r", "10", "-m", "0", "-t", "3", "-i", "1", "-w", "0", "-d", "prefill=4096", "-v"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Prefilled 4096\n"), std::string::npos) << r.out;
  // Every key is removed exactly once, by one of the launched threads; the
  // removals of the extra thread are not counted, and on a loaded machine it
  // may remove them all before the counted threads run.
  const double mops = numberAfter(r.out, "Throughput: ");
  EXPECT_NE(r.out.find("Throughput: "), std::string::npos) << r.out;
  EXPECT_GE(mops, 0.0) << r.out;
  EXPECT_LE(mops, 0.004096) << r.out;
}

TEST(PeerbenchE2ETest, RefusesRangeQueriesOnAPeerTree) {
  RunResult r = run({"-r", "7", "-m", "24", "-t", "2", "-i", "1", "-w", "0"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("ObjRetireTest with range queries must be run on ROrderedMap<T,T> type "
                       "object."),
            std::string::npos)
      << r.err;
}

TEST(PeerbenchE2ETest, RefusesThePlaceholder) {
  RunResult r = run({"-r", "0", "-m", "3", "-t", "2", "-i", "1"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("placeholder"), std::string::npos) << r.err;
}

TEST(PeerbenchE2ETest, RefusesAHashMapWithoutABucketCount) {
  // The sequential-remove modes do not write "prefill", so nothing gives the
  // hash map its buckets.
  RunResult r = run({"-r", "1", "-m", "22", "-t", "2", "-i", "1", "-w", "0"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("\"prefill\""), std::string::npos) << r.err;
}

TEST(PeerbenchE2ETest, RefusesAnIndexOutsideThePeerTable) {
  RunResult r = run({"-r", "15", "-m", "3"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("Invalid rideable (-r) option."), std::string::npos) << r.err;
}

}  // namespace
