#include "TestConfig.hpp"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>

#include "HarnessUtils.hpp"
#include "ParallelLaunch.hpp"

namespace {

const char* const kUsage =
    "usage: %s [-m <test_mode>] [-r <rideable_test_object>] [-a single|dfs|default] "
    "[-i <interval>] [-t <num_threads>] [-o <output_csv_file>] [-w <warm_up_MBs>] "
    "[-d <env_variable>=<value>] [-z] [-v] [-h]\n";

// Reads a whole decimal number in [low, high] (parseWholeNumber): text that
// is not a number, or holds anything after it, is refused rather than read
// as 0.
bool readWholeNumber(const char* text, long low, long high, long* out) {
  const auto value = parseWholeNumber(text, low, high);
  if (!value) return false;
  *out = static_cast<long>(*value);
  return true;
}

}  // namespace

GlobalTestConfig::~GlobalTestConfig() {
  delete recorder;
  if (allowedUnits != nullptr) hwloc_bitmap_free(allowedUnits);
  for (RideableFactory* f : rideableFactories) delete f;
  // A test registered twice is still deleted once.
  std::set<Test*> unique(tests.begin(), tests.end());
  for (Test* t : unique) delete t;
}

void GlobalTestConfig::addRideableOption(RideableFactory* h, const char* name) {
  rideableFactories.push_back(h);
  rideableNames.push_back(name);
}

void GlobalTestConfig::addTestOption(Test* t, const char* name) {
  tests.push_back(t);
  testNames.push_back(name);
}

void GlobalTestConfig::printargdef(int status) {
  fprintf(stderr, kUsage, argv0 != nullptr ? argv0 : "harness");
  for (size_t i = 0; i < rideableNames.size(); i++) {
    fprintf(stderr, "Rideable %d : %s\n", static_cast<int>(i), rideableNames[i].c_str());
  }
  for (size_t i = 0; i < testNames.size(); i++) {
    fprintf(stderr, "Test Mode %d : %s\n", static_cast<int>(i), testNames[i].c_str());
  }
  throw HarnessExit{status};
}

void GlobalTestConfig::usageError(const std::string& message) {
  fprintf(stderr, "%s\n", message.c_str());
  printargdef(kExitUsage);
}

void GlobalTestConfig::parseCommandLine(int argc, char** argv) {
  argv0 = argv[0];
  if (argc == 1) printargdef(kExitOk);
  if (tests.empty())
    errexit("No test options provided.  Use GlobalTestConfig::addTestOption() to add.");
  if (rideableFactories.empty()) {
    errexit("No rideable options provided.  Use GlobalTestConfig::addRideableOption() to add.");
  }
  readOptions(argc, argv);

  refuseThreadsBeyondMemory();
  runSettingChecks(settingChecks,
                   std::vector<std::string>(givenSettings.begin(), givenSettings.end()));

  test = tests[testType];

  if (hwloc_topology_init(&topology) != 0 || hwloc_topology_load(topology) != 0) {
    errexit("Unable to load the hardware topology with hwloc.");
  }
  findAllowedUnits();
  buildAffinity();
  startRecorder();

  if (verbose && !environment.empty()) {
    std::cout << "Using flags:" << std::endl;
    for (const auto& [key, value] : environment) {
      std::cout << key << " = \"" << value << "\"" << std::endl;
    }
  }
}

