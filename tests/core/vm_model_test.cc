// Differential test: the VM against a slow, obviously correct model of the
// engine, over random programs and demands.
//
// The model is a direct recursive interpreter of the descriptive procedures:
// a map from index to procedure, frames holding real maps copied on every
// spawn, branch lists copied on every execution, row maps built for every row
// visited, formula trees walked as trees. Both must agree on every table
// operation and on every result, annotation included.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/span_interpreter.hpp"
#include "core/vm.hpp"
#include "test_bundle.hpp"

namespace vaskel {
namespace {

using formulae::AST;
using formulae::AstPtr;
using formulae::BinaryOperator;
using namespace testing;

namespace pk = procedure_kind;

// ---------------------------------------------------------------------------
// The model.

struct Outcome {
  // Signal means that no matrix row or branch matched inside a backtracking branch and the next
  // branch should be tried. Error means an index that is not in the table. Both carry neither
  // number nor annotation.
  enum class Kind { Value, Undefined, Signal, Error } kind;
  double x = 0;
  std::optional<std::string> annotation;
};

Outcome value(double x) { return {Outcome::Kind::Value, x, std::nullopt}; }
Outcome undefined(std::optional<std::string> a) { return {Outcome::Kind::Undefined, 0, std::move(a)}; }
// Tells apart what a formula can go on computing with from Signal and Error, which must leave the
// formula at once.
bool is_result(const Outcome& o) { return o.kind == Outcome::Kind::Value || o.kind == Outcome::Kind::Undefined; }

using Env = std::map<std::string, double>;
// What a procedure sees of its surroundings: the variables bound so far and the number of
// backtracking branches it runs inside. At level 0 a failed match is an answer; above that it is a
// signal.
struct Frame {
  Env env;
  std::uint8_t level = 0;
};

template <class V>
bool model_in_range(const std::optional<V>& lo, const std::optional<V>& hi, const V& x) {
  // The lower bound is included and the upper one is not, and an absent bound does not limit. For
  // numbers, a NaN fails against any bound that is present but passes when both are absent.
  return (!lo || *lo <= x) && (!hi || x < *hi);
}

bool model_predicate(const TPredicate& p, const TestDemand& d) {
  // One arm per kind of predicate, with the last one standing for Otherwise, so a new kind added
  // without an arm would silently match every demand.
  return std::visit(
      [&](const auto& a) -> bool {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, predicate_kind::Validity<TestTypes>>) {
          return model_in_range(a.lower, a.upper, d.date());
        } else if constexpr (std::is_same_v<A, predicate_kind::Execution<TestTypes>>) {
          return model_in_range(a.lower, a.upper, d.start_date());
        } else if constexpr (std::is_same_v<A, predicate_kind::Quantity>) {
          return model_in_range(a.lower, a.upper, d.quantity());
        } else if constexpr (std::is_same_v<A, predicate_kind::AttributeInRange<TestTypes>>) {
          const TestValue* v = d.attr(TestTypes::attr_key(a.name));
          // A missing attribute fails even when both bounds are absent, so a range without limits
          // still asks for the attribute to be there.
          return v != nullptr && model_in_range(a.lower, a.upper, *v);
        } else if constexpr (std::is_same_v<A, predicate_kind::MatchesAttributes<TestTypes>>) {
          const TestValue* v = d.attr(TestTypes::attr_key(a.name));
          return v != nullptr && *v == a.value;
        } else {
          return true;
        }
      },
      p.alt);
}

bool model_condition(const TCondition& c, const TestDemand& d) {
  namespace ck = condition_kind;
  return std::visit(
      [&](const auto& a) -> bool {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ck::DemandDateInRange<TestTypes>>) {
          // Unlike the predicates, conditions have both bounds present. The range is half-open
          // here too, so equal bounds match nothing.
          return a.start <= d.date() && d.date() < a.end;
        } else if constexpr (std::is_same_v<A, ck::DemandDateIs<TestTypes>>) {
          return d.date() == a.date;
        } else if constexpr (std::is_same_v<A, ck::ExecutionDateInRange<TestTypes>>) {
          return a.start <= d.start_date() && d.start_date() < a.end;
        } else if constexpr (std::is_same_v<A, ck::ExecutionDateIs<TestTypes>>) {
          return d.start_date() == a.date;
        } else if constexpr (std::is_same_v<A, ck::QuantityInRange>) {
          return a.minimum <= d.quantity() && d.quantity() < a.maximum;
        } else if constexpr (std::is_same_v<A, ck::QuantityIs>) {
          // Equality up to a tolerance, as quantities are floating point: 2 matches 2.0000000005,
          // while a difference of 1e-9 or more does not match. A NaN on either side fails.
          return std::fabs(a.quantity - d.quantity()) < 1e-9;
        } else if constexpr (std::is_same_v<A, ck::AttributeInRange<TestTypes>>) {
          const TestValue* v = d.attr(TestTypes::attr_key(a.name));
          return v != nullptr && a.lower <= *v && *v < a.upper;
        } else {
          const TestValue* v = d.attr(TestTypes::attr_key(a.name));
          return v != nullptr && *v == a.value;
        }
      },
      c.alt);
}

// The table grows through add_procedure alone, and entries are not replaced or removed. A
// procedure can name only indexes added before it, itself excluded, so programs have no cycles and
// the recursion in execute ends.
class Model {
 public:
  std::optional<VMError> add_procedure(ProcedureIndex index, const P& p) {
    std::optional<VMError> missing;
    // Returning false ends the walk, so the index reported is the first missing one in the order
    // the sub-procedures are visited.
    for_each_subprocedure(p, [&](ProcedureIndex i) {
      if (table_.count(i) != 0) return true;
      missing = VMError{VMError::Kind::MissingProcedure, i};
      return false;
    });
    if (missing) return missing;
    // Checked after the missing sub-procedures: a procedure that has both faults reports the
    // missing index, and the VM must choose the same one since the errors are compared.
    if (table_.count(index) != 0) return VMError{VMError::Kind::DuplicatedProcedure, index};
    table_.emplace(index, p);
    return std::nullopt;
  }

