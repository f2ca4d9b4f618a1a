// The compiled form of a pricing program.
//
// add_procedure resolves everything that does not depend on the demand:
// sub-procedure indexes become positions in one dense array of nodes,
// variable names become small integer symbols, attribute names become the
// bundle's keys, environments become sorted arrays (a later entry with the
// same name having won), and formulas become postfix programs whose
// sub-steps already point at their procedures. A matrix row's bindings are
// folded into its formula: a row variable always wins, so it is a literal,
// and a name the row only defaults is looked up in the frame with the row's
// default as the fallback, since any binding of the frame wins over it. All
// payloads live in flat arrays owned by the program, so copying or
// destroying a VM never recurses, and a pointer into `strings` (used by
// annotations) stays valid while the VM lives, even as procedures are added.
//
// The interpreter that runs this form is in core/interpreter.hpp.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/demand.hpp"
#include "core/formulae/ast.hpp"
#include "core/compiled_test.hpp"
#include "core/interned_strings.hpp"
#include "core/internal_failure.hpp"
#include "core/matrix_index.hpp"
#include "core/matrix_table.hpp"
#include "core/predicates.hpp"
#include "core/procedure_kinds.hpp"
#include "core/procedures.hpp"
#include "core/result.hpp"
#include "core/rounding.hpp"
#include "core/stack.hpp"
#include "core/types.hpp"

namespace vaskel::detail {

struct ResultAccess {
  static constexpr ProcessResult signal() noexcept {
    return ProcessResult(ProcessResult::Tag::Signal, Annotation::None, 0);
  }
  static constexpr bool is_signal(const ProcessResult& r) noexcept { return r.tag_ == ProcessResult::Tag::Signal; }
};

inline constexpr std::uint32_t kNoString = std::numeric_limits<std::uint32_t>::max();
// The level never wraps: 255 nested backtracking branching procedures is the limit.
inline constexpr std::uint8_t kMaxBacktrackingLevel = 255;
// Formulas whose value stack fits here evaluate without touching the heap.
inline constexpr std::uint32_t kInlineFormulaStack = 8;

// Op, one for each procedure kind, is in core/procedure_kinds.hpp.

struct Node {
  Op op = Op::Constant;
  std::uint8_t digits = 0;
  RoundingMethod method;
  std::uint32_t a = 0;
  std::uint32_t b = 0;  // offset of the payload in its array
  std::uint32_t c = 0;  // length of the payload
  double x = 0.0;
};

struct Binding {
  std::uint32_t symbol;
  double value;
};

// One step of a postfix formula program. A sub-step naming a constant, a
// variable look-up or an attribute look-up is done in place, without a call:
// its outcome is the same whatever calls it. An operator whose right operand
// is a literal or a variable with a default (operands that are never
// undefined) takes it in the same step: <op>Literal and <op>VariableOr.
enum class FOp : std::uint8_t {
  Literal,
  Variable,
  VariableOr,
  Attribute,
  Call,
  IndexError,
  Add,
  Sub,
  Mult,
  Div,
  Neg,
  AddLiteral,
  SubLiteral,
  MultLiteral,
  DivLiteral,
  AddVariableOr,
  SubVariableOr,
  MultVariableOr,
  DivVariableOr,
};
struct Instr {
  FOp op;
  std::uint32_t a;     // Variable, VariableOr: symbol; Attribute: entry of `attributes`; Call: position
  std::uint64_t bits;  // Literal, VariableOr: the double; Variable: name string; IndexError: the step
};

template <VaskelTypes T>
struct AttributeRef {
  typename T::AttrKey key;
  std::uint32_t name;  // in `strings`, for the annotations
};

struct Branch {
  CompiledTest predicate;
  std::uint32_t target;
};

// A matrix row: 16 bytes. A row with a formula or bindings keeps them in a
// RowExtra; the others hold their fixed result here.
struct Row {
  std::uint32_t conditions;
  std::uint32_t n_conditions : 31;
  std::uint32_t has_extra : 1;
  union {
    double number;       // fixed result (no extra)
    std::uint32_t extra;  // entry of `row_extras`
  };
};
static_assert(sizeof(Row) == 16);

struct RowExtra {
  std::uint32_t code, n_code, stack;  // formula result, the row's bindings folded in
  std::uint32_t text;                 // the formula's source in `strings`, or kNoString: a fixed result
  std::uint32_t bindings, n_variables, n_defaults;  // as written, in `row_bindings`
  double number;                                    // the fixed result
};

// A row's variable or default as written, for listing the row back.
struct RowBinding {
  std::uint32_t name;  // in `strings`
  double value;
};

inline const double* find_binding(const Binding* b, const Binding* e, std::uint32_t symbol) noexcept {
  // Bindings are sorted by symbol and unique.
  if (e - b > 16) {
    b = std::lower_bound(b, e, symbol, [](const Binding& x, std::uint32_t s) { return x.symbol < s; });
    return b != e && b->symbol == symbol ? &b->value : nullptr;
  }
  for (; b != e; ++b)
    if (b->symbol >= symbol) return b->symbol == symbol ? &b->value : nullptr;
  return nullptr;
}
// Matrices with fewer rows than this are scanned: around 10 rows a scan and
// a probe of the index cost the same (bench/matrix_index_bench.cc).
inline constexpr std::uint32_t kMatrixIndexMinRows = 16;

// The indexes of a program's large matrices; none for a bundle whose values
// cannot be hashed.
template <VaskelTypes T, bool = IndexableTypes<T>>
struct MatrixIndexes {
  using type = std::vector<int>;
};
template <VaskelTypes T>
struct MatrixIndexes<T, true> {
  using type = std::vector<MatrixIndex<T>>;
};

template <VaskelTypes T>
struct CompiledProgram {
  std::vector<Node> nodes;
  std::vector<Binding> bindings;
  std::vector<Branch> branches;
  std::vector<Instr> code;
  LargeArray<Row> rows;
  LargeArray<RowExtra> row_extras;
  LargeArray<RowBinding> row_bindings;
  LargeArray<CompiledTest> conditions;
  TestOperands<T> operands;  // of conditions and predicates
  std::vector<AttributeRef<T>> attributes;
  InternedStrings strings;
  std::unordered_map<std::string, std::uint32_t> symbols;  // variable key -> symbol
  typename MatrixIndexes<T>::type matrix_indexes;
  std::uint32_t matrix_index_min_rows = kMatrixIndexMinRows;  // for matrices added from now on