void GlobalTestConfig::readOptions(int argc, char** argv) {
  // 0 asks glibc's getopt for a full reinitialisation, so a configuration can
  // parse after another one has (tests do).
  optind = 0;
  // The leading ':' makes getopt report a missing value as ':' and an unknown
  // option as '?', without printing anything itself.
  opterr = 0;
  int opt;
  long number = 0;
  while ((opt = getopt(argc, argv, ":d:w:o:i:t:m:a:r:vhz")) != -1) {
    switch (opt) {
      case 'a':
        affinity = optarg;
        break;
      case 'd':
        readSetting(optarg);
        break;
      case 'h':
        printargdef(kExitOk);
      case 'i':
        if (!readWholeNumber(optarg, 1, INT_MAX, &number)) {
          usageError(std::string("Invalid interval (-i) option \"") + optarg +
                     "\": expected a whole number of seconds, 1 or more.");
        }
        interval = static_cast<unsigned long>(number);
        break;
      case 'm':
        if (!readWholeNumber(optarg, 0, static_cast<long>(tests.size()) - 1, &number)) {
          usageError("Invalid test mode (-m) option.");
        }
        testType = static_cast<int>(number);
        break;
      case 'o':
        outFile = optarg;
        break;
      case 'r':
        if (!readWholeNumber(optarg, 0, static_cast<long>(rideableFactories.size()) - 1, &number)) {
          usageError("Invalid rideable (-r) option.");
        }
        rideableType = static_cast<int>(number);
        break;
      case 't':
        // The launch and the per-thread tables hold actual_task_num + 1
        // entries, so the count stays below INT_MAX.
        if (!readWholeNumber(optarg, 0, INT_MAX - 1, &number)) {
          usageError(std::string("Invalid thread count (-t) option \"") + optarg +
                     "\": expected a whole number, 0 or more.");
        }
        actual_task_num = static_cast<int>(number);
        task_num = actual_task_num > 32 ? actual_task_num : 32;
        break;
      case 'v':
        verbose = 1;
        break;
      case 'w':
        // The warm-up sizes its heap growth in 32-bit arithmetic (units of
        // 2 MiB modulo 2^32): 2048 and above would wrap to a smaller warm-up
        // than the one recorded.
        if (!readWholeNumber(optarg, 0, kMaxWarmup, &number)) {
          usageError(std::string("Invalid warm-up (-w) option \"") + optarg +
                     "\": expected a whole number from 0 to " + std::to_string(kMaxWarmup) + ".");
        }
        warmup = static_cast<int>(number);
        break;
      case 'z':
        timeOut = false;
        break;
      case ':':
        usageError(std::string("Option -") + static_cast<char>(optopt) + " needs a value.");
      default:
        // An unknown option is ignored, and the remaining options are still
        // read; it is named so that a mistyped option is not lost silently.
        fprintf(stderr, "Warning: unknown option -%c is ignored.\n", static_cast<char>(optopt));
        break;
    }
  }
  // glibc's getopt moves the words that are not options to the end.
  if (optind < argc) {
    usageError(std::string("Unexpected argument \"") + argv[optind] +
               "\": every value follows its option (-h lists them).");
  }
}

void GlobalTestConfig::readSetting(const std::string& arg) {
  std::string key = arg;
  std::string value = "1";
  size_t eq = arg.find('=');
  if (eq != std::string::npos) {
    key = arg.substr(0, eq);
    value = arg.substr(eq + 1);
  }
  if (key.empty()) {
    usageError("Invalid environment (-d) option \"" + arg + "\": the key is empty.");
  }
  if (value == "true") value = "1";
  if (value == "false") value = "0";
  environment[key] = value;
  givenSettings.insert(key);
}

void GlobalTestConfig::startRecorder() {
  recorder = new Recorder(task_num);
  recorder->reportGlobalInfo("datetime", Recorder::dateTimeString());
  recorder->reportGlobalInfo("threads", task_num);
  recorder->reportGlobalInfo("cores", num_procs);
  recorder->reportGlobalInfo("rideable", rideableNames[rideableType]);
  recorder->reportGlobalInfo("affinity", affinity);
  recorder->reportGlobalInfo("test", testNames[testType]);
  recorder->reportGlobalInfo("interval", interval);
  recorder->reportGlobalInfo("language", std::string("C++"));
  recorder->reportGlobalInfo("machine", machineName());
  // Filled by the launch, once it knows whether memory could be locked.
  recorder->addGlobalField("memory_locked");
  recorder->reportGlobalInfo("archbits", archBits());
  recorder->reportGlobalInfo("preheated(MBs)", warmup);
  recorder->reportGlobalInfo("notes", std::string());
  recorder->addThreadField("ops", &Recorder::sumInts);
  recorder->addThreadField("ops_stddev", &Recorder::stdDevInts);
  recorder->addThreadField("ops_each", &Recorder::concat);

  std::string envText;
  for (const auto& [key, value] : environment) envText += key + "=" + value + ":";
  if (!envText.empty()) envText.pop_back();
  recorder->reportGlobalInfo("environment", envText);
}

