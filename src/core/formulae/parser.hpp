// The parser of the formula language: text in, syntax tree or parse error out.
//
//   Formula    := Expression
//   Expression := Expression AddOp Term | Term
//   Term       := Term MulOp Factor | Factor
//   Factor     := Name | NUMBER | Step | Negated | "(" Expression ")"
//   Negated    := "-" Factor
//   Name       := IDENT | SQUOTED | DQUOTED
//   Step       := HASH_STEP | DOLLAR_STEP
//   AddOp      := "+" | "-"
//   MulOp      := "*" | "/"
//
// Nesting. A text is refused when its nesting depth exceeds the parser's
// limit (kMaxFormulaDepth by default). The depth is measured on the text's
// syntax: a name, number or sub-step has depth 1; "(" E ")" and "-" F have
// one more than E and F; a chain T1 op T2 op ... op Tn of operators of one
// precedence (n >= 2 operands: AddOps between Terms or MulOps between
// Factors) has one more than its deepest operand, however many operators it
// has. So 9999 nested parentheses around `a`, or 9999 minus signs before it,
// have depth 10000; `a+a+...+a` has depth 2 at any length, `a+b*c` depth 3;
// and a text whose chains have one operator each, such as `a-(b-(c-d))`,
// counts every operator, as the binary tree it gives. A chain becomes a left
// spine of the tree as long as the chain; every later stage (copying,
// comparing, compiling, evaluating, destroying) walks trees in bounded
// stack, so long chains cost time and memory in proportion to their length
// and nothing else. The limit bounds genuine nesting. The refusal names the
// offset of the "(", "-" or binary operator that first makes the text too
// deep. The parser itself keeps open parentheses on an explicit stack and
// does not recurse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/formulae/ast.hpp"
#include "core/formulae/lexer.hpp"

namespace vaskel::formulae {

enum class ParseErrorKind : std::uint8_t {
  InvalidToken,       // no token starts at `location`
  UnrecognizedToken,  // the token cannot continue the formula
  UnrecognizedEof,    // the text ends (last token ends at `location`) where the formula cannot
  // Texts the grammar accepts that are refused all the same:
  NonAsciiDigits,     // a number written with digits outside 0-9 has no value
  StepTooLarge,       // a step number above 18446744073709551615
  TooDeep,            // the token at `location` nests the formula deeper than the limit
};

struct ParseError {
  ParseErrorKind kind = ParseErrorKind::InvalidToken;
  // The byte offset the error names; for UnrecognizedToken, the token's start.
  std::size_t location = 0;
  // UnrecognizedToken only: the token's kind, its text and end offset.
  TokenKind token_kind = TokenKind::LParen;
  std::string token_text;
  std::size_t token_end = 0;
  // UnrecognizedToken and UnrecognizedEof: the kinds that could have come.
  TokenSet expected = 0;
  // TooDeep: the limit that was exceeded.
  std::size_t max_depth = 0;
};

// The text a user sees for the error.
std::string error_text(const ParseError& error);

// A text written the way error texts show token texts and token names: in
// double quotes, with escapes for quotes, backslashes, control and other
// non-printable characters and combining marks.
std::string quoted_form(std::string_view text);

using ParseOutcome = std::variant<AstPtr, ParseError>;

class FormulaParser {
 public:
  // Cheap: the parser holds nothing but its nesting limit. A lone operand
  // (depth 1) is accepted whatever the limit.
  explicit FormulaParser(std::size_t max_depth = kMaxFormulaDepth) : max_depth_(max_depth) {}

  // Parses UTF-8 text (bytes that are not UTF-8 start no token). Stops at the
  // first error; later text is not even lexed.
  ParseOutcome parse(std::string_view text) const;

 private:
  std::size_t max_depth_;
};

}  // namespace vaskel::formulae
