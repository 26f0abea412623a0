// The default workloads and the verification tests, run on correct and on
// deliberately broken rideables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DefaultHarnessTests.hpp"
#include "SGLQueue.hpp"
#include "TamberTestSupport.hpp"

namespace {

using tamber_test::Config;
using tamber_test::runBodies;

// ---------------------------------------------------------------------------
// Rideables of the tests.

// A FIFO container that logs every call.
struct LoggingContainer : RContainer {
  // One logged call. Equality compares all three fields, so a test can state a whole expected
  // operation, thread id included, and compare it with a log entry.
  struct Call {
    char op;  // 'i' insert, 'r' remove
    int32_t val;
    int tid;
    bool operator==(const Call& o) const { return op == o.op && val == o.val && tid == o.tid; }
  };
  // Guards items and log together, so the order of the log is the order in which the calls took
  // effect.
  std::mutex m;
  std::list<int32_t> items;
  std::vector<Call> log;
  int32_t remove(int tid) override {
    std::lock_guard<std::mutex> g(m);
    // Logged before the empty check and with value 0, so a remove that finds nothing still counts
    // and the log's length equals the number of calls.
    log.push_back({'r', 0, tid});
    if (items.empty()) return 0;
    int32_t v = items.front();
    items.pop_front();
    return v;
  }
  void insert(int32_t val, int tid) override {
    std::lock_guard<std::mutex> g(m);
    log.push_back({'i', val, tid});
    items.push_back(val);
  }
};

// A plain container that is neither queue kind.
struct PlainBag : LoggingContainer {};

// Forwards to an SGLQueue; what matters to the tests is its static kind, RPriorityQueue, which
// QueueVerificationTest must accept without its warning.
struct MarkedPriorityQueue : RPriorityQueue {
  SGLQueue inner;
  int32_t remove(int tid) override { return inner.dequeue(tid); }
  void insert(int32_t val, int tid) override { inner.enqueue(val, tid); }
};

// Broken: the first dequeue hands its value out without unlinking it, so the
// same value comes out twice (a lost unlink).
struct DuplicatingQueue : RQueue {
  std::mutex m;
  std::list<int32_t> items;
  bool duplicated = false;
  int32_t dequeue(int) override {
    std::lock_guard<std::mutex> g(m);
    if (items.empty()) return 0;
    int32_t v = items.front();
    // The flag is tested before it is set. The first dequeue that finds a value leaves it at the
    // front, the second returns the same value and unlinks it, and later ones behave correctly, so
    // a run has one duplicate.
    if (duplicated) items.pop_front();
    duplicated = true;
    return v;
  }
  void enqueue(int32_t val, int) override {
    std::lock_guard<std::mutex> g(m);
    items.push_back(val);
  }
};

// Broken: last-in-first-out, posing as a queue. Its first calls are let
// through in a fixed order of thread ids (the script), so that one known
// interleaving happens on every run; after the script, or once the run's finish
// time has passed, calls go through as they come.
struct ScriptedLifo : RQueue {
  // Set by the factory before any call; waitTurn reads the run's finish time through it.
  GlobalTestConfig* gtc = nullptr;
  std::vector<int> script;
  // Index of the next turn in script, guarded by m. It grows with every call, also past the end of
  // the script, where waitTurn no longer blocks.
  size_t step = 0;
  std::mutex m;
  std::condition_variable turn;
  std::vector<int32_t> items;

