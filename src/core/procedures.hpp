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

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/formulae/ast.hpp"
#include "core/matrix_table.hpp"
#include "core/predicates.hpp"
#include "core/procedure_kinds.hpp"
#include "core/rounding.hpp"
#include "core/types.hpp"

namespace vaskel {

using ProcedureIndex = std::uint64_t;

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
  // In the order of the kind table (core/procedure_kinds.hpp); kind() is the row.
  using Alternative =
      std::variant<procedure_kind::ReturnConstant, procedure_kind::ReturnUndefined, procedure_kind::GetAttribute,
                   procedure_kind::GetVariable, procedure_kind::Round, procedure_kind::Ceil, procedure_kind::Floor,
                   procedure_kind::SetEnv, procedure_kind::SetFallback, procedure_kind::MatchBranch<T>,
                   procedure_kind::MatchBacktrackingBranch<T>, procedure_kind::Formula, procedure_kind::Identity,
                   procedure_kind::Matrix<T>>;

  Alternative alt;

  std::size_t kind() const noexcept { return alt.index(); }

  // The variant's alternatives are the rows of the kind table, in order.
  template <class A, std::size_t I = 0>
  static constexpr std::size_t kind_index() {
    if constexpr (I == std::variant_size_v<Alternative>)
      return I;
    else if constexpr (std::is_same_v<std::variant_alternative_t<I, Alternative>, A>)
      return I;
    else
      return kind_index<A, I + 1>();
  }
  template <class A>
  static constexpr detail::Op op_of() {
    return detail::kProcedureKinds[kind_index<A>()].op;
  }
  template <std::size_t... I>
  static constexpr bool wraps_as_listed(std::index_sequence<I...>) {
    return ((requires(const std::variant_alternative_t<I, Alternative>& a) { a.index; } ==
             detail::kProcedureKinds[I].wraps) &&
            ...);
  }
  static_assert(std::variant_size_v<Alternative> == detail::kProcedureKindCount, "a row of the kind table per kind");
  static_assert(op_of<procedure_kind::ReturnConstant>() == detail::Op::Constant &&
                op_of<procedure_kind::ReturnUndefined>() == detail::Op::Undefined &&
                op_of<procedure_kind::GetAttribute>() == detail::Op::Attribute &&
                op_of<procedure_kind::GetVariable>() == detail::Op::Variable &&
                op_of<procedure_kind::Round>() == detail::Op::Round && op_of<procedure_kind::Ceil>() == detail::Op::Ceil &&
                op_of<procedure_kind::Floor>() == detail::Op::Floor &&
                op_of<procedure_kind::SetEnv>() == detail::Op::SetEnv &&
                op_of<procedure_kind::SetFallback>() == detail::Op::SetFallback &&
                op_of<procedure_kind::MatchBranch<T>>() == detail::Op::Branch &&
                op_of<procedure_kind::MatchBacktrackingBranch<T>>() == detail::Op::BacktrackingBranch &&
                op_of<procedure_kind::Formula>() == detail::Op::Formula &&
                op_of<procedure_kind::Identity>() == detail::Op::Identity &&
                op_of<procedure_kind::Matrix<T>>() == detail::Op::Matrix,
                "each alternative sits on its kind's row");
  static_assert(wraps_as_listed(std::make_index_sequence<detail::kProcedureKindCount>{}),
                "the kinds that wrap a sub-procedure are those naming one `index`");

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
