// The arithmetic of the Zipfian sampler. This file is compiled without
// contraction into fused multiply-adds, so that the vector loops of the batch
// round and the scalar round compute the same rank from the same bits.
#include "ZipfSampler.hpp"

#include <bit>
#include <cmath>

namespace zipf_math {
namespace {

constexpr double kLn2Hi = 0x1.62e42fee00000p-1;   // ln 2 to 32 bits: k * kLn2Hi is exact
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;  // ln 2 - kLn2Hi
constexpr double kLog2e = 0x1.71547652b82fep0;
constexpr uint64_t kShiftBits = 0x4338000000000000ULL;  // the bits of 1.5 * 2^52
constexpr double kShift = 0x1.8p52;

// Both functions are written so that a loop of them vectorises: 64-bit
// integer work only in additions, logical shifts and masks (SSE2 and AVX2 have
// no arithmetic 64-bit shift and no conversion between 64-bit integers and
// doubles), no tables (no gather), no branches. The polynomials are evaluated
// in Estrin's scheme (pairs, then pairs of pairs), a tree about a third as
// deep as Horner's chain.

// The e of x = 2^e m with m in [sqrt(1/2), sqrt(2)), from the bits of x
// (finite, normal, > 0), as a 64-bit two's complement number: subtracting the
// bits of sqrt(1/2) leaves e in the exponent field as a 12-bit two's
// complement number, which the xor and subtraction sign-extend.
inline uint64_t exponentOfSplit(uint64_t bits) {
  constexpr uint64_t kSqrtHalfBits = 0x3fe6a09e667f3bcdULL;
  const uint64_t field = (bits - kSqrtHalfBits) >> 52;
  return (field ^ 0x800) - 0x800;
}

// Taking e back out of x's exponent leaves m. e becomes a double by the same
// trick as in exp: added to the bits of 1.5 * 2^52 it is the low part of that
// number's significand. Then log m = 2 atanh(f) with f = (m-1)/(m+1),
// |f| < 0.1716, by the odd series of atanh to f^21, whose remainder is below
// f^22 / 23 < 1e-18 of the result.
inline double logInline(double x) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const uint64_t e = exponentOfSplit(bits);
  const double m = std::bit_cast<double>(bits - (e << 52));
  const double ed = std::bit_cast<double>(e + kShiftBits) - kShift;
  const double f = (m - 1.0) / (m + 1.0);  // m - 1 is exact (Sterbenz)
  const double z = f * f;
  const double z2 = z * z;
  const double z4 = z2 * z2;
  // atanh(f) / f = sum of z^i / (2i + 1) for i = 0 .. 10
  const double p01 = 1.0 + z * (1.0 / 3);
  const double p23 = 1.0 / 5 + z * (1.0 / 7);
  const double p45 = 1.0 / 9 + z * (1.0 / 11);
  const double p67 = 1.0 / 13 + z * (1.0 / 15);
  const double p89 = 1.0 / 17 + z * (1.0 / 19);
  const double p10 = 1.0 / 21;
  const double series = (p01 + z2 * p23) + z4 * ((p45 + z2 * p67) + z4 * (p89 + z2 * p10));
  return ed * kLn2Hi + (ed * kLn2Lo + 2.0 * f * series);
}

// 2^-e for the e of x = 2^e m above.
inline double inversePowerOfTwo(double x) {
  return std::bit_cast<double>((1023 - exponentOfSplit(std::bit_cast<uint64_t>(x))) << 52);
}

// x = k ln 2 + r with k the nearest integer to x / ln 2 and |r| <= ln(2) / 2:
// adding 1.5 * 2^52 rounds x / ln 2 to an integer and leaves it in the low
// bits of the sum, and r is taken off in two parts (Cody and Waite) so that it
// stays exact. e^r by its Taylor series to r^13 (remainder below
// r^14 / 14! < 5e-18); 2^k goes straight into the exponent field.
inline double expInline(double x) {
  const double shifted = x * kLog2e + kShift;
  const uint64_t k = std::bit_cast<uint64_t>(shifted) - kShiftBits;
  const double kd = shifted - kShift;
  const double r = (x - kd * kLn2Hi) - kd * kLn2Lo;
  const double r2 = r * r;
  const double r4 = r2 * r2;
  const double r8 = r4 * r4;
  // sum of r^i / i! for i = 0 .. 13
  const double q01 = 1.0 + r;
  const double q23 = 1.0 / 2 + r * (1.0 / 6);
  const double q45 = 1.0 / 24 + r * (1.0 / 120);
  const double q67 = 1.0 / 720 + r * (1.0 / 5040);
  const double q89 = 1.0 / 40320 + r * (1.0 / 362880);
  const double qab = 1.0 / 3628800 + r * (1.0 / 39916800);
  const double qcd = 1.0 / 479001600 + r * (1.0 / 6227020800);
  const double poly =
      ((q01 + r2 * q23) + r4 * (q45 + r2 * q67)) + r8 * ((q89 + r2 * qab) + r4 * qcd);
  return poly * std::bit_cast<double>((k + 1023) << 52);
}

}  // namespace