  // The caller holds lk, and holds it again on return whether the turn came, the script ended or
  // the finish time passed.
  void waitTurn(std::unique_lock<std::mutex>& lk, int tid) {
    while (step < script.size() && script[step] != tid) {
      timeval now;
      gettimeofday(&now, nullptr);
      if (timercmp(&now, &gtc->finish, >=)) return;  // never hold a thread past the run
      // Waiting releases m, so the thread whose turn it is can enter. The wait is timed because
      // nothing notifies the condition when the finish time passes; without the timeout a thread
      // whose partner has already left would sleep forever.
      turn.wait_for(lk, std::chrono::milliseconds(1));
    }
  }
  // Must be called with m held, after the operation is done, so that the next thread in the script
  // sees its effect.
  void passTurn() {
    step++;
    turn.notify_all();
  }
  int32_t dequeue(int tid) override {
    std::unique_lock<std::mutex> lk(m);
    waitTurn(lk, tid);
    // A dequeue that finds nothing returns 0 but still uses up its turn, so a script has to count
    // empty calls too.
    int32_t v = 0;
    if (!items.empty()) {
      v = items.back();
      items.pop_back();
    }
    passTurn();
    return v;
  }
  void enqueue(int32_t val, int tid) override {
    std::unique_lock<std::mutex> lk(m);
    waitTurn(lk, tid);
    items.push_back(val);
    passTurn();
  }
};

// Hands its script to each rideable it builds. Fill script before the test's init, because the
// queue gets its copy at build time.
struct ScriptedLifoFactory : RideableFactory {
  std::vector<int> script;
  ScriptedLifo* build(GlobalTestConfig* gtc) override {
    auto* q = new ScriptedLifo();
    q->gtc = gtc;
    q->script = script;
    return q;
  }
};

// A correct last-in-first-out stack under one lock, and the base of the broken stacks below, which
// override one operation each. Pop returns 0 for an empty stack, so 0 cannot be used as a value.
struct MutexStack : RStack {
  std::mutex m;
  std::vector<int32_t> items;
  int32_t pop(int) override {
    std::lock_guard<std::mutex> g(m);
    if (items.empty()) return 0;
    int32_t v = items.back();
    items.pop_back();
    return v;
  }
  void push(int32_t val, int) override {
    std::lock_guard<std::mutex> g(m);
    items.push_back(val);
  }
};

// Broken: pops the oldest value, first-in-first-out.
struct FifoStack : MutexStack {
  int32_t pop(int) override {
    std::lock_guard<std::mutex> g(m);
    if (items.empty()) return 0;
    int32_t v = items.front();
    items.erase(items.begin());
    return v;
  }
};

// Broken: drops every thousandth pushed value.
struct LossyStack : MutexStack {
  int pushes = 0;
  void push(int32_t val, int tid) override {
    {
      // The inner scope ends this lock before MutexStack::push takes the same mutex; std::mutex is
      // not recursive, so holding it across that call would deadlock.
      std::lock_guard<std::mutex> g(m);
      // Counts from 1, so pushes 1000, 2000 and 3000 are dropped and 999 is kept.
      if (++pushes % 1000 == 0) return;
    }
    MutexStack::push(val, tid);
  }
};

// Broken: pop hands out the top value without unlinking it, so the stack
// never runs empty.
struct StuckStack : MutexStack {
  int32_t pop(int) override {
    std::lock_guard<std::mutex> g(m);
    return items.empty() ? 0 : items.back();
  }
};

// A correct map under one lock. Put replaces the value of an existing key, and remove returns 0
// for an absent one, so stored values must not be 0.
struct MutexMap : RMap {
  std::mutex m;
  std::map<int32_t, int32_t> items;
  // Counts only the removes that found their key, which lets a test prove that its run did more
  // than insert.
  std::atomic<long> removed{0};
  void put(int32_t key, int32_t val, int) override {
    std::lock_guard<std::mutex> g(m);
    items[key] = val;
  }
  int32_t remove(int32_t key, int) override {
    std::lock_guard<std::mutex> g(m);
    auto it = items.find(key);
    if (it == items.end()) return 0;
    int32_t v = it->second;
    items.erase(it);
    removed.fetch_add(1);
    return v;
  }
};

// Broken: the first successful remove gives back the value plus one.
struct CorruptOnceMap : MutexMap {
  // Read and written after MutexMap::remove has released its lock, so this map is meant for runs
  // with a single thread.
  bool corrupted = false;
  int32_t remove(int32_t key, int tid) override {
    int32_t v = MutexMap::remove(key, tid);
    if (v != 0 && !corrupted) {
      corrupted = true;
      return v + 1;
    }
    return v;
  }
};

// Counts its calls, so that allocs minus frees is the number of blocks still handed out.
struct MallocAllocator : RAllocator {
  std::atomic<long> allocs{0}, frees{0};
  void* allocBlock(int) override {
    allocs.fetch_add(1);
    return malloc(64);
  }
  void freeBlock(void* p, int) override {
    frees.fetch_add(1);
    free(p);
  }
};

// Builds a new default-constructed R for each call and ignores the configuration; a rideable that
// needs settings has its own factory, as ScriptedLifo does.
template <class R>
struct FactoryOf : RideableFactory {
  R* build(GlobalTestConfig*) override { return new R(); }
};

// A configuration whose rideable 0 is an R, with a recorder and the thread
// counts given; no topology (the bodies run without the launch).
// The recorder keeps at most 64 slots: no thread reports into it here, and
// some cases use a huge task_num only to shrink the count part of the values.
template <class R>
void prepare(Config& gtc, int actual, int taskNum = 32) {
  // The first registration gets index 0, which is also the default rideableType, so allocRideable
  // picks this factory without any option being parsed.
  gtc->addRideableOption(new FactoryOf<R>(), "R");
  gtc->actual_task_num = actual;
  gtc->task_num = taskNum;
  gtc->recorder = new Recorder(std::min(taskNum, 64));
  // The verdict tests read this column back through column(). Registering it here makes it exist,
  // and read as empty, even when a test records no verdict.
  gtc->recorder->addGlobalField("notes");
}

template <class R>
R* built(Config& gtc, size_t i = 0) {
  // Call it after init, which builds the rideable: at() throws when nothing was allocated yet, and
  // the cast gives null when rideable i is not an R.
  return dynamic_cast<R*>(gtc->allocatedRideables.at(i));
}

// One column of the recorder's data row.
std::string column(Recorder* r, const std::string& name) {
  std::vector<std::string> header, data;
  std::stringstream h(r->getColumnHeader()), d(r->getData());
  for (std::string f; std::getline(h, f, ',');) header.push_back(f);
  for (std::string f; std::getline(d, f, ',');) data.push_back(f);
  // getline yields no field after a trailing comma: "1,2," gives two fields for three columns.
  // Padding to the header's length makes an empty last column read as an empty string and keeps
  // data[i] within bounds.
  data.resize(header.size());
  for (size_t i = 0; i < header.size(); i++) {
    if (header[i] == name) return data[i];
  }
  // A marker distinct from the empty string, so an absent column cannot pass for an empty one.
  return "<no column>";
}

// Runs f, which is expected to stop the program, and returns what it printed on standard error.
// Under the tests a fatal error arrives as a thrown int. Standard output is captured and dropped,
// so a case that also checks it has to do its own capturing.
std::string fatalMessage(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  int thrown = 0;
  try {
    f();
  } catch (int e) {
    thrown = e;
  }
  testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  // A normal return, or a status other than 1, gives a marker that equals none of the expected
  // messages, so the caller's comparison fails.
  return thrown == 1 ? err : "<no errexit>";
}

// Counts matches that may overlap, since each search starts one character after the previous match
// began: "aa" occurs twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// ---------------------------------------------------------------------------
// UIDGenerator

TEST(TamberUIDGenerator, Fields) {
  // The id field has to hold taskNum itself, because the extra thread's tid can equal it: 32 is
  // 100000 in binary and needs 6 bits, while 31 fits in 5. Even taskNum 0 gets one bit. The
  // increment is 1 shifted left by tidBits, which adds one to the count and leaves the id alone.
  struct Case {
    int taskNum, tidBits;
    uint32_t inc;
  } cases[] = {{32, 6, 64}, {1, 1, 2}, {33, 6, 64}, {31, 5, 32}, {2, 2, 4}, {0, 1, 2}};
  for (const auto& c : cases) {
    UIDGenerator g(c.taskNum);
    EXPECT_EQ(g.tidBits, c.tidBits) << c.taskNum;
    EXPECT_EQ(g.inc, c.inc) << c.taskNum;
  }
  UIDGenerator g(32);
  // With 6 id bits a value is count * 64 + tid: 1 * 64 + 5 = 69, then 2 * 64 + 5 = 133.
  EXPECT_EQ(g.initial(5), 69u);
  EXPECT_EQ(g.next(69, 5), 133u);
  EXPECT_EQ(g.count(133), 2u);
  EXPECT_EQ(g.id(133), 5u);
}

TEST(TamberUIDGenerator, ValuesAreUniqueAndNameTheirProducer) {
  UIDGenerator g(32);
  std::set<uint32_t> seen;
  for (int tid = 0; tid <= 32; tid++) {  // 32 is the extra thread of -t 32
    uint32_t v = g.initial(tid);
    // Counts start at 1, so even thread 0's first value is 64 and not 0, which the containers
    // return for empty.
    for (uint32_t k = 1; k <= 200; k++) {
      EXPECT_NE(v, 0u);
      EXPECT_EQ(g.id(v), static_cast<uint32_t>(tid));
      EXPECT_EQ(g.count(v), k);
      EXPECT_TRUE(seen.insert(v).second);
      v = g.next(v, tid);
    }
  }
}

TEST(TamberUIDGenerator, OverflowAndRoomAgree) {
  UIDGenerator g(1 << 20);  // 11 count bits
  uint32_t v = g.initial(3);
  uint32_t steps = 0;
  for (uint32_t n = g.next(v, 3); n != 0; n = g.next(n, 3)) steps++;
  // Counts run from 0 to 2047 here. The walk starts at count 1 and next refuses 2047, so the last
  // count is 2046, reached after 2045 steps. hasRoom must put the limit at the same place, or a
  // caller that asks first would still overflow.
  EXPECT_EQ(steps, (1u << 11) - 3);
  EXPECT_TRUE(g.hasRoom(v, steps));
  EXPECT_FALSE(g.hasRoom(v, steps + 1));
  UIDGenerator h(32);
  // The largest value thread 5 can have with 26 count bits: next gives 0 for it, while the value
  // one increment below still has it as successor.
  uint32_t last = ((1u << 26) - 2) << 6 | 5;
  EXPECT_EQ(h.next(last, 5), 0u);
  EXPECT_NE(h.next(last - 64, 5), 0u);
}

// ---------------------------------------------------------------------------
// Wrong rideable kinds stop the run in init.

TEST(TamberDefaultTests, WrongRideableKindIsFatal) {
  struct Case {
    // The leading :: is needed: inside a TEST body plain Test names googletest's fixture class,
    // which the body's own class inherits from.
    std::function<::Test*()> make;
    bool givenAMap;  // else given the queue
    std::string message;
  } cases[] = {
      {[] { return new InsertRemoveTest(); }, true,
       "InsertRemoveTest must be run on RContainer type object.\n"},
      {[] { return new NearEmptyTest(); }, true,
       "NearEmptyTest must be run on RContainer type object.\n"},
      {[] { return new MapUnmapTest(); }, false, "MapUnmapTest must be run on RMap type object.\n"},
      {[] { return new AllocatorChurnTest(); }, false,
       "AllocatorChurnTest must be run on RAllocator type object.\n"},
      {[] { return new StackVerificationTest(); }, false,
       "StackTest must be run on RStack type object.\n"},
      {[] { return new MapVerificationTest(); }, false,
       "MapVerificationTest must be run on RMap type object.\n"},
  };
  for (const auto& c : cases) {
    Config gtc;
    if (c.givenAMap) {
      prepare<MutexMap>(gtc, 4);
    } else {
      prepare<SGLQueue>(gtc, 4);
    }
    // Not registered with the configuration, which would delete it, so the test object is owned
    // here.
    std::unique_ptr<::Test> t(c.make());
    EXPECT_EQ(fatalMessage([&] { t->init(gtc.get()); }), c.message);
  }
}

// ---------------------------------------------------------------------------
// InsertRemoveTest, NearEmptyTest

TEST(TamberInsertRemoveTest, Prefill) {
  // Unset, empty and "0" all mean no prefill, and none of them may be refused as a bad number.
  struct Case {
    const char* prefill;  // nullptr: unset
    int inserted;
  } cases[] = {{nullptr, 0}, {"0", 0}, {"", 0}, {"1000", 1000}, {"3", 3}};
  for (const auto& c : cases) {
    Config gtc;
    prepare<LoggingContainer>(gtc, 4);
    if (c.prefill) gtc->setEnv("prefill", c.prefill);
    InsertRemoveTest t;
    t.init(gtc.get());
    auto* box = built<LoggingContainer>(gtc);
    // A fatal assertion, because the loop below indexes the log up to the expected size.
    ASSERT_EQ(box->log.size(), static_cast<size_t>(c.inserted));
    // The prefill inserts 1 up to the requested number, in order and under thread id 0.
    for (int i = 0; i < c.inserted; i++)
      EXPECT_EQ(box->log[i], (LoggingContainer::Call{'i', i + 1, 0}));
  }
}

// A results file whose header cannot take the row is refused before the
// prefill, with the messages of the check at write time, and left as it was.
TEST(TamberPrefilledTests, MismatchedResultsFileIsRefusedBeforeThePrefill) {
  tamber_test::TempDir dir;
  const std::string path = dir.file("other.csv");
  const std::string contents = "a,b\n1,2\n";
  struct Case {
    const char* label;
    bool map;
    std::function<::Test*()> make;
  } cases[] = {
      {"InsertRemoveTest", false, [] { return new InsertRemoveTest(); }},
      {"MapUnmapTest", true, [] { return new MapUnmapTest(); }},
  };
  for (const auto& c : cases) {
    // Written anew for each case, so that a case which damaged the file cannot influence the next.
    tamber_test::writeFile(path, contents);
    Config gtc;
    if (c.map) {
      prepare<MutexMap>(gtc, 4);
    } else {
      prepare<LoggingContainer>(gtc, 4);
    }
    // A prefill that had started would leave entries in the container; this makes the emptiness
    // checks below meaningful.
    gtc->setEnv("prefill", "1000");
    gtc->outFile = path;
    std::unique_ptr<::Test> t(c.make());
    EXPECT_EQ(fatalMessage([&] { t->init(gtc.get()); }),
              "Header mismatch\nOld header: a,b\nNew header: " + gtc->recorder->getColumnHeader() +
                  "\nOutput file's header does not match recorded information.\n")
        << c.label;
    if (c.map) {
      EXPECT_TRUE(built<MutexMap>(gtc)->items.empty()) << c.label;
    } else {
      EXPECT_TRUE(built<LoggingContainer>(gtc)->log.empty()) << c.label;
    }
    EXPECT_EQ(tamber_test::readFile(path), contents) << c.label;
  }
}

TEST(TamberInsertRemoveTest, RefusesANonNumericPrefill) {
  // No number at all, a negative one, and a number with trailing text: the whole string has to
  // parse, not only its beginning.
  for (const char* bad : {"abc", "-5", "12x"}) {
    Config gtc;
    prepare<LoggingContainer>(gtc, 4);
    gtc->setEnv("prefill", bad);
    InsertRemoveTest t;
    EXPECT_EQ(fatalMessage([&] { t.init(gtc.get()); }),
              std::string("InsertRemoveTest: the setting \"prefill\" must be a whole number of "
                          "at least 0, not \"") +
                  bad + "\".\n");
  }
}

TEST(TamberInsertRemoveTest, DrawsChooseTheOperation) {
  Config gtc;
  // With no counted threads the single body runs with tid 0, so the log holds one thread's
  // operations in program order and can be replayed.
  prepare<LoggingContainer>(gtc, 0);
  InsertRemoveTest t;
  t.init(gtc.get());
  auto* box = built<LoggingContainer>(gtc);
  const unsigned seed = 99;
  int ops = runBodies(gtc.get(), &t, 1, 30, [&](int) { return seed; })[0];
  ASSERT_EQ(box->log.size(), static_cast<size_t>(ops));
  // Replays the thread's random sequence. The generator is advanced before each operation, so the
  // seed itself is never used as a draw; an odd draw removes, an even one inserts the operation's
  // number, counted from 1.
  unsigned r = seed;
  for (int i = 1; i <= ops; i++) {
    r = nextRand(r);
    LoggingContainer::Call want =
        (r % 2 == 1) ? LoggingContainer::Call{'r', 0, 0} : LoggingContainer::Call{'i', i, 0};
    ASSERT_EQ(box->log[i - 1], want) << "operation " << i;
  }
}

TEST(TamberInsertRemoveTest, ConcurrentThreadsOnTheQueue) {
  // No more threads than usable cores (at least two, so they race): the
  // queue's waiters spin through whole time slices behind a preempted holder.
  const int threads = std::clamp(tamber_test::usableCores(), 2, 9);
  Config gtc;
  // The configuration counts one thread less than the number of bodies run, because the extra
  // thread gets tid actual_task_num.
  prepare<SGLQueue>(gtc, threads - 1);
  InsertRemoveTest t;
  t.init(gtc.get());
  std::vector<int> ops = runBodies(gtc.get(), &t, threads, 150);
  for (int o : ops) EXPECT_GT(o, 0);
}

TEST(TamberNearEmptyTest, InsertsOncePerTwoHundredOperations) {
  Config gtc;
  prepare<LoggingContainer>(gtc, 0);
  NearEmptyTest t;
  t.init(gtc.get());
  auto* box = built<LoggingContainer>(gtc);
  int ops = runBodies(gtc.get(), &t, 1, 30)[0];
  ASSERT_EQ(box->log.size(), static_cast<size_t>(ops));
  ASSERT_GT(ops, 0);
  // Operation 0 inserts 0, operations 1 to 199 remove, operation 200 inserts 200, and so on. The
  // container is therefore empty for nearly all removes.
  for (int k = 0; k < ops; k++) {
    LoggingContainer::Call want =
        (k % 200 == 0) ? LoggingContainer::Call{'i', k, 0} : LoggingContainer::Call{'r', 0, 0};
    ASSERT_EQ(box->log[k], want) << "operation " << k;
  }
}

// ---------------------------------------------------------------------------
// FAITest, SequentialTest

TEST(TamberFAITest, CounterEqualsEveryThreadsCount) {
  Config gtc;
  prepare<SGLQueue>(gtc, 4);
  FAITest t;
  // A leftover value that init has to reset; without it the check for 0 below would also pass if
  // init did nothing.
  t.fai_cntr = 77;
  t.init(gtc.get());
  EXPECT_EQ(t.fai_cntr.load(), 0u);
  EXPECT_TRUE(gtc->allocatedRideables.empty());  // it never builds one
  std::vector<int> ops = runBodies(gtc.get(), &t, 5, 50);
  // Summing from 0L makes accumulate add in long; starting from 0 would add in int. The extra
  // thread's operations are part of the sum, because it increments the counter as well.
  EXPECT_EQ(t.fai_cntr.load(),
            static_cast<unsigned long>(std::accumulate(ops.begin(), ops.end(), 0L)));
}

TEST(TamberSequentialTest, OnlyThreadZeroRunsTheBody) {
  struct Body : SequentialTest {
    std::atomic<int> calls{0};
    void init(GlobalTestConfig*) override {}
    void cleanup(GlobalTestConfig*) override {}
    using SequentialTest::execute;
    // The launch side calls the two-argument execute, which forwards to this overload on thread 0
    // only. Declaring this one would hide the other in the derived class, hence the
    // using-declaration.
    int execute(GlobalTestConfig*) override {
      calls++;
      return 42;
    }
  } t;
  Config gtc;
  prepare<SGLQueue>(gtc, 4);
  testing::internal::CaptureStdout();
  std::vector<int> ops = runBodies(gtc.get(), &t, 5, 10);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ops, (std::vector<int>{42, 0, 0, 0, 0}));
  EXPECT_EQ(t.calls.load(), 1);
  // Four of the five bodies are extra: each prints the line once and returns 0.
  EXPECT_EQ(occurrences(out, "Running sequential test.  Extra threads ignored.\n"), 4u);
}

