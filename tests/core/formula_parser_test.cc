// Tests of the formula lexer and parser: accepted texts and their trees,
// refused texts and their exact error texts, number values, nesting limits,
// and a differential check against randomly generated formulas.
#include <gtest/gtest.h>

#include "small_stack.hpp"

#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/formulae/ast.hpp"
#include "core/formulae/lexer.hpp"
#include "core/formulae/parser.hpp"

namespace vaskel::formulae {
namespace {

using namespace std::string_literals;

// Expected trees, built node by node (Neg builds the node without folding).
AstPtr V(std::string_view name) { return AST::new_var(name); }
AstPtr S(std::uint64_t n) { return AST::new_substep(n); }
AstPtr L(double x) { return AST::new_literal(x); }
AstPtr B(BinaryOperator op, AstPtr l, AstPtr r) { return AST::new_binary(op, std::move(l), std::move(r)); }
AstPtr Neg(AstPtr t) {
  auto node = std::make_unique<AST>();
  node->kind = AST::Kind::Negation;
  node->left = std::move(t);
  return node;
}
constexpr BinaryOperator kAdd = BinaryOperator::Add;
constexpr BinaryOperator kSub = BinaryOperator::Sub;
constexpr BinaryOperator kMult = BinaryOperator::Mult;
constexpr BinaryOperator kDiv = BinaryOperator::Div;

// Renders a tree for failure messages.
std::string Show(const AST& t) {
  switch (t.kind) {
    case AST::Kind::Variable:
      return "Variable " + quoted_form(t.name);
    case AST::Kind::Substep:
      return "Substep " + std::to_string(t.step);
    case AST::Kind::LiteralNumber: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "LiteralNumber %a", t.number);
      return buf;
    }
    case AST::Kind::BinaryOperation: {
      static const char* const kOps[] = {"Add", "Sub", "Mult", "Div"};
      return std::string("BinaryOperation(") + kOps[static_cast<int>(t.op)] + ", " + Show(*t.left) + ", " +
             Show(*t.right) + ")";
    }
    case AST::Kind::Negation:
      return "Negation(" + Show(*t.left) + ")";
  }
  return "?";
}

// The tree of a text that must parse, or null after recording a failure.
AstPtr MustParse(std::string_view text, std::size_t max_depth = kMaxFormulaDepth) {
  ParseOutcome outcome = FormulaParser(max_depth).parse(text);
  if (auto* error = std::get_if<ParseError>(&outcome)) {
    ADD_FAILURE() << "parsing \"" << text << "\" failed: " << error_text(*error);
    return nullptr;
  }
  return std::move(std::get<AstPtr>(outcome));
}

// The error text for a text that must not parse.
std::string ErrorOf(std::string_view text) {
  ParseOutcome outcome = FormulaParser().parse(text);
  if (auto* tree = std::get_if<AstPtr>(&outcome)) return "parsed as " + Show(**tree);
  return error_text(std::get<ParseError>(outcome));
}

int PrecedenceOf(BinaryOperator op) { return op == BinaryOperator::Add || op == BinaryOperator::Sub ? 1 : 2; }

// A tree's nesting, without recursion: its depth (nodes on the longest path),
// except that an operator's left operand that is an operator of the same
// precedence continues one chain and adds no level. Never more than the
// nesting of the text it was parsed from.
std::size_t TreeNesting(const AST& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const AST*, std::size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    if (node->left) {
      const bool same_chain = node->kind == AST::Kind::BinaryOperation &&
                              node->left->kind == AST::Kind::BinaryOperation &&
                              PrecedenceOf(node->op) == PrecedenceOf(node->left->op);
      todo.emplace_back(node->left.get(), same_chain ? depth : depth + 1);
    }
    if (node->right) todo.emplace_back(node->right.get(), depth + 1);
  }
  return deepest;
}

std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The complete list of operand starters, and the four operators.
const std::string kStarters =
    R"x(["\"(\"", "\"-\"", "r#\"\\\"[^\\\"]+\\\"\"#", "r#\"#[1-9][0-9]*\"#", "r#\"'[^']+'\"#", )x"
    R"x("r#\"[a-zA-Z][a-zA-Z_0-9]*\"#", "r#\"\\\\$[1-9][0-9]*\"#", )x"
    R"x("r#\"\\\\d+(\\\\.\\\\d+)?([eE][\\\\-\\\\+]?\\\\d+)?\"#"])x";