  // Runs the entry in an empty frame at level 0 and turns an Error into the undefined answer that
  // callers see.
  Outcome execute(const TestDemand& d, ProcedureIndex entry) const {
    Outcome r = execute_in_frame(Frame{}, d, entry);
    if (r.kind == Outcome::Kind::Error) return undefined("An error occurred");
    // Not expected to happen: at level 0 a matrix without a matching row and a backtracking branch
    // without a match both answer undefined. A signal here would mean that the model itself is
    // broken.
    if (r.kind == Outcome::Kind::Signal) throw InternalFailure("signal at the top");
    return r;
  }

 private:
  Outcome execute_in_frame(const Frame& f, const TestDemand& d, ProcedureIndex index) const {
    const auto it = table_.find(index);
    if (it == table_.end()) return {Outcome::Kind::Error, 0, std::nullopt};
    // The type of the stored procedure picks the run overload, and each overload calls back into
    // execute_in_frame for the procedures it names.
    return std::visit([&](const auto& a) { return run(a, f, d); }, it->second.alt);
  }

  Outcome run(const pk::ReturnConstant& a, const Frame&, const TestDemand&) const { return value(a.value); }
  Outcome run(const pk::ReturnUndefined& a, const Frame&, const TestDemand&) const { return undefined(a.annotation); }
  // Two different ways to be undefined: the demand lacks the attribute, or it has a value with no
  // number view, such as a text.
  Outcome run(const pk::GetAttribute& a, const Frame&, const TestDemand& d) const {
    const TestValue* v = d.attr(TestTypes::attr_key(a.name));
    if (v == nullptr) return undefined("Missing attribute " + a.name);
    const auto x = to_f64(*v);
    if (!x) return undefined("Attribute " + a.name + " had the wrong type");
    return value(*x);
  }
  Outcome run(const pk::GetVariable& a, const Frame& f, const TestDemand&) const {
    const auto it = f.env.find(a.name);
    // An unbound variable falls back to the procedure's own default. A variable inside a formula
    // has no default and becomes undefined instead.
    return value(it != f.env.end() ? it->second : a.default_value);
  }
  template <class F>
  Outcome map_value(ProcedureIndex i, const Frame& f, const TestDemand& d, F op) const {
    // Only a value is changed. An undefined result keeps its annotation, and Signal and Error pass
    // through for the caller to handle.
    Outcome r = execute_in_frame(f, d, i);
    if (r.kind == Outcome::Kind::Value) r.x = op(r.x);
    return r;
  }
  Outcome run(const pk::Round& a, const Frame& f, const TestDemand& d) const {
    return map_value(a.index, f, d, [&](double x) { return a.method.round(x, a.digits); });
  }
  Outcome run(const pk::Ceil& a, const Frame& f, const TestDemand& d) const {
    return map_value(a.index, f, d, [](double x) { return std::ceil(x); });
  }
  Outcome run(const pk::Floor& a, const Frame& f, const TestDemand& d) const {
    return map_value(a.index, f, d, [](double x) { return std::floor(x); });
  }
  static Env to_map(const Environment& e) {
    Env m;
    // When the environment names a variable twice the later entry wins, and the generator does
    // produce such repeats.
    for (const auto& [k, v] : e) m[k] = v;
    return m;
  }
  // The given variables replace those of the frame. The level is carried over, since binding
  // variables does not enter a backtracking branch.
  static Frame spawn_with_variables(const Frame& f, const Env& vars) {
    Frame n{f.env, f.level};
    for (const auto& [k, v] : vars) n.env[k] = v;
    return n;
  }
  // The mirror of spawn_with_variables: the frame's own values are written last and win. A frame
  // with x = 1 given the defaults x = 2 and y = 3 ends with x = 1 and y = 3.
  static Frame spawn_with_defaults(const Frame& f, const Env& defaults) {
    Frame n{defaults, f.level};
    for (const auto& [k, v] : f.env) n.env[k] = v;
    return n;
  }
  Outcome run(const pk::SetEnv& a, const Frame& f, const TestDemand& d) const {
    return execute_in_frame(spawn_with_variables(f, to_map(a.environment)), d, a.index);
  }
  Outcome run(const pk::SetFallback& a, const Frame& f, const TestDemand& d) const {
    return execute_in_frame(spawn_with_defaults(f, to_map(a.environment)), d, a.index);
  }
  Outcome run(const pk::Identity& a, const Frame& f, const TestDemand& d) const {
    return execute_in_frame(f, d, a.index);
  }
  // Commits to the first branch whose predicate holds. Whatever that branch gives is the answer, a
  // signal included; later branches are not tried.
  Outcome run(const pk::MatchBranch<TestTypes>& a, const Frame& f, const TestDemand& d) const {
    const Branches<TestTypes> branches = a.branches;  // the copy the description makes
    for (const auto& [pred, index] : branches)
      if (model_predicate(pred, d)) return execute_in_frame(f, d, index);
    return undefined("No branch matched");
  }
  Outcome run(const pk::MatchBacktrackingBranch<TestTypes>& a, const Frame& f, const TestDemand& d) const {
    // The level is a uint8_t, so one more step from 255 would wrap to 0 and make nested matrices
    // answer as if no backtracking surrounded them.
    if (f.level == 255) throw InternalFailure("level");
    // The branches run one level deeper, which is what makes a matrix below them signal when no
    // row matches. The variables are unchanged.
    const Frame inner{f.env, static_cast<std::uint8_t>(f.level + 1)};
    const Branches<TestTypes> branches = a.branches;
    for (const auto& [pred, index] : branches) {
      if (!model_predicate(pred, d)) continue;
      Outcome r = execute_in_frame(inner, d, index);
      // Only a signal moves on to the next branch. An undefined result is an answer and ends the
      // search just as a value does.
      if (r.kind != Outcome::Kind::Signal) return r;
    }
    // inner.level is one more than this procedure's own level, so above 1 there is an outer
    // backtracking branch to signal to. The outermost one has nobody to tell and answers
    // undefined.
    if (inner.level > 1) return {Outcome::Kind::Signal, 0, std::nullopt};
    return undefined("No matching branch");
  }
  Outcome run(const pk::Formula& a, const Frame& f, const TestDemand& d) const {
    return eval_ast(*a.formula.ast, f, d, a.subprocedures);
  }
  // Rows are tried from the top, and the first one whose conditions all hold gives the result. A
  // row without conditions matches any demand, so rows after it are not reached.
  Outcome run(const pk::Matrix<TestTypes>& a, const Frame& f, const TestDemand& d) const {
    for (std::size_t i = 0; i < a.table.size(); ++i) {
      const TRow row = a.table.row(i);
      // Gathered from the whole row before its result is worked out, so the place of a cell among
      // the others does not matter, except that the later of two cells of one kind with the same
      // name wins.
      Env vars, defaults;
      for (const TCell& c : row.cells) {
        if (const auto* v = std::get_if<cell_kind::Variable>(&c.alt)) vars[v->name] = v->value;
        if (const auto* v = std::get_if<cell_kind::Default>(&c.alt)) defaults[v->name] = v->value;
      }
      bool holds = true;
      for (const TCell& c : row.cells) {
        const auto* cond = std::get_if<cell_kind::Condition<TestTypes>>(&c.alt);
        if (cond != nullptr && !model_condition(cond->condition, d)) {
          holds = false;
          break;
        }
      }
      if (!holds) continue;
      if (const double* x = std::get_if<double>(&row.result)) return value(*x);
      // The order sets who wins: the row's variables replace the frame's, then the defaults fill
      // only names still unbound. With x = 1 in the frame, a Variable x = 2 and a Default x = 3
      // give 2; without the Variable cell, x stays 1.
      const Frame rf = spawn_with_defaults(spawn_with_variables(f, vars), defaults);
      // The empty list of sub-procedures makes any sub-step in a row's formula an undefined
      // IndexError.
      return eval_ast(*std::get<formulae::Formula>(row.result).ast, rf, d, {});
    }
    // Inside a backtracking branch the failed match lets that branch try its next choice; outside
    // one it is the final answer.
    if (f.level > 0) return {Outcome::Kind::Signal, 0, std::nullopt};
    return undefined("Not matched row in matrix");
  }

