// Decimal rounding of doubles.
//
// A double is turned into a decimal by following its exact value m * 2^e in
// an unsigned 128-bit word w while keeping w below 2^96: the value is always
// w * 10^p10 * 5^p5, powers of two being traded for factors of 5 and 10 one at
// a time. Where w would outgrow 96 bits a low bit (or a factor 5) is dropped,
// so the word always holds the leading ~28 digits. The decimal is then
// shortened one digit at a time, half-up on each digit removed, until it has
// at most 28 fractional digits and, when it has any, a coefficient below 2^52.
// This leaves at most about sixteen significant digits, which is what makes the
// double nearest to 2.675 read as exactly 2.675 before the rounding by rule.
//
// The result must be exactly that of the one-at-a-time description, which
// decides every far-off carry. Runs of steps are taken at once only where the
// outcome provably matches: exact halvings, factors of 5 while they fit, and
// half-up digit drops (k drops in a row equal one division, see below).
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

template <std::size_t N>
constexpr std::array<u128, N> powers(unsigned base) {
  std::array<u128, N> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < N; ++i) p[i] = p[i - 1] * base;
  return p;
}

constexpr auto kPow10 = powers<kMaxScale + 1>(10);
constexpr auto kPow5 = powers<42>(5);  // 5^41 < 2^96 < 5^42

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

struct DivMod10 {
  u128 quotient;
  unsigned remainder;
};

// w / 10 and w % 10 from 64-bit halves: 64-bit divisions by a constant become
// multiplications, where a 128-bit one calls a slow library routine.
constexpr DivMod10 divmod10(u128 w) {
  const auto hi = static_cast<std::uint64_t>(w >> 64);
  const auto lo = static_cast<std::uint64_t>(w);
  const std::uint64_t hi_rem = hi % 10;
  // (hi_rem * 2^64 + lo) / 10, with 2^64 = 10 * 1844674407370955161 + 6;
  // the quotient is below 2^64 because hi_rem is below 10.
  const std::uint64_t t = hi_rem * 6 + lo % 10;
  const std::uint64_t lo_quotient = hi_rem * 1844674407370955161u + lo / 10 + t / 10;
  return {(u128{hi / 10} << 64) | lo_quotient, static_cast<unsigned>(t % 10)};
}

int countr_zero(u128 w) {
  const auto lo = static_cast<std::uint64_t>(w);
  return lo != 0 ? std::countr_zero(lo) : 64 + std::countr_zero(static_cast<std::uint64_t>(w >> 64));
}

}  // namespace

std::optional<Decimal> decimal_from_double(double x) {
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
      w /= 5;
    }
  }
  for (; p10 > 0; --p10) {
    w *= 10;
    if (w >= kTwo96) return std::nullopt;
  }
  // Zero is tested before the carry: a value that vanishes stays zero even
  // when its last digit dropped was 5 or more.
  while (p10 < -kMaxScale) {
    const DivMod10 d = divmod10(w);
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
    w = (w + kFives[k]) / kPow10[k];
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

Decimal decimal_round(const Decimal& d, std::uint32_t digits, RoundingStrategy strategy) {
  if (digits >= d.scale) return d;
  const std::uint32_t k = d.scale - digits;
  const u128 p = kPow10[k];
  u128 q;
  u128 r;
  if (d.coefficient >> 64 == 0 && k <= 19) {  // the usual case, in 64-bit division
    const auto c = static_cast<std::uint64_t>(d.coefficient);
    const auto p64 = static_cast<std::uint64_t>(p);
    q = c / p64;
    r = c % p64;
  } else {
    q = d.coefficient / p;
    r = d.coefficient - q * p;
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
  if (d.scale == 0) {
    // The conversion of the 128-bit integer rounds to nearest, ties to even.
    const auto v = static_cast<double>(d.coefficient);
    return d.negative && d.coefficient != 0 ? -v : v;
  }
  const u128 p = kPow10[d.scale];
  double i;
  double f;
  if (d.coefficient >> 64 == 0 && d.scale <= 19) {  // the usual case, in 64-bit division
    const auto c = static_cast<std::uint64_t>(d.coefficient);
    const auto p64 = static_cast<std::uint64_t>(p);
    i = static_cast<double>(c / p64);
    f = static_cast<double>(c % p64) / static_cast<double>(p64);
  } else {
    const u128 int_part = d.coefficient / p;
    i = static_cast<double>(int_part);
    f = static_cast<double>(d.coefficient - int_part * p) / static_cast<double>(p);
  }
  if (f == 0) return d.negative ? -i : i;

  double v = i + f;
  // 10^scale by binary powering; exact up to 10^22, which is why results with
  // more fractional digits than that may miss the nearest double.
  double scale_factor = 1.0;
  double factor = 10.0;
  for (std::uint32_t s = d.scale; s != 0; s >>= 1) {
    if ((s & 1) != 0) scale_factor *= factor;
    factor *= factor;
  }
  v = std::round(v * scale_factor) / scale_factor;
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

double RoundingMethod::round(double x, std::uint8_t digits) const {
  const std::optional<Decimal> d = decimal_from_double(x);
  if (!d) return x;
  return decimal_to_double(decimal_round(*d, digits, strategy()));
}

}  // namespace vaskel
