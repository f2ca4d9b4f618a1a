// The procedure model: the fourteen kinds of procedure a pricing program is
// made of, and the cells and conditions of price matrices.
//
// These are the descriptive forms the caller builds. A procedure names other
// procedures only by index; VM::add_procedure accepts it only when every index
// it names is already in the table, which keeps every program acyclic. The VM
// compiles what it accepts and keeps no copy of the descriptive form.
//
// Every type here owns its payload and copies deeply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/demand.hpp"
#include "core/formulae/ast.hpp"
#include "core/predicates.hpp"
#include "core/rounding.hpp"
#include "core/types.hpp"

namespace vaskel {

using ProcedureIndex = std::uint64_t;

// ---------------------------------------------------------------------------
// Matrix conditions and cells. Unlike predicate bounds, every bound is
// required; lower bounds are inclusive and upper bounds exclusive.

namespace condition_kind {

template <VaskelTypes T>
struct DemandDateInRange {
  typename T::DateTime start, end;
};
template <VaskelTypes T>
struct DemandDateIs {
  typename T::DateTime date;
};
template <VaskelTypes T>
struct ExecutionDateInRange {
  typename T::DateTime start, end;
};
template <VaskelTypes T>
struct ExecutionDateIs {
  typename T::DateTime date;
};
struct QuantityInRange {
  double minimum, maximum;
};
struct QuantityIs {
  double quantity;
};
template <VaskelTypes T>
struct AttributeInRange {
  std::string name;
  typename T::CustomValue lower, upper;
};
template <VaskelTypes T>
struct AttributeIs {
  std::string name;
  typename T::CustomValue value;
};

}  // namespace condition_kind

template <VaskelTypes T>
struct MatrixCondition {
  using DateTime = typename T::DateTime;
  using CustomValue = typename T::CustomValue;
  using Alternative =
      std::variant<condition_kind::DemandDateInRange<T>, condition_kind::DemandDateIs<T>,
                   condition_kind::ExecutionDateInRange<T>, condition_kind::ExecutionDateIs<T>,
                   condition_kind::QuantityInRange, condition_kind::QuantityIs, condition_kind::AttributeInRange<T>,
                   condition_kind::AttributeIs<T>>;

  Alternative alt;

  static MatrixCondition DemandDateInRange(DateTime start, DateTime end) {
    return {condition_kind::DemandDateInRange<T>{std::move(start), std::move(end)}};
  }
  static MatrixCondition DemandDateIs(DateTime date) { return {condition_kind::DemandDateIs<T>{std::move(date)}}; }
  static MatrixCondition ExecutionDateInRange(DateTime start, DateTime end) {
    return {condition_kind::ExecutionDateInRange<T>{std::move(start), std::move(end)}};
  }
  static MatrixCondition ExecutionDateIs(DateTime date) {
    return {condition_kind::ExecutionDateIs<T>{std::move(date)}};
  }
  static MatrixCondition QuantityInRange(double minimum, double maximum) {
    return {condition_kind::QuantityInRange{minimum, maximum}};
  }
  static MatrixCondition QuantityIs(double quantity) { return {condition_kind::QuantityIs{quantity}}; }
  static MatrixCondition AttributeInRange(std::string name, CustomValue lower, CustomValue upper) {
    return {condition_kind::AttributeInRange<T>{std::move(name), std::move(lower), std::move(upper)}};
  }
  static MatrixCondition AttributeIs(std::string name, CustomValue value) {
    return {condition_kind::AttributeIs<T>{std::move(name), std::move(value)}};
  }
};

namespace cell_kind {

template <VaskelTypes T>
struct Condition {
  MatrixCondition<T> condition;
};
// Binds the variable for the row's formula, over any binding of the frame.
struct Variable {
  std::string name;
  double value;
};
// Binds the variable only when neither the row nor the frame binds it.
struct Default {
  std::string name;
  double value;
};

}  // namespace cell_kind

template <VaskelTypes T>
struct MatrixCell {
  using Alternative = std::variant<cell_kind::Condition<T>, cell_kind::Variable, cell_kind::Default>;

  Alternative alt;

  static MatrixCell Condition(MatrixCondition<T> c) { return {cell_kind::Condition<T>{std::move(c)}}; }
  static MatrixCell Variable(std::string name, double value) { return {cell_kind::Variable{std::move(name), value}}; }
  static MatrixCell Default(std::string name, double value) { return {cell_kind::Default{std::move(name), value}}; }
};

// One row: cells in any mix and order, and a fixed number or a formula
// (whose sub-steps, having no sub-procedure list, all give "IndexError").
template <VaskelTypes T>
struct MatrixRow {
  std::vector<MatrixCell<T>> cells;
  std::variant<formulae::Formula, double> result;
};

// The form a VM keeps: attribute names resolved once, when the procedure is
// added; a 32-byte record whose dates (start, then end) or custom values
// (lower, then upper) are in a TestOperands store from `operand` on.
template <VaskelTypes T>
struct CompiledCondition {
  enum class Kind : std::uint8_t {
    DemandDateInRange,
    DemandDateIs,
    ExecutionDateInRange,
    ExecutionDateIs,
    QuantityInRange,
    QuantityIs,
    AttributeInRange,
    AttributeIs
  };

