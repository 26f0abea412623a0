#include "CustomTests.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "orbel/internal/utils.hpp"

void PrefilledTest::checkPrefillFits(const char* who, int64_t keys, int64_t buckets,
                                     int threads) const {
  if (!has_footprint || keys < 0 || buckets < 0) return;
  const MemoryFit fit =
      memoryFit(static_cast<unsigned __int128>(keys) * footprint.bytes_per_key +
                    static_cast<unsigned __int128>(buckets) * footprint.bytes_per_bucket,
                threads);
  if (fit.fits()) return;
  char msg[320];
  snprintf(msg, sizeof msg,
           "%s: a prefill of %lld keys on this map needs about %.1f GiB of memory, but only "
           "%.1f GiB is available; choose a smaller mode or set -d prefill=<n>.",
           who, static_cast<long long>(keys), gibibytes(fit.need), gibibytes(fit.available));
  errexit(msg);
}

int PrefilledTest::readIntSetting(GlobalTestConfig* gtc, const char* who, const char* key) {
  return static_cast<int>(settingWholeNumber(who, key, gtc->getEnv(key), INT_MIN, INT_MAX));
}

namespace {

// The value of a key given with -d, read through getEnv; nothing when the key
// was not given (it is then left out of the configuration, and no verbose
// line is printed for it).
std::optional<std::string> givenSetting(GlobalTestConfig* gtc, const char* key) {
  if (gtc->environment.find(key) == gtc->environment.end()) return std::nullopt;
  return gtc->getEnv(key);
}

[[noreturn]] void refuseSetting(const std::string& msg) { errexit(msg.c_str()); }

}  // namespace

int PrefilledTest::readStallSetting(GlobalTestConfig* gtc, const char* who, int workers) {
  if (gtc->environment.find("stall") == gtc->environment.end()) return 0;
  const int n = readIntSetting(gtc, who, "stall");
  if (n < 0) {
    refuseSetting(std::string(who) + ": the setting \"stall\" must not be negative, not " +
                  std::to_string(n) + ".");
  }
  if (n > 0 && n >= workers) {
    refuseSetting(std::string(who) + ": -d stall=" + std::to_string(n) +
                  " must leave at least one working thread, but the run has " +
                  std::to_string(std::max(workers, 0)) + " worker thread" +
                  (workers == 1 ? "" : "s") + " (-t); stall at most " +
                  std::to_string(std::max(workers - 1, 0)) + " of them.");
  }
  return n;
}

std::optional<double> PrefilledTest::readKeyDistSetting(GlobalTestConfig* gtc, const char* who) {
  std::optional<std::string> text = givenSetting(gtc, "keydist");
  if (!text || *text == "uniform") return std::nullopt;
  // "zipf:" and a plain decimal number: digits with at most one point.
  const std::string prefix = "zipf:";
  bool ok = text->rfind(prefix, 0) == 0 && text->size() > prefix.size();
  int digits = 0;
  int points = 0;
  for (std::size_t i = prefix.size(); ok && i < text->size(); i++) {
    const char c = (*text)[i];
    if (c >= '0' && c <= '9') {
      digits++;
    } else if (c == '.') {
      points++;
    } else {
      ok = false;
    }
  }
  double s = 0;
  if (ok && digits > 0 && points <= 1) s = strtod(text->c_str() + prefix.size(), nullptr);
  if (!ok || digits == 0 || points > 1 || !(s > 0.0 && s <= 2.0)) {
    refuseSetting(std::string(who) + ": the setting \"keydist\" must be \"uniform\" or " +
                  "\"zipf:S\" with an exponent 0 < S <= 2 (for example zipf:0.99), not \"" + *text +
                  "\".");
  }
  return s;
}

std::string PrefilledTest::readSeriesSetting(GlobalTestConfig* gtc, const char* who) {
  std::optional<std::string> text = givenSetting(gtc, "series");
  if (!text) return "";
  // A bare -d series (or series=true/false) reaches here as "1" or "0".
  if (text->empty() || *text == "1" || *text == "0") {
    refuseSetting(std::string(who) + ": the setting \"series\" needs the name of the file to " +
                  "write the samples to (-d series=FILE), not \"" + *text + "\".");
  }
  return *text;
}

bool PrefilledTest::readSwitchSetting(GlobalTestConfig* gtc, const char* who, const char* key,
                                      bool dflt) {
  std::optional<std::string> text = givenSetting(gtc, key);
  if (!text) return dflt;
  if (*text == "1") return true;
  if (*text == "0") return false;
  refuseSetting(std::string(who) + ": the setting \"" + key + "\" must be 0 or 1, not \"" + *text +
                "\".");
}

