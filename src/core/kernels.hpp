// The per-demand kernels: what each rule of a program decides for one
// demand, written once. The row-by-row interpreter (core/interpreter.hpp),
// the span evaluator (core/span_interpreter.hpp) and the tracer
// (core/trace.hpp) are drivers around them: they choose which demand and
// which step comes next, never what a step answers.
//
//  - a compiled test held by a value, read from a demand or from a column
//    row (and the matcher that reads the value from a demand);
//  - a formula's opcode applied to its operands;
//  - what a matrix without a row for the demand and an exhausted branching
//    procedure give, with and without an enclosing backtracking one;
//  - the lookup of a variable through the layers of a frame's environment.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "core/compiled_test.hpp"
#include "core/compiler.hpp"
#include "core/demand.hpp"
#include "core/result.hpp"

namespace vaskel {

// --- Tests ----------------------------------------------------------------
//
// A comparison that cannot be decided (a NaN quantity, custom values the
// bundle cannot order) answers false, and a NaN number equals every number,
// so which operand is on which side of each comparison is part of the
// meaning: every driver tests through these.

// Within this distance (strictly) a quantity "is" the condition's quantity.
inline constexpr double kQuantityTolerance = 1e-9;

// The bounds of a range: the lower one included, the upper one excluded.
template <class V>
[[gnu::always_inline]] inline bool lower_holds(const V& lower, const V& x) {
  return lower <= x;
}
template <class V>
[[gnu::always_inline]] inline bool upper_holds(const V& x, const V& upper) {
  return x < upper;
}

// The range rule: lower <= x and x < upper, each only when the bound is there.
template <class V>
[[gnu::always_inline]] inline bool in_range(const CompiledTest& t, const LargeArray<V>& store, const V& x) {
  const V* bound = store.data() + t.operand;
  if (t.has_lower && !lower_holds(*bound, x)) return false;
  if (t.has_upper && !upper_holds(x, bound[t.has_lower ? 1 : 0])) return false;
  return true;
}

// Equality of a date or a custom value: the field's value on the left.
template <class V>
[[gnu::always_inline]] inline bool value_is(const V& x, const V& want) {
  return x == want;
}

// A quantity "is" q within the tolerance; false for NaN. (fabs, not a
// comparison with 0: no branch on the demand's quantity in a span's loop.)
[[gnu::always_inline]] inline bool quantity_is(double q, double x) { return std::fabs(q - x) < kQuantityTolerance; }

// A test on an attribute, held by the demand's value of it (present).
template <VaskelTypes T>
[[gnu::always_inline]] inline bool attribute_holds(const CompiledTest& t, const TestOperands<T>& operands,
                                                   const typename T::CustomValue& x) {
  return t.kind == TestKind::AttributeIs ? value_is(x, operands.values[t.operand]) : in_range(t, operands.values, x);
}

// The matcher. Inlined: branching and matrices run it for test after test,
// and the call and the dispatch cost as much as most tests.
template <VaskelTypes T, class D>
  requires PriceDemand<D, T>
[[gnu::always_inline]] inline bool matches(const CompiledTest& t, const TestOperands<T>& operands, const D& demand,
                                           AttributeLookup<T, D>& attr) {
  using K = TestKind;
  switch (t.kind) {
    case K::DemandDateRange: {
      const typename T::DateTime& x = demand.date();
      return in_range(t, operands.dates, x);
    }
    case K::DemandDateIs: {
      const typename T::DateTime& x = demand.date();
      return value_is(x, operands.dates[t.operand]);
    }
    case K::StartDateRange: {
      const typename T::DateTime& x = demand.start_date();
      return in_range(t, operands.dates, x);
    }
    case K::StartDateIs: {
      const typename T::DateTime& x = demand.start_date();
      return value_is(x, operands.dates[t.operand]);
    }
    case K::QuantityRange: {
      const double q = demand.quantity();
      return in_range(t, operands.numbers, q);  // false for NaN unless unbounded
    }
    case K::QuantityIs:
      return quantity_is(operands.numbers[t.operand], demand.quantity());
    case K::AttributeRange:
    case K::AttributeIs: {
      // A test on an attribute the demand lacks is false, even an unbounded range.
      const typename T::CustomValue* v = attr(operands.keys[t.slot]);
      return v != nullptr && attribute_holds(t, operands, *v);
    }
    case K::Otherwise:
      return true;
  }
  return false;
}

// Conveniences for callers holding a descriptive form (they compile it on
// every call; the VM never uses them).
template <VaskelTypes T, class D>
  requires PriceDemand<D, T>
bool execute_predicate(const Predicate<T>& p, const D& demand) {
  TestOperands<T> operands;
  const CompiledTest t = compile_predicate(p, operands);
  AttributeLookup<T, D> attr(demand);
  return matches(t, operands, demand, attr);
}

template <VaskelTypes T, class D>
  requires PriceDemand<D, T>
bool matches(const MatrixCondition<T>& c, const D& demand) {
  TestOperands<T> operands;
  const CompiledTest t = compile_condition(c, operands);
  AttributeLookup<T, D> attr(demand);
  return matches(t, operands, demand, attr);
}

}  // namespace vaskel