TEST(TamberSequentialUnitTest, RecordsTheVerdictAndCleansUp) {
  struct Unit : SequentialUnitTest {
    bool outcome = true;
    bool cleaned = false;
    void init(GlobalTestConfig*) override {}
    using SequentialTest::execute;
    int execute(GlobalTestConfig*) override {
      verify(true);
      verify(outcome);
      // A passing check after a failing one must not turn the verdict back to pass.
      verify(true);
      return 3;
    }
    void clean(GlobalTestConfig*) override { cleaned = true; }
  };
  for (bool outcome : {true, false}) {
    Config gtc;
    prepare<SGLQueue>(gtc, 0);
    Unit u;
    // Decides the middle one of the three checks, so one unit covers both verdicts.
    u.outcome = outcome;
    EXPECT_EQ(runBodies(gtc.get(), &u, 1, 10)[0], 3);
    testing::internal::CaptureStdout();
    u.cleanup(gtc.get());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(u.cleaned);
    EXPECT_EQ(column(gtc->recorder, "notes"), outcome ? "verify pass" : "verify fail");
    // A failed verdict shows only in the notes column; nothing is printed for it.
    EXPECT_EQ(out, outcome ? "Verification passed!\n" : "");
  }
}

// ---------------------------------------------------------------------------
// MapUnmapTest

