#include "HarnessUtils.hpp"

#include <execinfo.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

void errexit(const char* err_str) {
  fprintf(stderr, "%s\n", err_str);
  throw kExitFatal;
}

void faultHandler(int sig) {
  void* frames[30];
  int count = backtrace(frames, 30);
  fprintf(stderr, "Error: signal %d:\n", sig);
  backtrace_symbols_fd(frames, count, 2);
  exit(1);
}

namespace {

int runBody(const std::function<void()>& body) {
  try {
    body();
    return kExitOk;
  } catch (const HarnessExit& e) {
    return e.status;
  } catch (int) {
    // errexit has printed its message already.
    return kExitFatal;
  } catch (const std::exception& e) {
    fprintf(stderr, "Error: %s\n", e.what());
    return kExitFatal;
  } catch (...) {
    fprintf(stderr, "Error: unknown exception\n");
    return kExitFatal;
  }
}

}  // namespace

int runHarnessMain(const std::function<void()>& body) {
  // Signals a run can draw on itself through its own limits must not end it
  // in the middle of a write. Past the file-size limit (RLIMIT_FSIZE) a write
  // then fails with EFBIG instead of killing the process with SIGXFSZ, so the
  // results file and the series are cut back or left as they were and the
  // reason is printed; a write to a closed pipe fails with EPIPE instead of
  // SIGPIPE, and the check of standard output below reports it.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  int status = runBody(body);
  // What the program printed may still sit in the buffer; a standard output
  // that cannot take it (a full disk, a closed pipe) loses the results
  // lines, so the run fails. std::cout writes through stdout (synchronised
  // with stdio), so its failures show here too.
  std::cout.flush();
  errno = 0;
  const bool flushed = fflush(stdout) == 0;
  const int err = errno;
  if (!flushed || ferror(stdout) || std::cout.fail()) {
    fprintf(stderr, "Error: cannot write standard output: %s.\n",
            !flushed && err != 0 ? strerror(err) : "a write to it failed");
    if (status == kExitOk) status = kExitFatal;
  }
  return status;
}

std::optional<long long> parseWholeNumber(const std::string& text, long long low, long long high) {
  if (text.empty()) return std::nullopt;
  const char first = text[0];
  if (first != '+' && first != '-' && (first < '0' || first > '9')) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text.c_str(), &end, 10);
  // strtoll consumes nothing of a lone sign, so end stops short of the end;
  // it saturates and sets ERANGE on overflow.
  if (*end != '\0' || errno == ERANGE || value < low || value > high) return std::nullopt;
  return value;
}

bool isInteger(const std::string& s) { return parseWholeNumber(s).has_value(); }

std::string wholeNumberRange(long long low, long long high) {
  if (low == INT_MIN && high == INT_MAX) return "that fits in an int";
  if (high == LLONG_MAX || high == INT_MAX) return "of at least " + std::to_string(low);
  return "from " + std::to_string(low) + " to " + std::to_string(high);
}

long long settingWholeNumber(const std::string& who, const std::string& key,
                             const std::string& text, long long low, long long high,
                             const std::string& hint) {
  if (auto value = parseWholeNumber(text, low, high)) return *value;
  std::string msg = who + ": the setting \"" + key + "\" must be a whole number " +
                    wholeNumberRange(low, high) + ", not \"" + text + "\".";
  if (!hint.empty()) msg += " " + hint;
  errexit(msg.c_str());
}

std::string machineName() {
  char name[1024];
  name[1023] = '\0';
  gethostname(name, 1023);
  return std::string(name);
}

int archBits() { return static_cast<int>(sizeof(void*) * 8); }

int warmMemory(unsigned int megabytes) {
  uint32_t size = static_cast<uint32_t>(megabytes) * 2097152u;  // wraps modulo 2^32
  long block = sysconf(_SC_PAGESIZE);
  if (block <= 0) return -1;
  int count = static_cast<int>(size / static_cast<uint32_t>(block));
  if (count <= 0) return 0;
  int result = 0;
  std::vector<void*> held;
  held.reserve(count);
  for (int i = 0; i < count; i++) {
    void* a = malloc(block);
    void* b = malloc(block);
    void* c = malloc(block);
    if (a == nullptr || b == nullptr || c == nullptr) {
      free(a);
      free(b);
      free(c);
      result = -1;
      break;
    }
    // Keep the compiler from folding the short-lived allocations away: they
    // are part of the heap growth this warm-up is meant to cause.
    asm volatile("" : : "r"(b), "r"(c) : "memory");
    free(b);
    free(c);
    *static_cast<volatile int*>(a) = 1;  // touch the page
    held.push_back(a);
  }
  for (void* p : held) free(p);
  return result;
}

