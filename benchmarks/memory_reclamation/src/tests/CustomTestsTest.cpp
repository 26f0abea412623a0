// The workloads of reclaimbench driven in-process on the tests' own maps:
// construction warnings, the refusals of init, the prefill (sequential and
// parallel), the mix of the timed workload and the monitor thread, the
// workload's options (stalled workers, the series file, Zipfian keys), the
// sequential removals and the debug script.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CustomTests.hpp"
#include "TestMaps.hpp"
#include "orbel/internal/utils.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Selects the class that buildMap constructs. Case tables can name a kind as plain data, while the
// map itself is built later, once the Rig's configuration exists and init asks for it. Null,
// Unmonitored, NonMap and Strings serve the refusal tests, and Strings is also the map that the
// DebugTest script runs on.
enum class MapKind {
  Null,
  Unordered,
  Ordered,
  Unmonitored,
  NonMap,
  Strings,
  Stallable,
  // The two accounted kinds are one template with a flag: false for the map whose removed nodes go
  // at once, true for the one that keeps them. The held-back tests run the same workload on both
  // and expect about zero from the first and the number of removals from the second.
  AccountedFreeing,
  AccountedRetaining,
  Ballast,
  SlowGet
};

// The lookups of a SlowGetFlagMap take at least this long.
constexpr std::chrono::microseconds kSlowGet{20};

// Returns a new map that the caller must delete, or null for MapKind::Null. Capacity reaches just
// the flag maps; the unmonitored map, the non-map and the string map take none, so the number a
// Rig passes with those kinds has no effect.
Rideable* buildMap(MapKind kind, GlobalTestConfig* gtc, int capacity) {
  switch (kind) {
    case MapKind::Null:
      return nullptr;
    case MapKind::Unordered:
      return new FlagMap(gtc, capacity);
    case MapKind::Ordered:
      return new OrderedFlagMap(gtc, capacity);
    case MapKind::Unmonitored:
      return new UnmonitoredMap();
    case MapKind::NonMap:
      return new MonitoredNonMap(gtc);
    case MapKind::Strings:
      return new LockedMap<std::string, std::string>(gtc);
    case MapKind::Stallable:
      return new StallableFlagMap(gtc, capacity);
    case MapKind::AccountedFreeing:
      return new AccountedFlagMap<false>(gtc, capacity);
    case MapKind::AccountedRetaining:
      return new AccountedFlagMap<true>(gtc, capacity);
    case MapKind::Ballast:
      return new BallastFlagMap(gtc, capacity);
    case MapKind::SlowGet:
      return new SlowGetFlagMap(gtc, capacity, kSlowGet);
  }
  // Reached only with a value outside the enumerators. The switch has no default on purpose of
  // coverage: with the usual warnings on, a compiler can then point out an enumerator that has no
  // case here.
  return nullptr;
}

// One configuration with one map factory and one test, set up as the command
// line would leave it.
struct Rig {
  // Owned by value, so each Rig starts from default settings and whatever a test writes into the
  // environment ends with that Rig. Tests change it between constructing the Rig and calling init,
  // because init is where the settings are read.
  GlobalTestConfig cfg;
  LambdaFactory* factory;
  Test* test;

  // Registers one factory and one test, and builds no map: that happens inside the test's init,
  // which is why factory->builds can tell a refusal before the build (0) from one after it (1).
  // The capacity is fixed here, so a test that overrides the key range has to work out the
  // matching capacity before it constructs the Rig.
  Rig(MapKind kind, int capacity, Test* t) : test(t) {
    // Static so that the lambda below can read it without a capture. The price is that all Rigs
    // share it: with two alive at once, both factories would build the kind of the later one.
    // Finish with one Rig before constructing the next, as the loops and the braced blocks in the
    // tests do.
    static MapKind current;
    current = kind;
    factory = new LambdaFactory(
        [](GlobalTestConfig* g, int cap) -> Rideable* { return buildMap(current, g, cap); },
        capacity);
    cfg.addRideableOption(factory, "map");
    cfg.addTestOption(t, "test");
    cfg.test = t;
    // Must be in place before init, which registers the obj_retired column with it; the prefill
    // tests look for that column in the recorder's header.
    cfg.recorder = new Recorder(cfg.task_num);
  }

  // The map the factory built last, unless a test's cleanup deleted it (the
  // test then clears factory->last).
  ~Rig() { delete factory->last; }

  template <class M>
  M* map() {
    // Null when no map was built, when the last one is of another type, or after a test has
    // cleared factory->last. The pointer is good until the map is deleted, so read the statistics
    // before calling a cleanup that deletes it.
    return dynamic_cast<M*>(factory->last);
  }

  // Runs execute on workers + 1 threads (the last one the launch's extra
  // thread) until the end time, which is `seconds` from now, and returns each
  // thread's result.
  std::vector<int> run(int workers, double seconds) {
    return runWith<int>(workers, seconds, &Test::execute);
  }
  // The same through the 64-bit count that the launch takes.
  std::vector<int64_t> run64(int workers, double seconds) {
    return runWith<int64_t>(workers, seconds, &Test::execute64);
  }

  // Shared body of run and run64, which differ in the member function they pass and in its result
  // type. Thread i gets tid i; the one with tid == workers is the extra thread, whose result is
  // the last element. That is the monitor in ObjRetireTest, but in SequentialRemoveTest the same
  // thread removes keys like the others.
  template <class R>
  std::vector<R> runWith(int workers, double seconds,
                         R (Test::*body)(GlobalTestConfig*, LocalTestConfig*)) {
    // Set before any thread starts, since the threads share cfg without a lock. It counts the
    // workers without the extra thread.
    cfg.actual_task_num = workers;
    timeval now;
    gettimeofday(&now, nullptr);
    // Works in microseconds and then carries into the seconds. From 100 s and 900000 us, a run of
    // 0.3 s gives usec = 1200000, so finish is 101 s and 200000 us.
    long usec = now.tv_usec + static_cast<long>(seconds * 1e6);
    cfg.finish.tv_sec = now.tv_sec + usec / 1000000;
    cfg.finish.tv_usec = usec % 1000000;
    // Division and remainder truncate towards zero, so a negative duration can leave negative
    // microseconds. With 400000 us on the clock and seconds = -1.0, usec is -600000: the quotient
    // is 0 and the remainder -600000, and the borrow here turns that into one second earlier and
    // 400000 us.
    if (cfg.finish.tv_usec < 0) {
      cfg.finish.tv_sec -= 1;
      cfg.finish.tv_usec += 1000000;
    }
    // Both vectors get their full size before the first thread starts. The threads keep pointers
    // and references to the elements, so growing a vector later would invalidate them. Each thread
    // writes its own element, which needs no lock.
    std::vector<R> results(workers + 1);
    std::vector<LocalTestConfig> locals(workers + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i <= workers; i++) {
      locals[i].tid = i;
      // Fixed seeds that differ per thread: 1234, 1241, 1248 and so on. The number of operations
      // and their interleaving still vary between runs, so tests compare counts with each other or
      // within statistical bounds, not with fixed totals.
      locals[i].seed = 1234u + 7u * static_cast<unsigned>(i);
      threads.emplace_back(
          [this, &results, &locals, body, i] { results[i] = (test->*body)(&cfg, &locals[i]); });
    }
    // The threads use results and locals, which live in this call's frame, so they must all have
    // ended before it returns. The join also makes their writes visible to the caller.
    for (auto& t : threads) t.join();
    return results;
  }
};

// Runs f and returns what it wrote on standard error, expecting the int that
// errexit throws.
std::string expectFatal(const std::function<void()>& f) {
  // Capturing starts before f runs and ends after the catch, so the text is collected whether or
  // not f threw. The checks on the throw and on the status are non-fatal, so the caller still
  // receives the text and can report a wrong message along with a missing error.
  CaptureStderr();
  bool threw = false;
  try {
    f();
  } catch (int status) {
    threw = true;
    EXPECT_EQ(status, 1);
  }
  std::string err = GetCapturedStderr();
  EXPECT_TRUE(threw) << "expected a fatal error";
  return err;
}

// Case tables print as their labels in test listings.
template <class Case>
void printCase(const Case& c, std::ostream* os) {
  *os << c.label;
}

// ---------------------------------------------------------------------------
// ObjRetireTest construction

struct WarningCase {
  // The shares in percent, in the order the table lists them, which is not the constructor's
  // order: there a further argument, 0 in these tests, stands between updates and range queries.
  int gets, updates, rqs;
  const char* expected;
};

// The warning comes from the constructor, so the capture has to start before the object is made.
// The cases cover a sum below 100, one above it, zero, and three ways to reach exactly 100, where
// nothing may be printed.
TEST(ReclaimbenchObjRetireConstruction, WarnsWhenSharesDoNotAddUpTo100) {
  const WarningCase cases[] = {
      {50, 40, 0, "WARNING: Operations add up to 90%\n"},
      {60, 50, 0, "WARNING: Operations add up to 110%\n"},
      {0, 0, 0, "WARNING: Operations add up to 0%\n"},
      {50, 50, 0, ""},
      {0, 50, 50, ""},
      {99, 1, 0, ""},
  };
  for (const WarningCase& c : cases) {
    CaptureStdout();
    ObjRetireTest<int> t(c.gets, c.updates, 0, c.rqs, 200, 100);
    EXPECT_EQ(GetCapturedStdout(), c.expected) << c.gets << "/" << c.updates << "/" << c.rqs;
    // The three members hold running totals and not the shares themselves. Shares of 0/50/50 give
    // 0, 50 and 100; 60/50/0 gives 60, 110 and 110, so a sum above 100 is kept as it is and not
    // scaled down.
    EXPECT_EQ(t.prop_gets, c.gets);
    EXPECT_EQ(t.prop_updates, c.gets + c.updates);
    EXPECT_EQ(t.prop_rqs, c.gets + c.updates + c.rqs);
  }
}

