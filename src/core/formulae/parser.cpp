// A hand-written shift-reduce parser for the formula language.
//
// At any moment the parser either expects an operand (at the start, after
// "(" and after an operator) or has just completed one; together with the
// number of open parentheses this fixes the list of tokens it would accept,
// which the error texts show. Each open parenthesis has a Frame holding the
// parts of its Expression built so far: the left operand of a pending AddOp,
// the left operand of a pending MulOp (each kept as a chain: in a+b-c, a and
// b wait as one chain until c ends it), and the unary minus signs read before
// the next factor. Closing the parenthesis folds them into one tree, which
// becomes a factor of the enclosing frame.
//
// Depth (see parser.hpp) is checked when a level is opened: a "(" or "-"
// needs room for itself and one operand under it, and the first operator of
// a chain puts its left operand one level lower (later operators of the chain
// only add operands beside it). Folding never adds depth beyond what was
// checked, so those are the only checks.
#include "core/formulae/parser.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/unicode_classes.hpp"

namespace vaskel::formulae {

namespace {

// Error texts keyed by ParseErrorKind. Fields: %l location, %k token kind
// number, %t token text (quoted form), %e token end, %x expected list,
// %d depth limit.
constexpr std::string_view kErrorTexts[] = {
    "InvalidToken { location: %l }",
    "UnrecognizedToken { token: (%l, Token(%k, %t), %e), expected: %x }",
    "UnrecognizedEof { location: %l, expected: %x }",
    "Unsupported non-ASCII digits in number at offset %l",
    "Step number too large at offset %l",
    "Formula nested deeper than %d levels at offset %l",
};

constexpr TokenSet kOperandStarters = token_bit(TokenKind::LParen) | token_bit(TokenKind::Minus) |
                                      token_bit(TokenKind::DQuoted) | token_bit(TokenKind::HashStep) |
                                      token_bit(TokenKind::SQuoted) | token_bit(TokenKind::Ident) |
                                      token_bit(TokenKind::DollarStep) | token_bit(TokenKind::Number);
constexpr TokenSet kBinaryOperators = token_bit(TokenKind::Star) | token_bit(TokenKind::Plus) |
                                      token_bit(TokenKind::Minus) | token_bit(TokenKind::Slash);

// The binary operators: which rule each belongs to, and the operator it builds.
enum class Precedence : std::uint8_t { None, Additive, Multiplicative };
struct BinaryEntry {
  Precedence precedence;
  BinaryOperator op;
};
constexpr BinaryEntry kBinary[kTokenKindCount] = {
    {Precedence::None, BinaryOperator::Add},            // DQuoted
    {Precedence::None, BinaryOperator::Add},            // HashStep
    {Precedence::None, BinaryOperator::Add},            // SQuoted
    {Precedence::None, BinaryOperator::Add},            // Ident
    {Precedence::None, BinaryOperator::Add},            // DollarStep
    {Precedence::None, BinaryOperator::Add},            // Number
    {Precedence::None, BinaryOperator::Add},            // (
    {Precedence::None, BinaryOperator::Add},            // )
    {Precedence::Multiplicative, BinaryOperator::Mult}, // *
    {Precedence::Additive, BinaryOperator::Add},        // +
    {Precedence::Additive, BinaryOperator::Sub},        // -
    {Precedence::Multiplicative, BinaryOperator::Div},  // /
};

void append_decimal(std::string& out, std::uint64_t n) {
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) out.push_back(digits[--count]);
}

void append_hex(std::string& out, std::uint32_t n) {
  char digits[8];
  std::size_t count = 0;
  do {
    digits[count++] = "0123456789abcdef"[n % 16];
    n /= 16;
  } while (n != 0);
  while (count > 0) out.push_back(digits[--count]);
}

// Not printable (general categories C and Z, but for the plain space), or a
// combining mark: such characters are shown by code point.
bool needs_code_point_escape(std::int32_t c) {
  if (c == ' ') return false;
  return unicode::is_other_or_separator(c) || unicode::is_grapheme_extend(c);
}

void append_expected(std::string& out, TokenSet expected) {
  out.push_back('[');
  bool first = true;
  for (const TokenKind kind : kExpectedListOrder) {
    if ((expected & token_bit(kind)) == 0) continue;
    if (!first) out += ", ";
    first = false;
    out += quoted_form(display_name(kind));
  }
  out.push_back(']');
}

// A part of an Expression with its depth (see parser.hpp), which counts
// levels the tree does not keep.
struct Operand {
  AstPtr node;
  std::size_t height = 0;
};

// A chain of operators of one precedence waiting for its last operand: the
// tree of the operands so far (a left spine) and the depth of the deepest of
// them. The chain itself is one level above them, however long it is.
struct Chain {
  AstPtr node;  // no node: no chain
  std::size_t height = 0;
  BinaryOperator op = BinaryOperator::Add;  // the operator before the next operand

