// The configuration: option parsing, the string and pointer maps, the usage
// listing, the run's description, ownership, and the thread placement on
// synthetic topologies.
#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "RContainer.hpp"
#include "TamberTestSupport.hpp"
#include "TestConfig.hpp"

namespace {

using tamber_test::Config;
using tamber_test::parse;

// Drives a GlobalTestConfig from outside and checks what it leaves in its public fields, its
// recorder and the captured output. The parsing cases follow one path: build a Config, register
// the inert stubs, call parse, then compare, with -1 meaning that parsing returned normally.
// Registration has to come before parse, because -m and -r are indices into what was registered.
// The placement cases skip parsing: they set the topology, unit count and thread counts by hand
// and call the affinity builders directly.
struct NullTest : Test {
  void init(GlobalTestConfig*) override {}
  void cleanup(GlobalTestConfig*) override {}
  int execute(GlobalTestConfig*, LocalTestConfig*) override { return 0; }
};

struct Box : RContainer {
  int32_t remove(int) override { return 0; }
  void insert(int32_t, int) override {}
};

struct BoxFactory : RContainerFactory {
  // Keeps no pointer to what it makes. The configuration lists the objects it builds in
  // allocatedRideables, and Config's destructor deletes them from there.
  Box* build(GlobalTestConfig*) override { return new Box(); }
};

// Two rideables and three tests, as a small program registers them.
void registerDefaults(GlobalTestConfig* gtc) {
  // The order of these calls fixes the indices: -r accepts 0 and 1, -m accepts 0 to 2. kListing
  // and the refused values "-r 2" and "-m 3" depend on these counts, so change them together. The
  // configuration takes ownership of the factories and tests.
  gtc->addRideableOption(new BoxFactory(), "Box A");
  gtc->addRideableOption(new BoxFactory(), "Box B");
  gtc->addTestOption(new NullTest(), "T0");
  gtc->addTestOption(new NullTest(), "T1");
  gtc->addTestOption(new NullTest(), "T2");
}

// Compared character for character, so a change to the program's usage text has to be repeated
// here.
const char* kUsageLine =
    "usage: harness [-m <test_mode>] [-r <rideable_test_object>] [-a single|dfs|default] "
    "[-i <interval>] [-t <num_threads>] [-o <output_csv_file>] [-w <warm_up_MBs>] "
    "[-d <env_variable>=<value>] [-z] [-v] [-h]\n";
const char* kListing =
    "Rideable 0 : Box A\nRideable 1 : Box B\nTest Mode 0 : T0\nTest Mode 1 : T1\nTest Mode 2 : "
    "T2\n";

TEST(TamberParseCommandLine, Defaults) {
  Config gtc;
  registerDefaults(gtc.get());
  // At least one option is needed to reach the defaults, because an empty argument list is
  // answered like -h.
  ASSERT_EQ(parse(gtc.get(), {"-z"}), -1);
  EXPECT_EQ(gtc->interval, 2u);
  EXPECT_EQ(gtc->warmup, 3);
  EXPECT_EQ(gtc->actual_task_num, 4);
  // Two thread counts are kept: actual_task_num is the number asked for, while task_num never
  // drops below 32.
  EXPECT_EQ(gtc->task_num, 32);
  EXPECT_EQ(gtc->affinity, "");
  EXPECT_FALSE(gtc->timeOut);
  EXPECT_EQ(gtc->verbose, 0);
  EXPECT_EQ(gtc->test, gtc->tests[0]);
  EXPECT_GT(gtc->num_procs, 0);
  // The list covers every usable unit and at least one entry more than the 4 threads. With 2 units
  // it has 5 entries, with 16 units it has 16.
  EXPECT_EQ(gtc->affinities.size(), static_cast<size_t>(std::max(gtc->num_procs, 5)));
}

// Walks both sides of the floor of 32: "31" gives task_num 32 and actual 31, while "33" gives 33
// for both. Zero threads is a valid request, and a leading plus sign is accepted.
TEST(TamberParseCommandLine, ThreadCounts) {
  struct Case {
    const char* arg;
    int task_num, actual;
  } cases[] = {{"4", 32, 4},   {"40", 40, 40}, {"0", 32, 0}, {"31", 32, 31},
               {"32", 32, 32}, {"33", 33, 33}, {"+2", 32, 2}};
  for (const auto& c : cases) {
    Config gtc;
    registerDefaults(gtc.get());
    ASSERT_EQ(parse(gtc.get(), {"-t", c.arg}), -1) << c.arg;
    EXPECT_EQ(gtc->task_num, c.task_num) << c.arg;
    EXPECT_EQ(gtc->actual_task_num, c.actual) << c.arg;
    // Every thread index the launch runs has a unit.
    ASSERT_GE(gtc->affinities.size(), static_cast<size_t>(c.actual + 1)) << c.arg;
    // The bound is inclusive because one index beyond the requested count also needs a unit; even
    // "-t 0" needs entry 0.
    for (int i = 0; i <= c.actual; i++) EXPECT_NE(gtc->affinities[i], nullptr) << c.arg << " " << i;
  }
}

TEST(TamberParseCommandLine, SettingsOptions) {
  Config gtc;
  registerDefaults(gtc.get());
  // Both -m 2 and -r 1 are the highest indices registered, so this also covers the upper edge of
  // each range.
  ASSERT_EQ(parse(gtc.get(), {"-i", "7", "-w", "0", "-m", "2", "-r", "1", "-o", "out.csv", "-a",
                              "dfs", "-t", "3"}),
            -1);
  EXPECT_EQ(gtc->interval, 7u);
  EXPECT_EQ(gtc->warmup, 0);
  EXPECT_EQ(gtc->testType, 2);
  EXPECT_EQ(gtc->test, gtc->tests[2]);
  EXPECT_EQ(gtc->rideableType, 1);
  EXPECT_EQ(gtc->outFile, "out.csv");
  EXPECT_EQ(gtc->affinity, "dfs");
  EXPECT_EQ(gtc->getTestName(), "T2");
  EXPECT_EQ(gtc->getRideableName(), "Box B");
}

// Refusal covers more than bad syntax. 2147483647 fits an int but is still refused as a thread
// count, and 4294967296 is 2 to the 32nd, which would turn into the valid mode 0 if it were cut to
// 32 bits before the range check.
TEST(TamberParseCommandLine, RefusedNumbersAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-t", "-1"}, "Invalid thread count (-t) option \"-1\""},
      {{"-t", "abc"}, "Invalid thread count (-t) option \"abc\""},
      {{"-t", "4x"}, "Invalid thread count (-t) option \"4x\""},
      {{"-t", ""}, "Invalid thread count (-t) option \"\""},
      {{"-t", "99999999999999999999"}, "Invalid thread count (-t) option \"9999"},
      {{"-t", "2147483647"}, "Invalid thread count (-t) option \"2147483647\""},
      {{"-i", "0"}, "Invalid interval (-i) option \"0\""},
      {{"-i", "-2"}, "Invalid interval (-i) option \"-2\""},
      {{"-i", "1.5"}, "Invalid interval (-i) option \"1.5\""},
      {{"-w", "-1"}, "Invalid warm-up (-w) option \"-1\""},
      {{"-w", "lots"}, "Invalid warm-up (-w) option \"lots\""},
      {{"-m", "3"}, "Invalid test mode (-m) option.\n"},
      {{"-m", "5"}, "Invalid test mode (-m) option.\n"},
      {{"-m", "-1"}, "Invalid test mode (-m) option.\n"},
      {{"-m", "one"}, "Invalid test mode (-m) option.\n"},
      {{"-m", "4294967296"}, "Invalid test mode (-m) option.\n"},
      {{"-r", "2"}, "Invalid rideable (-r) option.\n"},
      {{"-r", "-1"}, "Invalid rideable (-r) option.\n"},
      {{"-r", "x"}, "Invalid rideable (-r) option.\n"},
      {{"-d", "=v"}, "Invalid environment (-d) option \"=v\": the key is empty."},
      {{"-d", ""}, "Invalid environment (-d) option \"\": the key is empty."},
  };
  for (const auto& c : cases) {
    Config gtc;
    registerDefaults(gtc.get());
    // The capture has to begin before parse, since the message is written while parsing runs.
    testing::internal::CaptureStderr();
    int status = parse(gtc.get(), c.args);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kExitUsage) << c.args[0] << " " << c.args[1];
    // Position 0 means the message opens the output. Matching only a prefix lets the table shorten
    // the long overflowing number to "9999".
    EXPECT_EQ(err.find(c.message), 0u) << err;
    EXPECT_NE(err.find(std::string(kUsageLine) + kListing), std::string::npos) << err;
  }
}