  Outcome eval_ast(const AST& n, const Frame& f, const TestDemand& d, const std::vector<ProcedureIndex>& subs) const {
    switch (n.kind) {
      case AST::Kind::Variable: {
        const auto it = f.env.find(TestTypes::resolve_variable_name(n.name));
        if (it == f.env.end()) return undefined("Varible " + n.name + " is missing");
        return value(it->second);
      }
      case AST::Kind::Substep: {
        // Sub-steps are numbered from 1. The subtraction is unsigned, so step 0 wraps to the
        // largest value and fails the bounds check below like any other step out of range.
        const std::uint64_t i = n.step - 1;
        if (i < subs.size()) return execute_in_frame(f, d, subs[i]);
        return undefined("IndexError " + std::to_string(n.step));
      }
      case AST::Kind::LiteralNumber:
        return value(n.number);
      case AST::Kind::BinaryOperation: {
        Outcome l = eval_ast(*n.left, f, d, subs);
        // A signal or error on the left leaves before the right side runs.
        if (!is_result(l)) return l;
        // Runs even when the left side is undefined, because the right side may still signal or
        // fail and that takes precedence over an undefined value.
        Outcome r = eval_ast(*n.right, f, d, subs);
        if (!is_result(r)) return r;
        // With both sides undefined the left annotation is the one that survives, so the two tests
        // must stay in this order.
        if (l.kind == Outcome::Kind::Undefined) return l;
        if (r.kind == Outcome::Kind::Undefined) return r;
        switch (n.op) {
          case BinaryOperator::Add:
            return value(l.x + r.x);
          case BinaryOperator::Sub:
            return value(l.x - r.x);
          case BinaryOperator::Mult:
            return value(l.x * r.x);
          // Plain floating-point division: 1 / 0 gives infinity and 0 / 0 gives NaN, and both are
          // values, not undefined.
          case BinaryOperator::Div:
            return value(l.x / r.x);
        }
        return l;
      }
      case AST::Kind::Negation: {
        // A negation keeps its one operand in left.
        Outcome r = eval_ast(*n.left, f, d, subs);
        if (r.kind == Outcome::Kind::Value) r.x = -r.x;
        return r;
      }
    }
    return undefined(std::nullopt);
  }

  std::map<ProcedureIndex, P> table_;
};

// ---------------------------------------------------------------------------
// Random programs and demands, from a small vocabulary so that names,
// attributes and ranges collide often.

