// Decimal rounding of doubles.
//
// The conversion to decimal is defined by steps. The exact value m * 2^e of a
// double is followed in an unsigned word w kept below 2^96, the value being
// w * 10^p10 * 5^p5: powers of two are traded for factors of 5 and 10 one at
// a time, and where w would outgrow 96 bits a low bit (or a factor 5) is
// dropped, so the word always holds the leading ~28 digits. The decimal is
// then shortened one digit at a time, half-up on each digit removed, until it
// has at most 28 fractional digits and, when it has any, a coefficient below
// 2^52. This leaves at most about sixteen significant digits, which is what
// makes the double nearest to 2.675 read as exactly 2.675 before the rounding
// by rule. The result must be exactly that of the steps, which decide every
// far-off carry.
//
// Following the steps costs a hundred or more dependent 128-bit operations,
// so most doubles take a shortcut whose answer is provably the same:
//
//  - Below 9e-29 the decimal is zero: the digit at 10^-29 ends at most 9, so
//    the drop to 28 places meets a zero word first.
//  - Integers below 2^95 are exact, at scale 0; above 2^96 the steps fail.
//  - Otherwise (about 2e-28 <= |x| < 2^52) the steps end at the largest scale
//    S <= 28 whose coefficient is below 2^52. Dropping K digits half-up one at
//    a time is floor(w / 10^K + 0.55...5) with K fives, and w / 10^K falls
//    short of y = x * 10^S by less than 2^-34: each bit lost while following
//    the value lost under 1/F of it (w > F = 2^96 / 5 whenever a bit is
//    lost), at most 146 times. y itself is exact: m * 5^S fits in 128 bits.
//    So with y = I + phi, the coefficient is I when phi < 4/9 and I + 1 when
//    phi >= 4/9 + 10^-9 (whatever K is: for K < 9 the drops work on whole
//    digits and the loss is too small to cross one). In the band between,
//    and at the edges of the choice of S, the shortcut declines and the
//    steps are followed.
//
// round goes further for the usual magnitudes and up to four places: it
// rounds x itself where the decimal cannot lie across the point at which the
// method changes its mind (the direct path, below).
//
// Every step is integer arithmetic except the last conversion back, whose
// double operations are fixed so that results of up to fifteen significant
// digits come out as the double nearest to their decimal text.
#include "core/rounding.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace vaskel {

namespace {

using u128 = Uint128;

constexpr u128 kTwo96 = u128{1} << 96;
constexpr u128 kTwo95 = u128{1} << 95;
constexpr u128 kTwo52 = u128{1} << 52;
constexpr int kMaxScale = 28;

template <class U, std::size_t N>
constexpr std::array<U, N> powers(unsigned base) {
  std::array<U, N> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < N; ++i) p[i] = p[i - 1] * base;
  return p;
}

constexpr auto kPow10 = powers<u128, kMaxScale + 1>(10);
constexpr auto kPow10x64 = powers<std::uint64_t, 20>(10);  // up to 10^19
constexpr auto kPow5 = powers<u128, 42>(5);                // 5^41 < 2^96 < 5^42

// kFivesFit[j]: the largest w with w * 5^j below 2^96.
constexpr auto kFivesFit = [] {
  std::array<u128, kPow5.size()> a{};
  for (std::size_t j = 0; j < a.size(); ++j) a[j] = (kTwo96 - 1) / kPow5[j];
  return a;
}();

// Dropping one digit half-up is w -> floor((w + 5) / 10); k drops in a row
// compose to floor((w + 55...5) / 10^k) with k fives, because
// floor(floor(a / 10) / 10^j) = floor(a / 10^(j+1)).
constexpr auto kFives = [] {
  std::array<u128, 16> a{};
  for (std::size_t k = 1; k < a.size(); ++k) a[k] = a[k - 1] * 10 + 5;
  return a;
}();

// kBelow52[k]: the smallest w that k half-up drops do not bring below 2^52.
// From 2^96 at most 14 drops are needed.
constexpr auto kBelow52 = [] {
  std::array<u128, kFives.size()> a{};
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = kTwo52 * kPow10[k] - kFives[k];
  return a;
}();

