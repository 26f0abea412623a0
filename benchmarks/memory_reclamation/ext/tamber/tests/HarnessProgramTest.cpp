// End-to-end runs of the built harness program: its listing, its refusals,
// its three tests at several thread counts, and its results file.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TamberTestSupport.hpp"

namespace {

using tamber_test::readFile;
using tamber_test::TempDir;
using tamber_test::writeFile;

using Result = e2e::RunResult;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

Result run(const std::vector<std::string>& args) { return e2e::runProgram(HARNESS_BINARY, args); }

const std::string kListing =
    "Rideable 0 : SGLQueue (default)\nTest Mode 0 : InsertRemove Test\n"
    "Test Mode 1 : NearEmpty Test\nTest Mode 2 : FAI Test\n";

std::string usageLine() {
  return std::string("usage: ") + HARNESS_BINARY +
         " [-m <test_mode>] [-r <rideable_test_object>] [-a single|dfs|default] [-i <interval>] "
         "[-t <num_threads>] [-o <output_csv_file>] [-w <warm_up_MBs>] "
         "[-d <env_variable>=<value>] [-z] [-v] [-h]\n";
}

const std::regex kQuietRun(R"(Elapsed time: [0-9.]+ seconds\n[0-9]+ \t)");

TEST(TamberHarnessProgram, HelpAndNoArgumentsListAndSucceed) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, std::vector<std::string>{}}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usageLine() + kListing);
  }
}

TEST(TamberHarnessProgram, RefusedInputsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-m", "3"}, "Invalid test mode (-m) option.\n"},
      {{"-m", "-1"}, "Invalid test mode (-m) option.\n"},
      {{"-r", "1"}, "Invalid rideable (-r) option.\n"},
      {{"-t", "-1"},
       "Invalid thread count (-t) option \"-1\": expected a whole number, 0 or more.\n"},
      {{"-t", "four"}, "Invalid thread count (-t) option \"four\""},
      {{"-i", "x"}, "Invalid interval (-i) option \"x\""},
      {{"-i", "0"}, "Invalid interval (-i) option \"0\""},
      {{"-w", "-3"}, "Invalid warm-up (-w) option \"-3\""},
      {{"-d", "=1"}, "Invalid environment (-d) option \"=1\""},
      // The warm-up counts 2 MiB units in 32 bits: 2048 would wrap to none.
      {{"-w", "2048"},
       "Invalid warm-up (-w) option \"2048\": expected a whole number from 0 to 2047.\n"},
      {{"-i", "1", "-o"}, "Option -o needs a value.\n"},
      {{"-t", "1", "-i"}, "Option -i needs a value.\n"},
      {{"-i", "1", "-d"}, "Option -d needs a value.\n"},
      {{"-i", "1", "more", "words"}, "Unexpected argument \"more\""},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err.find(c.message), 0u) << r.err;
    EXPECT_NE(r.err.find(usageLine() + kListing), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The launch runs one thread more than -t. The modes on the single-lock
// queue (0 and 1) get no more threads than usable cores: its waiters spin
// through whole time slices behind a preempted holder (and under
// ThreadSanitizer every retry of the compare-and-swap also queues on the
// lock word's shadow state). The counter of mode 2 takes no lock and also
// runs with more threads than cores.
int lockedThreads(int wanted) {
  return std::max(std::min(wanted, tamber_test::usableCores() - 1), 1);
}

// Each test mode at one thread, four threads, and more threads than the
// machine has cores.
class TamberHarnessRuns : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(TamberHarnessRuns, QuietRunPrintsElapsedTimeAndThroughput) {
  auto [mode, threads] = GetParam();
  if (threads < 0 && mode != 2) GTEST_SKIP() << "the single lock is not run oversubscribed";
  if (threads < 0) threads = tamber_test::usableCores() + 3;
  if (mode != 2) threads = lockedThreads(threads);
  Result r = run({"-i", "1", "-m", std::to_string(mode), "-t", std::to_string(threads)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, kQuietRun)) << r.out;
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(ModesAndThreads, TamberHarnessRuns,
                         testing::Combine(testing::Values(0, 1, 2), testing::Values(1, 4, -1)));

TEST(TamberHarnessProgram, OtherPlacementsAndNoCountedThread) {
  struct Case {
    std::vector<std::string> args;
    std::string throughput;  // a regex
  } cases[] = {
      // Only the uncounted thread runs: nothing reaches the throughput.
      {{"-i", "1", "-m", "2", "-t", "0"}, "0"},
      // Every thread on one unit: the counter, which takes no lock.
      {{"-i", "1", "-m", "2", "-t", "3", "-a", "single"}, "[0-9]+"},
      {{"-i", "1", "-m", "1", "-t", std::to_string(lockedThreads(3)), "-a", "dfs", "-w", "0"},
       "[0-9]+"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(R"(Elapsed time: [0-9.]+ seconds\n)" + c.throughput + " \t")))
        << r.out;
  }
}

TEST(TamberHarnessProgram, VerboseRun) {
  Result r = run({"-i", "1", "-m", "2", "-t", "2", "-v", "-d", "k=v"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Using flags:\nk = \"v\"\nTesting:  32 threads for 1 seconds on FAI Test\n"),
            0u)
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\nOperations/sec: [0-9]+\n$)"))) << r.out;
  EXPECT_NE(r.out.find("affinity,archbits,cores,datetime,environment,interval,language,machine,"
                       "notes,ops,ops_each,ops_stddev,preheated(MBs),rideable,test,threads\n"),
            std::string::npos);
}