  Kind kind = Kind::QuantityIs;
  std::uint32_t operand = 0;               // the *Is kinds have one operand
  std::optional<typename T::AttrKey> key;  // the attribute kinds
  double minimum = 0.0, maximum = 0.0;     // QuantityIs uses minimum only
};

template <VaskelTypes T>
CompiledCondition<T> compile_condition(const MatrixCondition<T>& mc, TestOperands<T>& operands) {
  using C = CompiledCondition<T>;
  using K = typename C::Kind;
  namespace ck = condition_kind;
  C c;
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ck::DemandDateInRange<T>> || std::is_same_v<A, ck::ExecutionDateInRange<T>>) {
          c.kind = std::is_same_v<A, ck::DemandDateInRange<T>> ? K::DemandDateInRange : K::ExecutionDateInRange;
          c.operand = operands.next_date();
          operands.dates.push_back(a.start);
          operands.dates.push_back(a.end);
        } else if constexpr (std::is_same_v<A, ck::DemandDateIs<T>> || std::is_same_v<A, ck::ExecutionDateIs<T>>) {
          c.kind = std::is_same_v<A, ck::DemandDateIs<T>> ? K::DemandDateIs : K::ExecutionDateIs;
          c.operand = operands.next_date();
          operands.dates.push_back(a.date);
        } else if constexpr (std::is_same_v<A, ck::QuantityInRange>) {
          c.kind = K::QuantityInRange;
          c.minimum = a.minimum;
          c.maximum = a.maximum;
        } else if constexpr (std::is_same_v<A, ck::QuantityIs>) {
          c.kind = K::QuantityIs;
          c.minimum = a.quantity;
        } else if constexpr (std::is_same_v<A, ck::AttributeInRange<T>>) {
          c.kind = K::AttributeInRange;
          c.key = T::attr_key(a.name);
          c.operand = operands.next_value();
          operands.values.push_back(a.lower);
          operands.values.push_back(a.upper);
        } else {
          static_assert(std::is_same_v<A, ck::AttributeIs<T>>);
          c.kind = K::AttributeIs;
          c.key = T::attr_key(a.name);
          c.operand = operands.next_value();
          operands.values.push_back(a.value);
        }
      },
      mc.alt);
  return c;
}

// Within this distance (strictly) a quantity "is" the condition's quantity.
inline constexpr double kQuantityTolerance = 1e-9;

// Inlined: a matrix runs it for condition after condition, and the call and
// the dispatch cost as much as most tests.
template <VaskelTypes T, class D>
  requires PriceDemand<D, T>
[[gnu::always_inline]] inline bool matches(const CompiledCondition<T>& c, const TestOperands<T>& operands,
                                           const D& demand, AttributeLookup<T, D>& attr) {
  using K = typename CompiledCondition<T>::Kind;
  switch (c.kind) {
    case K::DemandDateInRange: {
      const typename T::DateTime& x = demand.date();
      return operands.dates[c.operand] <= x && x < operands.dates[c.operand + 1];
    }
    case K::DemandDateIs: {
      const typename T::DateTime& x = demand.date();
      return x == operands.dates[c.operand];
    }
    case K::ExecutionDateInRange: {
      const typename T::DateTime& x = demand.start_date();
      return operands.dates[c.operand] <= x && x < operands.dates[c.operand + 1];
    }
    case K::ExecutionDateIs: {
      const typename T::DateTime& x = demand.start_date();
      return x == operands.dates[c.operand];
    }
    case K::QuantityInRange: {
      const double q = demand.quantity();
      return c.minimum <= q && q < c.maximum;  // false for NaN
    }
    case K::QuantityIs: {
      const double diff = c.minimum - demand.quantity();
      return (diff < 0 ? -diff : diff) < kQuantityTolerance;  // false for NaN
    }
    case K::AttributeInRange: {
      const typename T::CustomValue* v = attr(*c.key);
      return v != nullptr && operands.values[c.operand] <= *v && *v < operands.values[c.operand + 1];
    }
    case K::AttributeIs: {
      const typename T::CustomValue* v = attr(*c.key);
      return v != nullptr && *v == operands.values[c.operand];
    }
  }
  return false;
}

template <VaskelTypes T, class D>
  requires PriceDemand<D, T>
bool matches(const MatrixCondition<T>& c, const D& demand) {
  TestOperands<T> operands;
  const CompiledCondition<T> compiled = compile_condition(c, operands);
  AttributeLookup<T, D> attr(demand);
  return matches(compiled, operands, demand, attr);
}

// ---------------------------------------------------------------------------
// Procedures.