class Generator {
 public:
  // A seed fixes the whole stream of draws, so a failing seed printed by a test can be run again.
  // The standard leaves the distribution algorithms to the library, so another standard library
  // may build another program from it.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  double number() {
    static constexpr double kNumbers[] = {0, 1, 2, 2.5, -1, 3, 10, 0.125, 1e-9, 2.675};
    // A few NaNs are mixed in because they fail comparisons and spread through arithmetic, where
    // two evaluators easily part ways.
    if (chance(0.03)) return std::numeric_limits<double>::quiet_NaN();
    // The bound must equal the length of kNumbers, or entries go unused or the read runs past the
    // end.
    return kNumbers[pick(10)];
  }
  std::string variable() { return std::string(1, "xyzw"[pick(4)]); }
  std::string attribute() { return std::string(1, "abc"[pick(3)]); }
  // Six dates in all, so that exact matches, shared bounds and empty ranges turn up often.
  std::int64_t date() { return pick(6); }
  TestValue custom() {
    // Texts make up about a third of the attribute values and have no number view, which reaches
    // the wrong-type answer and comparisons between kinds.
    if (chance(0.3)) return TestValue::text(std::string(1, "pq"[pick(2)]));
    return TestValue::num(number());
  }
  template <class V, class G>
  std::optional<V> maybe(G g) {
    // A missing bound is drawn apart from the other one, and nothing orders the two, so
    // open-ended, reversed and empty ranges all occur.
    if (chance(0.3)) return std::nullopt;
    return g();
  }

  TPredicate predicate() {
    switch (pick(6)) {
      case 0:
        return TPredicate::Validity(maybe<std::int64_t>([&] { return date(); }), maybe<std::int64_t>([&] { return date(); }));
      case 1:
        return TPredicate::Execution(maybe<std::int64_t>([&] { return date(); }), maybe<std::int64_t>([&] { return date(); }));
      case 2:
        return TPredicate::Quantity(maybe<double>([&] { return number(); }), maybe<double>([&] { return number(); }));
      case 3:
        return TPredicate::AttributeInRange(attribute(), maybe<TestValue>([&] { return custom(); }),
                                            maybe<TestValue>([&] { return custom(); }));
      case 4:
        return TPredicate::MatchesAttributes(attribute(), custom());
      default:
        return TPredicate::Otherwise();
    }
  }

  TCondition condition() {
    switch (pick(8)) {
      case 0:
        return TCondition::DemandDateInRange(date(), date());
      case 1:
        return TCondition::DemandDateIs(date());
      case 2:
        return TCondition::ExecutionDateInRange(date(), date());
      case 3:
        return TCondition::ExecutionDateIs(date());
      case 4:
        return TCondition::QuantityInRange(number(), number());
      case 5:
        // The shift of 5e-10 lies within the model's tolerance of 1e-9, so a shifted quantity must
        // still match the unshifted number in a demand. An evaluator that compared exactly would
        // be caught here.
        return TCondition::QuantityIs(number() + (chance(0.3) ? 5e-10 : 0));
      case 6:
        return TCondition::AttributeInRange(attribute(), custom(), custom());
      default:
        return TCondition::AttributeIs(attribute(), custom());
    }
  }

  AstPtr tree(int depth, std::size_t n_subs) {
    // At depth 0 only the three leaf kinds can be drawn, which bounds the tree.
    const int kind = depth <= 0 ? pick(3) : pick(5);
    switch (kind) {
      case 0:
        return AST::new_var(variable());
      case 1:
        // Draws from 1 to n_subs + 2, so two of the possible steps lie past the end and lead to
        // the IndexError answer. With three sub-procedures, steps 4 and 5 are out of range.
        return AST::new_substep(static_cast<std::uint64_t>(pick(static_cast<int>(n_subs) + 2)) + 1);
      case 2:
        return AST::new_literal(number());
      case 3:
        // The draw covers the four operators through their underlying values 0 to 3.
        return AST::new_binary(static_cast<BinaryOperator>(pick(4)), tree(depth - 1, n_subs), tree(depth - 1, n_subs));
      default:
        return AST::negate(tree(depth - 1, n_subs));
    }
  }
  formulae::Formula formula(std::size_t n_subs) { return formulae::Formula("random", tree(3, n_subs)); }

  Environment environment() {
    Environment e;
    // Up to three entries from four names, so the same name can appear twice and test which entry
    // wins.
    for (int i = pick(4); i > 0; --i) e.emplace_back(variable(), number());
    return e;
  }

  TRow row() {
    TRow r;
    for (int i = pick(5); i > 0; --i) {
      switch (pick(3)) {
        case 0:
          r.cells.push_back(TCell::Condition(condition()));
          break;
        case 1:
          r.cells.push_back(TCell::Variable(variable(), number()));
          break;
        default:
          r.cells.push_back(TCell::Default(variable(), number()));
          break;
      }
    }
    // Formulas in rows are made for zero sub-procedures, so any sub-step they contain is out of
    // range.
    if (chance(0.6))
      r.result = formula(0);
    else
      r.result = number();
    return r;
  }

  // A procedure naming only indexes from `known` (or, rarely, one not in
  // the table). `cost` bounds how much work executing a named index takes, so
  // that programs which name procedures several times stay small.
  P procedure(const std::vector<ProcedureIndex>& known, const std::map<ProcedureIndex, double>& cost,
              double* my_cost) {
    const auto sub = [&]() -> ProcedureIndex {
      // Indexes from 1000 up are not in the table, because random_program draws its own below 80.
      // They make add_procedure refuse the procedure as missing one.
      if (known.empty() || chance(0.02)) return 1000 + static_cast<ProcedureIndex>(pick(3));
      return known[static_cast<std::size_t>(pick(static_cast<int>(known.size())))];
    };
    const auto cost_of = [&](ProcedureIndex i) {
      const auto it = cost.find(i);
      // An unknown index costs nothing, as a procedure that names one is refused and does not run.
      return it == cost.end() ? 0.0 : it->second;
    };
    *my_cost = 1;
    // With nothing to refer to, the draw is held to the four kinds that name no other procedure.
    const int kind = known.empty() ? pick(4) : pick(14);
    switch (kind) {
      case 0:
        return P::ReturnConstant(number());
      case 1:
        return P::ReturnUndefined(chance(0.5) ? std::optional<std::string>("why " + variable()) : std::nullopt);
      case 2:
        return P::GetAttribute(attribute());
      case 3:
        return P::GetVariable(variable(), number());
      case 4: {
        const ProcedureIndex s = sub();
        *my_cost += cost_of(s);
        return P::Round(static_cast<std::uint8_t>(pick(4)), static_cast<RoundingMethod::Value>(pick(3)), s);
      }
      case 5:
      case 6:
      case 12: {
        const ProcedureIndex s = sub();
        *my_cost += cost_of(s);
        return kind == 5 ? P::Ceil(s) : kind == 6 ? P::Floor(s) : P::Identity(s);
      }
      case 7:
      case 8: {
        const ProcedureIndex s = sub();
        *my_cost += cost_of(s);
        return kind == 7 ? P::SetEnv(environment(), s) : P::SetFallback(environment(), s);
      }
      case 9:
      case 10: {
        Branches<TestTypes> b;
        // Branch lists may be empty, which leads straight to the no-match answer.
        for (int i = pick(4); i > 0; --i) {
          const ProcedureIndex s = sub();
          *my_cost += cost_of(s);
          b.emplace_back(predicate(), s);
        }
        return kind == 9 ? P::MatchBranch(std::move(b)) : P::MatchBacktrackingBranch(std::move(b));
      }
      case 11: {
        std::vector<ProcedureIndex> subs;
        for (int i = pick(4); i > 0; --i) subs.push_back(sub());
        // A tree of depth 3 names at most 8 sub-steps.
        for (ProcedureIndex s : subs) *my_cost += 8 * cost_of(s);
        // Passing the number of sub-procedures lets the tree aim most of its sub-steps at ones
        // that exist.
        return P::Formula(formula(subs.size()), std::move(subs));
      }
      default: {
        std::vector<TRow> rows;
        for (int i = pick(4); i > 0; --i) rows.push_back(row());
        return P::Matrix(std::move(rows));
      }
    }
  }

  TestDemand demand() {
    TestDemand d;
    d.date_ = date();
    d.start_date_ = date();
    // The same small shift as in the quantity conditions, here on the demand's side.
    d.quantity_ = number() + (chance(0.2) ? 5e-10 : 0);
    for (const char* name : {"a", "b", "c"})
      if (chance(0.6)) d.with(name, custom());
    return d;
  }

 private:
  std::mt19937_64 rng_;
};

