// The index of large matrices: the same row as the scan, for every demand.
//
// Random matrices drawn from tiny pools of values, so that keys collide and
// the equality rules matter (3 and 3.0, -0.0 and 0.0, NaN numbers, values of
// both kinds, quantities at the tolerance's and the buckets' edges, empty and
// inverted ranges, an attribute tested twice, missing attributes), run by a
// VM that indexes every matrix and by one that scans them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/matrix_check.hpp"
#include "core/matrix_index.hpp"
#include "core/procedures.hpp"
#include "core/vm.hpp"
#include "test_bundle.hpp"

namespace vaskel {
namespace {

using testing::describe;
using testing::formula;
using testing::TCell;
using testing::TCondition;
using testing::TestDemand;
using testing::TestTypes;
using testing::TestValue;
using testing::TPredicate;
using testing::TRow;
using P = testing::TProcedure;
using TVM = VM<TestTypes>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keys that collide under the engine's equalities, and values at the edges of
// the quantity tolerance (1e-9) and of the index's quantity buckets (1/1024).
const double kNumbers[] = {3.0, 3, -0.0, 0.0, kNaN, kInf, -kInf, 1.0, 2.0};
const char* const kTexts[] = {"", "a", "b"};
const double kQuantities[] = {0.0,        -0.0,          1.0,      1.0 + 5e-10, 1.0 - 5e-10, 1.0 + 2e-9,
                              2.0,        kNaN,          kInf,     -kInf,       1e-9,        1.0 / 1024,
                              1.0 / 1024 - 5e-10,        1.0 / 1024 + 5e-10,    1e17,        1e17 + 16};
const std::int64_t kDates[] = {0, 1, 2, 3};
const char* const kAttributes[] = {"a", "b"};

struct Pools {
  std::mt19937_64 rng;

  explicit Pools(std::uint64_t seed) : rng(seed) {}

  template <class C>
  const auto& pick(const C& c) {
    return c[std::uniform_int_distribution<std::size_t>(0, std::size(c) - 1)(rng)];
  }
  bool coin(double p = 0.5) { return std::bernoulli_distribution(p)(rng); }
  TestValue value() { return coin(0.7) ? TestValue::num(pick(kNumbers)) : TestValue::text(pick(kTexts)); }

  // `ranges_only`: long buckets, which the index splits on a range dimension.
  TCondition condition(bool ranges_only, int kind = -1) {
    if (kind < 0) kind = std::uniform_int_distribution<int>(0, 9)(rng);
    if (ranges_only) {
      // Many distinct bounds, some ranges empty or inverted, some overlapping.
      const auto from = [&] { return std::uniform_int_distribution<std::int64_t>(0, 30)(rng); };
      const auto length = [&] { return std::uniform_int_distribution<std::int64_t>(-1, 6)(rng); };
      const std::int64_t a = from(), b = a + length();
      switch (kind % 4) {
        case 0: return TCondition::DemandDateInRange(a, b);
        case 1: return TCondition::ExecutionDateInRange(a, b);
        case 2:
          return coin(0.9) ? TCondition::QuantityInRange(static_cast<double>(a), static_cast<double>(b))
                           : TCondition::QuantityInRange(pick(kQuantities), pick(kQuantities));
        default: return TCondition::AttributeInRange(pick(kAttributes), value(), value());
      }
    }
    switch (kind) {
      case 0: return TCondition::DemandDateInRange(pick(kDates), pick(kDates));
      case 1: return TCondition::DemandDateIs(pick(kDates));
      case 2: return TCondition::ExecutionDateInRange(pick(kDates), pick(kDates));
      case 3: return TCondition::ExecutionDateIs(pick(kDates));
      case 4: return TCondition::QuantityInRange(pick(kQuantities), pick(kQuantities));
      case 5: return TCondition::QuantityIs(pick(kQuantities));
      case 6: return TCondition::AttributeInRange(pick(kAttributes), value(), value());
      default: return TCondition::AttributeIs(pick(kAttributes), value());  // the common kind
    }
  }

