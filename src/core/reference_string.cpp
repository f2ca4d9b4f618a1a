// The reference-string pattern: a name of word characters, full stops,
// underscores, hyphens and digits, a comma between optional white space, and
// decimal digits. \w and \d are Unicode-aware in ICU; white space is spelled
// as the White_Space property because ICU's \s leaves out U+000B and U+0085.
//
// ICU backtracks, and the plain pattern tries every start inside a run of
// name characters, each scanning to the run's end: quadratic, minutes for a
// hostile string of 100,000 letters. The name class, white space and the
// comma are disjoint, so a match can only use a whole run, and the leftmost
// match starts where its run starts. The lookbehind refuses every other start
// in one step, so each run is scanned by one attempt only: linear time, and
// the same match as the plain pattern. (Possessive repeats would not help:
// ICU keeps a backtracking frame per character for them and gives up on a
// name of a few hundred thousand characters.)
#include "core/reference_string.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace vaskel {
namespace {

const icu::RegexPattern* reference_pattern() noexcept {
  // Compiled once, on first use; the initialisation of a function-local
  // static is safe when threads race to it.
  static const icu::RegexPattern* const pattern = []() -> const icu::RegexPattern* {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
        icu::UnicodeString(u"(?<![\\w\\._\\-\\d])(?<name>[\\w\\._\\-\\d]+)"
                            u"\\p{White_Space}*,\\p{White_Space}*(?<id>\\d+)"),
        0, parse_error, status));
    return U_SUCCESS(status) ? p.release() : nullptr;
  }();
  return pattern;
}

// Reads ASCII decimal digits as an unsigned 64-bit number; \d also matches
// digits of other scripts, and such ids are refused rather than guessed.
bool parse_u64(std::string_view digits, std::uint64_t& out) noexcept {
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return !digits.empty();
}

}  // namespace

std::optional<ReferenceParts> match_reference_string(std::string_view text) {
  const icu::RegexPattern* pattern = reference_pattern();
  if (pattern == nullptr) throw std::runtime_error("the reference-string pattern does not compile");
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    text = text.substr(1, text.size() - 2);
  }
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status)) throw std::runtime_error("cannot create a regular-expression matcher");
  if (!matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  ReferenceParts parts;
  std::string id;
  matcher->group(1, status).toUTF8String(parts.name);
  matcher->group(2, status).toUTF8String(id);
  if (U_FAILURE(status) || !parse_u64(id, parts.id)) return std::nullopt;
  return parts;
}

}  // namespace vaskel