TEST(TamberMapUnmapTest, PrefillUsesTheExtraIdentity) {
  Config gtc;
  prepare<MutexMap>(gtc, 4);
  gtc->setEnv("prefill", "3");
  MapUnmapTest t;
  t.init(gtc.get());
  auto* map = built<MutexMap>(gtc);
  // With task_num 32 a key is count * 64 + id, and the prefill's id is 32: 1 * 64 + 32 = 96, then
  // 160 and 224. Every key is stored with itself as value.
  EXPECT_EQ(map->items, (std::map<int32_t, int32_t>{{96, 96}, {160, 160}, {224, 224}}));
}

// No thread shares the prefill's identity, whatever -t is (with 32 or more
// task_num equals the extra thread's tid): every launched thread, the extra
// one too, runs and the prefilled keys are all still there.
TEST(TamberMapUnmapTest, NoThreadTouchesThePrefill) {
  // The extra thread's tid is below task_num in the first two cases and equal to it in the last
  // two, where task_num itself would no longer be a free identity.
  struct Case {
    int actual, taskNum;
  } cases[] = {{4, 32}, {31, 32}, {32, 32}, {40, 40}};
  for (const auto& c : cases) {
    Config gtc;
    prepare<MutexMap>(gtc, c.actual, c.taskNum);
    gtc->setEnv("prefill", "5");
    MapUnmapTest t;
    t.init(gtc.get());
    auto* map = built<MutexMap>(gtc);
    // A copy, not a reference: the run changes map->items, and the comparison afterwards needs the
    // state before it.
    const std::map<int32_t, int32_t> prefilled = map->items;
    ASSERT_EQ(prefilled.size(), 5u);
    for (const auto& [k, v] : prefilled) {
      // Launched threads have tids 0 to actual, so a larger id belongs to none of them.
      EXPECT_GT(t.ug->id(static_cast<uint32_t>(k)), static_cast<uint32_t>(c.actual))
          << "-t " << c.actual << ": a thread has the prefill's identity";
    }
    runBodies(gtc.get(), &t, c.actual + 1, 60);  // tids 0 .. actual
    for (const auto& [k, v] : prefilled) {
      auto it = map->items.find(k);
      EXPECT_TRUE(it != map->items.end() && it->second == v)
          << "-t " << c.actual << ": prefilled key " << k << " was removed";
    }
  }
}

