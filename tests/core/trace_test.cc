// The recording tracer: VM::explain gives execute's result and a trace of
// the steps in the order they ran.
#include "core/trace.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/vm.hpp"
#include "test_bundle.hpp"

namespace vaskel {
namespace {

using namespace testing;

// "index:outcome" per step in the order they started, the outcome being
// the value, "undefined" or "signal"; children follow their parent.
std::vector<std::string> steps(const TVM& vm, const Trace& t) {
  std::vector<std::string> out;
  for (const TraceStep& s : t.steps) {
    // The number is cut to an int for a short label, which is enough here because the values in
    // these programs are whole.
    std::string outcome = s.result.is_value() ? std::to_string(static_cast<int>(s.result.number()))
                          : s.result.is_undefined() ? "undefined"
                                                    : "signal";
    // A step names a node of the compiled program; the notes turn it back into the index the
    // procedure was added under.
    out.push_back(std::to_string(vm.notes().nodes[s.node].index) + ":" + outcome);
  }
  return out;
}

// Procedures are added callees first, since one that names an index not yet in the table is
// refused. With nights at 3, procedure 5 gives 2 * 3 + 1 = 7, the 1 being the x that procedure 6
// binds over the default of 5.
TVM program() {
  TVM vm;
  add(vm, 1, P::ReturnConstant(2));
  add(vm, 2, P::GetAttribute("nights"));
  add(vm, 3, P::GetVariable("x", 5));
  add(vm, 4, P::Matrix({}));  // never a row
  add(vm, 5, P::Formula(formula("#1 * #2 + #3"), {1, 2, 3}));
  add(vm, 6, P::SetEnv({{"x", 1}}, 5));
  add(vm, 7, P::Formula(formula("#1 + #2"), {4, 6}));
  // Backtracking: the first branch's formula meets the empty matrix first.
  add(vm, 8, P::MatchBacktrackingBranch({{TPredicate::Otherwise(), 7}, {TPredicate::Quantity(1, 2), 6}}));
  add(vm, 9, P::Ceil(8));
  return vm;
}

TEST(TraceTest, StepsInTheOrderTheyRanWithExecutesResult) {
  const TVM vm = program();
  struct Case {
    const char* name;
    TestDemand demand;
    std::vector<std::string> want;
  };
  TestDemand with_nights;
  with_nights.with("nights", 3.0);
  TestDemand other_quantity = with_nights;
  // 5 lies outside the second branch's range of 1 to 2, so once the first branch has backtracked
  // nothing is left to try.
  other_quantity.quantity_ = 5;
  const Case cases[] = {
      {"backtracks past the matrix, then the second branch",
       with_nights,
       {"9:7", "8:7", "7:signal", "4:signal", "6:7", "5:7", "1:2", "2:3", "3:1"}},
      {"no branch left", other_quantity, {"9:undefined", "8:undefined", "7:signal", "4:signal"}},
      {"missing attribute", TestDemand{}, {"9:undefined", "8:undefined", "7:signal", "4:signal", "6:undefined",
                                            "5:undefined", "1:2", "2:undefined", "3:1"}},
  };
  for (const Case& c : cases) {
    const ProcessResult want = vm.execute(c.demand, ProcedureIndex{9});
    const auto [got, trace] = vm.explain(c.demand, 9, 1000);
    EXPECT_EQ(describe(got), describe(want)) << c.name;
    // Comparing the bits tells -0.0 from 0.0 and lets a NaN equal itself, neither of which ==
    // would do.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.number()), std::bit_cast<std::uint64_t>(want.number())) << c.name;
    EXPECT_EQ(steps(vm, trace), c.want) << c.name;
    EXPECT_EQ(trace.left_out, 0u);
  }
}

TEST(TraceTest, BranchTestsAndOutcomes) {
  const TVM vm = program();
  TestDemand d;
  d.with("nights", 3.0);
  const auto [r, trace] = vm.explain(d, 9, 1000);
  ASSERT_EQ(trace.tests.size(), 2u);
  // Steps count from 0 in starting order: procedure 9 is step 0 and the branching procedure 8 is
  // step 1.
  EXPECT_EQ(trace.tests[0].step, 1u);
  EXPECT_EQ(trace.tests[0].branch, 0u);
  EXPECT_EQ(trace.tests[0].outcome, BranchTest::Outcome::Backtracked);
  EXPECT_EQ(trace.tests[1].branch, 1u);
  EXPECT_EQ(trace.tests[1].outcome, BranchTest::Outcome::Taken);
  // The variable step: bound by the SetEnv above it.
  EXPECT_EQ(trace.steps.back().source, VariableSource::Override);
  // Step 3 is the empty matrix, procedure 4, which has no row to report.
  EXPECT_EQ(trace.steps[3].row, TraceStep::kNone);
}

TEST(TraceTest, CapKeepsTheFirstStepsAndCountsTheRest) {
  const TVM vm = program();
  TestDemand d;
  d.with("nights", 3.0);
  const auto [r, trace] = vm.explain(d, 9, 4);
  EXPECT_EQ(r.number(), 7);
  EXPECT_EQ(trace.steps.size(), 4u);
  // The full run has nine steps, so a cap of four leaves five out while the answer stays 7.
  EXPECT_EQ(trace.left_out, 5u);
  // Procedures 9 and 8 end long after the cap is reached, so results must still be written into
  // recorded steps once recording has stopped.
  for (const TraceStep& s : trace.steps) EXPECT_TRUE(s.finished);
}

TEST(TraceTest, EntryNotInTheTable) {
  const TVM vm;
  const auto [r, trace] = vm.explain(TestDemand{}, 1, 10);
  EXPECT_EQ(describe(r), describe(ProcessResult::annotated_undefined(Annotation::AnErrorOccurred)));
  EXPECT_TRUE(trace.steps.empty());
}

TEST(TraceTest, NotesFollowRefusedAndCopiedPrograms) {
  TVM vm = program();
  // Index 99 is missing and index 1 is taken, so both calls are refused. Neither may leave a note
  // behind, or later nodes would map to the wrong index.
  EXPECT_NE(vm.add_procedure(10, P::Identity(99)), std::nullopt);
  EXPECT_NE(vm.add_procedure(1, P::ReturnConstant(1)), std::nullopt);
  add(vm, 10, P::Floor(9));
  const TVM copy = vm;
  TestDemand d;
  d.with("nights", 3.0);
  const auto [r, trace] = copy.explain(d, 10, 100);
  EXPECT_EQ(steps(copy, trace).front(), "10:7");
  EXPECT_EQ(copy.notes().nodes.size(), copy.size());
}

}  // namespace
}  // namespace vaskel
