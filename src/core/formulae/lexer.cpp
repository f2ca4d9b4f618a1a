/*
 * Splits formula text into tokens and turns the text of finished number and step tokens into
 * values. Lexer::next skips white space, picks a kind from the first byte, then lets a scanner
 * such as number_end find where the token stops; a scanner answers the offset just past the token,
 * or 0 when it cannot match. The position moves past a token only on success. number_value and
 * step_value run later on a token's text and rely on the shape the scanners have already checked.
 */
#include "core/formulae/lexer.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "core/unicode_classes.hpp"

namespace vaskel::formulae {

namespace {

// Indexed by kind number, so the rows must keep the order of TokenKind. These are texts for error
// messages; the scanners below do the matching.
constexpr std::string_view kDisplayNames[kTokenKindCount] = {
    R"x(r#"\"[^\"]+\""#)x",
    R"x(r#"#[1-9][0-9]*"#)x",
    R"x(r#"'[^']+'"#)x",
    R"x(r#"[a-zA-Z][a-zA-Z_0-9]*"#)x",
    R"x(r#"\\$[1-9][0-9]*"#)x",
    R"x(r#"\\d+(\\.\\d+)?([eE][\\-\\+]?\\d+)?"#)x",
    R"x("(")x",
    R"x(")")x",
    R"x("*")x",
    R"x("+")x",
    R"x("-")x",
    R"x("/")x",
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_white_space(std::int32_t c) {
  // Negative means a malformed byte: it is not skipped, so Lexer::next stops on it and reports
  // Invalid.
  if (c < 0) return false;
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return unicode::is_white_space(c);
}

// Length of the decimal digit (Unicode Nd) at `pos`, 0 when there is none.
std::size_t digit_length(std::string_view text, std::size_t pos) {
  // Lets callers probe one past the last character, as number_end does for "1.".
  if (pos >= text.size()) return 0;
  if (static_cast<unsigned char>(text[pos]) < 0x80) return is_ascii_digit(text[pos]) ? 1 : 0;
  const DecodedChar c = decode_utf8(text, pos);
  return unicode::is_decimal_digit(c.value) ? c.length : 0;
}

// End of the run of decimal digits starting at `pos` (`pos` itself when none).
std::size_t skip_digits(std::string_view text, std::size_t pos) {
  while (std::size_t n = digit_length(text, pos)) pos += n;
  return pos;
}

// digits [. digits] [eE [+-] digits]; the caller has seen the first digit.
std::size_t number_end(std::string_view text, std::size_t pos) {
  pos = skip_digits(text, pos);
  // The point is taken only with a digit after it: "1." gives the number 1 and leaves "." for the
  // next call.
  if (pos < text.size() && text[pos] == '.' && digit_length(text, pos + 1) > 0) pos = skip_digits(text, pos + 1);
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    // Looks ahead without committing: in "2e+x" no digit follows the sign, so the number ends
    // after 2 and "e" starts the next token.
    std::size_t p = pos + 1;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
    if (digit_length(text, p) > 0) pos = skip_digits(text, p);
  }
  return pos;
}

// A quoted name: at least one character other than the quote, then the quote.
// Returns the end of the token, or 0 when it does not close (a quoted name
// cannot end at offset 0).
std::size_t quoted_end(std::string_view text, std::size_t pos, char quote) {
  std::size_t p = pos + 1;
  while (p < text.size() && text[p] != quote) {
    // Stepping by whole characters rather than bytes is what rejects malformed UTF-8 inside a
    // name.
    const DecodedChar c = decode_utf8(text, p);
    if (c.value < 0) return 0;
    p += c.length;
  }
  if (p >= text.size() || p == pos + 1) return 0;
  return p + 1;
}

// #N or $N: N starts with 1-9, then any ASCII digits. 0 when N is missing.
std::size_t step_end(std::string_view text, std::size_t pos) {
  std::size_t p = pos + 1;
  if (p >= text.size() || text[p] < '1' || text[p] > '9') return 0;
  while (p < text.size() && is_ascii_digit(text[p])) ++p;
  return p;
}

std::size_t ident_end(std::string_view text, std::size_t pos) {
  std::size_t p = pos + 1;
  while (p < text.size() && (is_ascii_letter(text[p]) || is_ascii_digit(text[p]) || text[p] == '_')) ++p;
  return p;
}

// Decimal exponent of the leading digit of an ASCII number that does not fit
// a double (saturated), to tell an overflow from an underflow. The number is
// not zero: from_chars reads any zero.
std::int64_t leading_exponent(std::string_view text) {
  // The digit loop below stops once e reaches this, so e stays under 10^16 and cannot overflow 64
  // bits however many exponent digits are written.
  constexpr std::int64_t kSaturation = 1000000000000000;  // far beyond any double, far below overflow
  std::size_t p = 0;
  while (p < text.size() && is_ascii_digit(text[p])) ++p;
  const std::size_t int_digits = p;
  std::int64_t exponent = 0;
  const std::size_t first_nonzero = text.substr(0, int_digits).find_first_not_of('0');
  if (first_nonzero != std::string_view::npos) {
    // Leading zeros do not count: "0012" has 4 digits with the first nonzero at 2, giving 1.
    exponent = static_cast<std::int64_t>(int_digits - first_nonzero) - 1;
  } else if (p < text.size() && text[p] == '.') {
    const std::size_t frac = p + 1;
    std::size_t q = frac;
    while (q < text.size() && text[q] == '0') ++q;
    // "0.0012" has two zeros after the point, giving -3.
    exponent = -static_cast<std::int64_t>(q - frac) - 1;
  }
  p = text.find_first_of("eE");
  if (p != std::string_view::npos) {
    ++p;
    // Reading text[p] needs no bounds check: number_end keeps an "e" only when a digit follows it,
    // directly or after a sign.
    const bool negative = text[p] == '-';
    if (text[p] == '+' || text[p] == '-') ++p;
    std::int64_t e = 0;
    for (; p < text.size() && e < kSaturation; ++p) e = e * 10 + (text[p] - '0');
    exponent += negative ? -e : e;
  }
  return exponent;
}

}  // namespace

