// The small helpers: random steps, integer checks, time differences, the heap
// warm-up, the fatal-error path, the crash handler and the exit mapping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>

#include "HarnessUtils.hpp"
#include "ParallelLaunch.hpp"

namespace {

// Checks the harness helpers one by one against fixed expected values. Helpers that print are run
// between a stderr capture and its read, so both the text and the outcome are compared. Handlers
// that end the process run as death tests in a child process, while the errexit path is followed
// as a thrown int, first directly and then through runHarnessMain. The two alarm handler tests
// share the global testComplete flag, so each sets it before calling the handler.
TEST(TamberNextRand, FollowsTheLinearCongruentialStep) {
  EXPECT_EQ(nextRand(0), 1013904223u);
  // 1 * 1664525 + 1013904223 = 1015568748, still below 2^32, so no wrap is involved yet.
  EXPECT_EQ(nextRand(1), 1015568748u);
  // Wraps modulo 2^32.
  EXPECT_EQ(nextRand(0xFFFFFFFFu),
            static_cast<unsigned>(0xFFFFFFFFull * 1664525ull + 1013904223ull));
  // The lowest bit alternates: the default tests rely on it only as a draw.
  unsigned r = 42;
  for (int i = 0; i < 16; i++) {
    unsigned n = nextRand(r);
    // Multiplier and increment are both odd, so a step turns an even value odd and an odd value
    // even.
    EXPECT_NE(n & 1u, r & 1u);
    r = n;
  }
}

TEST(TamberIsInteger, AcceptsOnlyWholeDecimalText) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {{"42", true}, {"-7", true},  {"+3", true},   {"0", true},   {"007", true},
               {"", false},  {"x1", false}, {" 1", false},  {"4x", false}, {"-", false},
               {"+", false}, {"1 ", false}, {"1.5", false}, {"--1", false}};
  for (const auto& c : cases) EXPECT_EQ(isInteger(c.text), c.expected) << '"' << c.text << '"';
}

TEST(TamberTimeDiff, BorrowsAcrossSeconds) {
  timeval a{1, 900000}, b{2, 100000};
  // One second less 800000 microseconds: 1000000 + (100000 - 900000) = 200000. The result is in
  // microseconds, second argument minus first, so swapping the arguments flips the sign.
  EXPECT_EQ(timeDiff(&a, &b), 200000);
  EXPECT_EQ(timeDiff(&b, &a), -200000);
  timeval c{5, 0};
  EXPECT_EQ(timeDiff(&c, &c), 0);
}

TEST(TamberWarmMemory, ZeroAndWrappingSizesReturnAtOnce) {
  EXPECT_EQ(warmMemory(0), 0);
  EXPECT_EQ(warmMemory(2048), 0);  // 2048 * 2 MiB wraps to 0 in 32 bits
  EXPECT_EQ(warmMemory(1), 0);
  EXPECT_EQ(warmMemory(3), 0);
}

TEST(TamberHostFacts, NameAndWidth) {
  EXPECT_EQ(archBits(), 64);
  // The zeroed buffer and the length one short of it keep the last byte 0, so the text stays
  // terminated even if the host name is cut.
  char expected[1024] = {};
  gethostname(expected, sizeof(expected) - 1);
  EXPECT_EQ(machineName(), std::string(expected));
  EXPECT_FALSE(machineName().empty());
}