  std::uint32_t string_id(const std::string& s) { return strings.id(s); }

  std::uint32_t symbol(const std::string& key) {
    return symbols.try_emplace(key, static_cast<std::uint32_t>(symbols.size())).first->second;
  }

  // Sorted, unique by symbol, a later entry winning.
  template <class It>
  std::vector<Binding> sorted_bindings(It first, It last) {
    std::vector<Binding> tmp;
    for (; first != last; ++first) tmp.push_back({symbol(first->first), first->second});
    // A stable sort keeps equal symbols in input order; keep the last of each run.
    std::stable_sort(tmp.begin(), tmp.end(), [](const Binding& l, const Binding& r) { return l.symbol < r.symbol; });
    std::vector<Binding> out;
    for (std::size_t i = 0; i < tmp.size(); ++i)
      if (i + 1 == tmp.size() || tmp[i + 1].symbol != tmp[i].symbol) out.push_back(tmp[i]);
    return out;
  }

  // sorted_bindings appended to `bindings`. Returns (offset, count).
  template <class It>
  std::pair<std::uint32_t, std::uint32_t> add_bindings(It first, It last) {
    const std::vector<Binding> sorted = sorted_bindings(first, last);
    const auto offset = checked(bindings.size());
    bindings.insert(bindings.end(), sorted.begin(), sorted.end());
    return {offset, checked(sorted.size())};
  }

  static std::uint32_t checked(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("pricing program too large");
    return static_cast<std::uint32_t>(n);
  }

  // Compiles a formula tree into postfix code. `subs` maps sub-step #N to a
  // position (entry N-1). `overrides` and `defaults` are a matrix row's
  // bindings (sorted), folded in. Iterative, so any depth of tree compiles.
  // Returns (offset, count, value stack needed).
  struct CodeSpan {
    std::uint32_t offset, count, stack;
  };
  CodeSpan add_formula(const formulae::Formula& f, std::span<const std::uint32_t> subs,
                       std::span<const Binding> overrides = {}, std::span<const Binding> defaults = {}) {
    using formulae::AST;
    if (!f.ast) throw std::invalid_argument("formula without a tree");
    const auto offset = checked(code.size());
    // The post-order walk: a leaf pushes one value, a binary operator pops
    // two and pushes one, a negation changes nothing on the value stack.
    std::uint32_t depth = 0, max_depth = 0;
    std::vector<std::pair<const AST*, bool>> work{{f.ast.get(), false}};
    while (!work.empty()) {
      auto [n, expanded] = work.back();
      work.pop_back();
      if (n == nullptr) throw std::invalid_argument("formula tree with a missing operand");
      const bool is_binary = n->kind == AST::Kind::BinaryOperation;
      const bool is_leaf = !is_binary && n->kind != AST::Kind::Negation;
      if (!expanded && !is_leaf) {
        work.push_back({n, true});
        if (is_binary) work.push_back({n->right.get(), false});
        work.push_back({n->left.get(), false});
        continue;
      }
      if (is_leaf) {
        emit_leaf(*n, subs, overrides, defaults);
        max_depth = std::max(max_depth, ++depth);
      } else {
        emit_operator(*n);
        if (is_binary) --depth;
      }
    }
    return {offset, checked(code.size() - offset), max_depth};
  }

