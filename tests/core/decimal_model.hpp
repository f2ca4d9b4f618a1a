// Exact checks of the decimal rounding, shared by the unit tests and the fuzz
// target. Every check compares against exact rational arithmetic (GMP), not
// against a second copy of the integer steps: a check returns an empty string
// when the property holds and a description of the failure otherwise.
#pragma once

#include <gmpxx.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/rounding.hpp"

namespace vaskel::testing {

using u128 = Uint128;

inline mpz_class to_mpz(u128 v) {
  mpz_class z{static_cast<unsigned long>(static_cast<std::uint64_t>(v >> 64))};
  z <<= 64;
  z += static_cast<unsigned long>(static_cast<std::uint64_t>(v));
  return z;
}

inline mpz_class pow10_z(unsigned k) {
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, k);
  return p;
}

inline mpq_class exact_magnitude(const Decimal& d) {
  mpq_class q{to_mpz(d.coefficient), pow10_z(d.scale)};
  q.canonicalize();
  return q;
}

inline mpq_class exact_value(const Decimal& d) {
  return d.negative ? mpq_class{-exact_magnitude(d)} : exact_magnitude(d);
}

// "-12.345", "0.007", "42": the figure a person would write.
inline std::string decimal_text(const Decimal& d) {
  std::string digits = to_mpz(d.coefficient).get_str();
  if (d.scale > 0) {
    if (digits.size() <= d.scale) digits.insert(0, d.scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - d.scale, 1, '.');
  }
  return (d.negative ? "-" : "") + digits;
}

inline std::string describe(const Decimal& d) {
  return decimal_text(d) + " (scale " + std::to_string(d.scale) + ")";
}

