// Program.explain, Explanation and Step.
//
// The call binds and holds like execute, prices with the recording tracer,
// then turns the engine's trace into an ExplainRecord: one StepRecord per
// step kept, each holding its detail as C++ values (texts, numbers, typed
// values), its children in the order they ran, and, when steps were left out
// beyond the cap, a last child of the root saying how many. Python objects
// are built from the record only when a member is read.
#include "ext/explain.hpp"
#include "ext/explain_words.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/trace.hpp"
#include "ext/classes.hpp"
#include "ext/demand.hpp"
#include "ext/program.hpp"
#include "ext/types.hpp"

namespace vaskel::ext {

namespace core = vaskel::detail;

// At most this many steps are kept; a deep or wide program cannot make an
// explanation exhaust memory (a step costs a few hundred bytes).
constexpr std::size_t kMaxSteps = 100'000;

namespace {

using namespace explain_words;  // NOLINT: the words are this file's vocabulary

// ---------------------------------------------------------------------------
// The record.

// The kinds' names in the order of the kind table (core/procedure_kinds.hpp),
// then the step that counts the steps left out, numbered after every kind.
constexpr std::uint8_t kTruncated = core::kProcedureKindCount;
// One table serves the engine's kinds and the extra kind made up here, so a StepRecord's `kind`
// can index it without a special case. The array has one slot more than the kind table, and the
// last slot, at kTruncated, holds the name of the step that counts what was left out.
constexpr auto kKindNames = [] {
  std::array<const char*, core::kProcedureKindCount + 1> names{};
  for (std::size_t k = 0; k < core::kProcedureKindCount; ++k) names[k] = core::kProcedureKinds[k].name;
  names[kTruncated] = "truncated";
  return names;
}();
// An Op's numeric value doubles as its index into kKindNames, so the enum must keep the order of
// the kind table. Being constexpr, the result can stand in a `case` label next to kTruncated.
constexpr std::uint8_t kKind(core::Op op) { return static_cast<std::uint8_t>(op); }

// Indexed by the numeric value of BranchTest::Outcome, so the words must stay in the order of that
// enum. The two tables below depend in the same way on VariableSource and on the rounding method's
// `value`. Reordering an enum without its table would give wrong words and no compile error.
constexpr const char* kOutcomes[] = {"not held", "taken", "backtracked"};
constexpr const char* kSources[] = {"override", "default", "missing"};
constexpr const char* kMethods[] = {"UP", "DOWN", "HALF-UP"};

using NamedValue = std::pair<std::string, double>;

// One tested branch, as text and plain values, so that it can be read after the program and the
// demand are gone. `held` tells whether the predicate was true, while `outcome` also tells what
// came of it: a branch that backtracked has `held` true as well.
struct BranchLine {
  std::uint32_t position;
  ProcedureIndex procedure;
  std::string predicate;
  bool held;
  BranchTest::Outcome outcome;
  std::optional<std::string> value;  // the demand's value the predicate read, in words; none when absent
  std::string words;                 // the whole entry, for str()
};

// A row of a matrix that agrees with the demand on every equality but fails
// some other condition.
struct NearRow {
  // The position within its own matrix, counted from 0, not the index into the compiled program's
  // shared row array. It is the number shown to the user.
  std::uint32_t row;
  std::vector<std::string> conditions;  // all of the row's
  std::vector<std::string> failed;      // those the demand fails, each with the demand's value
};

// A matrix step in words. The demand is the same for every step, so steps
// of one matrix and row share one (a formula may call a matrix many times).
struct MatrixWords {
  // Left empty for a miss, just as `near` and the miss fields stay empty for a chosen row. Which
  // half to read follows from StepRecord::row.
  std::vector<std::string> conditions;  // the chosen row's
  std::vector<NearRow> near;            // without a row: the nearest rows
  // Without a row: why. `miss_key` when no row agrees on the equalities
  // ("sku = 'SKU-999'", or empty when that cannot be said); otherwise
  // `miss_rows` ("4 rows have sku = 'SKU-001'", or empty when the rows test
  // no equality) and `miss_why`.
  bool agreeing = false;
  // Filled in by RecordBuilder::miss and put together by miss_words. When `agreeing` is false, a
  // non-empty miss_key is used first and miss_why is the fallback, so a miss that cannot name its
  // key must leave miss_key empty.
  std::string miss_key, miss_rows, miss_why;
};

// What the demand was: its fields, and each attribute the program reads.
struct DemandSummary {
  BareDateTime date, start_date;
  double quantity = 0.0;
  std::vector<std::pair<std::string, std::optional<TypedValue>>> attributes;  // by name
};

// One struct for every kind, rather than a variant: `kind` decides which of the detail fields mean
// something, and the others keep their defaults. Readers must therefore switch on `kind` first, as
// py_detail and step_line do.
struct StepRecord {
  std::optional<ProcedureIndex> procedure;  // none for the truncation step
  std::optional<std::string> name;          // as Program.name_procedure gave it
  // An index into kKindNames: an Op's number, or kTruncated for the closing step.
  std::uint8_t kind = 0;
  std::optional<double> value;
  std::optional<std::string> annotation;
  bool signal = false;  // it made an enclosing backtracking procedure try its next branch
  // Indices into ExplainRecord::steps, in the order the children ran. Indices stay right while
  // that vector grows, and let a Step object name its record by number.
  std::vector<std::uint32_t> children;
  // The detail; each kind uses its own fields.
  std::string text;  // formula: the text; getattr: the attribute; variable: the name
  std::optional<TypedValue> attribute;  // getattr: the demand's value
  VariableSource source = VariableSource::Missing;
  std::uint8_t digits = 0;
  RoundingMethod method;
  // Shared by three kinds. For a matrix these are the variable cells of the chosen row, while its
  // default cells go to `defaults`, so that the two can be shown apart.
  std::vector<NamedValue> bindings;  // setenv, setfallback; matrix: the row's variables
  std::vector<NamedValue> defaults;  // matrix: the row's defaults
  std::vector<BranchLine> branches;
  std::uint32_t rows = 0;
  // None when no row matched. The fields row_formula, row_number, bindings and defaults are filled
  // in for a matrix only when this is set.
  std::optional<std::uint32_t> row;
  // The chosen row's result is either this formula text or, when this is none, row_number. A
  // row_number of 0.0 thus means something only with `row` set and no formula here.
  std::optional<std::string> row_formula;
  double row_number = 0.0;
  // Set for each matrix step, matched or not, so readers dereference it without a test once they
  // know the kind. Steps of one matrix with the same outcome point to the same words.
  std::shared_ptr<const MatrixWords> matrix;  // matrix: its row, or why none
  std::size_t left_out = 0;
};

// The finished explanation, held through a shared pointer to const by the Explanation and by the
// Steps made from it. The steps form a tree stored flat: a parent stands before its children, and
// the links are indices.
struct ExplainRecord {
  std::optional<double> price;
  std::optional<std::string> annotation;
  // Not filled in by RecordBuilder::build: explain_view sets it afterwards, because finding the
  // reason means walking the finished steps.
  std::optional<std::string> reason;  // for an undefined price: why, in one line
  DemandSummary demand;
  std::vector<StepRecord> steps;  // steps[0] is the entry, when there is one
};

using Shared = std::shared_ptr<const ExplainRecord>;

// A procedure in words: "#10", or "#10 'catalog'" when it has a name.
std::string procedure_words(const StepRecord& s);

// ---------------------------------------------------------------------------
// From the engine's trace to the record.

std::optional<std::string> annotation_of(const ProcessResult& r) {
  // A signal gets a fixed text of its own in place of the result's annotation, so the test comes
  // first. The same words are promised in kStepDoc.
  if (core::ResultAccess::is_signal(r)) return std::string("Backtracking signal");
  return r.annotation();
}

// A matrix without a row is explained from at most this many rows: those
// of the demand's key in its index (list entries read), or the first rows
// of a matrix without an index. A catalog's key has a few dozen.
constexpr std::size_t kMissBudget = 4096;
// The nearest rows kept.
constexpr std::size_t kNearRows = 5;
// The branches of a branching procedure that held not, shown in str().
constexpr std::size_t kNotTakenShown = 8;

// Turns one trace into one ExplainRecord. It keeps references to the program and the demand and
// pointers into the program, so both must outlive it and the program must not change meanwhile.
// The record it returns holds copies and needs neither.
class RecordBuilder {
 public:
  RecordBuilder(const ProgramVM& vm, const DemandView& demand)
      : vm_(vm), program_(vm.compiled()), notes_(vm.notes()), demand_(demand) {}

