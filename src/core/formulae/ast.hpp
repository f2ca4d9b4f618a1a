// Syntax trees of the formula language, and the Formula record that keeps a
// tree together with its source text.
//
// Trees own their children through unique_ptr. A chain of operators such as
// a+b+c+... is a left spine as long as the chain, so no walk over a tree
// recurses once per level: copying, comparing, querying and destroying a
// tree take bounded stack whatever its shape (the engine compiles a tree into
// postfix code, without recursion either). The parser still refuses texts
// nested deeper than kMaxFormulaDepth (see parser.hpp), a limit on the text,
// not on the stack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace vaskel::formulae {

// Deepest nesting of a text (parentheses, unary minus signs and operator
// chains, see parser.hpp) that the parser accepts.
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

  AST() = default;
  // Frees a tree of any depth in bounded stack, without allocating.
  ~AST() {
    if (left || right) free_children();
  }
  AST(const AST&) = delete;
  AST& operator=(const AST&) = delete;

  static AstPtr new_var(std::string_view name);
  static AstPtr new_substep(std::uint64_t n);
  static AstPtr new_literal(double x);
  static AstPtr new_binary(BinaryOperator op, AstPtr left, AstPtr right);
  // Folds a literal (sign bit inverted) and a double negation (unwrapped).
  static AstPtr negate(AstPtr tree);

  // A deep copy, in bounded stack.
  AstPtr clone() const;
  // Largest sub-step number in the tree, 0 when there is none (iterative).
  std::uint64_t max_substep_index() const;

 private:
  void free_children() noexcept;
};

// Structural equality (literals compared bit for bit, so -0.0 differs from
// 0.0). Iterative.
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