  // Appends `operand`, followed by the operator `next`.
  void extend(Operand operand, BinaryOperator next) {
    if (node) {
      node = AST::new_binary(op, std::move(node), std::move(operand.node));
      height = std::max(height, operand.height);
    } else {
      node = std::move(operand.node);
      height = operand.height;
    }
    op = next;
  }

  // Ends the chain with its last operand; an operand alone when there is no chain.
  Operand close(Operand last) {
    if (!node) return last;
    Operand out{AST::new_binary(op, std::move(node), std::move(last.node)), 1 + std::max(height, last.height)};
    node = nullptr;
    height = 0;
    return out;
  }
};

struct Frame {
  std::size_t level = 0;  // levels above this Expression
  Chain sum;              // Terms before a pending AddOp
  Chain product;          // Factors before a pending MulOp
  std::size_t minus = 0;  // unary minus signs waiting for their factor

  // Levels above the next factor, its own minus signs included.
  std::size_t factor_level() const { return level + (sum.node ? 1 : 0) + (product.node ? 1 : 0) + minus; }
};

// One parse: the lexer, the open frames and the first error.
class Parse {
 public:
  Parse(std::string_view text, std::size_t max_depth) : lexer_(text), max_depth_(max_depth) {}

  // Formula := Expression
  ParseOutcome formula() {
    frames_.push_back(Frame{});
    Operand operand;
    for (;;) {
      if (!factor(operand)) return std::move(error_);
      // An operand is complete: an operator, ")" or the end must follow.
      Token token;
      for (;;) {
        const LexStatus status = read(token);
        if (status == LexStatus::Invalid) return invalid_token(token);
        if (status == LexStatus::End) {
          if (frames_.size() > 1) return unrecognized_end(token_bit(TokenKind::RParen));
          return std::move(expression(frames_.back(), std::move(operand)).node);
        }
        if (token.kind != TokenKind::RParen) break;
        if (frames_.size() == 1) return unrecognized_token(token, 0);
        operand = close_parenthesis(std::move(operand));
      }
      const BinaryEntry entry = kBinary[static_cast<std::size_t>(token.kind)];
      if (entry.precedence == Precedence::None) {
        return unrecognized_token(token, kBinaryOperators | (frames_.size() > 1 ? token_bit(TokenKind::RParen) : 0));
      }
      if (!binary_operator(token, entry, std::move(operand))) return std::move(error_);
    }
  }

 private:
  // Factor := Name | NUMBER | Step | Negated | "(" Expression ")"
  // Reads up to the first operand, opening frames for "(" on the way; a
  // parenthesised factor is completed later, by its ")".
  bool factor(Operand& out) {
    Token token;
    for (;;) {
      const LexStatus status = read(token);
      if (status == LexStatus::Invalid) return fail(invalid_token(token));
      if (status == LexStatus::End) return fail(unrecognized_end(kOperandStarters));
      switch (token.kind) {
        case TokenKind::LParen:
          if (!open_parenthesis(token)) return false;
          continue;
        case TokenKind::Minus:
          if (!negated(token)) return false;
          continue;
        case TokenKind::Ident:
        case TokenKind::SQuoted:
        case TokenKind::DQuoted:
          out = complete_factor(Operand{name(token), 1});
          return true;
        case TokenKind::HashStep:
        case TokenKind::DollarStep: {
          AstPtr node = step(token);
          if (!node) return false;
          out = complete_factor(Operand{std::move(node), 1});
          return true;
        }
        case TokenKind::Number: {
          const std::optional<double> value = number_value(lexer_.text_of(token));
          if (!value) return fail(refusal(ParseErrorKind::NonAsciiDigits, token.start));
          out = complete_factor(Operand{AST::new_literal(*value), 1});
          return true;
        }
        default:
          return fail(unrecognized_token(token, kOperandStarters));
      }
    }
  }

  // Negated := "-" Factor
  // The sign waits in the frame until its factor is complete.
  bool negated(const Token& minus) {
    Frame& frame = frames_.back();
    if (frame.factor_level() + 2 > max_depth_) return fail(too_deep(minus));
    ++frame.minus;
    return true;
  }

  // Applies the waiting minus signs of the current frame to a complete factor.
  Operand complete_factor(Operand factor) {
    Frame& frame = frames_.back();
    factor.height += frame.minus;
    for (; frame.minus > 0; --frame.minus) factor.node = AST::negate(std::move(factor.node));
    return factor;
  }

  // Factor := "(" Expression ")", the opening half.
  bool open_parenthesis(const Token& paren) {
    const std::size_t level = frames_.back().factor_level() + 1;
    if (level + 1 > max_depth_) return fail(too_deep(paren));
    Frame frame;
    frame.level = level;
    frames_.push_back(std::move(frame));
    return true;
  }

  // Factor := "(" Expression ")", the closing half: `last` completes the
  // innermost frame, whose Expression is a factor of the frame around it.
  Operand close_parenthesis(Operand last) {
    Operand inner = expression(frames_.back(), std::move(last));
    frames_.pop_back();
    inner.height += 1;
    return complete_factor(std::move(inner));
  }

