#include "ParallelLaunch.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "HarnessUtils.hpp"

pthread_barrier_t pthread_barrier;
std::atomic<bool> testComplete{false};

namespace {

// Set on the main thread before a launch; read by initTest on the same thread.
bool lockMemory = true;

// Whether this process's memory is locked: decided by the first launch that
// may lock and kept from then on (MCL_FUTURE stays in force for the life of
// the process). Main thread only.
enum class LockState { kUndecided, kLocked, kUnlocked };
LockState lockState = LockState::kUndecided;

// Locks the process's memory the first time it is called with lockMemory
// set, when the limit allows it (chooseMemoryLockForProcess); otherwise, or
// when mlockall fails, says once on standard error why memory is not locked.
// Whether memory is locked now.
bool lockMemoryOnce() {
  if (lockState == LockState::kUndecided && lockMemory) {
    lockState = LockState::kUnlocked;
#ifndef ORBEL_SANITIZER_BUILD
    // Skipped in sanitizer builds: their shadow memory reserves terabytes of
    // address space, which MCL_FUTURE would try to lock as soon as it is
    // touched.
    const MemoryLockChoice choice = chooseMemoryLockForProcess();
    if (!choice.lock) {
      fprintf(stderr, "%s\n", choice.reason.c_str());
    } else if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
      fprintf(stderr, "Memory is not locked: mlockall failed: %s. The run goes on unlocked.\n",
              strerror(errno));
    } else {
      lockState = LockState::kLocked;
    }
#endif
  }
  return lockState == LockState::kLocked;
}

void* thread_main(void* arg) {
  CombinedTestConfig* ctc = static_cast<CombinedTestConfig*>(arg);
  GlobalTestConfig* gtc = ctc->gtc;
  LocalTestConfig* ltc = ctc->ltc;

  setAffinity(gtc, ltc);
  barrier();  // every thread is bound and ready
  if (ltc->tid == 0) {
    gettimeofday(&gtc->start, nullptr);
    gtc->finish = gtc->start;
    gtc->finish.tv_sec += gtc->interval;
  }
  barrier();  // start and finish, written by thread 0, are visible to all from here
  int64_t ops = executeTest(gtc, ltc);
  if (ltc->tid < gtc->actual_task_num) {
    // The only shared counter: a locked, sequentially consistent add. Nothing
    // else is ordered by it; the final barrier publishes the sum to the main
    // thread. Each counted thread writes only its own recorder slot.
    gtc->total_operations.fetch_add(ops);
    // The 64-bit (long) overload, so a count past INT_MAX keeps its digits.
    gtc->recorder->reportThreadInfo("ops", ops, ltc->tid);
    gtc->recorder->reportThreadInfo("ops_stddev", ops, ltc->tid);
    gtc->recorder->reportThreadInfo("ops_each", ops, ltc->tid);
  }
  barrier();  // all results are in
  return nullptr;
}

// The report loop of initTest and cleanupTest. "report" is read once per
// rideable, as the loop condition.
void forEachReportable(GlobalTestConfig* gtc, void (Reportable::*call)()) {
  for (size_t i = 0; i < gtc->allocatedRideables.size() && gtc->getEnv("report") == "1"; i++) {
    Rideable* r = gtc->allocatedRideables[i];
    if (r == nullptr) continue;
    if (Reportable* rep = dynamic_cast<Reportable*>(r)) (rep->*call)();
  }
}

}  // namespace

void setLaunchMemoryLock(bool enabled) { lockMemory = enabled; }

void barrier() { pthread_barrier_wait(&pthread_barrier); }

void initSynchronizationPrimitives(int task_num) {
  pthread_barrier_init(&pthread_barrier, nullptr, static_cast<unsigned>(task_num));
}

void setAffinity(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
  hwloc_obj_t obj = gtc->affinities[ltc->tid];
  ltc->cpuset = obj->cpuset;
  // A failed binding leaves the thread where the scheduler puts it.
  hwloc_set_cpubind(gtc->topology, obj->cpuset, HWLOC_CPUBIND_THREAD);
  ltc->cpu = obj->os_index;
}

void initTest(GlobalTestConfig* gtc) {
  const bool locked = lockMemoryOnce();
  // The run's provenance: a figure of an unlocked run may include paging.
  if (gtc->recorder != nullptr) {
    gtc->recorder->reportGlobalInfo("memory_locked", locked ? "yes" : "no");
  }
  if (gtc->verbose) printf("Memory locked: %s\n", locked ? "yes" : "no");
  mallopt(M_TRIM_THRESHOLD, -1);
  mallopt(M_MMAP_MAX, 0);
  gtc->test->init(gtc);
  // Every column is registered now: a results file that cannot take the row
  // stops the run before it starts rather than after it.
  gtc->refuseMismatchedResultsFile();
  forEachReportable(gtc, &Reportable::introduce);
  // The test and its rideable have read every setting they use.
  gtc->warnUnreadSettings();
}

int64_t executeTest(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
  return gtc->test->execute64(gtc, ltc);
}

void cleanupTest(GlobalTestConfig* gtc) {
  forEachReportable(gtc, &Reportable::conclude);
  gtc->test->cleanup(gtc);
}

void alarmhandler(int sig) {
  if (testComplete.load()) return;
  fprintf(stderr, "Time out error.\n");
  faultHandler(sig);
}

void parallelWork(GlobalTestConfig* gtc) {
  if (gtc->actual_task_num < 0) errexit("The thread count must not be negative.");
  if (gtc->affinities.size() <= static_cast<size_t>(gtc->actual_task_num)) {
    errexit("No processing unit was chosen for every thread; build the affinity first.");
  }
  int m = gtc->actual_task_num + 1;
  initSynchronizationPrimitives(m);
  initTest(gtc);
  testComplete.store(false);

  CombinedTestConfig* records =
      static_cast<CombinedTestConfig*>(malloc(sizeof(CombinedTestConfig) * m));
  pthread_t* threads = static_cast<pthread_t*>(malloc(sizeof(pthread_t) * m));
  if (records == nullptr || threads == nullptr) {
    free(records);
    free(threads);
    errexit("out of shared memory");
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);

  srand(time(nullptr));
  for (int i = 0; i < m; i++) {
    LocalTestConfig* ltc = new LocalTestConfig();
    ltc->tid = i;
    ltc->cpu = 0;
    ltc->cpuset = nullptr;
    ltc->seed = static_cast<unsigned int>(rand());
    records[i].gtc = gtc;
    records[i].ltc = ltc;
  }
  for (int i = 1; i < m; i++) {
    if (pthread_create(&threads[i], &attr, thread_main, &records[i]) != 0) {
      // A missing participant would hold every other thread at the first
      // barrier for ever.
      fprintf(stderr, "Unable to create thread %d of %d.\n", i, m - 1);
      exit(kExitFatal);
    }
  }

  timeval t1, t2;
  gettimeofday(&t1, nullptr);
  thread_main(&records[0]);
  gettimeofday(&t2, nullptr);
  std::cout << "Elapsed time: " << timeDiff(&t1, &t2) / 1000000.0 << " seconds" << std::endl;

  for (int i = 1; i < m; i++) pthread_join(threads[i], nullptr);
  for (int i = 0; i < m; i++) delete records[i].ltc;
  testComplete.store(true);
  free(records);
  free(threads);
  pthread_attr_destroy(&attr);
  // Every participant has been joined, so no thread is inside a wait; a later
  // launch in the same process initialises the barrier afresh.
  pthread_barrier_destroy(&pthread_barrier);
  cleanupTest(gtc);
}
