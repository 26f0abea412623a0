// The benchmark's workloads.
//
// ObjRetireTest<T> is the timed object-retire workload. init prefills the map
// with random keys (in parallel above one million keys); then every counted
// worker runs a random mix of get, insert, remove and range queries until the
// end time of the run, while the extra thread of the launch (tid
// actual_task_num) samples the map's allocated-node count every 50
// microseconds; the average is printed when the test is cleaned up, after the
// harness's elapsed-time line.
//
// Three options of the object-retire workload, each off unless given:
//   -d stall=N       the N highest-numbered counted workers each start one
//                    lookup (RStallable::stalledGet) and stay inside it,
//                    holding the protection the map's scheme gives a reader
//                    there, until the end time; they count no operations.
//                    N must leave at least one working thread.
//   -d series=FILE   the monitor also keeps every sample, and cleanup writes
//                    them to FILE as CSV: the header
//                    "time_us,allocated_nodes,operations", then one row per
//                    sample with the microseconds since the start of the timed
//                    phase, the allocated-node count and the operations all
//                    workers had completed by then.
//   -d keydist=zipf:S  workers draw keys from a Zipfian distribution with
//                    exponent S (0 < S <= 2), its ranks scattered over the key
//                    range (ZipfSampler.hpp); "uniform" names the default.
//                    The prefill stays uniform.
//   -d latency=1     every worker times one operation in kLatencyEvery (256) with
//                    the time stamp counter and counts it in a histogram of
//                    its operation's kind (LatencyHistogram.hpp); cleanup
//                    merges them and prints p50, p99, p99.9 and the maximum
//                    per kind.
//   -d monitor=0     the monitor takes no sample (the average reads nan), to
//                    measure what sampling costs the workers.
//
// Memory held back. Every worker publishes, after each operation, its count
// of operations and its successful inserts minus successful removes in a cell
// of its own. With a map that accounts for its nodes (RNodeAccounting.hpp),
// each sample of the monitor also counts the held-back nodes: allocated nodes
// minus the nodes of the live keys (the prefilled keys plus every worker's
// balance) and the map's fixed nodes. The monitor also reads the process's
// resident memory when it starts, after the prefill and with every thread's
// stack in place, and its peak at the end. In verbose mode cleanup prints the
// sampling interval, the node size, the average and peak of the held-back
// nodes (and bytes) and the peak resident memory above that baseline.
//
// SequentialRemoveTest fills an int map with the keys 0 .. n-1 and lets every
// launched thread remove them in increasing order, each key exactly once,
// handed out by one shared counter: a pure stream of removals, and so of
// retirements.
//
// DebugTest is a single-threaded script of puts, gets and a remove on a map
// of strings that prints every step; it is not in the benchmark's test table.
//
// The prefilled tests refuse, before the map is built, a prefill that cannot
// fit in the machine's memory: the program tells them how much memory a key
// and a bucket of the selected map cost (setFootprint).
#pragma once

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConcurrentPrimitives.hpp"
#include "HarnessUtils.hpp"
#include "LatencyHistogram.hpp"
#include "RNodeAccounting.hpp"
#include "ROrderedMap.hpp"
#include "RStallable.hpp"
#include "RUnorderedMap.hpp"
#include "RetiredMonitorable.hpp"
#include "TestConfig.hpp"
#include "ZipfSampler.hpp"

// What one prefilled key and one bucket of a map cost in memory, allocator
// overhead included. Rough figures: they only decide whether a prefill can
// fit at all.
struct MapFootprint {
  uint64_t bytes_per_key = 0;
  // The hash maps allocate as many buckets as the "prefill" setting; lists and
  // trees have no bucket array and leave this 0.
  uint64_t bytes_per_bucket = 0;
};

// A test that prefills the map before the timed run.
class PrefilledTest : public Test {
 public:
  // Called by the program after the command line is read, with the footprint
  // of the selected rideable. Without it no memory check is made.
  void setFootprint(const MapFootprint& fp) {
    footprint = fp;
    has_footprint = true;
  }

  // Registers with g the checks of the workload's settings whose values can
  // be judged without a run (GlobalTestConfig::addSettingCheck): a run that
  // ignores one of them still refuses a bad value.
  static void addSettingChecks(GlobalTestConfig* g) {
    const char* who = "ObjRetireTest";
    g->addSettingCheck("keydist", [g, who] { readKeyDistSetting(g, who); });
    for (const char* key : {"latency", "monitor"}) {
      g->addSettingCheck(key, [g, who, key] { readSwitchSetting(g, who, key, false); });
    }
    // Their messages name the test that reads them: judged where unread.
    for (const char* key : {"prefill", "range", "stall"}) {
      g->addSettingCheck(
          key, [g, who, key] { readIntSetting(g, who, key); }, false);
    }
  }

