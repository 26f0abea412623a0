// The harness program: the single-lock queue measured with the default
// workloads.
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "DefaultHarnessTests.hpp"
#include "HarnessUtils.hpp"
#include "SGLQueue.hpp"
#include "TestConfig.hpp"

GlobalTestConfig* gtc = nullptr;

int main(int argc, char** argv) {
  return runHarnessMain([&] {
    // Never destroyed: the configuration lives until the process exits.
    gtc = new GlobalTestConfig();
    gtc->addRideableOption(new SGLQueueFactory(), "SGLQueue (default)");
    gtc->addTestOption(new InsertRemoveTest(), "InsertRemove Test");
    gtc->addTestOption(new NearEmptyTest(), "NearEmpty Test");
    gtc->addTestOption(new FAITest(), "FAI Test");

    gtc->parseCommandLine(argc, argv);
    if (gtc->verbose) {
      printf("Testing:  %d threads for %lu seconds on %s\n", gtc->task_num, gtc->interval,
             gtc->getTestName().c_str());
    }
    signal(SIGSEGV, faultHandler);
    gtc->runTest();

    // interval is at least 1 second (parseCommandLine refuses 0).
    uint64_t throughput = static_cast<uint64_t>(gtc->total_operations.load()) / gtc->interval;
    if (gtc->verbose) {
      printf("Operations/sec: %ld\n", static_cast<long>(throughput));
    } else {
      printf("%ld \t", static_cast<long>(throughput));
    }
    fflush(stdout);
  });
}
