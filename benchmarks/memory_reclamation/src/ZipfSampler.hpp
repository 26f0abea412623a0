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
// (a log and an exp; an exp at s = 1; a few multiplications when 1/(1-s) is
// a small whole number) and, rarely, a second test and another round; the
// expected number of rounds is bounded for every n and s, and nothing is
// tabulated, so a draw is constant-time for any key range.
//
// ZipfKeys turns a rank into a key of [0, range) through the bijection
// key = ((rank - 1) * a) mod range with a coprime to range and near
// range / phi (phi the golden ratio), chosen so that a / range has only small
// partial quotients: neighbouring ranks land about 0.38 or 0.62 of the key
// space apart and any run of consecutive ranks spreads evenly over the keys
// (the three-distance theorem), so the hot keys do not crowd into
// neighbouring buckets of a hash map or one subtree of a search tree. The reduction modulo range uses a precomputed reciprocal
// (one multiplication and at most one correction) instead of a division.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

class ZipfSampler {
 public:
  // n >= 1 ranks, exponent s with 0 < s <= 2.
  ZipfSampler(uint64_t n, double s)
      : n_(n), s_(s), one_minus_s_(1.0 - s),
        inverse_power_(one_minus_s_ != 0.0 ? 1.0 / one_minus_s_ : 0.0),
        integer_power_(integerPower(inverse_power_)), h_integral_x1_(H(1.5) - 1.0),
        h_integral_n_(H(static_cast<double>(n) + 0.5)),
        squeeze_(2.0 - Hinv(H(2.5) - h(2.0))) {}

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
  // the hat) and u01 near 1 gives rank 1. For the tests of the edges.
  bool tryRank(double u01, uint64_t& k) const {
    const double u = h_integral_n_ + u01 * (h_integral_x1_ - h_integral_n_);
    const double x = Hinv(u);
    // x lies in [1/2, n + 1/2] up to rounding; the clamp keeps k in range
    // whatever the rounding did.
    // x + 1/2 is positive, so truncation rounds x to the nearest rank.
    int64_t r = static_cast<int64_t>(x + 0.5);
    if (r < 1) r = 1;
    if (static_cast<uint64_t>(r) > n_) r = static_cast<int64_t>(n_);
    k = static_cast<uint64_t>(r);
    const double rounded = static_cast<double>(r);
    // The squeeze: x within the part of cell k that lies under the bar of
    // every cell accepts without evaluating H again.
    if (rounded - x <= squeeze_) return true;
    return u >= H(rounded + 0.5) - h(rounded);
  }

  // The uniform double of [0, 1) made of the top 53 bits of a draw.
  static double unit(uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

 private:
  // h(x) = x^-s.
  double h(double x) const { return std::exp(-s_ * std::log(x)); }

  // H(x) = (x^(1-s) - 1) / (1-s), the integral of h from 1 to x, written so
  // that it stays exact as s approaches 1 (where it becomes log x).
  double H(double x) const {
    const double lx = std::log(x);
    return expm1OverX(one_minus_s_ * lx) * lx;
  }

  // The inverse of H: x = (1 + (1-s) u)^(1/(1-s)), or exp(u) at s = 1.
  double Hinv(double u) const {
    const double t = one_minus_s_ * u;
    // t > -1 always holds for the u of the hat (H is bounded below by
    // -1/(1-s) for s < 1 and above by 1/(s-1) for s > 1).
    if (integer_power_ > 0) return power(1.0 + t, integer_power_);
    if (integer_power_ < 0) return 1.0 / power(1.0 + t, -integer_power_);
    // Away from 0, log(1 + t) is as exact as log1p and cheaper.
    if (std::fabs(t) > 1e-3) return std::exp(std::log(1.0 + t) * inverse_power_);
    return std::exp(log1pOverX(t) * u);
  }

  // 1/(1-s) when it is a whole number of magnitude up to 1024 (s = 0.5, 0.9,
  // 0.99, 1.5, 2 and the like), else 0. The inversion then raises to that
  // power by squaring, a handful of multiplications instead of a log and an
  // exp; the power differs from 1/(1-s) by the rounding of s alone.
  static int integerPower(double inverse) {
    const double m = std::nearbyint(inverse);
    if (m == 0.0 || std::fabs(m) > 1024.0 || std::fabs(inverse - m) > 1e-12 * std::fabs(m)) {
      return 0;
    }
    return static_cast<int>(m);
  }
  // y^m for m >= 1, by squaring.
  static double power(double y, int m) {
    double result = 1.0;
    while (true) {
      if (m & 1) result *= y;
      m >>= 1;
      if (m == 0) return result;
      y *= y;
    }
  }

  // log(1 + x) / x and (e^x - 1) / x, continuous through x = 0.
  static double log1pOverX(double x) {
    if (std::fabs(x) > 1e-8) return std::log1p(x) / x;
    return 1.0 - x * (0.5 - x * (1.0 / 3.0 - 0.25 * x));
  }
  static double expm1OverX(double x) {
    if (std::fabs(x) > 1e-8) return std::expm1(x) / x;
    return 1.0 + x * 0.5 * (1.0 + x / 3.0 * (1.0 + 0.25 * x));
  }

  uint64_t n_;
  double s_;
  double one_minus_s_;
  double inverse_power_;  // 1/(1-s); 0 at s = 1
  int integer_power_;     // 1/(1-s) when a small whole number, else 0
  double h_integral_x1_;  // H(3/2) - h(1): the first cell holds exactly h(1)
  double h_integral_n_;   // H(n + 1/2)
  double squeeze_;        // 2 - H^-1(H(5/2) - h(2))
};

// Scatters the ranks of a ZipfSampler over the keys 0 .. range-1.
class ZipfKeys {
 public:
  // range >= 1 keys (at most 2^32, so that (rank - 1) * a fits in 64 bits).
  ZipfKeys(uint64_t range, double s)
      : sampler_(range, s), range_(range), mult_(multiplierFor(range)),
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
