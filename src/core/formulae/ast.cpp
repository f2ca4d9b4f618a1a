#include "core/formulae/ast.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace vaskel::formulae {

AstPtr AST::new_var(std::string_view name) {
  auto node = std::make_unique<AST>();
  node->kind = Kind::Variable;
  node->name.assign(name);
  return node;
}

AstPtr AST::new_substep(std::uint64_t n) {
  auto node = std::make_unique<AST>();
  node->kind = Kind::Substep;
  node->step = n;
  return node;
}

AstPtr AST::new_literal(double x) {
  auto node = std::make_unique<AST>();
  node->kind = Kind::LiteralNumber;
  node->number = x;
  return node;
}

AstPtr AST::new_binary(BinaryOperator op, AstPtr left, AstPtr right) {
  auto node = std::make_unique<AST>();
  node->kind = Kind::BinaryOperation;
  node->op = op;
  node->left = std::move(left);
  node->right = std::move(right);
  return node;
}

AstPtr AST::negate(AstPtr tree) {
  switch (tree->kind) {
    case Kind::LiteralNumber:
      // Flip the sign bit only: 0 becomes -0.0 and -0.0 becomes 0.
      tree->number = std::bit_cast<double>(std::bit_cast<std::uint64_t>(tree->number) ^ (std::uint64_t{1} << 63));
      return tree;
    case Kind::Negation:
      return std::move(tree->left);
    default: {
      auto node = std::make_unique<AST>();
      node->kind = Kind::Negation;
      node->left = std::move(tree);
      return node;
    }
  }
}

AstPtr AST::clone() const {
  auto node = std::make_unique<AST>();
  node->kind = kind;
  node->op = op;
  node->step = step;
  node->number = number;
  node->name = name;
  if (left) node->left = left->clone();
  if (right) node->right = right->clone();
  return node;
}

std::uint64_t AST::max_substep_index() const {
  switch (kind) {
    case Kind::Substep:
      return step;
    case Kind::BinaryOperation:
      return std::max(left->max_substep_index(), right->max_substep_index());
    case Kind::Negation:
      return left->max_substep_index();
    default:
      return 0;
  }
}

bool operator==(const AST& a, const AST& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case AST::Kind::Variable:
      return a.name == b.name;
    case AST::Kind::Substep:
      return a.step == b.step;
    case AST::Kind::LiteralNumber:
      return std::bit_cast<std::uint64_t>(a.number) == std::bit_cast<std::uint64_t>(b.number);
    case AST::Kind::BinaryOperation:
      return a.op == b.op && *a.left == *b.left && *a.right == *b.right;
    case AST::Kind::Negation:
      return *a.left == *b.left;
  }
  return false;
}

}  // namespace vaskel::formulae