// 10^s as the conversion back uses it: the integer rounded to a double, and
// 10.0 raised to s by binary powering (exact up to 10^22, then it drifts from
// the rounded integer, which is why results with more fractional digits than
// that may miss the nearest double).
constexpr auto kPow10Rounded = [] {
  std::array<double, kMaxScale + 1> a{};
  for (std::size_t s = 0; s < a.size(); ++s) a[s] = static_cast<double>(kPow10[s]);
  return a;
}();
constexpr auto kPow10Powered = [] {
  std::array<double, kMaxScale + 1> a{};
  for (std::uint32_t s = 0; s < a.size(); ++s) {
    double result = 1.0;
    double factor = 10.0;
    for (std::uint32_t bits = s; bits != 0; bits >>= 1) {
      if ((bits & 1) != 0) result *= factor;
      factor *= factor;
    }
    a[s] = result;
  }
  return a;
}();

struct DivMod {
  u128 quotient;
  std::uint64_t remainder;
};

// w / d and w % d for w below 2^96 and d below 2^32, in two 64-bit
// divisions (a 128-bit division calls a slow library routine).
constexpr DivMod divmod_small(u128 w, std::uint32_t d) {
  const auto high = static_cast<std::uint64_t>(w >> 32);  // below 2^64
  const std::uint64_t rest = ((high % d) << 32) | static_cast<std::uint32_t>(w);
  return {(u128{high / d} << 32) | (rest / d), rest % d};
}

// w / 10^k and w % 10^k for w below 2^96, 10^9 at a time: floor(floor(a / b)
// / c) = floor(a / (b c)).
constexpr DivMod divmod_pow10(u128 w, std::uint32_t k) {
  u128 q = w;
  for (std::uint32_t left = k; left != 0;) {
    const std::uint32_t step = std::min<std::uint32_t>(left, 9);
    q = divmod_small(q, static_cast<std::uint32_t>(kPow10x64[step])).quotient;
    left -= step;
  }
  return {q, static_cast<std::uint64_t>(w - q * kPow10[k])};  // the remainder is below 10^k <= 2^64 for k <= 19
}

int countr_zero(u128 w) {
  const auto lo = static_cast<std::uint64_t>(w);
  return lo != 0 ? std::countr_zero(lo) : 64 + std::countr_zero(static_cast<std::uint64_t>(w >> 64));
}

// ---------------------------------------------------------------------------
// The steps themselves, for the doubles the shortcut leaves.

