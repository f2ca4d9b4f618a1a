// A direct reading of the reference-string rule, without regular expressions,
// shared by the unit tests and the fuzz target: the engine's matcher (a scanner
// over its own Unicode tables and UTF-8 decoder) must agree with it on every
// text. The model asks ICU for the classes and the decoding, so that it shares
// neither with the engine.
//
// The rule: drop one pair of enclosing parentheses; find the leftmost run of
// name characters followed by optional white space, a comma, optional white
// space and decimal digits; its id must be ASCII digits that fit 64 bits. The
// name characters, white space and the comma are disjoint sets, so a match
// always uses a whole run of name characters, and only the first character
// of a run can start one: the model tries each run once.
//
// Beside it, the rule as the regular expression it was written as, searched
// by ICU: a second oracle, of the leftmost-match semantics themselves.
#pragma once

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/reference_string.hpp"

namespace vaskel::testing {

// Word characters as ICU's \w defines them, then the three punctuation
// characters of the name class. (\d is inside \w.)
inline bool is_name_char(UChar32 c) {
  if (c < 0) return false;
  if (c == '.' || c == '_' || c == '-' || c == 0x200C || c == 0x200D) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}
inline bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
inline bool is_decimal_digit(UChar32 c) { return c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }

inline std::optional<std::uint64_t> ascii_u64(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

inline std::optional<ReferenceParts> model_reference_string(std::string_view text) {
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);
  // Code points with their byte offsets; an ill-formed sequence is one
  // negative code point, which belongs to no class.
  std::vector<UChar32> cps;
  std::vector<std::size_t> at;
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    at.push_back(static_cast<std::size_t>(i));
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    cps.push_back(c);
  }
  at.push_back(text.size());
  const std::size_t n = cps.size();
  for (std::size_t i = 0; i < n;) {
    if (!is_name_char(cps[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && is_name_char(cps[j])) ++j;
    std::size_t k = j;
    while (k < n && is_white_space(cps[k])) ++k;
    if (k < n && cps[k] == ',') {
      ++k;
      while (k < n && is_white_space(cps[k])) ++k;
      std::size_t m = k;
      while (m < n && is_decimal_digit(cps[m])) ++m;
      if (m > k) {
        const std::optional<std::uint64_t> id = ascii_u64(text.substr(at[k], at[m] - at[k]));
        if (!id) return std::nullopt;
        return ReferenceParts{std::string(text.substr(at[i], at[j] - at[i])), *id};
      }
    }
    i = j;
  }
  return std::nullopt;
}

// The rule as the regular expression it is, searched by ICU: the engine must
// find the same leftmost match, name and id. Empty also when ICU fails (the
// comparison with a match of the engine fails then).
inline std::optional<ReferenceParts> icu_reference_string(std::string_view text) {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
        icu::UnicodeString(u"(?<![\\w\\._\\-\\d])(?<name>[\\w\\._\\-\\d]+)"
                           u"\\p{White_Space}*,\\p{White_Space}*(?<id>\\d+)"),
        0, where, status));
    return U_SUCCESS(status) ? std::move(p) : nullptr;
  }();
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  if (pattern == nullptr) return std::nullopt;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status) || !matcher->find(status)) return std::nullopt;
  ReferenceParts parts;
  std::string id;
  matcher->group(1, status).toUTF8String(parts.name);
  matcher->group(2, status).toUTF8String(id);
  const std::optional<std::uint64_t> value = ascii_u64(id);
  if (U_FAILURE(status) || !value) return std::nullopt;
  parts.id = *value;
  return parts;
}

}  // namespace vaskel::testing
