// The parallel launch of one test run.
//
// parallelWork runs the selected test on actual_task_num + 1 threads: the
// caller takes part as thread 0, threads 1 .. actual_task_num are created with
// system contention scope. Threads 0 .. actual_task_num - 1 are the counted
// workers; the last one runs execute like the others but its count is neither
// added to total_operations nor recorded. Each thread binds itself to its
// processing unit, then three barrier waits order the run: all bound; finish
// time published by thread 0; all results reported.
#pragma once

#include <pthread.h>

#include <atomic>

#include "TestConfig.hpp"

// The launch's barrier, for actual_task_num + 1 participants.
extern pthread_barrier_t pthread_barrier;
// False while the parallel phase runs, true once every thread is joined.
// Written by thread 0 outside the timed phase; read by alarmhandler, which may
// run in a signal handler on any thread, hence an atomic (lock-free) flag.
extern std::atomic<bool> testComplete;

void parallelWork(GlobalTestConfig* gtc);
void barrier();
void initSynchronizationPrimitives(int task_num);
void setAffinity(GlobalTestConfig* gtc, LocalTestConfig* ltc);
void initTest(GlobalTestConfig* gtc);
// The test's execute64: the thread's operation count in 64 bits.
int64_t executeTest(GlobalTestConfig* gtc, LocalTestConfig* ltc);
void cleanupTest(GlobalTestConfig* gtc);
// A watchdog handler for callers that want one: unless the run is complete,
// prints "Time out error." and ends the process through faultHandler.
void alarmhandler(int sig);

// Whether initTest may lock the process's memory with mlockall (the default).
// The first launch that may lock decides, once for the process: it locks
// only where the locked-memory limit cannot make later mappings fail
// (chooseMemoryLock in HarnessUtils.hpp) and otherwise says once on standard
// error why memory stays unlocked. Every launch records the outcome in the
// "memory_locked" column (yes or no) and, in verbose mode, prints
// "Memory locked: yes" or "Memory locked: no".
// In-process tests switch it off so that one launch does not lock every later
// page of the test process.
void setLaunchMemoryLock(bool enabled);