 protected:
  // Stops the run through errexit when keys prefilled keys and buckets buckets,
  // with the stacks of threads threads, need more memory than is available.
  // who names the test in the message.
  void checkPrefillFits(const char* who, int64_t keys, int64_t buckets, int threads) const;

  // The integer value of the configuration key (set and not "0" per
  // checkEnv); stops the run through errexit when the value is not a whole
  // number or does not fit in an int.
  static int readIntSetting(GlobalTestConfig* gtc, const char* who, const char* key);

  // The options of the object-retire workload, read from the configuration
  // without touching keys that were not given (so that a run without them
  // prints and records exactly what it did before). Each stops the run
  // through errexit with a message naming the setting when its value is bad.
  // The number of stalled workers of -d stall=N: 0 when not given; refused
  // unless 0 <= N < workers.
  static int readStallSetting(GlobalTestConfig* gtc, const char* who, int workers);
  // The exponent of -d keydist=zipf:S (0 < S <= 2), or nothing for uniform
  // keys (the key not given, or "uniform").
  static std::optional<double> readKeyDistSetting(GlobalTestConfig* gtc, const char* who);
  // The file of -d series=FILE, or the empty string when not given.
  static std::string readSeriesSetting(GlobalTestConfig* gtc, const char* who);
  // A switch given as -d key=0 or -d key=1 (a bare -d key reads as 1); dflt
  // when not given.
  static bool readSwitchSetting(GlobalTestConfig* gtc, const char* who, const char* key, bool dflt);

  // The process's resident memory, in KiB, from /proc/self/status: now
  // (VmRSS) and its peak (VmHWM); -1 when unreadable. resetResidentPeak sets
  // the peak to the current size (/proc/self/clear_refs), false when the
  // kernel refuses.
  static int64_t residentKiB();
  static int64_t residentPeakKiB();
  static bool resetResidentPeak();

  // One sample of the monitor: microseconds since the start of the timed
  // phase, the map's allocated-node count and the operations completed; the
  // three columns of a row of the series file.
  struct SeriesSample {
    int64_t time_us;
    int64_t allocated;
    int64_t operations;  // completed by all workers so far
  };
  // The monitor's samples, kept in blocks of a fixed size so that taking one
  // never copies the earlier ones: a block of 64 Ki samples (1 MiB) is
  // allocated about every three seconds of sampling. Written by the monitor
  // thread during the timed phase and read by the main thread after the
  // launch has joined it.
  class SeriesBuffer {
   public:
    static constexpr std::size_t kBlock = std::size_t{1} << 16;
    void add(int64_t time_us, int64_t allocated, int64_t operations) {
      if (blocks.empty() || blocks.back().size() == kBlock) {
        blocks.emplace_back();
        blocks.back().reserve(kBlock);
      }
      blocks.back().push_back({time_us, allocated, operations});
    }
    std::size_t size() const {
      return blocks.empty() ? 0 : (blocks.size() - 1) * kBlock + blocks.back().size();
    }
    const std::vector<std::vector<SeriesSample>>& all() const { return blocks; }
    void clear() { blocks.clear(); }

   private:
    std::vector<std::vector<SeriesSample>> blocks;
  };
  // A series file being written: the samples go to temp, a file beside
  // target under an exclusive lock, which is renamed onto target once every
  // sample is written. target is where path is or would be (through a
  // symbolic link).
  struct SeriesFile {
    std::FILE* file = nullptr;
    std::string target;
    std::string temp;
  };
  // Prepares the series file path, or stops the run through errexit: path
  // must be a regular file or absent, must not be the results file
  // resultsPath (by device and inode, or by where both would be), an
  // existing non-empty file must begin with the series header (one this
  // program wrote), and no other run may be writing it. path itself is not
  // touched; a run that ends before writeSeries leaves it as it was.
  static SeriesFile openSeries(const char* who, const std::string& path,
                               const std::string& resultsPath);
  // Writes the header and the samples and renames them onto the target, or
  // stops the run through errexit naming path (which is then as it was,
  // also when its folder has gone).
  static void writeSeries(const char* who, SeriesFile& series, const std::string& path,
                          const SeriesBuffer& samples);

