#include "core/formulae/ast.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vaskel::formulae {

namespace {

// The pending work of a walk over a tree. Small trees (and long left spines,
// which the walks below keep to one pending entry) stay in the inline slots;
// only a deep right-leaning tree spills to the heap.
template <class Item>
class WorkStack {
 public:
  bool empty() const noexcept { return size_ == 0 && spill_.empty(); }
  void push(Item item) {
    if (spill_.empty() && size_ < kInline) {
      inline_[size_++] = item;
    } else {
      spill_.push_back(item);
    }
  }
  Item pop() noexcept {
    if (!spill_.empty()) {
      Item item = spill_.back();
      spill_.pop_back();
      return item;
    }
    return inline_[--size_];
  }

 private:
  static constexpr std::size_t kInline = 16;
  Item inline_[kInline];
  std::size_t size_ = 0;
  std::vector<Item> spill_;
};

// Frees a tree without recursion or allocation: rotate right until the top
// node has no left child, then free it and continue with its right child.
// Every node is freed with both children already taken, so its own
// destructor has nothing left to do.
void dismantle(AstPtr node) noexcept {
  while (node) {
    if (node->left) {
      AstPtr l = std::move(node->left);
      node->left = std::move(l->right);
      l->right = std::move(node);
      node = std::move(l);
    } else {
      node = std::move(node->right);
    }
  }
}

}  // namespace

AST::~AST() {
  if (left) dismantle(std::move(left));
  if (right) dismantle(std::move(right));
}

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
  AstPtr root;
  // Each entry: a node to copy and the empty slot its copy goes to. Slots
  // live in nodes already made, which never move. The right operand is
  // taken first, so a left spine keeps at most one entry pending. If an
  // allocation fails, `root` holds a well-formed part of the copy and frees it.
  WorkStack<std::pair<const AST*, AstPtr*>> todo;
  todo.push({this, &root});
  while (!todo.empty()) {
    const auto [from, to] = todo.pop();
    auto node = std::make_unique<AST>();
    node->kind = from->kind;
    node->op = from->op;
    node->step = from->step;
    node->number = from->number;
    node->name = from->name;
    AST& made = *node;
    *to = std::move(node);
    if (from->left) todo.push({from->left.get(), &made.left});
    if (from->right) todo.push({from->right.get(), &made.right});
  }
  return root;
}

std::uint64_t AST::max_substep_index() const {
  std::uint64_t largest = 0;
  WorkStack<const AST*> todo;
  todo.push(this);
  while (!todo.empty()) {
    const AST* node = todo.pop();
    if (node == nullptr) continue;  // a hand-built tree may lack an operand
    switch (node->kind) {
      case Kind::Substep:
        largest = std::max(largest, node->step);
        break;
      case Kind::BinaryOperation:
        todo.push(node->left.get());
        todo.push(node->right.get());
        break;
      case Kind::Negation:
        todo.push(node->left.get());
        break;
      default:
        break;
    }
  }
  return largest;
}

bool operator==(const AST& a, const AST& b) {
  WorkStack<std::pair<const AST*, const AST*>> todo;
  todo.push({&a, &b});
  while (!todo.empty()) {
    const auto [x, y] = todo.pop();
    if (x == nullptr || y == nullptr) {
      if (x != y) return false;  // a hand-built tree may lack an operand
      continue;
    }
    if (x->kind != y->kind) return false;
    switch (x->kind) {
      case AST::Kind::Variable:
        if (x->name != y->name) return false;
        break;
      case AST::Kind::Substep:
        if (x->step != y->step) return false;
        break;
      case AST::Kind::LiteralNumber:
        if (std::bit_cast<std::uint64_t>(x->number) != std::bit_cast<std::uint64_t>(y->number)) return false;
        break;
      case AST::Kind::BinaryOperation:
        if (x->op != y->op) return false;
        todo.push({x->left.get(), y->left.get()});
        todo.push({x->right.get(), y->right.get()});
        break;
      case AST::Kind::Negation:
        todo.push({x->left.get(), y->left.get()});
        break;
    }
  }
  return true;
}

}  // namespace vaskel::formulae
