// Decimal rounding of doubles: a double becomes a decimal of at most about
// sixteen significant digits (sign, 96-bit coefficient, scale 0..28), the
// decimal is rounded by rule, and the result goes back to the nearest double.
#pragma once

#include <cstdint>
#include <optional>

namespace vaskel {

enum class RoundingStrategy : std::uint8_t { AwayFromZero, ToZero, MidpointAwayFromZero };

// A compiler extension (GCC, Clang): __extension__ keeps -Wpedantic quiet.
__extension__ typedef unsigned __int128 Uint128;

// The decimal: value = coefficient / 10^scale, negated when negative is set.
struct Decimal {
  bool negative = false;
  Uint128 coefficient = 0;  // always below 2^96
  std::uint32_t scale = 0;  // 0..28
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// Empty for NaN, the infinities and magnitudes above 2^96.
std::optional<Decimal> decimal_from_double(double x);
Decimal decimal_round(const Decimal& d, std::uint32_t digits, RoundingStrategy strategy);
double decimal_to_double(const Decimal& d);

struct RoundingMethod {
  enum Value : std::uint8_t { UP, DOWN, HALF_UP };
  Value value = HALF_UP;

  constexpr RoundingMethod() = default;
  constexpr RoundingMethod(Value v) : value(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value; }

  RoundingStrategy strategy() const;
  // NaN, the infinities and magnitudes above 2^96 (integers already) come back unchanged.
  double round(double x, std::uint8_t digits) const;
};

namespace detail {
// round without its direct path for the usual magnitudes: the reference that
// path is tested and measured against. Same results, bit for bit.
double round_reference(RoundingMethod method, double x, std::uint8_t digits);
}  // namespace detail

}  // namespace vaskel