std::optional<Decimal> from_double_by_steps(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const bool negative = (bits >> 63) != 0;
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0 && fraction == 0) return Decimal{negative, 0, 0};

  u128 w;
  int e;
  if (biased == 0) {  // subnormal: no hidden bit
    w = fraction;
    e = -1074;
  } else {
    w = fraction | (std::uint64_t{1} << 52);
    e = biased - 1075;
  }
  int p5 = -e;
  int p10 = e;

  // Turn each 2^-1 into 10^-1 * 5: halve when that is exact, else take the 5
  // into w while it fits, else halve anyway and lose the low bit.
  if (p5 > 0) {
    // The start, while w is short: its trailing zeros go at once, then an odd
    // w takes as many fives as fit (w stays odd meanwhile).
    const int zeros = std::min(p5, countr_zero(w));
    w >>= zeros;
    p10 += zeros;
    p5 -= zeros;
    if (p5 > 0) {
      int j = 0;
      while (j < p5 && j + 1 < static_cast<int>(kPow5.size()) && w <= kFivesFit[j + 1]) ++j;
      w *= kPow5[static_cast<std::size_t>(j)];
      p5 -= j;
    }
  }
  // Then w stays near 2^96 and the choice is made one step at a time.
  for (; p5 > 0; --p5) {
    const u128 w5 = w * 5;
    const bool take_five = ((static_cast<unsigned>(w) & 1u) & static_cast<unsigned>(w5 < kTwo96)) != 0;
    w = take_five ? w5 : w >> 1;
    p10 += take_five ? 0 : 1;
  }
  // Turn each 2^1 into 10 / 5: double while there is room, else divide by 5.
  for (; p5 < 0; ++p5) {
    if (w < kTwo95) {
      w <<= 1;
      --p10;
    } else {
      w = divmod_small(w, 5).quotient;
    }
  }
  for (; p10 > 0; --p10) {
    w *= 10;
    if (w >= kTwo96) return std::nullopt;
  }
  // Zero is tested before the carry: a value that vanishes stays zero even
  // when its last digit dropped was 5 or more.
  while (p10 < -kMaxScale) {
    const DivMod d = divmod_small(w, 10);
    w = d.quotient;
    ++p10;
    if (w == 0) {
      p10 = 0;
    } else if (d.remainder >= 5) {
      ++w;
    }
  }
  // Half-up drops until w is below 2^52 or no fraction is left. A carry can
  // lift w back to 2^52, which the thresholds include.
  if (p10 < 0 && w >= kTwo52) {
    std::size_t k = 1;
    while (w >= kBelow52[k]) ++k;
    k = std::min(k, static_cast<std::size_t>(-p10));
    // The first drop on its own keeps the sum below 2^96.
    const DivMod first = divmod_small(w, 10);
    w = divmod_pow10(first.quotient + (first.remainder >= 5 ? 1 : 0) + kFives[k - 1],
                     static_cast<std::uint32_t>(k - 1))
            .quotient;
    p10 += static_cast<int>(k);
  }
  if (p10 == 0) return Decimal{negative, w, 0};
  // A fraction is left, so w is below 2^52.
  auto c = static_cast<std::uint64_t>(w);
  while (p10 < 0 && c % 10 == 0) {
    c /= 10;
    ++p10;
  }
  return Decimal{negative, c, static_cast<std::uint32_t>(-p10)};
}

// ---------------------------------------------------------------------------
// The shortcut.

// 4/9 in 64-bit fixed point, rounded down, and the top of the band above it
// where the shortcut cannot tell I from I + 1: 4/9 + 10^-9 * 5/9 (the least
// that K >= 9 half-up drops add beyond 4/9) + the largest loss, each rounded up.
constexpr std::uint64_t kFourNinths = static_cast<std::uint64_t>((u128{4} << 64) / 9);
constexpr int kMaxShortcutP5 = 146;  // -e for the smallest double taken, 9e-29
constexpr std::uint64_t kMaxLoss = std::uint64_t{1} << 30;
static_assert((u128{kMaxShortcutP5} << 116) / kFivesFit[1] < kMaxLoss,
              "at most 146 lost bits, each under 2^52 / F in y's units, stay below kMaxLoss / 2^64");
