// peerbench run as an unprivileged user under the default locked-memory
// limit of 8 MiB: it must run and record that memory is not locked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.hpp"

#ifndef PEERBENCH_PATH
#error "PEERBENCH_PATH must name the peerbench program"
#endif

namespace {

TEST(PeerbenchUnprivileged, RunsWithResultsFile) {
  e2e::Unprivileged user;
  if (!user.usable()) GTEST_SKIP() << "not run unprivileged: " << user.skipReason();
  e2e::TempDir dir;
  user.give(dir.path());
  const std::string csv = dir.file("results.csv");
  e2e::RunOptions options;
  options.unprivileged = true;
  options.env["NUM_THREADS"] = "16";
  options.limit = std::chrono::seconds(90);
  e2e::RunResult r = e2e::runProgram(
      PEERBENCH_PATH, {"-r", "1", "-m", "3", "-t", "2", "-i", "1", "-v", "-o", csv}, options);
  ASSERT_EQ(r.status, 0) << e2e::describe(r);
  e2e::expectRecordedUnlocked(r, csv, 1);
}

}  // namespace
