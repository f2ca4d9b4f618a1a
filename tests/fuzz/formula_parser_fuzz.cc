// Parses arbitrary bytes as a formula. Every outcome must be a tree no deeper
// than the limit, or an error whose offsets lie inside the text; a tree must
// survive a round trip through a fully parenthesised rendering of itself.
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

std::size_t tree_depth(const AST& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const AST*, std::size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    deepest = depth > deepest ? depth : deepest;
    if (node->left) todo.emplace_back(node->left.get(), depth + 1);
    if (node->right) todo.emplace_back(node->right.get(), depth + 1);
  }
  return deepest;
}

// A text that parses back to the same tree (recursion is bounded by the
// depth the parser allows).
void render(const AST& t, std::string& out) {
  switch (t.kind) {
    case AST::Kind::Variable: {
      const char quote = t.name.find('"') == std::string::npos ? '"' : '\'';
      out += quote;
      out += t.name;
      out += quote;
      return;
    }
    case AST::Kind::Substep:
      out += "#" + std::to_string(t.step);
      return;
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
      return;
    }
    case AST::Kind::BinaryOperation:
      out += '(';
      render(*t.left, out);
      out += "+-*/"[static_cast<int>(t.op)];
      render(*t.right, out);
      out += ')';
      return;
    case AST::Kind::Negation:
      out += "-(";
      render(*t.left, out);
      out += ')';
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseOutcome outcome = FormulaParser().parse(text);

  if (auto* tree = std::get_if<AstPtr>(&outcome)) {
    check(*tree != nullptr, "a tree");
    check(tree_depth(**tree) <= kMaxFormulaDepth, "depth within the limit");
    std::string again;
    render(**tree, again);
    ParseOutcome reparsed = FormulaParser(std::numeric_limits<std::size_t>::max()).parse(again);
    check(std::holds_alternative<AstPtr>(reparsed), "the rendering parses");
    check(**tree == *std::get<AstPtr>(reparsed), "the rendering gives the same tree");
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