constexpr std::uint64_t kBandTop =
    kFourNinths + 1 + static_cast<std::uint64_t>((u128{5} << 64) / 9'000'000'000) + 1 + kMaxLoss;

// |x| >= 9e-29 in bits; below it the decimal is zero. The double nearest to
// 9e-29 lies above it, which only makes the test stricter.
constexpr std::uint64_t kZeroBelow = std::bit_cast<std::uint64_t>(9e-29);
static_assert(kZeroBelow > (std::uint64_t{1} << 52), "9e-29 is a normal double");

constexpr std::uint64_t kTwo96Bits = std::bit_cast<std::uint64_t>(0x1p96);

// The smallest I at scale S < 28 for which 10 I reaches 2^52 with room to spare.
constexpr std::uint64_t kLeadAtLeast = ((std::uint64_t{1} << 52) + 1 + 9) / 10;

// An unnormalised short decimal: value c / 10^scale, c below 2^52 + 1.
struct Short {
  std::uint64_t coefficient;
  std::uint32_t scale;
};

// For a normal double of magnitude 9e-29 <= |x| < 2^52 given by its
// magnitude bits: the coefficient and scale at which the steps stop, before
// trailing zeros are taken off. False when the shortcut cannot decide.
bool fraction_by_shortcut(std::uint64_t magnitude, Short& out) {
  const int exponent = static_cast<int>(magnitude >> 52) - 1023;  // |x| in [2^exponent, 2^(exponent+1))
  const std::uint64_t m = (magnitude & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int n = 52 - exponent;  // x = m / 2^n, 1 <= n <= 146
  // The largest s with 2^exponent * 10^s below 2^52 is floor(n log10 2); the
  // last step up may still overshoot for this x.
  const int most = (n * 78913) >> 18;
  int scale = std::min(most, kMaxScale);
  u128 p = u128{m} * kPow5[static_cast<std::size_t>(scale)];  // y = p / 2^(n - scale)
  int shift = n - scale;
  u128 integral = p >> shift;
  if (integral >= kTwo52) {
    --scale;
    p = u128{m} * kPow5[static_cast<std::size_t>(scale)];
    ++shift;
    integral = p >> shift;
  }
  const auto i = static_cast<std::uint64_t>(integral);
  const auto phi = static_cast<std::uint64_t>((p << (128 - shift)) >> 64);  // fraction, rounded down
  std::uint64_t c;
  if (phi < kFourNinths) {
    c = i;
  } else if (phi >= kBandTop) {
    c = i + 1;
  } else {
    return false;
  }
  // This scale must stop the drops (a carry can reach 2^52), and one more
  // place must not: its coefficient must be 2^52 or more, beyond doubt. At
  // 28 places, the value must be far enough from 10^-28 for the zero test
  // of the forced drops not to matter.
  if (scale > 0 && c >= (std::uint64_t{1} << 52)) return false;
  if (scale < kMaxScale ? i < kLeadAtLeast : i < 2) return false;
  out = {c, static_cast<std::uint32_t>(scale)};
  return true;
}

// Trailing zeros off, as long as a fraction is left; at most 15 of them, as
// c is below 2^52 + 1. Constant divisors, so no division instruction.
template <std::uint32_t K>
void strip_by(Short& d) {
  constexpr std::uint64_t p = kPow10x64[K];
  if (d.scale >= K && d.coefficient % p == 0) {
    d.coefficient /= p;
    d.scale -= K;
  }
}

Short strip(Short d) {
  strip_by<8>(d);
  strip_by<4>(d);
  strip_by<2>(d);
  strip_by<1>(d);
  return d;
}

// floor(c / 10^k) for c below 2^53 as a multiplication: with l = ceil(log2
// 10^k) and m = ceil(2^(53 + l) / 10^k), m 10^k exceeds 2^(53 + l) by less
// than 2^l, which makes floor(c m / 2^(53 + l)) exact (Granlund and
// Montgomery). m is below 2^54.
struct Reciprocal {
  std::uint64_t multiplier;
  int shift;
};
constexpr auto kReciprocal10 = [] {
  std::array<Reciprocal, 20> a{};
  for (std::size_t k = 1; k < a.size(); ++k) {
    int l = 0;
    while ((u128{1} << l) < kPow10[k]) ++l;
    const u128 two = u128{1} << (53 + l);
    a[k] = {static_cast<std::uint64_t>((two + kPow10[k] - 1) / kPow10[k]), 53 + l};
  }
  return a;
}();

std::uint64_t divide_pow10(std::uint64_t c, std::uint32_t k) {
  const Reciprocal r = kReciprocal10[k];
  return static_cast<std::uint64_t>((u128{c} * r.multiplier) >> r.shift);
}

// Up to this coefficient, with 10^scale exact (scale <= 22), the operations
// of the conversion back end in c / 10^scale rounded once: f = F / P, v = i + f
// and v * p each round by at most a unit of 2^-53, so v * p is within
// F 2^-53 + c 2^-52 (under 0.376) of the integer c and rounds to it.
constexpr std::uint64_t kOneDivisionUpTo = std::uint64_t{1} << 50;

// Decimal to double for a coefficient below 2^64, with the operations of the
// general case below.
double short_to_double(bool negative, std::uint64_t c, std::uint32_t scale) {
  if (scale == 0) {
    const auto v = static_cast<double>(c);
    return negative && c != 0 ? -v : v;
  }
  if (scale <= 22 && c <= kOneDivisionUpTo) {
    const double v = static_cast<double>(c) / kPow10Rounded[scale];
    return negative ? -v : v;
  }
  double i = 0.0;
  double f;
  if (scale <= 19) {
    const std::uint64_t p = kPow10x64[scale];
    i = static_cast<double>(c / p);
    f = static_cast<double>(c % p) / kPow10Rounded[scale];
  } else {
    f = static_cast<double>(c) / kPow10Rounded[scale];
  }
  if (f == 0) return negative ? -i : i;
  const double p = kPow10Powered[scale];
  // v * p is not negative: round half away from zero by hand, std::round
  // being a library call on the baseline instruction set.
  double a = (i + f) * p;
  if (a < 0x1p52) {
    const double whole = static_cast<double>(static_cast<std::int64_t>(a));
    a = a - whole >= 0.5 ? whole + 1.0 : whole;
  }
  const double v = a / p;
  return negative ? -v : v;
}


// ---------------------------------------------------------------------------
// The direct path: x itself is rounded, for the usual magnitudes and places.
//
// Take |x| = m / 2^n (m below 2^53), d <= 4 places, t = |x| 10^d below 2^47,
// and n - d between 1 and 63, so that |x| >= 2^-15. Then the decimal D of the
// steps is within 2^-49 |x| of |x|. If no digit is dropped, D is x: no bit
// was lost either, as a lost bit leaves a word above 2^92 that must then be
// shortened. Otherwise the last drop left a scale S + 1 whose coefficient,
// at most x 10^(S + 1) + 0.56, was 2^52 or more (the forced drops to 28
// places end far above 2^52 at these sizes), so 10^-S < 10 |x| / (2^52 - 1),
// and D is within 0.56 10^-S of the value followed, itself within 2^-86 |x|
// of |x|: 5.6 2^-52 |x| in all.
//
// So D 10^d lies in (t - e, t + e) with e = 2^-49 t, and rounding by the
// method gives the integer it gives for t, unless that interval holds an
// integer (UP, DOWN) or a half (HALF_UP): the point c nearest to t.
//
// Near c, let H = floor(n log10 2) and z = (t - c) 10^(H - d); H > d, as
// 10^(d + 1) = 10 t / |x| < 2^51 / 2^(52 - n). The steps stop at a scale
// S <= H: the coefficient there is below 2^52, so x 10^S < 2^52 + 0.6 and
// 10^S < 2^n + 2^(n - 52) <= 10^(H + 1) (10^(H + 1) - 2^n is a multiple of
// 2^(H + 1)). If no digit is dropped, x 10^H and c 10^(H - d) are integers,
// so |z| < 2/5 means z = 0 and D 10^d = t = c. If digits are dropped, S > d
// as well, since a coefficient of 2^52 or more at S + 1 places needs
// S + 1 > d + 1 when 10 t is below 2^51. When |z| < 2/5, the value followed
// at S is within 2/5 + 2^-30 of the integer c 10^(S - d), and half-up drops
// ending at S give floor(w / 10^K + 0.55..5), which is that integer for any
// w / 10^K within -0.55..5 and +0.44..45 of it: D 10^d is c again.
// Otherwise the direct path declines.
//
// The result q / 10^d, q below 2^50, then comes back as short_to_double
// gives it: the nearest double, by one division.

constexpr std::uint32_t kDirectDigits = 4;
constexpr std::uint64_t kDirectBelow = std::uint64_t{1} << 47;
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
static_assert(((std::uint64_t{1} << 53) - 1) * static_cast<std::uint64_t>(kPow5[kDirectDigits]) < kHalf,
              "m 5^d stays below 2^63");
static_assert(kDirectBelow <= kOneDivisionUpTo / 2, "q comes back by one division");

// floor(n log10 2) for 1 <= n <= 67, checked against the powers of ten.
constexpr int floor_log10_pow2(int n) { return (n * 78913) >> 18; }
static_assert([] {
  for (int n = 1; n <= 67; ++n) {
    const auto h = static_cast<std::size_t>(floor_log10_pow2(n));
    if (kPow10[h] > (u128{1} << n) || (u128{1} << n) >= kPow10[h + 1]) return false;
  }
  return true;
}());

// Near the point c = twice_c / 2: whether |z| < 2/5, that is, whether
// 5 |delta| 5^(h - d) < 2 2^(n - h) with delta = (t - c) 2^shift. c 2^shift
// is at most p + 2^shift, below 2^64, and |delta| below 2^15 (t is within
// (t + 1) 2^-49 of c), so the product fits in 64 bits: h is at most 20.
static_assert(floor_log10_pow2(67) == 20 && kPow5[21] < (u128{1} << 49), "|delta| 5^(h - d + 1) < 2^64");
bool decimal_is_at(std::uint64_t p, std::uint64_t twice_c, int n, int shift, std::uint32_t digits) {
  const auto delta = static_cast<std::int64_t>(p - (twice_c << (shift - 1)));
  const int h = floor_log10_pow2(n);
  const std::uint64_t scaled = static_cast<std::uint64_t>(delta < 0 ? -delta : delta) *
                               static_cast<std::uint64_t>(kPow5[static_cast<std::size_t>(h - digits + 1)]);
  return scaled < std::uint64_t{1} << (n - h + 1);
}

}  // namespace

std::optional<Decimal> decimal_from_double(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const bool negative = (bits >> 63) != 0;
  const std::uint64_t magnitude = bits & ~(std::uint64_t{1} << 63);
  const int exponent = static_cast<int>(magnitude >> 52) - 1023;
  if (magnitude < kZeroBelow) return Decimal{negative, 0, 0};
  if (exponent >= 52) {
    // Above 2^96 (and for NaN and the infinities) the steps end in failure:
    // what they lose on the way is far less than the 2^44 between 2^96 and
    // the next double.
    if (magnitude > kTwo96Bits) return std::nullopt;
    if (exponent >= 95) return from_double_by_steps(x);
    const std::uint64_t m = (magnitude & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    return Decimal{negative, u128{m} << (exponent - 52), 0};
  }
  Short d;
  if (!fraction_by_shortcut(magnitude, d)) return from_double_by_steps(x);
  d = strip(d);
  return Decimal{negative, d.coefficient, d.scale};
}

Decimal decimal_round(const Decimal& d, std::uint32_t digits, RoundingStrategy strategy) {
  if (digits >= d.scale) return d;
  const std::uint32_t k = d.scale - digits;
  u128 q;
  u128 r;
  if (d.coefficient >> 64 == 0 && k <= 19) {  // the usual case, in 64-bit division
    const auto c = static_cast<std::uint64_t>(d.coefficient);
    q = c / kPow10x64[k];
    r = c % kPow10x64[k];
  } else if (d.coefficient < kPow10[k]) {
    q = 0;
    r = d.coefficient;
  } else {  // k <= 28 and the coefficient below 2^96 < 10^29: k is at most 28
    q = divmod_pow10(d.coefficient, k).quotient;
    r = d.coefficient - q * kPow10[k];
  }
  switch (strategy) {
    case RoundingStrategy::AwayFromZero:
      if (r > 0) ++q;
      break;
    case RoundingStrategy::ToZero:
      break;
    case RoundingStrategy::MidpointAwayFromZero:
      if (r >= 5 * kPow10[k - 1]) ++q;
      break;
  }
  return Decimal{d.negative && q != 0, q, digits};
}

double decimal_to_double(const Decimal& d) {
  if (d.coefficient >> 64 == 0) return short_to_double(d.negative, static_cast<std::uint64_t>(d.coefficient), d.scale);
  if (d.scale == 0) {
    // The conversion of the 128-bit integer rounds to nearest, ties to even.
    const auto v = static_cast<double>(d.coefficient);
    return d.negative ? -v : v;
  }
  const u128 int_part = divmod_pow10(d.coefficient, d.scale).quotient;
  const double i = static_cast<double>(int_part);
  const double f = static_cast<double>(d.coefficient - int_part * kPow10[d.scale]) / kPow10Rounded[d.scale];
  if (f == 0) return d.negative ? -i : i;
  const double p = kPow10Powered[d.scale];
  const double v = std::round((i + f) * p) / p;
  return d.negative ? -v : v;
}

RoundingStrategy RoundingMethod::strategy() const {
  switch (value) {
    case UP:
      return RoundingStrategy::AwayFromZero;
    case DOWN:
      return RoundingStrategy::ToZero;
    case HALF_UP:
      break;
  }
  return RoundingStrategy::MidpointAwayFromZero;
}

namespace detail {

double round_reference(RoundingMethod method, double x, std::uint8_t digits) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t magnitude = bits & ~(std::uint64_t{1} << 63);
  const int exponent = static_cast<int>(magnitude >> 52) - 1023;
  Short d;
  if (magnitude < kZeroBelow) return 0.0;  // zero at scale 0 comes back as +0.0
  if (exponent >= 52 || !fraction_by_shortcut(magnitude, d)) {
    // Integers below 2^95 come back as they are (their decimal is exact, at
    // scale 0); the rest follows the steps.
    if (exponent >= 52 && exponent < 95) return x;
    const std::optional<Decimal> dec = decimal_from_double(x);
    if (!dec) return x;
    return decimal_to_double(decimal_round(*dec, digits, method.strategy()));
  }
  // Round the short decimal as decimal_round would round it once trailing
  // zeros are off: the outcome depends only on its value, except that a
  // value needing no rounding keeps its shortest form.
  const bool negative = (bits >> 63) != 0;
  if (digits >= d.scale) {
    d = strip(d);
    return short_to_double(negative, d.coefficient, d.scale);
  }
  const std::uint32_t k = d.scale - digits;  // 1..28
  std::uint64_t q = 0;
  std::uint64_t r = d.coefficient;
  if (k <= 19) {
    q = divide_pow10(d.coefficient, k);
    r = d.coefficient - q * kPow10x64[k];
  }
  if (r == 0) {
    d = strip(Short{q, digits});
    return short_to_double(negative, d.coefficient, d.scale);
  }
  switch (method) {
    case RoundingMethod::UP:
      ++q;
      break;
    case RoundingMethod::DOWN:
      break;
    case RoundingMethod::HALF_UP:
      // Past 10^19 the half is beyond any coefficient below 2^53.
      if (k <= 19 && r >= 5 * kPow10x64[k - 1]) ++q;
      break;
  }
  return short_to_double(negative && q != 0, q, digits);
}

}  // namespace detail

double RoundingMethod::round(double x, std::uint8_t digits) const {
  // The direct path, declining to the reference wherever it cannot decide.
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t magnitude = bits & ~(std::uint64_t{1} << 63);
  const int n = 1075 - static_cast<int>(magnitude >> 52);
  const int shift = n - digits;  // t = p / 2^shift
  if (digits > kDirectDigits || static_cast<unsigned>(shift - 1) >= 63u) {
    return detail::round_reference(*this, x, digits);
  }
  const std::uint64_t p = ((magnitude & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52)) *
                          static_cast<std::uint64_t>(kPow5[digits]);
  const std::uint64_t t = p >> shift;
  if (t >= kDirectBelow) return detail::round_reference(*this, x, digits);
  const std::uint64_t fraction = p << (64 - shift);  // of t, in units of 2^-64
  const std::uint64_t e = (t + 1) << 15;              // above 2^-49 t in the same units, at most 2^62
  // The fraction's distance to the point where the method changes its mind,
  // modulo 1: within e of it when moved up by e it lands below 2e.
  const std::uint64_t from_edge = value == HALF_UP ? fraction ^ kHalf : fraction;
  std::uint64_t q;
  if (from_edge + e >= 2 * e) {
    switch (value) {
      case UP:
        q = t + 1;
        break;
      case DOWN:
        q = t;
        break;
      case HALF_UP:
      default:
        q = t + (fraction >> 63);
        break;
    }
  } else {
    const std::uint64_t twice_c = value == HALF_UP ? 2 * t + 1 : 2 * (t + (fraction >> 63));
    if (!decimal_is_at(p, twice_c, n, shift, digits)) return detail::round_reference(*this, x, digits);
    q = value == HALF_UP ? t + 1 : twice_c / 2;
  }
  // The sign of x, unless q is zero (a zero comes back as +0.0), put on
  // without a branch: signs alternate at random in a column of amounts.
  const std::uint64_t sign = q != 0 ? bits & kHalf : 0;
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(static_cast<double>(q) / kPow10Rounded[digits]) | sign);
}

}  // namespace vaskel