template <VaskelTypes T>
using Branches = std::vector<std::pair<Predicate<T>, ProcedureIndex>>;

// An environment: a later entry with the same name wins.
using Environment = std::vector<std::pair<std::string, double>>;

namespace procedure_kind {

struct ReturnConstant {
  double value;
};
struct ReturnUndefined {
  std::optional<std::string> annotation;
};
struct GetAttribute {
  std::string name;
};
struct GetVariable {
  std::string name;
  double default_value;
};
struct Round {
  std::uint8_t digits;
  RoundingMethod method;
  ProcedureIndex index;
};
struct Ceil {
  ProcedureIndex index;
};
struct Floor {
  ProcedureIndex index;
};
struct SetEnv {
  Environment environment;
  ProcedureIndex index;
};
struct SetFallback {
  Environment environment;
  ProcedureIndex index;
};
template <VaskelTypes T>
struct MatchBranch {
  Branches<T> branches;
};
template <VaskelTypes T>
struct MatchBacktrackingBranch {
  Branches<T> branches;
};
struct Formula {
  formulae::Formula formula;
  std::vector<ProcedureIndex> subprocedures;  // sub-step #N is entry N-1
};
struct Identity {
  ProcedureIndex index;
};
template <VaskelTypes T>
struct Matrix {
  std::vector<MatrixRow<T>> rows;
};

}  // namespace procedure_kind

template <VaskelTypes T>
struct Procedure {
  // In the order of the fourteen kinds; kind() is the position.
  using Alternative =
      std::variant<procedure_kind::ReturnConstant, procedure_kind::ReturnUndefined, procedure_kind::GetAttribute,
                   procedure_kind::GetVariable, procedure_kind::Round, procedure_kind::Ceil, procedure_kind::Floor,
                   procedure_kind::SetEnv, procedure_kind::SetFallback, procedure_kind::MatchBranch<T>,
                   procedure_kind::MatchBacktrackingBranch<T>, procedure_kind::Formula, procedure_kind::Identity,
                   procedure_kind::Matrix<T>>;

  Alternative alt;

  std::size_t kind() const noexcept { return alt.index(); }

  static Procedure ReturnConstant(double value) { return {procedure_kind::ReturnConstant{value}}; }
  static Procedure ReturnUndefined(std::optional<std::string> annotation) {
    return {procedure_kind::ReturnUndefined{std::move(annotation)}};
  }
  static Procedure GetAttribute(std::string name) { return {procedure_kind::GetAttribute{std::move(name)}}; }
  static Procedure GetVariable(std::string name, double default_value) {
    return {procedure_kind::GetVariable{std::move(name), default_value}};
  }
  static Procedure Round(std::uint8_t digits, RoundingMethod method, ProcedureIndex index) {
    return {procedure_kind::Round{digits, method, index}};
  }
  static Procedure Ceil(ProcedureIndex index) { return {procedure_kind::Ceil{index}}; }
  static Procedure Floor(ProcedureIndex index) { return {procedure_kind::Floor{index}}; }
  static Procedure SetEnv(Environment environment, ProcedureIndex index) {
    return {procedure_kind::SetEnv{std::move(environment), index}};
  }
  static Procedure SetFallback(Environment environment, ProcedureIndex index) {
    return {procedure_kind::SetFallback{std::move(environment), index}};
  }
  // Plain functions, so either can be chosen as a function value and applied later.
  static Procedure MatchBranch(Branches<T> branches) { return {procedure_kind::MatchBranch<T>{std::move(branches)}}; }
  static Procedure MatchBacktrackingBranch(Branches<T> branches) {
    return {procedure_kind::MatchBacktrackingBranch<T>{std::move(branches)}};
  }
  static Procedure Formula(formulae::Formula formula, std::vector<ProcedureIndex> subprocedures) {
    return {procedure_kind::Formula{std::move(formula), std::move(subprocedures)}};
  }
  static Procedure Identity(ProcedureIndex index) { return {procedure_kind::Identity{index}}; }
  static Procedure Matrix(std::vector<MatrixRow<T>> rows) { return {procedure_kind::Matrix<T>{std::move(rows)}}; }
};

// Calls f(index) for every index the procedure names, in the order in which
// a missing one is reported; stops early (and returns false) when f does.
template <VaskelTypes T, class F>
bool for_each_subprocedure(const Procedure<T>& p, F&& f) {
  return std::visit(
      [&](const auto& a) -> bool {
        using A = std::decay_t<decltype(a)>;
        if constexpr (requires { a.index; }) {
          return f(a.index);
        } else if constexpr (requires { a.branches; }) {
          for (const auto& [pred, index] : a.branches)
            if (!f(index)) return false;
          return true;
        } else if constexpr (std::is_same_v<A, procedure_kind::Formula>) {
          for (ProcedureIndex index : a.subprocedures)
            if (!f(index)) return false;
          return true;
        } else {
          return true;
        }
      },
      p.alt);
}

}  // namespace vaskel