double log(double x) { return logInline(x); }
double exp(double x) { return expInline(x); }

}  // namespace zipf_math

namespace {

// (e^x - 1) / x, continuous through x = 0: by its series to x^15 (remainder
// below x^16 / 17! < 5e-20) for |x| <= 1/2, where e^x - 1 would cancel, and
// from e^x elsewhere (a few ulp there).
double expm1OverX(double x) {
  if (std::fabs(x) > 0.5) return (zipf_math::exp(x) - 1.0) / x;
  double sum = 1.0 / 20922789888000.0;  // 1 / 16!
  double factorial = 20922789888000.0;
  for (int i = 15; i >= 1; i--) {
    factorial /= (i + 1);  // i! exactly: every i! up to 16! is a double
    sum = 1.0 / factorial + x * sum;
  }
  return sum;
}

// log(1 + t) for t > -1, exact to about an ulp also where t is small: 1 + t
// rounds away digits of t, and the sum's error c (recovered exactly by
// Knuth's two-sum) comes back as c / (1 + t), approximated by c 2^-e with 2^e
// the power of two of 1 + t that the log splits off. The approximation is off
// by the factor m in [0.7, 1.42] of that split, and c is at most half an ulp
// of 1 + t, so the correction is off by less than half an ulp of the result
// (and by next to nothing near t = 0, where m is 1 + t).
inline double log1pInline(double t) {
  const double y = 1.0 + t;
  const double t_part = y - 1.0;
  const double lost = (1.0 - (y - t_part)) + (t - t_part);
  return zipf_math::logInline(y) + lost * zipf_math::inversePowerOfTwo(y);
}

// The inversion x = H^-1(u) = (1 + (1-s) u)^(1/(1-s)), or e^u at s = 1, as
// e^w with w = log(1 + t) / (1-s), t = (1-s) u, or w = u at s = 1. One
// expression covers both without a branch: at s = 1, t and the power are 0
// and at_one is 1; elsewhere at_one is 0. t > -1 always holds for the u of the
// hat (H is bounded below by -1/(1-s) for s < 1 and above by 1/(s-1) for
// s > 1).
inline double inversion(double u, double one_minus_s, double inverse_power, double at_one) {
  const double t = one_minus_s * u;
  return zipf_math::expInline(log1pInline(t) * inverse_power + at_one * u);
}

// The rank nearest x, kept in 1 .. n whatever rounding did to x (x lies in
// [1/2, n + 1/2] up to rounding). Adding and subtracting 2^52 rounds a
// non-negative x below 2^52 to the nearest integer.
inline double nearestRank(double x, double n) {
  double r = (x + 0x1.0p52) - 0x1.0p52;
  r = r < 1.0 ? 1.0 : r;
  return r > n ? n : r;
}

}  // namespace

ZipfSampler::ZipfSampler(uint64_t n, double s)
    : n_(n),
      s_(s),
      one_minus_s_(1.0 - s),
      inverse_power_(one_minus_s_ != 0.0 ? 1.0 / one_minus_s_ : 0.0),
      at_one_(one_minus_s_ != 0.0 ? 0.0 : 1.0) {
  h_integral_x1_ = H(1.5) - 1.0;
  h_integral_n_ = H(static_cast<double>(n) + 0.5);
  squeeze_ = 2.0 - Hinv(H(2.5) - h(2.0));
}

// h(x) = x^-s.
double ZipfSampler::h(double x) const { return zipf_math::exp(-s_ * zipf_math::log(x)); }

// H(x) = (x^(1-s) - 1) / (1-s), the integral of h from 1 to x, written so that
// it stays exact as s approaches 1 (where it becomes log x).
double ZipfSampler::H(double x) const {
  const double lx = zipf_math::log(x);
  return expm1OverX(one_minus_s_ * lx) * lx;
}

double ZipfSampler::Hinv(double u) const {
  return inversion(u, one_minus_s_, inverse_power_, at_one_);
}

// The point of the hat's integral for the uniform number u01; the batch
// round computes it the same way, from base and span.
double ZipfSampler::hatPoint(double u01) const {
  return h_integral_n_ + u01 * (h_integral_x1_ - h_integral_n_);
}

