// The procedure model: the fourteen kinds of procedure a pricing program is
// made of (the rows of matrices are in core/matrix_table.hpp).
//
// These are the descriptive forms the caller builds. A procedure names other
// procedures only by index; VM::add_procedure accepts it only when every index
// it names is already in the table, which keeps every program acyclic. The VM
// compiles what it accepts and keeps no copy of the descriptive form.
//
// Every type here owns its payload and copies deeply.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <tuple>
#include <limits>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/demand.hpp"
#include "core/formulae/ast.hpp"
#include "core/matrix_table.hpp"
#include "core/predicates.hpp"
#include "core/rounding.hpp"
#include "core/types.hpp"

namespace vaskel {

using ProcedureIndex = std::uint64_t;

// The form a VM keeps: 12 bytes. Dates, quantities and custom values are in a
// TestOperands store from `operand` on (start then end, minimum then maximum,
// lower then upper); the attribute kinds find their key at keys[slot].
template <VaskelTypes T>
struct CompiledCondition {
  using Kind = ConditionKind;

  Kind kind = Kind::QuantityIs;
  std::uint32_t slot = 0;
  std::uint32_t operand = 0;
};

// Compiles one condition, appending its operands to the store.
template <VaskelTypes T>
CompiledCondition<T> compile_condition(const MatrixCondition<T>& mc, TestOperands<T>& operands) {
  MatrixTable<T> table;
  table.add_row(std::span<const MatrixCondition<T>>(&mc, 1), {}, {}, 0.0);
  const auto& c = table.conditions(0)[0];
  return compile_condition(table, c, operands);
}

// Operands already stored while one matrix is compiled, so that rows
// repeating a value (the same SKU in many rows, the same season, the same
// tiers) share it. Numbers are shared by their bits, dates and custom values
// by their equality, except custom values with a number view, shared by bits
// too (a NaN or -0.0 stays itself); custom values are shared only when the
// bundle can hash them.
template <VaskelTypes T>
class OperandSharing {
 public:
  using DateTime = typename T::DateTime;
  using CustomValue = typename T::CustomValue;

  std::uint32_t dates(TestOperands<T>& o, const DateTime* d, std::size_t n) {
    auto& m = n == 1 ? single_dates_ : date_pairs_;
    const std::pair<DateTime, DateTime> key{d[0], n == 1 ? d[0] : d[1]};
    if (auto it = m.find(key); it != m.end()) return it->second;
    const std::uint32_t at = o.next_date();
    o.dates.insert(o.dates.end(), d, d + n);
    m.emplace(key, at);
    return at;
  }

  std::uint32_t numbers(TestOperands<T>& o, const double* x, std::size_t n) {
    const std::tuple<std::size_t, std::uint64_t, std::uint64_t> key{n, std::bit_cast<std::uint64_t>(x[0]),
                                                                    std::bit_cast<std::uint64_t>(x[n - 1])};
    if (auto it = numbers_.find(key); it != numbers_.end()) return it->second;
    const std::uint32_t at = o.next_number();
    o.numbers.insert(o.numbers.end(), x, x + n);
    numbers_.emplace(key, at);
    return at;
  }

  std::uint32_t values(TestOperands<T>& o, const CustomValue* v, std::size_t n) {
    if constexpr (requires { { index_hash(*v) } -> std::convertible_to<std::uint64_t>; }) {
      std::uint64_t h = n;
      for (std::size_t i = 0; i < n; ++i) h = h * 0x9e3779b97f4a7c15ULL + hash(v[i]);
      auto [first, last] = values_.equal_range(h);
      for (auto it = first; it != last; ++it) {
        bool same = true;
        for (std::size_t i = 0; i < n && same; ++i) same = identical(o.values[it->second.first + i], v[i]);
        if (same && it->second.second == n) return it->second.first;
      }
      const std::uint32_t at = o.next_value();
      o.values.insert(o.values.end(), v, v + n);
      values_.emplace(h, std::pair<std::uint32_t, std::size_t>{at, n});
      return at;
    } else {
      const std::uint32_t at = o.next_value();
      o.values.insert(o.values.end(), v, v + n);
      return at;
    }
  }