  // A name, a number or a sub-step: one step that pushes its value. A name
  // the row binds is folded in (see the file's comment).
  void emit_leaf(const formulae::AST& n, std::span<const std::uint32_t> subs, std::span<const Binding> overrides,
                 std::span<const Binding> defaults) {
    using formulae::AST;
    switch (n.kind) {
      case AST::Kind::Variable: {
        const std::uint32_t sym = symbol(T::resolve_variable_name(n.name));
        if (const double* v = find_binding(overrides.data(), overrides.data() + overrides.size(), sym)) {
          code.push_back({FOp::Literal, 0, std::bit_cast<std::uint64_t>(*v)});
        } else if (const double* d = find_binding(defaults.data(), defaults.data() + defaults.size(), sym)) {
          code.push_back({FOp::VariableOr, sym, std::bit_cast<std::uint64_t>(*d)});
        } else {
          code.push_back({FOp::Variable, sym, string_id(n.name)});
        }
        return;
      }
      case AST::Kind::Substep:
        // #0 cannot be written, but a tree can hold it: step - 1 wraps and
        // is out of range, as for any step beyond the list.
        if (n.step != 0 && n.step - 1 < subs.size())
          code.push_back(call(subs[n.step - 1]));
        else
          code.push_back({FOp::IndexError, 0, n.step});
        return;
      case AST::Kind::LiteralNumber:
        code.push_back({FOp::Literal, 0, std::bit_cast<std::uint64_t>(n.number)});
        return;
      default:
        throw std::invalid_argument("formula tree with an unknown leaf");
    }
  }

  // A negation, or a binary operator. Fusion: when the right operand is a
  // leaf, it is the step just emitted; a literal or a defaulted variable
  // there (never undefined) is taken by the operator in the same step.
  void emit_operator(const formulae::AST& n) {
    using formulae::AST;
    if (n.kind == AST::Kind::Negation) {
      code.push_back({FOp::Neg, 0, 0});
      return;
    }
    static constexpr FOp kOps[] = {FOp::Add, FOp::Sub, FOp::Mult, FOp::Div};
    static constexpr FOp kWithLiteral[] = {FOp::AddLiteral, FOp::SubLiteral, FOp::MultLiteral, FOp::DivLiteral};
    static constexpr FOp kWithVariableOr[] = {FOp::AddVariableOr, FOp::SubVariableOr, FOp::MultVariableOr,
                                              FOp::DivVariableOr};
    const auto op = static_cast<std::size_t>(n.op);
    const bool right_is_leaf = n.right->kind != AST::Kind::BinaryOperation && n.right->kind != AST::Kind::Negation;
    if (right_is_leaf && code.back().op == FOp::Literal) {
      code.back().op = kWithLiteral[op];
    } else if (right_is_leaf && code.back().op == FOp::VariableOr) {
      code.back().op = kWithVariableOr[op];
    } else {
      code.push_back({kOps[op], 0, 0});
    }
  }

  // The step that executes the node at `pos` for a formula: the kinds
  // computed in place have a step of their own.
  static_assert(kind_of(Op::Constant).in_place && kind_of(Op::Variable).in_place && kind_of(Op::Attribute).in_place &&
                    [] {
                      int n = 0;
                      for (const ProcedureKind& k : kProcedureKinds) n += k.in_place ? 1 : 0;
                      return n;
                    }() == 3,
                "call() below has a step for each kind computed in place");
  Instr call(std::uint32_t pos) const {
    const Node& n = nodes[pos];
    switch (n.op) {
      case Op::Constant:
        return {FOp::Literal, 0, std::bit_cast<std::uint64_t>(n.x)};
      case Op::Variable:
        return {FOp::VariableOr, n.a, std::bit_cast<std::uint64_t>(n.x)};
      case Op::Attribute:
        return {FOp::Attribute, n.a, 0};
      default:
        return {FOp::Call, pos, 0};
    }
  }