namespace {

// The value in kB of a "Name:   <n> kB" line of /proc/self/status; -1 when
// the file or the line cannot be read.
int64_t statusKiB(const char* name) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  const std::size_t len = strlen(name);
  int64_t value = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, name, len) == 0) {
      value = strtoll(line + len, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

}  // namespace

int64_t PrefilledTest::residentKiB() { return statusKiB("VmRSS:"); }

int64_t PrefilledTest::residentPeakKiB() { return statusKiB("VmHWM:"); }

bool PrefilledTest::resetResidentPeak() {
  // "5" resets the peak resident size to the current one and touches nothing
  // else (proc(5), clear_refs).
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

const char* PrefilledTest::opKindName(int kind) {
  static const char* const names[kOpKinds] = {"get", "insert", "remove", "range query"};
  return kind >= 0 && kind < kOpKinds ? names[kind] : "?";
}

std::string PrefilledTest::latencyReport(const std::vector<std::unique_ptr<LatencyRecord>>& records,
                                         int every) {
  LatencyHistogram merged[kOpKinds];
  uint64_t ticks = 0;
  int64_t nanos = 0;
  for (const std::unique_ptr<LatencyRecord>& r : records) {
    if (!r) continue;
    for (int k = 0; k < kOpKinds; k++) merged[k].merge(r->kinds[k]);
    ticks += r->ticks;
    nanos += r->nanos;
  }
  // Ticks per nanosecond over every worker's timed loop (1 for the steady
  // clock).
  const double per_ns = latency_clock::kTsc && ticks > 0 && nanos > 0
                            ? static_cast<double>(ticks) / static_cast<double>(nanos)
                            : 1.0;
  auto ns = [per_ns](uint64_t t) {
    return static_cast<long long>(static_cast<double>(t) / per_ns + 0.5);
  };
  std::ostringstream out;
  out << "Latency sampling: 1 operation in " << every << ", timed with ";
  if (latency_clock::kTsc) {
    char ghz[32];
    snprintf(ghz, sizeof ghz, "%.3f", per_ns);
    out << "the TSC (" << ghz << " GHz)\n";
  } else {
    out << "the steady clock\n";
  }
  for (int k = 0; k < kOpKinds; k++) {
    const LatencyHistogram& h = merged[k];
    if (h.count() == 0) continue;
    out << "Latency " << opKindName(k) << ": " << h.count() << " samples, p50 "
        << ns(h.quantile(0.5)) << " ns, p99 " << ns(h.quantile(0.99)) << " ns, p99.9 "
        << ns(h.quantile(0.999)) << " ns, max " << ns(h.maximum()) << " ns\n";
    // The histogram itself, for merging the runs of a sweep: every bucket
    // that holds samples as "L:C", L its largest value in nanoseconds (never
    // above the largest sample), C its count; buckets that round to the
    // same nanosecond are one pair.
    out << "Latency " << opKindName(k) << " histogram:";
    long long last = -1, count = 0;
    for (int b = 0; b < LatencyHistogram::kBuckets; b++) {
      const uint64_t c = h.bucketCount(b);
      if (c == 0) continue;
      const long long top =
          ns(LatencyHistogram::upperBound(b) < h.maximum() ? LatencyHistogram::upperBound(b)
                                                           : h.maximum());
      if (top != last && count > 0) out << ' ' << last << ':' << count;
      if (top != last) count = 0;
      last = top;
      count += static_cast<long long>(c);
    }
    if (count > 0) out << ' ' << last << ':' << count;
    out << "\n";
  }
  return out.str();
}

namespace {

// The first line of every series file this program writes; a file that
// begins otherwise is someone else's and is never emptied.
const char kSeriesHeader[] = "time_us,allocated_nodes,operations\n";

}  // namespace

namespace {

// The file a series is being written to until it is renamed into place;
// removed at exit when the run ends before that (a refusal, a failed run),
// so that a failed run leaves nothing behind. Main thread only.
class PendingSeries {
 public:
  ~PendingSeries() { discard(); }
  void hold(const std::string& temp) { temp_ = temp; }
  void release() { temp_.clear(); }
  void discard() {
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  std::string temp_;
};
PendingSeries pendingSeries;

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a file named path is or would be: the real path of an existing file
// (through symbolic links), else the real path of its folder and its name;
// empty when neither resolves.
std::string placeOf(const std::string& path) {
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string out = real;
    free(real);
    return out;
  }
  char* folder = realpath(folderOf(path).c_str(), nullptr);
  if (folder == nullptr) return "";
  std::string out = std::string(folder) + "/" + baseOf(path);
  free(folder);
  return out;
}

}  // namespace

PrefilledTest::SeriesFile PrefilledTest::openSeries(const char* who, const std::string& path,
                                                    const std::string& resultsPath) {
  auto refuse = [&](const std::string& why) {
    refuseSetting(std::string(who) + ": cannot write the series file \"" + path + "\": " + why);
  };
  // The file the samples are to replace: the one a symbolic link names, so
  // that the link stays a link.
  struct stat st;
  const bool existed = stat(path.c_str(), &st) == 0;
  if (!existed && errno != ENOENT) refuse(std::string(strerror(errno)) + ".");
  struct stat link;
  if (!existed && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    refuse("it is a symbolic link to a file that does not exist.");
  }
  // Nothing but a regular file is replaced: a FIFO or a device is not ours.
  if (existed && !S_ISREG(st.st_mode)) refuse("it is not a regular file.");
  const std::string target = placeOf(path);
  if (target.empty()) refuse(std::string(strerror(errno)) + ".");
  // The same file as the results file under any name: by device and inode
  // when both exist (a hard link), else by where both are or would be.
  struct stat results;
  if (!resultsPath.empty() && ((existed && stat(resultsPath.c_str(), &results) == 0 &&
                                results.st_dev == st.st_dev && results.st_ino == st.st_ino) ||
                               placeOf(resultsPath) == target)) {
    refuse("it is the results file (-o " + resultsPath + "); give the series a file of its own.");
  }
  if (existed && st.st_size > 0) {
    // O_NONBLOCK and O_NOCTTY: a name swapped for a FIFO or a terminal
    // neither blocks nor is adopted.
    const int rfd = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (rfd < 0) {
      refuse("it exists but cannot be read to check that it is a series file: " +
             std::string(strerror(errno)) + "; it is left as it is.");
    }
    bool cut = false;
    const std::string first = firstLineOf(rfd, sizeof kSeriesHeader, &cut);
    close(rfd);
    if (first + "\n" != kSeriesHeader) {
      refuse(
          "it exists and is not a series file (its first line is not \"time_us,"
          "allocated_nodes,operations\"); it is left as it is. Remove it or choose "
          "another name.");
    }
  }
  // The samples go to a file of a fixed name beside the target, held under
  // an exclusive lock until it is renamed onto the target: a second run
  // given the same series file finds the lock taken and is refused, and the
  // target keeps its earlier samples until this run has all of its own.
  const std::string temp = folderOf(target) + "/." + baseOf(target) + ".writing";
  for (int attempt = 0; attempt < 10; attempt++) {
    const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) refuse(std::string(strerror(errno)) + ".");
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        close(fd);
        refuse("another run is writing it (it holds \"" + temp +
               "\"); give each run a series file of its own.");
      }
      // A filesystem without locks: the file is still written beside the
      // target and put in place whole, only not guarded against a second run.
      fprintf(stderr,
              "%s: the series file \"%s\" cannot be locked (%s); it is written without the "
              "lock.\n",
              who, path.c_str(), strerror(err));
    }
    // The lock is on the file the name held when it was opened; a run that
    // renamed or removed that file meanwhile leaves the name to a new one.
    struct stat held, named;
    if (fstat(fd, &held) != 0 || stat(temp.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      close(fd);
      continue;
    }
    if (!S_ISREG(held.st_mode) || ftruncate(fd, 0) != 0) {
      const std::string why = S_ISREG(held.st_mode) ? strerror(errno) : "it is not a regular file";
      close(fd);
      refuse("its working file \"" + temp + "\" cannot be used: " + why + ".");
    }
    pendingSeries.hold(temp);
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
      const int err = errno;
      pendingSeries.discard();
      close(fd);
      refuse(std::string(strerror(err)) + ".");
    }
    return {file, target, temp};
  }
  refuseSetting(std::string(who) + ": cannot write the series file \"" + path +
                "\": its working file \"" + temp + "\" kept being replaced by other runs.");
}