const std::string kOperators = R"x(["\"*\"", "\"+\"", "\"-\"", "\"/\""])x";
const std::string kOperatorsOrClose = R"x(["\")\"", "\"*\"", "\"+\"", "\"-\"", "\"/\""])x";
const std::string kCloseOnly = R"x(["\")\""])x";

std::string Eof(std::size_t location, const std::string& expected) {
  return "UnrecognizedEof { location: " + std::to_string(location) + ", expected: " + expected + " }";
}
std::string Unexpected(std::size_t start, int kind, const std::string& shown, std::size_t end,
                       const std::string& expected) {
  return "UnrecognizedToken { token: (" + std::to_string(start) + ", Token(" + std::to_string(kind) + ", " + shown +
         "), " + std::to_string(end) + "), expected: " + expected + " }";
}
std::string Invalid(std::size_t location) { return "InvalidToken { location: " + std::to_string(location) + " }"; }

struct TreeCase {
  std::string text;
  AstPtr tree;
};

TEST(FormulaParser, BuildsTrees) {
  TreeCase cases[] = {
      {"a + b * 2", B(kAdd, V("a"), B(kMult, V("b"), L(2)))},
      {"(a + b) * 2", B(kMult, B(kAdd, V("a"), V("b")), L(2))},
      {"-3", L(-3)},
      {"-(3)", L(-3)},
      {"--(-3)", L(-3)},
      {"--x", V("x")},
      {"-(-x)", V("x")},
      {"-(-(-x))", Neg(V("x"))},
      {"-(a + b)", Neg(B(kAdd, V("a"), V("b")))},
      {"--(a + b)", B(kAdd, V("a"), V("b"))},
      {"'unit price' * #1", B(kMult, V("unit price"), S(1))},
      {"$2 / 100", B(kDiv, S(2), L(100))},
      {"-0", L(-0.0)},
      {"--0", L(0.0)},
      {"-a*b", B(kMult, Neg(V("a")), V("b"))},
      {"-a+b", B(kAdd, Neg(V("a")), V("b"))},
      {"a-b-c", B(kSub, B(kSub, V("a"), V("b")), V("c"))},
      {"a-(b-c)", B(kSub, V("a"), B(kSub, V("b"), V("c")))},
      {"a/b*c", B(kMult, B(kDiv, V("a"), V("b")), V("c"))},
      {"a*b/c+d*e-f/g", B(kSub, B(kAdd, B(kDiv, B(kMult, V("a"), V("b")), V("c")), B(kMult, V("d"), V("e"))),
                          B(kDiv, V("f"), V("g")))},
      {"a+b*c-d", B(kSub, B(kAdd, V("a"), B(kMult, V("b"), V("c"))), V("d"))},
      {"a*(b+c)*d", B(kMult, B(kMult, V("a"), B(kAdd, V("b"), V("c"))), V("d"))},
      {"2*-3", B(kMult, L(2), L(-3))},
      {"2--3", B(kSub, L(2), L(-3))},
      {"2 - - x", B(kSub, L(2), Neg(V("x")))},
      {"1-2", B(kSub, L(1), L(2))},
      {"((((a))))", V("a")},
      {"(a)*-(b)", B(kMult, V("a"), Neg(V("b")))},
      {"\"a b\" * $2", B(kMult, V("a b"), S(2))},
      {"'x'", V("x")},
      {"x_1", V("x_1")},
      {"Ab_9_", V("Ab_9_")},
      {"1e5", L(1e5)},
      {"1.5E+3", L(1500)},
      {"25e-1", L(2.5)},
      {"007", L(7)},
      {"  x  ", V("x")},
      // Quoted names are taken literally, whatever they hold.
      {"\"#1\"", V("#1")},
      {"'a\"b'", V("a\"b")},
      {"\"it's\"", V("it's")},
      {"\"two\nlines\"", V("two\nlines")},
      {"'\\n'", V("\\n")},
      {"\"x\0y\""s, V("x\0y"s)},
      {"\"é \xE2\x80\x8B\"", V("é \xE2\x80\x8B")},
      // Sub-steps: both signs, up to the largest 64-bit number.
      {"#3", S(3)},
      {"$3", S(3)},
      {"#10", S(10)},
      {"$18446744073709551615", S(18446744073709551615u)},
      // White space is any Unicode White_Space, and never required.
      {"\t a\n+\r\nb ", B(kAdd, V("a"), V("b"))},
      {"\xC2\xA0" "a\xE3\x80\x80*\xE2\x80\xA8" "b\xC2\x85", B(kMult, V("a"), V("b"))},
      {"a*#1/'b'-\"c\"+$2", B(kAdd, B(kSub, B(kDiv, B(kMult, V("a"), S(1)), V("b")), V("c")), S(2))},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.text);
    const AstPtr tree = MustParse(c.text);
    if (tree) {
      EXPECT_TRUE(*tree == *c.tree) << Show(*tree) << "\n expected " << Show(*c.tree);
    }
  }
}

