// Decimal rounding against exact rational arithmetic. The first byte is the
// number of places; the rest is either the eight bytes of a double or, at any
// other length, a figure read by strtod (which steers the fuzzer towards the
// halfway cases that random bit patterns almost never hit).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../core/decimal_model.hpp"
#include "core/rounding.hpp"

namespace {

void require(const std::string& failure) {
  if (failure.empty()) return;
  std::fprintf(stderr, "%s\n", failure.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vaskel;
  if (size < 1) return 0;
  const std::uint8_t digits = data[0];
  double x;
  if (size == 9) {
    std::memcpy(&x, data + 1, sizeof x);
  } else {
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    x = std::strtod(text.c_str(), nullptr);
  }

  const std::optional<Decimal> d = decimal_from_double(x);
  require(testing::check_conversion(x, d));
  require(testing::check_matches_reference(x, d));
  for (const RoundingMethod method : {RoundingMethod::UP, RoundingMethod::DOWN, RoundingMethod::HALF_UP}) {
    const double rounded = method.round(x, digits);
    if (!d) {
      if (!testing::same_double(rounded, x) && !(x != x && rounded != rounded)) {
        require("a value without decimal changed: " + testing::describe(x));
      }
      continue;
    }
    const Decimal r = decimal_round(*d, digits, method.strategy());
    require(testing::check_rounding(*d, digits, method.strategy(), r));
    const double back = decimal_to_double(r);
    require(testing::check_to_double(r, back));
    if (!testing::same_double(rounded, back)) require("round differs from its steps for " + testing::describe(x));
  }
  if (d) require(testing::check_to_double(*d, decimal_to_double(*d)));
  return 0;
}