void PrefilledTest::writeSeries(const char* who, SeriesFile& series, const std::string& path,
                                const SeriesBuffer& samples) {
  std::FILE* file = series.file;
  series.file = nullptr;
  bool ok = std::fputs(kSeriesHeader, file) >= 0;
  for (const std::vector<SeriesSample>& block : samples.all()) {
    for (const SeriesSample& s : block) {
      if (!ok) break;
      ok = std::fprintf(file, "%lld,%lld,%lld\n", static_cast<long long>(s.time_us),
                        static_cast<long long>(s.allocated),
                        static_cast<long long>(s.operations)) > 0;
    }
  }
  int err = ok ? 0 : errno;
  if (ok && std::fflush(file) != 0) {
    ok = false;
    err = errno;
  }
  // Renamed while the lock is held (the close releases it), so no other run
  // takes the working file before it is in place.
  if (ok && rename(series.temp.c_str(), series.target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (ok) pendingSeries.release();
  pendingSeries.discard();
  if (std::fclose(file) != 0 && ok) {
    // The samples are in place; a failed close of a flushed file loses
    // nothing of them, but is reported all the same.
    ok = false;
    err = errno;
  }
  if (!ok) {
    refuseSetting(std::string(who) + ": cannot write the series file \"" + path +
                  "\": " + strerror(err) + "; the file is as it was before the run.");
  }
}

int parallelPrefillThreads(GlobalTestConfig* gtc) {
  int n = gtc->task_num;
  unsigned hw = std::thread::hardware_concurrency();
  if (hw != 0 && static_cast<unsigned>(n) > hw) n = static_cast<int>(hw);
  // The main thread may hold one of the library's thread slots while the
  // prefill threads run.
  const std::size_t capacity = orbel::utils::num_threads() - 1;
  if (capacity >= 1 && static_cast<std::size_t>(n) > capacity) n = static_cast<int>(capacity);
  return std::max(n, 1);
}

// ---------------------------------------------------------------------------
// SequentialRemoveTest

void SequentialRemoveTest::init(GlobalTestConfig* gtc) {
  // The prefill is read before the map is built, so that a prefill that could
  // not fit is refused before a hash map allocates its buckets for it.
  bool given = gtc->checkEnv("prefill");
  if (given) {
    prefill = readIntSetting(gtc, "SequentialRemoveTest", "prefill");
    if (prefill < 0) {
      std::string msg = "SequentialRemoveTest needs a prefill (\"prefill\") of at least 0, not " +
                        std::to_string(prefill) + ".";
      errexit(msg.c_str());
    }
  }
  // A hash map takes its bucket count from "prefill", which this test does not
  // write.
  checkPrefillFits("SequentialRemoveTest", prefill, given ? prefill : 0, gtc->actual_task_num + 1);
  gtc->refuseMismatchedResultsFile();  // before the buckets and the prefill

  Rideable* ptr = gtc->allocRideable();
  if (ptr == nullptr || dynamic_cast<RetiredMonitorable*>(ptr) == nullptr) {
    errexit("SequentialRemoveTest must be run on RetiredMonitorable type object.");
  }
  m = dynamic_cast<RUnorderedMap<int, int>*>(ptr);
  if (m == nullptr) {
    errexit("SequentialRemoveTest must be run on RUnorderedMap<int,int> type object.");
  }
  int i = 0;
  for (; i < prefill; i++) m->insert(i, i, 0);
  if (gtc->verbose) printf("Prefilled %d\n", i);
}

int SequentialRemoveTest::execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
  (void)gtc;
  const int tid = ltc->tid;
  int ops = 0;
  while (true) {
    // The load only saves a fetch-and-add once the keys are exhausted; the
    // fetch-and-add alone hands each key to exactly one thread, in increasing
    // order. Both are sequentially consistent, as nothing else orders them.
    if (remove_next.ui.load() >= prefill) break;
    int k = remove_next.ui.fetch_add(1);
    if (k >= prefill) break;
    m->remove(k, tid);
    ops++;
  }
  return ops;
}

// ---------------------------------------------------------------------------
// DebugTest

void DebugTest::init(GlobalTestConfig* gtc) {
  Rideable* ptr = gtc->allocRideable();
  m = ptr != nullptr ? dynamic_cast<RUnorderedMap<std::string, std::string>*>(ptr) : nullptr;
  if (m == nullptr) errexit("DebugTest must be run on RUnorderedMap type object.");
  if (gtc->task_num > 1) errexit("DebugTest only support single thread.");
  std::cout << "Hello from DebugTest::init" << std::endl;
}

int DebugTest::execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
  (void)gtc;
  const int tid = ltc->tid;
  put_get("b", "b", tid);
  put_get("c", "c", tid);
  m->remove("c", tid);
  get("c", tid);
  return 0;
}

void DebugTest::put_get(std::string key, std::string value, int tid) {
  std::cout << "put<'" << key << "','" << value << "'>" << std::endl;
  m->put(key, value, tid);
  std::cout << "get '" << key << "':'";
  std::cout << m->get(key, tid).value() << "'" << std::endl;
}

void DebugTest::get(std::string key, int tid) {
  if (!m->get(key, tid).has_value()) {
    std::cout << "key " << key << " DNE" << std::endl;
  } else {
    std::cout << "get '" << key << "':'";
    std::cout << m->get(key, tid).value() << "'" << std::endl;
  }
}

void DebugTest::remove_get(std::string key, int tid) {
  std::cout << "remove'" << key << "'" << std::endl;
  m->remove(key, tid);
  std::cout << "get '" << key << "':'";
  std::cout << m->get(key, tid).value() << "'" << std::endl;
}