TEST(TamberHarnessProgram, ResultsFileIsCreatedThenAppended) {
  TempDir dir;
  std::string path = dir.file("results.csv");
  const std::string header =
      "affinity,archbits,cores,datetime,environment,interval,language,machine,notes,ops,ops_each,"
      "ops_stddev,preheated(MBs),rideable,test,threads";
  Result first = run({"-i", "1", "-m", "2", "-t", "2", "-o", path, "-d", "note=a,b"});
  EXPECT_EQ(first.status, 0) << first.err;
  std::string file = readFile(path);
  EXPECT_EQ(file.substr(0, file.find('\n')), header);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
  // The quoted value keeps the columns in place.
  EXPECT_TRUE(std::regex_search(
      file,
      std::regex(
          R"(\n,64,[0-9]+,[^,]+,"note=a,b",1,C\+\+,[^,]*,,[0-9]+,([0-9]+:){2}:{30},[0-9]+,3,SGLQueue \(default\),FAI Test,32\n$)")))
      << file;
  Result second = run({"-i", "1", "-m", "0", "-t", "1", "-o", path});
  EXPECT_EQ(second.status, 0) << second.err;
  std::string after = readFile(path);
  EXPECT_EQ(after.substr(0, file.size()), file);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 3);
  EXPECT_NE(after.find(",InsertRemove Test,32\n"), std::string::npos);
}

// Refused before the run starts (no elapsed-time line), before the prefill
// of the insert-remove test too, and the file is left byte for byte.
TEST(TamberHarnessProgram, MismatchedResultsFileIsFatalAndUntouched) {
  const std::vector<std::string> modes[] = {{"-m", "2"}, {"-m", "0", "-d", "prefill=2000000"}};
  for (const auto& mode : modes) {
    TempDir dir;
    std::string path = dir.file("other.csv");
    const std::string contents = "a,b\n1,2\n";
    writeFile(path, contents);
    std::vector<std::string> args{"-i", "1", "-t", "1", "-o", path};
    args.insert(args.end(), mode.begin(), mode.end());
    Result r = run(args);
    EXPECT_EQ(r.status, 1) << mode[1];
    EXPECT_EQ(r.err.find("Header mismatch\nOld header: a,b\nNew header: affinity,"), 0u) << r.err;
    EXPECT_NE(r.err.find("Output file's header does not match recorded information.\n"),
              std::string::npos);
    EXPECT_EQ(occurrences(r.err, "Header mismatch"), 1u) << r.err;
    EXPECT_EQ(readFile(path), contents);
    EXPECT_EQ(r.out, "") << "the run started: " << r.out;
  }
}

// More threads' stacks, or prefilled values, than the memory available
// takes are refused before anything starts, with the amount; a prefill that
// the selected test does not make counts nothing.
TEST(TamberHarnessProgram, RunBeyondMemoryIsRefusedBeforeItStarts) {
  const uint64_t avail = availableMemoryBytes();
  if (avail == 0) GTEST_SKIP() << "the available memory cannot be read here";
  // Stacks for twice what is available.
  const uint64_t threads = avail / kThreadStackBytes * 2 + 1;
  ASSERT_LT(threads, static_cast<uint64_t>(INT_MAX));
  // The thread count alone is refused as soon as it is read, before the
  // per-thread tables are built.
  Result r = run({"-i", "1", "-m", "2", "-t", std::to_string(threads)});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find(std::to_string(threads + 1) +
                       " threads (-t and the extra one) need about "),
            0u)
      << r.err;
  EXPECT_NE(r.err.find(" GiB of memory for their stacks (8 MiB each), but only "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  // The largest count the option takes, which once built its tables and ran.
  r = run({"-i", "1", "-m", "2", "-t", std::to_string(INT_MAX - 1)});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find(std::to_string(INT_MAX) + " threads (-t and the extra one) need about "),
            0u)
      << r.err;
  EXPECT_EQ(r.out, "");

  // The largest prefill: 64 GiB of values for the insert-remove test.
  const std::string prefill = "prefill=" + std::to_string(INT_MAX);
  if (memoryFit(static_cast<unsigned __int128>(INT_MAX) * 32, 2).fits()) {
    GTEST_SKIP() << "this machine has room for the largest prefill";
  }
  r = run({"-i", "1", "-m", "0", "-t", "1", "-d", prefill});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find("harness: 2 threads (-t and the extra one) and a prefill of " +
                       std::to_string(INT_MAX) + " values need about "),
            0u)
      << r.err;
  EXPECT_EQ(r.out, "");
  // The counter (mode 2) does not prefill: it runs.
  r = run({"-i", "1", "-m", "2", "-t", "1", "-d", prefill});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, kQuietRun)) << r.out;
}

// What a run ignores is named on standard error, and the run goes on.
TEST(TamberHarnessProgram, IgnoredOptionsAndSettingsAreWarnedAbout) {
  struct Case {
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {{"-q"}, "Warning: unknown option -q is ignored.\n"},
      {{"-d", "keydist=zipf:0.5"},
       "Warning: the setting -d keydist is not used by test mode 2 (FAI Test) on rideable 0 "
       "(SGLQueue (default)); it is ignored.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-i", "1", "-m", "2", "-t", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.warning);
    EXPECT_TRUE(std::regex_match(r.out, kQuietRun)) << r.out;
  }
  // A setting the test reads gets no warning.
  Result r = run({"-i", "1", "-m", "0", "-t", "1", "-d", "prefill=10"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(TamberHarnessProgram, UnwritableResultsFileIsFatal) {
  Result r = run({"-i", "1", "-m", "2", "-t", "1", "-o", "/nonexistent-dir-of-tamber/r.csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to open csv output file.\n");
}

}  // namespace