// Numbers are correctly rounded; outside the double range they become +inf
// or 0, whichever side of the range they lie on.
TEST(FormulaParser, NumberValues) {
  const double kMin = std::numeric_limits<double>::denorm_min();
  const double kInf = std::numeric_limits<double>::infinity();
  const std::string k400Zeros(400, '0');
  const std::pair<std::string, double> cases[] = {
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // halfway: to even
      {"9007199254740995", 9007199254740996.0},
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
      {"5e-324", kMin},
      {"2.4703282292062328e-324", kMin},  // just above half of the smallest
      {"2.4703282292062327e-324", 0.0},   // just below it
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", kInf},
      {"1e400", kInf},
      {"1e-400", 0.0},
      {"1e99999999999999999999999", kInf},
      {"1e-99999999999999999999999", 0.0},
      {"0e99999999999999999999999", 0.0},
      {"0.0", 0.0},
      // The exponent's sign alone does not tell which side the number is on.
      {"1" + k400Zeros + "e-5", kInf},
      {"0." + k400Zeros + "1e5", 0.0},
      {"0." + k400Zeros + "1e500", 1e99},
      {"1" + k400Zeros + "e-500", 1e-100},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    const AstPtr tree = MustParse(text);
    if (tree) {
      EXPECT_TRUE(*tree == *L(value)) << Show(*tree);
    }
  }
  // A number that underflows keeps a sign under a minus.
  const AstPtr negative_zero = MustParse("-1e-400");
  if (negative_zero) {
    EXPECT_TRUE(*negative_zero == *L(-0.0)) << Show(*negative_zero);
  }
}

