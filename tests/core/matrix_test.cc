// Price matrices: conditions, row choice, row bindings and backtracking.
#include <gtest/gtest.h>

#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/procedures.hpp"
#include "core/vm.hpp"
#include "test_bundle.hpp"

namespace vaskel {
namespace {

using namespace testing;

// The date ranges are half-open: with date 100, [100, 200) holds and [0, 100) doesn't. The
// demand's two dates differ (100 and 50) so that a condition reading the wrong one is caught:
// demand-date conditions test date_, execution-date conditions test start_date_.
TEST(MatrixConditionTest, Matches) {
  TestDemand d;
  d.date_ = 100;
  d.start_date_ = 50;
  d.quantity_ = 10;
  d.with("room", "double").with("size", 3.0);
  TestDemand q = d;
  // Changes the shared q but returns a copy of it, so each case keeps its own quantity although
  // later calls overwrite q. The other fields stay those of d.
  const auto with_quantity = [&](double x) {
    q.quantity_ = x;
    return q;
  };
  // Bounds around the demand's size of 3: [1, 5) holds it, while [1, 3) leaves it out because the
  // upper bound is excluded for attributes too.
  const TestValue one = TestValue::num(1), five = TestValue::num(5);
  struct Case {
    const char* name;
    TCondition condition;
    TestDemand demand;
    bool expected;
  };
  // The QuantityIs cases pin the tolerance from both sides: a distance of about 5e-10 from 10
  // still matches, above or below, and one of about 1e-9 no longer does. NaN matches neither an
  // exact quantity nor the widest range. A missing attribute makes its condition false rather than
  // an error.
  const Case cases[] = {
      {"date in range, at start", TCondition::DemandDateInRange(100, 200), d, true},
      {"date in range, at end", TCondition::DemandDateInRange(0, 100), d, false},
      {"date in range tests date, not start", TCondition::DemandDateInRange(0, 60), d, false},
      {"date is", TCondition::DemandDateIs(100), d, true},
      {"date is the start date", TCondition::DemandDateIs(50), d, false},
      {"execution date in range", TCondition::ExecutionDateInRange(50, 51), d, true},
      {"execution date in range, at end", TCondition::ExecutionDateInRange(0, 50), d, false},
      {"execution date is", TCondition::ExecutionDateIs(50), d, true},
      {"execution date is the date", TCondition::ExecutionDateIs(100), d, false},
      {"quantity in range, at minimum", TCondition::QuantityInRange(1, 11), with_quantity(1), true},
      {"quantity in range, at maximum", TCondition::QuantityInRange(1, 10), with_quantity(10), false},
      {"quantity in range, NaN", TCondition::QuantityInRange(-1e308, 1e308), with_quantity(kNaN), false},
      {"quantity is, within tolerance", TCondition::QuantityIs(10), with_quantity(10.0000000005), true},
      {"quantity is, beyond tolerance", TCondition::QuantityIs(10), with_quantity(10.000000001), false},
      {"quantity is, below", TCondition::QuantityIs(10), with_quantity(9.9999999995), true},
      {"quantity is, NaN", TCondition::QuantityIs(10), with_quantity(kNaN), false},
      {"attribute in range", TCondition::AttributeInRange("size", one, five), d, true},
      {"attribute in range, at upper", TCondition::AttributeInRange("size", one, TestValue::num(3)), d, false},
      {"attribute in range, missing", TCondition::AttributeInRange("floor", one, five), d, false},
      {"attribute is", TCondition::AttributeIs("room", TestValue::text("double")), d, true},
      {"attribute is, other value", TCondition::AttributeIs("room", TestValue::text("single")), d, false},
      {"attribute is, missing", TCondition::AttributeIs("view", TestValue::text("double")), d, false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.condition, c.demand), c.expected) << c.name;
}

TRow row(std::vector<TCell> cells, std::variant<formulae::Formula, double> result) {
  return TRow{std::move(cells), std::move(result)};
}
TCell quantity_is(double q) { return TCell::Condition(TCondition::QuantityIs(q)); }

// The first row whose conditions all hold gives the result. Matrix 3 has two rows for quantity 1
// and must answer 10, not 11. A row without cells has nothing to fail, so in matrix 2 it catches
// quantity 3 and gives 99, but only because it comes last.
TEST(MatrixTest, RowChoice) {
  TVM vm;
  add(vm, 1, P::Matrix({}));
  add(vm, 2, P::Matrix({row({quantity_is(1)}, 10.0), row({quantity_is(2)}, 20.0), row({}, 99.0)}));
  add(vm, 3, P::Matrix({row({quantity_is(1)}, 10.0), row({quantity_is(1)}, 11.0)}));
  // All conditions of a row must hold.
  add(vm, 4, P::Matrix({row({quantity_is(1), TCell::Condition(TCondition::DemandDateIs(5))}, 10.0)}));
  // A fixed result comes back unchanged, -0.0 and NaN included.
  add(vm, 5, P::Matrix({row({}, -0.0)}));
  add(vm, 6, P::Matrix({row({}, kNaN)}));
  // The demand one keeps its default quantity, which has to be 1 for the expected values below to
  // hold; its default date must not be 5, or matrix 4 would match.
  TestDemand one, two, three;
  two.quantity_ = 2;
  three.quantity_ = 3;
  // The demand is held by reference, so one, two and three must outlive the cases.
  struct Case {
    ProcedureIndex entry;
    const TestDemand& demand;
    const char* expected;
  };
  const Case cases[] = {
      {1, one, "undefined: Not matched row in matrix"},
      {2, one, "value 10"},
      {2, two, "value 20"},
      {2, three, "value 99"},
      {3, one, "value 10"},
      {3, two, "undefined: Not matched row in matrix"},
      {4, one, "undefined: Not matched row in matrix"},
      {5, one, "value -0"},
      {6, one, "value nan"},
  };
  // Results are compared as text because numeric equality would fail for NaN and would not tell
  // -0.0 from 0.0.
  for (const Case& c : cases) EXPECT_EQ(describe(vm.execute(c.demand, c.entry)), c.expected) << c.entry;
}

// A matrix compiled from rows read in place is the matrix of a procedure
// holding a copy of them: the same rows listed back, the same prices (above
// and below the size that gets an index). A finishing step that fails, or a
// taken index, leaves the VM as it was.
TEST(MatrixTest, RowsCompiledInPlace) {
  std::vector<TRow> rows;
  // Quantities repeat every 7 rows while the date windows slide, so several rows can match and
  // their order decides. For quantity 3 and date 21, rows 3 ([3, 23)) and 10 ([10, 30)) both match
  // and row 3 wins; at date 28 row 3 has ended and row 10 gives the price.
  for (int i = 0; i < 40; ++i)
    rows.push_back(row({quantity_is(i % 7), TCell::Condition(TCondition::DemandDateInRange(i, i + 20)),
                        TCell::Variable("x", i)},
                       static_cast<double>(i)));
  for (const std::size_t n : {std::size_t{3}, rows.size()}) {
    const MatrixTable<TestTypes> table(std::vector<TRow>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n)));
    TVM copied, in_place;
    add(copied, 1, P::Matrix(table));
    // The call answers with an error or with nothing, so a false result means the procedure was
    // added. The last argument is the finishing step, empty here.
    ASSERT_FALSE(in_place.add_matrix_procedure(1, table, [] {}));
    ASSERT_EQ(in_place.matrix_row_count(1), copied.matrix_row_count(1));
    for (std::uint32_t i = 0; i < n; ++i) {
      const TRow a = in_place.matrix_row(1, i), b = copied.matrix_row(1, i);
      EXPECT_EQ(a.cells.size(), b.cells.size());
      EXPECT_EQ(std::get<double>(a.result), std::get<double>(b.result));
    }
    // Quantity 7 is in no row, as i % 7 stops at 6, so the comparison covers demands without a
    // match as well as priced ones.
    for (int q = 0; q < 8; ++q) {
      for (std::int64_t date = 0; date < 60; date += 7) {
        TestDemand d;
        d.quantity_ = q;
        d.date_ = date;
        EXPECT_EQ(describe(in_place.execute(d, 1)), describe(copied.execute(d, 1))) << n << " " << q << " " << date;
      }
    }