long timeDiff(timeval* start, timeval* end) {
  return (end->tv_sec - start->tv_sec) * 1000000L + (end->tv_usec - start->tv_usec);
}

// ---------------------------------------------------------------------------
// Memory fit.

namespace {

// The value of "Name:   <n> kB" in /proc/meminfo, in bytes; 0 when absent.
uint64_t meminfoBytes(const char* name) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == name) return value * 1024;
  }
  return 0;
}

// A cgroup v2 file holding one number ("max" and unreadable files give 0).
uint64_t cgroupNumber(const char* path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text == "max") return 0;
  return strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

std::string firstLineOf(int fd, size_t maxBytes, bool* cut) {
  std::string buf(maxBytes, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (memchr(buf.data() + got - n, '\n', static_cast<size_t>(n)) != nullptr) break;
  }
  buf.resize(got);
  size_t nl = buf.find('\n');
  *cut = nl == std::string::npos && got == maxBytes;
  return nl == std::string::npos ? buf : buf.substr(0, nl);
}

MemoryLockChoice chooseMemoryLock(uint64_t limitBytes, bool unlimited, bool capIpcLock) {
  if (unlimited || capIpcLock) return {true, ""};
  const std::string kib = std::to_string(limitBytes / 1024);
  return {false,
          "Memory is not locked: the locked-memory limit is " + kib + " KiB (ulimit -l " + kib +
              ") and the process lacks CAP_IPC_LOCK, so locking every later mapping would make "
              "the run's stacks and allocations fail. The run goes on unlocked; to lock, raise "
              "the limit to unlimited (ulimit -l unlimited, or memlock in "
              "/etc/security/limits.conf) or grant CAP_IPC_LOCK."};
}

namespace {

// Whether the effective capability set holds CAP_IPC_LOCK (bit 14), from the
// hexadecimal CapEff line of /proc/self/status.
bool effectiveIpcLock() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    errno = 0;
    char* end = nullptr;
    const unsigned long long caps = strtoull(line.c_str() + 7, &end, 16);
    if (errno != 0 || end == line.c_str() + 7) return false;
    constexpr int kCapIpcLock = 14;
    return (caps >> kCapIpcLock) & 1;
  }
  return false;
}

}  // namespace

MemoryLockChoice chooseMemoryLockForProcess() {
  struct rlimit limit {};
  const bool known = getrlimit(RLIMIT_MEMLOCK, &limit) == 0;
  const bool unlimited = known && limit.rlim_cur == RLIM_INFINITY;
  return chooseMemoryLock(known ? static_cast<uint64_t>(limit.rlim_cur) : 0, unlimited,
                          effectiveIpcLock());
}

uint64_t availableMemoryBytes() {
  uint64_t avail = meminfoBytes("MemAvailable:");
  uint64_t limit = cgroupNumber("/sys/fs/cgroup/memory.max");
  if (limit != 0) {
    uint64_t used = cgroupNumber("/sys/fs/cgroup/memory.current");
    uint64_t left = limit > used ? limit - used : 0;
    if (avail == 0 || left < avail) avail = left;
  }
  return avail;
}

MemoryFit memoryFit(unsigned __int128 dataBytes, long long threads) {
  return memoryFit(dataBytes, threads, availableMemoryBytes());
}

MemoryFit memoryFit(unsigned __int128 dataBytes, long long threads, uint64_t available) {
  // unsigned __int128 keeps the sum exact for any counts and sizes the
  // callers pass (64-bit counts times 64-bit sizes).
  unsigned __int128 need =
      dataBytes + static_cast<unsigned __int128>(threads > 0 ? threads : 0) * kThreadStackBytes;
  need += need / 8;
  MemoryFit fit;
  fit.need = need > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(need);
  fit.available = available;
  return fit;
}