TEST(FormulaParser, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b", R"x(UnrecognizedToken { token: (2, Token(3, "b"), 3), expected: ["\"*\"", "\"+\"", "\"-\"", "\"/\""] })x"},
      {"(a b)",
       R"x(UnrecognizedToken { token: (3, Token(3, "b"), 4), expected: ["\")\"", "\"*\"", "\"+\"", "\"-\"", "\"/\""] })x"},
      {"a)", R"x(UnrecognizedToken { token: (1, Token(7, ")"), 2), expected: [] })x"},
      {"(a))", Unexpected(3, 7, R"x(")")x", 4, "[]")},
      {"a + b)", Unexpected(5, 7, R"x(")")x", 6, "[]")},
      {"(a", R"x(UnrecognizedEof { location: 2, expected: ["\")\""] })x"},
      {"a + (b", Eof(6, kCloseOnly)},
      {"((a)", Eof(4, kCloseOnly)},
      {"((a) ", Eof(4, kCloseOnly)},
      {"", Eof(0, kStarters)},
      {" \t\n ", Eof(0, kStarters)},
      {"\xC2\xA0\xE2\x80\x83", Eof(0, kStarters)},
      {"1 +", Eof(3, kStarters)},
      {"1 +   ", Eof(3, kStarters)},
      {"- -", Eof(3, kStarters)},
      {"a * (", Eof(5, kStarters)},
      {"+a", Unexpected(0, 9, R"x("+")x", 1, kStarters)},
      {"*", Unexpected(0, 8, R"x("*")x", 1, kStarters)},
      {"a//b", Unexpected(2, 11, R"x("/")x", 3, kStarters)},
      {"()", Unexpected(1, 7, R"x(")")x", 2, kStarters)},
      {"a*)", Unexpected(2, 7, R"x(")")x", 3, kStarters)},
      {"a % b", "InvalidToken { location: 2 }"},
      {"a.b", "InvalidToken { location: 1 }"},
      {"1.2.3", "InvalidToken { location: 3 }"},
      {"a \"b\"", R"x(UnrecognizedToken { token: (2, Token(0, "\"b\""), 5), expected: ["\"*\"", "\"+\"", "\"-\"", "\"/\""] })x"},
      {"a \"b\nc\"", Unexpected(2, 0, R"x("\"b\nc\"")x", 7, kOperators)},
      {"(a 'b')", Unexpected(3, 2, R"x("'b'")x", 6, kOperatorsOrClose)},
      {"a #12", Unexpected(2, 1, R"x("#12")x", 5, kOperators)},
      {"a $12", Unexpected(2, 4, R"x("$12")x", 5, kOperators)},
      {"a 12", Unexpected(2, 5, R"x("12")x", 4, kOperators)},
      {"a (b)", Unexpected(2, 6, R"x("(")x", 3, kOperators)},
      {"((a) (b))", Unexpected(5, 6, R"x("(")x", 6, kOperatorsOrClose)},
      {"(a) + b) * c", Unexpected(7, 7, R"x(")")x", 8, "[]")},
      // Byte offsets: "é" takes two bytes.
      {"\"é\" b", Unexpected(5, 3, R"x("b")x", 6, kOperators)},
      {"a + é", Invalid(4)},
      {"\"日本\" b 1", Unexpected(9, 3, R"x("b")x", 10, kOperators)},
      // Tokens come on demand: the syntax error comes before the bad character.
      {"a b %", Unexpected(2, 3, R"x("b")x", 3, kOperators)},
      {") \x01", Unexpected(0, 7, R"x(")")x", 1, kStarters)},
      {"#1a", Unexpected(2, 3, R"x("a")x", 3, kOperators)},
      // Lexing: the first character decides the kind, which then takes all it can.
      {"1.", Invalid(1)},
      {".5", Invalid(0)},
      {"1.5e", Unexpected(3, 3, R"x("e")x", 4, kOperators)},
      {"1e+", Unexpected(1, 3, R"x("e")x", 2, kOperators)},
      {"1x", Unexpected(1, 3, R"x("x")x", 2, kOperators)},
      {"#0", Invalid(0)},
      {"#01", Invalid(0)},
      {"$0", Invalid(0)},
      {"#", Invalid(0)},
      {"a + $", Invalid(4)},
      {"_x", Invalid(0)},
      {"é", Invalid(0)},
      {"\"\"", Invalid(0)},
      {"''", Invalid(0)},
      {"a + \"b", Invalid(4)},
      {"'b\" + c", Invalid(0)},
      {"a\xE2\x80\x8B", Invalid(1)},  // U+200B is not white space
      {"a = b", Invalid(2)},
      {"a\0b"s, Invalid(1)},
      // Bytes that are not UTF-8 start no token and end every quoted name.
      {"\xFF", Invalid(0)},
      {"a + \x80", Invalid(4)},
      {"\"a\xFF\"", Invalid(0)},
      {"'a\xC3'", Invalid(0)},
      {"\"\xED\xA0\x80\"", Invalid(0)},  // an encoded surrogate
      {"\"\xC0\xAF\"", Invalid(0)},      // an overlong form
      {"a \xC3", Invalid(2)},            // cut short by the end
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ErrorOf(text), expected) << "text: \"" << text << "\"";
  }
}

// The fields behind the text of each kind of error.
TEST(FormulaParser, ErrorFields) {
  ParseOutcome outcome = FormulaParser().parse("(a \"x y\"");
  ASSERT_TRUE(std::holds_alternative<ParseError>(outcome));
  const ParseError& unexpected = std::get<ParseError>(outcome);
  EXPECT_EQ(unexpected.kind, ParseErrorKind::UnrecognizedToken);
  EXPECT_EQ(unexpected.location, 3u);
  EXPECT_EQ(unexpected.token_kind, TokenKind::DQuoted);
  EXPECT_EQ(unexpected.token_text, "\"x y\"");
  EXPECT_EQ(unexpected.token_end, 8u);
  EXPECT_EQ(unexpected.expected, token_bit(TokenKind::RParen) | token_bit(TokenKind::Star) |
                                     token_bit(TokenKind::Plus) | token_bit(TokenKind::Minus) |
                                     token_bit(TokenKind::Slash));

  outcome = FormulaParser().parse("a + ");
  ASSERT_TRUE(std::holds_alternative<ParseError>(outcome));
  const ParseError& eof = std::get<ParseError>(outcome);
  EXPECT_EQ(eof.kind, ParseErrorKind::UnrecognizedEof);
  EXPECT_EQ(eof.location, 3u);
  EXPECT_EQ(eof.expected, token_bit(TokenKind::LParen) | token_bit(TokenKind::Minus) |
                              token_bit(TokenKind::DQuoted) | token_bit(TokenKind::HashStep) |
                              token_bit(TokenKind::SQuoted) | token_bit(TokenKind::Ident) |
                              token_bit(TokenKind::DollarStep) | token_bit(TokenKind::Number));
}