  // Row r's result names it: the result tells which row was chosen.
  TRow row(std::size_t r, int max_conditions, bool ranges_only) {
    TRow row;
    int n = std::uniform_int_distribution<int>(0, max_conditions)(rng);
    if (ranges_only) {  // mostly seasons and tiers, and a few more conditions
      n = std::min(n, 2);
      if (coin(0.9)) row.cells.push_back(TCell::Condition(condition(true, 0)));
      if (coin(0.9)) row.cells.push_back(TCell::Condition(condition(true, 2)));
    }
    for (int i = 0; i < n; ++i) row.cells.push_back(TCell::Condition(condition(ranges_only)));
    if (coin(0.2)) {
      row.cells.push_back(TCell::Variable("x", static_cast<double>(r)));
      row.result = formula("x + y");
      if (coin()) row.cells.push_back(TCell::Default("y", 0.5));
    } else {
      row.result = static_cast<double>(r);
    }
    return row;
  }

  TestDemand demand(bool ranges_only) {
    TestDemand d;
    d.date_ = pick(kDates);
    d.start_date_ = pick(kDates);
    d.quantity_ = pick(kQuantities);
    if (ranges_only) {
      std::uniform_int_distribution<std::int64_t> point(-1, 37);
      d.date_ = point(rng);
      d.start_date_ = point(rng);
      if (coin(0.8)) d.quantity_ = static_cast<double>(point(rng));
    }
    for (const char* a : kAttributes)
      if (coin(0.8)) d.with(a, value());
    return d;
  }
};

// Procedure 1: the matrix. 2: it below a backtracking branching procedure
// with a catch-all branch after it. 3: it under an environment binding y.
void add_program(TVM& vm, const std::vector<TRow>& rows) {
  ASSERT_EQ(vm.add_procedure(1, P::Matrix(rows)), std::nullopt);
  ASSERT_EQ(vm.add_procedure(9, P::ReturnConstant(-1)), std::nullopt);
  ASSERT_EQ(vm.add_procedure(2, P::MatchBacktrackingBranch({{TPredicate::Otherwise(), 1}, {TPredicate::Otherwise(), 9}})),
            std::nullopt);
  ASSERT_EQ(vm.add_procedure(3, P::SetEnv({{"y", 0.25}}, 1)), std::nullopt);
}

// The same program twice: one VM indexes every matrix, the other scans them.
struct IndexedAndScanned {
  TVM indexed, scanned;
  explicit IndexedAndScanned(const std::vector<TRow>& rows) {
    indexed.set_matrix_index_min_rows(1);
    scanned.set_matrix_index_min_rows(std::numeric_limits<std::uint32_t>::max());
    add_program(indexed, rows);
    add_program(scanned, rows);
  }
};

TEST(MatrixIndexTest, SameRowAsTheScan) {
  Pools pools(20261217);
  int indexed_matches = 0;
  for (int round = 0; round < 400; ++round) {
    const bool ranges_only = round % 4 == 1;
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, ranges_only ? 200 : 80)(pools.rng);
    const int max_conditions = round % 4 == 0 ? 1 : 4;
    std::vector<TRow> rows;
    for (std::size_t r = 0; r < n; ++r) rows.push_back(pools.row(r, max_conditions, ranges_only));
    const IndexedAndScanned vms(rows);
    for (int k = 0; k < 60; ++k) {
      const TestDemand d = pools.demand(ranges_only);
      for (ProcedureIndex entry : {1, 2, 3}) {
        const std::string want = describe(vms.scanned.execute(d, entry));
        ASSERT_EQ(describe(vms.indexed.execute(d, entry)), want) << "round " << round << ", entry " << entry;
        if (entry == 1 && want.starts_with("value")) ++indexed_matches;
      }
    }
  }
  EXPECT_GT(indexed_matches, 2000);  // the draws do reach matching rows
}

// Explaining a demand without a row: the rows of its key that the index
// lists are, once those that fail an equality are set aside, exactly the
// rows that agree with the demand on every equality (what a scan finds).
TEST(MatrixIndexTest, KeyRowsAreTheRowsAgreeingOnEveryEquality) {
  Pools pools(29);
  int rows_found = 0;
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 80)(pools.rng);
    std::vector<TRow> rows;
    for (std::size_t r = 0; r < n; ++r) rows.push_back(pools.row(r, round % 2 == 0 ? 2 : 4, false));
    const IndexedAndScanned vms(rows);
    const auto& program = vms.indexed.compiled();
    const detail::Node& node = program.nodes[vms.indexed.entry_point(1)->position];
    ASSERT_NE(node.a, 0u);
    const auto agrees = [&](const TestDemand& d, std::uint32_t r) {
      AttributeLookup<TestTypes, TestDemand> attr(d);
      const detail::Row& row = program.rows[node.b + r];
      for (std::uint32_t c = 0; c < row.n_conditions; ++c) {
        const CompiledTest& t = program.conditions[row.conditions + c];
        if (t.is_equality() && !matches(t, program.operands, d, attr)) return false;
      }
      return true;
    };
    for (int k = 0; k < 40; ++k) {
      const TestDemand d = pools.demand(false);
      AttributeLookup<TestTypes, TestDemand> attr(d);
      std::vector<std::uint32_t> listed;
      const bool told = program.matrix_indexes[node.a - 1].for_each_key_row(d, attr, 1 << 20, [&](std::uint32_t r) {
        ASSERT_LT(r, n);
        listed.push_back(r);
      });
      if (!told) continue;  // a NaN value: the caller scans
      std::sort(listed.begin(), listed.end());
      listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
      std::erase_if(listed, [&](std::uint32_t r) { return !agrees(d, r); });
      std::vector<std::uint32_t> want;
      for (std::uint32_t r = 0; r < n; ++r)
        if (agrees(d, r)) want.push_back(r);
      ASSERT_EQ(listed, want) << "round " << round;
      rows_found += static_cast<int>(want.size());
    }
  }
  EXPECT_GT(rows_found, 5000);  // the draws do reach keys with rows
}