// Each kind must appear once: the parser builds its lists by walking this table, so a kind left
// out would vanish from error texts.
const TokenKind kExpectedListOrder[kTokenKindCount] = {
    TokenKind::LParen,  TokenKind::RParen,   TokenKind::Star,    TokenKind::Plus,
    TokenKind::Minus,   TokenKind::Slash,    TokenKind::DQuoted, TokenKind::HashStep,
    TokenKind::SQuoted, TokenKind::Ident,    TokenKind::DollarStep, TokenKind::Number,
};

std::string_view display_name(TokenKind kind) { return kDisplayNames[static_cast<std::size_t>(kind)]; }

// Requires pos < text.size(). The lead byte gives the length and top bits, and each continuation
// byte adds six more: E2 82 AC goes 0x2, 0x82, 0x20AC.
DecodedChar decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned b0 = byte(pos);
  if (b0 < 0x80) return {static_cast<std::int32_t>(b0), 1};
  std::size_t length;
  std::uint32_t value;
  std::uint32_t min;
  // C0 and C1 are left out because they could only encode values below 0x80, which take one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (text.size() - pos < length) return {-1, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    value = (value << 6) | (b & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below the minimum for three
  // bytes, and F4 90 80 80 to 0x110000.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {-1, 1};
  return {static_cast<std::int32_t>(value), length};
}

LexStatus Lexer::next(Token& token) {
  for (;;) {
    if (pos_ >= text_.size()) {
      token.start = token.end = pos_;
      return LexStatus::End;
    }
    const DecodedChar c = decode_utf8(text_, pos_);
    if (!is_white_space(c.value)) break;
    pos_ += c.length;
  }

  const std::size_t start = pos_;
  // One byte is enough to choose: every case is ASCII, and ASCII bytes do not occur inside a
  // multi-byte character.
  const char first = text_[start];
  TokenKind kind;
  std::size_t end = start + 1;
  switch (first) {
    case '(': kind = TokenKind::LParen; break;
    case ')': kind = TokenKind::RParen; break;
    case '*': kind = TokenKind::Star; break;
    case '+': kind = TokenKind::Plus; break;
    case '-': kind = TokenKind::Minus; break;
    case '/': kind = TokenKind::Slash; break;
    case '"':
      kind = TokenKind::DQuoted;
      end = quoted_end(text_, start, '"');
      break;
    case '\'':
      kind = TokenKind::SQuoted;
      end = quoted_end(text_, start, '\'');
      break;
    case '#':
      kind = TokenKind::HashStep;
      end = step_end(text_, start);
      break;
    case '$':
      kind = TokenKind::DollarStep;
      end = step_end(text_, start);
      break;
    default:
      if (is_ascii_letter(first)) {
        kind = TokenKind::Ident;
        end = ident_end(text_, start);
      } else if (digit_length(text_, start) > 0) {
        kind = TokenKind::Number;
        end = number_end(text_, start);
      } else {
        end = 0;
        kind = TokenKind::LParen;  // unused
      }
  }
  if (end == 0) {
    // pos_ stays at the offending character, so calling again gives the same answer.
    token.start = token.end = start;
    return LexStatus::Invalid;
  }
  token = Token{kind, start, end};
  pos_ = end;
  return LexStatus::Token;
}

std::optional<double> number_value(std::string_view text) {
  for (const char ch : text) {
    // from_chars reads ASCII digits only and would otherwise stop early, returning the value of
    // just the leading part.
    if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
  }
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code and leaves value untouched. The
    // sign of the exponent separates them: "1e999" gives 999 and infinity, "1e-999" gives -999 and
    // 0.
    return leading_exponent(text) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  (void)ptr;
  return value;
}

std::optional<std::uint64_t> step_value(std::string_view text) {
  std::uint64_t value = 0;
  const char* digits = text.data() + 1;  // after # or $
  const auto [ptr, ec] = std::from_chars(digits, text.data() + text.size(), value);
  // Overflow is the only failure left to test, since step_end has made sure that a digit follows
  // the sign.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  (void)ptr;
  return value;
}

}  // namespace vaskel::formulae