// ---------------------------------------------------------------------------
// ObjRetireTest::init refusals

struct RefusalCase;
// googletest finds PrintTo by argument-dependent lookup, so it must live in the same namespace as
// the case type. Without it the parameter would be shown in listings as a dump of its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os);
// One setup that init must refuse. The numbers are the test's own shares, key range and prefill,
// as the constructor gets them; env holds the settings that a command line would put on top of
// them.
struct RefusalCase {
  const char* label;
  MapKind kind;
  int gets, updates, rqs, range, prefill;
  std::vector<std::pair<std::string, std::string>> env;
  uint64_t bytes_per_key;  // 0: no footprint given
  // Settings and memory needs can be judged without a map, so those refusals must come before the
  // factory is called. Refusals that depend on the type of the map, and the series file that
  // cannot be opened, come after one build.
  bool refused_before_build;
  // A part of the error text that must occur in it. Several rows give just the piece that differs
  // from an earlier row with the same message.
  const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { printCase(c, os); }

class ObjRetireRefusal : public testing::TestWithParam<RefusalCase> {};

// Settings and footprint go in before init, as init reads both. A refused init is not followed by
// cleanup, so factory->last stays set and the Rig's destructor deletes the map, if one was built.
TEST_P(ObjRetireRefusal, StopsWithItsMessage) {
  const RefusalCase& c = GetParam();
  auto* t = new ObjRetireTest<int>(c.gets, c.updates, 0, c.rqs, c.range, c.prefill);
  Rig s(c.kind, 4096, t);
  for (auto& [k, v] : c.env) s.cfg.environment[k] = v;
  // The footprint is left alone for rows with 0, so they go through whatever check applies when no
  // footprint was given.
  if (c.bytes_per_key != 0) t->setFootprint({c.bytes_per_key, 0});
  std::string err = expectFatal([&] { t->init(&s.cfg); });
  EXPECT_NE(err.find(c.message), std::string::npos) << err;
  EXPECT_EQ(s.factory->builds, c.refused_before_build ? 0 : 1);
}

// Most rows change one thing from a setup that works: shares 50/50/0, range 200, prefill 100.
// ImplicitRangeQueriesOnUnorderedMap has shares of 50 + 40 = 90, and the missing 10 % count as
// range queries, so it needs an ordered map although its own share of them is 0.
// OwnPrefillAboveOverriddenRange shows that the final values are compared: the test's own 100 keys
// against an overridden range of 99. PrefillBeyondMemory asks for 100 keys of 2^50 bytes, or 100
// PiB.
const RefusalCase kRefusals[] = {
    {"NullRideable",
     MapKind::Null,
     50,
     50,
     0,
     200,
     100,
     {},
     0,
     false,
     "ObjRetireTest must be run on RetiredMonitorable type object.\n"},
    {"NotMonitorable",
     MapKind::Unmonitored,
     50,
     50,
     0,
     200,
     100,
     {},
     0,
     false,
     "ObjRetireTest must be run on RetiredMonitorable type object.\n"},
    {"NotAMap",
     MapKind::NonMap,
     50,
     50,
     0,
     200,
     100,
     {},
     0,
     false,
     "ObjRetireTest must be run on RUnorderedMap<T,T> type object.\n"},
    {"RangeQueriesOnUnorderedMap",
     MapKind::Unordered,
     0,
     50,
     50,
     200,
     100,
     {},
     0,
     false,
     "ObjRetireTest with range queries must be run on ROrderedMap<T,T> type object.\n"},
    {"ImplicitRangeQueriesOnUnorderedMap",
     MapKind::Unordered,
     50,
     40,
     0,
     200,
     100,
     {},
     0,
     false,
     "ObjRetireTest with range queries must be run on ROrderedMap<T,T> type object.\n"},
    {"NegativeRange",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"range", "-5"}},
     0,
     true,
     "ObjRetireTest needs a key range (\"range\") of at least 1, not -5."},
    {"RangeNotANumber",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"range", "12x"}},
     0,
     true,
     "ObjRetireTest: the setting \"range\" must be a whole number that fits in an int, not "
     "\"12x\"."},
    {"RangeBeyondInt",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"range", "3000000000"}},
     0,
     true,
     "the setting \"range\" must be a whole number that fits in an int"},
    {"PrefillNotANumber",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"prefill", "many"}},
     0,
     true,
     "the setting \"prefill\" must be a whole number that fits in an int, not \"many\"."},
    {"NegativePrefill",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"prefill", "-3"}},
     0,
     true,
     "ObjRetireTest needs a prefill (\"prefill\") of at least 0, not -3."},
    {"PrefillAboveRange",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"prefill", "300"}},
     0,
     true,
     "ObjRetireTest cannot prefill 300 distinct keys from a key range of 200"},
    {"OwnPrefillAboveOverriddenRange",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"range", "99"}},
     0,
     true,
     "cannot prefill 100 distinct keys from a key range of 99"},
    {"RangeQueryBoundOverflows",
     MapKind::Ordered,
     0,
     50,
     50,
     200,
     100,
     {{"range", "2147483600"}},
     0,
     true,
     "ObjRetireTest with range queries needs a key range (\"range\") of at most 2147483584"},
    // The options of the workload: -d stall=N, -d keydist=..., -d series=FILE.
    // The configuration has 4 counted workers.
    {"StallNotANumber",
     MapKind::Stallable,
     50,
     50,
     0,
     200,
     100,
     {{"stall", "two"}},
     0,
     true,
     "ObjRetireTest: the setting \"stall\" must be a whole number that fits in an int, not "
     "\"two\"."},
    {"StallEmpty",
     MapKind::Stallable,
     50,
     50,
     0,
     200,
     100,
     {{"stall", ""}},
     0,
     true,
     "the setting \"stall\" must be a whole number that fits in an int, not \"\"."},
    {"StallNegative",
     MapKind::Stallable,
     50,
     50,
     0,
     200,
     100,
     {{"stall", "-1"}},
     0,
     true,
     "ObjRetireTest: the setting \"stall\" must not be negative, not -1."},
    {"StallEveryWorker",
     MapKind::Stallable,
     50,
     50,
     0,
     200,
     100,
     {{"stall", "4"}},
     0,
     true,
     "ObjRetireTest: -d stall=4 must leave at least one working thread, but the run has 4 "
     "worker threads (-t); stall at most 3 of them."},
    {"StallMoreThanWorkers",
     MapKind::Stallable,
     50,
     50,
     0,
     200,
     100,
     {{"stall", "40"}},
     0,
     true,
     "-d stall=40 must leave at least one working thread"},
    {"StallOnMapThatCannotHold",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"stall", "1"}},
     0,
     false,
     "ObjRetireTest with stalled workers (\"stall\") must be run on RStallable<T,T> type "
     "object"},
    {"KeyDistUnknown",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"keydist", "normal"}},
     0,
     true,
     "ObjRetireTest: the setting \"keydist\" must be \"uniform\" or \"zipf:S\" with an "
     "exponent 0 < S <= 2 (for example zipf:0.99), not \"normal\"."},
    {"KeyDistEmpty",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"keydist", ""}},
     0,
     true,
     "the setting \"keydist\" must be \"uniform\" or \"zipf:S\""},
    {"KeyDistNoExponent",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"keydist", "zipf:"}},
     0,
     true,
     "not \"zipf:\"."},
    {"KeyDistExponentZero",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"keydist", "zipf:0"}},
     0,
     true,
     "not \"zipf:0\"."},
    {"KeyDistExponentAboveTwo",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"keydist", "zipf:2.0001"}},
     0,
     true,
     "not \"zipf:2.0001\"."},
    {"KeyDistExponentNegative",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"keydist", "zipf:-1"}},
     0,
     true,
     "not \"zipf:-1\"."},
    {"KeyDistExponentNotDecimal",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"keydist", "zipf:1e0"}},
     0,
     true,
     "not \"zipf:1e0\"."},
    {"KeyDistTwoPoints",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"keydist", "zipf:1.2.3"}},
     0,
     true,
     "not \"zipf:1.2.3\"."},
    {"KeyDistBareKey",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"keydist", "1"}},
     0,
     true,
     "not \"1\"."},
    {"SeriesWithoutFile",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"series", "1"}},
     0,
     true,
     "ObjRetireTest: the setting \"series\" needs the name of the file to write the samples "
     "to (-d series=FILE), not \"1\"."},
    {"SeriesEmpty",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"series", ""}},
     0,
     true,
     "the setting \"series\" needs the name of the file"},
    {"SeriesUnwritable",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"series", "/nonexistent-directory/series.csv"}},
     0,
     false,
     "ObjRetireTest: cannot write the series file \"/nonexistent-directory/series.csv\": No "
     "such file or directory."},
    {"LatencyNotASwitch",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"latency", "2"}},
     0,
     true,
     "ObjRetireTest: the setting \"latency\" must be 0 or 1, not \"2\"."},
    {"LatencyEmpty",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"latency", ""}},
     0,
     true,
     "the setting \"latency\" must be 0 or 1, not \"\"."},
    {"MonitorNotASwitch",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {{"monitor", "off"}},
     0,
     true,
     "ObjRetireTest: the setting \"monitor\" must be 0 or 1, not \"off\"."},
    {"PrefillBeyondMemory",
     MapKind::Unordered,
     50,
     50,
     0,
     200,
     100,
     {},
     uint64_t{1} << 50,
     true,
     "ObjRetireTest: a prefill of 100 keys on this map needs about"},
};

