// Tracers: what the interpreter tells about an execution while it runs.
//
// The interpreter (detail::Process) is a template over its tracer and calls
// it through a handful of hooks: a procedure starts and ends, a branch's
// predicate was tested, a matrix chose a row, a formula is about to call a
// sub-step or has finished. NoTracer ignores all of them; its hooks are empty
// inline functions, so the instantiation that prices (execute, execute_many)
// compiles to the interpreter without them. Recorder keeps a trace of every
// step for explaining one price.
//
// A formula does not call the sub-steps that name a constant, a variable or
// an attribute look-up: it computes them in place. Those procedures are pure
// (their outcome depends only on the demand and the frame), so the recorder
// runs each of them again through the interpreter, in the formula's frame and
// in the order the formula evaluates its sub-steps, to show them as steps of
// their own. ExplainNotes supplies that order, with the rest of what the
// compiled program no longer knows (indexes, formula texts); a matrix row is
// listed back from the compiled matrix itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/formulae/ast.hpp"
#include "core/interned_strings.hpp"
#include "core/procedures.hpp"
#include "core/result.hpp"
#include "core/interpreter.hpp"

namespace vaskel {

// The tracer of pricing: every hook does nothing.
struct NoTracer {
  static constexpr bool kRecords = false;
  void enter(std::uint32_t, detail::Frame) noexcept {}
  void leave(const ProcessResult&) noexcept {}
  // A branch's predicate was tested; answers `held`.
  template <class B>
  static constexpr bool tested(const B*, bool held) noexcept {
    return held;
  }
  void matrix_row(const detail::Row*) noexcept {}
  // Around a backtracking procedure's branch: what the path has recorded
  // before it, restored when the branch signals (the answer then comes
  // from another branch, and nothing chosen inside this one counts).
  struct PathMark {};
  static constexpr PathMark path_mark() noexcept { return {}; }
  static constexpr void path_rewind(PathMark) noexcept {}
  template <class P>
  void before_call(P&, std::uint32_t, detail::Frame) noexcept {}
  template <class P>
  void formula_done(P&, detail::Frame) noexcept {}
};

// The tracer of previews and coverage: keeps the last matrix row chosen on
// the path that produced the answer (in the order steps start, as an
// explanation lists them), forgetting the rows chosen inside a branch that
// was backtracked from. Pricing otherwise as NoTracer: it hears of no step.
struct ChosenRowTracer : NoTracer {
  using PathMark = const detail::Row*;
  void matrix_row(const detail::Row* row) noexcept { chosen_row = row; }
  PathMark path_mark() const noexcept { return chosen_row; }
  void path_rewind(PathMark mark) noexcept { chosen_row = mark; }

  const detail::Row* chosen_row = nullptr;
};

// What explaining needs to know of each procedure beyond its compiled form,
// kept by the VM beside it, by node position.
struct ExplainNotes {
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  struct NodeNote {
    ProcedureIndex index = 0;
    std::uint32_t text = kNone;               // a formula's text
    std::uint32_t substeps = 0, n_substeps = 0;  // a formula's sub-step positions, in evaluation order
  };

  std::vector<NodeNote> nodes;
  std::vector<std::uint32_t> substeps;
  detail::InternedStrings strings;
  // The names the caller gave procedures, by node position. Few procedures
  // have one, and a name given again replaces the last: a map, not interned.
  std::unordered_map<std::uint32_t, std::string> names;

  const std::string& text(std::uint32_t id) const { return strings[id]; }
  const std::string* name(std::uint32_t node) const {
    const auto it = names.find(node);
    return it == names.end() ? nullptr : &it->second;
  }

  struct Mark {
    std::size_t nodes, substeps;
  };
  Mark mark() const { return {nodes.size(), substeps.size()}; }
  // Interned strings stay: they are harmless.
  void rollback(const Mark& m) noexcept {
    nodes.resize(m.nodes);
    substeps.resize(m.substeps);
  }