    EXPECT_EQ(in_place.add_matrix_procedure(1, table, [] {}),
              (VMError{VMError::Kind::DuplicatedProcedure, 1}));
    // The exception of the finishing step must reach the caller, with index 2 still free and the
    // size still 1; the next successful add at index 2 depends on that.
    EXPECT_THROW(in_place.add_matrix_procedure(2, table, [] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_FALSE(in_place.has_procedure(2));
    EXPECT_EQ(in_place.size(), 1u);
    ASSERT_FALSE(in_place.add_matrix_procedure(2, table, [] {}));  // nothing of the failed one was left
    EXPECT_EQ(in_place.matrix_row_count(2), copied.matrix_row_count(1));
  }
}

// Conditions on different attributes, within a row and from row to row, one
// attribute missing: each condition tests its own attribute.
TEST(MatrixTest, ConditionsOnSeveralAttributes) {
  const auto is = [](const char* attr, const char* value) {
    return TCell::Condition(TCondition::AttributeIs(attr, TestValue::text(value)));
  };
  TVM vm;
  // The first row would match if its second condition read view instead of room, since both ask
  // for "sea". The second row asks for an attribute the demand lacks, and the third fails on
  // "garden" only. The fourth is the first to hold in full.
  add(vm, 1, P::Matrix({row({is("view", "sea"), is("room", "sea")}, 1.0), row({is("floor", "double")}, 2.0),
                        row({is("room", "double"), is("view", "garden")}, 3.0),
                        row({is("room", "double"), is("view", "sea")}, 4.0)}));
  TestDemand d;
  d.with("view", "sea").with("room", "double");
  EXPECT_EQ(describe(vm.execute(d, 1)), "value 4");
}

// The row of x = 2, y defaulting to 5 and the formula x * y, under various
// enclosing bindings.
TEST(MatrixTest, RowVariablesThenFrameThenRowDefaults) {
  // A name is looked up in the row's variables, then in the enclosing frame, then in the row's
  // defaults. Procedure 2 thus gives 2 * 3 = 6, as the frame's y beats the default 5, while
  // procedure 3 stays at 2 * 5 = 10, as the frame's x = 7 loses to the row's x.
  TVM vm;
  add(vm, 1, P::Matrix({row({TCell::Variable("x", 2), TCell::Default("y", 5)}, formula("x * y"))}));
  add(vm, 2, P::SetEnv({{"y", 3}}, 1));
  add(vm, 3, P::SetEnv({{"x", 7}}, 1));
  add(vm, 4, P::SetFallback({{"y", 3}, {"x", 7}}, 1));
  // Two cells with the same name: the later wins, whatever the cell order.
  add(vm, 5, P::Matrix({row({TCell::Variable("x", 2), TCell::Default("x", 8), TCell::Variable("x", 4),
                             TCell::Default("y", 1), TCell::Default("y", 6), quantity_is(1)},
                            formula("x * y"))}));
  // The row's x = 4 beats both its own default 8 and the frame's 1, and y takes the later default
  // 6, hence 24 with or without this frame.
  add(vm, 6, P::SetFallback({{"x", 1}}, 5));
  // A name bound nowhere.
  add(vm, 7, P::Matrix({row({TCell::Variable("x", 2)}, formula("x * z")), row({}, 1.0)}));
  // If the missing z let the search go on, the answer would be 1 from the second row of procedure
  // 7, or 10 from procedure 1 in the next branch.
  add(vm, 8, P::MatchBacktrackingBranch({{TPredicate::Otherwise(), 7}, {TPredicate::Otherwise(), 1}}));
  // Defaults only: the frame still wins over them.
  add(vm, 9, P::Matrix({row({TCell::Default("x", 1)}, formula("x"))}));
  add(vm, 10, P::SetFallback({{"x", 4}}, 9));
  const std::pair<ProcedureIndex, const char*> cases[] = {
      {1, "value 10"},
      {2, "value 6"},
      {3, "value 10"},
      {4, "value 6"},
      {5, "value 24"},
      {6, "value 24"},
      // The chosen row's Undefined ends the matrix and is not a signal.
      {7, "undefined: Varible z is missing"},
      {8, "undefined: Varible z is missing"},
      {9, "value 1"},
      {10, "value 4"},
  };
  for (const auto& [entry, expected] : cases) EXPECT_EQ(describe(vm.execute(TestDemand{}, entry)), expected) << entry;
}

TEST(MatrixTest, RowBindingsDoNotLeakToLaterProcedures) {
  TVM vm;
  add(vm, 1, P::Matrix({row({TCell::Variable("x", 2)}, formula("x"))}));
  add(vm, 2, P::GetVariable("x", -1));
  // Procedure 1 runs first and binds x = 2 for its own row. Procedure 2 must then find no x and
  // fall back to -1, giving 2 * 10 - 1 = 19; a leaked binding would give 22.
  add(vm, 3, P::Formula(formula("#1 * 10 + #2"), {1, 2}));
  EXPECT_EQ(describe(vm.execute(TestDemand{}, 3)), "value 19");
}

TEST(MatrixTest, RowFormulaSubstepsAreIndexErrors) {
  TVM vm;
  // A matrix row gives its formula no substep results, so #1 has nothing to refer to and the
  // result is undefined instead of a number.
  add(vm, 1, P::Matrix({row({}, formula("2 * #1"))}));
  EXPECT_EQ(describe(vm.execute(TestDemand{}, 1)), "undefined: IndexError 1");
}

TEST(MatrixTest, NoRowBelowBacktrackingTriesTheNextBranch) {
  TVM vm;
  add(vm, 1, P::Matrix({row({quantity_is(1)}, 10.0)}));
  add(vm, 2, P::Matrix({row({quantity_is(2)}, 20.0)}));
  add(vm, 3, P::Matrix({}));
  // All three predicates accept any demand, so only a matrix without a matching row moves the
  // search on. Quantity 1 passes the empty matrix 3 and stops at 1; quantity 2 fails there too and
  // reaches 2. When the last branch fails as well, the message is the branch procedure's.
  add(vm, 4, P::MatchBacktrackingBranch({{TPredicate::Otherwise(), 3}, {TPredicate::Otherwise(), 1},
                                         {TPredicate::Otherwise(), 2}}));
  TestDemand one, two, three;
  two.quantity_ = 2;
  three.quantity_ = 3;
  EXPECT_EQ(describe(vm.execute(one, 4)), "value 10");
  EXPECT_EQ(describe(vm.execute(two, 4)), "value 20");
  // Not the matrix's own annotation.
  EXPECT_EQ(describe(vm.execute(three, 4)), "undefined: No matching branch");
}

}  // namespace
}  // namespace vaskel
