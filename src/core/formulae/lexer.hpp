// Tokens of the formula language and the lexer that produces them on demand.
//
// The lexer reads UTF-8 and hands out one token per call, so the parser can
// report a syntax error before the lexer ever looks at a later character that
// would not lex. White space (the Unicode White_Space property) is skipped
// between tokens. The first character of a token decides its kind; each kind
// then matches as much as it can. Byte sequences that are not valid UTF-8 are
// characters that start no token and belong to none, so every token's text is
// valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vaskel::formulae {

// The kind numbers are the ones shown in error texts: do not reorder.
enum class TokenKind : std::uint8_t {
  DQuoted,     // "name" (at least one character, none of them a double quote)
  HashStep,    // #N, N a decimal number without a leading 0
  SQuoted,     // 'name'
  Ident,       // [a-zA-Z][a-zA-Z_0-9]*
  DollarStep,  // $N
  Number,      // digits [. digits] [eE [+-] digits], digits of any script (Nd)
  LParen,
  RParen,
  Star,
  Plus,
  Minus,
  Slash,
};
inline constexpr std::size_t kTokenKindCount = 12;

// A set of token kinds, one bit per kind number.
using TokenSet = std::uint16_t;
constexpr TokenSet token_bit(TokenKind kind) { return static_cast<TokenSet>(1u << static_cast<unsigned>(kind)); }

// The name that stands for a kind in the lists of expected tokens.
std::string_view display_name(TokenKind kind);

// Every kind, in the order in which expected lists name them.
extern const TokenKind kExpectedListOrder[kTokenKindCount];

struct Token {
  TokenKind kind = TokenKind::LParen;
  std::size_t start = 0;  // byte offset of the first byte
  std::size_t end = 0;    // byte offset just past the last byte
};

enum class LexStatus : std::uint8_t {
  Token,    // a token was read
  End,      // only white space was left
  Invalid,  // no token starts at the position (after white space) given in Token::start
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Skips white space and reads the next token into `token`. After End or
  // Invalid, `token.start` is the offset where lexing stopped.
  LexStatus next(Token& token);

  std::string_view text_of(const Token& token) const { return text_.substr(token.start, token.end - token.start); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// One character decoded from UTF-8. `value` is negative for a byte that does
// not begin a well-formed sequence (overlong forms, surrogates and values above
// U+10FFFF included); such a byte counts as one character of length 1.
struct DecodedChar {
  std::int32_t value;
  std::size_t length;
};
DecodedChar decode_utf8(std::string_view text, std::size_t pos);

// The value of a Number token's text: the nearest double (ties to even), +inf
// beyond the double range, 0 below it. nullopt when a digit is not ASCII:
// such numbers are lexed but have no value.
std::optional<double> number_value(std::string_view text);

// The number of a HashStep or DollarStep token's text (sign included).
// nullopt above 18446744073709551615.
std::optional<std::uint64_t> step_value(std::string_view text);

}  // namespace vaskel::formulae
