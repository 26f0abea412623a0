#pragma once
// Shared knobs of the project's stress tests.
//
// ORBEL_STRESS_SCALE (a positive integer, default 1) multiplies the duration or
// the operation count of every stress test, so a developer can run a long soak
// with the same binaries: ORBEL_STRESS_SCALE=20 ctest -L stress.
#include <chrono>
#include <cstdlib>
#include <string>

namespace orbel_test {

inline int stress_scale() {
  const char* s = std::getenv("ORBEL_STRESS_SCALE");
  if (s == nullptr || *s == '\0') return 1;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*end != '\0' || v < 1 || v > 100000) return 1;
  return static_cast<int>(v);
}

// Wall-clock budget of one stress case: base_ms times the scale.
inline std::chrono::milliseconds stress_duration(int base_ms) {
  return std::chrono::milliseconds(static_cast<long long>(base_ms) * stress_scale());
}

}  // namespace orbel_test
