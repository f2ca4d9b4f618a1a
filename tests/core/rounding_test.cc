#include "core/rounding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "decimal_model.hpp"

namespace vaskel {
namespace {

using testing::describe;
using testing::same_double;
using u128 = Uint128;

constexpr std::array<RoundingMethod, 3> kMethods = {RoundingMethod::UP, RoundingMethod::DOWN, RoundingMethod::HALF_UP};

const char* name(RoundingMethod m) {
  switch (m) {
    case RoundingMethod::UP:
      return "UP";
    case RoundingMethod::DOWN:
      return "DOWN";
    case RoundingMethod::HALF_UP:
      break;
  }
  return "HALF_UP";
}

// Expected values are the doubles nearest to the figures, compared bit for
// bit so that a negative zero does not pass for a positive one.
struct WorkedRow {
  double value;
  std::uint8_t digits;
  double up, down, half_up;
};

constexpr WorkedRow kWorked[] = {
    {2.675, 2, 2.68, 2.67, 2.68},
    {-1.5, 0, -2.0, -1.0, -2.0},
    {2.5, 0, 3.0, 2.0, 3.0},
    {-2.5, 0, -3.0, -2.0, -3.0},
    {1.005, 2, 1.01, 1.0, 1.01},
    {0.285, 2, 0.29, 0.28, 0.29},
    {99.995, 2, 100.0, 99.99, 100.0},
    {0.125, 2, 0.13, 0.12, 0.13},
    {1.23456789, 4, 1.2346, 1.2345, 1.2346},
    {-1.23456789, 2, -1.24, -1.23, -1.23},
    {1234.5678, 2, 1234.57, 1234.56, 1234.57},
    {0.1, 0, 1.0, 0.0, 0.0},
    {1.15, 1, 1.2, 1.1, 1.2},
    {1.15, 2, 1.15, 1.15, 1.15},
    {0.1 + 0.2, 2, 0.3, 0.3, 0.3},
    {1.0000000000000002, 2, 1.0, 1.0, 1.0},
    {0.7999999999999999, 1, 0.8, 0.8, 0.8},
    {0.4999999999999999, 0, 1.0, 0.0, 1.0},
    {-0.004, 2, -0.01, 0.0, 0.0},
    {-0.0, 2, 0.0, 0.0, 0.0},
    {123456789012345.67, 2, 123456789012345.7, 123456789012345.7, 123456789012345.7},
    {3000000000000000.5, 2, 3000000000000001.0, 3000000000000001.0, 3000000000000001.0},
    {1e20, 2, 1e20, 1e20, 1e20},
    {1e-29, 2, 0.0, 0.0, 0.0},
};

TEST(RoundingMethodTest, WorkedTable) {
  for (const WorkedRow& row : kWorked) {
    const double want[] = {row.up, row.down, row.half_up};
    for (std::size_t i = 0; i < kMethods.size(); ++i) {
      const double got = kMethods[i].round(row.value, row.digits);
      EXPECT_TRUE(same_double(got, want[i]))
          << name(kMethods[i]) << " " << describe(row.value) << " to " << int{row.digits} << " places: got "
          << describe(got) << ", want " << describe(want[i]);
    }
  }
}

TEST(RoundingMethodTest, StrategyPerMethod) {
  EXPECT_EQ(RoundingMethod{RoundingMethod::UP}.strategy(), RoundingStrategy::AwayFromZero);
  EXPECT_EQ(RoundingMethod{RoundingMethod::DOWN}.strategy(), RoundingStrategy::ToZero);
  EXPECT_EQ(RoundingMethod{RoundingMethod::HALF_UP}.strategy(), RoundingStrategy::MidpointAwayFromZero);
}

// Asking for as many places as the decimal has, or more, only shortens the
// double to its decimal; 255 must not overflow any power of ten.
TEST(RoundingMethodTest, DigitsAtOrAboveScaleKeepTheDecimal) {
  struct Case {
    double value;
    std::uint8_t scale;  // of the value's decimal
    double want;
  };
  const Case cases[] = {
      {1.15, 2, 1.15}, {-1.15, 2, -1.15}, {123456789012345.67, 1, 123456789012345.7}, {-0.0000012345, 10, -0.0000012345}};
  for (const Case& c : cases) {
    for (const std::uint8_t digits : {c.scale, std::uint8_t{5}, std::uint8_t{28}, std::uint8_t{29}, std::uint8_t{255}}) {
      if (digits < c.scale) continue;
      for (const RoundingMethod m : kMethods) {
        const double got = m.round(c.value, digits);
        EXPECT_TRUE(same_double(got, c.want))
            << name(m) << " " << describe(c.value) << " to " << int{digits} << ": got " << describe(got);
      }
    }
  }
}

// Integers below 2^96 convert exactly, so no method and no digit count moves them.
TEST(RoundingMethodTest, IntegersComeBackUnchanged) {
  const double two96 = std::ldexp(1.0, 96);
  const double values[] = {1.0,
                           -7.0,
                           1e20,
                           -1e20,
                           std::ldexp(1.0, 53) + 2,
                           std::ldexp(1.0, 63),
                           123456789012345678.0,
                           std::nextafter(two96, 0.0),
                           -std::nextafter(two96, 0.0)};
  for (const double v : values) {
    for (const std::uint8_t digits : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{28}, std::uint8_t{255}}) {
      for (const RoundingMethod m : kMethods) {
        const double got = m.round(v, digits);
        EXPECT_TRUE(same_double(got, v)) << name(m) << " " << describe(v) << " to " << int{digits} << ": got "
                                         << describe(got);
      }
    }
  }
}

// No decimal exists for these; round hands them back untouched.
TEST(RoundingMethodTest, ValuesWithoutDecimalComeBackUnchanged) {
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {inf,
                           -inf,
                           std::nextafter(std::ldexp(1.0, 96), inf),
                           -std::ldexp(1.0, 97),
                           1e30,
                           std::numeric_limits<double>::max()};
  for (const double v : values) {
    EXPECT_FALSE(decimal_from_double(v).has_value()) << describe(v);
    for (const RoundingMethod m : kMethods) {
      EXPECT_TRUE(same_double(m.round(v, 2), v)) << name(m) << " " << describe(v);
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(decimal_from_double(nan).has_value());
  for (const RoundingMethod m : kMethods) EXPECT_TRUE(std::isnan(m.round(nan, 2))) << name(m);
}

u128 parse_u128(const char* text) {
  u128 v = 0;
  for (; *text != 0; ++text) v = v * 10 + static_cast<unsigned>(*text - '0');
  return v;
}

// The conversion keeps at most sixteen digits, shortening one digit at a time.
TEST(DecimalTest, FromDouble) {
  struct Case {
    double x;
    bool negative;
    const char* coefficient;
    std::uint32_t scale;
  };
  const Case cases[] = {
      {2.675, false, "2675", 3},
      {-2.675, true, "2675", 3},
      {0.1 + 0.2, false, "3", 1},
      {1.0000000000000002, false, "1", 0},
      // Carries from far-off digits: a single rounding of the exact value would end in ...526.
      {0.22876222127045265, false, "2287622212704527", 16},
      // The leading digits leave room for fifteen digits only.
      {0.7999999999999999, false, "8", 1},
      {123456789012345.67, false, "1234567890123457", 1},
      // A carry lifts the coefficient back to 2^52, so one more digit goes.
      {0.4503599627370496, false, "45035996273705", 14},
      {-4.503599627370496, true, "45035996273705", 13},
      // The same at 28 places, where the drops are forced first.
      {4.5035996273704959e-13, false, "45035996273705", 26},
      {4.5035996273704954e-13, false, "4503599627370495", 28},
      {3000000000000000.5, false, "3000000000000001", 0},
      // Below 28 places the value vanishes unless its 29th digit rounds up to 10^-28.
      {5e-29, false, "0", 0},
      {9e-29, false, "0", 0},
      {-9e-29, true, "0", 0},
      {9.5e-29, false, "1", 28},
      {1e-28, false, "1", 28},
      {std::numeric_limits<double>::denorm_min(), false, "0", 0},
      {0.0, false, "0", 0},
      {-0.0, true, "0", 0},
      {std::ldexp(1.0, 96), false, "79228162514264337593543950330", 0},
      {-std::ldexp(1.0, 96), true, "79228162514264337593543950330", 0},
      {std::nextafter(std::ldexp(1.0, 96), 0.0), false, "79228162514264328797450928128", 0},
  };
  for (const Case& c : cases) {
    const std::optional<Decimal> d = decimal_from_double(c.x);
    const Decimal want{c.negative, parse_u128(c.coefficient), c.scale};
    ASSERT_TRUE(d.has_value()) << describe(c.x);
    EXPECT_EQ(*d, want) << describe(c.x) << ": got " << describe(*d) << ", want " << describe(want);
  }
}

// A zero from rounding is positive whatever the sign it came from.
TEST(DecimalTest, RoundingToZeroMagnitudeDropsTheSign) {
  const Decimal small{true, 4, 3};  // -0.004
  for (const RoundingStrategy s : {RoundingStrategy::ToZero, RoundingStrategy::MidpointAwayFromZero}) {
    const Decimal r = decimal_round(small, 2, s);
    EXPECT_EQ(r, (Decimal{false, 0, 2})) << describe(r);
    EXPECT_TRUE(same_double(decimal_to_double(r), 0.0));
  }
  EXPECT_TRUE(same_double(decimal_to_double(Decimal{true, 0, 0}), 0.0));
}

// Rounding at the top of the coefficient range and across all 28 places.
TEST(DecimalTest, RoundingExtremeCoefficients) {
  const u128 top = (u128{1} << 96) - 1;
  const Decimal cases[] = {{false, top, 28}, {true, top, 28}, {false, top, 1}, {true, 5, 28}, {false, 1, 28}};
  for (const Decimal& d : cases) {
    for (std::uint32_t digits = 0; digits <= 28; ++digits) {
      for (const RoundingStrategy s :
           {RoundingStrategy::AwayFromZero, RoundingStrategy::ToZero, RoundingStrategy::MidpointAwayFromZero}) {
        const Decimal r = decimal_round(d, digits, s);
        EXPECT_EQ(testing::check_rounding(d, digits, s, r), "");
        EXPECT_EQ(testing::check_to_double(r, decimal_to_double(r)), "");
      }
    }
  }
}

// Integers of more than 53 bits convert to the nearest double, ties to even.
TEST(DecimalTest, IntegerToDoubleTiesToEven) {
  const u128 two53 = u128{1} << 53;
  const Decimal cases[] = {
      {false, two53 + 1, 0},                          // tie between 2^53 and 2^53 + 2: even is 2^53
      {false, two53 + 3, 0},                          // tie: even is 2^53 + 4
      {true, (u128{1} << 95) + (u128{1} << 42), 0},   // tie at 2^95
      {false, (u128{1} << 96) - 1, 0},                // rounds up to 2^96
      {false, (u128{1} << 70) + (u128{1} << 17) + 1,  // just above a tie
       0},
  };
  for (const Decimal& d : cases) EXPECT_EQ(testing::check_to_double(d, decimal_to_double(d)), "");
}

// Random doubles of every kind, checked against exact rational arithmetic.
class DecimalPropertyTest : public ::testing::Test {
 protected:
  std::mt19937_64 rng{20240611};

  std::uint64_t bits(int n) { return n >= 64 ? rng() : rng() & ((std::uint64_t{1} << n) - 1); }

  // Any finite double: mostly far outside the decimal range in either direction.
  double any_double() {
    for (;;) {
      const double x = std::bit_cast<double>(rng());
      if (std::isfinite(x)) return x;
    }
  }

  // A random significand over the magnitudes where the decimal lives.
  double mid_double() {
    const double m = static_cast<double>(bits(53) | (std::uint64_t{1} << 52));
    const int e = static_cast<int>(rng() % 260) - 160 - 52;
    const double x = std::ldexp(m, e);
    return (rng() & 1) != 0 ? -x : x;
  }

  // The double nearest to a short decimal figure: prices, and the halfway
  // cases that binary doubles sit just above or below.
  double figure_double() {
    const int digits = 1 + static_cast<int>(rng() % 17);
    std::string text = (rng() & 1) != 0 ? "-" : "";
    std::string body;
    for (int i = 0; i < digits; ++i) body += static_cast<char>('0' + rng() % 10);
    if ((rng() & 3) == 0) body.back() = '5';
    const auto point = static_cast<std::size_t>(rng() % (body.size() + 1));
    text += body.substr(0, point) + "." + body.substr(point) + "e-" + std::to_string(rng() % 8);
    return std::strtod(text.c_str(), nullptr);
  }

  // An integer below 2^96 (or 2^96 itself after rounding), of any bit length.
  double integer_double() {
    const int length = 1 + static_cast<int>(rng() % 96);
    const u128 v = ((u128{rng()} << 64) | rng()) & ((u128{1} << length) - 1);
    const double x = static_cast<double>(v);
    return (rng() & 1) != 0 ? -x : x;
  }

  // A few units in the last place away from where the conversion changes
  // course: coefficients reaching 2^52 at some scale, powers of ten, the
  // values that vanish below 28 places, the top of the decimal range, halves.
  double edge_double() {
    double base;
    switch (rng() % 5) {
      case 0:
        base = std::ldexp(1.0, 52) / std::pow(10.0, static_cast<double>(rng() % 30));
        break;
      case 1:
        base = std::pow(10.0, static_cast<double>(static_cast<int>(rng() % 60) - 30));
        break;
      case 2: {
        const double points[] = {5e-29, 9e-29, 9.5e-29, 1e-28, 2e-28, std::ldexp(1.0, 95), std::ldexp(1.0, 96)};
        base = points[rng() % std::size(points)];
        break;
      }
      case 3:
        base = (static_cast<double>(rng() % 1000000) + 0.5) / std::pow(10.0, static_cast<double>(rng() % 12));
        break;
      default:
        base = std::ldexp(1.0, 53) - static_cast<double>(rng() % 64) / 2;
        break;
    }
    const auto steps = static_cast<std::int64_t>(rng() % 17) - 8;
    const double x = std::bit_cast<double>(std::bit_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(steps));
    return (rng() & 1) != 0 ? -x : x;
  }

  void check(double x) {
    const std::optional<Decimal> d = decimal_from_double(x);
    ASSERT_EQ(testing::check_conversion(x, d), "");
    ASSERT_EQ(testing::check_matches_reference(x, d), "");
    if (!d) return;
    EXPECT_EQ(testing::check_to_double(*d, decimal_to_double(*d)), "");
    const std::uint32_t digits = (rng() & 15) == 0 ? 255 : static_cast<std::uint32_t>(rng() % 30);
    for (const RoundingStrategy s :
         {RoundingStrategy::AwayFromZero, RoundingStrategy::ToZero, RoundingStrategy::MidpointAwayFromZero}) {
      const Decimal r = decimal_round(*d, digits, s);
      ASSERT_EQ(testing::check_rounding(*d, digits, s, r), "");
      ASSERT_EQ(testing::check_to_double(r, decimal_to_double(r)), "");
    }
  }
};

TEST_F(DecimalPropertyTest, AnyDouble) {
  for (int i = 0; i < 20000 && !HasFatalFailure(); ++i) check(any_double());
}

TEST_F(DecimalPropertyTest, DecimalRangeDoubles) {
  for (int i = 0; i < 50000 && !HasFatalFailure(); ++i) check(mid_double());
}

TEST_F(DecimalPropertyTest, ShortFigures) {
  for (int i = 0; i < 50000 && !HasFatalFailure(); ++i) check(figure_double());
}

TEST_F(DecimalPropertyTest, EdgeDoubles) {
  for (int i = 0; i < 50000 && !HasFatalFailure(); ++i) check(edge_double());
}

TEST_F(DecimalPropertyTest, Integers) {
  for (int i = 0; i < 20000 && !HasFatalFailure(); ++i) check(integer_double());
}

// round against the reference it must match bit for bit (round_reference,
// which takes no direct path for the usual magnitudes), and both against the
// definition: the one-step decimal model, rounded and converted back.
class RoundingDirectPathTest : public ::testing::Test {
 protected:
  std::mt19937_64 rng{20261217};

  double signed_randomly(double x) { return (rng() & 1) != 0 ? -x : x; }

  // x moved by -3..3 units in the last place.
  double neighbour(double x) {
    const auto steps = static_cast<std::int64_t>(rng() % 7) - 3;
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(steps));
  }

  // A random significand at magnitudes 1e-5 to 1e10, the usual ones.
  double usual_double() {
    const double m = static_cast<double>((rng() & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52));
    return signed_randomly(std::ldexp(m, static_cast<int>(rng() % 51) - 17 - 52));
  }

  // What a price table computes: (rate * factor + tax) * nights, often less 5%.
  double price_double() {
    constexpr double kFactors[] = {1.0, 1.2, 1.45, 1.7};
    const double rate = static_cast<double>(rng() % 100'000) / 100;
    const double tax = static_cast<double>(rng() % 10'000) / 100;
    const double nights = static_cast<double>(1 + rng() % 28);
    const double x = (rate * kFactors[rng() % 4] + tax) * nights;
    return signed_randomly((rng() & 3) != 0 ? x * 0.95 : x);
  }

  // Near where a method changes its mind at d places: k / 10^d (UP, DOWN) or
  // (k + 1/2) / 10^d (HALF_UP), as the nearest double (one exact division),
  // then a few units in the last place away.
  double edge_double(std::uint32_t d) {
    const std::uint64_t k = rng() % kPow10[1 + rng() % 12];
    const double twice = static_cast<double>(2 * k + (rng() & 1));
    return signed_randomly(neighbour(twice / (2 * static_cast<double>(kPow10[d]))));
  }

  static constexpr std::array<std::uint64_t, 13> kPow10 = [] {
    std::array<std::uint64_t, 13> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
  }();

  void check(double x) {
    const std::optional<Decimal> d = testing::reference_from_double(x);
    for (const RoundingMethod m : kMethods) {
      for (std::uint8_t digits = 0; digits <= 6; ++digits) {
        const double got = m.round(x, digits);
        const double want = detail::round_reference(m, x, digits);
        const double defined = d ? decimal_to_double(decimal_round(*d, digits, m.strategy())) : x;
        ASSERT_TRUE(same_double(got, want) && same_double(want, defined))
            << name(m) << " " << describe(x) << " to " << int{digits} << " places: got " << describe(got)
            << ", reference " << describe(want) << ", by the model " << describe(defined);
      }
    }
  }
};

TEST_F(RoundingDirectPathTest, AnyBits) {
  for (int i = 0; i < 10000 && !HasFatalFailure(); ++i) check(std::bit_cast<double>(rng()));
}

TEST_F(RoundingDirectPathTest, UsualMagnitudes) {
  for (int i = 0; i < 40000 && !HasFatalFailure(); ++i) check(usual_double());
}

TEST_F(RoundingDirectPathTest, Prices) {
  for (int i = 0; i < 40000 && !HasFatalFailure(); ++i) check(price_double());
  for (int i = 0; i < 20000 && !HasFatalFailure(); ++i) check(neighbour(price_double()));
}

TEST_F(RoundingDirectPathTest, MidpointsAndWholeFigures) {
  for (std::uint32_t d = 0; d <= 6; ++d) {
    for (int i = 0; i < 15000 && !HasFatalFailure(); ++i) check(edge_double(d));
  }
}

// Where the direct path starts and stops taking values, and values it never takes.
TEST_F(RoundingDirectPathTest, Boundaries) {
  std::vector<double> values = {0.0,
                                std::numeric_limits<double>::denorm_min(),
                                1e-300,
                                9e-29,
                                1e-28,
                                std::ldexp(1.0, 52),
                                std::ldexp(1.0, 53),
                                1e20,
                                std::ldexp(1.0, 96),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  for (int d = 0; d <= 6; ++d) {
    values.push_back(std::ldexp(1.0, -11 - d));               // t / 2^63 reaches 2^-64
    values.push_back(std::ldexp(1.0, 47) / static_cast<double>(kPow10[static_cast<std::size_t>(d)]));  // t reaches 2^47
    values.push_back(std::ldexp(1.0, 52 - d));
  }
  for (const double v : values) {
    for (int i = 0; i < 200 && !HasFatalFailure(); ++i) check(signed_randomly(neighbour(v)));
  }
}

}  // namespace
}  // namespace vaskel
