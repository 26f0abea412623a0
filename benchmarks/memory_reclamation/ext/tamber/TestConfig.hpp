// The configuration of one harness run and the test interface.
//
// A program builds one GlobalTestConfig, registers rideable factories and
// tests with it, lets it parse the command line (settings, hwloc topology,
// per-thread placement, the Recorder and the run's description) and then calls
// runTest, which warms the heap and launches the selected test on pinned
// threads (ParallelLaunch.hpp).
//
// Threads: everything here is built and read on the main thread. During the
// timed phase the workers only read finish, interval, actual_task_num, test,
// recorder and affinities, and add to total_operations. The two string-keyed
// maps are not synchronised: worker threads must not call getEnv/setEnv/
// checkEnv/getArg/setArg/checkArg.
#pragma once

#include <hwloc.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Recorder.hpp"
#include "Rideable.hpp"

class GlobalTestConfig;

// One worker thread's settings; made by the launch and deleted after the run.
// Written by the launch before the thread starts (tid, seed) and by the thread
// itself when it binds (cpu, cpuset); read by that thread's test body.
class LocalTestConfig {
 public:
  int tid = 0;  // 0 .. actual_task_num; passed to every rideable call
  unsigned int seed = 0;
  unsigned int cpu = 0;             // OS index of the bound unit, 0 until bound
  hwloc_cpuset_t cpuset = nullptr;  // borrowed from the topology, never freed here
};

// The argument record of one launched thread.
struct CombinedTestConfig {
  GlobalTestConfig* gtc;
  LocalTestConfig* ltc;
};

// One workload mode.
class Test {
 public:
  // On the main thread before any worker starts; allocates the rideable.
  virtual void init(GlobalTestConfig* gtc) = 0;
  // On the main thread after every worker has finished.
  virtual void cleanup(GlobalTestConfig* gtc) = 0;
  // A per-thread hook that the launch never calls.
  virtual void parInit(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
    (void)gtc;
    (void)ltc;
  }
  // Run by every thread at once; returns the number of operations completed.
  virtual int execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) = 0;
  virtual ~Test() {}
  // What the launch calls: the thread's count of operations in 64 bits, for a
  // test whose threads can pass INT_MAX operations in one run (a minute at a
  // few tens of millions of operations per second). By default the count
  // that execute returns.
  virtual int64_t execute64(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
    return execute(gtc, ltc);
  }
};

class GlobalTestConfig {
 public:
  // Thread slots of per-thread tables: max(-t, 32).
  int task_num = 32;
  // Counted worker threads (-t); the launch runs one more, with tid
  // actual_task_num, whose operations are not counted.
  int actual_task_num = 4;
  timeval start{};             // written by thread 0 between the launch's first two barriers
  timeval finish{};            // start + interval seconds; read by every worker after that
  unsigned long interval = 2;  // seconds (-i)
  // Processing unit of each thread index 0 .. actual_task_num (buildAffinity).
  std::vector<hwloc_obj_t> affinities;
  hwloc_topology_t topology = nullptr;
  // Processing units usable for placement: hwloc's allowed units (it leaves
  // out what a cgroup cpuset forbids) within the CPU binding the main thread
  // had when the command line was read (taskset, sched_setaffinity). Set by
  // parseCommandLine and owned by the configuration; null lets the
  // strategies use every unit of the topology.
  hwloc_bitmap_t allowedUnits = nullptr;
  // Usable processing units: those of allowedUnits (every unit of the
  // topology without it). Reported as "cores".
  int num_procs = 24;
  Test* test = nullptr;
  int testType = 0;      // -m
  int rideableType = 0;  // -r
  int verbose = 0;       // -v
  int warmup = 3;        // -w, megabytes of warm-up in units of 2 MiB
  // The largest -w: the warm-up's size in bytes is computed in 32 bits.
  static constexpr int kMaxWarmup = 2047;
  bool timeOut = true;   // cleared by -z; nothing reads it
  std::string affinity;  // -a
  Recorder* recorder = nullptr;
  std::vector<RideableFactory*> rideableFactories;
  std::vector<std::string> rideableNames;
  std::vector<Test*> tests;
  std::vector<std::string> testNames;
  std::string outFile;  // -o
  std::vector<Rideable*> allocatedRideables;
  // Sum of the counted threads' operation counts; each counted thread adds its
  // own count once at the end of the timed phase (see ParallelLaunch.cpp).
  std::atomic<int64_t> total_operations{0};
  std::map<std::string, std::string> environment;  // -d and setEnv, by key
  std::map<std::string, void*> arguments;          // setArg
  std::set<std::string> givenSettings;             // the keys given with -d
  std::set<std::string> readSettings;              // the keys getEnv or checkEnv looked up
  char* argv0 = nullptr;

  GlobalTestConfig() = default;
  GlobalTestConfig(const GlobalTestConfig&) = delete;
  GlobalTestConfig& operator=(const GlobalTestConfig&) = delete;
  // Deletes the recorder, the registered factories and tests. Does not destroy
  // the allocated rideables or the topology.
  ~GlobalTestConfig();