  // Appends the compiled procedure; `position` maps an index already in the
  // table to its node. Returns the new node's position.
  template <class Position>
  std::uint32_t add(Procedure<T>&& p, Position&& position) {
    Node node;
    std::visit([&](const auto& a) { compile(node, a, position); }, p.alt);
    const auto pos = checked(nodes.size());
    nodes.push_back(node);
    return pos;
  }

  // The same for a matrix procedure of the rows of `table`, read in place.
  std::uint32_t add_matrix(const MatrixTable<T>& table) {
    Node node;
    compile_matrix(node, table);
    const auto pos = checked(nodes.size());
    nodes.push_back(node);
    return pos;
  }

  // One overload per kind of procedure: each fills the node of its kind and
  // appends the payload to the program's arrays.
  template <class Position>
  void compile(Node& n, const procedure_kind::ReturnConstant& a, Position&) {
    n.op = Op::Constant;
    n.x = a.value;
  }
  template <class Position>
  void compile(Node& n, const procedure_kind::ReturnUndefined& a, Position&) {
    n.op = Op::Undefined;
    n.a = a.annotation ? string_id(*a.annotation) : kNoString;
  }
  template <class Position>
  void compile(Node& n, const procedure_kind::GetAttribute& a, Position&) {
    n.op = Op::Attribute;
    n.a = checked(attributes.size());
    attributes.push_back({T::attr_key(a.name), string_id(a.name)});
  }
  template <class Position>
  void compile(Node& n, const procedure_kind::GetVariable& a, Position&) {
    n.op = Op::Variable;
    n.a = symbol(a.name);
    n.x = a.default_value;
  }
  template <class Position>
  void compile(Node& n, const procedure_kind::Round& a, Position& position) {
    n.op = Op::Round;
    n.digits = a.digits;
    n.method = a.method;
    n.a = position(a.index);
  }
  template <class Position>
  void compile(Node& n, const procedure_kind::Ceil& a, Position& position) {
    wrap(n, Op::Ceil, position(a.index));
  }
  template <class Position>
  void compile(Node& n, const procedure_kind::Floor& a, Position& position) {
    wrap(n, Op::Floor, position(a.index));
  }
  template <class Position>
  void compile(Node& n, const procedure_kind::Identity& a, Position& position) {
    wrap(n, Op::Identity, position(a.index));
  }
  template <class Position>
  void compile(Node& n, const procedure_kind::SetEnv& a, Position& position) {
    environment(n, Op::SetEnv, a.environment, position(a.index));
  }
  template <class Position>
  void compile(Node& n, const procedure_kind::SetFallback& a, Position& position) {
    environment(n, Op::SetFallback, a.environment, position(a.index));
  }
  template <class Position>
  void compile(Node& n, const procedure_kind::MatchBranch<T>& a, Position& position) {
    branching(n, Op::Branch, a.branches, position);
  }
  template <class Position>
  void compile(Node& n, const procedure_kind::MatchBacktrackingBranch<T>& a, Position& position) {
    branching(n, Op::BacktrackingBranch, a.branches, position);
  }
  template <class Position>
  void compile(Node& n, const procedure_kind::Formula& a, Position& position) {
    std::vector<std::uint32_t> subs;
    subs.reserve(a.subprocedures.size());
    for (ProcedureIndex index : a.subprocedures) subs.push_back(position(index));
    const CodeSpan s = add_formula(a.formula, subs);
    n.op = Op::Formula;
    n.a = s.stack;
    n.b = s.offset;
    n.c = s.count;
  }
  template <class Position>
  void compile(Node& n, const procedure_kind::Matrix<T>& a, Position&) {
    compile_matrix(n, a.table);
  }
  void compile_matrix(Node& n, const MatrixTable<T>& table) {
    n.op = Op::Matrix;
    n.b = checked(rows.size());
    // Every row and condition is appended: room for them all at once.
    std::size_t n_conditions = 0;
    for (std::size_t i = 0; i < table.size(); ++i) n_conditions += table.raw(i).n_conditions;
    reserve_more(rows, table.size());
    reserve_more(conditions, n_conditions);
    OperandSharing<T> sharing;
    for (std::size_t i = 0; i < table.size(); ++i) add_row(table, i, sharing);
    n.c = checked(rows.size() - n.b);
    n.a = add_matrix_index(n.b, n.c);
    // A catalog's arrays may end inside a large page whose rest is spare.
    release_spare(rows);
    release_spare(row_extras);
    release_spare(row_bindings);
    release_spare(conditions);
    release_spare(operands.dates);
    release_spare(operands.values);
    release_spare(operands.numbers);
  }

