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
// which the walks below keep to one pending entry) stay in the inline slots,
// left uninitialised until used; only a deep right-leaning tree spills to
// the heap.
template <class Item>
class WorkStack {
 public:
  explicit WorkStack(Item first) noexcept : size_(1) { inline_[0] = first; }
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
  std::size_t size_;
  std::vector<Item> spill_;
};

struct NodePair {
  const AST* x;
  const AST* y;
};

struct CopyTask {
  const AST* from;
  AstPtr* to;  // the empty slot the copy goes to
};

// Puts a childless copy of `from` in the empty `slot`.
inline AST& copy_node(const AST& from, AstPtr& slot) {
  slot = std::make_unique<AST>();
  AST& node = *slot;
  node.kind = from.kind;
  node.op = from.op;
  node.step = from.step;
  node.number = from.number;
  node.name = from.name;
  return node;
}

// Copies a tree of any depth into the empty `slot`. Each slot lives in a
// node already made, which never moves. The right operand is taken first,
// so a left spine keeps at most one entry pending. If an allocation fails,
// the slot holds a well-formed part of the copy.
[[gnu::noinline]] void copy_iteratively(const AST& tree, AstPtr& slot) {
  WorkStack<CopyTask> todo(CopyTask{&tree, &slot});
  while (!todo.empty()) {
    const CopyTask task = todo.pop();
    AST& made = copy_node(*task.from, *task.to);
    if (task.from->left) todo.push({task.from->left.get(), &made.left});
    if (task.from->right) todo.push({task.from->right.get(), &made.right});
  }
}

// Recursion is the fastest way to copy and free the small trees formulas
// usually are; past this many levels the rest is walked iteratively, so the
// stack used stays bounded whatever the tree.
constexpr int kRecursion = 32;

void copy_tree(const AST& tree, AstPtr& slot, int budget) {
  if (budget == 0) return copy_iteratively(tree, slot);
  AST& made = copy_node(tree, slot);
  if (tree.left) copy_tree(*tree.left, made.left, budget - 1);
  if (tree.right) copy_tree(*tree.right, made.right, budget - 1);
}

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

// Frees the tree in `slot` (not empty): by recursion for the first few
// levels (the fastest way for small trees), by dismantle below them. Each
// node is freed once its children are gone, so its destructor finds nothing
// to free.
void release(AstPtr& slot, int budget) noexcept {
  AST& node = *slot;
  if (node.left || node.right) {
    if (budget == 0) {
      dismantle(std::move(slot));
      return;
    }
    if (node.left) release(node.left, budget - 1);
    if (node.right) release(node.right, budget - 1);
  }
  slot.reset();
}

}  // namespace

void AST::free_children() noexcept {
  if (left) release(left, kRecursion);
  if (right) release(right, kRecursion);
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
  copy_tree(*this, root, kRecursion);
  return root;
}

std::uint64_t AST::max_substep_index() const {
  std::uint64_t largest = 0;
  WorkStack<const AST*> todo(this);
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
  WorkStack<NodePair> todo(NodePair{&a, &b});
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
