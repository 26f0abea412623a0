// Zipfian keys for the object-retire workload.
//
// ZipfSampler draws ranks 1 .. n with P(k) proportional to k^-s (0 < s <= 2)
// by rejection-inversion (Hoermann and Derflinger, "Rejection-inversion to
// generate variates from monotone discrete distributions", 1996). The
// probabilities h(k) = k^-s are covered by the area under the continuous
// hat h(x) = x^-s on [k - 1/2, k + 1/2]; a uniform point u of the hat's
// integral H over [1/2 .. n + 1/2] (with the first cell shrunk to exactly
// h(1)) is inverted, x = H^-1(u), rounded to the rank k, and accepted when it
// falls under the discrete bar of k. Because h is convex, the accepted area
// is almost all of the hat: a draw costs one uniform number, one inversion
// (a log and an exp) and, rarely (1 to 2% of rounds), a second test and
// another round; the expected number of rounds is bounded for every n and s,
// and nothing is tabulated, so a draw is constant-time for any key range.
//
// The log and exp are the sampler's own (ZipfSampler.cpp) rather than libm's:
// they have no branches and no tables, so a round of the sampler for a whole
// batch of uniform numbers is a straight loop that the compiler turns into
// vector instructions (ZipfKeyStream draws keys that way). One draw at a
// time waits on the latency of its dependent log and exp, which is about
// three uniform draws; the draws of a batch run side by side. The error of
// the log and exp is a few units in the last place, which moves the
// boundaries of the cells by less than the rounding of u itself does. ZipfSampler.cpp is compiled
// without contraction into fused multiply-adds, so a batch round gives exactly the rank of the
// single round on the same uniform number, on every processor.
//
// ZipfKeys turns a rank into a key of [0, range) through the bijection
// key = ((rank - 1) * a) mod range with a coprime to range and near
// range / phi (phi the golden ratio), chosen so that a / range has only small
// partial quotients: neighbouring ranks land about 0.38 or 0.62 of the key
// space apart and any run of consecutive ranks spreads evenly over the keys
// (the three-distance theorem), so the hot keys do not crowd into
// neighbouring buckets of a hash map or one subtree of a search tree. The
// reduction modulo range uses a precomputed reciprocal (one multiplication and
// at most one correction) instead of a division.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>

// Natural logarithm and exponential of the sampler (ZipfSampler.cpp).
namespace zipf_math {
// log x for finite normal x > 0, within a few units in the last place.
double log(double x);
// e^x for |x| <= 700, within a few units in the last place.
double exp(double x);
}  // namespace zipf_math

class ZipfSampler {
 public:
  // Rounds decided at once by roundBatch.
  static constexpr int kBatch = 64;

  // n >= 1 ranks, exponent s with 0 < s <= 2.
  ZipfSampler(uint64_t n, double s);

  uint64_t ranks() const { return n_; }
  double exponent() const { return s_; }

  // A rank of 1 .. n; gen is a 64-bit uniform generator (std::mt19937_64).
  template <class Gen>
  uint64_t operator()(Gen& gen) const {
    while (true) {
      uint64_t k = 0;
      if (tryRank(unit(gen()), k)) return k;
    }
  }

  // One round of the sampler on the uniform number u01 in [0, 1): true and
  // the rank in k when the round accepts. u01 = 0 gives rank n (the far end of
  // the hat) and u01 near 1 gives rank 1.
  bool tryRank(double u01, uint64_t& k) const;

  // One round for each of kBatch uniform 64-bit draws: the rank each round
  // lands on and whether the squeeze accepted it (1 or 0). A round the
  // squeeze did not accept is decided by fullTest.
  void roundBatch(const uint64_t* bits, uint64_t* rank, uint64_t* squeezed) const;

  // roundBatch with the loop compiled for one instruction set, whichever the
  // processor would choose; false, and nothing done, if it lacks that set.
  enum class BatchIsa { kAny, kAvx2, kX86_64_V4 };
  bool roundBatchOn(BatchIsa isa, const uint64_t* bits, uint64_t* rank, uint64_t* squeezed) const;

  // The constants of a batch round.
  struct BatchRound;

  // The test of a round outside the squeeze: whether u01 falls under the bar
  // of the rank its inversion rounded to.
  bool fullTest(double u01, uint64_t rank) const;

  // The uniform double of [0, 1) made of the top 52 bits of a draw: those
  // bits under the exponent of 1, less 1. (A conversion of the integer would
  // give one bit more but has no vector instruction before AVX-512.)
  static double unit(uint64_t bits) {
    return std::bit_cast<double>((bits >> 12) | 0x3ff0000000000000ULL) - 1.0;
  }

 private:
  double h(double x) const;
  double H(double x) const;
  double Hinv(double u) const;
  double hatPoint(double u01) const;
  BatchRound batchRound() const;