// Catalogs: SKU after SKU, the rows of each a pattern of seasons and tiers.
// Most SKUs repeat one pattern (their buckets get copies of one tree), others
// differ from it by little: another tier, a row more or less, the sku tested
// twice, a NaN or a number as the sku, a quantity equality (finite or not),
// a second attribute; each next to SKUs of the common pattern, so that a
// row's shape and a bucket's tree are taken from rows and buckets unlike it.
TEST(MatrixIndexTest, CatalogsOfPatternsAsTheScan) {
  struct Pattern {
    const char* name;
    std::vector<std::vector<TCondition>> rows;  // after the sku test
  };
  const auto tiers = [](std::int64_t from, std::int64_t to, std::vector<double> bounds) {
    std::vector<std::vector<TCondition>> rows;
    for (std::size_t j = 0; j + 1 < bounds.size(); ++j)
      rows.push_back({TCondition::DemandDateInRange(from, to), TCondition::QuantityInRange(bounds[j], bounds[j + 1])});
    return rows;
  };
  const auto join = [](std::vector<std::vector<TCondition>> a, const std::vector<std::vector<TCondition>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto common = join(tiers(10, 20, {0, 5, 20, 100, 1e18}), tiers(0, 40, {0, 5, 20, 100, 1e18}));
  auto with_quantity_is = common, with_infinite_quantity = common, with_second_attribute = common;
  with_quantity_is[2].push_back(TCondition::QuantityIs(7));
  with_infinite_quantity[5].push_back(TCondition::QuantityIs(kInf));
  for (auto& row : with_second_attribute) row.push_back(TCondition::AttributeIs("b", TestValue::text("a")));
  const std::vector<Pattern> patterns = {
      {"common", common},
      {"other tiers", join(tiers(10, 20, {0, 5, 20, 100, 1e18}), tiers(0, 40, {0, 10, 20, 100, 1e18}))},
      {"a row less", join(tiers(10, 20, {0, 5, 20, 100}), tiers(0, 40, {0, 5, 20, 100, 1e18}))},
      {"a row more", join(common, tiers(40, 50, {0, 1e18}))},
      {"seasons swapped", join(tiers(0, 40, {0, 5, 20, 100, 1e18}), tiers(10, 20, {0, 5, 20, 100, 1e18}))},
      {"quantity is", with_quantity_is},
      {"infinite quantity is", with_infinite_quantity},
      {"second attribute", with_second_attribute},
  };
  enum class Sku { Text, Twice, NaN, Number };
  Pools pools(515);
  for (int round = 0; round < 40; ++round) {
    std::vector<TRow> rows;
    std::vector<TestValue> skus;
    for (int k = 0; k < 30; ++k) {
      const Pattern& pattern = pools.coin(0.6) ? patterns[0] : pools.pick(patterns);
      const auto kind = pools.coin(0.8) ? Sku::Text : pools.pick(std::vector<Sku>{Sku::Twice, Sku::NaN, Sku::Number});
      const TestValue sku = kind == Sku::NaN      ? TestValue::num(kNaN)
                            : kind == Sku::Number ? TestValue::num(k)
                                                  : TestValue::text("s" + std::to_string(k % 25));
      skus.push_back(sku);
      for (const auto& conditions : pattern.rows) {
        TRow row;
        row.cells.push_back(TCell::Condition(TCondition::AttributeIs("sku", sku)));
        if (kind == Sku::Twice) row.cells.push_back(TCell::Condition(TCondition::AttributeIs("sku", sku)));
        for (const TCondition& c : conditions) row.cells.push_back(TCell::Condition(c));
        row.result = static_cast<double>(rows.size());
        rows.push_back(std::move(row));
      }
    }
    const IndexedAndScanned vms(rows);
    for (int k = 0; k < 300; ++k) {
      TestDemand d;
      d.date_ = std::uniform_int_distribution<std::int64_t>(-1, 51)(pools.rng);
      d.quantity_ = pools.coin(0.9) ? static_cast<double>(std::uniform_int_distribution<int>(0, 120)(pools.rng))
                                    : pools.pick(kQuantities);
      if (pools.coin(0.95)) d.with("sku", pools.coin(0.9) ? pools.pick(skus) : pools.value());
      if (pools.coin(0.5)) d.with("b", "a");
      for (ProcedureIndex entry : {1, 2, 3})
        ASSERT_EQ(describe(vms.indexed.execute(d, entry)), describe(vms.scanned.execute(d, entry)))
            << "round " << round << ", entry " << entry;
    }
  }
}

// One comparable text per row: cells in order (numbers by their bits, so that
// -0.0 and NaN are told apart) and the result.
std::string describe_row(const TRow& row) {
  const auto num = [](double x) { return std::to_string(std::bit_cast<std::uint64_t>(x)); };
  const auto val = [&](const TestValue& v) { return v.kind == TestValue::Kind::Number ? "n" + num(v.number) : "s" + v.str; };
  std::string out;
  for (const TCell& cell : row.cells) {
    if (const auto* c = std::get_if<cell_kind::Condition<TestTypes>>(&cell.alt)) {
      out += std::visit(
          [&](const auto& a) -> std::string {
            using A = std::decay_t<decltype(a)>;
            namespace ck = condition_kind;
            if constexpr (std::is_same_v<A, ck::DemandDateInRange<TestTypes>>)
              return "ddr " + std::to_string(a.start) + " " + std::to_string(a.end);
            else if constexpr (std::is_same_v<A, ck::DemandDateIs<TestTypes>>)
              return "ddi " + std::to_string(a.date);
            else if constexpr (std::is_same_v<A, ck::ExecutionDateInRange<TestTypes>>)
              return "edr " + std::to_string(a.start) + " " + std::to_string(a.end);
            else if constexpr (std::is_same_v<A, ck::ExecutionDateIs<TestTypes>>)
              return "edi " + std::to_string(a.date);
            else if constexpr (std::is_same_v<A, ck::QuantityInRange>)
              return "qr " + num(a.minimum) + " " + num(a.maximum);
            else if constexpr (std::is_same_v<A, ck::QuantityIs>)
              return "qi " + num(a.quantity);
            else if constexpr (std::is_same_v<A, ck::AttributeInRange<TestTypes>>)
              return "ar " + a.name + " " + val(a.lower) + " " + val(a.upper);
            else
              return "ai " + a.name + " " + val(a.value);
          },
          c->condition.alt);
    } else if (const auto* v = std::get_if<cell_kind::Variable>(&cell.alt)) {
      out += "var " + v->name + " " + num(v->value);
    } else {
      const auto& d = std::get<cell_kind::Default>(cell.alt);
      out += "def " + d.name + " " + num(d.value);
    }
    out += "; ";
  }
  if (const auto* f = std::get_if<formulae::Formula>(&row.result))
    out += "formula " + f->code;
  else
    out += "number " + num(std::get<double>(row.result));
  return out;
}

// The cells in the order a matrix keeps them: conditions, variables, defaults.
TRow in_kept_order(const TRow& row) {
  TRow out{{}, row.result};
  for (std::size_t kind = 0; kind < 3; ++kind)
    for (const TCell& c : row.cells)
      if (c.alt.index() == kind) out.cells.push_back(c);
  return out;
}

// Every row can be listed back from the program, exactly as it was given,
// shared operands (repeated values, -0.0 next to 0.0, NaNs) included.
TEST(MatrixIndexTest, RowsListBack) {
  Pools pools(99);
  for (int round = 0; round < 50; ++round) {
    std::vector<TRow> rows;
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 60)(pools.rng);
    for (std::size_t r = 0; r < n; ++r) {
      TRow row = pools.row(r, 4, round % 2 == 1);
      // Cells in any order, a variable bound twice.
      if (pools.coin()) row.cells.insert(row.cells.begin(), TCell::Default("z", -0.0));
      if (pools.coin(0.2)) row.cells.push_back(TCell::Variable("x", kNaN));
      rows.push_back(std::move(row));
    }
    TVM vm;
    vm.set_matrix_index_min_rows(round % 3 == 0 ? 1 : 1000);
    ASSERT_EQ(vm.add_procedure(5, P::Matrix(rows)), std::nullopt);
    ASSERT_EQ(vm.matrix_row_count(5), n);
    for (std::size_t r = 0; r < n; ++r)
      ASSERT_EQ(describe_row(vm.matrix_row(5, static_cast<std::uint32_t>(r))), describe_row(in_kept_order(rows[r])))
          << "round " << round << ", row " << r;
  }
  TVM vm;
  ASSERT_EQ(vm.add_procedure(1, P::ReturnConstant(1)), std::nullopt);
  EXPECT_EQ(vm.matrix_row_count(1), std::nullopt);
  EXPECT_EQ(vm.matrix_row_count(2), std::nullopt);
}