  // Works in three passes: the steps with their parent links, then the branch tests attached to
  // the steps they belong to, then the closing step for what was left out. The tests need the
  // steps in place, and the closing step must come last to be the root's last child.
  ExplainRecord build(const ProcessResult& result, const Trace& trace) {
    ExplainRecord out;
    if (result.is_value()) out.price = result.number();
    out.annotation = result.annotation();
    out.demand = summary();
    // Room for one more record when a closing step will follow, so the vector is allocated once.
    out.steps.reserve(trace.steps.size() + (trace.left_out > 0 ? 1 : 0));
    for (std::size_t i = 0; i < trace.steps.size(); ++i) {
      const TraceStep& s = trace.steps[i];
      out.steps.push_back(step(s));
      // The parent is reached by index in the vector being filled, so the trace must list a parent
      // before its children. Since steps are visited in trace order, the children also end up in
      // the order they ran.
      if (s.parent != TraceStep::kNone) out.steps[s.parent].children.push_back(static_cast<std::uint32_t>(i));
    }
    for (const BranchTest& t : trace.tests) {
      const core::Node& n = program_.nodes[trace.steps[t.step].node];
      // A test numbers its branch within its node, and `n.b` is where the node's branches begin in
      // the program's shared array. With n.b = 12 and t.branch = 2 the branch is branches[14],
      // while the position shown to the user stays 2.
      const core::Branch& b = program_.branches[n.b + t.branch];
      BranchLine line{t.branch,
                      notes_.nodes[b.target].index,
                      predicate_words(b.predicate, program_.operands),
                      t.outcome != BranchTest::Outcome::NotHeld,
                      t.outcome,
                      demand_words(b.predicate, program_.operands, demand_, false),
                      {}};
      // Filled in after the line is built because it is made from the line's own position,
      // predicate and value.
      line.words = branch_words(line.position, line.predicate, line.value, t.outcome, b.predicate, program_.operands);
      out.steps[t.step].branches.push_back(std::move(line));
    }
    // Without a root there is nothing to hang the closing step on, so it is skipped for an empty
    // record.
    if (trace.left_out > 0 && !out.steps.empty()) {
      StepRecord t;
      t.kind = kTruncated;
      t.left_out = trace.left_out;
      t.annotation = std::to_string(trace.left_out) + (trace.left_out == 1 ? " step" : " steps") + " left out";
      // The index is taken before the push below, when the size of the vector is exactly the place
      // the new step will get.
      out.steps[0].children.push_back(static_cast<std::uint32_t>(out.steps.size()));
      out.steps.push_back(std::move(t));
    }
    return out;
  }

 private:
  // Copies into the record what one trace step did. The fields common to the kinds come first,
  // then the switch adds the detail. Kinds that end in the default branch have no detail beyond
  // their name and result.
  StepRecord step(const TraceStep& s) {
    const core::Node& n = program_.nodes[s.node];
    StepRecord r;
    r.procedure = notes_.nodes[s.node].index;
    if (const std::string* name = notes_.name(s.node)) r.name = *name;
    r.kind = kKind(n.op);
    // A value is stored only when the step gave one. Later code takes an empty `value` to mean
    // undefined or backtracking, and `signal` tells those two apart.
    if (s.result.is_value()) r.value = s.result.number();
    r.annotation = annotation_of(s.result);
    r.signal = core::ResultAccess::is_signal(s.result);
    switch (n.op) {
      case core::Op::Attribute: {
        const core::AttributeRef<VaskelPyTypes>& a = program_.attributes[n.a];
        r.text = program_.strings[a.name];
        // The value is copied, not pointed to, because the Explanation may outlive the demand.
        // When the demand lacks the attribute the field stays empty, which reason_of reports
        // differently from a value that is no number.
        if (const TypedValue* v = demand_.attr(a.key)) r.attribute = *v;
        break;
      }
      case core::Op::Variable:
        r.text = symbol_name(n.a);
        r.source = s.source;
        break;
      case core::Op::Round:
        r.digits = n.digits;
        r.method = n.method;
        break;
      case core::Op::SetEnv:
      case core::Op::SetFallback:
        // Bindings of all nodes lie in one shared array; `n.b` is the start of this node's run and
        // `n.c` its length. With n.b = 5 and n.c = 2 the loop reads bindings 5 and 6.
        for (const core::Binding& b : std::span(program_.bindings).subspan(n.b, n.c))
          r.bindings.emplace_back(symbol_name(b.symbol), b.value);
        break;
      case core::Op::Formula:
        r.text = notes_.text(notes_.nodes[s.node].text);
        break;
      case core::Op::Matrix:
        // For a matrix node `n.c` is the number of rows. `n.b` is the offset of its first row, as
        // row_conditions uses it, and `n.a` its index number plus one, as miss uses it.
        r.rows = n.c;
        if (s.row != TraceStep::kNone) {
          r.row = s.row;
          // The row as the caller described it, listed back from the
          // compiled matrix: only the chosen row is ever needed.
          const MatrixRow<VaskelPyTypes> row = program_.matrix_row(s.node, s.row);
          // Only the cells that set a variable or a default are taken here. The remaining cells
          // are passed over, since the row's conditions are put into words by matrix_words from
          // the compiled tests.
          for (const MatrixCell<VaskelPyTypes>& cell : row.cells) {
            if (const auto* v = std::get_if<cell_kind::Variable>(&cell.alt))
              r.bindings.emplace_back(v->name, v->value);
            else if (const auto* d = std::get_if<cell_kind::Default>(&cell.alt))
              r.defaults.emplace_back(d->name, d->value);
          }
          if (const auto* f = std::get_if<formulae::Formula>(&row.result))
            r.row_formula = f->code;
          else
            r.row_number = std::get<double>(row.result);
        }
        r.matrix = matrix_words(s.node, n, s.row);
        break;
      default:
        break;
    }
    return r;
  }

  // `row` counts within the matrix and is shifted by `n.b` into the shared rows; that row then
  // names its run in the shared conditions. With n.b = 40, row 3 is rows[43]. The span points into
  // the program, so it is cheap and stays valid as long as the program does.
  std::span<const CompiledTest> row_conditions(const core::Node& n, std::uint32_t row) const {
    const core::Row& r = program_.rows[n.b + row];
    return {program_.conditions.data() + r.conditions, r.n_conditions};
  }

  // A matrix without a row for the demand: the rows that agree with it on
  // every equality (for an indexed matrix, those of the demand's key, so
  // that a large matrix is never scanned), the nearest of them (fewest
  // conditions failed), and why none holds.
  std::shared_ptr<const MatrixWords> matrix_words(std::uint32_t node, const core::Node& n, std::uint32_t row) {
    // The reference into the map serves both the lookup and the store at the end. References to
    // elements of a std::map survive later insertions. All misses of a node share one entry, since
    // their `row` is the same kNone, and the demand is fixed for the builder's life.
    std::shared_ptr<const MatrixWords>& words = matrix_words_[{node, row}];
    if (words) return words;
    auto made = std::make_shared<MatrixWords>();
    if (row != TraceStep::kNone) {
      for (const CompiledTest& c : row_conditions(n, row)) made->conditions.push_back(condition_words(c, program_.operands));
    } else {
      miss(*made, n);
    }
    return words = std::move(made);
  }

