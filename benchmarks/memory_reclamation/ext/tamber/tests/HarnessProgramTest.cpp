// End-to-end runs of the built harness program: its listing, its refusals,
// its three tests at several thread counts, and its results file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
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
                       "memory_locked,notes,ops,ops_each,ops_stddev,preheated(MBs),rideable,"
                       "test,threads\n"),
            std::string::npos);
}

TEST(TamberHarnessProgram, ResultsFileIsCreatedThenAppended) {
  TempDir dir;
  std::string path = dir.file("results.csv");
  const std::string header =
      "affinity,archbits,cores,datetime,environment,interval,language,machine,"
      "memory_locked,notes,ops,ops_each,"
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
          R"(\n,64,[0-9]+,[^,]+,"note=a,b",1,C\+\+,[^,]*,(yes|no),,[0-9]+,([0-9]+:){2}:{30},[0-9]+,3,SGLQueue \(default\),FAI Test,32\n$)")))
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
  EXPECT_EQ(r.err.find(std::to_string(threads + 1) + " threads (-t and the extra one) need about "),
            0u)
      << r.err;
  EXPECT_NE(r.err.find(" GiB of memory for their stacks (8 MiB each), but only "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  // The largest count the option takes, which once built its tables and ran.
  r = run({"-i", "1", "-m", "2", "-t", std::to_string(INT_MAX - 1)});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find(std::to_string(INT_MAX) + " threads (-t and the extra one) need about "), 0u)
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

const std::string kHeader =
    "affinity,archbits,cores,datetime,environment,interval,language,machine,"
    "memory_locked,notes,ops,ops_each,"
    "ops_stddev,preheated(MBs),rideable,test,threads";

// A short run of the counter (no prefill) writing to path: only the
// uncounted thread runs, so that the run takes one core for its second.
const std::vector<std::string> kShortRun{"-i", "1", "-m", "2", "-t", "0", "-o"};
std::vector<std::string> shortRunTo(const std::string& path) {
  std::vector<std::string> args = kShortRun;
  args.push_back(path);
  return args;
}

// Every results path that could not take the row is refused before the run
// starts (nothing on standard output), with what is wrong with it; an
// existing file is left byte for byte. A device or FIFO is never read (a
// /dev/zero header would never end, a FIFO would block).
TEST(TamberHarnessProgram, ResultsPathsThatCannotTakeTheRowAreRefusedBeforeTheRun) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dangling = dir.file("dangling.csv");
  ASSERT_EQ(symlink(dir.file("missing.csv").c_str(), dangling.c_str()), 0);
  const std::string partial = dir.file("partial.csv");
  writeFile(partial, kHeader + "\n,64,4");
  const std::string other = dir.file("other.csv");
  writeFile(other, "a,b\n1,2\n");
  const std::string notFolder = dir.file("plain");
  writeFile(notFolder, "");
  struct Case {
    std::string path, reason;
  } cases[] = {
      {"/dev/full", "is a character device, not a regular file"},
      {"/dev/zero", "is a character device, not a regular file"},
      {"/dev/null", "is a character device, not a regular file"},
      {fifo, "is a FIFO, not a regular file"},
      {dir.path(), "is a directory, not a regular file"},
      {dangling, "is a symbolic link to a file that does not exist."},
      {"/nonexistent-dir-of-tamber/r.csv",
       "cannot be created in the folder \"/nonexistent-dir-of-tamber\": No such file or "
       "directory."},
      {notFolder + "/r.csv",
       "cannot be created in the folder \"" + notFolder + "\": Not a directory."},
      {partial, "ends in an incomplete line (no newline after its last row)"},
      {other, "Header mismatch\nOld header: a,b\n"},
  };
  for (const auto& c : cases) {
    const bool regular = c.path == partial || c.path == other;
    const std::string before = regular ? readFile(c.path) : "";
    Result r = run(shortRunTo(c.path));
    EXPECT_EQ(r.status, 1) << c.path << "\n" << e2e::describe(r);
    EXPECT_EQ(r.out, "") << c.path << ": the run started";
    if (c.path == other) {
      EXPECT_EQ(r.err.find(c.reason), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err.find("Results file \"" + c.path + "\" (-o) " + c.reason), 0u) << r.err;
    }
    if (regular) {
      EXPECT_EQ(readFile(c.path), before) << c.path;
    }
  }
}

// The program's own standard output, redirected to a file, is refused too:
// the printed lines would be taken for the header.
TEST(TamberHarnessProgram, StandardOutputAsResultsFileIsRefused) {
  Result r = run(shortRunTo("/dev/stdout"));
  EXPECT_EQ(r.status, 1) << e2e::describe(r);
  EXPECT_EQ(r.err,
            "Results file \"/dev/stdout\" (-o) is this program's standard output; name a file of "
            "its own for the results.\nUnable to open csv output file.\n");
  EXPECT_EQ(r.out, "");
}