INSTANTIATE_TEST_SUITE_P(Reclaimbench, ObjRetireRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                           // The label becomes the last part of the test's name. googletest
                           // accepts letters, digits and underscores there and wants each name
                           // once per suite, so a new row needs a label of that form that no other
                           // row has.
                           return std::string(info.param.label);
                         });

TEST(ReclaimbenchObjRetireInit, AcceptsTheLargestRangeWithoutRangeQueries) {
  // Only a range query adds 64 to a key; without them any positive int range
  // is fine.
  auto* t = new ObjRetireTest<int>(50, 50, 0, 0, 200, 0);
  // A capacity of 1 is enough because the prefill is 0 and only init and cleanup run: no key is
  // ever inserted, so the map need not be as large as the range.
  Rig s(MapKind::Unordered, 1, t);
  s.cfg.environment["range"] = "2147483647";
  CaptureStdout();
  t->init(&s.cfg);
  EXPECT_EQ(GetCapturedStdout(), "Prefilled 0\n");
  EXPECT_EQ(t->range, 2147483647);
  t->cleanup(&s.cfg);
  // The cleanup has deleted the map. Clearing the pointer keeps the Rig's destructor from deleting
  // it a second time; any test that calls ObjRetireTest's cleanup must do the same.
  s.factory->last = nullptr;
}

// The accepting side of the RangeQueryBoundOverflows row. Keys run up to range - 1, here
// 2147483583, and adding 64 gives 2147483647, which is INT_MAX. The share of range queries is 50,
// so the limit does apply, unlike in the test above.
TEST(ReclaimbenchObjRetireInit, RangeQueryBoundAtTheLimitIsAccepted) {
  auto* t = new ObjRetireTest<int>(0, 50, 0, 50, 200, 0);
  Rig s(MapKind::Ordered, 1, t);
  s.cfg.environment["range"] = "2147483584";  // k + 64 <= INT_MAX for every key
  CaptureStdout();
  t->init(&s.cfg);
  EXPECT_EQ(GetCapturedStdout(), "Prefilled 0\n");
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
}

// ---------------------------------------------------------------------------
// ObjRetireTest prefill

struct PrefillCase;
void PrintTo(const PrefillCase& c, std::ostream* os);
// One prefill: the test's own range and count, the settings laid over them, and what must come
// out. expected_keys is the count after the overrides have been applied or ignored.
struct PrefillCase {
  const char* label;
  int range, prefill;
  std::vector<std::pair<std::string, std::string>> env;
  int expected_keys;
  // The text of the "prefill" setting at the moment the factory was called. It must already be the
  // effective count, so that a map can size itself by it while it is being built.
  const char* prefill_at_build;
  // Whether the keys are inserted by several threads; it decides which output and which thread ids
  // are expected.
  bool parallel;
};

void PrintTo(const PrefillCase& c, std::ostream* os) { printCase(c, os); }

class ObjRetirePrefill : public testing::TestWithParam<PrefillCase> {};

TEST_P(ObjRetirePrefill, InsertsExactlyThePrefillCount) {
  const PrefillCase& c = GetParam();
  auto* t = new ObjRetireTest<int>(50, 50, 0, 0, c.range, c.prefill);
  // The map takes its capacity from the Rig and not from the setting, so an overridden range has
  // to be copied here. In OverriddenCountAndRange the keys come from a range of 2000, and a map
  // for the test's own 200 would be too small.
  int capacity = c.range;
  for (auto& [k, v] : c.env) {
    if (k == "range") capacity = std::stoi(v);
  }
  Rig s(MapKind::Unordered, capacity, t);
  for (auto& [k, v] : c.env) s.cfg.environment[k] = v;
  t->setFootprint({64, 128});  // these prefills fit on any machine that runs the tests

  CaptureStdout();
  t->init(&s.cfg);
  std::string out = GetCapturedStdout();

  FlagMap* m = s.map<FlagMap>();
  ASSERT_NE(m, nullptr);
  // Counts the keys present and not the insert calls, so a key drawn twice must have been made up
  // for by another. EveryKeyOfTheRange is the hardest case: all 300 keys of the range have to be
  // there.
  EXPECT_EQ(m->size(), static_cast<uint64_t>(c.expected_keys));
  EXPECT_EQ(m->stats.bad_calls.load(), 0);
  EXPECT_EQ(s.factory->prefill_at_build, c.prefill_at_build);
  EXPECT_EQ(s.cfg.environment["prefill"], c.prefill_at_build);
  // The key range is written back as well, for the maps sized by it.
  EXPECT_EQ(s.cfg.environment["range"], std::to_string(capacity));
  std::string prefilled = "Prefilled " + std::to_string(c.expected_keys) + "\n";
  if (c.parallel) {
    // The test asks the same function as the prefill for the number of threads, since it depends
    // on the machine. The threads number themselves from 0, so the highest id seen must stay below
    // n.
    int n = parallelPrefillThreads(&s.cfg);
    EXPECT_EQ(out, "initializing in parallel with " + std::to_string(n) + " threads\n" + prefilled);
    EXPECT_LT(m->stats.max_tid.load(), n);
  } else {
    EXPECT_EQ(out, prefilled);
    // A sequential prefill inserts as thread 0. The value -1 means that no operation reached the
    // map, which is right when there was nothing to insert.
    EXPECT_EQ(m->stats.max_tid.load(), c.expected_keys > 0 ? 0 : -1);
  }
  // The column is registered; nothing reports into it.
  EXPECT_NE(s.cfg.recorder->getColumnHeader().find("obj_retired"), std::string::npos);
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
  // Cleanup gives up the test's map pointer along with the map. SequentialRemoveTest behaves
  // differently: its cleanup keeps both.
  EXPECT_EQ(t->m, nullptr);
}

// An override of "0" or "" leaves the test's own count of 100 in force, whereas a negative one is
// refused (NegativePrefill above). The last two rows sit on either side of the switch to parallel
// filling: 1000000 keys are still inserted by one thread, 1000001 by several.
const PrefillCase kPrefills[] = {
    {"OwnCount", 200, 100, {}, 100, "100", false},
    {"OverriddenCount", 200, 100, {{"prefill", "150"}}, 150, "150", false},
    {"OverriddenCountAndRange",
     200,
     100,
     {{"prefill", "500"}, {"range", "2000"}},
     500,
     "500",
     false},
    {"ZeroOverrideIgnored", 200, 100, {{"prefill", "0"}}, 100, "100", false},
    {"EmptyOverrideIgnored", 200, 100, {{"prefill", ""}}, 100, "100", false},
    {"EveryKeyOfTheRange", 300, 300, {}, 300, "300", false},
    {"OneMillionIsSequential", 2000000, 1000000, {}, 1000000, "1000000", false},
    {"AboveOneMillionIsParallel", 2000002, 1000001, {}, 1000001, "1000001", true},
};

INSTANTIATE_TEST_SUITE_P(Reclaimbench, ObjRetirePrefill, testing::ValuesIn(kPrefills),
                         [](const testing::TestParamInfo<PrefillCase>& info) {
                           return std::string(info.param.label);
                         });

// Whatever the machine, the number must be at least 1, or nobody would insert, and must not exceed
// the configured threads, the hardware threads or the library's thread table less one entry. No
// exact value is expected, as it differs between machines.
TEST(ReclaimbenchObjRetirePrefillThreads, StayWithinHardwareSlotsAndLibraryCapacity) {
  GlobalTestConfig cfg;
  int n = parallelPrefillThreads(&cfg);
  EXPECT_GE(n, 1);
  EXPECT_LE(n, cfg.task_num);
  unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is not known; there is then no bound to
  // check.
  if (hw != 0) {
    EXPECT_LE(static_cast<unsigned>(n), hw);
  }
  EXPECT_LE(static_cast<std::size_t>(n), orbel::utils::num_threads() - 1);
}

// ---------------------------------------------------------------------------
// ObjRetireTest::execute

