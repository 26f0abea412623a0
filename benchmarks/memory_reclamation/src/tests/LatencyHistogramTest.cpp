// The logarithmic histogram of the workload's latency samples: its buckets
// tile every 64-bit value with a bounded relative width, and its quantiles,
// maximum and merge agree with the values recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "LatencyHistogram.hpp"

namespace {

using H = LatencyHistogram;

TEST(LatencyHistogram, BucketsTileEveryValueWithinOneSixteenth) {
  EXPECT_EQ(H::lowerBound(0), 0u);
  for (int b = 0; b < H::kBuckets; b++) {
    const uint64_t lo = H::lowerBound(b), hi = H::upperBound(b);
    ASSERT_LE(lo, hi) << b;
    EXPECT_EQ(H::bucketOf(lo), b);
    EXPECT_EQ(H::bucketOf(hi), b);
    if (b + 1 < H::kBuckets) {
      EXPECT_EQ(hi + 1, H::lowerBound(b + 1)) << b;
    }
    // The width is at most a sixteenth of the bucket's smallest value.
    if (lo >= static_cast<uint64_t>(H::kSub)) {
      EXPECT_LE((hi - lo + 1) * H::kSub, lo) << b;
    }
  }
  std::mt19937_64 gen(5);
  for (int i = 0; i < 100000; i++) {
    const uint64_t v = gen() >> (gen() % 64);
    const int b = H::bucketOf(v);
    ASSERT_TRUE(H::lowerBound(b) <= v && v <= H::upperBound(b)) << v;
  }
}

TEST(LatencyHistogram, QuantilesOfKnownValues) {
  struct Case {
    double q;
    uint64_t exact;  // the ceil(q * n)-th smallest of 1 .. 10000
  } cases[] = {{0.0001, 1}, {0.5, 5000}, {0.99, 9900}, {0.999, 9990}, {1.0, 10000}};
  H h;
  EXPECT_EQ(h.quantile(0.5), 0u) << "empty";
  std::vector<uint64_t> values;
  for (uint64_t v = 1; v <= 10000; v++) values.push_back(v);
  std::shuffle(values.begin(), values.end(), std::mt19937(3));
  for (uint64_t v : values) h.record(v);
  EXPECT_EQ(h.count(), 10000u);
  EXPECT_EQ(h.maximum(), 10000u);
  for (const Case& c : cases) {
    const uint64_t got = h.quantile(c.q);
    // The bucket's largest value: never below the true quantile, at most a
    // sixteenth above it, and never above the maximum.
    EXPECT_GE(got, c.exact) << c.q;
    EXPECT_LE(got, c.exact + c.exact / H::kSub) << c.q;
    EXPECT_LE(got, h.maximum()) << c.q;
  }
  H one;
  one.record(123456789);
  for (double q : {0.01, 0.5, 1.0}) EXPECT_EQ(one.quantile(q), 123456789u) << q;
}

TEST(LatencyHistogram, MergingEqualsRecordingEverything) {
  H a, b, all;
  std::mt19937_64 gen(9);
  for (int i = 0; i < 20000; i++) {
    const uint64_t v = 100 + gen() % 1000000;
    (i % 3 == 0 ? a : b).record(v);
    all.record(v);
  }
  a.merge(b);
  EXPECT_EQ(a.count(), all.count());
  EXPECT_EQ(a.maximum(), all.maximum());
  for (double q : {0.1, 0.5, 0.9, 0.99, 0.999}) EXPECT_EQ(a.quantile(q), all.quantile(q)) << q;
}

}  // namespace