  // Room for n more elements: exactly that for the first large block, at
  // least doubling after (so many small matrices still grow geometrically).
  template <class V>
  static void reserve_more(V& v, std::size_t n) {
    if (v.size() + n > v.capacity()) v.reserve(std::max(v.size() + n, 2 * v.size()));
  }

  static void wrap(Node& n, Op op, std::uint32_t child) {
    n.op = op;
    n.a = child;
  }
  template <class Environment>
  void environment(Node& n, Op op, const Environment& env, std::uint32_t child) {
    n.op = op;
    n.a = child;
    std::tie(n.b, n.c) = add_bindings(env.begin(), env.end());
  }
  template <class Branches, class Position>
  void branching(Node& n, Op op, const Branches& list, Position& position) {
    n.op = op;
    n.b = checked(branches.size());
    for (const auto& [pred, index] : list) branches.push_back({compile_predicate(pred, operands), position(index)});
    n.c = checked(branches.size() - n.b);
  }

  void add_row(const MatrixTable<T>& table, std::size_t i, OperandSharing<T>& sharing) {
    using TableBinding = typename MatrixTable<T>::Binding;
    const auto& r = table.raw(i);
    Row row{};
    row.conditions = checked(conditions.size());
    for (const auto& c : table.conditions(i)) conditions.push_back(compile_condition(table, c, operands, sharing));
    const std::size_t n = conditions.size() - row.conditions;
    if (n >= (std::uint32_t{1} << 31)) throw std::length_error("pricing program too large");
    row.n_conditions = static_cast<std::uint32_t>(n);
    const std::span<const TableBinding> vars = table.variables(i), defs = table.defaults(i);
    if (r.formula == MatrixTable<T>::kNoFormula && vars.empty() && defs.empty()) {
      row.number = r.number;
      rows.push_back(row);
      return;
    }
    RowExtra x{};
    x.text = kNoString;
    x.number = r.number;
    x.bindings = checked(row_bindings.size());
    x.n_variables = checked(vars.size());
    x.n_defaults = checked(defs.size());
    for (const TableBinding& b : vars) row_bindings.push_back({string_id(table.name(b.name)), b.value});
    for (const TableBinding& b : defs) row_bindings.push_back({string_id(table.name(b.name)), b.value});
    if (r.formula != MatrixTable<T>::kNoFormula) {
      const formulae::Formula& f = table.formula(r.formula);
      const auto named = [&](std::span<const TableBinding> bs) {
        std::vector<std::pair<std::string, double>> out;
        for (const TableBinding& b : bs) out.emplace_back(T::resolve_variable_name(table.name(b.name)), b.value);
        return sorted_bindings(out.begin(), out.end());
      };
      const CodeSpan cs = add_formula(f, {}, named(vars), named(defs));
      x.code = cs.offset;
      x.n_code = cs.count;
      x.stack = cs.stack;
      x.text = string_id(f.code);
    }
    row.has_extra = 1;
    row.extra = checked(row_extras.size());
    row_extras.push_back(x);
    rows.push_back(row);
  }

