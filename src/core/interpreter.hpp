// The interpreter: one execution of a compiled program (core/compiler.hpp)
// for one demand.
//
// Frames are never copied. The environment of a frame is a chain of small
// layers living on the interpreter's stack: an override layer (SetEnv)
// answers before its parent, a default layer (SetFallback) only when nothing
// below it binds the name. Unrolled, a lookup takes the first override layer
// from the top that binds the name, and failing that the bottom-most default
// layer that binds it; this is exactly what copying maps on every spawn
// would give.
//
// Backtracking. A frame carries its level: how many backtracking branching
// procedures enclose it. A backtracking branching procedure runs its first
// branch whose predicate holds at the level above its own; any answer, an
// undefined one included, is its answer, except the backtracking signal,
// which makes it try its next branch whose predicate holds. The signal is
// sent only where the level is above 0: by a matrix in which no row holds
// (at level 0 it answers "Not matched row in matrix" instead), and by a
// backtracking branching procedure with no branch left that is itself
// enclosed by another (the outermost one answers "No matching branch"). Every
// other procedure passes a signal from a sub-procedure straight up, without
// running anything more (a formula stops at once); a plain branching
// procedure never signals (no branch: "No branch matched"). So a signal
// always meets the backtracking procedure that made its level possible, and
// one reaching the top of an execution is an engine fault.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>

#include "core/cancel.hpp"
#include "core/compiled_test.hpp"
#include "core/compiler.hpp"
#include "core/internal_failure.hpp"
#include "core/kernels.hpp"
#include "core/result.hpp"
#include "core/stack.hpp"

namespace vaskel::detail {

// The environment layers (Layer) and their lookup are in core/kernels.hpp.
struct Frame {
  const Layer* env;
  std::uint8_t level;
};

// One execution of a program for one demand. Recursive: one C++ call per
// procedure on the call path, guarded against running out of stack.
// `Tracer` is told what happens (see core/trace.hpp); pricing uses one that
// does nothing. It is a base, not a member, so that an empty one takes no room.
template <VaskelTypes T, class D, class Tracer>
class Process : private Tracer {
 public:
  // `limit`: stack_limit() of the calling thread.
  Process(const CompiledProgram<T>& program, const D& demand, std::uintptr_t limit, Tracer tracer = {}) noexcept
      : Tracer(std::move(tracer)), p_(program), demand_(demand), stack_limit_(limit) {}

  // With a recording tracer, run<true> tells it around run<false>.
  template <bool kTold = Tracer::kRecords>
  ProcessResult run(std::uint32_t pos, Frame f) {
    if constexpr (kTold) {
      Tracer::enter(pos, f);
      const ProcessResult r = run<false>(pos, f);
      Tracer::leave(r);
      return r;
    }
    if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_limit_) [[unlikely]]
      throw_stack_exhausted();
    const Node& n = p_.nodes[pos];
    switch (n.op) {
      case Op::Constant:
        return ProcessResult::value(n.x);
      case Op::Undefined:
        return n.a == kNoString ? ProcessResult::undefined()
                                : ProcessResult::annotated_undefined(Annotation::Text, &p_.strings[n.a]);
      case Op::Attribute:
        return attribute(p_.attributes[n.a]);
      case Op::Variable: {
        const double* v = lookup(f.env, n.a);
        return ProcessResult::value(v != nullptr ? *v : n.x);
      }
      case Op::Round:
      case Op::Ceil:
      case Op::Floor:
        return rounding(n, f);
      case Op::SetEnv:
      case Op::SetFallback:
        return with_environment(n, f);
      case Op::Branch:
        return branch(n, f);
      case Op::BacktrackingBranch:
        return backtracking_branch(n, f);
      case Op::Formula:
        return formula(n.b, n.c, n.a, f);
      case Op::Identity:
        return run(n.a, f);
      case Op::Matrix:
        return matrix(n, f);
    }
    return ProcessResult::undefined();
  }

  Tracer& tracer() noexcept { return *this; }

 private:
  // The cases of run that need locals live in functions of their own, so that
  // run's frame, paid once per level of nesting, stays small.

  [[gnu::noinline]] ProcessResult rounding(const Node& n, Frame f) {
    const ProcessResult r = run(n.a, f);
    if (!r.is_value()) return r;
    return ProcessResult::value(rounded(n, r.number()));
  }

  [[gnu::noinline]] ProcessResult with_environment(const Node& n, Frame f) {
    const Binding* b = p_.bindings.data() + n.b;
    const Layer layer{b, b + n.c, f.env, n.op == Op::SetFallback};
    return run(n.a, Frame{&layer, f.level});
  }

