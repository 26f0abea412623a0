#include "HarnessUtils.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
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

int runHarnessMain(const std::function<void()>& body) {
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

bool isInteger(const std::string& s) {
  if (s.empty()) return false;
  char first = s[0];
  if (first != '+' && first != '-' && (first < '0' || first > '9')) return false;
  char* end = nullptr;
  strtol(s.c_str(), &end, 10);
  // strtol consumes nothing of a lone sign, so end stops short of the end.
  return *end == '\0';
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