  // The number of rows of the matrix at node `pos`, and its row i in
  // descriptive form (conditions, then variables, then defaults, each in
  // cell order; the formula parsed again from its text).
  std::uint32_t matrix_row_count(std::uint32_t pos) const { return nodes[pos].c; }
  MatrixRow<T> matrix_row(std::uint32_t pos, std::uint32_t i) const {
    using K = TestKind;
    using MC = MatrixCondition<T>;
    const Row& row = rows[nodes[pos].b + i];
    MatrixRow<T> out;
    // A matrix's ranges have both bounds, lower then upper.
    for (const CompiledTest* c = conditions.data() + row.conditions, *e = c + row.n_conditions; c != e; ++c) {
      const std::uint32_t o = c->operand;
      const auto& d = operands.dates;
      const auto& x = operands.numbers;
      const auto& v = operands.values;
      MC mc = MC::QuantityIs(0.0);
      switch (c->kind) {
        case K::DemandDateRange: mc = MC::DemandDateInRange(d[o], d[o + 1]); break;
        case K::DemandDateIs: mc = MC::DemandDateIs(d[o]); break;
        case K::StartDateRange: mc = MC::ExecutionDateInRange(d[o], d[o + 1]); break;
        case K::StartDateIs: mc = MC::ExecutionDateIs(d[o]); break;
        case K::QuantityRange: mc = MC::QuantityInRange(x[o], x[o + 1]); break;
        case K::QuantityIs: mc = MC::QuantityIs(x[o]); break;
        case K::AttributeRange: mc = MC::AttributeInRange(operands.key_names[c->slot], v[o], v[o + 1]); break;
        case K::AttributeIs: mc = MC::AttributeIs(operands.key_names[c->slot], v[o]); break;
        case K::Otherwise: break;  // never in a matrix
      }
      out.cells.push_back(MatrixCell<T>::Condition(std::move(mc)));
    }
    if (!row.has_extra) {
      out.result = row.number;
      return out;
    }
    const RowExtra& x = row_extras[row.extra];
    for (std::uint32_t k = 0; k < x.n_variables + x.n_defaults; ++k) {
      const RowBinding& b = row_bindings[x.bindings + k];
      out.cells.push_back(k < x.n_variables ? MatrixCell<T>::Variable(strings[b.name], b.value)
                                            : MatrixCell<T>::Default(strings[b.name], b.value));
    }
    if (x.text == kNoString) {
      out.result = x.number;
    } else {
      formulae::FormulaOrError f = formulae::Formula::from_code(strings[x.text]);
      out.result = std::move(std::get<formulae::Formula>(f));  // it parsed when the row was built
    }
    return out;
  }

  // Indexes the matrix whose rows are rows[first, first + n) when it is large
  // enough. Returns the node's `a`: the index + 1, or 0 (scanned).
  std::uint32_t add_matrix_index(std::uint32_t first, std::uint32_t n) {
    if constexpr (IndexableTypes<T>) {
      if (n == 0 || n < matrix_index_min_rows) return 0;
      matrix_indexes.push_back(MatrixIndex<T>::build(
          n,
          [&](std::uint32_t r) {
            const Row& row = rows[first + r];
            return std::span<const CompiledTest>(conditions.data() + row.conditions,
                                                         static_cast<std::size_t>(row.n_conditions));
          },
          operands));
      return checked(matrix_indexes.size());
    } else {
      return 0;
    }
  }

  // Undo a failed add: drop everything appended since `mark`. Interned
  // strings and symbols stay; they are harmless.
  struct Mark {
    std::size_t nodes, bindings, branches, code, rows, conditions, attributes, dates, values;
    std::size_t matrix_indexes, row_extras, row_bindings, numbers, keys;
  };
  Mark mark() const {
    return {nodes.size(),      bindings.size(),   branches.size(),       code.size(),
            rows.size(),       conditions.size(), attributes.size(),     operands.dates.size(),
            operands.values.size(), matrix_indexes.size(), row_extras.size(), row_bindings.size(),
            operands.numbers.size(), operands.keys.size()};
  }
  void rollback(const Mark& m) noexcept {
    nodes.resize(m.nodes);
    bindings.resize(m.bindings);
    branches.erase(branches.begin() + static_cast<std::ptrdiff_t>(m.branches), branches.end());
    code.resize(m.code);
    rows.resize(m.rows);
    conditions.erase(conditions.begin() + static_cast<std::ptrdiff_t>(m.conditions), conditions.end());
    attributes.erase(attributes.begin() + static_cast<std::ptrdiff_t>(m.attributes), attributes.end());
    operands.dates.erase(operands.dates.begin() + static_cast<std::ptrdiff_t>(m.dates), operands.dates.end());
    operands.values.erase(operands.values.begin() + static_cast<std::ptrdiff_t>(m.values), operands.values.end());
    matrix_indexes.erase(matrix_indexes.begin() + static_cast<std::ptrdiff_t>(m.matrix_indexes),
                         matrix_indexes.end());
    row_extras.resize(m.row_extras);
    row_bindings.resize(m.row_bindings);
    operands.numbers.resize(m.numbers);
    operands.keys.erase(operands.keys.begin() + static_cast<std::ptrdiff_t>(m.keys), operands.keys.end());
    operands.key_names.resize(std::min(operands.key_names.size(), m.keys));
  }
};

}  // namespace vaskel::detail