 private:
  static std::uint64_t hash(const CustomValue& v) {
    if (const std::optional<double> x = to_f64(v)) return std::bit_cast<std::uint64_t>(*x);
    return static_cast<std::uint64_t>(index_hash(v));
  }
  static bool identical(const CustomValue& a, const CustomValue& b) {
    const std::optional<double> x = to_f64(a), y = to_f64(b);
    if (x || y) return x && y && std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*y);
    return a == b;
  }
  struct DateLess {
    bool operator()(const std::pair<DateTime, DateTime>& a, const std::pair<DateTime, DateTime>& b) const {
      if (a.first < b.first) return true;
      if (b.first < a.first) return false;
      return a.second < b.second;
    }
  };
  std::map<std::pair<DateTime, DateTime>, std::uint32_t, DateLess> single_dates_, date_pairs_;
  std::map<std::tuple<std::size_t, std::uint64_t, std::uint64_t>, std::uint32_t> numbers_;
  std::unordered_multimap<std::uint64_t, std::pair<std::uint32_t, std::size_t>> values_;
};

// Compiles a condition of a table; the operands are appended to the store (or
// shared with those already there), the attribute key interned among its keys.
template <VaskelTypes T>
CompiledCondition<T> compile_condition(const MatrixTable<T>& table, const typename MatrixTable<T>::Condition& c,
                                       TestOperands<T>& operands, OperandSharing<T>& sharing) {
  using K = ConditionKind;
  CompiledCondition<T> out;
  out.kind = c.kind;
  const std::uint32_t o = c.operand;
  switch (c.kind) {
    case K::DemandDateInRange:
    case K::ExecutionDateInRange:
    case K::DemandDateIs:
    case K::ExecutionDateIs: {
      const bool range = c.kind == K::DemandDateInRange || c.kind == K::ExecutionDateInRange;
      const typename T::DateTime d[2] = {table.date(o), table.date(range ? o + 1 : o)};
      out.operand = sharing.dates(operands, d, range ? 2 : 1);
      break;
    }
    case K::QuantityInRange:
    case K::QuantityIs: {
      const bool range = c.kind == K::QuantityInRange;
      const double x[2] = {table.number(o), table.number(range ? o + 1 : o)};
      out.operand = sharing.numbers(operands, x, range ? 2 : 1);
      break;
    }
    case K::AttributeInRange:
    case K::AttributeIs: {
      out.slot = operands.key_slot(T::attr_key(table.name(c.name)));
      if (c.kind == K::AttributeIs) {
        out.operand = sharing.values(operands, &table.value(o), 1);
      } else {
        const typename T::CustomValue v[2] = {table.value(o), table.value(o + 1)};
        out.operand = sharing.values(operands, v, 2);
      }
      break;
    }
  }
  return out;
}

template <VaskelTypes T>
CompiledCondition<T> compile_condition(const MatrixTable<T>& table, const typename MatrixTable<T>::Condition& c,
                                       TestOperands<T>& operands) {
  OperandSharing<T> sharing;
  return compile_condition(table, c, operands, sharing);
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
      return operands.numbers[c.operand] <= q && q < operands.numbers[c.operand + 1];  // false for NaN
    }
    case K::QuantityIs: {
      const double diff = operands.numbers[c.operand] - demand.quantity();
      return (diff < 0 ? -diff : diff) < kQuantityTolerance;  // false for NaN
    }
    case K::AttributeInRange: {
      const typename T::CustomValue* v = attr(operands.keys[c.slot]);
      return v != nullptr && operands.values[c.operand] <= *v && *v < operands.values[c.operand + 1];
    }
    case K::AttributeIs: {
      const typename T::CustomValue* v = attr(operands.keys[c.slot]);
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
  MatrixTable<T> table;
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
  static Procedure Matrix(const std::vector<MatrixRow<T>>& rows) {
    return {procedure_kind::Matrix<T>{MatrixTable<T>(rows)}};
  }
  // A template, so that Matrix({}) still means no rows.
  template <std::same_as<MatrixTable<T>> Table>
  static Procedure Matrix(Table table) {
    return {procedure_kind::Matrix<T>{std::move(table)}};
  }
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
