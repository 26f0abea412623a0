// reclaimbench's main paths run as an ordinary user would run them: an
// unprivileged user under the default locked-memory limit of 8 MiB, where
// locking all memory would make every later large mapping fail. A run with a
// results file and a run with a series file; each must succeed, say that
// memory is not locked, and record it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e.hpp"

#ifndef RECLAIMBENCH_PATH
#error "RECLAIMBENCH_PATH must name the reclaimbench program"
#endif

// Sanitizer builds never lock memory (their shadow reservations could not be
// locked), so they print no reason for it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSaysWhyNotLocked = false;
#else
constexpr bool kSaysWhyNotLocked = true;
#endif

namespace {

using e2e::contains;
using e2e::describe;
using e2e::lines;
using e2e::readFile;
using e2e::RunResult;

class ReclaimbenchUnprivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!user.usable()) GTEST_SKIP() << "not run unprivileged: " << user.skipReason();
    user.give(dir.path());
  }
  RunResult run(const std::vector<std::string>& args) {
    e2e::RunOptions options;
    options.unprivileged = true;
    options.env["NUM_THREADS"] = "16";
    options.limit = std::chrono::seconds(90);
    return e2e::runProgram(RECLAIMBENCH_PATH, args, options);
  }
  e2e::Unprivileged user;
  e2e::TempDir dir;
};

// Both the counted and the tracker-based maps, each with a prefill of 100K
// keys (some megabytes, past the limit had memory been locked).
TEST_F(ReclaimbenchUnprivileged, RunsAndRecordsThatMemoryIsNotLocked) {
  const std::string csv = dir.file("results.csv");
  size_t runs = 0;
  for (const char* rideable : {"4", "1"}) {
    RunResult r = run({"-r", rideable, "-m", "3", "-t", "2", "-i", "1", "-v", "-o", csv});
    ASSERT_EQ(r.status, 0) << describe(r);
    if (kSaysWhyNotLocked) {
      EXPECT_EQ(e2e::countLines(r.err, "Memory is not locked: the locked-memory limit is 8192 KiB"),
                1)
          << r.err;
    }
    EXPECT_TRUE(contains(r.out, "Throughput: ")) << r.out;
    e2e::expectRecordedUnlocked(r, csv, ++runs);
  }
}

TEST_F(ReclaimbenchUnprivileged, WritesASeries) {
  const std::string series = dir.file("series.csv");
  RunResult r = run({"-r", "4", "-m", "3", "-t", "2", "-i", "1", "-d", "series=" + series});
  ASSERT_EQ(r.status, 0) << describe(r);
  const std::vector<std::string> rows = lines(readFile(series));
  ASSERT_GE(rows.size(), 2u) << describe(r);
  EXPECT_EQ(rows[0], "time_us,allocated_nodes,operations");
}

// Root without CAP_IPC_LOCK (as in many containers) under the same limit:
// the limit holds for it as for any user, so memory stays unlocked too.
TEST(ReclaimbenchWithoutIpcLock, RootWithoutTheCapabilityRunsUnlocked) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping CAP_IPC_LOCK from root needs root";
  e2e::RunOptions options;
  options.env["NUM_THREADS"] = "16";
  options.limit = std::chrono::seconds(90);
  RunResult r = e2e::runProgram(
      "/usr/bin/prlimit",
      {std::string("--memlock=") + e2e::Unprivileged::kMemlock + ":" + e2e::Unprivileged::kMemlock,
       "/usr/bin/setpriv", "--bounding-set=-ipc_lock", "--inh-caps=-ipc_lock", "--",
       RECLAIMBENCH_PATH, "-r", "4", "-m", "3", "-t", "2", "-i", "1", "-v"},
      options);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "\nMemory locked: no\n")) << r.out;
}

}  // namespace