  // Appends the notes of a procedure about to become node `nodes.size()`;
  // `position` maps an index in the table to its node.
  template <VaskelTypes T, class Position>
  void add(ProcedureIndex index, const Procedure<T>& p, Position&& position) {
    NodeNote note;
    note.index = index;
    if (const auto* f = std::get_if<procedure_kind::Formula>(&p.alt)) {
      note.text = string_id(f->formula.code);
      note.substeps = count(substeps.size());
      add_substeps(f->formula, f->subprocedures, position);
      note.n_substeps = count(substeps.size() - note.substeps);
    }
    nodes.push_back(note);
  }

 private:
  static std::uint32_t count(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("pricing program too large");
    return static_cast<std::uint32_t>(n);
  }

  std::uint32_t string_id(const std::string& s) { return strings.id(s); }

  // The sub-steps that name a procedure, in the order the formula evaluates
  // them: operands left to right, depth first. Iterative: trees may be deep.
  template <class Position>
  void add_substeps(const formulae::Formula& f, const std::vector<ProcedureIndex>& subs, Position& position) {
    using formulae::AST;
    std::vector<const AST*> work;
    if (f.ast) work.push_back(f.ast.get());
    while (!work.empty()) {
      const AST* n = work.back();
      work.pop_back();
      if (n == nullptr) continue;
      if (n->kind == AST::Kind::Substep) {
        if (n->step != 0 && n->step - 1 < subs.size()) substeps.push_back(position(subs[n->step - 1]));
      } else {
        work.push_back(n->right.get());
        work.push_back(n->left.get());
      }
    }
  }
};

// Where a variable procedure found its value.
enum class VariableSource : std::uint8_t {
  Override,  // a binding that wins over those below it (SetEnv, a matrix row's variable)
  Default,   // a binding used only when nothing overrides it (SetFallback)
  Missing,   // bound nowhere: the procedure's own default
};

// One step of a trace: one execution of one procedure.
struct TraceStep {
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  std::uint32_t node = 0;        // position in the program
  std::uint32_t parent = kNone;  // the step that ran this one
  ProcessResult result;          // a backtracking signal included
  bool finished = false;         // false while it runs (and if the execution was aborted)
  VariableSource source = VariableSource::Missing;  // variable procedures
  std::uint32_t row = kNone;                        // matrices: the chosen row, from 0
  std::uint32_t last_test = kNone;                  // branching: its latest entry in `Trace::tests`
};

// A branch whose predicate a branching procedure tested.
struct BranchTest {
  enum class Outcome : std::uint8_t { NotHeld, Taken, Backtracked };
  std::uint32_t step;    // the branching procedure's step
  std::uint32_t branch;  // position in the procedure's list, from 0
  Outcome outcome;
};

struct Trace {
  std::vector<TraceStep> steps;  // in the order they started; steps[0] is the entry
  std::vector<BranchTest> tests;  // in the order tested; a step's tests are interleaved with its children's
  std::size_t left_out = 0;  // steps not kept, beyond the cap
};

// The tracer of explanations. Keeps at most `cap` steps; those beyond are
// only counted (their execution goes on as usual, so the price is the same).
template <VaskelTypes T>
class Recorder {
 public:
  static constexpr bool kRecords = true;

  Recorder(const detail::CompiledProgram<T>& program, const ExplainNotes& notes, std::size_t cap) noexcept
      : program_(program), notes_(notes), cap_(cap) {}

  void enter(std::uint32_t pos, detail::Frame f) {
    std::uint32_t id = TraceStep::kNone;
    const std::uint32_t parent = open_.empty() ? TraceStep::kNone : open_.back().step;
    if (trace_.steps.size() < cap_ && (open_.empty() || parent != TraceStep::kNone)) {
      id = static_cast<std::uint32_t>(trace_.steps.size());
      TraceStep s;
      s.node = pos;
      s.parent = parent;
      const detail::Node& n = program_.nodes[pos];
      if (n.op == detail::Op::Variable) s.source = source(f.env, n.a);
      trace_.steps.push_back(s);
    } else {
      ++trace_.left_out;
    }
    open_.push_back({id, pos, 0});
  }