// Numbers in other scripts' digits and step numbers beyond 64 bits are lexed
// but refused when the parser takes them as operands; a syntax error at or
// before them wins.
TEST(FormulaParser, RefusesValuesItCannotRepresent) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xD9\xA3", "Unsupported non-ASCII digits in number at offset 0"},  // Arabic-Indic 3
      {"a + 1\xD9\xA3", "Unsupported non-ASCII digits in number at offset 4"},
      {"1.5e\xE0\xA5\xA8", "Unsupported non-ASCII digits in number at offset 0"},  // Devanagari 2
      {"\xEF\xBC\x91 + ", "Unsupported non-ASCII digits in number at offset 0"},   // fullwidth 1
      {"a \xD9\xA3", Unexpected(2, 5, "\"\xD9\xA3\"", 4, kOperators)},
      {") \xD9\xA3", Unexpected(0, 7, R"x(")")x", 1, kStarters)},
      {"#18446744073709551616", "Step number too large at offset 0"},
      {"a * $99999999999999999999999", "Step number too large at offset 4"},
      {"a #99999999999999999999999", Unexpected(2, 1, "\"#99999999999999999999999\"", 26, kOperators)},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ErrorOf(text), expected) << "text: \"" << text << "\"";
  }
}

TEST(QuotedForm, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", R"x("plain text")x"},
      {"tab\there", R"x("tab\there")x"},
      {"cr\rlf\n", R"x("cr\rlf\n")x"},
      {"nul\0"s, R"x("nul\0")x"},
      {"back\\slash", R"x("back\\slash")x"},
      {"say \"hi\"", R"x("say \"hi\"")x"},
      {"it's", R"x("it's")x"},
      {"\x01\x1F\x7F", R"x("\u{1}\u{1f}\u{7f}")x"},                   // Cc
      {"e\xCC\x81", R"x("e\u{301}")x"},                                // combining acute accent
      {"\xEF\xB8\x8F", R"x("\u{fe0f}")x"},                             // variation selector
      {"a\xE2\x80\x8B" "b", R"x("a\u{200b}b")x"},                      // zero width space (Cf)
      {"\xE2\x80\x8D", R"x("\u{200d}")x"},                             // zero width joiner
      {"no\xC2\xA0" "break", R"x("no\u{a0}break")x"},                  // no-break space (Zs)
      {"\xE3\x80\x80", R"x("\u{3000}")x"},                             // ideographic space
      {"\xE2\x80\xA8\xE2\x80\xA9", R"x("\u{2028}\u{2029}")x"},         // Zl, Zp
      {"\xEE\x80\x80", R"x("\u{e000}")x"},                             // private use
      {"\xCD\xB8", R"x("\u{378}")x"},                                  // unassigned
      {"\xF3\xA0\x80\x81", R"x("\u{e0001}")x"},                        // language tag (Cf)
      {"é日本😀", "\"é日本😀\""},
      {"", R"x("")x"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(quoted_form(text), shown) << "text: \"" << text << "\"";
  }
}

// Depth counts every parenthesis, every unary minus and every chain of
// operators of one precedence (however long); 10000 is the deepest accepted.
TEST(FormulaParser, NestingLimit) {
  constexpr std::size_t kMax = kMaxFormulaDepth;
  constexpr std::size_t kLong = 100000;  // operators in a long chain
  struct Case {
    std::string text;
    std::size_t depth;          // of the text
    std::size_t refused_at;     // offset of the token that goes too deep, when depth > kMax
  };
  const std::string parens = Repeat("(", kMax - 2) + "a" + Repeat(")", kMax - 2);  // depth kMax - 1
  const Case cases[] = {
      {Repeat("(", kMax - 1) + "a" + Repeat(")", kMax - 1), kMax, 0},
      {Repeat("(", kMax) + "a" + Repeat(")", kMax), kMax + 1, kMax - 1},
      {Repeat("-", kMax - 1) + "a", kMax, 0},
      {Repeat("-", kMax) + "a", kMax + 1, kMax - 1},
      {Repeat("a+(", kMax / 2 - 1) + "a" + Repeat(")", kMax / 2 - 1), kMax - 1, 0},
      {Repeat("a*(", kMax / 2) + "a" + Repeat(")", kMax / 2), kMax + 1, 3 * (kMax / 2) - 1},
      {Repeat("-(", kMax / 2 - 1) + "-a" + Repeat(")", kMax / 2 - 1), kMax, 0},
      {Repeat("-(", kMax / 2) + "a" + Repeat(")", kMax / 2), kMax + 1, kMax - 1},
      {"(" + Repeat("(a+", kMax / 2 - 2) + "a" + Repeat(")", kMax / 2 - 2) + "+a)", kMax - 1, 0},
      {"(" + Repeat("(a+", kMax / 2 - 1) + "a" + Repeat(")", kMax / 2 - 1) + "+a)", kMax + 1, 2 * kMax - 2},
      // Right-nested operators: each chain holds one operator, so each is a level.
      {Repeat("a-(", kMax / 2 - 1) + "a-a" + Repeat(")", kMax / 2 - 1), kMax, 0},
      {Repeat("a/(", kMax / 2 - 1) + "a/-a" + Repeat(")", kMax / 2 - 1), kMax + 1, 3 * (kMax / 2 - 1) + 2},
      // A chain is one level, however long.
      {"a" + Repeat("+a", kMax - 1), 2, 0},
      {"a" + Repeat("+a", kMax), 2, 0},
      {"a" + Repeat("/a", kLong), 2, 0},
      {"a" + Repeat("-b+c*d/e", kLong / 4), 3, 0},
      {"-a" + Repeat("*-a", kLong), 3, 0},
      {parens + "*b+c", kMax + 1, 2 * kMax - 1},
      {"(" + parens + ")*b+c", kMax + 2, 2 * kMax - 1},
      {Repeat("(", kMax - 3) + "a" + Repeat(")", kMax - 3) + "*b+c", kMax, 0},
      {Repeat("(", kMax - 3) + "a" + Repeat(")", kMax - 3) + "*b+c*d", kMax, 0},
      {Repeat("(", kMax - 3) + "a" + Repeat(")", kMax - 3) + "*b+c-d", kMax, 0},
      {Repeat("(", kMax - 3) + "a" + Repeat(")", kMax - 3) + Repeat("*b", kLong) + Repeat("+c", kLong), kMax, 0},
      {parens + Repeat("*b", kLong) + "+c", kMax + 1, 2 * kMax - 3 + 2 * kLong},
      {parens + Repeat("+c", kLong), kMax, 0},
      {parens + Repeat("+c", kLong) + "*b", kMax, 0},
      // A long chain inside nesting, and nesting inside a long chain.
      {Repeat("(", kMax - 2) + "a" + Repeat("+a", kLong) + Repeat(")", kMax - 2), kMax, 0},
      {Repeat("(", kMax - 1) + "a" + Repeat("+a", kLong) + Repeat(")", kMax - 1), kMax + 1, kMax},
      {Repeat("a+", kLong) + parens, kMax, 0},
      {Repeat("a+", kLong) + "(" + parens + ")", kMax + 1, 2 * kLong + kMax - 2},
      {Repeat("a+", kLong) + "-" + parens + "+a", kMax + 1, 2 * kLong + kMax - 2},
      {Repeat("a+", kLong) + parens + Repeat("+a", kLong), kMax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12) + "... depth " + std::to_string(c.depth));
    ParseOutcome outcome = FormulaParser().parse(c.text);
    if (c.depth <= kMax) {
      ASSERT_TRUE(std::holds_alternative<AstPtr>(outcome)) << error_text(std::get<ParseError>(outcome));
      EXPECT_LE(TreeNesting(*std::get<AstPtr>(outcome)), c.depth);
    } else {
      ASSERT_TRUE(std::holds_alternative<ParseError>(outcome));
      EXPECT_EQ(error_text(std::get<ParseError>(outcome)),
                "Formula nested deeper than 10000 levels at offset " + std::to_string(c.refused_at));
    }
    // The exact depth: accepted at that limit, refused one below it.
    if (c.depth > 1) {
      EXPECT_TRUE(std::holds_alternative<AstPtr>(FormulaParser(c.depth).parse(c.text)));
      const ParseOutcome below = FormulaParser(c.depth - 1).parse(c.text);
      ASSERT_TRUE(std::holds_alternative<ParseError>(below));
      EXPECT_EQ(std::get<ParseError>(below).kind, ParseErrorKind::TooDeep);
    }
  }
}

