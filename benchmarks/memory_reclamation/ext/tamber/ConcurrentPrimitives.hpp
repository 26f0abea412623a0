// Cache-line spacing wrappers for per-thread arrays.
//
// Every element occupies exactly 128 bytes (two cache lines, which also
// defeats the adjacent-line prefetcher) and starts on a 128-byte boundary, so
// an array of them gives each thread cells that no other thread's writes share
// a line with.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kPaddedCellBytes = 128;

template <class T>
class alignas(kPaddedCellBytes) padded {
  static_assert(sizeof(T) < kPaddedCellBytes, "padded<T> needs sizeof(T) below 128 bytes");

 public:
  T ui;
  uint8_t pad[kPaddedCellBytes - sizeof(T)];

  padded() : ui() {}
  padded(const T& val) : ui(val) {}
  padded& operator=(const T& val) {
    ui = val;
    return *this;
  }
  operator T() const { return ui; }
};

template <class T>
class alignas(kPaddedCellBytes) paddedAtomic {
  static_assert(sizeof(std::atomic<T>) < kPaddedCellBytes,
                "paddedAtomic<T> needs sizeof(std::atomic<T>) below 128 bytes");

 public:
  // The conversions below use sequentially consistent accesses; callers that
  // need another order operate on ui directly.
  std::atomic<T> ui;
  uint8_t pad[kPaddedCellBytes - sizeof(std::atomic<T>)];

  paddedAtomic() : ui(T()) {}
  paddedAtomic(const T& val) : ui(val) {}
  paddedAtomic& operator=(const T& val) {
    ui.store(val);
    return *this;
  }
  operator T() const { return ui.load(); }
};

static_assert(sizeof(padded<int>) == kPaddedCellBytes);
static_assert(sizeof(paddedAtomic<unsigned long>) == kPaddedCellBytes);