std::string describe(const Outcome& o) {
  if (o.kind == Outcome::Kind::Value)
    return std::isnan(o.x) ? "value nan" : "value " + std::to_string(std::bit_cast<std::uint64_t>(o.x));
  return o.annotation ? "undefined: " + *o.annotation : "undefined";
}
// Must write the same format as the overload for Outcome, since the tests compare the two texts.
std::string describe(const ProcessResult& r) {
  if (r.is_value())
    return std::isnan(r.number()) ? "value nan" : "value " + std::to_string(std::bit_cast<std::uint64_t>(r.number()));
  const auto a = r.annotation();
  return a ? "undefined: " + *a : "undefined";
}

// Builds a random program of kProcedures procedures through `add(index,
// procedure)`, which answers whether it was taken; the indexes taken, in
// order. A procedure too costly to price is replaced by a constant.
constexpr int kProcedures = 40;
// The generator is handed the indexes taken so far and their costs, so later procedures build on
// earlier ones. The callback also gets the position i, which is not the index.
template <class Add>
std::vector<ProcedureIndex> random_program(Generator& g, Add&& add) {
  constexpr double kMaxCost = 5000;
  std::vector<ProcedureIndex> known;
  std::map<ProcedureIndex, double> cost;
  for (int i = 0; i < kProcedures; ++i) {
    double c = 0;
    P p = g.procedure(known, cost, &c);
    // Costs multiply along a chain of formulas: three sub-procedures of cost 100 make one of 1 + 3
    // * 8 * 100 = 2401, and one more such level passes the limit. Resetting c keeps the recorded
    // cost true to the constant put in its place.
    if (c > kMaxCost) p = P::ReturnConstant(1), c = 1;
    // Mostly fresh indexes, sometimes a taken one.
    const auto index = static_cast<ProcedureIndex>(g.pick(kProcedures * 2));
    // A refused procedure must stay out of known, or later ones would name an index that is not
    // there or be priced by the wrong cost.
    if (add(index, p, i)) {
      known.push_back(index);
      cost[index] = c;
    }
  }
  return known;
}

TEST(VMModelTest, AgreesWithTheModelOnRandomPrograms) {
  constexpr int kPrograms = 400;
  constexpr int kDemands = 12;
  for (int seed = 0; seed < kPrograms; ++seed) {
    Generator g(static_cast<std::uint64_t>(seed));
    Model model;
    VM<TestTypes> vm;
    const std::vector<ProcedureIndex> known = random_program(g, [&](ProcedureIndex index, const P& p, int i) {
      const std::optional<VMError> expected = model.add_procedure(index, p);
      // Refusals are compared as well as acceptances, with their kind and index, so both sides
      // must check in the same order.
      EXPECT_EQ(vm.add_procedure(index, p), expected) << "seed " << seed << " procedure " << i;
      return !expected;
    });
    // An EXPECT inside the callback does not stop the test. Once the two tables differ, comparing
    // results would only repeat the first failure.
    if (HasFailure()) return;
    // A copy must behave as the original.
    const VM<TestTypes> copy = vm;
    for (int j = 0; j < kDemands; ++j) {
      const TestDemand d = g.demand();
      for (ProcedureIndex entry : known) {
        const std::string want = describe(model.execute(d, entry));
        ASSERT_EQ(describe(vm.execute(d, entry)), want) << "seed " << seed << " entry " << entry << " demand " << j;
        ASSERT_EQ(describe(copy.execute(d, entry)), want) << "seed " << seed << " entry " << entry;
      }
    }
    // 5000 lies above all indexes drawn, so this takes the path of an entry that is not in the
    // table.
    ASSERT_EQ(describe(vm.execute(TestDemand{}, 5000)), "undefined: An error occurred");
  }
}