// Asking for help and giving no arguments share one outcome: a successful status, with the listing
// on stderr and nothing on stdout, so that redirected results stay free of it.
TEST(TamberParseCommandLine, HelpAndNoArgumentsListTheRegistries) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, std::vector<std::string>{}}) {
    Config gtc;
    registerDefaults(gtc.get());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse(gtc.get(), args), kExitOk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kUsageLine) + kListing);
  }
}

TEST(TamberParseCommandLine, NoRegisteredTestIsFatal) {
  Config gtc;
  // A rideable is registered so that the missing test is the only thing left to complain about.
  gtc->addRideableOption(new BoxFactory(), "Box");
  testing::internal::CaptureStderr();
  // parse turns only a HarnessExit into a status, so a thrown int passes through it and reaches
  // this expectation.
  EXPECT_THROW(parse(gtc.get(), {"-t", "1"}), int);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "No test options provided.  Use GlobalTestConfig::addTestOption() to add.\n");
}

TEST(TamberParseCommandLine, UnknownOptionIsReportedAndSkipped) {
  Config gtc;
  registerDefaults(gtc.get());
  testing::internal::CaptureStderr();
  // The unknown flag must not swallow the word after it: "-t 6" still takes effect, and parsing
  // ends normally.
  EXPECT_EQ(parse(gtc.get(), {"-q", "-t", "6"}), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: unknown option -q is ignored.\n");
  EXPECT_EQ(gtc->actual_task_num, 6);
}

// Only the first equals sign splits, so "a=b=c" gives key a with value "b=c". A bare key means
// "1", and lower-case true and false become "1" and "0", while "True" is kept as written. A
// repeated key keeps its last value, and the recorded text is ordered by key, not by the command
// line.
TEST(TamberParseCommandLine, EnvironmentForms) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> expected;
    std::string text;
  } cases[] = {
      {{"-d", "tracker"}, {{"tracker", "1"}}, "tracker=1"},
      {{"-d", "x=true"}, {{"x", "1"}}, "x=1"},
      {{"-d", "x=false"}, {{"x", "0"}}, "x=0"},
      {{"-d", "x=True"}, {{"x", "True"}}, "x=True"},
      {{"-d", "x="}, {{"x", ""}}, "x="},
      {{"-d", "a=b=c"}, {{"a", "b=c"}}, "a=b=c"},
      {{"-d", "b=2", "-d", "a=1"}, {{"a", "1"}, {"b", "2"}}, "a=1:b=2"},
      {{"-d", "k=1", "-d", "k=2"}, {{"k", "2"}}, "k=2"},
      {{"-t", "1"}, {}, ""},
  };
  for (const auto& c : cases) {
    Config gtc;
    registerDefaults(gtc.get());
    ASSERT_EQ(parse(gtc.get(), c.args), -1);
    // Comparing the whole map also catches stray keys, which matters because looking up an absent
    // key inserts it.
    EXPECT_EQ(gtc->environment, c.expected) << c.text;
    // The "environment" column, last in the data row's "environment" slot.
    std::string header = gtc->recorder->getColumnHeader();
    EXPECT_NE(header.find("environment"), std::string::npos);
    // A second recorder formats the expected text, so both sides go through the same formatting of
    // a field. The commas around it make the search match a whole column rather than part of one.
    Recorder probe(1);
    probe.reportGlobalInfo("environment", c.text);
    EXPECT_NE(gtc->recorder->getData().find("," + probe.getData() + ","), std::string::npos)
        << c.text;
  }
  Config x;
  registerDefaults(x.get());
  ASSERT_EQ(parse(x.get(), {"-d", "x="}), -1);
  // A key set to the empty string is present but still counts as off.
  EXPECT_FALSE(x->checkEnv("x"));
}