 public:
  // A worker's progress, written by that worker alone (the balance after
  // every update, the count every kPublishEvery operations and at the end)
  // and read by the monitor while the workers run (and by the main thread
  // after they are joined).
  struct Progress {
    std::atomic<int64_t> ops{0};   // operations completed
    std::atomic<int64_t> keys{0};  // successful inserts minus successful removes
  };

  // Operation kinds of the latency histograms.
  enum OpKind { kGet = 0, kInsert = 1, kRemove = 2, kRangeQuery = 3, kOpKinds = 4 };
  static const char* opKindName(int kind);
  // One worker's latency samples, in clock ticks, and the ticks and steady
  // nanoseconds its timed loop spanned, which convert ticks to time.
  struct LatencyRecord {
    LatencyHistogram kinds[kOpKinds];
    uint64_t ticks = 0;
    int64_t nanos = 0;
  };
  // The lines cleanup prints for -d latency=1: the sampling, then p50, p99,
  // p99.9 and the maximum of every kind that has samples, from the merged
  // records (null entries are skipped).
  static std::string latencyReport(const std::vector<std::unique_ptr<LatencyRecord>>& records,
                                   int every);

 private:
  MapFootprint footprint;
  bool has_footprint = false;
};

template <class T>
class ObjRetireTest : public PrefilledTest {
 public:
  // -d latency=1 times one operation in this many on every worker. Timing
  // one costs some 40 cycles and the fences around it keep the neighbouring
  // operations from overlapping with it; one in 256 keeps the cost within
  // 2% of the cheapest mode's throughput, measured by
  // reclaimbench_measurement_cost (docs/measurements/2026-12-21-measurement-cost.md).
  static constexpr int kLatencyEvery = 256;
  // A worker publishes its operation count once per this many operations
  // (and at its end): far finer than the monitor's samples, some 100 us apart.
  static constexpr int kPublishEvery = 16;

  // What the monitor found, for the verbose lines and for tests.
  struct MonitorSummary {
    int samples = 0;
    double interval_us = 0;  // mean time between samples
    bool held_back = false;  // whether the map accounts for its nodes
    int64_t node_bytes = 0;
    double held_back_average = 0;              // nodes
    int64_t held_back_peak = 0;                // nodes
    int64_t resident_above_baseline_kib = -1;  // -1: unknown
  };

  RUnorderedMap<T, T>* m = nullptr;
  int pg;            // share of gets, percent
  int pu;            // share of updates, percent
  int prq;           // share of range queries, percent
  int prop_gets;     // threshold for gets: pg
  int prop_updates;  // threshold for updates: pg + pu; range queries above it
  int prop_rqs;      // pg + pu + prq
  int range;         // keys are drawn from 0 .. range - 1
  int prefill;       // distinct keys inserted before the timed run

  // p_removes has no effect: removals are drawn from the update share.
  ObjRetireTest(int p_gets, int p_updates, int p_removes, int p_rqs, int range, int prefill)
      : pg(p_gets), pu(p_updates), prq(p_rqs) {
    (void)p_removes;
    prop_gets = pg;
    prop_updates = pg + pu;
    prop_rqs = pg + pu + prq;
    if (prop_rqs != 100) {
      std::cout << "WARNING: Operations add up to " << prop_rqs << "%" << std::endl;
    }
    this->range = range;
    this->prefill = prefill;
  }

