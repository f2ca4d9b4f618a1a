/*
 * Checks how a ProcessResult carries either a double or an undefined state with an optional
 * annotation, and how doubles compare once totalized. Most tests walk a local table of inputs and
 * expected outcomes. The operator tests go through apply, so that one table can name its operator
 * as data, and undefined outcomes are compared there as the text describe gives. Annotations,
 * mapped results and the Totalized wrapper are then checked directly.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <limits>
#include <string>

#include "core/totalize.hpp"
#include "test_bundle.hpp"

namespace vaskel {
namespace {

using namespace testing;

const std::string kA = "A";
const std::string kB = "B";

enum class Op { Add, Sub, Mult, Div };

ProcessResult apply(Op op, ProcessResult l, ProcessResult r) {
  switch (op) {
    case Op::Add:
      return l + r;
    case Op::Sub:
      return l - r;
    case Op::Mult:
      return l * r;
    case Op::Div:
      return l / r;
  }
  // Reached only if op holds none of the four enumerators, since each case returns.
  return {};
}

TEST(ProcessResultTest, UndefinedOperandsPropagateLeftFirst) {
  const ProcessResult a = ProcessResult::annotated_undefined(kA);
  const ProcessResult b = ProcessResult::annotated_undefined(kB);
  const ProcessResult bare = ProcessResult::undefined();
  const ProcessResult one = ProcessResult::value(1);
  struct Case {
    ProcessResult l, r;
    std::string expected;
  };
  // The left operand decides whenever it is undefined, even with no annotation: bare with A stays
  // plain "undefined" and does not pick up A from the right. The pairs (a, b) and (b, a) differ
  // only in order, so they pin which side wins.
  const Case cases[] = {
      {one, a, "undefined: A"},   {a, one, "undefined: A"},  {a, b, "undefined: A"},
      {b, a, "undefined: B"},     {bare, a, "undefined"},    {a, bare, "undefined: A"},
      {one, bare, "undefined"},
  };
  // The rule does not depend on the operator, so the seven rows run under all four, giving 28
  // checks.
  for (Op op : {Op::Add, Op::Sub, Op::Mult, Op::Div}) {
    for (const Case& c : cases) {
      EXPECT_EQ(describe(apply(op, c.l, c.r)), c.expected)
          << "op " << static_cast<int>(op) << ": " << describe(c.l) << " with " << describe(c.r);
    }
  }
}

TEST(ProcessResultTest, ValuesFollowIeeeArithmetic) {
  struct Case {
    Op op;
    double l, r, expected;
  };
  // The expected 0.1 + 0.2 is itself computed in doubles, so it carries the same rounding error as
  // the result and exact equality holds. Dividing by zero gives an infinity signed by both
  // operands: 3 / -0.0 is -kInf.
  const Case cases[] = {
      {Op::Add, 0.1, 0.2, 0.1 + 0.2}, {Op::Sub, 1, 3, -2},     {Op::Mult, 3, -0.5, -1.5},
      {Op::Div, 1, 4, 0.25},          {Op::Div, 1, 0, kInf},   {Op::Div, -1, 0, -kInf},
      {Op::Sub, kInf, kInf, kNaN},    {Op::Div, 3, -0.0, -kInf},
  };
  for (const Case& c : cases) {
    const ProcessResult r = apply(c.op, ProcessResult::value(c.l), ProcessResult::value(c.r));
    ASSERT_TRUE(r.is_value());
    // NaN is unequal even to itself, so the equality check below could not pass for the kInf -
    // kInf row.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(r.number()));
    } else {
      EXPECT_EQ(r.number(), c.expected) << c.l << " op " << static_cast<int>(c.op) << " " << c.r;
    }
  }
  // Zero over zero is a value holding NaN, not an undefined result.
  const ProcessResult nan = ProcessResult::value(0) / ProcessResult::value(0);
  ASSERT_TRUE(nan.is_value());
  EXPECT_TRUE(std::isnan(nan.number()));
}

TEST(ProcessResultTest, Negation) {
  EXPECT_EQ(describe(-ProcessResult::annotated_undefined("X")), "undefined: X");
  const ProcessResult z = -ProcessResult::value(0);
  ASSERT_TRUE(z.is_value());
  EXPECT_EQ(z.number(), 0.0);
  // The equality above holds for either zero, so only the sign bit shows that negation gave -0.0;
  // computing 0 - x would give +0.0.
  EXPECT_TRUE(std::signbit(z.number()));
  EXPECT_EQ((-ProcessResult::value(2.5)).number(), -2.5);
}

TEST(ProcessResultTest, AnnotationTexts) {
  const std::string color = "color";
  const std::string x = "unit price";
  struct Case {
    ProcessResult r;
    const char* expected;
  };
  const Case cases[] = {
      {ProcessResult::annotated_undefined(Annotation::MissingAttribute, &color), "Missing attribute color"},
      {ProcessResult::annotated_undefined(Annotation::WrongType, &color), "Attribute color had the wrong type"},
      {ProcessResult::annotated_undefined(Annotation::AnErrorOccurred), "An error occurred"},
      {ProcessResult::annotated_undefined(Annotation::NoBranchMatched), "No branch matched"},
      {ProcessResult::annotated_undefined(Annotation::NoMatchingBranch), "No matching branch"},
      {ProcessResult::annotated_undefined(Annotation::NotMatchedRow), "Not matched row in matrix"},
      {ProcessResult::annotated_undefined(Annotation::MissingVariable, &x), "Varible unit price is missing"},
      {ProcessResult::index_error(3), "IndexError 3"},
      {ProcessResult::index_error(18446744073709551615u), "IndexError 18446744073709551615"},
      {ProcessResult::annotated_undefined(color), "color"},
      {ProcessResult::annotated_undefined("static text"), "static text"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.r.is_undefined());
    EXPECT_EQ(c.r.annotation(), std::optional<std::string>(c.expected));
  }
  // An undefined result without annotation and a plain value both answer nullopt, so annotation()
  // alone cannot tell them apart.
  EXPECT_EQ(ProcessResult::undefined().annotation(), std::nullopt);
  EXPECT_EQ(ProcessResult::value(1).annotation(), std::nullopt);
}

TEST(ProcessResultTest, AnnotationWithEmbeddedNulIsKeptWhole) {
  // The explicit length matters: built from the pointer alone, the string would stop at the NUL
  // and hold just "a".
  const std::string text("a\0b", 3);
  EXPECT_EQ(ProcessResult::annotated_undefined(text).annotation(), std::optional<std::string>(text));
}

TEST(ProcessResultTest, MapResult) {
  EXPECT_EQ(map_result(ProcessResult::value(2.5)), MappedResult(2.5));
  // An undefined result maps to the string alternative even without annotation, as an empty
  // optional, which keeps it distinct from a number.
  EXPECT_EQ(map_result(ProcessResult::undefined()), MappedResult(std::optional<std::string>()));
  EXPECT_EQ(map_result(ProcessResult::annotated_undefined(kA)), MappedResult(std::optional<std::string>("A")));
}

TEST(TotalizedTest, Comparison) {
  struct Case {
    double l, r;
    std::weak_ordering expected;
  };
  // NaN is expected to be equivalent to whatever it meets, kInf included, where the built-in
  // operators would call the pair unordered.
  const Case cases[] = {
      {kNaN, 3.0, std::weak_ordering::equivalent},  {3.0, kNaN, std::weak_ordering::equivalent},
      {kNaN, kNaN, std::weak_ordering::equivalent}, {-0.0, 0.0, std::weak_ordering::equivalent},
      {1.0, 2.0, std::weak_ordering::less},         {2.0, 1.0, std::weak_ordering::greater},
      {-kInf, kInf, std::weak_ordering::less},      {kInf, kNaN, std::weak_ordering::equivalent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(totalized_cmp(c.l, c.r), c.expected) << c.l << " vs " << c.r;
    // Comparing expected with 0 is true just for equivalent, so equality must agree with the
    // ordering on each row.
    EXPECT_EQ(totalized_eq(c.l, c.r), c.expected == 0) << c.l << " vs " << c.r;
    EXPECT_EQ(Totalized(c.l) <=> Totalized(c.r), c.expected) << c.l << " vs " << c.r;
    EXPECT_EQ(Totalized(c.l) == Totalized(c.r), c.expected == 0) << c.l << " vs " << c.r;
  }
}

TEST(TotalizedTest, KeepsItsItemUnchanged) {
  // Comparison treats -0.0 as 0.0 and NaN as equivalent to 3.0, so it could not reveal a changed
  // item; the stored double is inspected instead.
  EXPECT_TRUE(std::signbit(static_cast<double>(Totalized(-0.0))));
  EXPECT_TRUE(std::isnan(Totalized(kNaN).item));
}

}  // namespace
}  // namespace vaskel