TEST(TamberParseCommandLine, VerboseListsTheFlags) {
  Config gtc;
  registerDefaults(gtc.get());
  testing::internal::CaptureStdout();
  // The flags are given as b, then a, and are listed as a, then b, because the map is ordered by
  // key.
  ASSERT_EQ(parse(gtc.get(), {"-v", "-d", "b=2", "-d", "a"}), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Using flags:\na = \"1\"\nb = \"2\"\n");
  EXPECT_EQ(gtc->verbose, 1);
}

TEST(TamberParseCommandLine, DescribesTheRun) {
  Config gtc;
  registerDefaults(gtc.get());
  ASSERT_EQ(parse(gtc.get(), {"-t", "3", "-i", "5", "-w", "4", "-r", "1", "-m", "1", "-a", "dfs"}),
            -1);
  EXPECT_EQ(gtc->recorder->getColumnHeader(),
            "affinity,archbits,cores,datetime,environment,interval,language,machine,"
            "memory_locked,notes,ops,"
            "ops_each,ops_stddev,preheated(MBs),rideable,test,threads");
  // The fields follow the header's alphabetical order. Although 3 threads were requested, the last
  // column holds 32, equal to task_num, and ops_each holds 32 colons. The counts are zero since
  // nothing has been run.
  std::string data = gtc->recorder->getData();
  std::string expected = "dfs,64," + std::to_string(gtc->num_procs) +
                         // memory_locked is empty until the launch fills it in.
                         R"(,\d\d-\d\d-\d{4} \d\d:\d\d:\d\d,,5,C\+\+,[^,]*,,,0,)" +
                         std::string(32, ':') + ",0,4,Box B,T1,32";
  EXPECT_TRUE(std::regex_match(data, std::regex(expected))) << data;
}

