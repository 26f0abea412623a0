// Latency of single operations, for the object-retire workload's -d latency=1.
//
// LatencyHistogram counts values (clock ticks) in logarithmic buckets: the
// values below 16 have a bucket each, and every power of two above is split
// into 16 buckets of equal width, so a bucket spans at most 1/16 of its
// smallest value and any quantile read from it is at most 6.25% above the
// true one. 976 buckets cover every 64-bit value; recording is a bit scan, a
// shift and an increment. One histogram belongs to one thread; the workload
// merges them after the run.
//
// latency_clock reads the time stamp counter around one operation: lfence
// before the first read keeps the earlier instructions out of the interval,
// rdtscp at the end waits for the operation's own instructions and the
// lfence after it keeps the later ones out. On machines without it the
// steady clock stands in, in nanoseconds.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

class LatencyHistogram {
 public:
  static constexpr int kSubBits = 4;
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kBuckets = (64 - kSubBits + 1) * kSub;

  static constexpr int bucketOf(uint64_t v) {
    if (v < static_cast<uint64_t>(kSub)) return static_cast<int>(v);
    const int e = 63 - std::countl_zero(v);  // v lies in [2^e, 2^(e+1))
    return (e - kSubBits + 1) * kSub + static_cast<int>((v >> (e - kSubBits)) - kSub);
  }
  // The smallest and the largest value of bucket b.
  static constexpr uint64_t lowerBound(int b) {
    if (b < kSub) return static_cast<uint64_t>(b);
    const int group = b / kSub;
    return static_cast<uint64_t>(kSub + b % kSub) << (group - 1);
  }
  static constexpr uint64_t upperBound(int b) {
    if (b < kSub) return static_cast<uint64_t>(b);
    return lowerBound(b) + ((uint64_t{1} << (b / kSub - 1)) - 1);
  }

  void record(uint64_t v) {
    counts_[bucketOf(v)]++;
    n_++;
    if (v > max_) max_ = v;
  }
  void merge(const LatencyHistogram& other) {
    for (int b = 0; b < kBuckets; b++) counts_[b] += other.counts_[b];
    n_ += other.n_;
    if (other.max_ > max_) max_ = other.max_;
  }

  uint64_t count() const { return n_; }
  uint64_t bucketCount(int b) const { return counts_[b]; }
  uint64_t maximum() const { return max_; }
  // The value below which a share q (0 < q <= 1) of the values lie: the
  // largest value of the bucket that holds the ceil(q * n)-th smallest value,
  // and never more than the largest value recorded. 0 when empty.
  uint64_t quantile(double q) const {
    if (n_ == 0) return 0;
    const double wanted = q * static_cast<double>(n_);
    uint64_t rank = static_cast<uint64_t>(wanted);
    if (static_cast<double>(rank) < wanted) rank++;
    if (rank < 1) rank = 1;
    if (rank > n_) rank = n_;
    uint64_t seen = 0;
    for (int b = 0; b < kBuckets; b++) {
      seen += counts_[b];
      if (seen >= rank) return upperBound(b) < max_ ? upperBound(b) : max_;
    }
    return max_;
  }

 private:
  std::array<uint64_t, kBuckets> counts_{};
  uint64_t n_ = 0;
  uint64_t max_ = 0;
};

static_assert(LatencyHistogram::bucketOf(~uint64_t{0}) == LatencyHistogram::kBuckets - 1);
static_assert(LatencyHistogram::upperBound(LatencyHistogram::kBuckets - 1) == ~uint64_t{0});

namespace latency_clock {

#if defined(__x86_64__) || defined(__i386__)
inline constexpr bool kTsc = true;
inline uint64_t start() {
  _mm_lfence();
  return __rdtsc();
}
inline uint64_t stop() {
  unsigned aux;
  const uint64_t t = __rdtscp(&aux);
  _mm_lfence();
  return t;
}
#else
inline constexpr bool kTsc = false;
inline uint64_t start() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
inline uint64_t stop() { return start(); }
#endif

// Nanoseconds of the steady clock, for converting ticks.
inline int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace latency_clock