TEST(TamberMapUnmapTest, EachThreadRemovesItsOwnKeysInOrder) {
  Config gtc;
  prepare<MutexMap>(gtc, 4);
  MapUnmapTest t;
  t.init(gtc.get());
  auto* map = built<MutexMap>(gtc);
  runBodies(gtc.get(), &t, 5, 80);
  // What is left of each thread's keys is a run of consecutive counts.
  std::map<uint32_t, std::vector<uint32_t>> left;
  for (const auto& [k, v] : map->items) {
    EXPECT_EQ(k, v);
    // The map iterates in ascending key order, so each thread's counts are appended in ascending
    // order and can be compared pairwise below.
    left[t.ug->id(k)].push_back(t.ug->count(k));
  }
  for (auto& [tid, counts] : left) {
    EXPECT_LE(tid, 4u);
    // A thread puts keys with rising counts and removes its oldest first, so what remains has no
    // gaps. Removing out of order, or removing another thread's key, would leave one.
    for (size_t i = 1; i < counts.size(); i++) EXPECT_EQ(counts[i], counts[i - 1] + 1) << tid;
  }
  // Without any remove the remaining counts would be consecutive as well, so the check above would
  // prove nothing.
  EXPECT_GT(map->removed.load(), 0);
}

TEST(TamberMapUnmapTest, KeyOverflowStopsOnlyThatThread) {
  Config gtc;
  prepare<MutexMap>(gtc, 0, 1 << 27);  // 4 count bits: 14 keys per thread
  MapUnmapTest t;
  t.init(gtc.get());
  testing::internal::CaptureStdout();
  // The finish is far away: the thread must stop on its own.
  int ops = runBodies(gtc.get(), &t, 1, 600000)[0];
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Overflow on thread 0. Terminating its execution.\n");
  // Fourteen keys allow 14 puts; the bound leaves room for the removes among them and still shows
  // that the thread stopped early.
  EXPECT_LT(ops, 40);
}