// Rows whose keys differ only by representation or within the tolerance.
TEST(MatrixIndexTest, EqualityRules) {
  const auto is = [](double x) { return TCell::Condition(TCondition::AttributeIs("a", TestValue::num(x))); };
  const auto text_is = [](const char* s) { return TCell::Condition(TCondition::AttributeIs("a", TestValue::text(s))); };
  const auto qty = [](double q) { return TCell::Condition(TCondition::QuantityIs(q)); };
  TVM vm;
  vm.set_matrix_index_min_rows(1);
  ASSERT_EQ(vm.add_procedure(1, P::Matrix({TRow{{is(-0.0)}, 1.0}, TRow{{is(3)}, 2.0}, TRow{{text_is("3")}, 3.0},
                                           TRow{{is(kNaN)}, 4.0}, TRow{{text_is("x")}, 5.0}})),
            std::nullopt);
  ASSERT_EQ(vm.add_procedure(2, P::Matrix({TRow{{qty(1.0)}, 1.0}, TRow{{qty(1.0 / 1024)}, 2.0},
                                           TRow{{qty(kNaN)}, 3.0}, TRow{{qty(kInf)}, 4.0}})),
            std::nullopt);
  const auto with = [](TestValue v) {
    TestDemand d;
    d.with("a", std::move(v));
    return d;
  };
  const auto quantity = [](double q) {
    TestDemand d;
    d.quantity_ = q;
    return d;
  };
  struct Case {
    ProcedureIndex entry;
    TestDemand demand;
    const char* expected;
  };
  const Case cases[] = {
      {1, with(TestValue::num(0.0)), "value 1"},
      {1, with(TestValue::num(3.0)), "value 2"},
      {1, with(TestValue::text("3")), "value 3"},  // a text is never a number
      {1, with(TestValue::num(7.0)), "value 4"},   // the NaN row holds for every number
      {1, with(TestValue::num(kNaN)), "value 1"},  // a NaN demand value equals the first row's
      {1, with(TestValue::text("x")), "value 5"},  // the NaN row holds for no text
      {1, TestDemand{}, "undefined: Not matched row in matrix"},
      {2, quantity(1.0 - 5e-10), "value 1"},  // below the bucket edge at 1.0
      {2, quantity(1.0 + 5e-10), "value 1"},
      {2, quantity(1.0 + 2e-9), "undefined: Not matched row in matrix"},
      {2, quantity(1.0 / 1024 - 5e-10), "value 2"},
      {2, quantity(kNaN), "undefined: Not matched row in matrix"},
      {2, quantity(kInf), "undefined: Not matched row in matrix"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(vm.execute(c.demand, c.entry)), c.expected) << c.entry;
}

// The index itself: a catalog row is found by testing a handful of rows.
TEST(MatrixIndexTest, ProbesFewRows) {
  TestOperands<TestTypes> operands;
  std::vector<CompiledCondition<TestTypes>> conditions;
  constexpr std::uint32_t kSkus = 500, kSeasons = 10, kTiers = 4;
  for (std::uint32_t sku = 0; sku < kSkus; ++sku)
    for (std::uint32_t season = 0; season < kSeasons; ++season)
      for (std::uint32_t tier = 0; tier < kTiers; ++tier) {
        conditions.push_back(compile_condition(
            TCondition::AttributeIs("sku", TestValue::text("sku" + std::to_string(sku))), operands));
        conditions.push_back(compile_condition(TCondition::DemandDateInRange(season * 10, season * 10 + 10), operands));
        conditions.push_back(compile_condition(TCondition::QuantityInRange(tier * 10, tier * 10 + 10), operands));
      }
  const auto n = static_cast<std::uint32_t>(conditions.size() / 3);
  const auto ix = MatrixIndex<TestTypes>::build(
      n, [&](std::uint32_t r) { return std::span<const CompiledCondition<TestTypes>>(conditions.data() + 3 * r, 3); },
      operands);
  EXPECT_EQ(ix.shape_count(), 1u);
  const auto probe = [&](const TestDemand& d, int& tested) {
    AttributeLookup<TestTypes, TestDemand> attr(d);
    tested = 0;
    return ix.first_match(
        d, attr, n,
        [&](std::uint32_t r) {
          ++tested;
          AttributeLookup<TestTypes, TestDemand> a(d);
          for (std::uint32_t i = 0; i < 3; ++i)
            if (!matches(conditions[3 * r + i], operands, d, a)) return false;
          return true;
        },
        [&] { return n; });
  };
  TestDemand d;
  d.with("sku", "sku321");
  d.date_ = 75;
  d.quantity_ = 25;
  int tested = 0;
  EXPECT_EQ(probe(d, tested), (321 * kSeasons + 7) * kTiers + 2);
  EXPECT_LE(tested, static_cast<int>(kTiers));  // the tiers of one season at most
  d.with("sku", "nope");
  EXPECT_EQ(probe(d, tested), n);
  EXPECT_EQ(tested, 0);
}

// The static checks claim nothing false: a row found never to match holds
// for no demand drawn, and a shadowed row's demands all meet the row named.
// Draws from the same tiny pools make both kinds of finding common.
TEST(MatrixCheckTest, FindingsHoldForEveryDemand) {
  Pools pools(4242);
  std::size_t never = 0, shadowed = 0;
  for (int round = 0; round < 300; ++round) {
    const bool ranges_only = round % 3 == 1;
    std::vector<TRow> rows;
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 30)(pools.rng);
    for (std::size_t r = 0; r < n; ++r) rows.push_back(pools.row(r, round % 3 == 0 ? 1 : 3, ranges_only));
    const MatrixTable<TestTypes> table(rows);
    const std::vector<MatrixFinding> findings = check_matrix(table);
    std::vector<TestDemand> demands;
    for (int k = 0; k < 400; ++k) demands.push_back(pools.demand(ranges_only));
    const auto holds = [&](std::size_t r, const TestDemand& d) {
      for (const TCell& c : rows[r].cells)
        if (const auto* cond = std::get_if<cell_kind::Condition<TestTypes>>(&c.alt); cond && !matches(cond->condition, d))
          return false;
      return true;
    };
    for (const MatrixFinding& f : findings) {
      ASSERT_LT(f.row, n);
      EXPECT_FALSE(f.reason.empty());
      for (const TestDemand& d : demands) {
        if (f.kind == MatrixFinding::Kind::NeverMatches) {
          ASSERT_FALSE(holds(f.row, d)) << "round " << round << ", row " << f.row << ": " << f.reason;
        } else {
          ASSERT_TRUE(f.by.has_value());
          ASSERT_LT(*f.by, f.row);
          if (holds(f.row, d)) {
            ASSERT_TRUE(holds(*f.by, d)) << "round " << round << ", row " << f.row << ": " << f.reason;
          }
        }
      }
      (f.kind == MatrixFinding::Kind::NeverMatches ? never : shadowed) += 1;
    }
  }
  EXPECT_GT(never, 100u);
  EXPECT_GT(shadowed, 100u);
}

