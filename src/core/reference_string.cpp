// The reference-string rule is the regular expression
//
//   (?<![\w._\-\d])(?<name>[\w._\-\d]+)\p{White_Space}*,\p{White_Space}*(?<id>\d+)
//
// searched leftmost first, with Unicode's \w (Alphabetic, marks, Nd, Pc, join
// controls) and \d (Nd). It is scanned by hand here, in one pass. The name
// class, white space and the comma are disjoint sets, so the greedy name
// cannot give a character back to what follows it: an attempt that fails
// after the whole run fails for every shorter name too. The lookbehind allows
// a start only where a run of name characters starts. So each run is tried
// once, from its first character to its end, and the first run followed by
// white space, a comma, white space and digits is the match, its id the whole
// run of digits after the comma. Linear time, however hostile the text.
//
// UTF-8 is decoded as the lexer decodes it. A byte that begins no well-formed
// sequence is one character of no class, so it separates like punctuation;
// the bytes after it are read afresh, and a continuation byte never begins a
// character, so no well-formed character is lost to a broken one before it.
#include "core/reference_string.hpp"

#include "core/formulae/lexer.hpp"
#include "core/unicode_classes.hpp"

namespace vaskel {
namespace {

using formulae::decode_utf8;
using formulae::DecodedChar;

// The character at `pos`; ASCII without the call into the decoder.
DecodedChar char_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  return byte < 0x80 ? DecodedChar{byte, 1} : decode_utf8(text, pos);
}

bool is_name_char(std::int32_t c) noexcept {
  return c == '.' || c == '-' || unicode::is_word(c);  // '_' and \d are in \w
}

// The end of the run of characters of `in_class` starting at `pos`.
template <typename Class>
std::size_t skip(std::string_view text, std::size_t pos, Class in_class) {
  while (pos < text.size()) {
    const DecodedChar c = char_at(text, pos);
    if (!in_class(c.value)) break;
    pos += c.length;
  }
  return pos;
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
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    text = text.substr(1, text.size() - 2);
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedChar c = char_at(text, pos);
    if (!is_name_char(c.value)) {
      pos += c.length;
      continue;
    }
    const std::size_t name_start = pos;
    pos = skip(text, pos + c.length, is_name_char);
    std::size_t p = skip(text, pos, unicode::is_white_space);
    if (p == text.size() || text[p] != ',') continue;
    p = skip(text, p + 1, unicode::is_white_space);
    const std::size_t id_end = skip(text, p, unicode::is_decimal_digit);
    if (id_end == p) continue;
    ReferenceParts parts;
    if (!parse_u64(text.substr(p, id_end - p), parts.id)) return std::nullopt;
    parts.name.assign(text.substr(name_start, pos - name_start));
    return parts;
  }
  return std::nullopt;
}

}  // namespace vaskel
