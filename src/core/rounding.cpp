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
// Every step is integer arithmetic except the last conversion back, whose
// double operations are fixed so that results of up to fifteen significant
// digits come out as the double nearest to their decimal text.
#include "core/rounding.hpp"

#include <bit>
#include <cmath>

namespace vaskel {

namespace {

using u128 = Uint128;

constexpr u128 kTwo96 = u128{1} << 96;
constexpr u128 kTwo95 = u128{1} << 95;
constexpr u128 kTwo52 = u128{1} << 52;
constexpr int kMaxScale = 28;

constexpr u128 pow10(std::uint32_t k) {
  u128 p = 1;
  while (k-- > 0) p *= 10;
  return p;
}

// Drops the last digit of w, half-up on the digit dropped.
constexpr u128 drop_digit_half_up(u128 w) {
  const u128 q = w / 10;
  return w % 10 >= 5 ? q + 1 : q;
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
  for (; p5 > 0; --p5) {
    if ((w & 1) != 0 && 5 * w < kTwo96) {
      w *= 5;
    } else {
      w >>= 1;
      ++p10;
    }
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
    const u128 r = w % 10;
    w /= 10;
    ++p10;
    if (w == 0) {
      p10 = 0;
    } else if (r >= 5) {
      ++w;
    }
  }
  // The carry of one step can lift w back to 2^52, hence a loop and not a
  // precomputed digit count.
  while (p10 < 0 && w >= kTwo52) {
    w = drop_digit_half_up(w);
    ++p10;
  }
  while (p10 < 0 && w % 10 == 0) {
    w /= 10;
    ++p10;
  }
  return Decimal{negative, w, static_cast<std::uint32_t>(-p10)};
}

Decimal decimal_round(const Decimal& d, std::uint32_t digits, RoundingStrategy strategy) {
  if (digits >= d.scale) return d;
  const std::uint32_t k = d.scale - digits;
  const u128 p = pow10(k);
  u128 q = d.coefficient / p;
  const u128 r = d.coefficient - q * p;
  switch (strategy) {
    case RoundingStrategy::AwayFromZero:
      if (r > 0) ++q;
      break;
    case RoundingStrategy::ToZero:
      break;
    case RoundingStrategy::MidpointAwayFromZero:
      if (r >= 5 * (p / 10)) ++q;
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
  const u128 p = pow10(d.scale);
  const u128 int_part = d.coefficient / p;
  const u128 frac_part = d.coefficient - int_part * p;
  const double f = static_cast<double>(frac_part) / static_cast<double>(p);
  const double i = static_cast<double>(int_part);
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