// ---------------------------------------------------------------------------
// AllocatorChurnTest

TEST(TamberAllocatorChurnTest, LeftoversHaveRoomForEveryThread) {
  // Every tid from 0 to actual indexes the table, so it needs the larger of task_num and actual +
  // 1 slots: 4 with 32 gives 32, but 32 with 32 gives 33.
  struct Case {
    int actual, taskNum;
    size_t slots;
  } cases[] = {{4, 32, 32}, {40, 40, 41}, {31, 32, 32}, {32, 32, 33}};
  for (const auto& c : cases) {
    Config gtc;
    prepare<MallocAllocator>(gtc, c.actual, c.taskNum);
    AllocatorChurnTest t;
    t.init(gtc.get());
    EXPECT_EQ(t.leftovers.size(), c.slots);
  }
}

TEST(TamberAllocatorChurnTest, VerifiedRunOnACorrectAllocator) {
  for (bool verify : {true, false}) {
    Config gtc;
    prepare<MallocAllocator>(gtc, 32);  // the extra thread has tid 32
    if (verify) gtc->setEnv("VERIFY", "1");
    AllocatorChurnTest t;
    t.init(gtc.get());
    auto* alloc = built<MallocAllocator>(gtc);
    runBodies(gtc.get(), &t, 33, 60);
    // A thread may leave no list at all, so a null slot counts as zero blocks.
    long held = 0;
    for (auto* l : t.leftovers) held += l ? static_cast<long>(l->size()) : 0;
    // Blocks not freed during the run must all be listed as leftovers. A difference would mean
    // that a block was lost or listed without being held.
    EXPECT_EQ(alloc->allocs.load() - alloc->frees.load(), held);
    testing::internal::CaptureStdout();
    t.cleanup(gtc.get());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, verify ? "Verification passed!\n" : "");
    EXPECT_EQ(column(gtc->recorder, "notes"), verify ? "verify pass" : "");
    // Only after cleanup, which works on these blocks. They came from malloc, so free returns them
    // without passing through the allocator's counters.
    for (auto* l : t.leftovers) {
      if (l) {
        for (void* b : *l) free(b);
      }
    }
  }
}

TEST(TamberAllocatorChurnTest, DoubleAllocationIsReported) {
  Config gtc;
  prepare<MallocAllocator>(gtc, 4);
  gtc->setEnv("VERIFY", "1");
  AllocatorChurnTest t;
  t.init(gtc.get());
  // The check compares addresses only, so the addresses of two locals can act as blocks. No thread
  // body runs here; the leftovers are filled by hand.
  int a = 0, b = 0;
  t.leftovers[0] = new std::list<void*>{&a, &b};
  // Block b is now held by slots 0 and 3, as if the allocator had given it to two threads. Block a
  // occurs once and must not be reported.
  t.leftovers[3] = new std::list<void*>{&b};
  testing::internal::CaptureStdout();
  t.cleanup(gtc.get());
  std::string out = testing::internal::GetCapturedStdout();
  std::ostringstream want;
  // The text of a pointer depends on the platform, so the expected message is built with the same
  // kind of stream output.
  want << "Verification failed, double allocation: " << static_cast<void*>(&b) << "\n";
  EXPECT_EQ(out, want.str());
  EXPECT_EQ(column(gtc->recorder, "notes"), "verify fail");
}

// ---------------------------------------------------------------------------
// QueueVerificationTest

TEST(TamberQueueVerificationTest, PassesOnACorrectQueue) {
  // As many threads as usable cores (at least two), for the single lock.
  const int threads = std::clamp(tamber_test::usableCores(), 2, 5);
  Config gtc;
  prepare<SGLQueue>(gtc, threads - 1);
  QueueVerificationTest t;
  t.init(gtc.get());
  testing::internal::CaptureStdout();
  runBodies(gtc.get(), &t, threads, 300);
  t.cleanup(gtc.get());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Verification passed!\n");
  EXPECT_EQ(column(gtc->recorder, "notes"), "verify pass");
}

TEST(TamberQueueVerificationTest, FailsWhenAValueComesOutTwice) {
  Config gtc;
  prepare<DuplicatingQueue>(gtc, 0);
  QueueVerificationTest t;
  t.init(gtc.get());
  testing::internal::CaptureStdout();
  runBodies(gtc.get(), &t, 1, 50);
  t.cleanup(gtc.get());
  std::string out = testing::internal::GetCapturedStdout();
  // The message shows counts, not raw values. Thread 0's first value is 64, count 1; when it comes
  // out again the check has already seen count 1 and needs a larger one. Only one value is
  // duplicated, so the output can be compared in full.
  EXPECT_EQ(out,
            "Verification failed! Reordering violation.\nIm thread 0\nFound 1 for thread 0\n"
            "Putting 1\n");
  EXPECT_EQ(column(gtc->recorder, "notes"), "verify fail");
}

