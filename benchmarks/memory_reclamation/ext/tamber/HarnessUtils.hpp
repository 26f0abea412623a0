// Small helpers used throughout the harness: the fatal-error path, the crash
// handler, host facts for the results file, the per-thread pseudo-random
// generator of the default tests, the heap warm-up and time differences.
//
// Exit statuses. errexit throws the int kExitFatal; a usage error (a refused
// option) throws HarnessExit{kExitUsage}; -h and a call without arguments
// throw HarnessExit{kExitOk}. runHarnessMain turns all of them, and any other
// exception that escapes a program's main body, into the process's exit status.
#pragma once

#include <sys/time.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

inline constexpr int kExitOk = 0;
inline constexpr int kExitFatal = 1;
inline constexpr int kExitUsage = 2;

// Thrown to end the program with a given status once its messages have been
// printed (usage listing, refused option). Caught by runHarnessMain.
struct HarnessExit {
  int status;
};

// Writes err_str and a newline on standard error and throws the int
// kExitFatal. Thrown on a worker thread, nothing catches it and the process
// ends.
[[noreturn]] void errexit(const char* err_str);

// SIGSEGV handler: "Error: signal %d:", a backtrace of up to 30 frames on
// standard error, then exit(1).
void faultHandler(int sig);

// Runs a program's main body and maps how it ended to an exit status. First
// it ignores SIGXFSZ and SIGPIPE, so that a write past the file-size limit or
// to a closed pipe fails (EFBIG, EPIPE) and is reported instead of killing
// the process in the middle of it. Then:
// normal return -> 0; HarnessExit -> its status; an int thrown by errexit ->
// kExitFatal (the message is already printed); any other exception -> its
// description on standard error and kExitFatal. Then flushes standard
// output: when that fails, or an earlier write to it failed, it says so on
// standard error and a status of 0 becomes kExitFatal.
int runHarnessMain(const std::function<void()>& body);

// The one reader of whole numbers of the harness, the tests and the maps:
// text must be an optional sign and base-10 digits, nothing else (no blank,
// no fraction, no trailing text), and lie in [low, high]; nothing otherwise.
std::optional<long long> parseWholeNumber(const std::string& text, long long low = LLONG_MIN,
                                          long long high = LLONG_MAX);

// True exactly when s is a whole base-10 integer that fits in a long long,
// with an optional leading sign and no leading blank.
bool isInteger(const std::string& s);

// The range of a whole number as the messages say it: "that fits in an int",
// "of at least 1", "from 0 to 9".
std::string wholeNumberRange(long long low, long long high);

// A setting given with -d, read as a whole number in [low, high]. Anything
// else stops the program (errexit) with the one message of every such
// setting: `<who>: the setting "<key>" must be a whole number <range>, not
// "<text>".`, where <range> is wholeNumberRange(low, high), followed by
// " <hint>" when a hint is given.
long long settingWholeNumber(const std::string& who, const std::string& key,
                             const std::string& text, long long low, long long high,
                             const std::string& hint = "");

std::string machineName();
int archBits();

// Whether the process may lock its memory, mlockall(MCL_CURRENT | MCL_FUTURE).
// MCL_FUTURE makes every later mapping count against the locked-memory limit
// (RLIMIT_MEMLOCK, 8 MiB by default), and a mapping past it fails (EAGAIN):
// under a finite limit the call succeeds and then the first thread stack or
// large allocation fails. So memory is locked only when nothing caps it: an
// unlimited limit, or CAP_IPC_LOCK in the effective capability set, which
// lifts the limit. reason says, when lock is false, why not and how to
// change it (for the one line printed on standard error).
struct MemoryLockChoice {
  bool lock = false;
  std::string reason;
};
MemoryLockChoice chooseMemoryLock(uint64_t limitBytes, bool unlimited, bool capIpcLock);
// The choice for this process: its RLIMIT_MEMLOCK soft limit and whether its
// effective capabilities (CapEff of /proc/self/status) hold CAP_IPC_LOCK. A
// limit or a status that cannot be read counts as a limit and no capability.
MemoryLockChoice chooseMemoryLockForProcess();

// Whether a run fits in memory, checked before it starts. Where it may lock
// (above), the launch locks all memory, so every thread's whole stack and all
// the data it prepares are resident at once.
//
// Each launched thread's stack, in bytes (the default 8 MiB).
inline constexpr uint64_t kThreadStackBytes = uint64_t{8} << 20;
// Memory the process can still take, in bytes: the smaller of the system's
// available memory (MemAvailable) and what the process's cgroup limit leaves.
// 0 when neither can be read.
uint64_t availableMemoryBytes();
// The first line of the open file fd (without its newline), read with pread
// from offset 0 and at most maxBytes of it, so that a file whose first line
// never ends is not read without end; *cut is set when the line goes on past
// maxBytes.
std::string firstLineOf(int fd, size_t maxBytes, bool* cut);
struct MemoryFit {
  // threads stacks plus the data, with an eighth on top for the allocator's
  // overhead and what waits for reclamation during the run; held at
  // UINT64_MAX.
  uint64_t need = 0;
  uint64_t available = 0;  // 0: unknown, and then every run fits
  bool fits() const { return available == 0 || need <= available; }
};
// The fit of a run of threads threads that prepares dataBytes of data, against
// available (by default availableMemoryBytes()).
MemoryFit memoryFit(unsigned __int128 dataBytes, long long threads);
MemoryFit memoryFit(unsigned __int128 dataBytes, long long threads, uint64_t available);
// Bytes in GiB, for the messages.
inline double gibibytes(uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
}

// One step of the linear congruential generator of the default tests:
// last * 1664525 + 1013904223 modulo 2^32.
inline unsigned int nextRand(unsigned int last) {
  return last * 1664525u + 1013904223u;  // unsigned arithmetic wraps modulo 2^32
}

// Grows the heap by touching megabytes * 2 MiB of pages (the size computed in
// 32-bit unsigned arithmetic) and releases them. 0 on success, -1 when an
// allocation failed.
int warmMemory(unsigned int megabytes);

// end - start in microseconds.
long timeDiff(timeval* start, timeval* end);
