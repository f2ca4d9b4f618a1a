// Compiled tests: branch predicates and matrix conditions compiled into one
// store and evaluated by the one matcher.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/compiled_test.hpp"
#include "core/vm.hpp"
#include "test_bundle.hpp"

namespace vaskel {
namespace {

using namespace testing;

// Takes both dates separately so that a case can show which one a test reads: on(100, 0, 1) has a
// date of 100 but a start date of 0, and a start date range from 100 must reject it. No attribute
// is set.
TestDemand on(std::int64_t date, std::int64_t start, double quantity) {
  TestDemand d;
  d.date_ = date;
  d.start_date_ = start;
  d.quantity_ = quantity;
  return d;
}
// Both dates are 0, so the quantity alone tells these demands apart.
TestDemand of_quantity(double q) { return on(0, 0, q); }
// Sets the attribute under the one name the attribute cases test, "a"; the check that the store
// ends with a single key depends on that. A case for a missing attribute uses a plain TestDemand
// instead.
TestDemand with_a(TestValue v) {
  TestDemand d;
  d.with("a", std::move(v));
  return d;
}

// A test in either descriptive form, and its compiled form.
using Described = std::variant<TPredicate, TCondition>;
// Compiles whichever form the variant holds and adds what it needs to the caller's store. The
// result refers to its operands by their place in that store, so it must be read with the same
// store it was compiled into.
CompiledTest compile(const Described& test, TestOperands<TestTypes>& operands) {
  if (const auto* p = std::get_if<TPredicate>(&test)) return compile_predicate(*p, operands);
  // The variant has two alternatives, so once the predicate is ruled out this std::get finds the
  // condition.
  return compile_condition(std::get<TCondition>(test), operands);
}

// One table for both descriptive forms, compiled into one shared store (so
// that the operands and key slots of the cases interleave, as those of a
// program's branches and matrices do) and evaluated by the one matcher.
TEST(CompiledTestTest, PredicatesAndConditionsThroughOneMatcher) {
  const TestValue one = TestValue::num(1), ten = TestValue::num(10), nan = TestValue::num(kNaN);
  const TestValue text_a = TestValue::text("a"), text_z = TestValue::text("z");
  struct Case {
    const char* name;
    Described test;
    TestDemand demand;
    bool expected;
  };
  // Ranges are half-open: an upper bound of 200 admits 199 and rejects 200, while a lower bound of
  // 100 admits 100. The attribute NaN cases follow from the same rule: with bounds NaN and 10, the
  // value 1 equals the lower bound and is below 10, so it is inside; with bounds 1 and 10, a NaN
  // value equals the upper bound too, so it is not below it and falls outside.
  const Case cases[] = {
      // NaN quantities: only an unbounded predicate range holds.
      {"predicate range, NaN", TPredicate::Quantity(1, 10), of_quantity(kNaN), false},
      {"predicate lower only, NaN", TPredicate::Quantity(1, std::nullopt), of_quantity(kNaN), false},
      {"predicate upper only, NaN", TPredicate::Quantity(std::nullopt, 10), of_quantity(kNaN), false},
      {"predicate unbounded, NaN", TPredicate::Quantity(std::nullopt, std::nullopt), of_quantity(kNaN), true},
      {"condition range, NaN", TCondition::QuantityInRange(-kInf, kInf), of_quantity(kNaN), false},
      {"condition is, NaN", TCondition::QuantityIs(kNaN), of_quantity(kNaN), false},
      {"condition is, infinite", TCondition::QuantityIs(kInf), of_quantity(kInf), false},
      {"predicate NaN bound", TPredicate::Quantity(kNaN, std::nullopt), of_quantity(1), false},
      // -0.0 and 0.0 are the same point of a range.
      {"predicate lower -0.0, quantity 0.0", TPredicate::Quantity(-0.0, 1), of_quantity(0.0), true},
      {"predicate upper 0.0, quantity -0.0", TPredicate::Quantity(std::nullopt, 0.0), of_quantity(-0.0), false},
      {"condition lower 0.0, quantity -0.0", TCondition::QuantityInRange(0.0, 1), of_quantity(-0.0), true},
      {"condition upper -0.0, quantity 0.0", TCondition::QuantityInRange(-1, -0.0), of_quantity(0.0), false},
      {"condition is -0.0, quantity 0.0", TCondition::QuantityIs(-0.0), of_quantity(0.0), true},
      {"condition is, within 1e-9", TCondition::QuantityIs(0), of_quantity(9e-10), true},
      // Dates: optional bounds for predicates, both for conditions, equality.
      {"predicate date, upper only", TPredicate::Validity(std::nullopt, 200), on(199, 0, 1), true},
      {"predicate date, at upper", TPredicate::Validity(std::nullopt, 200), on(200, 0, 1), false},
      {"predicate start date, lower only", TPredicate::Execution(100, std::nullopt), on(0, 100, 1), true},
      {"predicate start date reads the start", TPredicate::Execution(100, std::nullopt), on(100, 0, 1), false},
      {"condition date range", TCondition::DemandDateInRange(100, 200), on(100, 0, 1), true},
      {"condition start date is", TCondition::ExecutionDateIs(7), on(0, 7, 1), true},
      {"condition date is reads the date", TCondition::DemandDateIs(7), on(0, 7, 1), false},
      // A missing attribute fails every test on it.
      {"predicate unbounded, missing", TPredicate::AttributeInRange("a", std::nullopt, std::nullopt), TestDemand{},
       false},
      {"predicate unbounded, present", TPredicate::AttributeInRange("a", std::nullopt, std::nullopt), with_a(text_a),
       true},
      {"predicate equality, missing", TPredicate::MatchesAttributes("a", one), TestDemand{}, false},
      {"condition range, missing", TCondition::AttributeInRange("a", one, ten), TestDemand{}, false},
      {"condition equality, missing", TCondition::AttributeIs("a", one), TestDemand{}, false},
      // Values of different kinds: numbers order before texts, never equal them.
      {"predicate text above a number bound", TPredicate::AttributeInRange("a", ten, std::nullopt), with_a(text_a),
       true},
      {"predicate number below a text bound", TPredicate::AttributeInRange("a", std::nullopt, text_a), with_a(ten),
       true},
      {"condition number outside a text range", TCondition::AttributeInRange("a", text_a, text_z), with_a(one), false},
      {"condition text inside", TCondition::AttributeInRange("a", text_a, text_z), with_a(TestValue::text("m")),
       true},
      {"condition number is not its text", TCondition::AttributeIs("a", one), with_a(TestValue::text("1")), false},
      // A NaN number equals every number, and no text.
      {"predicate equality, NaN value", TPredicate::MatchesAttributes("a", nan), with_a(ten), true},
      {"condition equality, NaN attribute", TCondition::AttributeIs("a", ten), with_a(nan), true},
      {"condition equality, NaN against text", TCondition::AttributeIs("a", nan), with_a(text_a), false},
      {"condition range, NaN attribute", TCondition::AttributeInRange("a", one, ten), with_a(nan), false},
      {"predicate range, NaN lower bound", TPredicate::AttributeInRange("a", nan, ten), with_a(one), true},
      {"otherwise", TPredicate::Otherwise(), TestDemand{}, true},
  };
  // One store for the whole table. It has to stay alive, and unchanged in what it already holds,
  // for as long as the compiled tests are evaluated.
  TestOperands<TestTypes> operands;
  std::vector<CompiledTest> compiled;
  // The whole table is compiled before anything is evaluated, so each test runs against a store
  // that also holds the operands of the others. A test that recorded a wrong place would read
  // another case's value.
  for (const Case& c : cases) compiled.push_back(compile(c.test, operands));
  // Quantity and date cases add no key, and the repeated uses of "a" share one slot.
  EXPECT_EQ(operands.keys.size(), 1u) << "every case tests attribute a";
  // The compiled tests were pushed in table order, so index i pairs a case with its compiled form.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A new lookup for each case, tied to that case's demand, so that nothing found for one demand
    // can answer for the next.
    AttributeLookup<TestTypes, TestDemand> attr(c.demand);
    EXPECT_EQ(matches(compiled[i], operands, c.demand, attr), c.expected) << c.name;
    // The same test again through the entry points that take the descriptive form and no store.
    // Agreement with the result above shows that sharing a store does not change the outcome.
    const bool alone = std::holds_alternative<TPredicate>(c.test)
                           ? execute_predicate(std::get<TPredicate>(c.test), c.demand)
                           : matches(std::get<TCondition>(c.test), c.demand);
    EXPECT_EQ(alone, c.expected) << c.name << " (compiled alone)";
  }
}

// What an index builder reads of a compiled test: its field, its test and
// its bounds.
TEST(CompiledTestTest, ReadsBackFieldTestAndBounds) {
  struct Case {
    const char* name;
    Described test;
    TestField field;
    bool range;
    std::optional<double> lower, upper;  // quantities; the equality's value as `lower`
  };
  // The two optionals are compared for quantity cases only. In the other rows they are left empty
  // and say nothing about the test: "predicate date" does have a lower bound of 1.
  const Case cases[] = {
      {"predicate both", TPredicate::Quantity(1, 2), TestField::Quantity, true, 1, 2},
      {"predicate upper only", TPredicate::Quantity(std::nullopt, 2), TestField::Quantity, true, std::nullopt, 2},
      {"predicate lower only", TPredicate::Quantity(1, std::nullopt), TestField::Quantity, true, 1, std::nullopt},
      {"predicate unbounded", TPredicate::Quantity(std::nullopt, std::nullopt), TestField::Quantity, true,
       std::nullopt, std::nullopt},
      {"condition range", TCondition::QuantityInRange(3, 4), TestField::Quantity, true, 3, 4},
      {"condition is", TCondition::QuantityIs(5), TestField::Quantity, false, 5, std::nullopt},
      {"predicate date", TPredicate::Validity(1, std::nullopt), TestField::DemandDate, true, std::nullopt,
       std::nullopt},
      {"condition start date is", TCondition::ExecutionDateIs(1), TestField::StartDate, false, std::nullopt,
       std::nullopt},
      {"predicate attribute is", TPredicate::MatchesAttributes("a", TestValue::num(1)), TestField::Attribute, false,
       std::nullopt, std::nullopt},
      {"condition attribute range", TCondition::AttributeInRange("a", TestValue::num(1), TestValue::num(2)),
       TestField::Attribute, true, std::nullopt, std::nullopt},
      {"otherwise", TPredicate::Otherwise(), TestField::None, false, std::nullopt, std::nullopt},
  };
  TestOperands<TestTypes> operands;
  // The values already there keep the compiled operands from starting at index 0. They are
  // negative, unlike the bounds in the table, so a test that ignored its offset would read -1
  // instead of its own bound and fail the comparison.
  operands.numbers = {-1, -2, -3};  // operands already in the store
  for (const Case& c : cases) {
    const CompiledTest t = compile(c.test, operands);
    EXPECT_EQ(t.field(), c.field) << c.name;
    EXPECT_EQ(t.is_range(), c.range) << c.name;
    // "otherwise" is neither a range nor an equality, so a false is_range() alone does not mean
    // there is a value to compare with.
    EXPECT_EQ(t.is_equality(), !c.range && c.field != TestField::None) << c.name;
    if (c.field != TestField::Quantity) continue;
    // A null pointer stands for an absent bound. Both pointers are used before the next case is
    // compiled, since that may grow the store.
    const double* lo = t.lower_in(operands.numbers);
    const double* hi = t.upper_in(operands.numbers);
    if (c.range) {
      // Turning the pointer into an optional checks presence and value in one comparison: for
      // "predicate upper only" the lower side gives nullopt and the upper side gives 2.
      EXPECT_EQ(lo ? std::optional(*lo) : std::nullopt, c.lower) << c.name;
      EXPECT_EQ(hi ? std::optional(*hi) : std::nullopt, c.upper) << c.name;
    } else {
      // An equality has a single operand, read directly by its index. A quantity equality in the
      // table must fill `lower`, because it is dereferenced here without a check.
      EXPECT_EQ(operands.numbers[t.operand], *c.lower) << c.name;
    }
  }
}

// Branch predicates and matrix conditions of one program share the store:
// an attribute gets one key slot whichever tests it first, and a matrix row
// lists its conditions back under their own names.
TEST(CompiledTestTest, BranchesAndMatricesShareKeys) {
  TVM vm;
  add(vm, 1, P::ReturnConstant(1));
  add(vm, 2, P::ReturnConstant(2));
  // These branches are the first to name attributes, so "room" takes the first key slot and
  // "nights" the second.
  add(vm, 3, P::MatchBranch({{TPredicate::MatchesAttributes("room", TestValue::text("suite")), 1},
                             {TPredicate::AttributeInRange("nights", TestValue::num(3), std::nullopt), 2}}));
  // The cells name the attributes in another order than the key slots, which are 1, 2 and 0 here.
  // Listing the row by cell position instead of by slot would give the wrong names.
  const TRow row{{TCell::Condition(TCondition::AttributeIs("nights", TestValue::num(7))),
                  TCell::Condition(TCondition::AttributeIs("view", TestValue::text("sea"))),
                  TCell::Condition(TCondition::AttributeIs("room", TestValue::text("double")))},
                 70.0};
  add(vm, 4, P::Matrix({row}));
  add(vm, 5, P::MatchBranch({{TPredicate::MatchesAttributes("view", TestValue::text("sea")), 4},
                             {TPredicate::Otherwise(), 3}}));
  // Six tests name an attribute: two in procedure 3, three in the matrix and one in procedure 5.
  // They share three keys, held in order of first use.
  EXPECT_EQ(vm.compiled().operands.keys.size(), 3u);
  EXPECT_EQ(vm.compiled().operands.key_names, (std::vector<std::string>{"room", "nights", "view"}));
  const TRow back = vm.matrix_row(4, 0);
  // Fatal on a mismatch, because the loop below indexes three cells.
  ASSERT_EQ(back.cells.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // std::get throws if the cell or its condition comes back as another kind, so the kind is
    // checked along with the name and value.
    const auto& listed = std::get<condition_kind::AttributeIs<TestTypes>>(
        std::get<cell_kind::Condition<TestTypes>>(back.cells[i].alt).condition.alt);
    const auto& built = std::get<condition_kind::AttributeIs<TestTypes>>(
        std::get<cell_kind::Condition<TestTypes>>(row.cells[i].alt).condition.alt);
    EXPECT_EQ(listed.name, built.name);
    EXPECT_EQ(listed.value, built.value);
  }
  // Without "view" the first branch of procedure 5 fails and Otherwise leads to procedure 3. There
  // "double" is not "suite", but 7 nights is at least 3, which selects procedure 2.
  TestDemand d;
  d.with("room", "double").with("nights", 7.0);
  EXPECT_EQ(describe(vm.execute(d, 5)), "value 2");
  // Now procedure 5 picks the matrix, and its row matches on 7 nights, the sea view and the double
  // room.
  d.with("view", "sea");
  EXPECT_EQ(describe(vm.execute(d, 5)), "value 70");
  // "view" still selects the matrix, but the row now fails on "room". The result is undefined
  // because execution does not return to the Otherwise branch, which would have given value 1
  // through procedure 3.
  d.with("room", "suite");
  EXPECT_EQ(describe(vm.execute(d, 5)), "undefined: Not matched row in matrix");
}

}  // namespace
}  // namespace vaskel