  [[gnu::noinline]] ProcessResult attribute(const AttributeRef<T>& ref) const {
    const typename T::CustomValue* v = demand_.attr(ref.key);
    if (v == nullptr) [[unlikely]]
      return ProcessResult::annotated_undefined(Annotation::MissingAttribute, &p_.strings[ref.name]);
    const std::optional<double> x = to_f64(*v);
    if (!x) [[unlikely]]
      return ProcessResult::annotated_undefined(Annotation::WrongType, &p_.strings[ref.name]);
    return ProcessResult::value(*x);
  }

  [[gnu::noinline]] ProcessResult branch(const Node& n, Frame f) {
    AttributeLookup<T, D> attr(demand_);
    for (const Branch* b = p_.branches.data() + n.b, *e = b + n.c; b != e; ++b)
      if (Tracer::tested(b, matches(b->predicate, p_.operands, demand_, attr))) return run(b->target, f);
    return exhausted(false, f.level);
  }

  [[gnu::noinline]] ProcessResult backtracking_branch(const Node& n, Frame f) {
    count_step();
    if (f.level == kMaxBacktrackingLevel) [[unlikely]]
      throw_internal_failure("More than 255 backtracking branching procedures are nested");
    const Frame inner{f.env, static_cast<std::uint8_t>(f.level + 1)};
    AttributeLookup<T, D> attr(demand_);
    for (const Branch* b = p_.branches.data() + n.b, *e = b + n.c; b != e; ++b) {
      if (!Tracer::tested(b, matches(b->predicate, p_.operands, demand_, attr)))
        continue;
      const auto mark = Tracer::path_mark();
      const ProcessResult r = run(b->target, inner);
      if (!tries_next_branch(r)) return r;  // an Undefined is an answer too
      Tracer::path_rewind(mark);  // what the branch chose is off the answer's path
    }
    // Exhausted: maybe let an enclosing backtracking procedure try its next branch.
    return exhausted(true, inner.level);
  }

  [[gnu::noinline]] ProcessResult matrix(const Node& n, Frame f) {
    AttributeLookup<T, D> attr(demand_);
    const Row* rows = p_.rows.data() + n.b;
    std::uint32_t chosen;
    if constexpr (IndexableTypes<T>) {
      if (n.a != 0) {
        const auto& index = p_.matrix_indexes[n.a - 1];
        chosen = index.first_match(
            demand_, attr, n.c, [&](std::uint32_t r) { return row_holds(rows[r], attr); },
            [&] { return scan_rows(rows, n.c, attr); });
      } else {
        chosen = scan_rows(rows, n.c, attr);
      }
    } else {
      chosen = scan_rows(rows, n.c, attr);
    }
    if (chosen == n.c) return no_row(f.level);
    const Row& row = rows[chosen];
    Tracer::matrix_row(&row);
    if (!row.has_extra) return ProcessResult::value(row.number);
    const RowExtra& x = p_.row_extras[row.extra];
    if (x.text == kNoString) return ProcessResult::value(x.number);
    // The row's bindings are in its code: it runs in the matrix's frame.
    return formula(x.code, x.n_code, x.stack, f);
  }

  // The full test of one row: its conditions in order, to the first that fails.
  [[gnu::always_inline]] bool row_holds(const Row& row, AttributeLookup<T, D>& attr) const {
    const CompiledTest* c = p_.conditions.data() + row.conditions;
    const CompiledTest* ce = c + row.n_conditions;
    while (c != ce && matches(*c, p_.operands, demand_, attr)) ++c;
    return c == ce;
  }

  // The reference: the first of the n rows that holds, or n. The index must
  // answer exactly what this answers.
  std::uint32_t scan_rows(const Row* rows, std::uint32_t n, AttributeLookup<T, D>& attr) const {
    for (std::uint32_t r = 0; r < n; ++r)
      if (row_holds(rows[r], attr)) return r;
    return n;
  }