void GlobalTestConfig::refuseThreadsBeyondMemory() const {
  // Before the per-thread tables (placement, recorder) are built: a count
  // whose stacks alone cannot fit would otherwise spend its memory and time
  // there first.
  const long long threads = static_cast<long long>(actual_task_num) + 1;
  const MemoryFit fit = memoryFit(0, threads);
  if (fit.fits()) return;
  char msg[320];
  snprintf(msg, sizeof msg,
           "%d threads (-t and the extra one) need about %.1f GiB of memory for their stacks "
           "(%llu MiB each), but only %.1f GiB is available; choose fewer threads (-t).",
           static_cast<int>(threads), gibibytes(fit.need),
           static_cast<unsigned long long>(kThreadStackBytes >> 20), gibibytes(fit.available));
  errexit(msg);
}

void GlobalTestConfig::addSettingCheck(const std::string& key, std::function<void()> check,
                                       bool beforeSetup) {
  (beforeSetup ? settingChecks : unreadSettingChecks)[key] = std::move(check);
}

void GlobalTestConfig::runSettingChecks(const std::map<std::string, std::function<void()>>& checks,
                                        const std::vector<std::string>& keys) {
  // The checks read through getEnv; they are not the run's own reads, so
  // they neither count as reads nor print the verbose lines of one.
  const int wasVerbose = verbose;
  const std::set<std::string> wasRead = readSettings;
  verbose = 0;
  for (const std::string& key : keys) {
    auto check = checks.find(key);
    if (check != checks.end()) check->second();
  }
  verbose = wasVerbose;
  readSettings = wasRead;
}

void GlobalTestConfig::warnUnreadSettings() {
  std::vector<std::string> unread;
  for (const std::string& key : givenSettings) {
    if (readSettings.count(key) == 0) unread.push_back(key);
  }
  // A key nobody read has not been judged by its reader either.
  runSettingChecks(unreadSettingChecks, unread);
  for (const std::string& key : unread) {
    fprintf(stderr,
            "Warning: the setting -d %s is not used by test mode %d (%s) on rideable %d (%s); "
            "it is ignored.\n",
            key.c_str(), testType, testNames[testType].c_str(), rideableType,
            rideableNames[rideableType].c_str());
  }
}

std::string GlobalTestConfig::getRideableName() { return rideableNames[rideableType]; }

std::string GlobalTestConfig::getTestName() { return testNames[testType]; }

Rideable* GlobalTestConfig::allocRideable() {
  if (rideableType < 0 || static_cast<size_t>(rideableType) >= rideableFactories.size()) {
    errexit("No rideable factory is registered for the selected rideable (-r).");
  }
  Rideable* r = rideableFactories[rideableType]->build(this);
  allocatedRideables.push_back(r);
  return r;
}

void GlobalTestConfig::setEnv(std::string key, std::string value) {
  if (verbose) std::cout << "setEnv: " << key << " = \"" << value << "\"" << std::endl;
  environment[key] = value;
}

std::string GlobalTestConfig::getEnv(std::string key) {
  if (verbose) std::cout << "getEnv: " << key << "\n";
  readSettings.insert(key);
  return environment[key];
}

bool GlobalTestConfig::checkEnv(std::string key) {
  if (verbose) std::cout << "checkEnv: " << key << "\n";
  readSettings.insert(key);
  const std::string& value = environment[key];
  return !value.empty() && value != "0";
}

void GlobalTestConfig::setArg(std::string key, void* value) {
  if (verbose) {
    std::cout << "setArg: " << key << " = \"" << static_cast<const void*>(value) << "\""
              << std::endl;
  }
  arguments[key] = value;
}

void* GlobalTestConfig::getArg(std::string key) {
  if (verbose) std::cout << "getArg: " << key << "\n";
  return arguments[key];
}

bool GlobalTestConfig::checkArg(std::string key) {
  if (verbose) std::cout << "checkArg: " << key << "\n";
  return arguments[key] != nullptr;
}

void GlobalTestConfig::refuseMismatchedResultsFile() {
  if (outFile.empty() || recorder == nullptr) return;
  recorder->refuseMismatchedFile(outFile);
}