  void init(GlobalTestConfig* gtc) override;
  // The launch calls execute64: a worker of a long run passes INT_MAX
  // operations. execute gives the same count held at INT_MAX.
  int64_t execute64(GlobalTestConfig* gtc, LocalTestConfig* ltc) override;
  int execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) override {
    return static_cast<int>(std::min<int64_t>(execute64(gtc, ltc), INT_MAX));
  }
  // Where every worker's count starts in the next run (0 by default), so that
  // a test reaches counts past 32 bits without running 2^31 operations.
  void startCountsAt(int64_t first) { count_start = first; }
  // Prints the monitor's average (after the harness's elapsed-time line,
  // which the launch prints once every thread has finished) and deletes the
  // map.
  // Then writes the series file, if one was asked for.
  void cleanup(GlobalTestConfig* gtc) override {
    (void)gtc;
    std::cout << monitor_report << std::flush;
    monitor_report.clear();
    if (latency) {
      std::cout << latencyReport(latency_records, kLatencyEvery) << std::flush;
      latency_records.clear();
    }
    delete m;
    m = nullptr;
    rm = nullptr;
    sm = nullptr;
    if (series_out.file != nullptr) {
      writeSeries("ObjRetireTest", series_out, series_path, series);
      series.clear();
    }
  }

  // A random number as a key: for int the low 32 bits (the conversion of an
  // unsigned 64-bit value to int is modular).
  T fromInt(uint64_t v) { return static_cast<T>(v); }

  // Whether a worker can draw a range query: everything at or above the
  // update threshold is one.
  bool drawsRangeQueries() const { return prop_updates < 100; }

  // The options as init read them.
  int stalledWorkers() const { return stall; }
  const std::optional<ZipfKeys>& zipfKeys() const { return zipf; }
  const std::string& seriesPath() const { return series_path; }
  bool timesLatency() const { return latency; }
  bool monitorSamples() const { return monitoring; }
  const MonitorSummary& monitorSummary() const { return summary; }
  // The latency records of the last run, one per worker slot that timed
  // operations (null for the others); cleared by cleanup.
  const std::vector<std::unique_ptr<LatencyRecord>>& latencyRecords() const {
    return latency_records;
  }
  // The progress cells, one per thread slot; a worker's final counts stay
  // there after the run.
  const Progress& progressOf(int tid) const { return progress[tid].ui; }

 private:
  // The map as an ordered map, set by init when the mode draws range queries.
  ROrderedMap<T, T>* rm = nullptr;
  // The map as a stallable one, set by init when workers stall.
  RStallable<T, T>* sm = nullptr;
  // -d stall=N: the workers actual_task_num - N .. actual_task_num - 1 stall.
  int stall = 0;
  // -d keydist=zipf:S: the workers' key sampler; unset for uniform keys. Each
  // worker draws through a ZipfKeyStream of its own, which copies it.
  std::optional<ZipfKeys> zipf;
  // -d series=FILE: the file, opened by init and written by cleanup, and the
  // monitor's samples.
  std::string series_path;
  SeriesFile series_out;
  SeriesBuffer series;
  // -d latency=1 and -d monitor=0.
  bool latency = false;
  bool monitoring = true;
  // Set by init for the monitor: the map as one that accounts for its
  // nodes (null if it does not), the keys the prefill inserted and whether
  // the verbose lines are wanted.
  RNodeAccounting* accounting = nullptr;
  int64_t prefilled = 0;
  bool verbose_report = false;
  int64_t count_start = 0;  // see startCountsAt
  // One cell per thread slot (init sizes it for every tid the launch can
  // use); cell tid is written only by worker tid.
  std::unique_ptr<padded<Progress>[]> progress;
  int progress_slots = 0;
  // Filled by the workers of a -d latency=1 run: each allocates its record
  // before its timed loop and stores it in its own slot; read by cleanup on
  // the main thread after the launch has joined them.
  std::vector<std::unique_ptr<LatencyRecord>> latency_records;
  // Written by the monitor at the end of execute, read after the join.
  MonitorSummary summary;
  // The monitor's "Average allocated nodes" line, written by the monitor
  // thread at the end of execute and printed by cleanup on the main thread
  // (the launch joins the monitor in between).
  std::string monitor_report;

  // The steps of init: the workload's settings (refusing those under which
  // the prefill or the workload could not run), and the map built and
  // checked for the interfaces the settings need.
  void readSettings(GlobalTestConfig* gtc, const char* who);
  void bindRideable(GlobalTestConfig* gtc);
  int prefillSequential();
  int64_t prefillParallel(int threads);
  int runMonitor(GlobalTestConfig* gtc);
  // The sums over the counted workers' progress cells.
  int64_t liveKeys(int workers) const;
  int64_t operationsSoFar(int workers) const;
  // A worker's loop; drawKey(gen) gives a key of 0 .. range-1 as a uint64_t.
  // Timed times one operation in kLatencyEvery.
  template <bool Timed, class DrawKey>
  int64_t runWorker(GlobalTestConfig* gtc, int tid, uint64_t seed, DrawKey drawKey);
  template <class DrawKey>
  int64_t runWorker(GlobalTestConfig* gtc, int tid, uint64_t seed, DrawKey drawKey) {
    return latency ? runWorker<true>(gtc, tid, seed, drawKey)
                   : runWorker<false>(gtc, tid, seed, drawKey);
  }
};

class SequentialRemoveTest : public PrefilledTest {
 public:
  RUnorderedMap<int, int>* m = nullptr;
  paddedAtomic<int> remove_next;  // the next key to hand out
  int prefill;                    // keys inserted by init and removed by the threads