// An empty file is a results file without rows yet: it receives the header.
TEST(TamberHarnessProgram, EmptyResultsFileReceivesTheHeader) {
  TempDir dir;
  const std::string path = dir.file("empty.csv");
  writeFile(path, "");
  Result r = run(shortRunTo(path));
  EXPECT_EQ(r.status, 0) << e2e::describe(r);
  auto rows = e2e::lines(readFile(path));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], kHeader);
}

// A row that the disk has no room for: the run still prints its throughput
// and fails, and the file keeps only whole lines. The existing file ends 10
// bytes short of a page, so the first part of the row fits in its last page
// and the rest does not (a short write, then "no space").
TEST(TamberHarnessProgram, RowThatDoesNotFitLeavesTheFileWhole) {
  e2e::ScratchMount disk;
  if (!disk.usable()) GTEST_SKIP() << disk.skipReason();
  const std::string path = disk.file("results.csv");
  std::string contents = kHeader + "\n";
  contents += std::string(4096 - 10 - contents.size() - 1, 'x') + "\n";
  writeFile(path, contents);
  const std::string fresh = disk.file("new.csv");
  disk.fill();
  for (const std::string& target : {path, fresh}) {
    Result r = run(shortRunTo(target));
    EXPECT_EQ(r.status, 1) << e2e::describe(r);
    EXPECT_TRUE(std::regex_match(r.out, kQuietRun)) << r.out;
    EXPECT_NE(r.err.find("Results file \"" + target +
                         "\" (-o) cannot be written: No space left on device"),
              std::string::npos)
        << r.err;
  }
  const std::string after = readFile(path);
  EXPECT_TRUE(after == contents) << "the file ends in \""
                                 << after.substr(std::min(after.size(), contents.size() - 20))
                                 << "\"";
  // The new file was never put in place, and nothing of it is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(fresh.substr(0, fresh.rfind('/'))))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"filler", "results.csv"}));
}

// A read-only disk is found before the run, for a new file and an existing
// one (root would pass a permission check, not a read-only mount).
TEST(TamberHarnessProgram, ReadOnlyDiskIsRefusedBeforeTheRun) {
  e2e::ScratchMount disk;
  if (!disk.usable()) GTEST_SKIP() << disk.skipReason();
  const std::string existing = disk.file("results.csv");
  writeFile(existing, kHeader + "\n");
  ASSERT_TRUE(disk.remountReadOnly()) << strerror(errno);
  for (const std::string& path : {existing, disk.file("new.csv")}) {
    Result r = run(shortRunTo(path));
    EXPECT_EQ(r.status, 1) << e2e::describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Read-only file system."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Results file \"" + path + "\" (-o) "), 0u) << r.err;
  }
  EXPECT_EQ(readFile(existing), kHeader + "\n");
}

// Runs started together on one new file: one of them creates it with the
// header, the others append, and every line is whole.
TEST(TamberHarnessProgram, ConcurrentRunsOnANewFileWriteOneHeaderAndWholeRows) {
  // One round of runs (each takes a core for a second); the interleaving of
  // a writer with a run that holds the lock is driven by hand in the
  // recorder's tests.
  constexpr int kRuns = 6;
  TempDir dir;
  const std::string path = dir.file("results.csv");
  std::vector<Result> results(kRuns);
  std::vector<std::thread> runners;
  for (int i = 0; i < kRuns; i++) {
    runners.emplace_back([&, i] { results[i] = run(shortRunTo(path)); });
  }
  for (auto& t : runners) t.join();
  for (const Result& r : results) EXPECT_EQ(r.status, 0) << e2e::describe(r);
  const std::string file = readFile(path);
  auto rows = e2e::lines(file);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRuns + 1)) << file;
  EXPECT_EQ(rows[0], kHeader);
  EXPECT_EQ(occurrences(file, "affinity,"), 1u) << file;
  const std::regex row(
      R"(,64,[0-9]+,[^,]+,,1,C\+\+,[^,]*,(yes|no),,0,:{32},0,3,SGLQueue \(default\),FAI Test,32)");
  for (size_t i = 1; i < rows.size(); i++) EXPECT_TRUE(std::regex_match(rows[i], row)) << rows[i];
}

// A standard output that cannot be written (a full disk) fails the run.
TEST(TamberHarnessProgram, UnwritableStandardOutputFailsTheRun) {
  e2e::RunOptions options;
  options.stdoutPath = "/dev/full";
  Result r = e2e::runProgram(HARNESS_BINARY, {"-i", "1", "-m", "2", "-t", "0"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("Error: cannot write standard output: "), 0u) << r.err;
  EXPECT_EQ(e2e::countLines(r.err, ""), 1) << r.err;
}

}  // namespace