  void leave(const ProcessResult& r) {
    const Open o = open_.back();
    open_.pop_back();
    if (o.step != TraceStep::kNone) {
      trace_.steps[o.step].result = r;
      trace_.steps[o.step].finished = true;
    }
    // The child of a branch that held tells the branch's outcome.
    if (open_.empty() || open_.back().step == TraceStep::kNone) return;
    TraceStep& parent = trace_.steps[open_.back().step];
    const detail::Op op = program_.nodes[parent.node].op;
    if ((op == detail::Op::Branch || op == detail::Op::BacktrackingBranch) && parent.last_test != TraceStep::kNone) {
      BranchTest& t = trace_.tests[parent.last_test];
      if (t.outcome != BranchTest::Outcome::NotHeld && op == detail::Op::BacktrackingBranch &&
          detail::ResultAccess::is_signal(r))
        t.outcome = BranchTest::Outcome::Backtracked;
    }
  }

  // `branch` is in the program's branches, in the list of the innermost step.
  bool tested(const detail::Branch* branch, bool held) {
    const std::uint32_t id = open_.back().step;
    if (id == TraceStep::kNone) return held;
    TraceStep& s = trace_.steps[id];
    const auto position = static_cast<std::uint32_t>(branch - (program_.branches.data() + program_.nodes[s.node].b));
    s.last_test = static_cast<std::uint32_t>(trace_.tests.size());
    trace_.tests.push_back({id, position, held ? BranchTest::Outcome::Taken : BranchTest::Outcome::NotHeld});
    return held;
  }

  // `row` is in the program's rows, among those of the innermost step.
  void matrix_row(const detail::Row* row) {
    const std::uint32_t id = open_.back().step;
    if (id == TraceStep::kNone) return;
    TraceStep& s = trace_.steps[id];
    s.row = static_cast<std::uint32_t>(row - (program_.rows.data() + program_.nodes[s.node].b));
  }

  // An explanation lists every branch tried, backtracked from or not.
  static constexpr NoTracer::PathMark path_mark() noexcept { return {}; }
  static constexpr void path_rewind(NoTracer::PathMark) noexcept {}

  // The formula of the innermost step calls the sub-step at `pos`: first
  // show the sub-steps it computed in place before that one.
  template <class P>
  void before_call(P& process, std::uint32_t pos, detail::Frame f) {
    // An index, not a reference: replaying grows open_.
    const std::size_t top = open_.size() - 1;
    const ExplainNotes::NodeNote& note = notes_.nodes[open_[top].node];
    while (open_[top].cursor < note.n_substeps) {
      const std::uint32_t sub = notes_.substeps[note.substeps + open_[top].cursor++];
      if (sub == pos) return;
      replay(process, sub, f);
    }
  }

  // The formula finished without a signal: show the sub-steps it computed
  // in place after its last call.
  template <class P>
  void formula_done(P& process, detail::Frame f) {
    const std::size_t top = open_.size() - 1;
    if (program_.nodes[open_[top].node].op != detail::Op::Formula) return;  // a matrix row's formula
    const ExplainNotes::NodeNote& note = notes_.nodes[open_[top].node];
    while (open_[top].cursor < note.n_substeps) replay(process, notes_.substeps[note.substeps + open_[top].cursor++], f);
  }

  Trace take() && { return std::move(trace_); }

 private:
  struct Open {
    std::uint32_t step;    // kNone when not kept
    std::uint32_t node;
    std::uint32_t cursor;  // formulas: the next entry of the sub-step order
  };

  // Runs a sub-step computed in place again, as a step of its own. Only
  // pure procedures are computed in place; anything else the formula called.
  template <class P>
  void replay(P& process, std::uint32_t sub, detail::Frame f) {
    if (detail::kind_of(program_.nodes[sub].op).in_place) process.run(sub, f);
  }

  // Where the variable's value comes from, by the layer rule of the lookup.
  static VariableSource source(const detail::Layer* layer, std::uint32_t symbol) noexcept {
    const detail::FoundVariable found = detail::find_variable(layer, symbol);
    if (found.value == nullptr) return VariableSource::Missing;
    return found.from_default ? VariableSource::Default : VariableSource::Override;
  }

  const detail::CompiledProgram<T>& program_;
  const ExplainNotes& notes_;
  const std::size_t cap_;
  Trace trace_;
  std::vector<Open> open_;
};

}  // namespace vaskel
