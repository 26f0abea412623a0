// What the object-retire workload's own measurements cost its workers,
// measured finely enough for a machine whose speed drifts within a second.
//
// The workload of reclaimbench's mode 18 (1% updates over 8192 keys, 4096
// prefilled) runs in short slices that alternate between a plain run and
// runs with one option each: no monitor samples (-d monitor=0), the series
// (-d series=FILE) and latency timing (-d latency=1). Each variant has a map
// of its own, built and prefilled alike, and its own ObjRetireTest; the same
// pinned threads (the workers and the monitor, placed as the harness places
// them) run every slice through the test's execute, so two neighbouring
// slices differ only in the option, and a drift of the machine falls on both.
// The order of the variants turns by one every round. An option's cost is 1
// minus the median, over the rounds, of its slice's rate over the plain
// slice's rate of the same round (for the monitor: the plain slice's over
// the one without samples).
//
//   reclaimbench_measurement_cost [--map tracker|counted] [--threads N]
//                                 [--rounds R] [--slice-ms MS]
//
// --threads 0 (the default 1) means one worker per usable processing unit.
#include <pthread.h>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CustomTests.hpp"
#include "HarnessUtils.hpp"
#include "SortedUnorderedMap.hpp"
#include "SortedUnorderedMapRCSS.hpp"
#include "TestConfig.hpp"
#include "orbel/internal/smr/acquire_retire_ebr.hpp"

GlobalTestConfig* gtc = nullptr;  // the harness's global; this program uses its own configurations

namespace {

struct Variant {
  const char* name;
  const char* key;    // the -d option, null for the plain run
  const char* value;  // its value; "series" gets a file
};
const Variant kVariants[] = {
    {"plain", nullptr, nullptr},
    {"no monitor", "monitor", "0"},
    {"series", "series", nullptr},
    {"latency", "latency", "1"},
};
constexpr int kCount = static_cast<int>(std::size(kVariants));

struct Options {
  bool counted = false;
  int threads = 1;
  int rounds = 200;
  int slice_ms = 50;
};

[[noreturn]] void usage(const char* argv0, const std::string& problem) {
  fprintf(stderr,
          "%s: %s\nusage: %s [--map tracker|counted] [--threads N] [--rounds R] "
          "[--slice-ms MS]\n",
          argv0, problem.c_str(), argv0);
  exit(2);
}

int wholeNumber(const char* argv0, const char* option, const char* text, int low) {
  const auto v = text == nullptr ? std::nullopt : parseWholeNumber(text, low, 1000000);
  if (!v) {
    usage(argv0, std::string(option) + " must be a whole number " + wholeNumberRange(low, 1000000) +
                     ", not " + (text ? text : "nothing"));
  }
  return static_cast<int>(*v);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--map" && next != nullptr &&
        (std::string(next) == "tracker" || std::string(next) == "counted")) {
      o.counted = std::string(next) == "counted";
      i++;
    } else if (a == "--threads") {
      o.threads = wholeNumber(argv[0], "--threads", next, 0);
      i++;
    } else if (a == "--rounds") {
      o.rounds = wholeNumber(argv[0], "--rounds", next, 2);
      i++;
    } else if (a == "--slice-ms") {
      o.slice_ms = wholeNumber(argv[0], "--slice-ms", next, 1);
      i++;
    } else {
      usage(argv[0], "unknown or incomplete option '" + a + "'");
    }
  }
  return o;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value below which a share q of v lies, interpolated between neighbours.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t i = static_cast<size_t>(at);
  if (i + 1 >= v.size()) return v.back();
  return v[i] + (at - static_cast<double>(i)) * (v[i + 1] - v[i]);
}