TEST(TamberErrexit, PrintsTheMessageAndThrowsOne) {
  testing::internal::CaptureStderr();
  int thrown = 0;
  try {
    errexit("Something broke.");
  } catch (int e) {
    // errexit throws a plain int, not a std::exception, so a handler for std::exception would not
    // catch it.
    thrown = e;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Something broke.\n");
  EXPECT_EQ(thrown, 1);
}

TEST(TamberRunHarnessMain, MapsEachEndingToAnExitStatus) {
  EXPECT_EQ(runHarnessMain([] {}), kExitOk);
  EXPECT_EQ(runHarnessMain([] { throw HarnessExit{kExitOk}; }), 0);
  EXPECT_EQ(runHarnessMain([] { throw HarnessExit{kExitUsage}; }), 2);
  // A capture lasts until GetCapturedStderr, so a new one is started before each ending that
  // prints.
  testing::internal::CaptureStderr();
  EXPECT_EQ(runHarnessMain([] { errexit("fatal here"); }), kExitFatal);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fatal here\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(runHarnessMain([] { throw std::runtime_error("boom"); }), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: boom\n");
  testing::internal::CaptureStderr();
  // A double matches neither HarnessExit, int nor std::exception, so it reaches the fallback for
  // unknown types.
  EXPECT_EQ(runHarnessMain([] { throw 3.5; }), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown exception"), std::string::npos);
}

TEST(TamberFaultHandlerDeathTest, PrintsTheSignalAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(faultHandler(SIGSEGV), testing::ExitedWithCode(1), "Error: signal 11:");
}

TEST(TamberAlarmHandlerDeathTest, EndsAnUnfinishedRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs this test again from its start in the child, so the store also takes
  // effect in the process where the handler runs.
  testComplete.store(false);
  EXPECT_EXIT(alarmhandler(SIGALRM), testing::ExitedWithCode(1), "Time out error");
}

TEST(TamberAlarmHandler, IgnoresACompletedRun) {
  testComplete.store(true);
  testing::internal::CaptureStderr();
  alarmhandler(SIGALRM);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The run's need: every thread's stack and the data, an eighth on top; a run
// fits when it needs no more than is available, or when nothing is known.
// MCL_FUTURE under a finite locked-memory limit makes every later large
// mapping fail, so memory is locked only where nothing caps it.
TEST(TamberMemoryLock, LocksOnlyWhereNoLimitCapsIt) {
  struct Case {
    uint64_t limit;
    bool unlimited, capability, lock;
  } cases[] = {
      {8u << 20, false, false, false},     // the default limit of an ordinary user
      {64ull << 30, false, false, false},  // a large limit still caps later mappings
      {0, false, false, false},
      {8u << 20, false, true, true},  // CAP_IPC_LOCK lifts the limit
      {0, true, false, true},
      {0, true, true, true},
  };
  for (const Case& c : cases) {
    const MemoryLockChoice choice = chooseMemoryLock(c.limit, c.unlimited, c.capability);
    SCOPED_TRACE(std::to_string(c.limit) + (c.unlimited ? " unlimited" : "") +
                 (c.capability ? " CAP_IPC_LOCK" : ""));
    EXPECT_EQ(choice.lock, c.lock);
    if (c.lock) {
      EXPECT_EQ(choice.reason, "");
    } else {
      // Says that memory is not locked, the limit, and how to change it.
      EXPECT_EQ(choice.reason.rfind("Memory is not locked: ", 0), 0u) << choice.reason;
      EXPECT_NE(choice.reason.find("ulimit -l " + std::to_string(c.limit / 1024)),
                std::string::npos)
          << choice.reason;
      EXPECT_NE(choice.reason.find("ulimit -l unlimited"), std::string::npos) << choice.reason;
      EXPECT_NE(choice.reason.find("CAP_IPC_LOCK"), std::string::npos) << choice.reason;
    }
  }
}

// The run's need: every thread's stack and the data, an eighth on top; a run
// fits when it needs no more than is available, or when nothing is known.
TEST(TamberHarnessUtils, MemoryFitCountsStacksAndData) {
  // The expected needs follow from 8 MiB of stack per thread: 4 threads give 32 MiB, plus an
  // eighth is 36 MiB. Eight bytes of data add 8 + 1 = 9 more and tip the third case over. The last
  // case exceeds 64 bits, so need is held at UINT64_MAX, one above what is available.
  constexpr uint64_t MiB = uint64_t{1} << 20;
  struct Case {
    unsigned __int128 data;
    long long threads;
    uint64_t available;
    uint64_t need;
    bool fits;
  } cases[] = {
      {0, 1, 0, 9 * MiB, true},  // nothing known: fits
      {0, 4, 36 * MiB, 36 * MiB, true},
      {8, 4, 36 * MiB, 36 * MiB + 9, false},
      {32 * MiB, 0, 36 * MiB, 36 * MiB, true},
      {0, -3, 1, 0, true},  // a negative count has no stacks
      {static_cast<unsigned __int128>(UINT64_MAX) * 4, 2, UINT64_MAX - 1, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    MemoryFit fit = memoryFit(c.data, c.threads, c.available);
    // Streams have no output operator for unsigned __int128, so the message shows just the low 64
    // bits of the data size.
    EXPECT_EQ(fit.need, c.need) << static_cast<uint64_t>(c.data) << " " << c.threads;
    EXPECT_EQ(fit.available, c.available);
    EXPECT_EQ(fit.fits(), c.fits) << static_cast<uint64_t>(c.data) << " " << c.threads;
  }
  // 3 * 2^29 is 1.5 * 2^30, which shows that the division keeps the fraction.
  EXPECT_DOUBLE_EQ(gibibytes(uint64_t{3} << 29), 1.5);
}

}  // namespace
