// The parallel launch: thread counts, what reaches total_operations and the
// recorder, the report hooks, binding, the shared finish time, and runTest
// with a results file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ParallelLaunch.hpp"
#include "RContainer.hpp"
#include "TamberTestSupport.hpp"

namespace {

using tamber_test::Config;
using tamber_test::parse;

struct Box : RContainer {
  int32_t remove(int) override { return 0; }
  void insert(int32_t, int) override {}
};
struct ReportingBox : Box, Reportable {
  std::vector<std::string>* log = nullptr;
  void introduce() override { log->push_back("introduce"); }
  void conclude() override { log->push_back("conclude"); }
};

struct BoxFactory : RContainerFactory {
  bool reporting = false;
  std::vector<std::string>* log = nullptr;
  RContainer* build(GlobalTestConfig*) override {
    if (!reporting) return new Box();
    auto* b = new ReportingBox();
    b->log = log;
    return b;
  }
};

// Returns a known count per thread and records what each thread saw. Each
// per-thread entry is written by its own thread only and read after the
// launch has joined them.
struct ProbeTest : Test {
  static constexpr int kMaxThreads = 128;
  std::vector<std::string>* log = nullptr;
  int rideables = 1;
  bool mainThreadInit = false, mainThreadCleanup = false;
  std::thread::id mainId = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::atomic<bool> parInitCalled{false};
  struct Seen {
    bool ran = false;
    unsigned cpu = 0;
    hwloc_cpuset_t cpuset = nullptr;
    timeval finish{};
    std::thread::id id;
  } seen[kMaxThreads];

  void init(GlobalTestConfig* gtc) override {
    mainThreadInit = std::this_thread::get_id() == mainId;
    for (int i = 0; i < rideables; i++) gtc->allocRideable();
    if (log) log->push_back("init");
  }
  void cleanup(GlobalTestConfig*) override {
    mainThreadCleanup = std::this_thread::get_id() == mainId;
    if (log) log->push_back("cleanup");
  }
  void parInit(GlobalTestConfig*, LocalTestConfig*) override { parInitCalled = true; }
  int execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) override {
    Seen& s = seen[ltc->tid];
    s.ran = true;
    s.cpu = ltc->cpu;
    s.cpuset = ltc->cpuset;
    s.finish = gtc->finish;
    s.id = std::this_thread::get_id();
    ran.fetch_add(1);
    return 10 * ltc->tid + 7;
  }
  // When set, every thread reports wide * (tid + 1) operations through the
  // 64-bit count, as a thread of a long, fast run does.
  int64_t wide = 0;
  // When set, thread 0 calls it during the timed phase.
  std::function<void()> duringRun;
  int64_t execute64(GlobalTestConfig* gtc, LocalTestConfig* ltc) override {
    if (duringRun && ltc->tid == 0) duringRun();
    int own = execute(gtc, ltc);
    return wide != 0 ? wide * (ltc->tid + 1) : own;
  }
};

class TamberLaunch : public testing::Test {
 protected:
  void SetUp() override { setLaunchMemoryLock(false); }
  void TearDown() override { setLaunchMemoryLock(true); }

  // A configuration with the probe as its only test, parsed from args.
  ProbeTest* prepare(Config& gtc, std::vector<std::string> args, BoxFactory* factory = nullptr) {
    auto* probe = new ProbeTest();
    gtc->addRideableOption(factory ? factory : new BoxFactory(), "Box");
    gtc->addTestOption(probe, "Probe");
    args.push_back("-i");
    args.push_back("1");
    EXPECT_EQ(parse(gtc.get(), args), -1);
    return probe;
  }