// A demand by reference: the demands of a span share their attribute
// values, as a table's rows share its dictionary's entries.
struct SharedDemand {
  // Not owned: the demand must outlive this object, and the vector holding it must not grow once
  // the pointer has been taken.
  const TestDemand* d;
  std::int64_t date() const { return d->date(); }
  double quantity() const { return d->quantity(); }
  std::int64_t start_date() const { return d->start_date(); }
  const TestValue* attr(std::uint32_t key) const { return d->attr(key); }
};

// The span evaluator against the row-by-row interpreter on random programs:
// each demand's answer the same, bit for bit, except those it leaves aside
// for the interpreter, which must be few. Half the programs index every
// matrix (probed for the span's selection), and each span is priced twice:
// from its demands, and from columns (every attribute the program reads,
// with number views for some spans, and the fields) with demands that hold
// nothing, as a table's rows are handed over.
TEST(VMModelTest, SpanEvaluatorAgreesWithTheInterpreter) {
  using Span = detail::SpanProcess<TestTypes, SharedDemand>;
  using Column = detail::SpanColumn<TestTypes>;
  constexpr int kPrograms = 120;
  constexpr int kDistinct = 16;
  constexpr std::uint32_t kDemands = 300;
  // The arena and the tables are shared by all the runs below, so state left over from one run
  // would spoil a later one and be seen.
  detail::SpanArena arena;
  auto tables = std::make_unique<Span::Tables>();
  std::vector<double> values(kDemands);
  std::vector<detail::RowState> states(kDemands);
  const TestDemand empty;
  // These stand in for the span when it is priced from columns. An evaluator that read a demand
  // instead of its column would find the attributes missing and give another answer.
  const std::vector<SharedDemand> bare(kDemands, SharedDemand{&empty});
  std::size_t priced = 0, aside = 0, indexed = 0;
  for (int seed = 0; seed < kPrograms; ++seed) {
    Generator g(static_cast<std::uint64_t>(seed) + 7000);
    VM<TestTypes> vm;
    // Odd seeds lower the threshold to one row, so that even the tiny random matrices are indexed;
    // even seeds keep the default.
    if (seed % 2 == 1) vm.set_matrix_index_min_rows(1);
    const std::vector<ProcedureIndex> known =
        random_program(g, [&](ProcedureIndex index, const P& p, int) { return !vm.add_procedure(index, p); });
    indexed += vm.compiled().matrix_indexes.size();
    std::vector<TestDemand> distinct;
    for (int j = 0; j < kDistinct; ++j) distinct.push_back(g.demand());
    std::vector<SharedDemand> span;
    // Three hundred demands drawn from sixteen distinct ones give large groups of equal rows. The
    // pointers stay valid because distinct is already complete.
    for (std::uint32_t j = 0; j < kDemands; ++j) span.push_back({&distinct[g.pick(kDistinct)]});
    // The span as columns.
    std::vector<std::uint32_t> keys(vm.compiled().operands.keys.begin(), vm.compiled().operands.keys.end());
    // Keys are gathered from the operands and from the attribute reads, then sorted and made
    // unique so that each attribute gets one column.
    for (const auto& a : vm.compiled().attributes) keys.push_back(a.key);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // Some spans hand over their attributes as a dictionary's entries, as a
    // table's dictionary-encoded column: each distinct demand's value once.
    const bool dictionary = seed % 8 >= 5;
    std::vector<std::vector<TestValue>> entries(keys.size());
    std::vector<std::vector<const TestValue*>> cells(keys.size());
    std::vector<std::vector<double>> numbers(keys.size());
    std::vector<std::vector<std::uint8_t>> has_number(keys.size());
    std::vector<Column> columns;
    for (std::size_t c = 0; c < keys.size(); ++c) {
      entries[c].reserve(kDistinct);
      // An absent attribute still takes a place, filled with a default value, so that entry j
      // belongs to distinct demand j. Its cell below stays null, and that is what marks it as
      // missing.
      for (const TestDemand& d : distinct) entries[c].push_back(d.attr(keys[c]) != nullptr ? *d.attr(keys[c]) : TestValue{});
      for (const SharedDemand& d : span) {
        const auto j = static_cast<std::size_t>(d.d - distinct.data());
        // A null cell means that the demand lacks the attribute. With a dictionary, cells point
        // into the shared entries; otherwise they point at the demand's own value.
        cells[c].push_back(d.attr(keys[c]) == nullptr ? nullptr : dictionary ? &entries[c][j] : d.attr(keys[c]));
        const std::optional<double> x = cells[c].back() != nullptr ? to_f64(*cells[c].back()) : std::nullopt;
        // The 0.0 is a filler for rows without a number; has_number tells it from a real zero.
        numbers[c].push_back(x.value_or(0.0));
        has_number[c].push_back(x ? 1 : 0);
      }
      // The column borrows its arrays. The outer vectors were given their full size before the
      // loop and this column's cells are filled, so the pointers hold for the whole program.
      columns.push_back(Column{keys[c], cells[c].data()});
      if (dictionary) {
        columns.back().entries = entries[c].data();
        columns.back().n_entries = entries[c].size();
      }
      // Together with the dictionary choice this gives all four mixes: seeds 0, 1 and 4 of each
      // eight have number views alone, 5 has both, 6 and 7 a dictionary alone, and 2 and 3
      // neither.
      if (seed % 4 < 2) {
        columns.back().number = numbers[c].data();
        columns.back().has_number = has_number[c].data();
      }
    }
    std::vector<std::int64_t> dates, starts;
    std::vector<double> quantities;
    for (const SharedDemand& d : span) {
      dates.push_back(d.date());
      starts.push_back(d.start_date());
      quantities.push_back(d.quantity());
    }
    const detail::SpanFields<TestTypes> fields{dates.data(), starts.data(), quantities.data()};
    for (ProcedureIndex entry : known) {
      // Spans of every length up to the whole, one after the other.
      const auto n = static_cast<std::uint32_t>(1 + g.pick(kDemands));
      for (const bool by_columns : {false, true}) {
        Span run(vm.compiled(), arena, *tables, ThreadStack{}.limit());
        if (by_columns)
          run.run(vm.entry_point(entry)->position, bare.data(), n, values.data(), states.data(), columns.data(),
                  columns.size(), 0, fields);
        else
          run.run(vm.entry_point(entry)->position, span.data(), n, values.data(), states.data());
        for (std::uint32_t j = 0; j < n; ++j) {
          const ProcessResult want = vm.execute(*span[j].d, entry);
          switch (states[j]) {
            case detail::RowState::Value:
              // Values must agree to the bit. For undefined rows only the fact of being undefined
              // is compared, as the span reports no annotation here.
              ASSERT_EQ(describe(want), describe(ProcessResult::value(values[j])))
                  << "seed " << seed << " entry " << entry << " demand " << j << " columns " << by_columns;
              ++priced;
              break;
            case detail::RowState::Undefined:
              ASSERT_FALSE(want.is_value())
                  << "seed " << seed << " entry " << entry << " demand " << j << " columns " << by_columns;
              ++priced;
              break;
            default:
              // Rows left aside are not checked, just counted, so that the final bound can catch
              // an evaluator that avoids the work.
              ++aside;
          }
        }
      }
    }
  }
  // Guards the test itself: without an indexed matrix, half of its purpose would pass unexercised.
  EXPECT_GT(indexed, 0u);
  // Fewer than one row may be left aside for every fifty that are priced.
  EXPECT_LT(aside * 50, priced) << aside << " left aside, " << priced << " priced";
}


