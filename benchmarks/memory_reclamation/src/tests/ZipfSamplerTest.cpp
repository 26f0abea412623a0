// The Zipfian key sampler of the object-retire workload: its log and exp
// against libm's, the frequencies of the top ranks against the distribution
// over a fixed seed (one round at a time and through the workers' batched
// stream), the batch round against the single round on the same bits, the
// edges of the rank and key ranges (1 key, 2^31 - 65 keys, exponents near 0
// and at 2), and the scatter of ranks over the keys as a bijection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "ZipfSampler.hpp"

namespace {

// |a - b| in units in the last place of b.
double ulpsApart(double a, double b) {
  const double b_abs = std::fabs(b);
  return std::fabs(a - b) /
         (std::nextafter(b_abs, std::numeric_limits<double>::infinity()) - b_abs);
}

struct MathRange {
  const char* label;
  double lo, hi;  // uniform over [lo, hi] (log: of the exponent)
};

// The sampler's log over the arguments it meets (1e-10 .. 2^33, the worst
// near 1) and exp over [-60, 60]: each within a few ulp of libm's, which is
// within half an ulp of the true value.
TEST(ZipfMath, LogAndExpAreWithinAFewUlpOfLibm) {
  std::mt19937_64 gen(3);
  for (const MathRange r :
       {MathRange{"log, 1e-10 .. 1e10", -23.0, 23.0}, MathRange{"log, near 1", -0.3, 0.3}}) {
    double worst = 0;
    for (int i = 0; i < 200000; i++) {
      const double x = std::exp(std::uniform_real_distribution<double>(r.lo, r.hi)(gen));
      worst = std::max(worst, ulpsApart(zipf_math::log(x), std::log(x)));
    }
    EXPECT_LE(worst, 6.0) << r.label;
  }
  double worst = 0;
  for (int i = 0; i < 200000; i++) {
    const double x = std::uniform_real_distribution<double>(-60.0, 60.0)(gen);
    worst = std::max(worst, ulpsApart(zipf_math::exp(x), std::exp(x)));
  }
  EXPECT_LE(worst, 4.0) << "exp";
  EXPECT_EQ(zipf_math::log(1.0), 0.0);
  EXPECT_EQ(zipf_math::exp(0.0), 1.0);
}

struct FrequencyCase {
  const char* label;
  uint64_t n;
  double s;
};

void PrintTo(const FrequencyCase& c, std::ostream* os) { *os << c.label; }

class ZipfFrequencies : public testing::TestWithParam<FrequencyCase> {};

// Each of the ten top ranks (and the rest taken together) within five
// standard deviations of its expected count, for ranks drawn by rank(gen).
template <class DrawRank>
void expectTopRanksMatch(const FrequencyCase& c, DrawRank rank, const char* how) {
  double norm = 0;
  for (uint64_t k = 1; k <= c.n; k++) norm += std::pow(static_cast<double>(k), -c.s);
  std::mt19937_64 gen(20261221);
  const int draws = 200000;
  const uint64_t top = std::min<uint64_t>(10, c.n);
  std::vector<int64_t> count(top + 2, 0);
  for (int i = 0; i < draws; i++) {
    uint64_t k = rank(gen);
    ASSERT_GE(k, 1u) << how;
    ASSERT_LE(k, c.n) << how;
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
        << how << ": "
        << (k <= top ? "rank " + std::to_string(k) : std::string("the ranks beyond the top"));
  }
}

TEST_P(ZipfFrequencies, TopRanksMatchTheDistribution) {
  const FrequencyCase& c = GetParam();
  const ZipfSampler sampler(c.n, c.s);
  expectTopRanksMatch(
      c, [&](std::mt19937_64& gen) { return sampler(gen); }, "single rounds");
}

// The workers' stream hands out keys; the scatter's inverse (a table) turns
// them back into ranks.
TEST_P(ZipfFrequencies, TheBatchedStreamMatchesTheDistribution) {
  const FrequencyCase& c = GetParam();
  const ZipfKeys keys(c.n, c.s);
  std::vector<uint64_t> rank_of_key(c.n);
  for (uint64_t rank = 1; rank <= c.n; rank++) rank_of_key[keys.keyOfRank(rank)] = rank;
  ZipfKeyStream stream(keys);
  expectTopRanksMatch(
      c, [&](std::mt19937_64& gen) { return rank_of_key[stream(gen)]; }, "batched stream");
}

const FrequencyCase kFrequencies[] = {
    {"Ten_S2", 10, 2.0},
    {"Thousand_S1", 1000, 1.0},
    {"Thousand_S0_5", 1000, 0.5},
    {"Thousand_S0_7", 1000, 0.7},
    {"HundredThousand_S1_3", 100000, 1.3},
    {"Thousand_NearZero", 1000, 1e-6},
    {"Thousand_Near1", 1000, 1.0 + 1e-5},
    {"Thousand_VeryNear1", 1000, 1.0 - 1e-9},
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

// A batch round lands on the rank of the single round on the same bits, and
// its squeeze accepts only where the single round accepts; the rounds it
// leaves open are decided by the full test as the single round decides them.
// For the loop of each instruction set this processor has.
class ZipfBatch : public testing::TestWithParam<ZipfSampler::BatchIsa> {};

TEST_P(ZipfBatch, ABatchRoundIsTheSingleRoundOnTheSameBits) {
  std::mt19937_64 gen(99);
  for (uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{200}, uint64_t{200000}, kLargestRange}) {
    for (double s : {1e-9, 0.5, 0.7, 1.0 - 1e-9, 1.0, 1.3, 2.0}) {
      const ZipfSampler sampler(n, s);
      int open = 0;
      for (int round = 0; round < 200; round++) {
        uint64_t bits[ZipfSampler::kBatch];
        for (uint64_t& b : bits) b = gen();
        // The far end and the first cell of the hat in every batch.
        bits[0] = 0;
        bits[1] = ~uint64_t{0};
        uint64_t rank[ZipfSampler::kBatch];
        uint64_t squeezed[ZipfSampler::kBatch];
        if (!sampler.roundBatchOn(GetParam(), bits, rank, squeezed)) {
          GTEST_SKIP() << "this processor lacks the instruction set";
        }
        for (int i = 0; i < ZipfSampler::kBatch; i++) {
          uint64_t k = 0;
          const bool accepted = sampler.tryRank(ZipfSampler::unit(bits[i]), k);
          ASSERT_EQ(rank[i], k) << "n " << n << " s " << s << " bits " << bits[i];
          ASSERT_TRUE(squeezed[i] == 0 || squeezed[i] == 1);
          if (squeezed[i]) {
            ASSERT_TRUE(accepted) << "n " << n << " s " << s << " bits " << bits[i];
          } else {
            open++;
            ASSERT_EQ(sampler.fullTest(ZipfSampler::unit(bits[i]), rank[i]), accepted);
          }
        }
      }
      if (n > 2) {
        EXPECT_LT(open, 200 * ZipfSampler::kBatch / 10) << "n " << n << " s " << s;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, ZipfBatch,
                         testing::Values(ZipfSampler::BatchIsa::kAny, ZipfSampler::BatchIsa::kAvx2,
                                         ZipfSampler::BatchIsa::kX86_64_V4),
                         [](const testing::TestParamInfo<ZipfSampler::BatchIsa>& info) {
                           switch (info.param) {
                             case ZipfSampler::BatchIsa::kAny:
                               return std::string("AnyX86_64");
                             case ZipfSampler::BatchIsa::kAvx2:
                               return std::string("Avx2");
                             case ZipfSampler::BatchIsa::kX86_64_V4:
                               return std::string("X86_64_V4");
                           }
                           return std::string("unknown");
                         });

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
