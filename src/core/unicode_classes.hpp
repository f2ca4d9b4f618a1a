// The Unicode character classes the engine asks: white space and decimal
// digits in formulas, the characters a quoted text shows by code point, and
// the word characters of reference strings. The tables come from the Unicode
// Character Database through tools/gen_unicode_tables.py (unicode_tables.hpp).
//
// A table lists the boundaries of its ranges, sorted: the first code point of
// a range, then the one after its last. A code point is in the class when an
// odd number of boundaries are at or below it, which one binary search
// counts. ASCII is answered from a 128-bit mask built from the same table at
// compile time. A negative value (an ill-formed UTF-8 sequence, as the
// decoders report it) is in no class: as unsigned it lies beyond every table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/unicode_tables.hpp"

namespace vaskel::unicode {

class CharClass {
 public:
  template <std::size_t N>
  constexpr explicit CharClass(const std::uint32_t (&bounds)[N]) noexcept : bounds_(bounds), size_(N) {
    static_assert(N % 2 == 0, "a table holds pairs of boundaries");
    for (std::uint32_t c = 0; c < 0x80; ++c) {
      if (search(c)) ascii_[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
  }

  constexpr bool contains(std::int32_t c) const noexcept {
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) return ((ascii_[u >> 6] >> (u & 63)) & 1) != 0;
    return search(u);
  }

 private:
  constexpr bool search(std::uint32_t u) const noexcept {
    return ((std::upper_bound(bounds_, bounds_ + size_, u) - bounds_) & 1) != 0;
  }

  const std::uint32_t* bounds_;
  std::size_t size_;
  std::uint64_t ascii_[2] = {0, 0};
};

inline constexpr CharClass kWhiteSpace{tables::kWhiteSpace};
inline constexpr CharClass kDecimalDigit{tables::kDecimalDigit};
inline constexpr CharClass kWord{tables::kWord};
inline constexpr CharClass kOtherOrSeparator{tables::kOtherOrSeparator};
inline constexpr CharClass kGraphemeExtend{tables::kGraphemeExtend};

// The White_Space property.
constexpr bool is_white_space(std::int32_t c) noexcept { return kWhiteSpace.contains(c); }
// General category Nd.
constexpr bool is_decimal_digit(std::int32_t c) noexcept { return kDecimalDigit.contains(c); }
// \w of regular expressions: Alphabetic, marks, Nd, Pc, U+200C and U+200D.
constexpr bool is_word(std::int32_t c) noexcept { return kWord.contains(c); }
// General categories C and Z: not printable, or a separator.
constexpr bool is_other_or_separator(std::int32_t c) noexcept { return kOtherOrSeparator.contains(c); }
// The Grapheme_Extend property (combining marks and the like).
constexpr bool is_grapheme_extend(std::int32_t c) noexcept { return kGraphemeExtend.contains(c); }

}  // namespace vaskel::unicode