// The row behind each answer, three ways on random programs (backtracking
// past matrices included): the interpreter's ChosenRowTracer, the trace of
// an explanation read by the rule (the last matrix step with a row, in the
// order steps start, outside every step that signalled), and the span
// evaluator that records rows. Half the programs index every matrix.
TEST(VMModelTest, ChosenRowsAgreeWithTheTraceAndTheSpans) {
  using ChosenSpan = detail::SpanProcess<TestTypes, SharedDemand, true>;
  constexpr std::uint32_t kNone = ChosenSpan::kNoChosenRow;
  constexpr std::uint32_t kDemands = 200;
  detail::SpanArena arena;
  auto tables = std::make_unique<ChosenSpan::Tables>();
  std::vector<double> values(kDemands);
  std::vector<detail::RowState> states(kDemands);
  std::vector<std::uint32_t> chosen(kDemands);
  std::size_t with_row = 0;
  for (int seed = 0; seed < 120; ++seed) {
    Generator g(static_cast<std::uint64_t>(seed) + 9100);
    VM<TestTypes> vm;
    if (seed % 2 == 1) vm.set_matrix_index_min_rows(1);
    const std::vector<ProcedureIndex> known =
        random_program(g, [&](ProcedureIndex index, const P& p, int) { return !vm.add_procedure(index, p); });
    const detail::CompiledProgram<TestTypes>& program = vm.compiled();
    std::vector<TestDemand> distinct;
    for (int j = 0; j < 12; ++j) distinct.push_back(g.demand());
    std::vector<SharedDemand> span;
    for (std::uint32_t j = 0; j < kDemands; ++j) span.push_back({&distinct[g.pick(12)]});
    for (ProcedureIndex entry : known) {
      const EntryPoint ep = *vm.entry_point(entry);
      // Cleared before each entry, so a row recorded for the previous entry cannot pass as this
      // one's.
      std::fill(chosen.begin(), chosen.end(), kNone);
      ChosenSpan(program, arena, *tables, ThreadStack{}.limit())
          .run(ep.position, span.data(), kDemands, values.data(), states.data(), nullptr, 0, 0, {}, chosen.data());
      for (std::uint32_t j = 0; j < kDemands; ++j) {
        const auto [r, row] = vm.execute_chosen(*span[j].d, ep, ThreadStack{});
        // The trace, read by the rule.
        const Trace trace = vm.explain(*span[j].d, entry, std::size_t{1} << 20).second;
        std::vector<bool> off(trace.steps.size());
        const detail::Row* want = nullptr;
        for (std::size_t i = 0; i < trace.steps.size(); ++i) {
          const TraceStep& st = trace.steps[i];
          // A step is off when it signalled or when its parent is off. Parents start before their
          // children, so the parent's flag is already set and one pass carries it down to any
          // depth.
          off[i] = detail::ResultAccess::is_signal(st.result) || (st.parent != TraceStep::kNone && off[st.parent]);
          // Later steps overwrite earlier ones, which leaves the last row that counts. A step's
          // row is relative to its matrix, and the node's b is where that matrix begins in the
          // program's rows.
          if (st.row != TraceStep::kNone && !off[i]) want = program.rows.data() + program.nodes[st.node].b + st.row;
        }
        ASSERT_EQ(row, want) << "seed " << seed << " entry " << entry << " demand " << j;
        // The interpreter and the trace must agree on the row even for undefined answers; the
        // comparison with the span is made for values only.
        if (!r.is_value()) continue;
        with_row += row != nullptr;
        if (states[j] == detail::RowState::Value) {
          // The span records a row as its position in the program's rows and the interpreter as a
          // pointer, so the pointer is turned into an offset first.
          ASSERT_EQ(chosen[j], row == nullptr ? kNone : static_cast<std::uint32_t>(row - program.rows.data()))
              << "seed " << seed << " entry " << entry << " demand " << j;
        }
      }
    }
  }
  EXPECT_GT(with_row, 0u);

  // A row chosen inside a branch that then backtracks does not count: #3
  // chooses #1's row, then #2 has none and signals; the answer is #4's.
  VM<TestTypes> vm;
  // Only a demand with a = 1 meets this condition. With it, procedure 3 gives 2 * 3 = 6 and the
  // last row chosen is that of procedure 2.
  const auto a_is_1 = TCell::Condition(TCondition::AttributeIs("a", TestValue::num(1)));
  // A row without cells matches any demand, so a row is chosen before the second factor gets the
  // chance to signal.
  ASSERT_FALSE(vm.add_procedure(1, P::Matrix({TRow{{}, 2.0}})));
  ASSERT_FALSE(vm.add_procedure(2, P::Matrix({TRow{{a_is_1}, 3.0}})));
  ASSERT_FALSE(vm.add_procedure(3, P::Formula(formula("#1 * #2"), {1, 2})));
  ASSERT_FALSE(vm.add_procedure(4, P::ReturnConstant(5.0)));
  ASSERT_FALSE(vm.add_procedure(
      5, P::MatchBacktrackingBranch({{TPredicate::Otherwise(), 3}, {TPredicate::Otherwise(), 4}})));
  TestDemand with_a, without_a;
  with_a.with("a", TestValue::num(1));
  // Both demands go through one span, so the first keeps its chosen row while the second
  // backtracks and must lose the one it had picked up.
  const std::vector<SharedDemand> two{{&with_a}, {&without_a}};
  const EntryPoint ep = *vm.entry_point(5);
  std::fill(chosen.begin(), chosen.end(), kNone);
  ChosenSpan(vm.compiled(), arena, *tables, ThreadStack{}.limit())
      .run(ep.position, two.data(), 2, values.data(), states.data(), nullptr, 0, 0, {}, chosen.data());
  // Procedure 2 has a single row, so the start of its rows is the row itself.
  const detail::Row* row_of_2 = vm.compiled().rows.data() + vm.compiled().nodes[vm.entry_point(2)->position].b;
  EXPECT_EQ(vm.execute_chosen(with_a, ep, ThreadStack{}).second, row_of_2);
  EXPECT_EQ(vm.execute_chosen(without_a, ep, ThreadStack{}).second, nullptr);
  EXPECT_EQ(vm.execute(without_a, 5).number(), 5.0);
  EXPECT_EQ(values[1], 5.0);
  EXPECT_EQ(chosen[0], static_cast<std::uint32_t>(row_of_2 - vm.compiled().rows.data()));
  EXPECT_EQ(chosen[1], kNone);
}