// A program started on a subset of the machine (taskset, a cgroup cpuset)
// places its threads there, and "cores" counts what it could use.
TEST(TamberParseCommandLine, KeepsToTheCpuBindingItStartedWith) {
  // The expected unit is taken from this process's own mask, because a fixed number might be one
  // it is not allowed to use.
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &mine)) last = c;
  }
  ASSERT_GE(last, 0);
  for (const char* strategy : {"default", "dfs", "single"}) {
    Config gtc;
    registerDefaults(gtc.get());
    // Parsed on a thread bound to one unit, the highest this test may use.
    std::thread t([&] {
      // The binding is applied on a helper thread because pid 0 means the calling thread: the
      // test's own mask stays as it was, and the next strategy's thread starts from that full
      // mask. A failed ASSERT in here leaves only the lambda, not the test.
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(last, &one);
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
      ASSERT_EQ(parse(gtc.get(), {"-t", "3", "-a", strategy}), -1);
    });
    // Joining first makes the parsed fields complete before they are read.
    t.join();
    EXPECT_EQ(gtc->num_procs, 1) << strategy;
    ASSERT_GE(gtc->affinities.size(), 4u) << strategy;
    // With a single usable unit, the strategies give the same answer: indices 0 to 3 all wrap onto
    // it.
    for (int i = 0; i <= 3; i++) {
      EXPECT_EQ(static_cast<int>(gtc->affinities[i]->os_index), last) << strategy << " " << i;
    }
    std::string data = gtc->recorder->getData();
    // archbits and cores are neighbouring columns, so this pins the value 1 to cores.
    EXPECT_NE(data.find(",64,1,"), std::string::npos) << data;
    const std::string unit = std::to_string(last);
    EXPECT_EQ(gtc->describeUnits(), "1 usable (" + unit + "), threads on " + unit);
  }
}

