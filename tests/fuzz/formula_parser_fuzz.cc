// Parses arbitrary bytes as a formula. Every outcome must be a tree nested no
// deeper than the limit, or an error whose offsets lie inside the text; a
// tree must survive a round trip through a fully parenthesised rendering of
// itself, and a copy of it must equal it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/formulae/ast.hpp"
#include "core/formulae/lexer.hpp"
#include "core/formulae/parser.hpp"

namespace {

using namespace vaskel::formulae;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool is_additive(BinaryOperator op) { return op == BinaryOperator::Add || op == BinaryOperator::Sub; }

// Depth, except that an operator's left operand that is an operator of the
// same precedence continues one chain and adds no level (a chain of any
// length is one level of the text).
std::size_t tree_nesting(const AST& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const AST*, std::size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    deepest = depth > deepest ? depth : deepest;
    if (node->left) {
      const bool same_chain = node->kind == AST::Kind::BinaryOperation &&
                              node->left->kind == AST::Kind::BinaryOperation &&
                              is_additive(node->op) == is_additive(node->left->op);
      todo.emplace_back(node->left.get(), same_chain ? depth : depth + 1);
    }
    if (node->right) todo.emplace_back(node->right.get(), depth + 1);
  }
  return deepest;
}

// A text that parses back to the same tree, without recursion (a chain is a
// left spine as long as the chain).
void render(const AST& root, std::string& out) {
  // Each entry: a node to render, or (node null) a piece of text to append.
  struct Item {
    const AST* node;
    const char* text;
  };
  static const char* const kOperators[] = {"+", "-", "*", "/"};
  std::vector<Item> todo{{&root, nullptr}};
  while (!todo.empty()) {
    const Item item = todo.back();
    todo.pop_back();
    if (item.node == nullptr) {
      out += item.text;
      continue;
    }
    const AST& t = *item.node;
    switch (t.kind) {
      case AST::Kind::Variable: {
        const char quote = t.name.find('"') == std::string::npos ? '"' : '\'';
        out += quote;
        out += t.name;
        out += quote;
        break;
      }
      case AST::Kind::Substep:
        out += "#" + std::to_string(t.step);
        break;
      case AST::Kind::LiteralNumber: {
        char buf[40];
        if (t.number == std::numeric_limits<double>::infinity()) {
          std::snprintf(buf, sizeof buf, "1e999");
        } else if (t.number == -std::numeric_limits<double>::infinity()) {
          std::snprintf(buf, sizeof buf, "-1e999");
        } else {
          std::snprintf(buf, sizeof buf, "%.17g", t.number);
        }
        out += buf;
        break;
      }
      case AST::Kind::BinaryOperation:
        // "(" left op right ")", pushed in reverse.
        out += '(';
        todo.push_back({nullptr, ")"});
        todo.push_back({t.right.get(), nullptr});
        todo.push_back({nullptr, kOperators[static_cast<int>(t.op)]});
        todo.push_back({t.left.get(), nullptr});
        break;
      case AST::Kind::Negation:
        out += "-(";
        todo.push_back({nullptr, ")"});
        todo.push_back({t.left.get(), nullptr});
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseOutcome outcome = FormulaParser().parse(text);

  if (auto* tree = std::get_if<AstPtr>(&outcome)) {
    check(*tree != nullptr, "a tree");
    check(tree_nesting(**tree) <= kMaxFormulaDepth, "nesting within the limit");
    std::string again;
    render(**tree, again);
    ParseOutcome reparsed = FormulaParser(std::numeric_limits<std::size_t>::max()).parse(again);
    check(std::holds_alternative<AstPtr>(reparsed), "the rendering parses");
    check(**tree == *std::get<AstPtr>(reparsed), "the rendering gives the same tree");
    check(*(*tree)->clone() == **tree, "a copy equals its original");
    (void)(*tree)->max_substep_index();
    return 0;
  }

  const ParseError& error = std::get<ParseError>(outcome);
  check(error.location <= size, "location inside the text");
  if (error.kind == ParseErrorKind::UnrecognizedToken) {
    check(error.location < error.token_end && error.token_end <= size, "token inside the text");
    check(text.substr(error.location, error.token_end - error.location) == error.token_text, "token text");
  }
  const std::string message = error_text(error);
  check(!message.empty(), "an error text");
  return 0;
}