  // Explains a miss in stages: gather candidate rows, keep those that pass their equalities but
  // fail something else, find a subject that all of those fail on, and list the nearest. An early
  // return leaves `agreeing` false, which tells miss_words to use the key or the plain reason.
  void miss(MatrixWords& r, const core::Node& n) {
    // Must come first: further down the conditions of row 0 are read, and an empty matrix has no
    // such row.
    if (n.c == 0) {
      r.miss_why = "it has no rows";
      return;
    }
    AttributeLookup<VaskelPyTypes, DemandView> attr(demand_);
    std::vector<std::uint32_t> candidates;
    bool told = false;
    // `n.a` is the matrix's index number plus one, so that 0 can mean no index. With n.a = 3 the
    // index used is matrix_indexes[2].
    if (n.a != 0)
      told = program_.matrix_indexes[n.a - 1].for_each_key_row(demand_, attr, kMissBudget,
                                                              [&](std::uint32_t row) { candidates.push_back(row); });
    if (!told) {
      // When the index gave no usable answer, whatever it had already collected is overwritten:
      // the list is resized and refilled with 0, 1, 2 and so on. A matrix of 10,000 rows is thus
      // examined up to row 4095.
      candidates.resize(std::min<std::size_t>(n.c, kMissBudget));
      for (std::uint32_t i = 0; i < candidates.size(); ++i) candidates[i] = i;
    }
    // Sorting puts the rows in matrix order, which decides which row counts as the first below and
    // how ties among the nearest are broken. It also brings duplicates together, so that a row
    // listed more than once is counted once in the texts.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    const Operands& o = program_.operands;
    struct Agreeing {
      std::uint32_t row, failed;
    };
    std::vector<Agreeing> agreeing;
    // Counts the failed conditions of each candidate but drops the row at its first failed
    // equality. For a demand with sku 'SKU-001', a row with that sku that fails on date and
    // quantity is kept with failed = 2, and a row for another sku is dropped.
    for (const std::uint32_t row : candidates) {
      std::uint32_t failed = 0;
      bool agrees = true;
      for (const CompiledTest& c : row_conditions(n, row)) {
        if (matches(c, o, demand_, attr)) continue;
        if (c.is_equality()) {
          agrees = false;
          break;
        }
        ++failed;
      }
      if (agrees && failed > 0) agreeing.push_back({row, failed});
    }
    if (agreeing.empty()) {
      // No row agrees on the equalities: name those of the first row, which
      // the first shape of an index hashes on, with the demand's values.
      for (const CompiledTest& c : row_conditions(n, 0)) {
        if (!c.is_equality()) continue;
        const std::optional<std::string> v = demand_words(c, o, demand_, true);
        if (!v) {
          // Parts gathered from earlier equalities are thrown away, because miss_words prefers a
          // non-empty miss_key and would then not show that the attribute is absent.
          r.miss_key.clear();
          r.miss_why = "the demand has no attribute " + subject_words(c, o);
          return;
        }
        // Joins the subjects of the first row with the demand's own values, not the row's. A first
        // row testing sku = 'SKU-001' and a demand with 'SKU-999' give "sku = 'SKU-999'", which
        // reads correctly after "no row of matrix #1 has".
        r.miss_key += (r.miss_key.empty() ? "" : " and ") + subject_words(c, o) + " = " + *v;
      }
      // Reached with miss_key still empty when the first row tests no equality. Then miss_why is
      // empty too, and miss_words says just that no row holds.
      return;
    }
    r.agreeing = true;
    // The first agreeing row in matrix order supplies the wording for the group. It is read before
    // the sort by closeness below, which may put another row in front.
    const std::uint32_t first = agreeing.front().row;
    std::string equalities;
    for (const CompiledTest& c : row_conditions(n, first))
      if (c.is_equality()) equalities += (equalities.empty() ? "" : " and ") + condition_words(c, o);
    if (!equalities.empty())
      r.miss_rows = std::to_string(agreeing.size()) + (agreeing.size() == 1 ? " row has " : " rows have ") + equalities;
    // The subject that every agreeing row fails on, or else those that fail.
    const auto fails_on = [&](std::uint32_t row, const CompiledTest& subject) {
      // A row may test one subject more than once, so it counts as failing on that subject as soon
      // as one of those tests fails.
      for (const CompiledTest& c : row_conditions(n, row))
        if (same_subject(c, subject, o) && !matches(c, o, demand_, attr)) return true;
      return false;
    };
    std::vector<const CompiledTest*> failing;
    // Goes through the first row's failing conditions in search of a subject on which every
    // agreeing row fails. If one is found, it alone becomes the reason. If not, the first row's
    // failing conditions have been collected in `failing` for the text below.
    for (const CompiledTest& c : row_conditions(n, first)) {
      if (c.is_equality() || !fails_on(first, c)) continue;
      if (std::all_of(agreeing.begin(), agreeing.end(), [&](const Agreeing& a) { return fails_on(a.row, c); })) {
        const std::optional<std::string> v = demand_words(c, o, demand_, true);
        const std::string subject = subject_words(c, o);
        r.miss_why = v ? subject + " " + *v + " is in none of their " + subject + " ranges"
                       : "the demand has no attribute " + subject;
        // Emptied because the reason is settled: the block below is skipped once miss_why has
        // text.
        failing.clear();
        break;
      }
      failing.push_back(&c);
    }
    if (r.miss_why.empty()) {
      std::string words;
      for (const CompiledTest* c : failing) {
        const std::optional<std::string> v = demand_words(*c, o, demand_, true);
        words += (words.empty() ? "" : " or ") + subject_words(*c, o) + " " + (v ? *v : std::string("(absent)"));
      }
      r.miss_why = "each fails on " + (words.empty() ? std::string("a condition") : words);
    }
    // Fewest failed conditions first. The sort is stable, so rows that fail equally many stay in
    // matrix order: rows 7 (2 failed), 9 (1) and 12 (1) come out as 9, 12, 7. The cut below must
    // follow the sort, or it would keep the first rows instead of the nearest.
    std::stable_sort(agreeing.begin(), agreeing.end(),
                     [](const Agreeing& a, const Agreeing& b) { return a.failed < b.failed; });
    for (std::size_t k = 0; k < std::min(kNearRows, agreeing.size()); ++k) {
      NearRow near{agreeing[k].row, {}, {}};
      for (const CompiledTest& c : row_conditions(n, near.row)) {
        near.conditions.push_back(condition_words(c, o));
        // The text just added to `conditions` is used again with the demand's value behind it, so
        // an entry of `failed` begins with exactly the words of its condition.
        if (!matches(c, o, demand_, attr)) near.failed.push_back(near.conditions.back() + " (demand: " + demand_of(c) + ")");
      }
      r.near.push_back(std::move(near));
    }
  }

  // The demand's value of what `c` reads, in words, as conditions show it
  // ("absent" when it lacks the attribute); each field in words once.
  std::string demand_of(const CompiledTest& c) {
    // A linear search by subject rather than by address: tests of different rows that read the
    // same field share one text. The list grows by one entry per distinct subject, so it stays
    // short even when many rows are described.
    for (const auto& [test, words] : demand_words_)
      if (same_subject(*test, c, program_.operands)) return words;
    const std::optional<std::string> v = demand_words(c, program_.operands, demand_, true);
    // The stored address points into the program's array of conditions, not at a temporary, which
    // is why the entry can be compared with later tests. A caller must not pass a local copy.
    return demand_words_.emplace_back(&c, v ? *v : std::string("absent")).second;
  }

