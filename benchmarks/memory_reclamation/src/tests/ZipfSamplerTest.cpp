// The Zipfian key sampler of the object-retire workload: the frequencies of
// the top ranks against the distribution over a fixed seed (exponents whose
// 1/(1-s) is a whole number take the inversion by squaring, the others the
// log and exp, s = 1 the exp alone), the edges of the
// rank and key ranges (1 key, 2^31 - 65 keys, exponents near 0 and at 2), and
// the scatter of ranks over the keys as a bijection.
#include "ZipfSampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace {

struct FrequencyCase {
  const char* label;
  uint64_t n;
  double s;
};

void PrintTo(const FrequencyCase& c, std::ostream* os) { *os << c.label; }

class ZipfFrequencies : public testing::TestWithParam<FrequencyCase> {};

// Each of the ten top ranks (and the rest taken together) within five
// standard deviations of its expected count.
TEST_P(ZipfFrequencies, TopRanksMatchTheDistribution) {
  const FrequencyCase& c = GetParam();
  double norm = 0;
  for (uint64_t k = 1; k <= c.n; k++) norm += std::pow(static_cast<double>(k), -c.s);
  ZipfSampler sampler(c.n, c.s);
  std::mt19937_64 gen(20261221);
  const int draws = 200000;
  const uint64_t top = std::min<uint64_t>(10, c.n);
  std::vector<int64_t> count(top + 2, 0);
  for (int i = 0; i < draws; i++) {
    uint64_t k = sampler(gen);
    ASSERT_GE(k, 1u);
    ASSERT_LE(k, c.n);
    count[k <= top ? k : top + 1]++;
  }
  double rest = 1.0;
  for (uint64_t k = 1; k <= top + 1; k++) {
    double p = k <= top ? std::pow(static_cast<double>(k), -c.s) / norm : rest;
    if (k <= top) rest -= p;
    if (k == top + 1 && top == c.n) continue;  // no rank beyond the top
    double expect = p * draws;
    double sd = std::sqrt(draws * p * (1 - p));
    EXPECT_NEAR(static_cast<double>(count[k]), expect, 5 * sd + 1)
        << (k <= top ? "rank " + std::to_string(k) : std::string("the ranks beyond the top"));
  }
}

const FrequencyCase kFrequencies[] = {
    {"Ten_S2", 10, 2.0},
    {"Thousand_S1", 1000, 1.0},
    {"Thousand_S0_5", 1000, 0.5},
    {"Thousand_S0_7", 1000, 0.7},
    {"HundredThousand_S1_3", 100000, 1.3},
    {"Thousand_NearZero", 1000, 1e-6},
    {"Thousand_Near1", 1000, 1.0 + 1e-5},
    {"HundredThousand_S0_99", 100000, 0.99},
    {"HundredThousand_S1_2", 100000, 1.2},
    {"Million_S1_5", 1000000, 1.5},
};

INSTANTIATE_TEST_SUITE_P(Zipf, ZipfFrequencies, testing::ValuesIn(kFrequencies),
                         [](const testing::TestParamInfo<FrequencyCase>& info) {
                           return std::string(info.param.label);
                         });

constexpr uint64_t kLargestRange = (uint64_t{1} << 31) - 65;
const double kExponents[] = {1e-9, 0.5, 1.0, 1.5, 2.0};

// The ends of the hat: u = 0 is the far end (rank n), u just below 1 the
// first cell (rank 1); both accept at once.
TEST(ZipfEdges, TheEndsOfTheHatGiveTheFirstAndLastRanks) {
  for (uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{1000}, kLargestRange}) {
    for (double s : kExponents) {
      ZipfSampler sampler(n, s);
      uint64_t k = 0;
      EXPECT_TRUE(sampler.tryRank(0.0, k)) << n << " " << s;
      EXPECT_EQ(k, n) << n << " " << s;
      EXPECT_TRUE(sampler.tryRank(std::nextafter(1.0, 0.0), k)) << n << " " << s;
      EXPECT_EQ(k, 1u) << n << " " << s;
      // Every round stays in range, accepted or not.
      for (double u : {1e-300, 1e-12, 0.25, 0.5, 0.75, 1 - 1e-12}) {
        sampler.tryRank(u, k);
        EXPECT_GE(k, 1u) << n << " " << s << " " << u;
        EXPECT_LE(k, n) << n << " " << s << " " << u;
      }
    }
  }
}