  explicit SequentialRemoveTest(int prefill) : remove_next(0), prefill(prefill) {}

  void init(GlobalTestConfig* gtc) override;
  int execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) override;
  // The map is neither checked nor deleted.
  void cleanup(GlobalTestConfig* gtc) override { (void)gtc; }
};

class DebugTest : public Test {
 public:
  RUnorderedMap<std::string, std::string>* m = nullptr;

  void init(GlobalTestConfig* gtc) override;
  void parInit(GlobalTestConfig* gtc, LocalTestConfig* ltc) override {
    (void)gtc;
    (void)ltc;
  }
  int execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) override;
  void cleanup(GlobalTestConfig* gtc) override { (void)gtc; }

  void put_get(std::string key, std::string value, int tid);
  void get(std::string key, int tid);
  void remove_get(std::string key, int tid);
};

// Threads the parallel prefill may use: at most one per hardware thread and
// per thread slot, and few enough that they and the main thread stay within
// the reference-counting library's thread capacity. At least 1.
int parallelPrefillThreads(GlobalTestConfig* gtc);

// ---------------------------------------------------------------------------
// ObjRetireTest

template <class T>
void ObjRetireTest<T>::init(GlobalTestConfig* gtc) {
  const char* who = "ObjRetireTest";
  readSettings(gtc, who);

  const int prefill_threads = prefill > 1000000 ? parallelPrefillThreads(gtc) : 0;
  checkPrefillFits(who, prefill, prefill, gtc->actual_task_num + 1 + prefill_threads);

  // Nothing reports under this field; the column shows the summary of an
  // empty field. Registered before the map is built, so that the results
  // file's header can be checked before the buckets and the prefill.
  gtc->recorder->addThreadField("obj_retired", &Recorder::sumInt64s);
  gtc->refuseMismatchedResultsFile();

  bindRideable(gtc);
  // Opened now, so that a file that cannot be written stops the run before
  // the prefill; the samples are written after the run.
  if (!series_path.empty()) series_out = openSeries(who, series_path, gtc->outFile);
  if (gtc->verbose) printf("Gets:%d Updates:%d RQs: %d\n", pg, pu, prq);

  int64_t inserted;
  if (prefill > 1000000) {
    int n = parallelPrefillThreads(gtc);
    std::cout << "initializing in parallel with " << n << " threads" << std::endl;
    inserted = prefillParallel(n);
  } else {
    inserted = prefillSequential();
  }
  printf("Prefilled %d\n", static_cast<int>(inserted));

  // Everything the workers and the monitor share, ready before the launch
  // starts them (thread creation orders these writes before their reads).
  prefilled = inserted;
  verbose_report = gtc->verbose != 0;
  progress_slots = std::max(gtc->task_num, gtc->actual_task_num) + 1;
  progress.reset(new padded<Progress>[progress_slots]);
  latency_records.clear();
  if (latency) latency_records.resize(progress_slots);
  summary = MonitorSummary{};
}

template <class T>
void ObjRetireTest<T>::readSettings(GlobalTestConfig* gtc, const char* who) {
  // The key range is written back when unset, as the prefill below, for the
  // maps that size themselves by it (the skip list's levels).
  if (gtc->checkEnv("range")) {
    range = readIntSetting(gtc, who, "range");
  } else {
    gtc->setEnv("range", std::to_string(range));
  }
  if (gtc->checkEnv("prefill")) {
    prefill = readIntSetting(gtc, who, "prefill");
  } else {
    gtc->setEnv("prefill", std::to_string(prefill));
  }

  // Settings under which the prefill or the workload could not run at all are
  // refused before anything is built.
  char msg[256];
  if (range < 1) {
    snprintf(msg, sizeof msg, "ObjRetireTest needs a key range (\"range\") of at least 1, not %d.",
             range);
    errexit(msg);
  }
  if (prefill < 0) {
    snprintf(msg, sizeof msg, "ObjRetireTest needs a prefill (\"prefill\") of at least 0, not %d.",
             prefill);
    errexit(msg);
  }
  if (prefill > range) {
    snprintf(msg, sizeof msg,
             "ObjRetireTest cannot prefill %d distinct keys from a key range of %d "
             "(\"prefill\" must not exceed \"range\").",
             prefill, range);
    errexit(msg);
  }
  // A range query asks for the keys k .. k + 64 with k at most range - 1.
  if (drawsRangeQueries() && range > INT_MAX - 63) {
    snprintf(msg, sizeof msg,
             "ObjRetireTest with range queries needs a key range (\"range\") of at most %d, "
             "so that the bound k + 64 fits in an int, not %d.",
             INT_MAX - 63, range);
    errexit(msg);
  }
  // The hash maps take their bucket count from "prefill", which now holds the
  // prefill count. The launched threads and the prefill's own threads all
  // have stacks of their own.
  stall = readStallSetting(gtc, who, gtc->actual_task_num);
  std::optional<double> zipf_s = readKeyDistSetting(gtc, who);
  if (zipf_s) {
    zipf.emplace(static_cast<uint64_t>(range), *zipf_s);
  } else {
    zipf.reset();
  }
  series_path = readSeriesSetting(gtc, who);
  latency = readSwitchSetting(gtc, who, "latency", false);
  monitoring = readSwitchSetting(gtc, who, "monitor", true);
}

