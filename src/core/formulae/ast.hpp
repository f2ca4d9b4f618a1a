// Syntax trees of the formula language, and the Formula record that keeps a
// tree together with its source text.
//
// Trees own their children through unique_ptr. The parser refuses trees deeper
// than kMaxFormulaDepth, so the recursive copy, destruction and evaluation of
// any tree it builds stay well inside a thread's stack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace vaskel::formulae {

// Deepest tree (counting every node on the longest root-to-leaf path,
// parentheses included as a level) that the parser accepts.
inline constexpr std::size_t kMaxFormulaDepth = 10000;

enum class BinaryOperator : std::uint8_t { Add, Sub, Mult, Div };

struct AST;
using AstPtr = std::unique_ptr<AST>;

struct AST {
  enum class Kind : std::uint8_t { Variable, Substep, LiteralNumber, BinaryOperation, Negation };

  Kind kind = Kind::LiteralNumber;
  BinaryOperator op = BinaryOperator::Add;  // BinaryOperation only
  std::uint64_t step = 0;                   // Substep only
  double number = 0.0;                      // LiteralNumber only
  std::string name;                         // Variable only
  AstPtr left;                              // BinaryOperation: left operand; Negation: operand
  AstPtr right;                             // BinaryOperation: right operand

  static AstPtr new_var(std::string_view name);
  static AstPtr new_substep(std::uint64_t n);
  static AstPtr new_literal(double x);
  static AstPtr new_binary(BinaryOperator op, AstPtr left, AstPtr right);
  // Folds a literal (sign bit inverted) and a double negation (unwrapped).
  static AstPtr negate(AstPtr tree);

  AstPtr clone() const;
  // Largest sub-step number in the tree, 0 when there is none.
  std::uint64_t max_substep_index() const;
};

// Structural equality (literals compared bit for bit, so -0.0 differs from 0.0).
bool operator==(const AST& a, const AST& b);

struct Formula;
// Either the parsed formula or the text of the parse error.
using FormulaOrError = std::variant<Formula, std::string>;

struct Formula {
  std::string code;
  AstPtr ast;

  Formula() = default;
  Formula(std::string code_, AstPtr ast_) : code(std::move(code_)), ast(std::move(ast_)) {}
  Formula(const Formula& other) : code(other.code), ast(other.ast ? other.ast->clone() : nullptr) {}
  Formula(Formula&&) noexcept = default;
  Formula& operator=(const Formula& other) {
    if (this != &other) {
      code = other.code;
      ast = other.ast ? other.ast->clone() : nullptr;
    }
    return *this;
  }
  Formula& operator=(Formula&&) noexcept = default;

  static FormulaOrError from_code(std::string_view code);
  std::uint64_t max_substep_index() const { return ast ? ast->max_substep_index() : 0; }
};

}  // namespace vaskel::formulae