// The provenance lines name the topology hwloc found and the units used.
TEST(TamberParseCommandLine, DescribesTheTopologyAndTheUnitsUsed) {
  Config gtc;
  registerDefaults(gtc.get());
  // Zero threads with "single" leaves one unit in use, so the text after "threads on" is one
  // index, that of entry 0.
  ASSERT_EQ(parse(gtc.get(), {"-t", "0", "-a", "single"}), -1);
  EXPECT_TRUE(std::regex_match(gtc->describeTopology(),
                               std::regex(R"(\d+ packages?, \d+ cores?, \d+ processing units?)")))
      << gtc->describeTopology();
  const std::string first = std::to_string(gtc->affinities[0]->os_index);
  EXPECT_TRUE(std::regex_match(
      gtc->describeUnits(),
      std::regex(std::to_string(gtc->num_procs) + R"( usable \([0-9,-]+\), threads on )" + first)))
      << gtc->describeUnits();
}

// Both lookups have a side effect: asking for an absent key leaves an empty entry behind, which
// the counts of 1 confirm.
TEST(TamberEnvironmentMap, GetCheckSetSemantics) {
  Config gtc;
  EXPECT_EQ(gtc->getEnv("absent"), "");
  EXPECT_EQ(gtc->environment.count("absent"), 1u);
  EXPECT_FALSE(gtc->checkEnv("other"));
  EXPECT_EQ(gtc->environment.count("other"), 1u);
  struct Case {
    const char* value;
    bool checked;
  } cases[] = {{"0", false}, {"", false}, {"1", true}, {"00", true}, {"no", true}, {"false", true}};
  for (const auto& c : cases) {
    gtc->setEnv("k", c.value);
    EXPECT_EQ(gtc->getEnv("k"), c.value);
    EXPECT_EQ(gtc->checkEnv("k"), c.checked) << c.value;
  }
}

TEST(TamberEnvironmentMap, VerboseLines) {
  Config gtc;
  gtc->verbose = 1;
  testing::internal::CaptureStdout();
  gtc->setEnv("k", "v");
  gtc->getEnv("k");
  gtc->checkEnv("k");
  int x = 0;
  gtc->setArg("p", &x);
  gtc->getArg("p");
  gtc->checkArg("p");
  std::string out = testing::internal::GetCapturedStdout();
  // The address differs from run to run, so the expected text is made by streaming the same
  // pointer.
  std::ostringstream ptr;
  ptr << static_cast<const void*>(&x);
  EXPECT_EQ(out, "setEnv: k = \"v\"\ngetEnv: k\ncheckEnv: k\nsetArg: p = \"" + ptr.str() +
                     "\"\ngetArg: p\ncheckArg: p\n");
  EXPECT_EQ(ptr.str().substr(0, 2), "0x");
}

TEST(TamberArgumentMap, GetCheckSetSemantics) {
  Config gtc;
  EXPECT_EQ(gtc->getArg("a"), nullptr);
  // As with the environment, reading or checking an absent key inserts it, here with a null
  // pointer.
  EXPECT_EQ(gtc->arguments.count("a"), 1u);
  EXPECT_FALSE(gtc->checkArg("b"));
  EXPECT_EQ(gtc->arguments.count("b"), 1u);
  int v = 3;
  gtc->setArg("a", &v);
  EXPECT_EQ(gtc->getArg("a"), &v);
  EXPECT_TRUE(gtc->checkArg("a"));
}

