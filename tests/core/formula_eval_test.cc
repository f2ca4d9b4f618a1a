// Evaluation of formula procedures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/formulae/ast.hpp"
#include "core/vm.hpp"
#include "test_bundle.hpp"

namespace vaskel {
namespace {

using formulae::AST;
using formulae::BinaryOperator;
using namespace testing;

// Procedures 1 and 2 read the attributes a and b, 3 is undefined "U", 4 is a
// matrix without rows.
class FormulaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add(vm_, 1, P::GetAttribute("a"));
    add(vm_, 2, P::GetAttribute("b"));
    add(vm_, 3, P::ReturnUndefined("U"));
    add(vm_, 4, P::Matrix({}));
  }
  // Evaluates `code` with sub-procedures `subs`, under SetEnv `env`.
  std::string eval(std::string_view code, std::vector<ProcedureIndex> subs, Environment env = {},
                   const TestDemand& d = TestDemand{}) {
    const ProcedureIndex f = next_++;
    const ProcedureIndex e = next_++;
    EXPECT_EQ(vm_.add_procedure(f, P::Formula(formula(code), std::move(subs))), std::nullopt) << code;
    EXPECT_EQ(vm_.add_procedure(e, P::SetEnv(std::move(env), f)), std::nullopt) << code;
    return describe(vm_.execute(d, e));
  }
  TVM vm_;
  ProcedureIndex next_ = 100;
};

TEST_F(FormulaTest, Evaluation) {
  TestDemand ab;
  ab.with("a", 6).with("b", 4);
  struct Case {
    const char* code;
    std::vector<ProcedureIndex> subs;
    Environment env;
    const char* expected;
  };
  const Case cases[] = {
      {"x + 1", {}, {{"x", 2}}, "value 3"},
      {"x + 1", {}, {}, "undefined: Varible x is missing"},
      {"'unit price' * 2", {}, {{"unit price", 1.5}}, "value 3"},
      {"'unit price' * 2", {}, {}, "undefined: Varible unit price is missing"},
      {"a + b", {}, {}, "undefined: Varible a is missing"},
      {"b + a", {}, {}, "undefined: Varible b is missing"},
      {"x * 0", {}, {}, "undefined: Varible x is missing"},
      {"-x", {}, {}, "undefined: Varible x is missing"},
      {"#3", {1, 2}, {}, "undefined: IndexError 3"},
      {"$3", {1, 2}, {}, "undefined: IndexError 3"},
      {"#1 - #2", {1, 2}, {}, "value 2"},
      {"$2 / #1", {1, 2}, {}, "value 0.66666666666666663"},
      {"#1 * #1", {2}, {}, "value 16"},
      {"#2 + #1", {1, 1}, {}, "value 12"},
      // The leftmost undefined operand wins, whatever the operators.
      {"#1 * 0", {3}, {}, "undefined: U"},
      {"z + #1 * #2", {3, 4}, {}, "undefined: Varible z is missing"},
      {"1 - (2 * #1)", {3}, {}, "undefined: U"},
      {"1 / 0", {}, {}, "value inf"},
      {"-1 / 0", {}, {}, "value -inf"},
      {"0 / 0", {}, {}, "value nan"},
      {"-0", {}, {}, "value -0"},
      {"- (x - x)", {}, {{"x", 1}}, "value -0"},
      {"a - b - c", {}, {{"a", 10}, {"b", 3}, {"c", 2}}, "value 5"},
      {"a / b * c", {}, {{"a", 12}, {"b", 3}, {"c", 2}}, "value 8"},
      {"2 - -3", {}, {}, "value 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.code, c.subs, c.env, ab), c.expected) << c.code;
}

TEST_F(FormulaTest, MissingAttributesOfSubstepsInOrder) {
  // Neither attribute is there: the first operand's annotation survives.
  EXPECT_EQ(eval("#1 * #2", {1, 2}), "undefined: Missing attribute a");
  EXPECT_EQ(eval("#2 * #1", {1, 2}), "undefined: Missing attribute b");
  TestDemand b_only;
  b_only.with("b", 4);
  EXPECT_EQ(eval("#1 * #2", {1, 2}, {}, b_only), "undefined: Missing attribute a");
  EXPECT_EQ(eval("#2 * #1", {1, 2}, {}, b_only), "undefined: Missing attribute a");
}

TEST_F(FormulaTest, SubstepsRunInTheFormulasFrame) {
  add(vm_, 10, P::GetVariable("x", -1));
  EXPECT_EQ(eval("#1 + x", {10}, {{"x", 5}}), "value 10");
  EXPECT_EQ(eval("#1 + #1", {10}), "value -2");
}

TEST_F(FormulaTest, DeepTreesEvaluateWithoutRecursion) {
  // 1 + (1 + (1 + ...)): a right-leaning tree needs a value stack as deep as
  // the tree; a left-leaning one needs two slots.
  constexpr int kDepth = 50000;
  formulae::AstPtr right = AST::new_literal(1);
  formulae::AstPtr left = AST::new_var("x");
  for (int i = 0; i < kDepth; ++i) {
    right = AST::new_binary(BinaryOperator::Add, AST::new_literal(1), std::move(right));
    left = AST::new_binary(BinaryOperator::Sub, std::move(left), AST::new_literal(1));
  }
  add(vm_, 10, P::Formula(formulae::Formula("right", std::move(right)), {}));
  add(vm_, 11, P::Formula(formulae::Formula("left", std::move(left)), {}));
  add(vm_, 12, P::SetEnv({{"x", 0}}, 11));
  EXPECT_EQ(describe(vm_.execute(TestDemand{}, 10)), "value 50001");
  EXPECT_EQ(describe(vm_.execute(TestDemand{}, 12)), "value -50000");
}

TEST_F(FormulaTest, SubstepZeroInAHandBuiltTreeIsAnIndexError) {
  add(vm_, 10, P::Formula(formulae::Formula("#0", AST::new_substep(0)), {1, 2}));
  EXPECT_EQ(describe(vm_.execute(TestDemand{}, 10)), "undefined: IndexError 0");
}

}  // namespace
}  // namespace vaskel