TEST(TamberQueueVerificationTest, FailsOnALastInFirstOutQueue) {
  // Both threads alternate insert and remove, starting with an insert (odd
  // seeds). The script: 0 pushes a1, 1 pushes b1, 0 pops b1, 0 pushes a2,
  // 1 pops a2, 1 pushes b2, 0 pops b2, 1 pops a1 -- after a2, out of order.
  Config gtc;
  // Set up by hand instead of through prepare, because the factory needs its script before init
  // builds the queue.
  auto* factory = new ScriptedLifoFactory();
  factory->script = {0, 1, 0, 0, 1, 1, 0, 1};
  gtc->addRideableOption(factory, "ScriptedLifo");
  gtc->actual_task_num = 1;
  gtc->recorder = new Recorder(32);
  QueueVerificationTest t;
  t.init(gtc.get());
  testing::internal::CaptureStdout();
  // Seeds 1 and 3: both odd, as the script requires, and different for the two threads.
  runBodies(gtc.get(), &t, 2, 100, [](int tid) { return 1u + 2u * static_cast<unsigned>(tid); });
  t.cleanup(gtc.get());
  std::string out = testing::internal::GetCapturedStdout();
  // Thread 1 took thread 0's second value and then its first, so it reports count 2 found and
  // count 1 arriving. After the script the calls interleave freely and may add further violations,
  // so only this part of the output is searched for.
  EXPECT_NE(out.find("Verification failed! Reordering violation.\nIm thread 1\n"
                     "Found 2 for thread 0\nPutting 1\n"),
            std::string::npos)
      << out.substr(0, 400);
  EXPECT_EQ(column(gtc->recorder, "notes"), "verify fail");
}

TEST(TamberQueueVerificationTest, AcceptsOtherContainerKinds) {
  const std::string warning =
      "QueueVerificationTest should be run on RQueue or RPriorityQueue type object.\n"
      "Trying anyway...\n";
  {
    Config gtc;
    prepare<PlainBag>(gtc, 1);
    QueueVerificationTest t;
    testing::internal::CaptureStdout();
    t.init(gtc.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), warning);
    EXPECT_EQ(t.q, static_cast<RContainer*>(built<PlainBag>(gtc)));
    testing::internal::CaptureStdout();
    runBodies(gtc.get(), &t, 2, 50);
    t.cleanup(gtc.get());
    // The bag is first-in-first-out underneath, so the order check passes although its type is not
    // a queue kind.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Verification passed!\n");
  }
  {
    Config gtc;
    prepare<MarkedPriorityQueue>(gtc, 1);
    QueueVerificationTest t;
    testing::internal::CaptureStdout();
    t.init(gtc.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(t.q, nullptr);
  }
  {
    Config gtc;
    prepare<MutexMap>(gtc, 1);
    QueueVerificationTest t;
    // Both streams are captured here because the map gets the warning on standard output first and
    // then the fatal message on standard error.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_THROW(t.init(gtc.get()), int);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "QueueVerificationTest must be run on RContainer type object.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), warning);
  }
}

TEST(TamberQueueVerificationTest, ValueOverflowEndsTheThread) {
  Config gtc;
  prepare<SGLQueue>(gtc, 0, 1 << 20);  // 11 count bits
  QueueVerificationTest t;
  t.init(gtc.get());
  testing::internal::CaptureStdout();
  runBodies(gtc.get(), &t, 1, 600000);  // ends by overflow, long before finish
  t.cleanup(gtc.get());
  std::string out = testing::internal::GetCapturedStdout();
  // Running out of values is not a verification failure: what was moved before the overflow still
  // has to pass.
  EXPECT_EQ(out, "Overflow on thread 0. Terminating its execution.\nVerification passed!\n");
}

// ---------------------------------------------------------------------------
// StackVerificationTest

