// Evaluation of formula procedures.
#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/formulae/ast.hpp"
#include "core/vm.hpp"
#include "small_stack.hpp"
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


std::uint64_t Bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Chains of a million terms, one operator or all four (a sum of products),
// with every kind of operand: sub-steps (an attribute, a call), variables
// and literals. Each prices exactly as the left fold of its terms, as a
// formula procedure and as a matrix row's formula with the row's bindings;
// the program is copied and both copies destroyed, all on a small stack.
TEST_F(FormulaTest, MillionTermChainsPriceAsTheLeftFold) {
  constexpr std::size_t kTerms = 1000000;
  constexpr double kA = 1.0000003, kX = 0.9999998, kY = 1.0000001, kZ = 1.0000002, kLit = 1.0000004;
  TestDemand d;
  d.with("a", kA);
  add(vm_, 10, P::SetFallback({{"w", 1.5}}, 1));  // a call, not an attribute read in place
  // #1: attribute a; #2: a SetFallback over it; x, y: the frame's; z: the
  // matrix row's default; 1.0000004: a literal. A row has no sub-steps: there #1
  // and #2 become a (a row variable) and b (bound by the frame).
  const char* const kTermTexts[] = {"#1", "x", "1.0000004", "#2", "y", "z"};
  const char* const kRowTermTexts[] = {"a", "x", "1.0000004", "b", "y", "z"};
  const double kTermValues[] = {kA, kX, kLit, kA, kY, kZ};
  using Fold = double (*)(double, double);
  struct Case {
    const char* sign;
    Fold apply;
  };
  const Case cases[] = {
      {"+", [](double l, double r) { return l + r; }},
      {"-", [](double l, double r) { return l - r; }},
      {"*", [](double l, double r) { return l * r; }},
      {"/", [](double l, double r) { return l / r; }},
      {"mixed", nullptr},
  };
  ProcedureIndex next = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sign);
    std::string text = "#1", row_text = "a";
    double want = kA;
    const auto append = [&](const char* sign, std::size_t term) {
      text += sign;
      text += kTermTexts[term % 6];
      row_text += sign;
      row_text += kRowTermTexts[term % 6];
    };
    if (c.apply != nullptr) {
      for (std::size_t i = 1; i < kTerms; ++i) {
        append(c.sign, i);
        want = c.apply(want, kTermValues[i % 6]);
      }
    } else {
      // #1-x+1.0000004*#2/y-z+#1*x/1.0000004-...: a sum chain whose terms
      // are one value or a product chain of three.
      for (std::size_t i = 1; i + 3 < kTerms; i += 4) {
        append("-", i);
        append("+", i + 1);
        append("*", i + 2);
        append("/", i + 3);
        const double p = kTermValues[(i + 1) % 6] * kTermValues[(i + 2) % 6] / kTermValues[(i + 3) % 6];
        want = want - kTermValues[i % 6] + p;
      }
    }
    // Values near 1, so that a million products stay finite and every step
    // rounds: any other order of evaluation gives another value.
    ASSERT_TRUE(std::isfinite(want) && want != 0);
    const ProcedureIndex f = next++, env = next++, row_matrix = next++, row_env = next++;
    testing::OnSmallStack(1024 * 1024, [&] {
      add(vm_, f, P::Formula(formula(text), {1, 10}));
      add(vm_, env, P::SetEnv({{"x", kX}, {"y", kY}, {"z", kZ}}, f));
      add(vm_, row_matrix,
          P::Matrix({testing::TRow{{testing::TCell::Variable("a", kA), testing::TCell::Default("z", kZ)},
                                   formula(row_text)}}));
      add(vm_, row_env, P::SetEnv({{"x", kX}, {"y", kY}, {"b", kA}}, row_matrix));
      TVM copy = vm_;
      for (const TVM* vm : {&vm_, &copy}) {
        for (const ProcedureIndex entry : {env, row_env}) {
          const ProcessResult r = vm->execute(d, entry);
          ASSERT_TRUE(r.is_value()) << describe(r);
          EXPECT_EQ(Bits(r.number()), Bits(want)) << r.number() << " != " << want;
        }
      }
      // Undefined operands in a chain: the leftmost wins.
      const ProcessResult missing = vm_.execute(d, f);  // x, y, z unbound
      EXPECT_EQ(describe(missing), "undefined: Varible x is missing");
    });
  }
  testing::OnSmallStack(1024 * 1024, [&] { vm_ = TVM(); });
}

TEST_F(FormulaTest, SubstepZeroInAHandBuiltTreeIsAnIndexError) {
  add(vm_, 10, P::Formula(formulae::Formula("#0", AST::new_substep(0)), {1, 2}));
  EXPECT_EQ(describe(vm_.execute(TestDemand{}, 10)), "undefined: IndexError 0");
}

}  // namespace
}  // namespace vaskel