  uint64_t n_;
  double s_;
  double one_minus_s_;
  double inverse_power_;  // 1/(1-s); 0 at s = 1
  double at_one_;         // 1 at s = 1, else 0
  double h_integral_x1_;  // H(3/2) - h(1): the first cell holds exactly h(1)
  double h_integral_n_;   // H(n + 1/2)
  double squeeze_;        // 2 - H^-1(H(5/2) - h(2))
};
// Scatters the ranks of a ZipfSampler over the keys 0 .. range-1.
class ZipfKeys {
 public:
  // range >= 1 keys (at most 2^32, so that (rank - 1) * a fits in 64 bits).
  ZipfKeys(uint64_t range, double s)
      : sampler_(range, s),
        range_(range),
        mult_(multiplierFor(range)),
        reciprocal_(UINT64_MAX / range) {}

  template <class Gen>
  uint64_t operator()(Gen& gen) const {
    return keyOfRank(sampler_(gen));
  }

  // The key of rank 1 .. range: a bijection of the ranks onto 0 .. range-1.
  uint64_t keyOfRank(uint64_t rank) const { return mod((rank - 1) * mult_); }

  uint64_t multiplier() const { return mult_; }
  const ZipfSampler& sampler() const { return sampler_; }

  // The multiplier of the scatter: among the numbers coprime to range within
  // 256 of range / phi, the one whose ratio a / range has the smallest
  // largest partial quotient in its continued fraction (ties to the one
  // nearest range / phi). Small partial quotients are what keeps every run of
  // consecutive ranks evenly spread; range / phi itself can have a large one
  // (a = 123 for range 200 puts ranks 1 and 14 on neighbouring keys). 1 for
  // ranges 1 and 2.
  static uint64_t multiplierFor(uint64_t range) {
    const uint64_t centre = static_cast<uint64_t>(static_cast<double>(range) * 0.6180339887498949);
    const uint64_t lo = centre > 256 ? centre - 256 : 1;
    const uint64_t hi = std::min(centre + 256, range > 1 ? range - 1 : 1);
    uint64_t best = 1;
    uint64_t best_quotient = UINT64_MAX;
    uint64_t best_distance = UINT64_MAX;
    for (uint64_t a = lo; a <= hi; a++) {
      if (std::gcd(a, range) != 1) continue;
      const uint64_t q = largestPartialQuotient(a, range);
      const uint64_t d = a > centre ? a - centre : centre - a;
      if (q < best_quotient || (q == best_quotient && d < best_distance)) {
        best = a;
        best_quotient = q;
        best_distance = d;
      }
    }
    return best;
  }

  // The largest partial quotient of the continued fraction of a / b (a < b),
  // by Euclid's algorithm.
  static uint64_t largestPartialQuotient(uint64_t a, uint64_t b) {
    uint64_t largest = 0;
    while (a != 0) {
      largest = std::max(largest, b / a);
      const uint64_t r = b % a;
      b = a;
      a = r;
    }
    return largest;
  }

 private:
  // x mod range for x < 2^64 by Barrett reduction. With m = floor((2^64-1) /
  // range), q = floor(x m / 2^64) is floor(x / range) or one less (x m / 2^64
  // is at most x / range and more than x / range - 1), so one subtraction
  // finishes it.
  uint64_t mod(uint64_t x) const {
    const uint64_t q =
        static_cast<uint64_t>((static_cast<unsigned __int128>(x) * reciprocal_) >> 64);
    uint64_t r = x - q * range_;
    if (r >= range_) r -= range_;
    return r;
  }

  ZipfSampler sampler_;
  uint64_t range_;
  uint64_t mult_;
  uint64_t reciprocal_;
};

// A worker's source of keys: draws ZipfSampler::kBatch uniform numbers at a
// time, decides their rounds together and hands out the keys of the rounds
// that accept, one by one. A round the squeeze leaves open takes the full
// test; a rejected round is dropped, as rejection sampling drops it, so every
// key handed out is an independent draw of the distribution.
class ZipfKeyStream {
 public:
  explicit ZipfKeyStream(const ZipfKeys& keys) : keys_(keys) {}

  template <class Gen>
  uint64_t operator()(Gen& gen) {
    // A batch without an accepted round is possible, if most unlikely.
    while (next_ == count_) refill(gen);
    return buffer_[next_++];
  }

 private:
  template <class Gen>
  void refill(Gen& gen) {
    const ZipfSampler& sampler = keys_.sampler();
    uint64_t bits[ZipfSampler::kBatch];
    for (uint64_t& b : bits) b = gen();
    uint64_t rank[ZipfSampler::kBatch];
    uint64_t squeezed[ZipfSampler::kBatch];
    sampler.roundBatch(bits, rank, squeezed);
    int count = 0;
    for (int i = 0; i < ZipfSampler::kBatch; i++) {
      if (squeezed[i] || sampler.fullTest(ZipfSampler::unit(bits[i]), rank[i])) {
        buffer_[count++] = keys_.keyOfRank(rank[i]);
      }
    }
    count_ = count;
    next_ = 0;
  }

  ZipfKeys keys_;
  uint64_t buffer_[ZipfSampler::kBatch];
  int count_ = 0;
  int next_ = 0;
};
