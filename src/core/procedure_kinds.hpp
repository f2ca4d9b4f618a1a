// The table of procedure kinds: one row for each kind a program may hold,
// in the order of Procedure's alternatives (core/procedures.hpp), which is
// also the order of the compiled program's operations (Op).
//
// Everything that lists the kinds derives from this table or is checked
// against it at compile time: Procedure's variant (static_asserts there),
// the compiler's formula steps computed in place, the serialised form's
// tags (core/serialize.cpp), the
// tracer's replay (core/trace.hpp) and the explanations' names
// (ext/explain.cpp). Both evaluators switch over Op without a default, so a
// kind they do not handle does not compile.
//
// A new kind gets a new row, a serial tag never used before (a serialised
// program names its procedures' kinds by these tags, for good), and its
// flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace vaskel::detail {

// The operation of a compiled node; its value is the kind's row.
enum class Op : std::uint8_t {
  Constant,            // x
  Undefined,           // a: annotation string or kNoString
  Attribute,           // a: entry of `attributes`
  Variable,            // a: symbol, x: default
  Round,               // a: child, digits, method
  Ceil,                // a: child
  Floor,               // a: child
  SetEnv,              // a: child, b/c: bindings
  SetFallback,         // a: child, b/c: bindings
  Branch,              // b/c: branches
  BacktrackingBranch,  // b/c: branches
  Formula,             // b/c: code, a: value stack needed
  Identity,            // a: child
  Matrix,              // b/c: rows, a: its index + 1, or 0 (scanned)
};

struct ProcedureKind {
  Op op;
  std::uint8_t serial_tag;  // in serialised programs; never reused
  const char* name;         // in explanations
  // Runs one sub-procedure (the node's `a`), named by the procedure's `index`.
  bool wraps;
  // A formula computes it in place, without calling it: its outcome is the
  // same whatever calls it.
  bool in_place;
};

inline constexpr ProcedureKind kProcedureKinds[] = {
    // op, tag, name, wraps, in place
    {Op::Constant, 0, "constant", false, true},
    {Op::Undefined, 1, "undefined", false, false},
    {Op::Attribute, 2, "getattr", false, true},
    {Op::Variable, 3, "variable", false, true},
    {Op::Round, 4, "round", true, false},
    {Op::Ceil, 5, "ceil", true, false},
    {Op::Floor, 6, "floor", true, false},
    {Op::SetEnv, 7, "setenv", true, false},
    {Op::SetFallback, 8, "setfallback", true, false},
    {Op::Branch, 9, "branching", false, false},
    {Op::BacktrackingBranch, 10, "backtracking-branching", false, false},
    {Op::Formula, 11, "formula", false, false},
    {Op::Identity, 12, "identity", true, false},
    {Op::Matrix, 13, "matrix", false, false},
};
inline constexpr std::size_t kProcedureKindCount = std::size(kProcedureKinds);

constexpr const ProcedureKind& kind_of(Op op) noexcept { return kProcedureKinds[static_cast<std::size_t>(op)]; }
constexpr std::uint8_t serial_tag(Op op) noexcept { return kind_of(op).serial_tag; }

namespace procedure_kinds_check {
constexpr bool rows_in_op_order() {
  for (std::size_t k = 0; k < kProcedureKindCount; ++k)
    if (static_cast<std::size_t>(kProcedureKinds[k].op) != k) return false;
  return true;
}
constexpr bool tags_distinct() {
  for (std::size_t a = 0; a < kProcedureKindCount; ++a)
    for (std::size_t b = a + 1; b < kProcedureKindCount; ++b)
      if (kProcedureKinds[a].serial_tag == kProcedureKinds[b].serial_tag) return false;
  return true;
}
}  // namespace procedure_kinds_check

static_assert(procedure_kinds_check::rows_in_op_order(), "a kind's row is its Op");
static_assert(procedure_kinds_check::tags_distinct(), "a serial tag names one kind");
static_assert(kind_of(Op::Matrix).serial_tag == 13, "serial tags are fixed");

}  // namespace vaskel::detail