inline std::string describe(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

inline bool same_double(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The conversion to decimal one step at a time, exactly as described, with
// no shortcut: the slow model the fast conversion must match bit for bit.
inline std::optional<Decimal> reference_from_double(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  if (x == 0) return Decimal{std::signbit(x), 0, 0};
  int e = 0;
  std::frexp(x, &e);  // |x| = f * 2^e with f in [0.5, 1)
  e = std::max(e - 53, -1074);
  u128 w = static_cast<u128>(std::ldexp(std::fabs(x), -e));  // the integer significand
  const u128 two96 = u128{1} << 96;
  int p5 = -e;
  int p10 = e;
  while (p5 > 0) {
    if (w % 2 == 0) {
      w /= 2;
      ++p10;
    } else if (5 * w < two96) {
      w *= 5;
    } else {
      w /= 2;
      ++p10;
    }
    --p5;
  }
  while (p5 < 0) {
    if (w < two96 / 2) {
      w *= 2;
      --p10;
    } else {
      w /= 5;
    }
    ++p5;
  }
  while (p10 > 0) {
    w *= 10;
    --p10;
    if (w >= two96) return std::nullopt;
  }
  while (p10 < -28) {
    const u128 r = w % 10;
    w /= 10;
    ++p10;
    if (w == 0) {
      p10 = 0;
    } else if (r >= 5) {
      ++w;
    }
  }
  while (p10 < 0 && w >= (u128{1} << 52)) {
    const u128 r = w % 10;
    w /= 10;
    ++p10;
    if (r >= 5) ++w;
  }
  while (p10 < 0 && w % 10 == 0) {
    w /= 10;
    ++p10;
  }
  return Decimal{std::signbit(x), w, static_cast<std::uint32_t>(-p10)};
}

inline std::string check_matches_reference(double x, const std::optional<Decimal>& d) {
  const std::optional<Decimal> want = reference_from_double(x);
  if (d == want) return "";
  return "got " + (d ? describe(*d) : std::string{"none"}) + ", one step at a time gives " +
         (want ? describe(*want) : std::string{"none"}) + " for x = " + describe(x);
}

// Double to decimal. What the steps promise for a finite x:
//  - failure exactly for magnitudes above 2^96;
//  - the sign of x, a scale of at most 28, and when there is a fractional
//    part a coefficient below 2^52 with no trailing zero;
//  - integers below 2^96 are exact;
//  - the value is within 5/9 of a unit in its last place of x (digits are
//    dropped one at a time, half-up each time: 1/2 + 1/20 + 1/200 + ... < 5/9),
//    plus the share lost while x was followed in 96 bits (under 2^-80 of x);
//  - no digit was dropped that fitted: if the value is not exact, one more
//    digit would have needed a coefficient of 2^52 or more, or a 29th
//    fractional digit. A zero result means |x| is below 10^-28.
inline std::string check_conversion(double x, const std::optional<Decimal>& d) {
  const std::string at = " for x = " + describe(x);
  if (!std::isfinite(x)) return d ? "a decimal for a non-finite value" + at : "";
  const mpq_class exact{x};
  const mpq_class magnitude = abs(exact);
  const mpq_class two96{mpz_class{1} << 96};
  if (magnitude > two96) return d ? "a decimal above 2^96: " + describe(*d) + at : "";
  if (!d) return "no decimal" + at;

  const u128 two52 = u128{1} << 52;
  if (d->negative != std::signbit(x)) return "wrong sign: " + describe(*d) + at;
  if (d->scale > 28) return "scale above 28: " + describe(*d) + at;
  if (d->coefficient >= u128{1} << 96) return "coefficient of 2^96 or more" + at;
  if (d->scale > 0 && d->coefficient >= two52) return "coefficient of 2^52 or more with a fraction: " + describe(*d) + at;
  if (d->scale > 0 && d->coefficient % 10 == 0) return "trailing zero kept: " + describe(*d) + at;

  const mpq_class value = exact_value(*d);
  if (value == exact) return "";
  if (magnitude < two96 && exact.get_den() == 1) return "integer not exact: " + describe(*d) + at;
  if (d->coefficient == 0) {
    return magnitude < mpq_class{1, pow10_z(28)} ? "" : "vanished although not below 10^-28" + at;
  }
  mpq_class bound{5, 9 * pow10_z(d->scale)};
  bound.canonicalize();
  mpq_class drift = magnitude / mpq_class{mpz_class{1} << 80};
  if (abs(value - exact) > bound + drift) return "too far from x: " + describe(*d) + at;

  // The most digits the coefficient could have carried.
  u128 c = d->coefficient;
  unsigned s = d->scale;
  while (s < 28 && c * 10 < two52) {
    c *= 10;
    ++s;
  }
  if (s < 28 && magnitude * mpq_class{pow10_z(s + 1)} <= mpq_class{(mpz_class{1} << 52) - 1}) {
    return "stopped short of the digits that fit: " + describe(*d) + at;
  }
  return "";
}

// Rounding to `digits` places, against exact rational rounding of the magnitude.
inline std::string check_rounding(const Decimal& d, std::uint32_t digits, RoundingStrategy strategy,
                                  const Decimal& r) {
  const std::string at = " rounding " + describe(d) + " to " + std::to_string(digits) + " places by rule " +
                         std::to_string(static_cast<int>(strategy));
  if (digits >= d.scale) return r == d ? "" : "changed a decimal with enough places: " + describe(r) + at;
  const mpq_class scaled = exact_magnitude(d) * mpq_class{pow10_z(digits)};
  const mpz_class down = scaled.get_num() / scaled.get_den();  // floor: both positive
  const mpq_class rest = scaled - mpq_class{down};
  mpz_class q = down;
  switch (strategy) {
    case RoundingStrategy::AwayFromZero:
      if (rest > 0) ++q;
      break;
    case RoundingStrategy::ToZero:
      break;
    case RoundingStrategy::MidpointAwayFromZero:
      if (rest >= mpq_class{1, 2}) ++q;
      break;
  }
  if (to_mpz(r.coefficient) != q || r.scale != digits || r.negative != (d.negative && q != 0)) {
    return "got " + describe(r) + ", want " + (d.negative && q != 0 ? "-" : "") + q.get_str() + " at scale " +
           std::to_string(digits) + at;
  }
  return "";
}

inline unsigned significant_digits(u128 c) {
  unsigned n = 0;
  while (c != 0 && c % 10 == 0) c /= 10;
  for (; c != 0; c /= 10) ++n;
  return n;
}

// Decimal to double. Integers and decimals of at most fifteen significant
// digits and 22 places come back as the double nearest to their text (what
// strtod gives); a zero is positive. Beyond that the steps only promise a
// close double: a few units in the last place.
inline std::string check_to_double(const Decimal& d, double v) {
  const std::string at = " converting " + describe(d);
  if (d.coefficient == 0) return same_double(v, 0.0) ? "" : "zero not +0.0: " + describe(v) + at;
  if (d.scale == 0 || (significant_digits(d.coefficient) <= 15 && d.scale <= 22)) {
    const double want = std::strtod(decimal_text(d).c_str(), nullptr);
    return same_double(v, want) ? "" : "got " + describe(v) + ", want " + describe(want) + at;
  }
  const mpq_class exact = exact_value(d);
  if (std::signbit(v) != d.negative) return "wrong sign: " + describe(v) + at;
  const mpq_class error = abs(mpq_class{v} - exact) / abs(exact);
  return error <= mpq_class{1, mpz_class{1} << 46} ? "" : "far from the decimal: " + describe(v) + at;
}

}  // namespace vaskel::testing
