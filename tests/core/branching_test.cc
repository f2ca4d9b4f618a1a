// Predicates, plain branching and backtracking.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/predicates.hpp"
#include "core/vm.hpp"
#include "test_bundle.hpp"

namespace vaskel {
namespace {

using namespace testing;

TestDemand dated(std::int64_t date, std::int64_t start) {
  TestDemand d;
  d.date_ = date;
  d.start_date_ = start;
  return d;
}

TestDemand of_quantity(double q) {
  TestDemand d;
  d.quantity_ = q;
  return d;
}

TEST(PredicateTest, RangesIncludeLowerAndExcludeUpper) {
  // Dates are second counts: 100 stands for 1 January, 200 for 1 February.
  TestDemand numeric;
  numeric.with("a", 1.0);
  TestDemand text;
  text.with("a", "1");
  TestDemand nan_attr;
  nan_attr.with("a", kNaN);
  const TestValue one = TestValue::num(1);
  const TestValue ten = TestValue::num(10);
  struct Case {
    const char* name;
    TPredicate predicate;
    TestDemand demand;
    bool expected;
  };
  const Case cases[] = {
      {"validity at lower bound", TPredicate::Validity(100, 200), dated(100, 0), true},
      {"validity at upper bound", TPredicate::Validity(100, 200), dated(200, 0), false},
      {"validity below", TPredicate::Validity(100, 200), dated(99, 0), false},
      {"validity upper only, at bound", TPredicate::Validity(std::nullopt, 200), dated(200, 0), false},
      {"validity upper only, below", TPredicate::Validity(std::nullopt, 200), dated(-5, 0), true},
      {"validity lower only", TPredicate::Validity(100, std::nullopt), dated(1000, 0), true},
      {"validity unbounded", TPredicate::Validity(std::nullopt, std::nullopt), dated(-1000, 0), true},
      {"execution tests the start date", TPredicate::Execution(100, 200), dated(150, 250), false},
      {"execution inside", TPredicate::Execution(100, 200), dated(250, 150), true},
      {"quantity at lower bound", TPredicate::Quantity(1, 10), of_quantity(1), true},
      {"quantity just below upper", TPredicate::Quantity(1, 10), of_quantity(9.999), true},
      {"quantity at upper bound", TPredicate::Quantity(1, 10), of_quantity(10), false},
      {"quantity NaN, bounded", TPredicate::Quantity(1, 10), of_quantity(kNaN), false},
      {"quantity NaN, lower only", TPredicate::Quantity(1, std::nullopt), of_quantity(kNaN), false},
      {"quantity NaN, upper only", TPredicate::Quantity(std::nullopt, 1), of_quantity(kNaN), false},
      {"quantity NaN, unbounded", TPredicate::Quantity(std::nullopt, std::nullopt), of_quantity(kNaN), true},
      {"attribute range, missing, unbounded", TPredicate::AttributeInRange("a", std::nullopt, std::nullopt),
       TestDemand{}, false},
      {"attribute range, present, unbounded", TPredicate::AttributeInRange("a", std::nullopt, std::nullopt),
       text, true},
      {"attribute range, number inside", TPredicate::AttributeInRange("a", one, ten), numeric, true},
      {"attribute range, number at upper", TPredicate::AttributeInRange("a", std::nullopt, one), numeric, false},
      {"attribute range, string above numeric lower", TPredicate::AttributeInRange("a", ten, std::nullopt), text,
       true},
      {"attribute range, string between numeric bounds", TPredicate::AttributeInRange("a", one, ten), text, false},
      {"attribute range, other attribute", TPredicate::AttributeInRange("b", std::nullopt, std::nullopt), numeric,
       false},
      {"matches, equal number", TPredicate::MatchesAttributes("a", one), numeric, true},
      {"matches, string of the number", TPredicate::MatchesAttributes("a", one), text, false},
      {"matches, missing", TPredicate::MatchesAttributes("a", one), TestDemand{}, false},
      {"matches, NaN attribute equals every number", TPredicate::MatchesAttributes("a", ten), nan_attr, true},
      {"otherwise", TPredicate::Otherwise(), TestDemand{}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(execute_predicate(c.predicate, c.demand), c.expected) << c.name;
    // And the same through a branching procedure.
    TVM vm;
    add(vm, 1, P::ReturnConstant(1));
    add(vm, 2, P::MatchBranch({{c.predicate, 1}}));
    EXPECT_EQ(vm.execute(c.demand, 2).is_value(), c.expected) << c.name;
  }
}

// A program with the pieces the branching tests combine:
//   1: constant 1          2: constant 2          3: constant 3
//   4: undefined "U"       5: empty matrix (no row: signals below backtracking)
class BranchingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add(vm_, 1, P::ReturnConstant(1));
    add(vm_, 2, P::ReturnConstant(2));
    add(vm_, 3, P::ReturnConstant(3));
    add(vm_, 4, P::ReturnUndefined("U"));
    add(vm_, 5, P::Matrix({}));
  }
  std::string run(ProcedureIndex index, P p, const TestDemand& d = TestDemand{}) {
    EXPECT_EQ(vm_.add_procedure(index, std::move(p)), std::nullopt);
    return describe(vm_.execute(d, index));
  }
  static std::pair<TPredicate, ProcedureIndex> always(ProcedureIndex i) { return {TPredicate::Otherwise(), i}; }
  static std::pair<TPredicate, ProcedureIndex> never(ProcedureIndex i) {
    return {TPredicate::Quantity(std::nullopt, -1e300), i};
  }
  TVM vm_;
};

TEST_F(BranchingTest, PlainBranching) {
  EXPECT_EQ(run(10, P::MatchBranch({})), "undefined: No branch matched");
  EXPECT_EQ(run(11, P::MatchBranch({never(1), never(2)})), "undefined: No branch matched");
  EXPECT_EQ(run(12, P::MatchBranch({never(1), always(2), always(3)})), "value 2");
  // An undefined answer ends the branching; later branches are not tried.
  EXPECT_EQ(run(13, P::MatchBranch({always(4), always(3)})), "undefined: U");
  // Outside backtracking the matrix answers for itself.
  EXPECT_EQ(run(14, P::MatchBranch({always(5), always(3)})), "undefined: Not matched row in matrix");
}

// Consecutive predicates on different attributes, one of them missing: each
// looks up its own attribute, whatever the one before it found.
TEST_F(BranchingTest, PredicatesOnSeveralAttributes) {
  TestDemand d;
  d.with("view", "sea").with("room", "double");
  const auto is = [](const char* attr, const char* value, ProcedureIndex i) {
    return std::pair{TPredicate::MatchesAttributes(attr, TestValue::text(value)), i};
  };
  EXPECT_EQ(run(10, P::MatchBranch({is("view", "garden", 1), is("room", "garden", 2), is("room", "double", 3)}), d),
            "value 3");
  EXPECT_EQ(run(11, P::MatchBranch({is("view", "sea", 5), is("room", "sea", 2)}), d),
            "undefined: Not matched row in matrix");
  EXPECT_EQ(run(12, P::MatchBacktrackingBranch({is("view", "sea", 5), is("room", "sea", 2), is("floor", "sea", 1),
                                                is("room", "double", 3)}),
                d),
            "value 3");
}

TEST_F(BranchingTest, BacktrackingAtTheTop) {
  EXPECT_EQ(run(10, P::MatchBacktrackingBranch({})), "undefined: No matching branch");
  EXPECT_EQ(run(11, P::MatchBacktrackingBranch({never(1)})), "undefined: No matching branch");
  EXPECT_EQ(run(12, P::MatchBacktrackingBranch({always(5), always(5)})), "undefined: No matching branch");
  EXPECT_EQ(run(13, P::MatchBacktrackingBranch({always(5), never(1), always(2), always(3)})), "value 2");
  // Undefined is an answer, not a signal.
  EXPECT_EQ(run(14, P::MatchBacktrackingBranch({always(4), always(3)})), "undefined: U");
  // A branch after an Otherwise is reached only by backtracking.
  EXPECT_EQ(run(15, P::MatchBacktrackingBranch({always(1), always(2)})), "value 1");
}

TEST_F(BranchingTest, SignalsPassThroughEveryProcedureToTheNearestBacktracking) {
  struct Case {
    const char* name;
    P inner;  // added as 20, naming the empty matrix 5
  };
  const Case cases[] = {
      {"identity", P::Identity(5)},
      {"round", P::Round(2, RoundingMethod::HALF_UP, 5)},
      {"ceil", P::Ceil(5)},
      {"floor", P::Floor(5)},
      {"set env", P::SetEnv({{"x", 1}}, 5)},
      {"set fallback", P::SetFallback({{"x", 1}}, 5)},
      // The signal stops the formula: x, which no frame binds, is not looked at.
      {"formula", P::Formula(formula("#1 + x"), {5})},
      {"formula, right operand", P::Formula(formula("1 + #1"), {5})},
      // A plain branching passes the signal up and does not try its next branch.
      {"plain branching", P::MatchBranch({always(5), always(3)})},
      // An exhausted nested backtracking signals the outer one.
      {"nested backtracking", P::MatchBacktrackingBranch({always(5), never(3)})},
      {"nested backtracking, no branch", P::MatchBacktrackingBranch({})},
  };
  for (const Case& c : cases) {
    TVM vm = vm_;
    add(vm, 20, c.inner);
    add(vm, 21, P::MatchBacktrackingBranch({always(20), always(2)}));
    add(vm, 22, P::MatchBacktrackingBranch({always(20)}));
    EXPECT_EQ(describe(vm.execute(TestDemand{}, 21)), "value 2") << c.name;
    EXPECT_EQ(describe(vm.execute(TestDemand{}, 22)), "undefined: No matching branch") << c.name;
  }
}

TEST_F(BranchingTest, NestedBacktrackingTriesInnerBranchesFirst) {
  add(vm_, 20, P::MatchBacktrackingBranch({always(5), always(1)}));
  add(vm_, 21, P::MatchBacktrackingBranch({always(5)}));
  EXPECT_EQ(run(22, P::MatchBacktrackingBranch({always(20), always(2)})), "value 1");
  EXPECT_EQ(run(23, P::MatchBacktrackingBranch({always(21), always(5), always(3)})), "value 3");
  // The matrix of a formula's first sub-step signals after the formula has
  // started; the next branch still gets a clean start.
  add(vm_, 24, P::Formula(formula("#1 + #2"), {1, 21}));
  EXPECT_EQ(run(25, P::MatchBacktrackingBranch({always(24), always(2)})), "value 2");
}

// Chains of `depth` nested backtracking procedures, the innermost running
// `leaf`.
TVM nested_backtracking(int depth, P leaf) {
  TVM vm;
  add(vm, 0, std::move(leaf));
  for (int i = 1; i <= depth; ++i)
    add(vm, static_cast<ProcedureIndex>(i), P::MatchBacktrackingBranch({{TPredicate::Otherwise(), i - 1}}));
  return vm;
}

TEST(BacktrackingLimitTest, TwoHundredFiftyFiveLevelsWorkAndOneMoreFails) {
  TVM ok = nested_backtracking(255, P::ReturnConstant(7));
  EXPECT_EQ(describe(ok.execute(TestDemand{}, 255)), "value 7");
  TVM exhausted = nested_backtracking(255, P::Matrix({}));
  EXPECT_EQ(describe(exhausted.execute(TestDemand{}, 255)), "undefined: No matching branch");
  // Below the limit the inner procedures are still reachable on their own.
  EXPECT_EQ(describe(exhausted.execute(TestDemand{}, 3)), "undefined: No matching branch");

  TVM too_deep = nested_backtracking(256, P::ReturnConstant(7));
  EXPECT_THROW(too_deep.execute(TestDemand{}, 256), InternalFailure);
  // The failure ends only that execution.
  EXPECT_EQ(describe(too_deep.execute(TestDemand{}, 255)), "value 7");
}

}  // namespace
}  // namespace vaskel