// Hand-made rows, one finding (or none) each; row 0 is always live.
TEST(MatrixCheckTest, Findings) {
  using C = TCondition;
  const auto cond = [](C c) { return TCell::Condition(std::move(c)); };
  const TestValue num1 = TestValue::num(1), num2 = TestValue::num(2), nan = TestValue::num(kNaN);
  const TestValue text_a = TestValue::text("a"), text_b = TestValue::text("b");
  struct Case {
    const char* name;
    std::vector<TCell> first, second;
    const char* expected;  // for the second row: "never", "shadowed" or "live"
  };
  const Case cases[] = {
      {"inverted date range", {}, {cond(C::DemandDateInRange(5, 5))}, "never"},
      {"NaN quantity bound", {cond(C::QuantityIs(7))}, {cond(C::QuantityInRange(kNaN, 5))}, "never"},
      {"quantity is infinite", {cond(C::QuantityIs(7))}, {cond(C::QuantityIs(kInf))}, "never"},
      {"two numbers: a NaN value equals both", {cond(C::QuantityIs(7))},
       {cond(C::AttributeIs("a", num1)), cond(C::AttributeIs("a", num2))}, "live"},
      {"a number and a text", {cond(C::QuantityIs(7))},
       {cond(C::AttributeIs("a", num1)), cond(C::AttributeIs("a", text_a))}, "never"},
      {"two texts", {cond(C::QuantityIs(7))}, {cond(C::AttributeIs("a", text_a)), cond(C::AttributeIs("a", text_b))},
       "never"},
      {"a number below a text: a live range", {cond(C::QuantityIs(7))}, {cond(C::AttributeInRange("a", num2, text_a))},
       "live"},
      {"a text above a number: empty", {cond(C::QuantityIs(7))}, {cond(C::AttributeInRange("a", text_a, num2))},
       "never"},
      {"NaN upper bound", {cond(C::QuantityIs(7))}, {cond(C::AttributeInRange("a", num1, nan))}, "never"},
      {"date is outside the range", {cond(C::QuantityIs(7))},
       {cond(C::DemandDateIs(9)), cond(C::DemandDateInRange(0, 9))}, "never"},
      {"ranges that do not meet", {cond(C::QuantityIs(7))},
       {cond(C::QuantityInRange(0, 5)), cond(C::QuantityInRange(5, 9))}, "never"},
      {"a catch-all first", {}, {cond(C::QuantityIs(7))}, "shadowed"},
      {"a wider range first", {cond(C::DemandDateInRange(0, 10))},
       {cond(C::QuantityIs(1)), cond(C::DemandDateInRange(2, 5))}, "shadowed"},
      {"a narrower range first", {cond(C::DemandDateInRange(2, 5))}, {cond(C::DemandDateInRange(0, 10))}, "live"},
      {"the same key first", {cond(C::AttributeIs("a", text_a))},
       {cond(C::QuantityInRange(1, 2)), cond(C::AttributeIs("a", text_a))}, "shadowed"},
      {"a NaN key first holds for every number", {cond(C::AttributeIs("a", nan))}, {cond(C::AttributeIs("a", num2))},
       "shadowed"},
      {"a number key first, a NaN key after", {cond(C::AttributeIs("a", num2))}, {cond(C::AttributeIs("a", nan))},
       "live"},
      {"another key first", {cond(C::AttributeIs("a", text_b))}, {cond(C::AttributeIs("a", text_a))}, "live"},
      {"a quantity range holding the quantity", {cond(C::QuantityInRange(1, 2))}, {cond(C::QuantityIs(1.5))},
       "shadowed"},
      {"a quantity at the range's end", {cond(C::QuantityInRange(1, 2))}, {cond(C::QuantityIs(2))}, "live"},
      {"an attribute range holding a number: NaN too?", {cond(C::AttributeInRange("a", num1, num2 /*< 2*/))},
       {cond(C::AttributeIs("a", TestValue::num(1.5)))}, "live"},
      {"an attribute range up to a text holds NaN", {cond(C::AttributeInRange("a", num1, text_a))},
       {cond(C::AttributeIs("a", TestValue::num(1.5)))}, "shadowed"},
  };
  for (const Case& c : cases) {
    const MatrixTable<TestTypes> table(std::vector<TRow>{TRow{c.first, 0.0}, TRow{c.second, 1.0}});
    const std::vector<MatrixFinding> findings = check_matrix(table);
    std::string got = "live";
    for (const MatrixFinding& f : findings) {
      EXPECT_EQ(f.row, 1u) << c.name << ": " << f.reason;
      got = f.kind == MatrixFinding::Kind::NeverMatches ? "never" : "shadowed";
      if (f.kind == MatrixFinding::Kind::Shadowed) {
        EXPECT_EQ(f.by, std::optional<std::size_t>(0)) << c.name;
      }
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vaskel