double seconds() {
  timeval t;
  gettimeofday(&t, nullptr);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) usage(argv[0], "no CPU affinity");
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  const int workers = opt.threads == 0 ? static_cast<int>(cpus.size()) : opt.threads;
  const std::string series_path =
      "/tmp/reclaimbench-measurement-cost-" + std::to_string(getpid()) + ".csv";

  // One configuration, map and test per variant, set up as reclaimbench sets
  // them up for -r 1 -d tracker=RCU (or -r 4) -m 18 -t workers.
  std::vector<std::unique_ptr<GlobalTestConfig>> configs;
  std::vector<ObjRetireTest<int>*> tests;
  for (const Variant& v : kVariants) {
    auto cfg = std::make_unique<GlobalTestConfig>();
    if (opt.counted) {
      cfg->addRideableOption(
          new SortedUnorderedMapRCSSFactory<int, int, orbel::internal::acquire_retire_ebr,
                                            orbel::epoch_guard>(),
          "SortedUnorderedMapRCEBR");
    } else {
      cfg->addRideableOption(new SortedUnorderedMapFactory<int, int>(), "SortedUnorderedMap");
      cfg->environment["tracker"] = "RCU";
    }
    auto* test = new ObjRetireTest<int>(99, 1, 0, 0, 8192, 4096);
    cfg->addTestOption(test, "ObjRetire:u1:range=8192:prefill=4096");
    cfg->test = test;
    cfg->actual_task_num = workers;
    cfg->task_num = std::max(workers, 32);
    cfg->recorder = new Recorder(cfg->task_num);
    if (v.key != nullptr) cfg->environment[v.key] = v.value != nullptr ? v.value : series_path;
    const int status = runHarnessMain([&] { test->init(cfg.get()); });
    if (status != 0) return status;
    tests.push_back(test);
    configs.push_back(std::move(cfg));
  }

  // The threads: workers 0 .. workers-1 and the monitor, on the usable units
  // in order, more threads than units taking them again from the first.
  std::atomic<int> current{0};
  std::atomic<bool> done{false};
  std::vector<long long> ops(workers + 1, 0);
  std::barrier<> start(workers + 2), finish(workers + 2);
  std::vector<std::thread> threads;
  for (int tid = 0; tid <= workers; tid++) {
    threads.emplace_back([&, tid] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[static_cast<size_t>(tid) % cpus.size()], &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      LocalTestConfig ltc;
      ltc.tid = tid;
      for (unsigned slice = 0;; slice++) {
        start.arrive_and_wait();
        // Relaxed: the barrier orders these with the main thread's stores.
        if (done.load(std::memory_order_relaxed)) return;
        const int v = current.load(std::memory_order_relaxed);
        ltc.seed = 7919u * slice + 104729u * static_cast<unsigned>(tid) + 1;
        ops[tid] = tests[v]->execute(configs[v].get(), &ltc);
        finish.arrive_and_wait();
      }
    });
  }

  std::vector<std::vector<double>> rates(kCount);
  for (int round = 0; round < opt.rounds; round++) {
    for (int i = 0; i < kCount; i++) {
      const int v = (i + round) % kCount;
      GlobalTestConfig* cfg = configs[v].get();
      gettimeofday(&cfg->start, nullptr);
      long usec = cfg->start.tv_usec + opt.slice_ms * 1000L;
      cfg->finish.tv_sec = cfg->start.tv_sec + usec / 1000000;
      cfg->finish.tv_usec = usec % 1000000;
      current.store(v, std::memory_order_relaxed);
      const double t0 = seconds();
      start.arrive_and_wait();
      finish.arrive_and_wait();
      const double t1 = seconds();
      long long total = 0;
      for (int tid = 0; tid < workers; tid++) total += ops[tid];
      rates[v].push_back(static_cast<double>(total) / (t1 - t0) / 1e6);
    }
  }
  done.store(true, std::memory_order_relaxed);
  start.arrive_and_wait();
  for (std::thread& t : threads) t.join();

  for (ObjRetireTest<int>* t : tests) {
    // Prints the monitor's average and writes the series file.
    runHarnessMain([&] { t->cleanup(nullptr); });
  }
  printf("%s, mode 18, %d worker%s on %zu usable unit%s: %d rounds of %d slices of %d ms\n",
         opt.counted ? "SortedUnorderedMapRCEBR" : "SortedUnorderedMap (RCU)", workers,
         workers == 1 ? "" : "s", cpus.size(), cpus.size() == 1 ? "" : "s", opt.rounds, kCount,
         opt.slice_ms);
  printf("plain: %.3f Mop/s (median slice)\n", median(rates[0]));
  for (int v = 1; v < kCount; v++) {
    // The cost of the monitor is that of its samples: plain against none.
    std::vector<double> ratios;
    for (int r = 0; r < opt.rounds; r++) {
      ratios.push_back(v == 1 ? rates[0][r] / rates[1][r] : rates[v][r] / rates[0][r]);
    }
    printf("%s: cost %.2f%% (middle half of the rounds %.2f%% to %.2f%%)\n",
           v == 1 ? "monitor" : kVariants[v].name, 100 * (1 - median(ratios)),
           100 * (1 - quantile(ratios, 0.75)), 100 * (1 - quantile(ratios, 0.25)));
  }
  unlink(series_path.c_str());
  return 0;
}