void GlobalTestConfig::runTest() {
  if (warmup != 0) warmMemory(static_cast<unsigned int>(warmup));
  parallelWork(this);
  recorder->summarize();
  if (!outFile.empty()) {
    try {
      recorder->outputToFile(outFile);
      if (verbose) std::cout << "Stored test results in: " << outFile << std::endl;
    } catch (int) {
      // The reason is printed; the measurement is still shown.
      resultsUnwritten = true;
    }
  }
  if (verbose) std::cout << recorder->getCSV() << std::endl;
}

void GlobalTestConfig::failIfResultsUnwritten() const {
  if (resultsUnwritten) throw kExitFatal;
}

// ---------------------------------------------------------------------------
// Thread placement.

void GlobalTestConfig::findAllowedUnits() {
  if (allowedUnits != nullptr) hwloc_bitmap_free(allowedUnits);
  allowedUnits = hwloc_bitmap_dup(hwloc_topology_get_allowed_cpuset(topology));
  if (allowedUnits == nullptr) errexit("Unable to read the usable processing units with hwloc.");
  // The main thread has not bound itself yet, so its binding is the one the
  // program was started with. A binding that cannot be read, or that shares
  // no unit with the topology, leaves every allowed unit usable.
  hwloc_bitmap_t bound = hwloc_bitmap_alloc();
  if (bound != nullptr && hwloc_get_cpubind(topology, bound, HWLOC_CPUBIND_THREAD) == 0 &&
      hwloc_bitmap_intersects(bound, allowedUnits)) {
    hwloc_bitmap_and(allowedUnits, allowedUnits, bound);
  }
  if (bound != nullptr) hwloc_bitmap_free(bound);
  num_procs = hwloc_get_nbobjs_inside_cpuset_by_type(topology, allowedUnits, HWLOC_OBJ_PU);
}

bool GlobalTestConfig::unitAllowed(hwloc_obj_t obj) const {
  return allowedUnits == nullptr || hwloc_bitmap_isincluded(obj->cpuset, allowedUnits);
}

void GlobalTestConfig::buildAffinity() {
  affinities.clear();
  if (affinity == "dfs") {
    buildDFSAffinity();
  } else if (affinity == "single") {
    buildSingleAffinity();
  } else {
    buildDefaultAffinity();
  }

  // The strategies list units from the front; found is how many they listed.
  size_t found = 0;
  while (found < affinities.size() && affinities[found] != nullptr) found++;
  if (found == 0) errexit("No processing unit found in the topology for thread pinning.");

  size_t last = actual_task_num > 0 ? static_cast<size_t>(actual_task_num) : 0;
  if (affinities.size() < last + 1) affinities.resize(last + 1, nullptr);
  // Indices below num_procs that a strategy left without a unit (dfs and
  // single stop near task_num; a default listing can be short) reuse the
  // units found, in turn.
  size_t procs = num_procs > 0 ? static_cast<size_t>(num_procs) : found;
  for (size_t j = found; j <= last && j < procs; j++) affinities[j] = affinities[j % found];
  // More threads than units reuse the units of the first num_procs entries.
  for (size_t j = procs; j <= last; j++) affinities[j] = affinities[j % procs];
}

void GlobalTestConfig::buildDefaultAffinity() {
  hwloc_obj_t root = hwloc_get_obj_by_depth(topology, 0, 0);
  // A topology without any package lists no unit at all; it is as unusable
  // for this strategy as one whose packages hold no cores.
  if (buildDefaultAffinity_findAndBuildSockets(root) == 0 || affinities.empty()) {
    fprintf(stderr,
            "Unsupported topology for default thread pinning (unable to detect sockets and "
            "cores).");
    fprintf(stderr, "Switching to depth first search affinity.\n");
    affinities.clear();
    buildDFSAffinity();
  }
}

int GlobalTestConfig::buildDefaultAffinity_findAndBuildSockets(hwloc_obj_t obj) {
  if (obj->type == HWLOC_OBJ_PACKAGE) {
    std::vector<hwloc_obj_t> cores;
    for (unsigned i = 0; i < obj->arity; i++) {
      if (buildDefaultAffinity_findCoresInSocket(obj->children[i], &cores) == 0) return 0;
    }
    return buildDefaultAffinity_buildPUsInCores(&cores);
  }
  for (unsigned i = 0; i < obj->arity; i++) {
    if (buildDefaultAffinity_findAndBuildSockets(obj->children[i]) == 0) return 0;
  }
  return 1;
}

