// The harness program run as an unprivileged user under the default
// locked-memory limit of 8 MiB: its threads must start and the run must say
// and record that memory is not locked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.hpp"

#ifndef HARNESS_BINARY
#error "HARNESS_BINARY must name the harness program"
#endif

namespace {

TEST(TamberHarnessUnprivileged, RunsWithResultsFile) {
  e2e::Unprivileged user;
  if (!user.usable()) GTEST_SKIP() << "not run unprivileged: " << user.skipReason();
  e2e::TempDir dir;
  user.give(dir.path());
  const std::string csv = dir.file("results.csv");
  e2e::RunOptions options;
  options.unprivileged = true;
  options.limit = std::chrono::seconds(60);
  e2e::RunResult r =
      e2e::runProgram(HARNESS_BINARY, {"-m", "0", "-t", "2", "-i", "1", "-v", "-o", csv}, options);
  ASSERT_EQ(r.status, 0) << e2e::describe(r);
  e2e::expectRecordedUnlocked(r, csv, 1);
}

}  // namespace
