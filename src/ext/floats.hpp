// Decimal rounding for Python: the parser of rounding-method names and the
// module function float_round.
#pragma once

#include <string_view>

#include "core/rounding.hpp"
#include "ext/binding.hpp"

namespace vaskel::ext {

// "UP", "DOWN" or "HALF-UP", compared exactly (case, spaces and the hyphen
// all matter). Anything else raises ValueError "Invalid rounding method "
// followed by the text as given, and answers false.
bool parse_method(std::string_view name, RoundingMethod& out) noexcept;

}  // namespace vaskel::ext
