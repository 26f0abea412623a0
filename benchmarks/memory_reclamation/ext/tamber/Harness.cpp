// The harness program: the single-lock queue measured with the default
// workloads.
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "DefaultHarnessTests.hpp"
#include "HarnessUtils.hpp"
#include "SGLQueue.hpp"
#include "TestConfig.hpp"

GlobalTestConfig* gtc = nullptr;

namespace {

// What one prefilled value of the queue takes: a list node (two links and
// the value, 24 bytes) as malloc rounds it up.
constexpr uint64_t kBytesPerQueuedValue = 32;

// Refuses, before anything is built or started, a run whose threads' stacks
// and prefilled values cannot fit in the memory that is available (run as
// root, the launch locks all of them). Only the insert-remove test (mode 0)
// prefills. The setting is looked up without getEnv, so that a verbose run
// prints no extra line; a value that is not a whole number is refused by the
// test itself.
void refuseRunBeyondMemory(GlobalTestConfig* config) {
  const long long threads = static_cast<long long>(config->actual_task_num) + 1;
  long long values = 0;
  auto prefill = config->environment.find("prefill");
  if (config->testType == 0 && prefill != config->environment.end()) {
    values = parseWholeNumber(prefill->second, 0, INT_MAX).value_or(0);
  }
  const MemoryFit fit =
      memoryFit(static_cast<unsigned __int128>(values) * kBytesPerQueuedValue, threads);
  if (fit.fits()) return;
  char msg[400];
  snprintf(msg, sizeof msg,
           "harness: %lld threads (-t and the extra one) and a prefill of %lld values need about "
           "%.1f GiB of memory (%llu MiB of stack for each thread, %llu bytes for each value), "
           "but only %.1f GiB is available; choose fewer threads (-t) or a smaller "
           "-d prefill=<n>.",
           threads, values, gibibytes(fit.need),
           static_cast<unsigned long long>(kThreadStackBytes >> 20),
           static_cast<unsigned long long>(kBytesPerQueuedValue), gibibytes(fit.available));
  errexit(msg);
}

}  // namespace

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
    refuseRunBeyondMemory(gtc);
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
    gtc->failIfResultsUnwritten();
  });
}