  // Term := Term MulOp Factor | Factor
  static Operand term(Frame& frame, Operand factor) { return frame.product.close(std::move(factor)); }

  // Expression := Expression AddOp Term | Term
  static Operand expression(Frame& frame, Operand last_factor) {
    return frame.sum.close(term(frame, std::move(last_factor)));
  }

  // AddOp := "+" | "-"
  // MulOp := "*" | "/"
  // The operand before the operator joins the chain of its precedence, one
  // level below the chain: a level more only for the first operator of a
  // chain, or for an operand deeper than the chain's others.
  bool binary_operator(const Token& token, BinaryEntry entry, Operand operand) {
    Frame& frame = frames_.back();
    if (entry.precedence == Precedence::Multiplicative) {
      frame.product.extend(std::move(operand), entry.op);
      if (frame.level + (frame.sum.node ? 1 : 0) + 1 + frame.product.height > max_depth_) {
        return fail(too_deep(token));
      }
    } else {
      frame.sum.extend(term(frame, std::move(operand)), entry.op);
      if (frame.level + 1 + frame.sum.height > max_depth_) return fail(too_deep(token));
    }
    return true;
  }

  // Name := IDENT | SQUOTED | DQUOTED
  AstPtr name(const Token& token) const {
    std::string_view text = lexer_.text_of(token);
    if (token.kind != TokenKind::Ident) text = text.substr(1, text.size() - 2);
    return AST::new_var(text);
  }

  // Step := HASH_STEP | DOLLAR_STEP
  AstPtr step(const Token& token) {
    const std::optional<std::uint64_t> n = step_value(lexer_.text_of(token));
    if (!n) {
      error_ = refusal(ParseErrorKind::StepTooLarge, token.start);
      return nullptr;
    }
    return AST::new_substep(*n);
  }

  LexStatus read(Token& token) {
    const LexStatus status = lexer_.next(token);
    if (status == LexStatus::Token) last_end_ = token.end;
    return status;
  }

  bool fail(ParseError error) {
    error_ = std::move(error);
    return false;
  }

  static ParseError refusal(ParseErrorKind kind, std::size_t location) {
    ParseError error;
    error.kind = kind;
    error.location = location;
    return error;
  }

  ParseError too_deep(const Token& token) const {
    ParseError error = refusal(ParseErrorKind::TooDeep, token.start);
    error.max_depth = max_depth_;
    return error;
  }

  ParseError invalid_token(const Token& at) const { return refusal(ParseErrorKind::InvalidToken, at.start); }

  ParseError unrecognized_token(const Token& token, TokenSet expected) const {
    ParseError error = refusal(ParseErrorKind::UnrecognizedToken, token.start);
    error.token_kind = token.kind;
    error.token_text.assign(lexer_.text_of(token));
    error.token_end = token.end;
    error.expected = expected;
    return error;
  }

  ParseError unrecognized_end(TokenSet expected) const {
    ParseError error = refusal(ParseErrorKind::UnrecognizedEof, last_end_);
    error.expected = expected;
    return error;
  }

  Lexer lexer_;
  std::size_t max_depth_;
  std::size_t last_end_ = 0;  // end of the last token read: where an unexpected end is reported
  std::vector<Frame> frames_;
  ParseError error_;
};

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedChar c = decode_utf8(text, pos);
    switch (c.value) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c.value < 0) {
          out += "\xEF\xBF\xBD";  // U+FFFD stands for a byte that is not UTF-8
        } else if (needs_code_point_escape(c.value)) {
          out += "\\u{";
          append_hex(out, static_cast<std::uint32_t>(c.value));
          out.push_back('}');
        } else {
          out.append(text.substr(pos, c.length));
        }
    }
    pos += c.length;
  }
  out.push_back('"');
  return out;
}

std::string error_text(const ParseError& error) {
  const std::string_view pattern = kErrorTexts[static_cast<std::size_t>(error.kind)];
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out.push_back(pattern[i]);
      continue;
    }
    switch (pattern[++i]) {
      case 'l': append_decimal(out, error.location); break;
      case 'k': append_decimal(out, static_cast<std::uint64_t>(error.token_kind)); break;
      case 't': out += quoted_form(error.token_text); break;
      case 'e': append_decimal(out, error.token_end); break;
      case 'x': append_expected(out, error.expected); break;
      case 'd': append_decimal(out, error.max_depth); break;
      default: break;
    }
  }
  return out;
}

ParseOutcome FormulaParser::parse(std::string_view text) const {
  return Parse(text, max_depth_).formula();
}

FormulaOrError Formula::from_code(std::string_view code) {
  ParseOutcome outcome = FormulaParser().parse(code);
  if (auto* error = std::get_if<ParseError>(&outcome)) return error_text(*error);
  return Formula(std::string(code), std::move(std::get<AstPtr>(outcome)));
}

}  // namespace vaskel::formulae