TEST(FormulaParser, RefusesMillionsOfLevelsWithoutCrashing) {
  for (const char* piece : {"(", "-", "-(", "a+(", "a*(", "a-(b/("}) {
    SCOPED_TRACE(piece);
    const std::string text = Repeat(piece, 1000000) + "a";
    ParseOutcome outcome = FormulaParser().parse(text);
    ASSERT_TRUE(std::holds_alternative<ParseError>(outcome));
    EXPECT_EQ(std::get<ParseError>(outcome).kind, ParseErrorKind::TooDeep);
  }
}


// A million operators in one chain: the parser builds the left fold, and
// the tree is compared, copied, queried and destroyed in a small stack.
TEST(FormulaParser, MillionsOfChainedOperators) {
  constexpr std::size_t kTerms = 1000000;
  struct Case {
    const char* name;
    std::string text;
    AstPtr expected;
  };
  std::vector<Case> cases;
  for (const auto& [sign, op] : {std::pair{"+", kAdd}, {"-", kSub}, {"*", kMult}, {"/", kDiv}}) {
    std::string text = "#1";
    AstPtr tree = S(1);
    for (std::size_t i = 2; i <= kTerms; ++i) {
      text += sign;
      text += "#" + std::to_string(i);
      tree = B(op, std::move(tree), S(i));
    }
    cases.push_back({sign, std::move(text), std::move(tree)});
  }
  {
    // a-b+c*d/e-b+c*d/e...: a sum chain whose terms are product chains.
    std::string text = "a";
    AstPtr tree = V("a");
    for (std::size_t i = 0; i < kTerms / 4; ++i) {
      text += "-b+c*d/-e";
      tree = B(kAdd, B(kSub, std::move(tree), V("b")), B(kDiv, B(kMult, V("c"), V("d")), Neg(V("e"))));
    }
    cases.push_back({"mixed", std::move(text), std::move(tree)});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::OnSmallStack(128 * 1024, [&] {
      ParseOutcome outcome = FormulaParser().parse(c.text);
      ASSERT_TRUE(std::holds_alternative<AstPtr>(outcome)) << error_text(std::get<ParseError>(outcome));
      const AstPtr tree = std::move(std::get<AstPtr>(outcome));
      EXPECT_TRUE(*tree == *c.expected);
      EXPECT_EQ(tree->max_substep_index(), c.name == std::string("mixed") ? 0 : kTerms);
      AstPtr copy = tree->clone();
      EXPECT_TRUE(*copy == *tree);
      // A difference at the bottom of the spine is found.
      AST* bottom = copy.get();
      while (bottom->left) bottom = bottom->left.get();
      bottom->name += "'";
      bottom->step += 1;
      EXPECT_FALSE(*copy == *tree);
      copy.reset();
      c.expected.reset();
    });
  }
}