template <class T>
void ObjRetireTest<T>::bindRideable(GlobalTestConfig* gtc) {
  Rideable* ptr = gtc->allocRideable();
  if (ptr == nullptr || dynamic_cast<RetiredMonitorable*>(ptr) == nullptr) {
    errexit("ObjRetireTest must be run on RetiredMonitorable type object.");
  }
  m = dynamic_cast<RUnorderedMap<T, T>*>(ptr);
  if (m == nullptr) errexit("ObjRetireTest must be run on RUnorderedMap<T,T> type object.");
  if (drawsRangeQueries()) {
    rm = dynamic_cast<ROrderedMap<T, T>*>(ptr);
    if (rm == nullptr) {
      errexit("ObjRetireTest with range queries must be run on ROrderedMap<T,T> type object.");
    }
  }
  if (stall > 0) {
    sm = dynamic_cast<RStallable<T, T>*>(ptr);
    if (sm == nullptr) {
      errexit(
          "ObjRetireTest with stalled workers (\"stall\") must be run on RStallable<T,T> type "
          "object; this rideable cannot hold a lookup still.");
    }
  }
  accounting = dynamic_cast<RNodeAccounting*>(ptr);
}

template <class T>
int ObjRetireTest<T>::prefillSequential() {
  std::mt19937_64 gen(1);
  const uint64_t r = static_cast<uint64_t>(range);
  int count = 0;
  while (count < prefill) {
    T key = fromInt(gen() % r);
    if (m->insert(key, key, 0)) count++;
  }
  return count;
}

template <class T>
int64_t ObjRetireTest<T>::prefillParallel(int n) {
  // Threads claim blocks of 1000 insertions from size; a block that starts at
  // or beyond the prefill count means the work is done. Each block is filled
  // completely (up to the prefill count), so the blocks add up to exactly the
  // prefill count. The counter is 64 bits wide so that the claims past the end
  // cannot wrap. Both counters are updated with sequentially consistent
  // fetch-and-adds, which is all a claim needs (each old value is seen by one
  // thread only); they order nothing else: the joins publish everything the
  // threads did before the total is read.
  std::atomic<int64_t> size{0};
  std::atomic<long long> numKeys{0};
  const int64_t target = prefill;
  const uint64_t r = static_cast<uint64_t>(range);
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (int i = 0; i < n; i++) {
    threads.emplace_back([&, i] {
      std::mt19937_64 gen(static_cast<uint64_t>(i));
      long long mine = 0;
      while (true) {
        int64_t b = size.fetch_add(1000);
        if (b > target) break;
        if (b == target) continue;
        const int64_t end = std::min(target, b + 1000);
        while (b < end) {
          T key = fromInt(gen() % r);
          if (m->insert(key, key, i)) {
            b++;
            mine++;
          }
        }
      }
      numKeys.fetch_add(mine);
    });
  }
  for (std::thread& t : threads) t.join();
  return numKeys.load();
}

template <class T>
int64_t ObjRetireTest<T>::execute64(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
  const int tid = ltc->tid;
  if (tid == gtc->actual_task_num) return runMonitor(gtc);
  const uint64_t seed = static_cast<uint64_t>(ltc->seed);
  if (zipf) {
    return runWorker(gtc, tid, seed, [keys = ZipfKeyStream(*zipf)](std::mt19937_64& gen) mutable {
      return keys(gen);
    });
  }
  const uint64_t r = static_cast<uint64_t>(range);
  return runWorker(gtc, tid, seed, [r](std::mt19937_64& gen) { return gen() % r; });
}