// About 10 % range queries come from shares that add up to 90 %.
TEST(ReclaimbenchObjRetireExecute, DrawsTheMixAndTheMonitorOnlySamples) {
  // The capture starts before the constructor because the shares add up to 90 and so print a
  // warning. That text and the prefill's line are thrown away after init.
  CaptureStdout();
  auto* t = new ObjRetireTest<int>(50, 40, 0, 0, 200, 100);
  Rig s(MapKind::Ordered, 200, t);
  t->init(&s.cfg);
  GetCapturedStdout();
  OrderedFlagMap* m = s.map<OrderedFlagMap>();
  ASSERT_NE(m, nullptr);
  // The prefill has already inserted 100 keys as counted calls. Insert count and highest thread id
  // are reset so that the comparisons below see the timed phase alone.
  m->stats.inserts = 0;
  m->stats.max_tid = -1;

  const int workers = 6;
  CaptureStdout();
  std::vector<int> results = s.run(workers, 0.3);
  std::string out = GetCapturedStdout();

  int64_t counted = 0;
  for (int i = 0; i < workers; i++) counted += results[i];
  EXPECT_EQ(results[workers], 0) << "the monitor performs no operation";
  // Each operation that a worker counts is one call on the map, so the two totals must be equal
  // and not just close. A failed insert or remove counts as well.
  const int64_t calls =
      m->stats.gets + m->stats.inserts + m->stats.removes + m->stats.range_queries;
  EXPECT_EQ(counted, calls);
  EXPECT_EQ(m->stats.bad_calls.load(), 0);
  // The monitor has tid 6 here, so a highest id of 5 or less shows that it made none of the
  // recorded operations.
  EXPECT_LT(m->stats.max_tid.load(), workers) << "the monitor touched the map's operations";
  EXPECT_GT(m->stats.allocated_queries.load(), 0);

  // Shares within six standard deviations of the expected ones.
  ASSERT_GT(counted, 1000);
  // Treats each operation as an independent draw, so the count is binomial. For 10000 operations
  // and a share of 0.1, 1000 are expected with a standard deviation of 30, and 819 to 1181 pass.
  // The added 1 leaves room for rounding.
  auto within = [&](int64_t count, double share) {
    double expect = share * counted;
    double sd = std::sqrt(counted * share * (1 - share));
    return std::fabs(count - expect) <= 6 * sd + 1;
  };
  EXPECT_TRUE(within(m->stats.gets, 0.5)) << m->stats.gets << " of " << counted;
  EXPECT_TRUE(within(m->stats.range_queries, 0.1)) << m->stats.range_queries << " of " << counted;
  // The 40 % of updates are split evenly between inserts and removes, hence 0.2 for each.
  EXPECT_TRUE(within(m->stats.inserts, 0.2)) << m->stats.inserts << " of " << counted;
  EXPECT_TRUE(within(m->stats.removes, 0.2)) << m->stats.removes << " of " << counted;

  // The monitor's one line, printed by cleanup: a finite average between the
  // smallest and largest possible sizes of the map.
  EXPECT_EQ(out, "") << "nothing is printed during the timed phase";
  CaptureStdout();
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
  out = GetCapturedStdout();
  const std::string prefix = "Average allocated nodes: ";
  // rfind with position 0 can match at the start only, so this is a test for a prefix.
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  ASSERT_EQ(out.back(), '\n');
  double avg = std::stod(out.substr(prefix.size()));
  EXPECT_GE(avg, 0.0);
  EXPECT_LE(avg, 200.0);
}

// The shares add up to 100 with no lookups, so nothing is left over to become range queries. That
// is also why an unordered map is accepted here.
TEST(ReclaimbenchObjRetireExecute, UpdatesOnlyNeverQueryRanges) {
  CaptureStdout();
  auto* t = new ObjRetireTest<int>(0, 100, 0, 0, 64, 32);
  Rig s(MapKind::Unordered, 64, t);
  t->init(&s.cfg);
  FlagMap* m = s.map<FlagMap>();
  m->stats.inserts = 0;  // forget the prefill's calls
  std::vector<int> results = s.run(3, 0.1);
  EXPECT_EQ(m->stats.gets.load(), 0);
  EXPECT_EQ(m->stats.bad_calls.load(), 0);
  EXPECT_EQ(results[0] + results[1] + results[2], m->stats.inserts + m->stats.removes);
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
  GetCapturedStdout();
}

// A worker's count is 64 bits wide: started just below INT_MAX it runs on
// past it until the end time, and execute (the int form) holds at INT_MAX.
TEST(ReclaimbenchObjRetireExecute, CountsPassThirtyTwoBits) {
  CaptureStdout();
  auto* t = new ObjRetireTest<int>(100, 0, 0, 0, 64, 32);
  Rig s(MapKind::Unordered, 64, t);
  t->init(&s.cfg);
  FlagMap* m = s.map<FlagMap>();
  // Three operations bring a worker to exactly INT_MAX and the fourth takes it past, so even a
  // short run crosses the limit without billions of real lookups.
  const int64_t start = int64_t{INT_MAX} - 3;
  t->startCountsAt(start);
  const int workers = 2;
  std::vector<int64_t> wide = s.run64(workers, 0.1);
  for (int i = 0; i < workers; i++) {
    // The published counter that other threads can read while a worker runs must end on the same
    // value as the worker returns.
    EXPECT_EQ(t->progressOf(i).ops.load(), wide[i]) << "worker " << i;
  }
  // Every lookup a worker made is in its count, past the 32-bit limit.
  EXPECT_EQ(wide[0] + wide[1] - 2 * start, m->stats.gets.load());
  // Two workers need six lookups between them to reach INT_MAX both. With nine or more, one of
  // them has made at least five and stands at INT_MAX + 2 or higher, so the check on the larger
  // count must hold.
  ASSERT_GT(m->stats.gets.load(), 2 * 3 + 2) << "too few operations to pass INT_MAX";
  EXPECT_GT(std::max(wide[0], wide[1]), int64_t{INT_MAX});
  EXPECT_EQ(wide[workers], 0) << "the monitor counts nothing";
  // Starts beyond the int range, so the result cannot depend on how many lookups the short run
  // manages. A plain conversion to int would wrap to a negative number instead of stopping at
  // INT_MAX.
  t->startCountsAt(int64_t{INT_MAX} + 10);
  std::vector<int> narrow = s.run(1, 0.05);
  EXPECT_EQ(narrow[0], INT_MAX);
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
  GetCapturedStdout();
}