// Random formulas, written with the text and the tree the grammar gives them
// and their depth, checked against the parser with limits either side.
class FormulaModel {
 public:
  struct Generated {
    std::string text;
    AstPtr tree;
    std::size_t depth;
    bool is_factor;     // usable as an operand of a unary minus
    int precedence;     // 0: a factor, 1: additive, 2: multiplicative
    std::size_t operands_depth = 0;  // a chain (precedence 1 or 2): its deepest operand
  };

  explicit FormulaModel(std::uint32_t seed) : rng_(seed) {}

  Generated Expression(int budget) {
    const int choice = budget <= 0 ? 0 : Pick(6);
    switch (choice) {
      case 0:
      case 1:
        return Leaf();
      case 2:
        return Paren(Expression(budget - 1));
      case 3: {
        Generated operand = Expression(budget - 1);
        if (!operand.is_factor) operand = Paren(std::move(operand));
        return {Space() + "-" + Space() + operand.text, AST::negate(std::move(operand.tree)), operand.depth + 1, true,
                0};
      }
      default: {
        static const BinaryOperator kOps[] = {kAdd, kSub, kMult, kDiv};
        static const char* const kSigns[] = {"+", "-", "*", "/"};
        const int k = Pick(4);
        const int precedence = k < 2 ? 1 : 2;
        Generated left = Expression(budget - 1);
        Generated right = Expression(budget - 1);
        // Parentheses where the operands would otherwise bind differently.
        if (left.precedence != 0 && left.precedence < precedence) left = Paren(std::move(left));
        if (right.precedence != 0 && right.precedence <= precedence) right = Paren(std::move(right));
        // A left operand of the same precedence is a chain this operator extends.
        const std::size_t operands =
            std::max(left.precedence == precedence ? left.operands_depth : left.depth, right.depth);
        return {left.text + Space() + kSigns[k] + Space() + right.text,
                AST::new_binary(kOps[k], std::move(left.tree), std::move(right.tree)), 1 + operands, false,
                precedence, operands};
      }
    }
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string Space() { return Pick(3) == 0 ? " " : ""; }

  Generated Paren(Generated inner) {
    return {"(" + Space() + inner.text + Space() + ")", std::move(inner.tree), inner.depth + 1, true, 0};
  }

  Generated Leaf() {
    const int n = Pick(100);
    switch (Pick(5)) {
      case 0:
        return {"v" + std::to_string(n), V("v" + std::to_string(n)), 1, true, 0};
      case 1:
        return {"'v " + std::to_string(n) + "'", V("v " + std::to_string(n)), 1, true, 0};
      case 2:
        return {"#" + std::to_string(n + 1), S(static_cast<std::uint64_t>(n) + 1), 1, true, 0};
      case 3:
        return {"$" + std::to_string(n + 1), S(static_cast<std::uint64_t>(n) + 1), 1, true, 0};
      default:
        return {std::to_string(n) + ".5", L(n + 0.5), 1, true, 0};
    }
  }

  std::mt19937 rng_;
};

TEST(FormulaParser, AgreesWithGeneratedFormulas) {
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    FormulaModel model(seed);
    const FormulaModel::Generated g = model.Expression(static_cast<int>(seed % 9));
    SCOPED_TRACE(g.text);
    const AstPtr tree = MustParse(g.text, std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(tree);
    ASSERT_TRUE(*tree == *g.tree) << Show(*tree) << "\n expected " << Show(*g.tree);
    EXPECT_TRUE(std::holds_alternative<AstPtr>(FormulaParser(g.depth).parse(g.text)));
    const ParseOutcome refused = FormulaParser(g.depth - 1).parse(g.text);
    if (g.depth > 1) {
      ASSERT_TRUE(std::holds_alternative<ParseError>(refused));
      EXPECT_EQ(std::get<ParseError>(refused).kind, ParseErrorKind::TooDeep);
    }
  }
}

TEST(Formula, FromCode) {
  const FormulaOrError spaced = Formula::from_code("  a+b  ");
  ASSERT_TRUE(std::holds_alternative<Formula>(spaced));
  EXPECT_EQ(std::get<Formula>(spaced).code, "  a+b  ");
  EXPECT_TRUE(*std::get<Formula>(spaced).ast == *B(kAdd, V("a"), V("b")));

  const FormulaOrError unclosed = Formula::from_code("(a");
  ASSERT_TRUE(std::holds_alternative<std::string>(unclosed));
  EXPECT_EQ(std::get<std::string>(unclosed), R"x(UnrecognizedEof { location: 2, expected: ["\")\""] })x");
}

TEST(Formula, MaxSubstepIndex) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"a + 1", 0},
      {"#3 + $7 * #2", 7},
      {"-(#2)", 2},
      {"-#9 / (x - $4)", 9},
      {"$18446744073709551615 - #1", 18446744073709551615u},
  };
  for (const auto& [text, index] : cases) {
    const FormulaOrError f = Formula::from_code(text);
    ASSERT_TRUE(std::holds_alternative<Formula>(f)) << text;
    EXPECT_EQ(std::get<Formula>(f).max_substep_index(), index) << text;
  }
}

}  // namespace
}  // namespace vaskel::formulae