  // parallelWork with its standard output captured.
  std::string launch(GlobalTestConfig* gtc) {
    testing::internal::CaptureStdout();
    parallelWork(gtc);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(TamberLaunch, ThreadCountsAndWhatIsCounted) {
  struct Case {
    int threads;
    int64_t total;
    std::string each;
  } cases[] = {
      {0, 0, std::string(32, ':')},
      {1, 7, "7:" + std::string(31, ':')},
      {4, 7 + 17 + 27 + 37, "7:17:27:37:" + std::string(28, ':')},
  };
  for (const auto& c : cases) {
    Config gtc;
    ProbeTest* probe = prepare(gtc, {"-t", std::to_string(c.threads)});
    std::string out = launch(gtc.get());
    EXPECT_EQ(probe->ran.load(), c.threads + 1);
    for (int i = 0; i <= c.threads; i++) EXPECT_TRUE(probe->seen[i].ran) << i;
    EXPECT_FALSE(probe->seen[c.threads + 1].ran);
    EXPECT_EQ(gtc->total_operations.load(), c.total) << c.threads;
    gtc->recorder->summarize();
    std::string data = gtc->recorder->getData();
    EXPECT_NE(data.find("," + std::to_string(c.total) + "," + c.each + ","), std::string::npos)
        << data;
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(Elapsed time: [0-9.e+-]+ seconds\n)"))) << out;
    EXPECT_TRUE(probe->mainThreadInit);
    EXPECT_TRUE(probe->mainThreadCleanup);
    EXPECT_FALSE(probe->parInitCalled.load());
    // Thread 0 is the caller.
    EXPECT_EQ(probe->seen[0].id, probe->mainId);
  }
}

// A launch that may not lock (as here, in a test process) records that
// memory is not locked, and says so in verbose mode before the test's init.
TEST_F(TamberLaunch, RecordsWhetherMemoryIsLocked) {
  for (bool verbose : {false, true}) {
    Config gtc;
    std::vector<std::string> args{"-t", "1"};
    if (verbose) args.push_back("-v");
    prepare(gtc, args);
    const std::string out = launch(gtc.get());
    EXPECT_EQ(out.find("Memory locked: no\n"), verbose ? 0u : std::string::npos) << out;
    const std::string header = gtc->recorder->getColumnHeader();
    const std::string data = gtc->recorder->getData();
    std::vector<std::string> names, values;
    std::stringstream hs(header), ds(data);
    for (std::string f; std::getline(hs, f, ',');) names.push_back(f);
    for (std::string f; std::getline(ds, f, ',');) values.push_back(f);
    const auto at = std::find(names.begin(), names.end(), "memory_locked");
    ASSERT_NE(at, names.end()) << header;
    EXPECT_EQ(values.at(static_cast<size_t>(at - names.begin())), "no") << data;
  }
}

TEST_F(TamberLaunch, MoreThreadsThanUnits) {
  // More threads than this machine (or a 2-core one) has, and -t above 32 so
  // the extra thread's index is past the recorder's slots.
  int threads = std::max(40, static_cast<int>(std::thread::hardware_concurrency()) * 2 + 1);
  ASSERT_LT(threads, ProbeTest::kMaxThreads);
  Config gtc;
  ProbeTest* probe = prepare(gtc, {"-t", std::to_string(threads)});
  EXPECT_EQ(gtc->task_num, threads);
  launch(gtc.get());
  EXPECT_EQ(probe->ran.load(), threads + 1);
  int64_t expected = 0;
  for (int i = 0; i < threads; i++) expected += 10 * i + 7;
  EXPECT_EQ(gtc->total_operations.load(), expected);
  std::set<std::thread::id> ids;
  for (int i = 0; i <= threads; i++) ids.insert(probe->seen[i].id);
  EXPECT_EQ(ids.size(), static_cast<size_t>(threads + 1));
}

TEST_F(TamberLaunch, EveryThreadIsBoundAndSeesTheSameFinish) {
  Config gtc;
  ProbeTest* probe = prepare(gtc, {"-t", "5"});
  launch(gtc.get());
  for (int i = 0; i <= 5; i++) {
    EXPECT_EQ(probe->seen[i].cpuset, gtc->affinities[i]->cpuset) << i;
    EXPECT_EQ(probe->seen[i].cpu, gtc->affinities[i]->os_index) << i;
    EXPECT_EQ(probe->seen[i].finish.tv_sec, gtc->finish.tv_sec) << i;
    EXPECT_EQ(probe->seen[i].finish.tv_usec, gtc->finish.tv_usec) << i;
  }
  EXPECT_EQ(gtc->finish.tv_sec, gtc->start.tv_sec + 1);
  EXPECT_EQ(gtc->finish.tv_usec, gtc->start.tv_usec);
  EXPECT_TRUE(testComplete.load());
}

TEST_F(TamberLaunch, ReportHooksFollowTheReportKey) {
  struct Case {
    std::vector<std::string> args;
    bool reporting;
    std::vector<std::string> expected;
  } cases[] = {
      {{"-d", "report"},
       true,
       {"init", "introduce", "introduce", "conclude", "conclude", "cleanup"}},
      {{"-d", "report=1"},
       true,
       {"init", "introduce", "introduce", "conclude", "conclude", "cleanup"}},
      {{"-d", "report=true"},
       true,
       {"init", "introduce", "introduce", "conclude", "conclude", "cleanup"}},
      {{"-d", "report=2"}, true, {"init", "cleanup"}},
      {{"-t", "1"}, true, {"init", "cleanup"}},
      {{"-d", "report"}, false, {"init", "cleanup"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    auto* factory = new BoxFactory();
    factory->reporting = c.reporting;
    factory->log = &log;
    Config gtc;
    ProbeTest* probe = prepare(gtc, c.args, factory);
    probe->log = &log;
    probe->rideables = 2;
    launch(gtc.get());
    EXPECT_EQ(log, c.expected) << c.args[0] << " " << c.args[1] << " " << c.reporting;
  }
}

TEST_F(TamberLaunch, VerboseReadsTheReportKeyOncePerRideable) {
  Config gtc;
  ProbeTest* probe = prepare(gtc, {"-t", "1", "-v", "-d", "report"});
  probe->rideables = 2;
  std::string out = launch(gtc.get());
  size_t count = 0;
  for (size_t at = out.find("getEnv: report\n"); at != std::string::npos;
       at = out.find("getEnv: report\n", at + 1)) {
    count++;
  }
  EXPECT_EQ(count, 4u);  // two rideables, before and after the run
}

TEST_F(TamberLaunch, RunTestWritesTheResultsFile) {
  tamber_test::TempDir dir;
  std::string path = dir.file("r.csv");
  for (int run = 1; run <= 2; run++) {
    Config gtc;
    prepare(gtc, {"-t", "2", "-w", "1", "-o", path, "-v", "-d", "k=a,b"});
    testing::internal::CaptureStdout();
    gtc->runTest();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Stored test results in: " + path + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(gtc->recorder->getCSV() + "\n"), std::string::npos) << out;
    std::string file = tamber_test::readFile(path);
    EXPECT_EQ(static_cast<int>(std::count(file.begin(), file.end(), '\n')), run + 1);
    EXPECT_EQ(file.substr(0, file.find('\n')), gtc->recorder->getColumnHeader());
    EXPECT_NE(file.find(",\"k=a,b\","), std::string::npos);
  }
}

// Counts past INT_MAX reach total_operations, each thread's slot, the sum
// and the standard deviation of the results file with every digit.
TEST_F(TamberLaunch, CountsBeyondThirtyTwoBitsReachTheResultsFile) {
  tamber_test::TempDir dir;
  std::string path = dir.file("r.csv");
  Config gtc;
  ProbeTest* probe = prepare(gtc, {"-t", "3", "-w", "0", "-o", path});
  probe->wide = 3000000000;
  testing::internal::CaptureStdout();
  gtc->runTest();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(gtc->total_operations.load(), 18000000000);
  std::string file = tamber_test::readFile(path);
  std::string header = file.substr(0, file.find('\n'));
  std::string row = file.substr(header.size() + 1);
  auto cell = [](const std::string& line, size_t i) {
    std::stringstream in(line);
    std::string f;
    for (size_t k = 0; k <= i; k++) std::getline(in, f, ',');
    return f;
  };
  size_t ops = 0;
  while (cell(header, ops) != "ops") ops++;
  ASSERT_EQ(cell(header, ops + 1), "ops_each");
  ASSERT_EQ(cell(header, ops + 2), "ops_stddev");
  EXPECT_EQ(cell(row, ops), "18000000000");
  EXPECT_EQ(cell(row, ops + 1), "3000000000:6000000000:9000000000:" + std::string(29, ':'));
  // Over 32 slots: mean 5.625e8, population deviation 1902917168.4...
  EXPECT_EQ(cell(row, ops + 2), "1902917168");
}

// The results file is checked before the threads start and again when the
// row is written: a matching file replaced during the run is refused then,
// with the same messages, and left as it was; the run itself still ends
// normally so that the program prints its measurement before it fails.
TEST_F(TamberLaunch, ResultsFileChangedDuringTheRunIsRefusedAtTheEnd) {
  tamber_test::TempDir dir;
  std::string path = dir.file("r.csv");
  {
    Config first;
    prepare(first, {"-t", "1", "-w", "0", "-o", path});
    testing::internal::CaptureStdout();
    first->runTest();
    testing::internal::GetCapturedStdout();
  }
  const std::string other = "a,b\n1,2\n";
  Config gtc;
  ProbeTest* probe = prepare(gtc, {"-t", "1", "-w", "0", "-o", path});
  probe->duringRun = [&] { tamber_test::writeFile(path, other); };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  bool threw = false;
  try {
    gtc->runTest();
  } catch (int) {
    threw = true;
  }
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  // The run's measurement is kept for the program to print; the failure
  // comes when it asks afterwards.
  EXPECT_FALSE(threw);
  EXPECT_TRUE(gtc->resultsUnwritten);
  EXPECT_THROW(gtc->failIfResultsUnwritten(), int);
  EXPECT_NE(out.find("Elapsed time: "), std::string::npos) << "the run took place";
  EXPECT_EQ(err,
            "Header mismatch\nOld header: a,b\nNew header: " + gtc->recorder->getColumnHeader() +
                "\nOutput file's header does not match recorded information.\n");
  EXPECT_EQ(tamber_test::readFile(path), other);
}

}  // namespace