TEST(TamberStackVerificationTest, PassesOnACorrectStack) {
  Config gtc;
  prepare<MutexStack>(gtc, 4);
  gtc->verbose = 1;
  StackVerificationTest t;
  testing::internal::CaptureStdout();
  t.init(gtc.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Running PotatoTest on partial container.\n");
  testing::internal::CaptureStdout();
  runBodies(gtc.get(), &t, 5, 300);
  t.cleanup(gtc.get());
  std::string out = testing::internal::GetCapturedStdout();
  // Position 0, not merely present: no other message may come before the first phase line.
  EXPECT_EQ(out.find("On phase:0 did 25000\n"), 0u) << out.substr(0, 200);
  EXPECT_EQ(out.find("Verification failed"), std::string::npos) << out.substr(0, 400);
  EXPECT_EQ(occurrences(out, "phases="), 5u);
  // Every phase change but the first saw the whole phase: 5 threads x 5000.
  std::istringstream lines(out);
  int phases = 0;
  for (std::string line; std::getline(lines, line);) {
    // rfind with start 0 can match only at position 0, so this tests whether the line begins with
    // the prefix.
    if (line.rfind("On phase:", 0) == 0) {
      EXPECT_EQ(line, "On phase:" + std::to_string(phases) + " did 25000");
      phases++;
    }
  }
  EXPECT_GE(phases, 3);
  // All five threads must leave with the same phase number, equal to the phase lines printed. A
  // thread that missed a change, or a phase ended twice, would break the equality.
  EXPECT_EQ(occurrences(out, "phases=" + std::to_string(phases) + "\n"), 5u);
  EXPECT_NE(out.find("Verification passed!\n"), std::string::npos);
  EXPECT_EQ(column(gtc->recorder, "notes"), "verify pass");
  EXPECT_EQ(column(gtc->recorder, "insOps"), "0");
  // One separator for each of the recorder's 32 slots and nothing between them, as no thread
  // reported a count.
  EXPECT_EQ(column(gtc->recorder, "remOps_each"), std::string(32, ':'));
}

// The broken-stack cases end by running out of values (11 or 16 count bits),
// not by time, so their output is the same on every run.
TEST(TamberStackVerificationTest, FailsOnAFirstInFirstOutStack) {
  Config gtc;
  prepare<FifoStack>(gtc, 0, 1 << 20);
  StackVerificationTest t;
  t.init(gtc.get());
  // Three operations per phase are enough to show a wrong order and keep the expected trace short.
  t.opsPerPhase = 3;
  testing::internal::CaptureStdout();
  runBodies(gtc.get(), &t, 1, 600000);
  t.cleanup(gtc.get());
  std::string out = testing::internal::GetCapturedStdout();
  // Values pushed with counts 1, 2, 3 must come out with falling counts. This stack gives 1 and
  // then 2, so the check has found 1 when the larger 2 arrives.
  EXPECT_NE(out.find("On phase:0 did 3\nOn phase:1 did 3\n"
                     "Verification failed! Reordering violation.\nIm thread 0\n"
                     "Found 1 for thread 0\nPutting 2\n"),
            std::string::npos)
      << out.substr(0, 400);
  EXPECT_EQ(column(gtc->recorder, "notes"), "verify fail");
}

TEST(TamberStackVerificationTest, FailsWhenValuesGoMissing) {
  Config gtc;
  prepare<LossyStack>(gtc, 0, 1 << 15);
  StackVerificationTest t;
  t.init(gtc.get());
  t.opsPerPhase = 3000;
  testing::internal::CaptureStdout();
  runBodies(gtc.get(), &t, 1, 600000);
  t.cleanup(gtc.get());
  std::string out = testing::internal::GetCapturedStdout();
  // Of the first 3000 pushes the 1000th, 2000th and 3000th are dropped, so only 2997 values can be
  // popped before the stack is empty.
  EXPECT_NE(out.find("Verification failed! Phase 2 did 2997 operations, expected 3000.\n"),
            std::string::npos)
      << out.substr(0, 400);
  EXPECT_EQ(column(gtc->recorder, "notes"), "verify fail");
}

TEST(TamberStackVerificationTest, FailsRatherThanHangsOnAStackThatNeverEmpties) {
  Config gtc;
  prepare<StuckStack>(gtc, 1, 1 << 20);
  StackVerificationTest t;
  t.init(gtc.get());
  t.opsPerPhase = 3;
  testing::internal::CaptureStdout();
  // A popping phase normally ends when the stack is empty, which never happens here. The run ends
  // only because a thread gives up once it has popped more values than were pushed.
  runBodies(gtc.get(), &t, 2, 600000);
  t.cleanup(gtc.get());
  std::string out = testing::internal::GetCapturedStdout();
  // The search begins after the thread's number, since either of the two threads may be the one to
  // notice.
  EXPECT_NE(out.find(" popped more values than were pushed before phase 2.\n"), std::string::npos)
      << out.substr(0, 400);
  EXPECT_NE(out.find("Verification failed! Phase 2 did "), std::string::npos);
  EXPECT_EQ(column(gtc->recorder, "notes"), "verify fail");
}

TEST(TamberStackVerificationTest, RunningOutOfValuesEndsEveryThread) {
  Config gtc;
  prepare<MutexStack>(gtc, 1, 1 << 15);  // 16 count bits
  StackVerificationTest t;
  t.init(gtc.get());
  t.opsPerPhase = 20000;
  testing::internal::CaptureStdout();
  runBodies(gtc.get(), &t, 2, 600000);  // ends by exhaustion, long before finish
  t.cleanup(gtc.get());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(occurrences(out, "Overflow on thread "), 2u);
  // Sixteen count bits give each thread 65534 values: three insertion phases use 60000 and a
  // fourth would need 80000. The newline in the searched text keeps "phases=7" from matching a
  // longer number such as 70.
  EXPECT_EQ(occurrences(out, "phases=7\n"), 2u) << out;  // three insertion phases fit
  EXPECT_NE(out.find("Verification passed!\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// MapVerificationTest

TEST(TamberMapVerificationTest, PassesOnACorrectMap) {
  // Five slots are exactly filled by tids 0 to 4; with 32 the index after 4 has no thread, so the
  // test must also pass when removes find nothing.
  for (int taskNum : {5, 32}) {
    Config gtc;
    prepare<MutexMap>(gtc, 4, taskNum);
    MapVerificationTest t;
    t.init(gtc.get());
    auto* map = built<MutexMap>(gtc);
    testing::internal::CaptureStdout();
    runBodies(gtc.get(), &t, 5, 150);
    t.cleanup(gtc.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Verification passed!\n");
    EXPECT_EQ(column(gtc->recorder, "notes"), "verify pass");
    EXPECT_GT(map->removed.load(), 0);  // keys of the next thread index came back
  }
}

TEST(TamberMapVerificationTest, FailsOnAWrongValue) {
  Config gtc;
  prepare<CorruptOnceMap>(gtc, 0, 1);  // thread 0 removes its own keys
  MapVerificationTest t;
  t.init(gtc.get());
  testing::internal::CaptureStdout();
  runBodies(gtc.get(), &t, 1, 30);
  t.cleanup(gtc.get());
  std::string out = testing::internal::GetCapturedStdout();
  // With one id bit the increment is 2, so thread 0's first key is 2, stored with itself as value.
  // The first successful remove returns 2 + 1 = 3 and later ones are correct, which gives exactly
  // one message.
  EXPECT_EQ(out, "Verification failed! Key 2 gave back 3.\n");
  EXPECT_EQ(column(gtc->recorder, "notes"), "verify fail");
}

}  // namespace
