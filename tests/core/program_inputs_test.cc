// The analysis of a program's inputs and findings, over the test bundle.
#include "core/program_inputs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_bundle.hpp"

namespace vaskel {
namespace {

using namespace testing;

// Anything that isn't a Number counts as String, so the analysis under test never sees a third
// kind from a TestValue; Reference turns up only in the kind_names check at the end.
ValueKind test_kind(const TestValue& v) {
  return v.kind == TestValue::Kind::Number ? ValueKind::Number : ValueKind::String;
}
using Analysis = ProgramAnalysis<TestTypes, ValueKind (*)(const TestValue&)>;

// Each add() returns the same object, so a test can chain a whole program in one expression. The
// tests add a procedure after those it refers to, for example 3 after 1 and 2.
struct Built {
  Analysis analysis{&test_kind, true};
  Built& add(ProcedureIndex i, P p) {
    analysis.add(i, p);
    return *this;
  }
};

// The result is either a formula or a plain number, so the same helper builds rows such as "p * q"
// and rows that yield 1.0.
TRow row(std::vector<TCell> cells, std::variant<formulae::Formula, double> result) {
  return TRow{std::move(cells), std::move(result)};
}

// Kinds are combined with bitwise or, and 0 is the empty set, meaning an attribute that is read
// without any hint of its kind.
constexpr KindSet kNum = static_cast<KindSet>(ValueKind::Number);
constexpr KindSet kStr = static_cast<KindSet>(ValueKind::String);

// No entry is named here, and procedure 5 is referred to by no other, yet its sku, p and q must
// still be listed.
TEST(ProgramInputs, ListsEveryAttributeVariableAndFieldReadReachableOrNot) {
  Built b;
  b.add(1, P::GetAttribute("nights"))
      .add(2, P::GetVariable("rate", 1.0))
      .add(3, P::Formula(formula("#1 * #2 * vat"), {1, 2}))
      .add(4, P::MatchBranch({{TPredicate::MatchesAttributes("room", TestValue::text("suite")), 3},
                              {TPredicate::AttributeInRange("floor", TestValue::num(1), std::nullopt), 3},
                              {TPredicate::AttributeInRange("wing", std::nullopt, std::nullopt), 3},
                              {TPredicate::Quantity(1.0, 2.0), 3}}))
      .add(5, P::Matrix({row({TCell::Condition(TCondition::AttributeIs("sku", TestValue::num(7))),
                              TCell::Condition(TCondition::DemandDateInRange(0, 10)), TCell::Variable("p", 2)},
                             formula("p * q"))}))
      .add(6, P::MatchBranch({{TPredicate::Execution(0, 1), 4}}));
  const ProgramInputs& in = b.analysis.inputs();
  // A getattr alone makes "nights" a number, and one bound is enough for "floor". "wing" has a
  // range with neither bound, so it is listed with the empty set. The whole map is compared, so an
  // extra name fails too.
  const std::map<std::string, KindSet> attributes{
      {"nights", kNum}, {"room", kStr}, {"floor", kNum}, {"wing", 0}, {"sku", kNum}};
  EXPECT_EQ(in.attributes, attributes);
  // "rate" is listed despite its default, and "p" although its own row binds it; step references
  // such as #1 are not variables.
  EXPECT_EQ(in.variables, (std::set<std::string>{"rate", "vat", "p", "q"}));
  EXPECT_EQ(in.fields, kFieldDate | kFieldStartDate | kFieldQuantity);
}

struct FindingCase {
  const char* what;
  std::vector<std::pair<ProcedureIndex, P>> procedures;
  ProcedureIndex entry;
  // Order matters: entry k is compared with the k-th finding.
  std::vector<std::tuple<ProgramFinding::Kind, ProcedureIndex, std::string>> expected;  // kind, procedure, name
  // An empty string is found in any reason, so it demands nothing; a null pointer must not be
  // used, as it is handed to std::string::find.
  const char* reason_has;  // in the first finding's reason
};

TEST(ProgramFindings, EachKindNamesTheProcedureAndWhatIsAtFault) {
  using K = ProgramFinding::Kind;
  // In the unreachable case procedure 3 lists 1 and 2 but its formula uses only #1, so 2 never
  // runs. In the matrix case the range 5 to 1 admits no quantity, which rules out row 0, and row 2
  // repeats the condition of row 1, which shadows it.
  const std::vector<FindingCase> cases = {
      {"a formula variable nothing sets",
       {{1, P::Formula(formula("2 * vat_rate"), {})}, {2, P::SetEnv({{"vat", 0.2}}, 1)}},
       2,
       {{K::UnsetVariable, 1, "vat_rate"}},
       "did you mean 'vat'?"},
      {"a variable set by an environment, or with a default, is no finding",
       {{1, P::Formula(formula("2 * vat"), {})}, {2, P::GetVariable("other", 0.0)}, {3, P::Formula(formula("#1 + #2"), {1, 2})},
        {4, P::SetFallback({{"vat", 0.2}}, 3)}},
       4,
       {},
       ""},
      {"an attribute compared with a string and with a number",
       {{1, P::ReturnConstant(1)},
        {2, P::MatchBranch({{TPredicate::MatchesAttributes("sku", TestValue::text("A1")), 1}})},
        {3, P::MatchBranch({{TPredicate::MatchesAttributes("sku", TestValue::num(7)), 2}})}},
       3,
       {{K::MixedKinds, 3, "sku"}},
       "compared with a string in procedure 2 and with a number in procedure 3"},
      {"a getattr and a comparison with numbers agree",
       {{1, P::GetAttribute("n")},
        {2, P::MatchBranch({{TPredicate::AttributeInRange("n", TestValue::num(1), TestValue::num(5)), 1}})}},
       2,
       {},
       ""},
      {"a step beyond the sub-procedures",
       {{1, P::ReturnConstant(1)}, {2, P::ReturnConstant(2)}, {3, P::Formula(formula("#1 * #2 * (1 + #3)"), {1, 2})}},
       3,
       {{K::MissingSubProcedure, 3, "#3"}},
       "refers to #3 but has 2 sub-procedures"},
      {"a procedure the entry never runs (a listed but unused step included)",
       {{1, P::ReturnConstant(1)}, {2, P::ReturnConstant(2)}, {3, P::Formula(formula("#1"), {1, 2})}},
       3,
       {{K::Unreachable, 2, ""}},
       "never runs procedure 2"},
      {"a matrix row that never matches and one shadowed",
       {{1, P::Matrix({row({TCell::Condition(TCondition::QuantityInRange(5, 1))}, 1.0),
                       row({TCell::Condition(TCondition::AttributeIs("a", TestValue::text("x")))}, 2.0),
                       row({TCell::Condition(TCondition::AttributeIs("a", TestValue::text("x")))}, 3.0)})}},
       1,
       {{K::NeverMatches, 1, ""}, {K::Shadowed, 1, ""}},
       "row 0: "},
      {"a matrix row formula whose variables its row binds",
       {{1, P::Matrix({row({TCell::Variable("p", 2), TCell::Default("q", 1)}, formula("p * q"))})}},
       1,
       {},
       ""},
  };
  for (const FindingCase& c : cases) {
    SCOPED_TRACE(c.what);
    Built b;
    for (const auto& [i, p] : c.procedures) b.add(i, p);
    const std::vector<ProgramFinding> found = b.analysis.findings(c.entry);
    // Must be an ASSERT: the loop below indexes expected by the position in found, and a longer
    // found would read past its end. A mismatch ends the whole test, so later cases don't run.
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t k = 0; k < found.size(); ++k) {
      EXPECT_EQ(found[k].kind, std::get<0>(c.expected[k]));
      EXPECT_EQ(found[k].procedure, std::get<1>(c.expected[k]));
      EXPECT_EQ(found[k].name, std::get<2>(c.expected[k]));
    }
    // Only the first reason is checked; in the matrix case that is the one for row 0, not the
    // shadowed row.
    if (!found.empty()) {
      EXPECT_NE(found[0].reason.find(c.reason_has), std::string::npos) << found[0].reason;
    }
  }
}

TEST(ProgramFindings, KindNamesAreThoseOfTheFindings) {
  EXPECT_STREQ(finding_kind_name(ProgramFinding::Kind::UnsetVariable), "unset-variable");
  EXPECT_STREQ(finding_kind_name(ProgramFinding::Kind::MissingSubProcedure), "missing-sub-procedure");
  // The names come out in a fixed order, whatever the order in which the kinds were combined.
  EXPECT_EQ(kind_names(kStr | kNum | static_cast<KindSet>(ValueKind::Reference)), "string, number, reference");
}

}  // namespace
}  // namespace vaskel