namespace objretire_detail {
// Microseconds from a to b.
inline int64_t microsBetween(const timeval& a, const timeval& b) {
  return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 +
         (static_cast<int64_t>(b.tv_usec) - a.tv_usec);
}
}  // namespace objretire_detail

template <class T>
int64_t ObjRetireTest<T>::liveKeys(int workers) const {
  int64_t keys = prefilled;
  const int n = std::min(workers, progress_slots);
  // Relaxed: each cell is some recent balance of its worker; the sum is as
  // approximate as the allocated-node count it is set against.
  for (int i = 0; i < n; i++) keys += progress[i].ui.keys.load(std::memory_order_relaxed);
  return keys;
}

template <class T>
int64_t ObjRetireTest<T>::operationsSoFar(int workers) const {
  int64_t ops = 0;
  const int n = std::min(workers, progress_slots);
  // Relaxed, as in liveKeys: a recent count of each worker is all a sample needs.
  for (int i = 0; i < n; i++) ops += progress[i].ui.ops.load(std::memory_order_relaxed);
  return ops;
}

// The extra thread of the launch: samples the allocated-node count (sleeping
// 50 microseconds between samples) until the end time and leaves the average
// for cleanup, with the held-back nodes and the resident memory for the
// verbose lines.
template <class T>
int ObjRetireTest<T>::runMonitor(GlobalTestConfig* gtc) {
  using objretire_detail::microsBetween;
  const timeval finish = gtc->finish;
  const timeval start = gtc->start;
  const int workers = gtc->actual_task_num;
  const bool keep = series_out.file != nullptr;
  // The baseline: the prefilled map and every thread's stack are in place.
  // With the peak reset to it, the peak read at the end is the run's own.
  const bool peak_reset = resetResidentPeak();
  const int64_t baseline_kib = residentKiB();
  int64_t sampled_peak_kib = baseline_kib;
  timeval begun;
  gettimeofday(&begun, nullptr);
  timeval now = begun;
  int64_t total_allocs = 0;
  int num_samples = 0;
  double held_sum = 0;
  int64_t held_peak = 0;
  while (microsBetween(now, finish) > 0) {
    if (!monitoring) {
      // No samples: sleep out the interval in long steps.
      usleep(static_cast<useconds_t>(std::min<int64_t>(microsBetween(now, finish), 100000)));
      gettimeofday(&now, nullptr);
      continue;
    }
    usleep(50);
    num_samples++;
    // The live keys are read before the allocated nodes: an insert counts its
    // node before its key, so the difference errs towards more held back, by
    // at most an operation per worker.
    const int64_t keys = accounting != nullptr ? liveKeys(workers) : 0;
    const int64_t allocated = m->get_allocated();
    total_allocs += allocated;
    if (accounting != nullptr) {
      const int64_t held = allocated - accounting->live_nodes(keys);
      held_sum += static_cast<double>(held);
      if (num_samples == 1 || held > held_peak) held_peak = held;
    }
    // Without a resettable peak, the resident size is read now and then.
    if (!peak_reset && num_samples % 64 == 0) {
      sampled_peak_kib = std::max(sampled_peak_kib, residentKiB());
    }
    gettimeofday(&now, nullptr);
    // The time of the sample is the clock reading that follows it, which the
    // loop takes anyway.
    if (keep) series.add(microsBetween(start, now), allocated, operationsSoFar(workers));
  }
  MonitorSummary out;
  out.samples = num_samples;
  out.interval_us =
      num_samples > 0 ? static_cast<double>(microsBetween(begun, now)) / num_samples : 0;
  out.held_back = accounting != nullptr && num_samples > 0;
  out.node_bytes = accounting != nullptr ? accounting->node_bytes() : 0;
  out.held_back_average = num_samples > 0 ? held_sum / num_samples : 0;
  out.held_back_peak = held_peak;
  const int64_t peak_kib =
      peak_reset ? residentPeakKiB() : std::max(sampled_peak_kib, residentKiB());
  if (baseline_kib >= 0 && peak_kib >= 0) {
    out.resident_above_baseline_kib = std::max<int64_t>(peak_kib - baseline_kib, 0);
  }
  summary = out;

  std::ostringstream line;
  line << "Average allocated nodes: "
       << static_cast<double>(total_allocs) / static_cast<double>(num_samples) << "\n";
  if (verbose_report) {
    line << "Monitor samples: " << out.samples;
    if (out.samples > 0) line << ", one every " << out.interval_us << " us";
    line << "\n";
    if (out.held_back) {
      const double bytes = static_cast<double>(out.node_bytes);
      line << "Node size: " << out.node_bytes << " bytes\n";
      line << "Held-back nodes: average " << out.held_back_average << " ("
           << std::llround(out.held_back_average * bytes) << " bytes), peak " << out.held_back_peak
           << " (" << out.held_back_peak * out.node_bytes << " bytes)\n";
    }
    if (out.resident_above_baseline_kib >= 0) {
      line << "Peak memory above baseline: " << out.resident_above_baseline_kib << " KiB\n";
    }
  }
  monitor_report = line.str();
  return 0;
}