// With the end time in the past, no worker makes an operation and the monitor takes no sample. The
// average is then zero divided by zero, which prints as nan; the line itself must still appear.
TEST(ReclaimbenchObjRetireExecute, MonitorWithoutSamplesPrintsNaN) {
  CaptureStdout();
  auto* t = new ObjRetireTest<int>(50, 50, 0, 0, 200, 100);
  Rig s(MapKind::Unordered, 200, t);
  t->init(&s.cfg);
  GetCapturedStdout();
  CaptureStdout();
  std::vector<int> results = s.run(2, -1.0);  // the end time has passed already
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
  std::string out = GetCapturedStdout();
  EXPECT_EQ(results, std::vector<int>({0, 0, 0}));
  EXPECT_EQ(out.rfind("Average allocated nodes: ", 0), 0u) << out;
  EXPECT_NE(out.find("nan"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// The workload's options

// A file of this test's own in the temporary directory, removed afterwards.
struct TempFile {
  std::string path;
  // Makes up the name without creating the file. The process id keeps test programs that run at
  // the same time apart, and name keeps the tests within one program apart. An empty TMPDIR counts
  // as unset.
  explicit TempFile(const std::string& name) {
    const char* base = getenv("TMPDIR");
    path = std::string(base != nullptr && *base ? base : "/tmp") + "/reclaimbench-" +
           std::to_string(getpid()) + "-" + name;
  }
  // The result is ignored, so a test that failed before the file was written does no harm here.
  // The tests declare the TempFile ahead of the Rig, so it is destroyed after it.
  ~TempFile() { unlink(path.c_str()); }
};

// A file that cannot be opened gives an empty vector, and the newline at the end of the last row
// adds no empty line. The number of elements is therefore the number of rows including the header.
std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(ReclaimbenchObjRetireOptions, WithoutThemNothingIsReadOrAdded) {
  auto* t = new ObjRetireTest<int>(50, 50, 0, 0, 200, 100);
  Rig s(MapKind::Unordered, 200, t);
  s.cfg.verbose = 1;
  CaptureStdout();
  t->init(&s.cfg);
  std::string out = GetCapturedStdout();
  for (const char* key : {"stall", "keydist", "series", "latency", "monitor"}) {
    // Looks with count and not with operator[], which would insert the missing key. Init must
    // leave unset options unset and must not mention them in the verbose output either.
    EXPECT_EQ(s.cfg.environment.count(key), 0u) << key;
    EXPECT_EQ(out.find(key), std::string::npos) << out;
  }
  EXPECT_EQ(t->stalledWorkers(), 0);
  EXPECT_FALSE(t->zipfKeys().has_value());
  EXPECT_EQ(t->seriesPath(), "");
  EXPECT_FALSE(t->timesLatency());
  EXPECT_TRUE(t->monitorSamples());
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
}

struct AcceptedCase;
void PrintTo(const AcceptedCase& c, std::ostream* os);
// A setting that init must accept, with the state it leaves in the test. Each row sets one option,
// so the other expectation shows that it stays at its default.
struct AcceptedCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> env;
  int stall;
  double zipf_s;  // 0: uniform keys
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { printCase(c, os); }

class ObjRetireOptionAccepted : public testing::TestWithParam<AcceptedCase> {};

TEST_P(ObjRetireOptionAccepted, ReadsTheSetting) {
  const AcceptedCase& c = GetParam();
  auto* t = new ObjRetireTest<int>(50, 50, 0, 0, 200, 100);
  // All rows use the map that can hold a lookup, because the rows with stalled workers need it and
  // the others do not mind.
  Rig s(MapKind::Stallable, 200, t);
  for (auto& [k, v] : c.env) s.cfg.environment[k] = v;
  CaptureStdout();
  t->init(&s.cfg);
  EXPECT_EQ(GetCapturedStdout(), "Prefilled 100\n");
  EXPECT_EQ(t->stalledWorkers(), c.stall);
  if (c.zipf_s == 0) {
    EXPECT_FALSE(t->zipfKeys().has_value());
  } else {
    ASSERT_TRUE(t->zipfKeys().has_value());
    // An exact comparison of doubles. It can hold because the same decimal text is rounded to the
    // same nearest double in the setting and in the table, so reading the exponent with less
    // precision would show.
    EXPECT_EQ(t->zipfKeys()->sampler().exponent(), c.zipf_s);
    // One rank for each key of the range, here the test's own 200.
    EXPECT_EQ(t->zipfKeys()->sampler().ranks(), 200u);
  }
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
}

// The rows stand just inside the limits that kRefusals tests from outside: 3 stalled workers of 4
// pass and 4 do not, an exponent of 2 passes and 2.0001 does not. A leading point is fine, while
// an exponent written as 1e0 is refused.
const AcceptedCase kAccepted[] = {
    {"StallZeroIsOff", {{"stall", "0"}}, 0, 0},
    {"StallOne", {{"stall", "1"}}, 1, 0},
    {"StallAllButOne", {{"stall", "3"}}, 3, 0},
    {"UniformNamed", {{"keydist", "uniform"}}, 0, 0},
    {"ZipfWhole", {{"keydist", "zipf:1"}}, 0, 1.0},
    {"ZipfDecimal", {{"keydist", "zipf:0.99"}}, 0, 0.99},
    {"ZipfLeadingPoint", {{"keydist", "zipf:.5"}}, 0, 0.5},
    {"ZipfTwo", {{"keydist", "zipf:2"}}, 0, 2.0},
    {"ZipfTiny", {{"keydist", "zipf:0.000001"}}, 0, 0.000001},
};

INSTANTIATE_TEST_SUITE_P(Reclaimbench, ObjRetireOptionAccepted, testing::ValuesIn(kAccepted),
                         [](const testing::TestParamInfo<AcceptedCase>& info) {
                           return std::string(info.param.label);
                         });

// The series file holds one row per sample the monitor took, and the mean of
// its rows, printed as the monitor prints its average, is that average.
TEST(ReclaimbenchObjRetireOptions, SeriesHasEverySampleAndTheirMeanIsTheAverage) {
  TempFile file("series.csv");
  CaptureStdout();
  auto* t = new ObjRetireTest<int>(50, 50, 0, 0, 200, 100);
  Rig s(MapKind::Unordered, 200, t);
  s.cfg.environment["series"] = file.path;
  t->init(&s.cfg);
  GetCapturedStdout();
  ASSERT_NE(s.map<FlagMap>(), nullptr);
  // run sets the end time but not the start, so a test that writes a series sets the start itself
  // just before the threads begin.
  gettimeofday(&s.cfg.start, nullptr);
  CaptureStdout();
  std::vector<int> results = s.run(3, 0.3);
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
  std::string out = GetCapturedStdout();

  std::vector<std::string> rows = fileLines(file.path);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], "time_us,allocated_nodes,operations");
  int64_t sum = 0;
  int64_t last_time = 0;
  long long last_ops = 0;
  for (size_t i = 1; i < rows.size(); i++) {
    long long us = 0, nodes = 0, ops = 0;
    char extra = 0;
    // The extra %c catches anything after the third number. A correct row stops there and sscanf
    // returns 3; a fourth column or stray text would make it 4, and a missing column less than 3.
    ASSERT_EQ(sscanf(rows[i].c_str(), "%lld,%lld,%lld%c", &us, &nodes, &ops, &extra), 3) << rows[i];
    EXPECT_GE(us, last_time) << "row " << i;
    EXPECT_GE(nodes, 0);
    EXPECT_LE(nodes, 200);
    // The workers' operations so far: they only grow, up to what the workers
    // counted in the end.
    EXPECT_GE(ops, last_ops) << "row " << i;
    last_time = us;
    last_ops = ops;
    sum += nodes;
  }
  // The last sample is taken while workers may still be running, so its count can be lower than
  // their final sum but not higher.
  EXPECT_LE(last_ops, results[0] + results[1] + results[2]);
  EXPECT_GT(last_ops, 0);
  // A stream with default formatting, six significant digits, so that the text can be compared as
  // a whole. The header is left out of the divisor: 11 rows are 10 samples.
  std::ostringstream expected;
  expected << "Average allocated nodes: "
           << static_cast<double>(sum) / static_cast<double>(rows.size() - 1) << "\n";
  EXPECT_EQ(out, expected.str());
}

// Every get_allocated call of the monitor is one row.
TEST(ReclaimbenchObjRetireOptions, SeriesRowsCountTheMonitorsSamples) {
  TempFile file("series-count.csv");
  CaptureStdout();
  auto* t = new ObjRetireTest<int>(0, 100, 0, 0, 64, 32);
  Rig s(MapKind::Unordered, 64, t);
  s.cfg.environment["series"] = file.path;
  t->init(&s.cfg);
  FlagMap* m = s.map<FlagMap>();
  gettimeofday(&s.cfg.start, nullptr);
  s.run(2, 0.2);
  // Read before cleanup, which deletes the map and its statistics. The file is read after cleanup
  // and has one line more, the header.
  const int64_t samples = m->stats.allocated_queries.load();
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
  GetCapturedStdout();
  EXPECT_GT(samples, 0);
  EXPECT_EQ(static_cast<int64_t>(fileLines(file.path).size()), samples + 1);
}

// The file must exist and carry its header even if the monitor never sampled, so a reader of the
// series can tell an empty run from a missing file.
TEST(ReclaimbenchObjRetireOptions, SeriesOfARunWithoutSamplesIsTheHeaderAlone) {
  TempFile file("series-empty.csv");
  CaptureStdout();
  auto* t = new ObjRetireTest<int>(50, 50, 0, 0, 200, 100);
  Rig s(MapKind::Unordered, 200, t);
  s.cfg.environment["series"] = file.path;
  t->init(&s.cfg);
  s.run(1, -1.0);
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
  GetCapturedStdout();
  EXPECT_EQ(fileLines(file.path), std::vector<std::string>({"time_us,allocated_nodes,operations"}));
}

// The highest-numbered workers stall in one lookup each until the end time
// and count nothing; the others work.
TEST(ReclaimbenchObjRetireOptions, StalledWorkersHoldOneLookupUntilTheEnd) {
  CaptureStdout();
  auto* t = new ObjRetireTest<int>(50, 50, 0, 0, 200, 100);
  Rig s(MapKind::Stallable, 200, t);
  const int workers = 5;
  // Set ahead of init, which checks the number of stalled workers against the number of workers.
  // run sets the same value again later.
  s.cfg.actual_task_num = workers;
  s.cfg.environment["stall"] = "2";
  t->init(&s.cfg);
  GetCapturedStdout();
  StallableFlagMap* m = s.map<StallableFlagMap>();
  ASSERT_NE(m, nullptr);
  m->stats.gets = 0;
  m->stats.inserts = 0;  // forget the prefill's calls
  std::vector<int> results = s.run(workers, 0.3);
  const timeval finish = s.cfg.finish;

  EXPECT_EQ(m->stalls.load(), 2);
  // One bit per thread that stalled. Of 5 workers the last 2 are tids 3 and 4, so the mask must be
  // 8 + 16 = 24. Together with the count of 2 this shows that each of them stalled once.
  EXPECT_EQ(m->stalled_tids_mask.load(), (uint64_t{1} << 3) | (uint64_t{1} << 4));
  EXPECT_EQ(results[3], 0);
  EXPECT_EQ(results[4], 0);
  int64_t counted = 0;
  for (int i = 0; i < 3; i++) {
    EXPECT_GT(results[i], 0) << "worker " << i;
    counted += results[i];
  }
  // Each stalled lookup finishes with one get of its own.
  EXPECT_EQ(m->stats.gets + m->stats.inserts + m->stats.removes, counted + 2);
  EXPECT_EQ(m->stats.bad_calls.load(), 0);
  // No hold returned before the end time.
  const int64_t finish_us = static_cast<int64_t>(finish.tv_sec) * 1000000 + finish.tv_usec;
  // The earliest release of any hold, as microseconds since the epoch like finish_us. If the
  // earliest is not before the end time, none is.
  EXPECT_GE(m->first_release_us.load(), finish_us);
  CaptureStdout();
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
  GetCapturedStdout();
}

// Zipfian keys stay in the key range, on every worker, with range queries too.
TEST(ReclaimbenchObjRetireOptions, ZipfianKeysStayInTheRange) {
  // A fresh test, map and capture for each exponent: one below 1, 1 itself and one above. The
  // shares add up to 90, so about a tenth of the operations are range queries starting from a
  // Zipfian key.
  for (const char* dist : {"zipf:0.5", "zipf:1", "zipf:2"}) {
    CaptureStdout();
    auto* t = new ObjRetireTest<int>(50, 40, 0, 0, 300, 100);
    Rig s(MapKind::Ordered, 300, t);
    s.cfg.environment["keydist"] = dist;
    t->init(&s.cfg);
    OrderedFlagMap* m = s.map<OrderedFlagMap>();
    std::vector<int> results = s.run(3, 0.1);
    EXPECT_EQ(m->stats.bad_calls.load(), 0) << dist;
    EXPECT_GT(results[0] + results[1] + results[2], 0) << dist;
    t->cleanup(&s.cfg);
    s.factory->last = nullptr;
    GetCapturedStdout();
  }
}

// ---------------------------------------------------------------------------
// Memory held back, the monitor's switch and latency

TEST(ReclaimbenchObjRetireOptions, SwitchesForLatencyAndTheMonitor) {
  // The row "neither" fixes the defaults: latency is not timed unless asked for, and the monitor
  // samples unless told not to.
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;
    bool latency, monitor;
  } cases[] = {
      {"neither", {}, false, true},
      {"latency on", {{"latency", "1"}}, true, true},
      {"latency off", {{"latency", "0"}}, false, true},
      {"monitor off", {{"monitor", "0"}}, false, false},
      {"monitor on", {{"monitor", "1"}}, false, true},
  };
  for (const Case& c : cases) {
    auto* t = new ObjRetireTest<int>(50, 50, 0, 0, 200, 100);
    Rig s(MapKind::Unordered, 200, t);
    for (auto& [k, v] : c.env) s.cfg.environment[k] = v;
    CaptureStdout();
    t->init(&s.cfg);
    EXPECT_EQ(GetCapturedStdout(), "Prefilled 100\n") << c.label;
    EXPECT_EQ(t->timesLatency(), c.latency) << c.label;
    EXPECT_EQ(t->monitorSamples(), c.monitor) << c.label;
    t->cleanup(&s.cfg);
    s.factory->last = nullptr;
  }
}