bool ZipfSampler::tryRank(double u01, uint64_t& k) const {
  const double x = Hinv(hatPoint(u01));
  const double rank = nearestRank(x, static_cast<double>(n_));
  k = static_cast<uint64_t>(rank);
  // The squeeze: x within the part of cell k that lies under the bar of
  // every cell accepts without evaluating H again.
  if (rank - x <= squeeze_) return true;
  return fullTest(u01, k);
}

bool ZipfSampler::fullTest(double u01, uint64_t rank) const {
  const double k = static_cast<double>(rank);
  return hatPoint(u01) >= H(k + 0.5) - h(k);
}

// What a batch round needs of its sampler, by value: the loop then reads no
// member through a pointer the stores could alias.
struct ZipfSampler::BatchRound {
  double base;  // H(n + 1/2)
  double span;  // H(3/2) - h(1) - H(n + 1/2)
  double one_minus_s;
  double inverse_power;
  double at_one;
  double n;
  double squeeze;
};

namespace {

using BatchRound = ZipfSampler::BatchRound;

// The same round as tryRank up to its squeeze, for a batch.
__attribute__((always_inline)) inline void roundBatchLoop(const BatchRound c,
                                                          const uint64_t* __restrict bits,
                                                          uint64_t* __restrict rank,
                                                          uint64_t* __restrict squeezed) {
  for (int i = 0; i < ZipfSampler::kBatch; i++) {
    const double u = c.base + ZipfSampler::unit(bits[i]) * c.span;
    const double x = inversion(u, c.one_minus_s, c.inverse_power, c.at_one);
    const double r = nearestRank(x, c.n);
    // r is a whole number below 2^52: added to 2^52 it is the significand.
    rank[i] = std::bit_cast<uint64_t>(r + 0x1.0p52) - 0x4330000000000000ULL;
    squeezed[i] = r - x <= c.squeeze ? 1 : 0;
  }
}

// The loop compiled for AVX-512 (x86-64-v4, eight lanes at once), for AVX2
// (four) and for any x86-64 (one after the other: the compiler finds no SSE2
// form of the 64-bit integer steps).
using RoundBatchFn = void (*)(BatchRound, const uint64_t*, uint64_t*, uint64_t*);

__attribute__((target("arch=x86-64-v4"))) void roundBatchV4(const BatchRound c,
                                                            const uint64_t* bits, uint64_t* rank,
                                                            uint64_t* squeezed) {
  roundBatchLoop(c, bits, rank, squeezed);
}
__attribute__((target("avx2"))) void roundBatchAvx2(const BatchRound c, const uint64_t* bits,
                                                    uint64_t* rank, uint64_t* squeezed) {
  roundBatchLoop(c, bits, rank, squeezed);
}
void roundBatchAny(const BatchRound c, const uint64_t* bits, uint64_t* rank, uint64_t* squeezed) {
  roundBatchLoop(c, bits, rank, squeezed);
}

// The loop for one instruction set, or null if this processor lacks it.
RoundBatchFn loopFor(ZipfSampler::BatchIsa isa) {
  __builtin_cpu_init();
  switch (isa) {
    case ZipfSampler::BatchIsa::kX86_64_V4:
      return __builtin_cpu_supports("x86-64-v4") ? roundBatchV4 : nullptr;
    case ZipfSampler::BatchIsa::kAvx2:
      return __builtin_cpu_supports("avx2") ? roundBatchAvx2 : nullptr;
    case ZipfSampler::BatchIsa::kAny:
      return roundBatchAny;
  }
  return nullptr;
}

// The best loop for this processor. Chosen on first use rather than by an
// ifunc at load time: a resolver runs before the sanitizers' runtimes are up,
// and under ThreadSanitizer an instrumented one crashes.
RoundBatchFn chooseRoundBatch() {
  for (auto isa : {ZipfSampler::BatchIsa::kX86_64_V4, ZipfSampler::BatchIsa::kAvx2}) {
    if (RoundBatchFn loop = loopFor(isa)) return loop;
  }
  return roundBatchAny;
}

}  // namespace

BatchRound ZipfSampler::batchRound() const {
  return BatchRound{h_integral_n_, h_integral_x1_ - h_integral_n_, one_minus_s_, inverse_power_,
                    at_one_,       static_cast<double>(n_),        squeeze_};
}

void ZipfSampler::roundBatch(const uint64_t* bits, uint64_t* rank, uint64_t* squeezed) const {
  static const RoundBatchFn round = chooseRoundBatch();
  round(batchRound(), bits, rank, squeezed);
}

bool ZipfSampler::roundBatchOn(BatchIsa isa, const uint64_t* bits, uint64_t* rank,
                               uint64_t* squeezed) const {
  const RoundBatchFn loop = loopFor(isa);
  if (loop == nullptr) return false;
  loop(batchRound(), bits, rank, squeezed);
  return true;
}