  // The demand's fields, and each attribute the program reads by name.
  DemandSummary summary() const {
    DemandSummary d{demand_.date(), demand_.start_date(), demand_.quantity(), {}};
    // Takes the attributes the program reads, not those the demand carries. One that the demand
    // lacks is listed with no value, and one that the program does not read is not listed at all.
    for (const AttrKey key : vm_.attributes_read()) {
      const TypedValue* v = demand_.attr(key);
      d.attributes.emplace_back(std::string(AttrNames::name(key)), v ? std::optional(*v) : std::nullopt);
    }
    // Sorted by name so that the output has a fixed, readable order that does not depend on the
    // order of the keys.
    std::sort(d.attributes.begin(), d.attributes.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return d;
  }

  // The program maps names to numbers, and this needs the reverse. The first call turns the whole
  // map round into a vector of pointers to the map's own keys, so later calls are a plain index.
  // This relies on the symbols being numbered from 0 without gaps.
  const std::string& symbol_name(std::uint32_t symbol) {
    if (names_.empty()) {
      names_.resize(program_.symbols.size());
      for (const auto& [name, id] : program_.symbols) names_[id] = &name;
    }
    return *names_[symbol];
  }

  const ProgramVM& vm_;
  const core::CompiledProgram<VaskelPyTypes>& program_;
  const ExplainNotes& notes_;
  const DemandView& demand_;
  std::vector<const std::string*> names_;  // by symbol
  std::vector<std::pair<const CompiledTest*, std::string>> demand_words_;  // demand_of's
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<const MatrixWords>> matrix_words_;  // by node, row
};

// ---------------------------------------------------------------------------
// From the record to Python.

Ref py_str(std::string_view s) {
  // "strict" makes malformed UTF-8 a Python exception instead of silently replacing bytes.
  return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}
Ref py_float(double x) { return checked(PyFloat_FromDouble(x)); }
Ref py_none() { return Ref::borrow(Py_None); }
Ref py_optional_str(const std::optional<std::string>& s) { return s ? py_str(*s) : py_none(); }
Ref py_optional_float(const std::optional<double>& x) { return x ? py_float(*x) : py_none(); }
Ref py_index(ProcedureIndex i) { return checked(PyLong_FromUnsignedLongLong(i)); }

// The procedure must be set, so this is not for the truncation step; step_line tests for that
// first. The name goes through a Python string to be quoted as Python quotes it, which means the
// caller must hold the GIL.
std::string procedure_words(const StepRecord& s) {
  std::string out = "#" + std::to_string(*s.procedure);
  if (s.name) out += " " + repr_words(py_str(*s.name).get());
  return out;
}

// Why a matrix had no row. `what` is "matrix #1" in a reason and the number
// of rows on a step's line: "no row of <what> has sku = 'SKU-999'",
// "<what>: 4 rows have sku = 'SKU-001', none holds: date 2026-03-01 is in
// none of their date ranges".
std::string miss_words(const MatrixWords& s, const std::string& what, bool line) {
  // Without agreeing rows the key is the better answer, and miss_why serves when there is none. A
  // matrix with no rows, for example, gives "no row of matrix #1 holds: it has no rows".
  if (!s.agreeing) {
    if (!s.miss_key.empty()) return "no row of " + what + " has " + s.miss_key;
    return "no row of " + what + " holds" + (s.miss_why.empty() ? "" : ": " + s.miss_why);
  }
  // `line` adds "no row of " because on a step's line `what` is a bare number, which would not
  // read well at the start.
  std::string out = (line ? "no row of " : "") + what + ": ";
  out += s.miss_rows.empty() ? "none of its rows holds" : s.miss_rows + ", none holds";
  return out + ": " + s.miss_why;
}

// The branches tested, none of which held, with the demand's values.
std::string none_held_words(const StepRecord& s) {
  std::string out = "no branch of " + procedure_words(s) + " holds";
  // Shows the first kNotTakenShown branches and counts the rest: with 11 tested, 8 are written out
  // and the text ends in "; and 3 more".
  for (std::size_t i = 0; i < s.branches.size() && i < kNotTakenShown; ++i) {
    const BranchLine& b = s.branches[i];
    out += (i == 0 ? ": " : "; ") + b.predicate + " (demand: " + (b.value ? *b.value : std::string("absent")) + ")";
  }
  if (s.branches.size() > kNotTakenShown) out += "; and " + std::to_string(s.branches.size() - kNotTakenShown) + " more";
  return out;
}

// Where an undefined price came from: down from the root, the child that
// gave each step its answer (for a backtracking branching procedure, the
// last alternative it tried), to the step that made the answer itself.
std::uint32_t origin_of(const ExplainRecord& r) {
  // Needs at least one step, which reason_of checks beforehand. The walk ends because a child
  // stands later in the vector than its parent, so `i` grows on each turn.
  std::uint32_t i = 0;
  for (;;) {
    const StepRecord& s = r.steps[i];
    std::optional<std::uint32_t> next;
    const bool branching = s.kind == kKind(core::Op::Branch) || s.kind == kKind(core::Op::BacktrackingBranch);
    for (const std::uint32_t c : s.children) {
      const StepRecord& k = r.steps[c];
      // The closing step ran nothing and must not be taken for the source of the answer, although
      // it too has no value.
      if (k.kind == kTruncated) continue;
      if (branching) {
        // No break here: each child overwrites the one before, so the last remains. The
        // alternatives tried earlier gave way to it.
        next = c;  // the last one run
      } else if (!k.value && k.signal == s.signal && k.annotation == s.annotation) {
        // A child that is undefined with the same signal flag and the same annotation is taken as
        // the one whose answer was passed up. If a formula and the getattr below it both say
        // "Missing attribute nights", the walk goes on to the getattr. If no child matches, the
        // step itself is the origin.
        next = c;
        break;
      }
    }
    if (!next) return i;
    i = *next;
  }
}

// Makes one line from the step where the undefined answer arose. A price means no reason, and an
// empty record means that the entry procedure was not found; both must be settled before origin_of
// reads the first step.
std::optional<std::string> reason_of(const ExplainRecord& r, ProcedureIndex entry) {
  if (r.price) return std::nullopt;
  if (r.steps.empty()) return "the program has no procedure " + std::to_string(entry) + " (its entry point)";
  const StepRecord& s = r.steps[origin_of(r)];
  const std::string who = procedure_words(s);
  const std::string annotation = s.annotation ? *s.annotation : std::string("undefined");
  switch (s.kind) {
    case kKind(core::Op::Matrix):
      // Two cases: no row matched, which MatrixWords explains, or a row was chosen and its own
      // result came out undefined, which the annotation explains.
      if (!s.row) return miss_words(*s.matrix, "matrix " + who, false);
      return "matrix " + who + ", row " + std::to_string(*s.row) + " (" +
             (s.row_formula ? *s.row_formula : float_words(s.row_number)) + "): " + annotation;
    case kKind(core::Op::Branch):
    case kKind(core::Op::BacktrackingBranch):
      // origin_of stops at a branching step only when no child of it ran, hence the wording that
      // no branch holds.
      return none_held_words(s);
    case kKind(core::Op::Attribute):
      if (!s.attribute) return "the demand has no attribute " + s.text + " (read by " + who + ")";
      return "attribute " + s.text + " of the demand is " + value_words(*s.attribute) + ", not a number (read by " +
             who + ")";
    case kKind(core::Op::Formula): {
      constexpr std::string_view kMissing = "Varible ";
      if (s.annotation && s.annotation->starts_with(kMissing) && s.annotation->ends_with(" is missing")) {
        // Cuts the name out between prefix and suffix; 11 is the length of " is missing". For a
        // text of 20 characters with the 8-character prefix, 20 - 8 - 11 leaves a name of one
        // character.
        const std::string name = s.annotation->substr(kMissing.size(), s.annotation->size() - kMissing.size() - 11);
        return "variable " + name + " is bound nowhere (formula " + who + ": " + s.text + ")";
      }
      return "formula " + who + " (" + s.text + "): " + annotation;
    }
    case kKind(core::Op::Undefined):
      return who + " answers undefined" + (s.annotation ? ": " + *s.annotation : "");
    default:
      // The kinds without wording of their own get their name from the kind table, so a kind added
      // to the engine still yields a readable reason.
      return who + " " + kKindNames[s.kind] + ": " + annotation;
  }
}

// The dict takes a reference of its own, so the caller keeps `value` and may go on using it. This
// differs from PyList_SET_ITEM in the functions below, which takes over the reference and so needs
// release().
void set(PyObject* dict, const char* key, const Ref& value) { check(PyDict_SetItemString(dict, key, value.get()) == 0); }

// A typed value for the detail: as UnitaryDemand.attr gives it, or, in
// plain JSON terms, dates as ISO 8601 text, durations in seconds and
// references as [name, id].
Ref py_value(const TypedValue& v, bool json) {
  // Numbers and strings are already plain JSON values, so both forms share to_python for them. The
  // other kinds need the conversions below only when `json` is set.
  if (!json || v.kind() == TypedValue::Kind::Number || v.kind() == TypedValue::Kind::Str)
    return checked(to_python(v));
  switch (v.kind()) {
    case TypedValue::Kind::DateTime: {
      std::string s = date_words(v.as_datetime());
      // The date takes up characters 0 to 9, as in "2026-03-01", so character 10 is the separator
      // before the time, and ISO 8601 wants a T there.
      s[10] = 'T';
      return py_str(s);
    }
    case TypedValue::Kind::Duration: {
      const BareTimeDelta d = v.as_duration();
      // Seconds and nanoseconds are joined into one float: 90 s and 500,000,000 ns become 90.5.
      return py_float(static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9);
    }
    // What is left after the cases above is a reference. A new kind of TypedValue would also end
    // up here and be read as one, so it needs a case of its own.
    default: {
      const ExternalObject& r = v.as_reference();
      const Ref list = checked(PyList_New(2));
      PyList_SET_ITEM(list.get(), 0, py_str(r.name).release());
      PyList_SET_ITEM(list.get(), 1, py_index(r.id).release());
      return list;
    }
  }
}

Ref py_strings(const std::vector<std::string>& texts) {
  // A list made with a length starts with empty slots that PyList_SET_ITEM fills. Should making
  // one of the strings fail midway, dropping the half-filled list is still allowed, since CPython
  // skips empty slots.
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (std::size_t i = 0; i < texts.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_str(texts[i]).release());
  return list;
}

// Explanation.demand, or its to_dict form (`json`).
Ref py_demand(const DemandSummary& d, bool json) {
  // Builds a new dict at every call, so a caller may change what it gets without touching the
  // shared record.
  Ref out = checked(PyDict_New());
  set(out.get(), "date", py_value(TypedValue::datetime(d.date), json));
  set(out.get(), "quantity", py_float(d.quantity));
  set(out.get(), "start_date", py_value(TypedValue::datetime(d.start_date), json));
  Ref attributes = checked(PyDict_New());
  for (const auto& [name, value] : d.attributes)
    check(PyDict_SetItem(attributes.get(), py_str(name).get(), value ? py_value(*value, json).get() : Py_None) == 0);
  set(out.get(), "attributes", attributes);
  return out;
}

// Names become dict keys, so for a name bound twice the later value is the one shown, at the place
// of the first.
Ref py_named_values(const std::vector<NamedValue>& values) {
  Ref dict = checked(PyDict_New());
  for (const auto& [name, value] : values)
    check(PyDict_SetItem(dict.get(), py_str(name).get(), py_float(value).get()) == 0);
  return dict;
}

// The detail dict of a step; `json` for to_dict.
Ref py_detail(const StepRecord& s, bool json) {
  // A kind without detail gives an empty dict, not None, so that Python code can use `detail`
  // without a test. The keys set here are the ones listed in kStepDoc, and the two have to change
  // together.
  Ref d = checked(PyDict_New());
  PyObject* dict = d.get();
  switch (s.kind) {
    case kKind(core::Op::Formula):
      set(dict, "formula", py_str(s.text));
      break;
    case kKind(core::Op::Attribute):
      set(dict, "attribute", py_str(s.text));
      set(dict, "value", s.attribute ? py_value(*s.attribute, json) : py_none());
      break;
    case kKind(core::Op::Variable):
      set(dict, "variable", py_str(s.text));
      set(dict, "source", py_str(kSources[static_cast<int>(s.source)]));
      break;
    case kKind(core::Op::Round):
      set(dict, "digits", checked(PyLong_FromLong(s.digits)));
      set(dict, "method", py_str(kMethods[static_cast<int>(s.method.value)]));
      break;
    case kKind(core::Op::SetEnv):
    case kKind(core::Op::SetFallback):
      set(dict, "bindings", py_named_values(s.bindings));
      break;
    case kKind(core::Op::Branch):
    case kKind(core::Op::BacktrackingBranch): {
      const Ref list = checked(PyList_New(static_cast<Py_ssize_t>(s.branches.size())));
      for (std::size_t i = 0; i < s.branches.size(); ++i) {
        const BranchLine& b = s.branches[i];
        Ref item = checked(PyDict_New());
        set(item.get(), "position", checked(PyLong_FromUnsignedLong(b.position)));
        set(item.get(), "procedure", py_index(b.procedure));
        set(item.get(), "predicate", py_str(b.predicate));
        set(item.get(), "held", Ref::borrow(b.held ? Py_True : Py_False));
        set(item.get(), "outcome", py_str(kOutcomes[static_cast<int>(b.outcome)]));
        set(item.get(), "value", py_optional_str(b.value));
        set(item.get(), "text", py_str(b.words));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
      }
      set(dict, "branches", list);
      break;
    }
    case kKind(core::Op::Matrix):
      set(dict, "rows", checked(PyLong_FromUnsignedLong(s.rows)));
      set(dict, "row", s.row ? checked(PyLong_FromUnsignedLong(*s.row)) : py_none());
      // The set of keys depends on the outcome: a chosen row brings variables, defaults, result
      // and conditions, and a miss brings `near` instead. `rows` and `row` are there in both
      // cases.
      if (s.row) {
        set(dict, "variables", py_named_values(s.bindings));
        set(dict, "defaults", py_named_values(s.defaults));
        set(dict, "result", s.row_formula ? py_str(*s.row_formula) : py_float(s.row_number));
        set(dict, "conditions", py_strings(s.matrix->conditions));
      } else {
        const std::vector<NearRow>& rows = s.matrix->near;
        const Ref near = checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
        for (std::size_t i = 0; i < rows.size(); ++i) {
          Ref item = checked(PyDict_New());
          set(item.get(), "row", checked(PyLong_FromUnsignedLong(rows[i].row)));
          set(item.get(), "conditions", py_strings(rows[i].conditions));
          set(item.get(), "failed", py_strings(rows[i].failed));
          PyList_SET_ITEM(near.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        set(dict, "near", near);
      }
      break;
    case kTruncated:
      set(dict, "left_out", checked(PyLong_FromSize_t(s.left_out)));
      break;
    default:
      break;
  }
  return d;
}

// to_dict of one step and all below it, built without recursion: programs
// may nest deeply.
Ref py_step_tree(const ExplainRecord& r, std::uint32_t root) {
  struct Work {
    std::uint32_t step;
    // Borrowed is enough: the list belongs to the parent's dict, which by then hangs from `top`,
    // directly or through its own parents, and `top` lives until the function returns.
    PyObject* into;  // the parent's "steps" list (borrowed), or null for the root
  };
  Ref top;
  std::vector<Work> work{{root, nullptr}};
  while (!work.empty()) {
    const Work w = work.back();
    work.pop_back();
    const StepRecord& s = r.steps[w.step];
    Ref d = checked(PyDict_New());
    set(d.get(), "procedure", s.procedure ? py_index(*s.procedure) : py_none());
    set(d.get(), "name", py_optional_str(s.name));
    set(d.get(), "kind", py_str(kKindNames[s.kind]));
    set(d.get(), "value", py_optional_float(s.value));
    set(d.get(), "annotation", py_optional_str(s.annotation));
    set(d.get(), "detail", py_detail(s, true));
    // The list is put into the dict while still empty and filled later, when the children are
    // popped. Both refer to the same object, so the late additions show up in the finished tree.
    const Ref children = checked(PyList_New(0));
    set(d.get(), "steps", children);
    // Pushed in reverse because the stack gives back the last one first. Children 4, 7, 9 are
    // pushed as 9, 7, 4 and so popped, and appended to the list, as 4, 7, 9.
    for (auto it = s.children.rbegin(); it != s.children.rend(); ++it) work.push_back({*it, children.get()});
    // The root has no list to join and is kept in `top`. The other steps are handed to their
    // parent's list, which keeps them alive after `d` goes out of scope.
    if (w.into == nullptr)
      top = std::move(d);
    else
      check(PyList_Append(w.into, d.get()) == 0);
  }
  return top;
}

// The line of one step in str(): index, kind, outcome, key detail.
std::string step_line(const StepRecord& s) {
  std::string line;
  if (s.procedure) line = procedure_words(s) + " ";
  line += kKindNames[s.kind];
  // The truncation step leaves here, before the code that reads a result: its text is in the
  // annotation, which build sets for this kind.
  if (s.kind == kTruncated) return line + ": " + *s.annotation;
  if (s.value)
    line += " = " + float_words(*s.value);
  else if (s.signal)
    line += ": backtracks";
  else if (s.annotation)
    line += ": undefined (" + *s.annotation + ")";
  else
    line += ": undefined";
  std::string key;
  switch (s.kind) {
    case kKind(core::Op::Formula):
      key = s.text;
      break;
    case kKind(core::Op::Attribute):
      key = s.text + " = " + (s.attribute ? value_words(*s.attribute) : std::string("(absent)"));
      break;
    case kKind(core::Op::Variable):
      key = s.text + (s.source == VariableSource::Missing ? " (not bound: its default)"
                                                          : std::string(" (") + kSources[static_cast<int>(s.source)] + ")");
      break;
    case kKind(core::Op::Round):
      key = std::to_string(s.digits) + " digits, " + kMethods[static_cast<int>(s.method.value)];
      break;
    case kKind(core::Op::SetEnv):
    case kKind(core::Op::SetFallback):
      for (const auto& [name, value] : s.bindings) key += (key.empty() ? "" : ", ") + name + "=" + float_words(value);
      break;
    case kKind(core::Op::Branch):
    case kKind(core::Op::BacktrackingBranch): {
      // Every branch tested, in words; past a few, those not taken counted.
      std::size_t not_taken = 0, hidden = 0;
      for (const BranchLine& b : s.branches) {
        // Taken and backtracked branches do not count towards the limit and are shown wherever
        // they stand. With 11 branches not held and then one taken, 8 of the former are shown, the
        // taken one follows, and the line ends with "; 3 more not taken".
        if (!b.held && ++not_taken > kNotTakenShown) {
          ++hidden;
          continue;
        }
        key += (key.empty() ? "" : "; ") + b.words;
      }
      if (hidden > 0) key += "; " + std::to_string(hidden) + " more not taken";
      if (key.empty()) key = "no branch tested";
      break;
    }
    case kKind(core::Op::Matrix):
      if (s.row) {
        key = "row " + std::to_string(*s.row) + " of " + std::to_string(s.rows);
        const std::vector<std::string>& conditions = s.matrix->conditions;
        for (std::size_t i = 0; i < conditions.size(); ++i) key += (i == 0 ? " where " : ", ") + conditions[i];
        key += ": " + (s.row_formula ? *s.row_formula : float_words(s.row_number));
        for (const auto& [name, value] : s.bindings) key += ", " + name + "=" + float_words(value);
        for (const auto& [name, value] : s.defaults) key += ", default " + name + "=" + float_words(value);
      } else {
        key = miss_words(*s.matrix, std::to_string(s.rows), true);
        // The first entry is the nearest row, because miss sorted the list. A single row keeps the
        // line readable; the others are in the step's detail.
        if (const std::vector<NearRow>& near = s.matrix->near; !near.empty()) {
          key += "; nearest: row " + std::to_string(near[0].row) + " fails ";
          for (std::size_t i = 0; i < near[0].failed.size(); ++i) key += (i == 0 ? "" : ", ") + near[0].failed[i];
        }
      }
      break;
    default:
      break;
  }
  // The brackets are left out when there is nothing to put in them, as for a kind without detail.
  return key.empty() ? line : line + "  [" + key + "]";
}

// Writes a step and what lies below it, depth first, with an explicit stack so that deep nesting
// cannot exhaust the call stack. Each line ends in a newline, and the callers strip the last one.
std::string tree_text(const ExplainRecord& r, std::uint32_t root, std::size_t base_depth) {
  std::string out;
  std::vector<std::pair<std::uint32_t, std::size_t>> work{{root, base_depth}};
  while (!work.empty()) {
    const auto [i, depth] = work.back();
    work.pop_back();
    out.append(2 * depth, ' ');
    out += step_line(r.steps[i]);
    out += '\n';
    const StepRecord& s = r.steps[i];
    // Reversed for the same reason as in py_step_tree: the first child must be popped first. Its
    // whole subtree is then written before the second child, as the indentation requires.
    for (auto it = s.children.rbegin(); it != s.children.rend(); ++it) work.emplace_back(*it, depth + 1);
  }
  return out;
}

// Uses the same value words as the steps, so a value in this line can be matched by eye with the
// one in a condition. The first attribute follows a semicolon, the others a comma.
std::string demand_text(const DemandSummary& d) {
  std::string out = "date " + day_words(d.date) + ", quantity " + float_words(d.quantity) + ", start date " +
                    day_words(d.start_date);
  for (std::size_t i = 0; i < d.attributes.size(); ++i) {
    const auto& [name, value] = d.attributes[i];
    out += (i == 0 ? "; " : ", ") + name + " = " + (value ? value_words(*value) : std::string("(absent)"));
  }
  return out;
}

// The lines above the tree: the price, the demand, and why no price.
std::string summary_text(const ExplainRecord& r) {
  std::string out = "price: ";
  out += r.price ? float_words(*r.price) : "None";
  if (r.annotation) out += " (" + *r.annotation + ")";
  out += "\ndemand: " + demand_text(r.demand) + '\n';
  if (r.reason) out += "reason: " + *r.reason + '\n';
  return out;
}

// Text for HTML: every character that could start markup or end an
// attribute value escaped.
void append_escaped(std::string& out, std::string_view text) {
  // Working byte by byte is correct for UTF-8, since the five characters replaced are ASCII and no
  // byte of a longer sequence has an ASCII value.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
}

// _repr_html_: what str() shows, the tree as nested <details> (open, so
// that the whole story shows; a click folds a step), no script. Built
// without recursion: programs may nest deeply.
std::string html_text(const ExplainRecord& r) {
  std::string out = "<div class=\"vaskel-explanation\">";
  std::string summary = summary_text(r);
  summary.pop_back();
  std::size_t start = 0;
  while (start <= summary.size()) {
    const std::size_t end = std::min(summary.find('\n', start), summary.size());
    const std::string_view line(summary.data() + start, end - start);
    const std::size_t colon = line.find(": ");
    out += "<div><b>";
    append_escaped(out, line.substr(0, colon));
    out += ":</b> ";
    append_escaped(out, line.substr(colon + 2));
    out += "</div>";
    start = end + 1;
  }
  if (!r.steps.empty()) {
    // A step with children goes on the stack twice: once to be opened and, with `close` set, once
    // to be closed. The element can only be closed after the whole subtree has been written, and
    // without recursion that moment has to be stored.
    struct Work {
      std::uint32_t step;
      bool close;
    };
    std::vector<Work> work{{0, false}};
    while (!work.empty()) {
      const Work w = work.back();
      work.pop_back();
      if (w.close) {
        out += "</details>";
        continue;
      }
      const StepRecord& s = r.steps[w.step];
      // A leaf becomes a plain div, as there is nothing to fold, and needs no closing entry.
      if (s.children.empty()) {
        out += "<div style=\"margin-left:1.2em\">";
        append_escaped(out, step_line(s));
        out += "</div>";
        continue;
      }
      out += "<details open style=\"margin-left:1.2em\"><summary>";
      append_escaped(out, step_line(s));
      out += "</summary>";
      // Pushed before the children, so it is popped after them and everything below them. The
      // order of these two pushes is what nests the markup correctly.
      work.push_back({w.step, true});
      for (auto it = s.children.rbegin(); it != s.children.rend(); ++it) work.push_back({*it, false});
    }
  }
  return out + "</div>";
}

// ---------------------------------------------------------------------------
// The classes.

struct ExplanationRecord {
  // The record is shared with the Steps reached from here, and const, so reading it from several
  // objects needs no copying.
  Shared data;
};
// A Step is a position in the shared record. Owning a share lets it outlive the Explanation it
// came from, at the price of keeping the whole record in memory while a single Step is held.
struct StepObject {
  Shared data;
  std::uint32_t index;
};

Ref new_step(const Shared& data, std::uint32_t index) {
  // Makes a new Python object at each call, so reading `steps` twice gives two objects for the
  // same step.
  return checked(new_instance<StepObject>(class_type(ClassId::Step), StepObject{data, index}));
}

// The frame of the getters, methods and str/repr slots below: `f` builds a Ref and the caller
// receives its reference. PythonErrorSet stands for a Python exception already raised, so null is
// returned for it; other C++ exceptions go on to guard. They must not escape, as the callers are
// noexcept functions called from C.
template <class F>
PyObject* member(F&& f) noexcept {
  return guard([&]() -> PyObject* {
    try {
      return f().release();
    } catch (const PythonErrorSet&) {
      return nullptr;
    }
  });
}

const ExplainRecord& explanation_of(PyObject* self) { return *as_instance<ExplanationRecord>(self)->record.data; }
const StepObject& step_of(PyObject* self) { return as_instance<StepObject>(self)->record; }
// The reference leads into the shared record and is valid while `self` lives, which holds for the
// length of a getter call.
const StepRecord& step_record(PyObject* self) { return step_of(self).data->steps[step_of(self).index]; }

PyObject* explanation_price(PyObject* self, void*) noexcept {
  return member([&] { return py_optional_float(explanation_of(self).price); });
}
PyObject* explanation_annotation(PyObject* self, void*) noexcept {
  return member([&] { return py_optional_str(explanation_of(self).annotation); });
}
PyObject* explanation_reason(PyObject* self, void*) noexcept {
  return member([&] { return py_optional_str(explanation_of(self).reason); });
}
PyObject* explanation_demand(PyObject* self, void*) noexcept {
  return member([&] { return py_demand(explanation_of(self).demand, false); });
}
PyObject* explanation_steps(PyObject* self, void*) noexcept {
  return member([&] {
    const Shared& data = as_instance<ExplanationRecord>(self)->record.data;
    // An empty record means the program has no entry procedure, so there is no root to make a Step
    // from.
    return data->steps.empty() ? py_none() : new_step(data, 0);
  });
}
PyObject* explanation_to_dict(PyObject* self, PyObject*) noexcept {
  return member([&] {
    const ExplainRecord& r = explanation_of(self);
    Ref d = checked(PyDict_New());
    set(d.get(), "price", py_optional_float(r.price));
    set(d.get(), "annotation", py_optional_str(r.annotation));
    set(d.get(), "reason", py_optional_str(r.reason));
    set(d.get(), "demand", py_demand(r.demand, true));
    set(d.get(), "steps", r.steps.empty() ? py_none() : py_step_tree(r, 0));
    return d;
  });
}
PyObject* explanation_html(PyObject* self, PyObject*) noexcept {
  return member([&] { return py_str(html_text(explanation_of(self))); });
}
PyObject* explanation_str(PyObject* self) noexcept {
  return member([&] {
    const ExplainRecord& r = explanation_of(self);
    std::string text = summary_text(r);
    if (!r.steps.empty()) text += tree_text(r, 0, 0);
    // The text cannot be empty here, as summary_text gives at least its price and demand lines.
    text.pop_back();  // the last newline
    return py_str(text);
  });
}
PyObject* explanation_repr(PyObject* self) noexcept {
  return member([&] {
    const ExplainRecord& r = explanation_of(self);
    std::string text = "<vaskel.Explanation price=" + (r.price ? float_words(*r.price) : std::string("None"));
    // Quoted through Python's repr, so quotes or line breaks in the annotation cannot blur where
    // it ends.
    if (r.annotation) text += " annotation=" + repr_words(py_str(*r.annotation).get());
    return py_str(text + ">");
  });
}

PyObject* step_procedure(PyObject* self, void*) noexcept {
  return member([&] {
    const StepRecord& s = step_record(self);
    return s.procedure ? py_index(*s.procedure) : py_none();
  });
}
PyObject* step_name(PyObject* self, void*) noexcept {
  return member([&] { return py_optional_str(step_record(self).name); });
}
PyObject* step_kind(PyObject* self, void*) noexcept {
  return member([&] { return py_str(kKindNames[step_record(self).kind]); });
}
PyObject* step_value(PyObject* self, void*) noexcept {
  return member([&] { return py_optional_float(step_record(self).value); });
}
PyObject* step_annotation(PyObject* self, void*) noexcept {
  return member([&] { return py_optional_str(step_record(self).annotation); });
}
PyObject* step_detail(PyObject* self, void*) noexcept {
  return member([&] { return py_detail(step_record(self), false); });
}
PyObject* step_steps(PyObject* self, void*) noexcept {
  return member([&] {
    const StepObject& o = step_of(self);
    const StepRecord& s = o.data->steps[o.index];
    // Goes one level down: the children become Steps with their own index, and their children are
    // looked up when they are asked for. Reading `steps` of the root thus costs no more than its
    // direct children.
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(s.children.size())));
    for (std::size_t i = 0; i < s.children.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_step(o.data, s.children[i]).release());
    return list;
  });
}
PyObject* step_str(PyObject* self) noexcept {
  return member([&] {
    const StepObject& o = step_of(self);
    // Starts at depth 0 whatever the step's place in the whole tree, so the text of an inner step
    // is not indented.
    std::string text = tree_text(*o.data, o.index, 0);
    text.pop_back();
    return py_str(text);
  });
}
PyObject* step_repr(PyObject* self) noexcept {
  return member([&] { return py_str("<vaskel.Step " + step_line(step_record(self)) + ">"); });
}

// Shown by Python as the class's __doc__. It describes the members and the wording of str(), so a
// change to summary_text or to the getters has to be followed here.
constexpr const char kExplanationDoc[] =
    "Why a program gives a demand its price: the answer of Program.explain.\n"
    "\n"
    "price is the float that execute gives, or None when the price is undefined;\n"
    "annotation is then the engine's reason (for example \"Missing attribute\n"
    "nights\"), and None otherwise. steps is the root Step, the execution of the\n"
    "entry procedure, or None when the program has no such procedure.\n"
    "reason says in one line why the price is undefined, down to the condition\n"
    "that failed on the path of the last alternative tried (None when priced);\n"
    "demand is the demand: date, quantity, start_date, and attributes (each\n"
    "attribute the program reads, None when the demand lacks it).\n"
    "str() shows the price, the demand, the reason and the steps as an indented\n"
    "tree, one line per step; to_dict() gives the same as plain dicts and lists\n"
    "that json.dumps accepts; _repr_html_() the same as HTML for notebooks.\n"
    "\n"
    "Explanations are made by Program.explain and Program.explain_table only.";

// Some constants are written out in this text: the 100,000 steps of kMaxSteps and the 5 rows of
// kNearRows. Kinds, sources and outcomes are spelled out as well, so a change to those tables or
// limits must be repeated here.
constexpr const char kStepDoc[] =
    "One execution of one procedure, in an Explanation.\n"
    "\n"
    "procedure is the procedure's index, name the name Program.name_procedure\n"
    "gave it (or None), and kind its kind: \"constant\",\n"
    "\"undefined\", \"getattr\", \"variable\", \"round\", \"ceil\", \"floor\",\n"
    "\"setenv\", \"setfallback\", \"branching\", \"backtracking-branching\",\n"
    "\"formula\", \"identity\" or \"matrix\". value is its float, or None when it\n"
    "gave none; annotation then says why (\"Backtracking signal\" when it made an\n"
    "enclosing backtracking branching procedure try its next branch). detail is a\n"
    "dict that depends on the kind:\n"
    "\n"
    "- formula: formula (its text);\n"
    "- getattr: attribute, and value as UnitaryDemand.attr gives it (None when\n"
    "  the demand lacks it);\n"
    "- variable: variable, and source: \"override\" (bound by a setenv above it),\n"
    "  \"default\" (bound only by a setfallback) or \"missing\" (its own default);\n"
    "- round: digits and method;\n"
    "- setenv, setfallback: bindings;\n"
    "- branching kinds: branches, one dict per branch whose predicate was tested:\n"
    "  position (from 0), procedure, predicate (in words), held, outcome:\n"
    "  \"taken\", \"not held\" or \"backtracked\", value (the demand's value the\n"
    "  predicate read, in words; None when the demand lacks the attribute) and\n"
    "  text (the whole entry in words, as str() shows it);\n"
    "- matrix: rows (how many), row (the position of the chosen row, from 0, or\n"
    "  None); for a chosen row its variables, defaults, result and conditions\n"
    "  (in words, such as \"sku = 'SKU-001'\" or \"quantity in [10, 100)\"); with\n"
    "  no row, near: up to 5 rows that agree with the demand on every equality\n"
    "  (for an indexed matrix, the rows of the demand's key), fewest failed\n"
    "  conditions first, each a dict of row, conditions and failed (the\n"
    "  conditions the demand fails, each with the demand's value).\n"
    "\n"
    "steps are the steps this one ran, in order. A trace keeps at most 100,000\n"
    "steps; the root's last child is then a step of kind \"truncated\", without\n"
    "procedure, whose detail left_out counts the steps left out.";

// The "($self)\n--\n\n" opening of each text is CPython's convention for a signature: it is cut
// off the docstring and offered as __text_signature__, which help() and inspect use. The exact
// characters matter.
constexpr auto kExplanationMethods = std::tuple{
    function_row("to_dict", explanation_to_dict, METH_NOARGS,
                 "($self)\n--\n\n"
                 "The explanation as plain dicts and lists: price, annotation, reason, demand\n"
                 "and steps, each step with procedure, name, kind, value, annotation, detail\n"
                 "and steps. Dates are ISO 8601 text, durations seconds, external objects\n"
                 "[name, id]."),
    function_row("_repr_html_", explanation_html, METH_NOARGS,
                 "($self)\n--\n\n"
                 "The explanation as HTML, for notebooks: the price, the demand, the reason\n"
                 "and the steps as nested <details>; no script, every text escaped."),
};

// The setters are null, which makes the attributes read-only in Python. The row of nulls ends the
// table; CPython reads until it finds it. The type keeps pointers into the table, so it must live
// as long as the type does.
PyGetSetDef kExplanationGetSet[] = {
    {"price", explanation_price, nullptr, "The price, as execute gives it, or None.", nullptr},
    {"annotation", explanation_annotation, nullptr, "Why the price is undefined, or None.", nullptr},
    {"steps", explanation_steps, nullptr, "The root Step, or None.", nullptr},
    {"reason", explanation_reason, nullptr, "Why the price is undefined, in one line, or None.", nullptr},
    {"demand", explanation_demand, nullptr,
     "The demand: date, quantity, start_date, and the attributes the program reads (a new dict).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kStepGetSet[] = {
    {"procedure", step_procedure, nullptr, "The procedure's index.", nullptr},
    {"kind", step_kind, nullptr, "The procedure's kind.", nullptr},
    {"name", step_name, nullptr, "The procedure's name (Program.name_procedure), or None.", nullptr},
    {"value", step_value, nullptr, "The float it gave, or None.", nullptr},
    {"annotation", step_annotation, nullptr, "Why it gave no float, or None.", nullptr},
    {"detail", step_detail, nullptr, "What the step did, by kind (a new dict).", nullptr},
    {"steps", step_steps, nullptr, "The steps it ran, in order (a new list).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Instances come only from Program.explain: the classes refuse to be
// instantiated, and cannot be subclassed.
template <class Record>
PyTypeObject* create_record_type(const char* name, const char* doc, std::initializer_list<PyType_Slot> slots) noexcept {
  // Gathers the slots of one class and adds what both share: the deallocator for this Record and
  // the docstring. The vector is needed only during the call, since PyType_FromSpec takes over
  // what it needs from the slot array.
  std::vector<PyType_Slot> all;
  try {
    all.assign(slots.begin(), slots.end());
    all.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<Record>)});
    all.push_back({Py_tp_doc, const_cast<char*>(doc)});
    // The zero slot ends the array, so it has to be pushed last; slots added after it would be
    // ignored.
    all.push_back({0, nullptr});
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so running out of memory must be turned into a Python error here
    // and reported by null.
    PyErr_NoMemory();
    return nullptr;
  }
  // The size covers the object header and the C++ record inside it. An item size of 0 says that
  // instances have a fixed length. Without the BASETYPE flag Python refuses subclasses, and the
  // part of the name before the dot becomes __module__.
  PyType_Spec spec{name, static_cast<int>(sizeof(Instance<Record>)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, all.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace

const char kExplainDoc[] =
    "($self, demand, /)\n--\n\n"
    "Why this price: price one unitary demand exactly as execute does, on the\n"
    "calling thread, and answer an Explanation of every step: what ran, what it\n"
    "gave, the branch taken, the matrix row chosen, and the engine's reason when\n"
    "the price is undefined.";

// The common path from a view to an Explanation: price with tracing, turn the trace into a record,
// add the reason, wrap it. The view and what it points to must stay valid until this returns but
// not longer, as the record copies what it needs. Exceptions other than PythonErrorSet pass on to
// the caller.
PyObject* explain_view(const ProgramRecord& program, const DemandView& view) {
  try {
    // Both classes are checked before any pricing, so a missing Step class shows up here and not
    // later, when `steps` is read from a finished Explanation.
    PyTypeObject* type = class_type(ClassId::Explanation);
    if (type == nullptr || class_type(ClassId::Step) == nullptr) {
      PyErr_SetString(PyExc_SystemError, "Explanation is not initialised");
      return nullptr;
    }
    auto [result, trace] = program.vm.explain(view, program.procedure_index, kMaxSteps);
    auto data = std::make_shared<ExplainRecord>(RecordBuilder(program.vm, view).build(result, trace));
    // Comes after build because the reason is found by walking the finished steps. It is also the
    // last change: from the next line on the record is reached through a pointer to const.
    data->reason = reason_of(*data, program.procedure_index);
    return new_instance<ExplanationRecord>(type, ExplanationRecord{std::move(data)});
  } catch (const PythonErrorSet&) {
    return nullptr;
  }
}

PyObject* explain_demand(const ProgramRecord& program, DemandInstance& demand) {
  // The hold covers the whole pricing, since the view reads the demand's record in place. It is
  // let go on return, which is early enough because the Explanation does not refer to the demand.
  SharedHold demand_hold;
  if (!demand_hold.acquire(demand.borrow)) return nullptr;
  return explain_view(program, DemandView::of(demand.record));
}

const char kNameProcedureDoc[] =
    "($self, index, name)\n--\n\n"
    "Name the procedure at `index` for explanations (Step.name, and str() of an\n"
    "Explanation), replacing any name it had. Names change no price; they travel\n"
    "with copy, to_bytes and pickle. Raise ValueError when the program has no\n"
    "procedure at `index`.";

PyObject* name_procedure(ProgramRecord& program, ProcedureIndex index, std::string name) {
  // Checked first so that a wrong index is reported and leaves the names as they were.
  // Explanations made earlier keep the old name, because their steps hold a copy of it.
  if (!program.vm.has_procedure(index)) {
    PyErr_Format(PyExc_ValueError, "The program has no procedure %llu", static_cast<unsigned long long>(index));
    return nullptr;
  }
  program.vm.name_procedure(index, std::move(name));
  Py_RETURN_NONE;
}

// Ties the method and attribute tables above to the class. Without the str and repr slots Python
// would fall back to its default text of class name and address.
PyTypeObject* create_explanation_type() {
  return create_record_type<ExplanationRecord>("vaskel.Explanation", kExplanationDoc,
                                               {{Py_tp_methods, method_table<kExplanationMethods>()},
                                                {Py_tp_getset, kExplanationGetSet},
                                                {Py_tp_str, slot(explanation_str)},
                                                {Py_tp_repr, slot(explanation_repr)}});
}

// Step has attributes but no methods: its to_dict form is reached through the Explanation, which
// builds the whole tree at once.
PyTypeObject* create_step_type() {
  return create_record_type<StepObject>(
      "vaskel.Step", kStepDoc,
      {{Py_tp_getset, kStepGetSet}, {Py_tp_str, slot(step_str)}, {Py_tp_repr, slot(step_repr)}});
}

}  // namespace vaskel::ext