// A matrix that groups its demands by one attribute while the scans of its
// groups test many others: each group keeps its own value.
TEST(VMModelTest, SpanMatrixGroupsKeepTheirValuesWhileOthersAreTested) {
  using Span = detail::SpanProcess<TestTypes, SharedDemand>;
  const auto is = [](const char* name, double x) {
    return TCell::Condition(TCondition::AttributeIs(name, TestValue::num(x)));
  };
  const char* const others[] = {"a1", "a2", "a3", "a4", "a5", "a6"};
  // The first row tests k and then six more attributes, so scanning the group with k = 1 touches
  // many others while the remaining groups wait for their turn.
  std::vector<TCell> first{is("k", 1)};
  for (const char* name : others) first.push_back(is(name, 1));
  VM<TestTypes> vm;
  // The third row tests a6 again, after the first group has already tested it, and needs the value
  // 2 that only the third demand holds.
  ASSERT_FALSE(vm.add_procedure(1, P::Matrix({TRow{first, 10.0}, TRow{{is("k", 2)}, 20.0},
                                               TRow{{is("k", 3), is("a6", 2)}, 30.0}})));
  std::vector<TestDemand> distinct(3);
  for (int k = 0; k < 3; ++k) {
    distinct[k].with("k", TestValue::num(k + 1));
    // Only the demand with k = 3 has 2 in the other attributes. Demand 0 thus meets the first row
    // for 10, demand 1 the second for 20 and demand 2 the third for 30.
    for (const char* name : others) distinct[k].with(name, TestValue::num(k == 2 ? 2 : 1));
  }
  std::vector<SharedDemand> span;
  // The three demands alternate, so the members of a group are spread over the span and not next
  // to each other.
  for (int j = 0; j < 60; ++j) span.push_back({&distinct[j % 3]});
  detail::SpanArena arena;
  auto tables = std::make_unique<Span::Tables>();
  double values[60];
  detail::RowState states[60];
  Span(vm.compiled(), arena, *tables, ThreadStack{}.limit())
      .run(vm.entry_point(1)->position, span.data(), 60, values, states);
  for (int j = 0; j < 60; ++j) {
    ASSERT_EQ(states[j], detail::RowState::Value) << j;
    EXPECT_EQ(values[j], 10.0 * (j % 3 + 1)) << j;
  }
}

}  // namespace
}  // namespace vaskel
