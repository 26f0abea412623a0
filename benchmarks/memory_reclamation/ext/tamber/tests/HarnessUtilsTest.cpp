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

TEST(TamberNextRand, FollowsTheLinearCongruentialStep) {
  EXPECT_EQ(nextRand(0), 1013904223u);
  EXPECT_EQ(nextRand(1), 1015568748u);
  // Wraps modulo 2^32.
  EXPECT_EQ(nextRand(0xFFFFFFFFu),
            static_cast<unsigned>(0xFFFFFFFFull * 1664525ull + 1013904223ull));
  // The lowest bit alternates: the default tests rely on it only as a draw.
  unsigned r = 42;
  for (int i = 0; i < 16; i++) {
    unsigned n = nextRand(r);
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
    thrown = e;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Something broke.\n");
  EXPECT_EQ(thrown, 1);
}

TEST(TamberRunHarnessMain, MapsEachEndingToAnExitStatus) {
  EXPECT_EQ(runHarnessMain([] {}), kExitOk);
  EXPECT_EQ(runHarnessMain([] { throw HarnessExit{kExitOk}; }), 0);
  EXPECT_EQ(runHarnessMain([] { throw HarnessExit{kExitUsage}; }), 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(runHarnessMain([] { errexit("fatal here"); }), kExitFatal);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fatal here\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(runHarnessMain([] { throw std::runtime_error("boom"); }), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: boom\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(runHarnessMain([] { throw 3.5; }), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown exception"), std::string::npos);
}

TEST(TamberFaultHandlerDeathTest, PrintsTheSignalAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(faultHandler(SIGSEGV), testing::ExitedWithCode(1), "Error: signal 11:");
}

TEST(TamberAlarmHandlerDeathTest, EndsAnUnfinishedRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testComplete.store(false);
  EXPECT_EXIT(alarmhandler(SIGALRM), testing::ExitedWithCode(1), "Time out error");
}

TEST(TamberAlarmHandler, IgnoresACompletedRun) {
  testComplete.store(true);
  testing::internal::CaptureStderr();
  alarmhandler(SIGALRM);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