// The line of out that starts with prefix, without its newline; empty when
// there is none.
std::string lineStarting(const std::string& out, const std::string& prefix) {
  // Gives the first match. Callers use the empty result as the sign that a line is absent, so a
  // prefix must not be empty. A last line without a newline is found too.
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

// Against what the workers did: a map that frees removed nodes at once holds
// nothing back, one that never frees them holds back every removal. The
// workers' key balances add up to the map's own count, and their operation
// counts to their results. The verbose lines print the monitor's summary.
TEST(ReclaimbenchObjRetireHeldBack, CountsTheNodesTheMapKeepsBeyondItsKeys) {
  for (bool retaining : {false, true}) {
    SCOPED_TRACE(retaining ? "retaining" : "freeing");
    // Updates only, from 1000 of 4096 keys: the map fills towards half the
    // range, far from the prefill.
    auto* t = new ObjRetireTest<int>(0, 100, 0, 0, 4096, 1000);
    Rig s(retaining ? MapKind::AccountedRetaining : MapKind::AccountedFreeing, 4096, t);
    s.cfg.verbose = 1;
    CaptureStdout();
    t->init(&s.cfg);
    GetCapturedStdout();
    auto* m = s.map<FlagMap>();
    ASSERT_NE(m, nullptr);
    const int workers = 4;
    std::vector<int> results = s.run(workers, 0.3);
    // Taken once the threads have joined and before cleanup deletes the map, so it is the final
    // number of removals.
    const int64_t removals = m->removals.load();

    // The balance starts from the 1000 prefilled keys, which no worker inserted. If the four
    // workers' balances were +300, -20, +100 and +120, the map would have to hold 1500 keys.
    int64_t balance = 1000, ops = 0, counted = 0;
    for (int i = 0; i < workers; i++) {
      balance += t->progressOf(i).keys.load();
      ops += t->progressOf(i).ops.load();
      counted += results[i];
    }
    EXPECT_EQ(balance, static_cast<int64_t>(m->size()));
    EXPECT_EQ(ops, counted);
    EXPECT_EQ(t->progressOf(workers).ops.load(), 0) << "the monitor counts nothing";

    const auto& sum = t->monitorSummary();
    ASSERT_TRUE(sum.held_back);
    ASSERT_GT(sum.samples, 0);
    EXPECT_EQ(sum.node_bytes, AccountedFlagMap<true>::kNodeBytes);
    // A sample reads the balances and then the map, so the two may be apart
    // by what the workers did in between: never more than the key range.
    if (retaining) {
      // Makes sure the run was long enough to mean something: the tolerance of 4096 has to be
      // small beside the number of removals.
      ASSERT_GT(removals, 10000);
      EXPECT_LE(sum.held_back_peak, removals + 4096);
      EXPECT_GE(sum.held_back_peak, removals / 2) << "the last samples come near the end";
      EXPECT_GT(sum.held_back_average, 0);
      EXPECT_LE(sum.held_back_average, static_cast<double>(sum.held_back_peak));
    } else {
      // The absolute value is needed because a sample can fall below zero. If the balances add up
      // to 1500 and three keys are removed before the map is asked, it reports 1497 nodes, which
      // is -3 held back.
      EXPECT_LE(std::abs(sum.held_back_peak), 4096);
      // Single samples may be off in either direction, but these errors largely cancel in the
      // average, which is why its bound is so much tighter than the one for the peak.
      EXPECT_LE(std::fabs(sum.held_back_average), 50.0);
    }

    CaptureStdout();
    t->cleanup(&s.cfg);
    s.factory->last = nullptr;
    const std::string out = GetCapturedStdout();
    std::ostringstream samples, held;
    samples << "Monitor samples: " << sum.samples << ", one every " << sum.interval_us << " us";
    // Bytes are nodes times the node size of 24. The average is rounded after the multiplication,
    // so 2.5 nodes are printed as 60 bytes.
    held << "Held-back nodes: average " << sum.held_back_average << " ("
         << std::llround(sum.held_back_average * 24) << " bytes), peak " << sum.held_back_peak
         << " (" << sum.held_back_peak * 24 << " bytes)";
    EXPECT_EQ(lineStarting(out, "Monitor samples: "), samples.str()) << out;
    EXPECT_EQ(lineStarting(out, "Node size: "), "Node size: 24 bytes") << out;
    EXPECT_EQ(lineStarting(out, "Held-back nodes: "), held.str()) << out;
    EXPECT_EQ(
        lineStarting(out, "Peak memory above baseline: "),
        "Peak memory above baseline: " + std::to_string(sum.resident_above_baseline_kib) + " KiB")
        << out;
    EXPECT_EQ(out.rfind("Average allocated nodes: ", 0), 0u) << "the average comes first";
  }
}

// A map that is not accounted for has no held-back line, and without -v none
// of the monitor's further lines is printed.
TEST(ReclaimbenchObjRetireHeldBack, ExtraLinesOnlyWhenVerboseAndAccounted) {
  // Runs all four combinations of map and verbosity. The samples line depends on -v alone; the
  // held-back line needs both -v and a map that accounts for its nodes.
  for (MapKind kind : {MapKind::Unordered, MapKind::AccountedFreeing}) {
    for (int verbose : {0, 1}) {
      auto* t = new ObjRetireTest<int>(50, 50, 0, 0, 200, 100);
      Rig s(kind, 200, t);
      s.cfg.verbose = verbose;
      CaptureStdout();
      t->init(&s.cfg);
      GetCapturedStdout();
      // Long enough for the monitor's first sample also on a loaded machine:
      // a run that ends before it has no held-back figure to print.
      s.run(2, 0.3);
      CaptureStdout();
      t->cleanup(&s.cfg);
      s.factory->last = nullptr;
      const std::string out = GetCapturedStdout();
      const bool accounted = kind == MapKind::AccountedFreeing;
      EXPECT_EQ(!lineStarting(out, "Monitor samples: ").empty(), verbose == 1) << out;
      EXPECT_EQ(!lineStarting(out, "Held-back nodes: ").empty(), verbose == 1 && accounted) << out;
      if (verbose == 0) {
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "the average alone: " << out;
      }
    }
  }
}

// Memory the workers touch during the run shows above the baseline, which
// the monitor reads before its first sample.
TEST(ReclaimbenchObjRetireHeldBack, PeakResidentMemoryCountsWhatTheRunTouched) {
  auto* t = new ObjRetireTest<int>(0, 100, 0, 0, 4096, 0);
  Rig s(MapKind::Ballast, 4096, t);
  CaptureStdout();
  t->init(&s.cfg);
  s.run(2, 0.3);
  // The figure is read from the test before cleanup. No key is prefilled, so what shows here comes
  // from the run and not from init.
  const int64_t above = t->monitorSummary().resident_above_baseline_kib;
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
  GetCapturedStdout();
  // 256 blocks of 64 KiB, 16 MiB, touched after the baseline.
  const int64_t touched_kib = BallastFlagMap::kBlocks * BallastFlagMap::kBlockBytes / 1024;
  // 256 blocks of 64 KiB are 16384 KiB, and at least 14745 of them must show. The tenth left out
  // is tolerance, as the resident size of a process also moves for other reasons.
  EXPECT_GE(above, touched_kib * 9 / 10);
}

// With the monitor switched off it never asks the map, and its average has
// no samples.
TEST(ReclaimbenchObjRetireOptions, MonitorSwitchedOffTakesNoSample) {
  // The extra thread is still started with the monitor off, so the numbering of the workers does
  // not change. The average line is still printed, as nan, just as after a run without samples.
  auto* t = new ObjRetireTest<int>(50, 50, 0, 0, 200, 100);
  Rig s(MapKind::Unordered, 200, t);
  s.cfg.environment["monitor"] = "0";
  CaptureStdout();
  t->init(&s.cfg);
  GetCapturedStdout();
  FlagMap* m = s.map<FlagMap>();
  std::vector<int> results = s.run(2, 0.1);
  EXPECT_EQ(m->stats.allocated_queries.load(), 0);
  EXPECT_EQ(t->monitorSummary().samples, 0);
  EXPECT_GT(results[0] + results[1], 0);
  CaptureStdout();
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(out.rfind("Average allocated nodes: ", 0), 0u) << out;
  EXPECT_NE(out.find("nan"), std::string::npos) << out;
}

// One operation in kLatencyEvery of every worker is timed, in the histogram
// of its kind; the monitor times nothing.
TEST(ReclaimbenchObjRetireLatency, TimesOneOperationInKOfEveryWorker) {
  auto* t = new ObjRetireTest<int>(50, 50, 0, 0, 200, 100);
  Rig s(MapKind::Unordered, 200, t);
  s.cfg.environment["latency"] = "1";
  CaptureStdout();
  t->init(&s.cfg);
  GetCapturedStdout();
  const int workers = 3;
  std::vector<int> results = s.run(workers, 0.5);
  const auto& records = t->latencyRecords();
  // Records are indexed by thread id. There must be more of them than workers, or looking up the
  // monitor's entry below would run past the end.
  ASSERT_GT(records.size(), static_cast<size_t>(workers));
  constexpr int every = ObjRetireTest<int>::kLatencyEvery;
  uint64_t gets = 0, updates = 0;
  for (int i = 0; i < workers; i++) {
    ASSERT_NE(records[i], nullptr) << i;
    const auto& r = *records[i];
    uint64_t timed = 0;
    for (const LatencyHistogram& h : r.kinds) timed += h.count();
    // Integer division, because the operations after the last full interval are not timed. With an
    // interval of 64, for example, 1000 operations give 15 timed ones. The sum runs over all
    // kinds, since the timed operation can be of any kind.
    EXPECT_EQ(timed, static_cast<uint64_t>(results[i] / every)) << i;
    EXPECT_EQ(r.kinds[PrefilledTest::kRangeQuery].count(), 0u);
    // Each worker also measures its whole loop in clock ticks and in nanoseconds. The report needs
    // both to turn ticks into time, so neither may be zero.
    EXPECT_GT(r.ticks, 0u);
    EXPECT_GT(r.nanos, 0);
    gets += r.kinds[PrefilledTest::kGet].count();
    updates += r.kinds[PrefilledTest::kInsert].count() + r.kinds[PrefilledTest::kRemove].count();
  }
  EXPECT_EQ(records[workers], nullptr) << "the monitor";
  // Half lookups, half updates, within six standard deviations.
  const double n = static_cast<double>(gets + updates);
  ASSERT_GT(n, 20);
  // For n fair draws the standard deviation is sqrt(n / 4). With 400 timed operations it is 10, so
  // the lookups may be up to 61 away from 200.
  EXPECT_LE(std::fabs(static_cast<double>(gets) - n / 2), 6 * std::sqrt(n / 4) + 1);

  CaptureStdout();
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
  const std::string out = GetCapturedStdout();
  EXPECT_NE(lineStarting(
                out, "Latency sampling: 1 operation in " + std::to_string(every) + ", timed with "),
            "")
      << out;
  EXPECT_NE(lineStarting(out, "Latency get: " + std::to_string(gets) + " samples, p50 "), "")
      << out;
  EXPECT_NE(lineStarting(out, "Latency insert: "), "") << out;
  EXPECT_NE(lineStarting(out, "Latency remove: "), "") << out;
  EXPECT_EQ(lineStarting(out, "Latency range query: "), "") << "no range queries drawn";
}

// Lookups that take at least 20 microseconds are never reported faster, and
// the quantiles come in order.
TEST(ReclaimbenchObjRetireLatency, SlowLookupsShowTheirTime) {
  auto* t = new ObjRetireTest<int>(50, 50, 0, 0, 200, 100);
  Rig s(MapKind::SlowGet, 200, t);
  s.cfg.environment["latency"] = "1";
  CaptureStdout();
  t->init(&s.cfg);
  GetCapturedStdout();
  s.run(2, 0.3);
  CaptureStdout();
  t->cleanup(&s.cfg);
  s.factory->last = nullptr;
  const std::string out = GetCapturedStdout();
  const std::string line = lineStarting(out, "Latency get: ");
  long long n = 0, p50 = 0, p99 = 0, p999 = 0, max = 0;
  // All five numbers must be read, which also checks the wording of the line up to the last one.
  // If the line is missing, the string is empty and the match fails here, before the zeros are
  // compared.
  ASSERT_EQ(sscanf(line.c_str(),
                   "Latency get: %lld samples, p50 %lld ns, p99 %lld ns, p99.9 %lld "
                   "ns, max %lld ns",
                   &n, &p50, &p99, &p999, &max),
            5)
      << out;
  EXPECT_GT(n, 0);
  // The spin's own clock and the conversion of ticks may differ by a little.
  const long long spin_ns = std::chrono::nanoseconds(kSlowGet).count();
  // The spin of 20000 ns must show as at least 19000 ns in the median.
  EXPECT_GE(p50, spin_ns * 95 / 100) << line;
  EXPECT_LE(p50, p99);
  EXPECT_LE(p99, p999);
  EXPECT_LE(p999, max);
}

// The report merges the workers' records, converts ticks with the rate over
// all their loops and lists the kinds that have samples, in order.
TEST(ReclaimbenchObjRetireLatency, ReportMergesRecordsAndConvertsTicks) {
  // Three slots, of which the middle one stays null, like that of a thread that timed nothing. The
  // report has to skip it.
  std::vector<std::unique_ptr<PrefilledTest::LatencyRecord>> records(3);
  records[0] = std::make_unique<PrefilledTest::LatencyRecord>();
  records[2] = std::make_unique<PrefilledTest::LatencyRecord>();
  LatencyHistogram gets;
  // The values 3000 to 5997 in steps of 3 are dealt out in turn to records 0 and 2, and all go
  // into one reference histogram as well. The merged report must give the quantiles of that
  // reference.
  for (uint64_t v = 1000; v < 2000; v++) {
    records[v % 2 == 0 ? 0 : 2]->kinds[PrefilledTest::kGet].record(v * 3);
    gets.record(v * 3);
  }
  for (int i = 0; i < 10; i++) records[2]->kinds[PrefilledTest::kRemove].record(5001);
  // Ticks 1, 2, 4 and 5 are buckets of their own, 0, 1, 1 and 2 ns: the two
  // buckets of 1 ns are one pair.
  for (uint64_t t : {1, 2, 4, 5}) records[0]->kinds[PrefilledTest::kInsert].record(t);
  // Three ticks per nanosecond over both loops together.
  records[0]->ticks = 2000;
  // The rate is total ticks over total time: (2000 + 4000) / (500 + 1500) = 3. Taken alone, the
  // records would give 4 and about 2.67, so an average of the two rates would not pass.
  records[0]->nanos = 500;
  records[2]->ticks = 4000;
  records[2]->nanos = 1500;
  // Rounds to the nearest nanosecond: 1, 2, 4 and 5 ticks become 0, 1, 1 and 2 ns, and 5001 ticks
  // become 1667.
  auto ns = [](uint64_t ticks) { return std::to_string(std::llround(ticks / 3.0)); };
  if (!latency_clock::kTsc) GTEST_SKIP() << "the conversion applies to the TSC";
  std::string expected = "Latency sampling: 1 operation in 64, timed with the TSC (3.000 GHz)\n";
  expected += "Latency get: 1000 samples, p50 " + ns(gets.quantile(0.5)) + " ns, p99 " +
              ns(gets.quantile(0.99)) + " ns, p99.9 " + ns(gets.quantile(0.999)) + " ns, max " +
              ns(5997) + " ns\n";
  expected += "Latency get histogram:";
  const std::string report = PrefilledTest::latencyReport(records, 64);
  ASSERT_EQ(report.substr(0, expected.size()), expected) << report;
  // The gets' buckets: latencies ascending, each at most 1/16 above every
  // sample it counts (3000 to 5997 ticks, every third), the slowest last;
  // their counts add up to the samples.
  std::istringstream pairs(
      report.substr(expected.size(), report.find('\n', expected.size()) - expected.size()));
  // tick is the smallest recorded value not yet assigned to a bucket. Buckets come in ascending
  // order, so each takes the next count values from it.
  long long latency = 0, count = 0, previous = -1, total = 0, tick = 3000;
  char colon = 0;
  while (pairs >> latency >> colon >> count) {
    ASSERT_EQ(colon, ':');
    EXPECT_GT(latency, previous);
    EXPECT_GT(count, 0);
    for (long long i = 0; i < count; i++, tick += 3) {
      // The sample may not lie above its bucket's latency. The 2 covers the rounding to whole
      // nanoseconds, which can lose up to one and a half ticks.
      EXPECT_LE(tick, 3 * latency + 2) << latency;
      // The opposite bound. For the sample of 3000 ticks, 3000 / 16 is 187, so three times the
      // latency may be at most 3189 and the latency at most 1063 ns.
      EXPECT_LE(3 * latency, tick + tick / 16 + 2) << latency;
    }
    previous = latency;
    total += count;
  }
  EXPECT_EQ(total, 1000);
  // The last bucket is shown with the largest sample, 1999 ns, and not with its own upper end.
  EXPECT_EQ(std::to_string(previous), ns(5997));
  // The histogram line of the lookups has just been checked pair by pair, so it is taken over from
  // the report. The rest is compared literally, which also shows that the kinds without samples
  // have no line.
  expected = report.substr(0, report.find('\n', expected.size()) + 1);
  expected += "Latency insert: 4 samples, p50 1 ns, p99 2 ns, p99.9 2 ns, max 2 ns\n";
  expected += "Latency insert histogram: 0:1 1:2 2:1\n";
  expected += "Latency remove: 10 samples, p50 1667 ns, p99 1667 ns, p99.9 1667 ns, max 1667 ns\n";
  expected += "Latency remove histogram: 1667:10\n";
  EXPECT_EQ(report, expected);
}

// ---------------------------------------------------------------------------
// SequentialRemoveTest

struct SequentialCase;
void PrintTo(const SequentialCase& c, std::ostream* os);
// registered is the count given to the constructor, and env_prefill a setting that may replace it.
// expected is the number of keys that must be inserted and then removed. The extra thread is not
// part of workers, so 0 workers still means one running thread.
struct SequentialCase {
  const char* label;
  int registered;
  const char* env_prefill;  // null: not set
  int workers;
  int expected;
  bool verbose;
};

void PrintTo(const SequentialCase& c, std::ostream* os) { printCase(c, os); }

class SequentialRemove : public testing::TestWithParam<SequentialCase> {};

TEST_P(SequentialRemove, RemovesEveryKeyExactlyOnce) {
  const SequentialCase& c = GetParam();
  auto* t = new SequentialRemoveTest(c.registered);
  Rig s(MapKind::Unordered, 8192, t);
  if (c.env_prefill != nullptr) s.cfg.environment["prefill"] = c.env_prefill;
  s.cfg.verbose = c.verbose;

  CaptureStdout();
  t->init(&s.cfg);
  std::string out = GetCapturedStdout();
  if (c.verbose) {
    EXPECT_NE(out.find("Prefilled " + std::to_string(c.expected) + "\n"), std::string::npos) << out;
  } else {
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(s.factory->prefill_at_build, c.env_prefill != nullptr ? std::string(c.env_prefill) : "")
      << "the test does not write \"prefill\"";
  FlagMap* m = s.map<FlagMap>();
  ASSERT_EQ(m->size(), static_cast<uint64_t>(c.expected));

  // The end time is set far away, so that the run can end by running out of keys.
  std::vector<int> results = s.run(c.workers, 30.0);
  int64_t all = 0;
  int64_t counted = 0;
  // The extra thread removes keys too, so the full total needs its result, while counted leaves it
  // out. In OnlyTheExtraThread all is 50 and counted is 0.
  for (int i = 0; i <= c.workers; i++) {
    all += results[i];
    if (i < c.workers) counted += results[i];
  }
  EXPECT_EQ(all, c.expected);
  EXPECT_LE(counted, c.expected);
  EXPECT_EQ(m->size(), 0u);
  // A correct total could hide one key removed twice and another never, so each key is checked.
  // Together with the number of calls below, this rules out a remove call for a key past the last.
  for (int k = 0; k < c.expected; k++) {
    ASSERT_EQ(m->removedCount(k), 1) << "key " << k;
  }
  EXPECT_EQ(m->stats.removes.load(), c.expected) << "a key was removed after the last one";
  EXPECT_EQ(m->stats.bad_calls.load(), 0);
  t->cleanup(&s.cfg);  // leaves the map alone
  // The map is still there, so factory->last is not cleared in this test and the Rig's destructor
  // deletes the map.
  EXPECT_EQ(t->m, m);
}

// More workers than most machines have cores, so threads are preempted
// between claiming a key and removing it.
const SequentialCase kSequential[] = {
    {"Mode0", 4096, nullptr, 8, 4096, true},
    {"Mode22", 0, nullptr, 8, 0, true},
    {"Mode23", 1, nullptr, 8, 1, true},
    {"OverriddenPrefill", 4096, "100", 8, 100, true},
    {"ZeroOverrideIgnored", 5, "0", 2, 5, false},
    {"SingleWorker", 300, nullptr, 1, 300, false},
    {"OnlyTheExtraThread", 50, nullptr, 0, 50, false},
};

INSTANTIATE_TEST_SUITE_P(Reclaimbench, SequentialRemove, testing::ValuesIn(kSequential),
                         [](const testing::TestParamInfo<SequentialCase>& info) {
                           return std::string(info.param.label);
                         });

struct SequentialRefusal;
void PrintTo(const SequentialRefusal& c, std::ostream* os);
// As RefusalCase, for the test that has no shares or key range. A null env_prefill leaves the
// setting unset, so the constructor's 10 keys apply.
struct SequentialRefusal {
  const char* label;
  MapKind kind;
  const char* env_prefill;
  const char* message;
};

void PrintTo(const SequentialRefusal& c, std::ostream* os) { printCase(c, os); }

class SequentialRemoveRefusal : public testing::TestWithParam<SequentialRefusal> {};

TEST_P(SequentialRemoveRefusal, StopsWithItsMessage) {
  const SequentialRefusal& c = GetParam();
  auto* t = new SequentialRemoveTest(10);
  Rig s(c.kind, 16, t);
  if (c.env_prefill != nullptr) s.cfg.environment["prefill"] = c.env_prefill;
  std::string err = expectFatal([&] { t->init(&s.cfg); });
  EXPECT_NE(err.find(c.message), std::string::npos) << err;
}

// Ten keys of 2^50 bytes each cannot fit. The factory must not have been called, since building a
// large map could itself use up the memory.
TEST(ReclaimbenchSequentialRemoveInit, RefusesAPrefillBeyondMemoryBeforeBuilding) {
  auto* t = new SequentialRemoveTest(10);
  Rig s(MapKind::Unordered, 16, t);
  t->setFootprint({uint64_t{1} << 50, 0});
  std::string err = expectFatal([&] { t->init(&s.cfg); });
  EXPECT_NE(err.find("SequentialRemoveTest: a prefill of 10 keys on this map needs about"),
            std::string::npos)
      << err;
  EXPECT_EQ(s.factory->builds, 0);
}

// StringMap is a map, but of strings: this test works on int keys and values and refuses it with
// the same message as an object that is no map at all.
const SequentialRefusal kSequentialRefusals[] = {
    {"NullRideable", MapKind::Null, nullptr,
     "SequentialRemoveTest must be run on RetiredMonitorable type object.\n"},
    {"NotMonitorable", MapKind::Unmonitored, nullptr,
     "SequentialRemoveTest must be run on RetiredMonitorable type object.\n"},
    {"NotAnIntMap", MapKind::NonMap, nullptr,
     "SequentialRemoveTest must be run on RUnorderedMap<int,int> type object.\n"},
    {"StringMap", MapKind::Strings, nullptr,
     "SequentialRemoveTest must be run on RUnorderedMap<int,int> type object.\n"},
    {"PrefillNotANumber", MapKind::Unordered, "ten",
     "SequentialRemoveTest: the setting \"prefill\" must be a whole number"},
    {"NegativePrefill", MapKind::Unordered, "-4",
     "SequentialRemoveTest needs a prefill (\"prefill\") of at least 0, not -4."},
};

INSTANTIATE_TEST_SUITE_P(Reclaimbench, SequentialRemoveRefusal,
                         testing::ValuesIn(kSequentialRefusals),
                         [](const testing::TestParamInfo<SequentialRefusal>& info) {
                           return std::string(info.param.label);
                         });

// ---------------------------------------------------------------------------
// DebugTest

TEST(ReclaimbenchDebugTestScript, PrintsEveryStep) {
  // Runs the script on the calling thread, without run. The whole output of init and execute is
  // compared as one text, so each step's wording and order count. Cleanup is not called, and the
  // Rig deletes the map.
  auto* t = new DebugTest();
  Rig s(MapKind::Strings, 0, t);
  // Set before init, which refuses any configuration with more than one thread.
  s.cfg.task_num = 1;
  CaptureStdout();
  t->init(&s.cfg);
  LocalTestConfig ltc;
  EXPECT_EQ(t->execute(&s.cfg, &ltc), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "Hello from DebugTest::init\n"
            "put<'b','b'>\n"
            "get 'b':'b'\n"
            "put<'c','c'>\n"
            "get 'c':'c'\n"
            "key c DNE\n");
}

TEST(ReclaimbenchDebugTestScript, RemoveGetOfAPresentKeyFailsOnTheRemovedKey) {
  auto* t = new DebugTest();
  Rig s(MapKind::Strings, 0, t);
  s.cfg.task_num = 1;
  CaptureStdout();
  t->init(&s.cfg);
  t->put_get("a", "x", 0);
  t->get("a", 0);
  // remove_get removes the key and then looks it up. The opening of the "get" line is printed
  // before the empty result is unwrapped, and that throws, so the expected output breaks off in
  // the middle of the line.
  EXPECT_THROW(t->remove_get("a", 0), std::bad_optional_access);
  EXPECT_EQ(GetCapturedStdout(),
            "Hello from DebugTest::init\n"
            "put<'a','x'>\n"
            "get 'a':'x'\n"
            "get 'a':'x'\n"
            "remove'a'\n"
            "get 'a':'");
}

// Each block has its own Rig, which is gone before the next one sets the shared kind. The first
// two allow a single thread, so the map is what is refused; the third has a proper map, so only
// the thread count can be.
TEST(ReclaimbenchDebugTestScript, Refusals) {
  {
    auto* t = new DebugTest();
    Rig s(MapKind::Unordered, 4, t);  // an int map is not a map of strings
    s.cfg.task_num = 1;
    std::string err = expectFatal([&] { t->init(&s.cfg); });
    EXPECT_EQ(err, "DebugTest must be run on RUnorderedMap type object.\n");
  }
  {
    auto* t = new DebugTest();
    Rig s(MapKind::Null, 4, t);
    s.cfg.task_num = 1;
    std::string err = expectFatal([&] { t->init(&s.cfg); });
    EXPECT_EQ(err, "DebugTest must be run on RUnorderedMap type object.\n");
  }
  {
    auto* t = new DebugTest();
    Rig s(MapKind::Strings, 4, t);  // task_num stays at its default of 32
    std::string err = expectFatal([&] { t->init(&s.cfg); });
    EXPECT_EQ(err, "DebugTest only support single thread.\n");
  }
}

}  // namespace
