#pragma once
// Shared knobs of the project's stress tests.
//
// ORBEL_STRESS_SCALE (a positive integer, default 1) multiplies the duration or
// the operation count of every stress test, so a developer can run a long soak
// with the same binaries: ORBEL_STRESS_SCALE=20 ctest -L stress.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orbel_test {

// A value that is not a whole number from 1 to 100000 stops the test
// program with a message rather than run at some other length.
inline int stress_scale() {
  static const int scale = [] {
    const char* s = std::getenv("ORBEL_STRESS_SCALE");
    if (s == nullptr || *s == '\0') return 1;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (*s == ' ' || *end != '\0' || errno == ERANGE || v < 1 || v > 100000) {
      std::fprintf(stderr,
                   "ORBEL_STRESS_SCALE must be a whole number from 1 to 100000, not \"%s\"\n", s);
      std::exit(2);
    }
    return static_cast<int>(v);
  }();
  return scale;
}

// Wall-clock budget of one stress case: base_ms times the scale.
inline std::chrono::milliseconds stress_duration(int base_ms) {
  return std::chrono::milliseconds(static_cast<long long>(base_ms) * stress_scale());
}

}  // namespace orbel_test