TEST(TamberRegistries, AllocRideableBuildsAFreshObjectEachCall) {
  Config gtc;
  registerDefaults(gtc.get());
  // Set directly, without parsing, to select the second factory registered.
  gtc->rideableType = 1;
  Rideable* a = gtc->allocRideable();
  Rideable* b = gtc->allocRideable();
  EXPECT_NE(a, b);
  EXPECT_NE(dynamic_cast<Box*>(a), nullptr);
  // Built objects are recorded in the order of the calls, which is what lets Config delete them
  // later.
  EXPECT_EQ(gtc->allocatedRideables, (std::vector<Rideable*>{a, b}));
}

TEST(TamberRegistries, DestructionDeletesFactoriesAndTestsOnce) {
  // Static because the local classes below cannot use the function's automatic variables.
  static int factoriesGone = 0, testsGone = 0;
  struct F : BoxFactory {
    ~F() override { factoriesGone++; }
  };
  struct T : NullTest {
    ~T() override { testsGone++; }
  };
  {
    // A plain GlobalTestConfig in its own block, so that its destructor runs before the counters
    // are read.
    GlobalTestConfig gtc;
    gtc.addRideableOption(new F(), "f1");
    gtc.addRideableOption(new F(), "f2");
    ::Test* t = new T();
    gtc.addTestOption(t, "t");
    gtc.addTestOption(new T(), "u");
    // test now points at an object that is also in the list of tests. Deleting through both would
    // count 3 instead of 2, and would be a double delete.
    gtc.test = t;
    gtc.recorder = new Recorder(32);
  }
  EXPECT_EQ(factoriesGone, 2);
  EXPECT_EQ(testsGone, 2);
}

// ---------------------------------------------------------------------------
// Thread placement on topologies hwloc builds from synthetic descriptions.

class Placement {
 public:
  Placement(const char* description, int threads, const char* strategy) {
    topo_ = tamber_test::syntheticTopology(description);
    gtc_.topology = topo_;
    // Sets by hand the fields that parsing would otherwise fill in and that placement reads,
    // including the floor of 32 for task_num.
    gtc_.num_procs = hwloc_get_nbobjs_by_depth(topo_, hwloc_get_type_depth(topo_, HWLOC_OBJ_PU));
    gtc_.actual_task_num = threads;
    gtc_.task_num = threads > 32 ? threads : 32;
    gtc_.affinity = strategy;
  }
  ~Placement() {
    // Members are destroyed after this body, so the configuration would otherwise still hold a
    // pointer to the topology freed on the next line.
    gtc_.topology = nullptr;
    hwloc_topology_destroy(topo_);
  }
  bool ok() const { return topo_ != nullptr; }
  // Restricts placement to the units of list ("2-5,7"), as a CPU binding
  // of the program would.
  void allow(const char* list) {
    gtc_.allowedUnits = hwloc_bitmap_alloc();
    hwloc_bitmap_list_sscanf(gtc_.allowedUnits, list);
    // The unit count has to shrink with the restriction: "3-6" on 8 units leaves 4. Call this
    // before order, which builds the list from these fields.
    gtc_.num_procs = hwloc_get_nbobjs_inside_cpuset_by_type(topo_, gtc_.allowedUnits, HWLOC_OBJ_PU);
  }
  // The units' indices, in list order; -1 for an empty entry.
  std::vector<int> order() {
    gtc_.buildAffinity();
    std::vector<int> out;
    for (hwloc_obj_t o : gtc_.affinities) out.push_back(o ? static_cast<int>(o->os_index) : -1);
    return out;
  }
  GlobalTestConfig& gtc() { return gtc_; }

 private:
  hwloc_topology_t topo_;
  GlobalTestConfig gtc_;
};

std::vector<int> repeated(int value, int times) { return std::vector<int>(times, value); }