template <class T>
template <bool Timed, class DrawKey>
int64_t ObjRetireTest<T>::runWorker(GlobalTestConfig* gtc, int tid, uint64_t seed,
                                    DrawKey drawKey) {
  using objretire_detail::microsBetween;
  const timeval finish = gtc->finish;
  timeval now;
  gettimeofday(&now, nullptr);
  std::mt19937_64 gen_k(seed);
  std::mt19937_64 gen_p(seed + 1);

  if (stall > 0 && tid >= gtc->actual_task_num - stall) {
    // A stalled worker: one lookup, held still inside the map until the end
    // time, then finished normally. It counts no operation.
    T k = fromInt(drawKey(gen_k));
    sm->stalledGet(k, tid, [&] {
      while (microsBetween(now, finish) > 0) {
        usleep(1000);
        gettimeofday(&now, nullptr);
      }
    });
    return 0;
  }

  // A worker outside the slots init prepared (only a caller that runs more
  // threads than it configured) publishes into a cell of its own.
  padded<Progress> spare;
  Progress& mine = tid < progress_slots ? progress[tid].ui : spare.ui;
  LatencyRecord* record = nullptr;
  if constexpr (Timed) {
    if (tid < static_cast<int>(latency_records.size())) {
      latency_records[tid] = std::make_unique<LatencyRecord>();
      record = latency_records[tid].get();
    }
  }
  const uint64_t tick0 = Timed ? latency_clock::start() : 0;
  const int64_t nanos0 = Timed ? latency_clock::steadyNanos() : 0;
  int countdown = kLatencyEvery;

  const uint64_t gets = static_cast<uint64_t>(std::max(prop_gets, 0));
  const uint64_t updates = static_cast<uint64_t>(std::max(prop_updates, 0));
  int64_t ops = count_start;
  int64_t keys = 0;
  // One operation; returns its kind. The results count towards the worker's
  // key balance without a branch.
  auto operate = [&](T k, uint64_t p) -> int {
    if (p < gets) {
      m->get(k, tid);
      return kGet;
    }
    if (p < updates) {
      // The balance is published where it changes, so the monitor's count of
      // live keys is never more than the operation in flight behind.
      if (gen_p() & 1) {
        keys += static_cast<int64_t>(m->insert(k, k, tid));
        mine.keys.store(keys, std::memory_order_relaxed);
        return kInsert;
      }
      keys -= static_cast<int64_t>(m->remove(k, tid).has_value());
      mine.keys.store(keys, std::memory_order_relaxed);
      return kRemove;
    }
    int len = 0;
    rm->rangeQuery(k, k + 64, len, tid);
    return kRangeQuery;
  };
  // The count is 64 bits wide all the way to the results file, so a worker
  // runs until the end time however many operations it completes.
  while (microsBetween(now, finish) > 0) {
    T k = fromInt(drawKey(gen_k));
    uint64_t p = gen_p() % 100;
    if constexpr (Timed) {
      if (record != nullptr && --countdown == 0) {
        countdown = kLatencyEvery;
        const uint64_t t0 = latency_clock::start();
        const int kind = operate(k, p);
        record->kinds[kind].record(latency_clock::stop() - t0);
      } else {
        operate(k, p);
      }
    } else {
      operate(k, p);
    }
    ops++;
    // Relaxed stores to the worker's own cell: the monitor needs only some
    // recent value, and nothing else is published through it. The count is
    // published every kPublishEvery operations: a store after every one
    // cost the cheapest workloads about 5% of their throughput.
    if (ops % kPublishEvery == 0) mine.ops.store(ops, std::memory_order_relaxed);
    gettimeofday(&now, nullptr);
  }
  mine.ops.store(ops, std::memory_order_relaxed);
  if constexpr (Timed) {
    if (record != nullptr) {
      record->ticks = latency_clock::stop() - tick0;
      record->nanos = latency_clock::steadyNanos() - nanos0;
    }
  }
  return ops;
}