int GlobalTestConfig::buildDefaultAffinity_findCoresInSocket(hwloc_obj_t obj,
                                                             std::vector<hwloc_obj_t>* cores) {
  if (obj->type == HWLOC_OBJ_CORE) {
    cores->push_back(obj);
    return 1;
  }
  if (obj->type == HWLOC_OBJ_PU) return 0;
  for (unsigned i = 0; i < obj->arity; i++) {
    if (buildDefaultAffinity_findCoresInSocket(obj->children[i], cores) == 0) return 0;
  }
  return 1;
}

int GlobalTestConfig::buildDefaultAffinity_buildPUsInCores(std::vector<hwloc_obj_t>* cores) {
  for (unsigned pass = 0;; pass++) {
    bool any = false;
    for (hwloc_obj_t core : *cores) {
      if (pass >= core->arity) continue;
      hwloc_obj_t child = core->children[pass];
      if (child->type != HWLOC_OBJ_PU) return 0;
      // A unit outside the usable set is passed over; the others keep their
      // order.
      if (unitAllowed(child)) affinities.push_back(child);
      any = true;
    }
    if (!any) return 1;
  }
}

void GlobalTestConfig::buildDFSAffinity() {
  buildDFSAffinity_helper(hwloc_get_obj_by_depth(topology, 0, 0));
}

void GlobalTestConfig::buildDFSAffinity_helper(hwloc_obj_t obj) {
  if (obj->type == HWLOC_OBJ_PU) {
    if (unitAllowed(obj)) affinities.push_back(obj);
    return;
  }
  if (affinities.size() >= static_cast<size_t>(task_num)) return;
  for (unsigned i = 0; i < obj->arity; i++) buildDFSAffinity_helper(obj->children[i]);
}

void GlobalTestConfig::buildSingleAffinity() {
  buildSingleAffinity_helper(hwloc_get_obj_by_depth(topology, 0, 0));
}

void GlobalTestConfig::buildSingleAffinity_helper(hwloc_obj_t obj) {
  // Down through the first child that holds a usable unit (child 0 when every
  // unit is usable).
  while (obj->type != HWLOC_OBJ_PU && obj->arity > 0) {
    hwloc_obj_t next = nullptr;
    for (unsigned i = 0; i < obj->arity && next == nullptr; i++) {
      hwloc_obj_t child = obj->children[i];
      if (allowedUnits == nullptr || hwloc_bitmap_intersects(child->cpuset, allowedUnits)) {
        next = child;
      }
    }
    if (next == nullptr) return;  // no usable unit below: the caller reports it
    obj = next;
  }
  if (obj->type != HWLOC_OBJ_PU || !unitAllowed(obj)) return;
  for (int i = 0; i < task_num; i++) affinities.push_back(obj);
}

namespace {

// A bitmap as hwloc lists it: "0-3,8".
std::string bitmapList(hwloc_const_bitmap_t set) {
  char* text = nullptr;
  if (hwloc_bitmap_list_asprintf(&text, set) < 0 || text == nullptr) return "?";
  std::string out = text;
  free(text);
  return out;
}

std::string counted(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string GlobalTestConfig::describeTopology() const {
  if (topology == nullptr) return "";
  return counted(hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_PACKAGE), "package", "packages") +
         ", " + counted(hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_CORE), "core", "cores") +
         ", " +
         counted(hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_PU), "processing unit",
                 "processing units");
}

std::string GlobalTestConfig::describeUnits() const {
  if (topology == nullptr) return "";
  hwloc_const_bitmap_t usable =
      allowedUnits != nullptr ? allowedUnits : hwloc_topology_get_topology_cpuset(topology);
  hwloc_bitmap_t used = hwloc_bitmap_alloc();
  if (used == nullptr) return "";
  for (size_t i = 0; i < affinities.size() && i <= static_cast<size_t>(actual_task_num); i++) {
    if (affinities[i] != nullptr) hwloc_bitmap_or(used, used, affinities[i]->cpuset);
  }
  std::string out = std::to_string(num_procs) + " usable (" + bitmapList(usable) +
                    "), threads on " + bitmapList(used);
  hwloc_bitmap_free(used);
  return out;
}
