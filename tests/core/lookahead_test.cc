// The look-ahead of batches: it finds the catalog matrix under the wrappers
// a program puts on it, and walks each demand's probe to the row the index
// tests first, without changing any answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/lookahead.hpp"
#include "core/vm.hpp"
#include "test_bundle.hpp"

namespace vaskel {
namespace {

using testing::TCondition;
using testing::TestDemand;
using testing::TestTypes;
using testing::TestValue;
using testing::TPredicate;
using testing::TRow;
using P = testing::TProcedure;
using TVM = VM<TestTypes>;
using Lookahead = BatchLookahead<TestTypes, TestDemand>;

constexpr std::uint32_t kSkus = 50, kSeasons = 4, kTiers = 3;

// Row i prices i: sku-major, then season (dates [10 s, 10 s + 10)), then
// tier (quantities [10 t, 10 t + 10)).
std::vector<TRow> catalog() {
  std::vector<TRow> rows;
  for (std::uint32_t sku = 0; sku < kSkus; ++sku)
    for (std::uint32_t s = 0; s < kSeasons; ++s)
      for (std::uint32_t t = 0; t < kTiers; ++t) {
        TRow row;
        row.cells.push_back(testing::TCell::Condition(
            TCondition::AttributeIs("sku", TestValue::text("sku" + std::to_string(sku)))));
        row.cells.push_back(testing::TCell::Condition(TCondition::DemandDateInRange(10 * s, 10 * s + 10)));
        row.cells.push_back(testing::TCell::Condition(TCondition::QuantityInRange(10 * t, 10 * t + 10)));
        row.result = static_cast<double>(rows.size());
        rows.push_back(row);
      }
  return rows;
}

TestDemand demand(const char* sku, std::int64_t date, double quantity) {
  TestDemand d;
  if (sku != nullptr) d.with("sku", sku);
  d.date_ = date;
  d.start_date_ = date;
  d.quantity_ = quantity;
  return d;
}

TEST(LookaheadTest, WalksToTheRowsTheIndexTestsFirst) {
  TVM vm;
  ASSERT_FALSE(vm.add_procedure(1, P::Matrix(catalog())));
  ASSERT_FALSE(vm.add_procedure(2, P::SetEnv({{"x", 1.0}}, 1)));
  ASSERT_FALSE(vm.add_procedure(3, P::Round(2, RoundingMethod::HALF_UP, 2)));
  const Lookahead ahead(vm.compiled(), vm.entry_point(3)->position);
  ASSERT_TRUE(ahead.active());
  // The matching row is among the candidates reached: rows of the demand's
  // sku only, split down to a season or a tier.
  const struct {
    TestDemand demand;
    std::uint32_t sku;
  } priced[] = {{demand("sku7", 25, 12), 7}, {demand("sku0", 0, 0), 0}, {demand("sku49", 39, 29.5), 49}};
  for (const auto& c : priced) {
    const ProcessResult r = vm.execute(c.demand, 3);
    ASSERT_TRUE(r.is_value());
    const std::vector<std::uint32_t> rows = ahead.rows_reached(c.demand);
    EXPECT_LE(rows.size(), std::size_t{kSeasons});
    EXPECT_NE(std::find(rows.begin(), rows.end(), static_cast<std::uint32_t>(r.number())), rows.end());
    for (const std::uint32_t row : rows) EXPECT_EQ(row / (kSeasons * kTiers), c.sku);
  }
  // Nothing to reach for an unknown or a missing sku.
  for (const TestDemand& d : {demand("sku50", 5, 5), demand(nullptr, 5, 5)}) EXPECT_TRUE(ahead.rows_reached(d).empty());
}

TEST(LookaheadTest, FollowsOnlyAMatrixReachedWithoutAChoice) {
  TVM vm;
  ASSERT_FALSE(vm.add_procedure(1, P::Matrix(catalog())));
  Branches<TestTypes> branches;
  branches.emplace_back(TPredicate::Otherwise(), 1);
  ASSERT_FALSE(vm.add_procedure(2, P::MatchBranch(std::move(branches))));
  std::vector<TRow> small = catalog();
  small.resize(3);  // too small to be indexed
  ASSERT_FALSE(vm.add_procedure(3, P::Matrix(std::move(small))));
  EXPECT_TRUE(Lookahead(vm.compiled(), vm.entry_point(1)->position).active());
  EXPECT_FALSE(Lookahead(vm.compiled(), vm.entry_point(2)->position).active());
  EXPECT_FALSE(Lookahead(vm.compiled(), vm.entry_point(3)->position).active());
}

// Over a whole batch (the loop a batch runs, also read by the sanitizer
// builds), every demand that matches is walked to candidates holding its row.
TEST(LookaheadTest, BatchWalkReachesEachMatch) {
  TVM vm;
  ASSERT_FALSE(vm.add_procedure(1, P::Matrix(catalog())));
  std::vector<TestDemand> demands;
  for (std::uint32_t i = 0; i < 100; ++i)
    demands.push_back(demand(("sku" + std::to_string(i * 7 % 60)).c_str(), (i * 13) % 45, (i * 11) % 35));
  demands[5] = demand(nullptr, 3, 3);  // no key to hash
  Lookahead ahead(vm.compiled(), vm.entry_point(1)->position);
  int matched = 0;
  int hinted = 0;
  for (std::size_t i = 0; i < demands.size(); ++i) {
    // The key hash the look-ahead hands over is this demand's: priced with
    // it, the answer is the one priced without.
    const detail::IndexHint hint = ahead.before(demands.data(), i, demands.size());
    hinted += hint.index != nullptr ? 1 : 0;
    const ProcessResult r = vm.execute(demands[i], *vm.entry_point(1), ThreadStack{}, hint);
    const ProcessResult plain = vm.execute(demands[i], 1);
    ASSERT_EQ(r.is_value(), plain.is_value()) << i;
    if (!r.is_value()) continue;
    EXPECT_EQ(r.number(), plain.number()) << i;
    ++matched;
    const std::vector<std::uint32_t> rows = ahead.rows_reached(demands[i]);
    EXPECT_NE(std::find(rows.begin(), rows.end(), static_cast<std::uint32_t>(r.number())), rows.end()) << i;
  }
  EXPECT_GT(matched, 50);
  EXPECT_EQ(hinted, 99);
}

// When the walk hands over the candidates themselves, the index tests them
// instead of probing: they must be all the first shape holds. Rows without
// the dimension a bucket splits on (a side list the walk does not follow),
// rows of a later shape that come first, a NaN quantity and unknown keys
// must all price as without the look-ahead.
TEST(LookaheadTest, HandedCandidatesPriceAsAProbe) {
  std::vector<TRow> rows;
  for (std::uint32_t sku = 0; sku < 20; ++sku) {
    for (std::uint32_t s = 0; s < kSeasons; ++s)
      for (std::uint32_t t = 0; t < kTiers; ++t) {
        TRow row;
        row.cells.push_back(testing::TCell::Condition(
            TCondition::AttributeIs("sku", TestValue::text("sku" + std::to_string(sku)))));
        // Every third sku has a row of neither dates nor tiers: a side list
        // whatever its bucket splits on.
        if (sku % 3 != 0 || s != 1 || t != 2) {
          row.cells.push_back(testing::TCell::Condition(TCondition::DemandDateInRange(10 * s, 10 * s + 10)));
          row.cells.push_back(testing::TCell::Condition(TCondition::QuantityInRange(10 * t, 10 * t + 10)));
        }
        row.result = static_cast<double>(rows.size());
        rows.push_back(row);
      }
    if (sku == 4) {
      // A row of another shape (no sku) between the skus' rows.
      TRow row;
      row.cells.push_back(testing::TCell::Condition(TCondition::QuantityInRange(17, 18)));
      row.result = static_cast<double>(rows.size());
      rows.push_back(row);
    }
  }
  TVM vm;
  ASSERT_FALSE(vm.add_procedure(1, P::Matrix(std::move(rows))));
  std::vector<TestDemand> demands;
  for (std::uint32_t i = 0; i < 300; ++i)
    demands.push_back(demand(("sku" + std::to_string(i * 7 % 23)).c_str(), (i * 13) % 45, (i * 11) % 35 + 0.5));
  demands[7].quantity_ = std::numeric_limits<double>::quiet_NaN();
  demands[8] = demand(nullptr, 3, 17.5);
  Lookahead ahead(vm.compiled(), vm.entry_point(1)->position);
  ASSERT_TRUE(ahead.active());
  int complete = 0;
  for (std::size_t i = 0; i < demands.size(); ++i) {
    const detail::IndexHint hint = ahead.before(demands.data(), i, demands.size());
    complete += hint.first.complete ? 1 : 0;
    const ProcessResult r = vm.execute(demands[i], *vm.entry_point(1), ThreadStack{}, hint);
    const ProcessResult plain = vm.execute(demands[i], 1);
    ASSERT_EQ(r.is_value(), plain.is_value()) << i;
    if (r.is_value()) {
      EXPECT_EQ(r.number(), plain.number()) << i;
    }
  }
  // Most walks end with their list, those meeting a side list do not.
  EXPECT_GT(complete, 150);
  EXPECT_LT(complete, 290);
}

}  // namespace
}  // namespace vaskel