  // Registration; the configuration owns h and t from then on. The -r and -m
  // indices are the registration positions.
  void addRideableOption(RideableFactory* h, const char* name);
  void addTestOption(Test* t, const char* name);

  // Reads the options, loads the topology, builds the placement and the
  // recorder and records the run's description. A refused option prints its
  // message and the usage and throws HarnessExit{kExitUsage}; -h and a call
  // without arguments print the usage and throw HarnessExit{kExitOk}.
  void parseCommandLine(int argc, char** argv);

  std::string getRideableName();
  std::string getTestName();

  // A fresh rideable from the selected factory, also kept in
  // allocatedRideables.
  Rideable* allocRideable();

  // String options (-d key=value). getEnv and checkEnv insert an absent key
  // with an empty value. checkEnv: the value is non-empty and not "0".
  void setEnv(std::string key, std::string value);
  std::string getEnv(std::string key);
  bool checkEnv(std::string key);

  // A check of a setting's value, so that a wrong value is refused even by a
  // run that would ignore the key. The check reads the key through getEnv
  // and stops the program (errexit) on a bad value. With beforeSetup,
  // parseCommandLine runs it for a key given with -d, before anything is
  // built (for a check whose message is the one the key's readers give);
  // otherwise warnUnreadSettings runs it when nothing read the key. Register
  // before parseCommandLine.
  void addSettingCheck(const std::string& key, std::function<void()> check,
                       bool beforeSetup = true);
  // For every key given with -d that no getEnv or checkEnv has looked up so
  // far, runs its check (if not run before setup) and prints a warning naming the key on standard
  // error. The launch calls it once the test and its rideable are set up, before the threads start.
  void warnUnreadSettings();

  // Typed objects passed between a program and its tests.
  void setArg(std::string key, void* value);
  void* getArg(std::string key);
  bool checkArg(std::string key);

  // Warm-up, launch, summary, results file.
  void runTest();
  // Refuses a results file (-o) that could not take this run's row: an
  // existing file whose header differs from the columns registered so far,
  // with the messages and the exit of the check made when the row is written
  // (which is still made, for a file changed during the run). Tests call it
  // once their own columns are registered and before a long preparation such
  // as a prefill; the launch calls it after init, before the threads start.
  void refuseMismatchedResultsFile();
  // Set by runTest when the row could not be written to the results file
  // (the reason is printed); the program still prints its throughput, then
  // calls failIfResultsUnwritten, which ends it with status 1.
  bool resultsUnwritten = false;
  void failIfResultsUnwritten() const;

  // Prints the usage line and the registries on standard error and throws
  // HarnessExit{status}.
  [[noreturn]] void printargdef(int status = 0);

  // Sets allowedUnits and num_procs from the loaded topology and the calling
  // thread's CPU binding (parseCommandLine calls it on the main thread).
  void findAllowedUnits();

  // Thread placement: fills affinities with one PU per thread index from the
  // loaded topology and the strategy named by affinity ("dfs", "single",
  // anything else the default). Every strategy passes over the units outside
  // allowedUnits and keeps its order among the others.
  void buildAffinity();
  void buildDefaultAffinity();
  int buildDefaultAffinity_findAndBuildSockets(hwloc_obj_t obj);
  int buildDefaultAffinity_findCoresInSocket(hwloc_obj_t obj, std::vector<hwloc_obj_t>* cores);
  int buildDefaultAffinity_buildPUsInCores(std::vector<hwloc_obj_t>* cores);
  void buildDFSAffinity();
  void buildDFSAffinity_helper(hwloc_obj_t obj);
  void buildSingleAffinity();
  void buildSingleAffinity_helper(hwloc_obj_t obj);
  // Whether the strategies may place a thread on the unit obj.
  bool unitAllowed(hwloc_obj_t obj) const;

  // One-line descriptions for the run's provenance: the topology hwloc
  // loaded ("1 package, 4 cores, 8 processing units") and the units of the
  // run ("8 usable (0-7), threads on 0,2,4"), from the placement built.
  std::string describeTopology() const;
  std::string describeUnits() const;

 private:
  // Refuses (errexit) a thread count (-t) whose threads' stacks cannot fit
  // in the memory available, before anything is built for them.
  void refuseThreadsBeyondMemory() const;
  // Runs the checks among checks of the keys given, without counting their
  // reads and without verbose lines.
  void runSettingChecks(const std::map<std::string, std::function<void()>>& checks,
                        const std::vector<std::string>& keys);
  std::map<std::string, std::function<void()>> settingChecks;        // before setup
  std::map<std::string, std::function<void()>> unreadSettingChecks;  // for unread keys
  // Prints message and a newline on standard error, then the usage, and
  // throws HarnessExit{kExitUsage}.
  [[noreturn]] void usageError(const std::string& message);
  // The steps of parseCommandLine: the options into the fields (usageError
  // on a bad one), one -d KEY[=VALUE] into the environment, and the recorder
  // with the run's global fields.
  void readOptions(int argc, char** argv);
  void readSetting(const std::string& arg);
  void startRecorder();
};

// The program's single configuration, defined by each program's main unit.
extern GlobalTestConfig* gtc;