// The default order takes one unit from each core before any second one, so four cores of two give
// 0, 2, 4, 6 and then 1, 3, 5, 7, and it finishes one package before starting the next. An unknown
// strategy name behaves as the default. Lists that are too short wrap until they hold threads + 1
// entries: 5 threads on 3 units give 6.
TEST(TamberAffinity, StrategiesOnSyntheticTopologies) {
  using V = std::vector<int>;
  struct Case {
    const char* topology;
    int threads;
    const char* strategy;
    V expected;
  } cases[] = {
      {"pack:1 core:4 pu:2", 4, "", {0, 2, 4, 6, 1, 3, 5, 7}},
      {"pack:1 core:4 pu:2", 4, "default", {0, 2, 4, 6, 1, 3, 5, 7}},
      {"pack:1 core:4 pu:2", 4, "anything", {0, 2, 4, 6, 1, 3, 5, 7}},
      {"pack:1 core:4 pu:2", 4, "dfs", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"pack:1 core:4 pu:2", 4, "single", repeated(0, 32)},
      // Threads 8, 9 and 10 reuse the units of entries 0, 1 and 2.
      {"pack:1 core:4 pu:2", 10, "", {0, 2, 4, 6, 1, 3, 5, 7, 0, 2, 4}},
      {"pack:1 core:4 pu:2", 10, "dfs", {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2}},
      {"pack:2 core:4 pu:2", 4, "", {0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15}},
      {"pack:2 core:4 pu:2", 4, "dfs", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"pack:2 l3:1 core:2 pu:2", 1, "", {0, 2, 1, 3, 4, 6, 5, 7}},
      {"pack:1 core:3 pu:1", 5, "", {0, 1, 2, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    Placement p(c.topology, c.threads, c.strategy);
    ASSERT_TRUE(p.ok()) << c.topology;
    EXPECT_EQ(p.order(), c.expected) << c.topology << " -t " << c.threads << " -a " << c.strategy;
  }
}

// Only the usable units are placed on, in each strategy's own order, and the
// wrap-around of more threads than units stays among them.
TEST(TamberAffinity, StrategiesKeepToTheUsableUnits) {
  using V = std::vector<int>;
  // A unit keeps its rank within its core even when its sibling is excluded. With "3-6", units 4
  // and 6 are first in their cores and come first, while 3 and 5 are second in theirs, giving 4,
  // 6, 3, 5. "single" repeats the lowest usable unit, here 3.
  struct Case {
    const char* topology;
    const char* usable;
    int threads;
    const char* strategy;
    V expected;
  } cases[] = {
      {"pack:1 core:4 pu:2", "3-6", 3, "", {4, 6, 3, 5}},
      {"pack:1 core:4 pu:2", "3-6", 6, "", {4, 6, 3, 5, 4, 6, 3}},
      {"pack:1 core:4 pu:2", "3-6", 3, "dfs", {3, 4, 5, 6}},
      {"pack:1 core:4 pu:2", "3-6", 1, "single", repeated(3, 32)},
      {"pack:1 core:4 pu:2", "0-7", 4, "", {0, 2, 4, 6, 1, 3, 5, 7}},
      // A whole socket left out, and a core with one of its two units.
      {"pack:2 core:2 pu:2", "3-7", 2, "", {3, 4, 6, 5, 7}},
      {"pack:2 core:2 pu:2", "3-7", 2, "dfs", {3, 4, 5, 6, 7}},
      {"pack:2 core:2 pu:2", "5", 2, "single", repeated(5, 32)},
      {"pack:2 core:2 pu:2", "5", 2, "", {5, 5, 5}},
      // dfs still lists task_num usable units when they lie past task_num.
      {"pack:2 core:16 pu:2", "40-45", 2, "dfs", {40, 41, 42, 43, 44, 45}},
  };
  for (const auto& c : cases) {
    Placement p(c.topology, c.threads, c.strategy);
    ASSERT_TRUE(p.ok()) << c.topology;
    p.allow(c.usable);
    EXPECT_EQ(p.order(), c.expected)
        << c.topology << " usable " << c.usable << " -t " << c.threads << " -a " << c.strategy;
  }
}

TEST(TamberAffinity, EveryThreadIndexGetsAUnit) {
  // dfs and single stop near task_num entries; with -t 40 the extra thread's
  // index 40 still gets a unit, taken from the units found.
  struct Case {
    const char* strategy;
    int first40;
  } cases[] = {{"dfs", 0}, {"single", 0}, {"", 0}};
  for (const auto& c : cases) {
    // The machine has 64 units and task_num is 40, so running out of units is not what ends the
    // dfs list.
    Placement p("pack:2 core:16 pu:2", 40, c.strategy);
    ASSERT_TRUE(p.ok());
    std::vector<int> order = p.order();
    ASSERT_GE(order.size(), 41u) << c.strategy;
    for (int i = 0; i <= 40; i++) EXPECT_NE(order[i], -1) << c.strategy << " " << i;
    if (std::string(c.strategy) == "dfs") {
      // Entries 0 to 39 are the depth-first units; index 40 wraps to the first of them instead of
      // moving on to unit 40.
      EXPECT_EQ(order[40], order[0]);
    }
    if (std::string(c.strategy) == "single") {
      EXPECT_EQ(order, repeated(0, 41));
    }
  }
}

TEST(TamberAffinity, UnusualTopologiesFallBackToDepthFirst) {
  struct Case {
    const char* topology;
    std::vector<int> expected;
  } cases[] = {
      // A unit directly under a package, with no core.
      {"pack:2 pu:2", {0, 1, 2, 3}},
      // No package at all.
      {"core:2 pu:2", {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    Placement p(c.topology, 2, "");
    ASSERT_TRUE(p.ok()) << c.topology;
    // The warning is written while order builds the list, so the capture has to surround that
    // call. The text is compared exactly, including its spacing.
    testing::internal::CaptureStderr();
    std::vector<int> order = p.order();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unsupported topology for default thread pinning (unable to detect sockets and "
              "cores).Switching to depth first search affinity.\n")
        << c.topology;
    EXPECT_EQ(order, c.expected) << c.topology;
  }
}

TEST(TamberAffinity, DefaultOrderStepsAreUsableAlone) {
  // Three units per core make the rounds visible: core 0 holds units 0 to 2 and core 1 holds 3 to
  // 5, so the rounds are 0 and 3, 1 and 4, 2 and 5.
  Placement p("pack:1 core:2 pu:3", 1, "");
  ASSERT_TRUE(p.ok());
  GlobalTestConfig& gtc = p.gtc();
  hwloc_obj_t pack = hwloc_get_obj_by_type(gtc.topology, HWLOC_OBJ_PACKAGE, 0);
  std::vector<hwloc_obj_t> cores;
  // The two steps run in this order: the first collects a package's cores, and the second appends
  // their units to affinities. Both return 1 for success.
  EXPECT_EQ(gtc.buildDefaultAffinity_findCoresInSocket(pack, &cores), 1);
  ASSERT_EQ(cores.size(), 2u);
  EXPECT_EQ(gtc.buildDefaultAffinity_buildPUsInCores(&cores), 1);
  std::vector<int> order;
  for (hwloc_obj_t o : gtc.affinities) order.push_back(static_cast<int>(o->os_index));
  EXPECT_EQ(order, (std::vector<int>{0, 3, 1, 4, 2, 5}));
  hwloc_obj_t pu = hwloc_get_obj_by_type(gtc.topology, HWLOC_OBJ_PU, 0);
  // A processing unit has no cores beneath it, which is reported as 0. An empty core list given to
  // the second step still counts as success.
  EXPECT_EQ(gtc.buildDefaultAffinity_findCoresInSocket(pu, &cores), 0);
  std::vector<hwloc_obj_t> none;
  EXPECT_EQ(gtc.buildDefaultAffinity_buildPUsInCores(&none), 1);
}

}  // namespace