TEST(ZipfEdges, ARangeOfOneKeyAlwaysGivesKeyZero) {
  for (double s : kExponents) {
    ZipfKeys keys(1, s);
    std::mt19937_64 gen(7);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(keys(gen), 0u) << s;
  }
}

// The largest key range of the workload: draws stay below it, and with an
// exponent near 0 they reach its top part.
TEST(ZipfEdges, TheLargestRangeStaysInRange) {
  for (double s : kExponents) {
    ZipfKeys keys(kLargestRange, s);
    std::mt19937_64 gen(11);
    uint64_t highest_rank = 0;
    for (int i = 0; i < 20000; i++) {
      uint64_t k = keys(gen);
      ASSERT_LT(k, kLargestRange) << s;
      highest_rank = std::max(highest_rank, keys.sampler()(gen));
    }
    EXPECT_LE(highest_rank, kLargestRange);
    if (s < 1e-6) {
      EXPECT_GT(highest_rank, kLargestRange / 2) << "near-uniform ranks reach the top half";
    }
  }
  ZipfKeys keys(kLargestRange, 1.0);
  EXPECT_EQ(keys.keyOfRank(1), 0u);
  EXPECT_LT(keys.keyOfRank(kLargestRange), kLargestRange);
}

// The scatter is a bijection of the ranks 1 .. range onto 0 .. range-1.
TEST(ZipfKeysScatter, EveryKeyHasExactlyOneRank) {
  for (uint64_t range : {1, 2, 3, 4, 7, 64, 100, 1000, 4096, 8192, 65537, 200000}) {
    ZipfKeys keys(range, 1.0);
    std::vector<uint8_t> seen(range, 0);
    for (uint64_t rank = 1; rank <= range; rank++) {
      uint64_t k = keys.keyOfRank(rank);
      ASSERT_LT(k, range) << range;
      ASSERT_EQ(seen[k], 0) << "range " << range << ": key " << k << " twice";
      seen[k] = 1;
    }
  }
}

TEST(ZipfKeysScatter, MultiplierIsCoprimeNearTheGoldenSection) {
  for (uint64_t range : {1, 2, 3, 10, 4096, 200000, 2000000, 20000000, 200000000}) {
    uint64_t a = ZipfKeys::multiplierFor(range);
    EXPECT_EQ(std::gcd(a, range), 1u) << range;
    EXPECT_LE(a, std::max<uint64_t>(range - 1, 1)) << range;
    if (range > 100000) {
      EXPECT_NEAR(static_cast<double>(a) / static_cast<double>(range), 0.618, 0.001) << range;
    }
  }
  // Reducing with the reciprocal is exact at the largest products.
  for (uint64_t range : {uint64_t{3}, uint64_t{4096}, uint64_t{1000003}, kLargestRange}) {
    ZipfKeys keys(range, 1.0);
    for (uint64_t rank : {range, range - 1, range / 2 + 1, uint64_t{2}}) {
      if (rank < 1 || rank > range) continue;
      unsigned __int128 exact =
          static_cast<unsigned __int128>(rank - 1) * keys.multiplier() % range;
      EXPECT_EQ(keys.keyOfRank(rank), static_cast<uint64_t>(exact)) << range << " " << rank;
    }
  }
}

// The 16 hottest keys are far apart: no two within 1/64 of the key space, so
// they fall in different buckets and subtrees.
TEST(ZipfKeysScatter, HotKeysAreNotNeighbours) {
  for (uint64_t range : {200, 8192, 200000, 20000000}) {
    ZipfKeys keys(range, 1.0);
    std::set<uint64_t> hot;
    for (uint64_t rank = 1; rank <= 16; rank++) hot.insert(keys.keyOfRank(rank));
    uint64_t prev = *hot.rbegin();
    uint64_t min_gap = range;
    for (uint64_t k : hot) {
      uint64_t gap = (k + range - prev) % range;
      min_gap = std::min(min_gap, gap);
      prev = k;
    }
    EXPECT_GE(min_gap, range / 64) << range;
  }
}

}  // namespace