namespace vaskel::detail {

// --- Environments -----------------------------------------------------------
//
// The environment of a frame is a chain of small layers: an override layer
// (SetEnv) answers before its parent, a default layer (SetFallback, a
// matrix row's defaults) only when nothing below it binds the name.
// Unrolled, a lookup takes the first override layer from the top that binds
// the name, and failing that the bottom-most default layer that binds it.

// A link of a frame's environment chain.
struct Layer {
  const Binding* begin;
  const Binding* end;
  const Layer* parent;
  bool is_default;
};

// A variable's value in the chain and whether a default layer gave it
// (value null: no layer binds the name).
struct FoundVariable {
  const double* value;
  bool from_default;
};

inline FoundVariable find_variable(const Layer* layer, std::uint32_t symbol) noexcept {
  const double* fallback = nullptr;
  for (; layer != nullptr; layer = layer->parent) {
    if (const double* v = find_binding(layer->begin, layer->end, symbol)) {
      if (!layer->is_default) return {v, false};
      fallback = v;  // the bottom-most default wins
    }
  }
  return {fallback, true};
}

inline const double* lookup(const Layer* layer, std::uint32_t symbol) noexcept {
  return find_variable(layer, symbol).value;
}

// A formula's variable with a default: the frame's binding, else the default.
inline double variable_or(const Instr& i, const Layer* env) noexcept {
  const double* v = lookup(env, i.a);
  return v != nullptr ? *v : std::bit_cast<double>(i.bits);
}

// --- Formula steps ----------------------------------------------------------

// An operator step applied to its operands: `lhs` below the top, `rhs` the
// top or the step's own literal or variable. Called with a constant opcode,
// it folds to the one operation.
[[gnu::always_inline]] inline double apply(FOp op, double lhs, double rhs) noexcept {
  switch (op) {
    case FOp::Add:
    case FOp::AddLiteral:
    case FOp::AddVariableOr:
      return lhs + rhs;
    case FOp::Sub:
    case FOp::SubLiteral:
    case FOp::SubVariableOr:
      return lhs - rhs;
    case FOp::Mult:
    case FOp::MultLiteral:
    case FOp::MultVariableOr:
      return lhs * rhs;
    case FOp::Div:
    case FOp::DivLiteral:
    case FOp::DivVariableOr:
      return lhs / rhs;
    default:
      __builtin_unreachable();
  }
}
[[gnu::always_inline]] inline double negate(double x) noexcept { return -x; }

// The right operand a <op>Literal or <op>VariableOr step takes in place.
[[gnu::always_inline]] inline double step_operand(const Instr& i, const Layer* env) noexcept {
  return i.op >= FOp::AddVariableOr ? variable_or(i, env) : std::bit_cast<double>(i.bits);
}

// --- Roundings -------------------------------------------------------------

// A rounding procedure applied to the value of its sub-procedure.
[[gnu::always_inline]] inline double rounded(const Node& n, double x) {
  switch (n.op) {
    case Op::Ceil:
      return std::ceil(x);
    case Op::Floor:
      return std::floor(x);
    default:
      return n.method.round(x, n.digits);
  }
}

// --- Outcomes -------------------------------------------------------------
//
// The backtracking signal is sent only where the level is above 0 (a
// backtracking branching procedure encloses the step): it makes that
// procedure try its next branch.

// A matrix in which no row holds: the signal, or "Not matched row in matrix".
inline bool no_row_signals(std::uint8_t level) noexcept { return level > 0; }
inline ProcessResult no_row(std::uint8_t level) noexcept {
  return no_row_signals(level) ? ResultAccess::signal() : ProcessResult::annotated_undefined(Annotation::NotMatchedRow);
}

// A branching procedure with no branch left. `inner_level` is the level its
// branches ran at: an exhausted backtracking one signals when it is itself
// enclosed by another (the outermost answers "No matching branch"); a plain
// one never signals ("No branch matched").
inline bool exhausted_signals(bool backtracking, std::uint8_t inner_level) noexcept {
  return backtracking && inner_level > 1;
}
inline ProcessResult exhausted(bool backtracking, std::uint8_t inner_level) noexcept {
  if (exhausted_signals(backtracking, inner_level)) return ResultAccess::signal();
  return ProcessResult::annotated_undefined(backtracking ? Annotation::NoMatchingBranch : Annotation::NoBranchMatched);
}

// A backtracking branching procedure's answer from a branch: any answer, an
// undefined one included, except the signal, which tries the next branch.
inline bool tries_next_branch(const ProcessResult& r) noexcept { return ResultAccess::is_signal(r); }

}  // namespace vaskel::detail
