// Reference strings: the text form "(name, id)" of a reference into an
// outside application's namespace, as ExternalObject.from_reference_string
// reads it. No Python in here: the binding turns a failed match into its
// ValueError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vaskel {

struct ReferenceParts {
  std::string name;
  std::uint64_t id = 0;
  friend bool operator==(const ReferenceParts&, const ReferenceParts&) = default;
};

// The parts of the leftmost "name, id" in `text` (UTF-8), after dropping one
// pair of enclosing parentheses when the text both begins with "(" and ends
// with ")". The name is one or more word characters (Unicode-aware), full
// stops, underscores, hyphens and digits; the comma may have white space on
// either side; the id is one or more decimal digits. Empty when there is no
// match, or when the id of the leftmost match is not ASCII digits or does not
// fit 64 bits (no later match is tried then). Throws std::bad_alloc when
// memory runs out.
std::optional<ReferenceParts> match_reference_string(std::string_view text);

}  // namespace vaskel