  // Postfix evaluation: operands left to right, both always evaluated; a
  // signal from a sub-step ends the formula at once. The arithmetic of
  // ProcessResult keeps the leftmost undefined operand, so a formula yields
  // the first undefined operand it meets, or else the value of the
  // arithmetic: the stack holds plain doubles, and the first undefined
  // operand is kept aside (its slot holds a placeholder that nothing reads).
  // The top of the stack stays in a register; the slots below it are in
  // memory (the first push stores a placeholder under the first operand).
  [[gnu::noinline]] ProcessResult formula(std::uint32_t offset, std::uint32_t count, std::uint32_t stack, Frame f) {
    count_step();
    double inline_stack[kInlineFormulaStack];
    std::unique_ptr<double[]> heap_stack;
    double* sp = inline_stack;
    if (stack > kInlineFormulaStack) [[unlikely]] {
      heap_stack.reset(new double[stack]);
      sp = heap_stack.get();
    }
    double top = 0.0;
    ProcessResult first_undefined = ProcessResult::value(0.0);
    for (const Instr *pc = p_.code.data() + offset, *end = pc + count; pc != end; ++pc) {
      double operand = 0.0;  // what the step pushes, unless it is an operator
      switch (pc->op) {
        case FOp::Literal:
          operand = std::bit_cast<double>(pc->bits);
          break;
        case FOp::Variable:
          if (const double* v = lookup(f.env, pc->a)) {
            operand = *v;
          } else {
            if (first_undefined.is_value())
              first_undefined = ProcessResult::annotated_undefined(Annotation::MissingVariable,
                                                                   &p_.strings[static_cast<std::size_t>(pc->bits)]);
            operand = 0.0;
          }
          break;
        case FOp::VariableOr:
          operand = variable_or(*pc, f.env);
          break;
        case FOp::Attribute:
        case FOp::Call: {
          if (pc->op == FOp::Call) Tracer::before_call(*this, pc->a, f);
          const ProcessResult r = pc->op == FOp::Attribute ? attribute(p_.attributes[pc->a]) : run(pc->a, f);
          if (r.is_value()) {
            operand = r.number();
          } else {
            if (ResultAccess::is_signal(r)) return r;
            if (first_undefined.is_value()) first_undefined = r;
            operand = 0.0;
          }
          break;
        }
        case FOp::IndexError:
          if (first_undefined.is_value()) first_undefined = ProcessResult::index_error(pc->bits);
          operand = 0.0;
          break;
        case FOp::Add:
          top = apply(FOp::Add, *--sp, top);
          continue;
        case FOp::Sub:
          top = apply(FOp::Sub, *--sp, top);
          continue;
        case FOp::Mult:
          top = apply(FOp::Mult, *--sp, top);
          continue;
        case FOp::Div:
          top = apply(FOp::Div, *--sp, top);
          continue;
        case FOp::Neg:
          top = negate(top);
          continue;
        case FOp::AddLiteral:
          top = apply(FOp::AddLiteral, top, std::bit_cast<double>(pc->bits));
          continue;
        case FOp::SubLiteral:
          top = apply(FOp::SubLiteral, top, std::bit_cast<double>(pc->bits));
          continue;
        case FOp::MultLiteral:
          top = apply(FOp::MultLiteral, top, std::bit_cast<double>(pc->bits));
          continue;
        case FOp::DivLiteral:
          top = apply(FOp::DivLiteral, top, std::bit_cast<double>(pc->bits));
          continue;
        case FOp::AddVariableOr:
          top = apply(FOp::AddVariableOr, top, variable_or(*pc, f.env));
          continue;
        case FOp::SubVariableOr:
          top = apply(FOp::SubVariableOr, top, variable_or(*pc, f.env));
          continue;
        case FOp::MultVariableOr:
          top = apply(FOp::MultVariableOr, top, variable_or(*pc, f.env));
          continue;
        case FOp::DivVariableOr:
          top = apply(FOp::DivVariableOr, top, variable_or(*pc, f.env));
          continue;
        default:
          __builtin_unreachable();
      }
      *sp++ = top;  // push
      top = operand;
    }
    Tracer::formula_done(*this, f);
    return first_undefined.is_value() ? ProcessResult::value(top) : first_undefined;
  }

  // Counted where a procedure may run several others (a formula's calls, a
  // backtracking procedure's branches), the only places where the work of
  // one demand can grow beyond the size of its program: every
  // kCancelInterval of them, the thread's canceller is asked (see
  // core/cancel.hpp).
  [[gnu::always_inline]] void count_step() {
    if (--until_poll_ == 0) [[unlikely]]
      ask_canceller();
  }
  [[gnu::cold, gnu::noinline]] void ask_canceller() {
    until_poll_ = kCancelInterval;
    poll_cancel();
  }

  const CompiledProgram<T>& p_;
  const D& demand_;
  const std::uintptr_t stack_limit_;
  std::uint32_t until_poll_ = kCancelInterval;
};

}  // namespace vaskel::detail
