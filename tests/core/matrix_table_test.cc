// The flat table of a matrix's rows, appended in bulk: append_bulk and the
// column fills must leave, array for array, what a loop of add_row over the
// same cells leaves (the records, the operands, the names and the order in
// which they were interned), whatever cells the rows leave out; a fill that
// stops is undone by a rollback.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/procedures.hpp"
#include "test_bundle.hpp"

namespace vaskel {
namespace {

using testing::TCondition;
using testing::TestTypes;
using testing::TestValue;
using Table = MatrixTable<TestTypes>;
using K = ConditionKind;

// The cells of a table drawn at random, column by column: what append_bulk
// takes, and the cell of every row it holds.
struct Column {
  K kind = K::QuantityIs;
  std::string name;
  std::vector<std::uint8_t> present;  // empty: every row
  std::vector<std::int64_t> dates[2];
  std::vector<double> numbers[2];
  std::vector<TestValue> values[2];
};

struct Drawn {
  std::size_t rows = 0;
  std::vector<Column> conditions, variables, defaults;
  std::vector<Table::Result> results;
};

constexpr K kKinds[] = {K::DemandDateInRange, K::DemandDateIs,   K::ExecutionDateInRange, K::ExecutionDateIs,
                        K::QuantityInRange,   K::QuantityIs,     K::AttributeInRange,     K::AttributeIs};
// Few names, shared by attributes and variables, so that ids are shared too.
const char* const kNames[] = {"a", "b", "x", "y"};

bool is_range(K k) {
  return k == K::DemandDateInRange || k == K::ExecutionDateInRange || k == K::QuantityInRange ||
         k == K::AttributeInRange;
}

struct Draw {
  std::mt19937_64 rng;
  explicit Draw(std::uint64_t seed) : rng(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  bool coin(double p) { return std::bernoulli_distribution(p)(rng); }

  // Every row, no row, rows from a late one on, or a random half.
  std::vector<std::uint8_t> presence(std::size_t rows) {
    switch (below(4)) {
      case 0: return {};
      case 1: return std::vector<std::uint8_t>(rows, 0);
      case 2: {
        std::vector<std::uint8_t> p(rows, 0);
        for (std::size_t r = rows / 2; r < rows; ++r) p[r] = 1;
        return p;
      }
      default: {
        std::vector<std::uint8_t> p(rows);
        for (auto& f : p) f = coin(0.5) ? 1 : 0;
        return p;
      }
    }
  }

  Column column(std::size_t rows, bool condition) {
    Column c;
    c.kind = condition ? kKinds[below(std::size(kKinds))] : K::QuantityIs;
    c.name = kNames[below(std::size(kNames))];
    c.present = presence(rows);
    for (int k = 0; k < 2; ++k) {
      for (std::size_t r = 0; r < rows; ++r) {
        c.dates[k].push_back(static_cast<std::int64_t>(below(1000)));
        c.numbers[k].push_back(static_cast<double>(below(1000)) / 8);
        c.values[k].push_back(coin(0.5) ? TestValue::num(static_cast<double>(below(9)))
                                        : TestValue::text(std::string(below(30), 's')));
      }
    }
    return c;
  }

  Drawn table() {
    Drawn d;
    d.rows = below(40);
    for (std::size_t i = below(6); i > 0; --i) d.conditions.push_back(column(d.rows, true));
    for (std::size_t i = below(3); i > 0; --i) d.variables.push_back(column(d.rows, false));
    for (std::size_t i = below(3); i > 0; --i) d.defaults.push_back(column(d.rows, false));
    for (std::size_t r = 0; r < d.rows; ++r) {
      if (coin(0.3)) {
        d.results.emplace_back(testing::formula(coin(0.5) ? "x + 1" : "y * 2"));
      } else {
        d.results.emplace_back(static_cast<double>(r) + 0.5);
      }
    }
    return d;
  }
};

bool holds(const Column& c, std::size_t r) { return c.present.empty() || c.present[r] != 0; }

TCondition condition_of(const Column& c, std::size_t r) {
  switch (c.kind) {
    case K::DemandDateInRange: return TCondition::DemandDateInRange(c.dates[0][r], c.dates[1][r]);
    case K::DemandDateIs: return TCondition::DemandDateIs(c.dates[0][r]);
    case K::ExecutionDateInRange: return TCondition::ExecutionDateInRange(c.dates[0][r], c.dates[1][r]);
    case K::ExecutionDateIs: return TCondition::ExecutionDateIs(c.dates[0][r]);
    case K::QuantityInRange: return TCondition::QuantityInRange(c.numbers[0][r], c.numbers[1][r]);
    case K::QuantityIs: return TCondition::QuantityIs(c.numbers[0][r]);
    case K::AttributeInRange: return TCondition::AttributeInRange(c.name, c.values[0][r], c.values[1][r]);
    case K::AttributeIs: break;
  }
  return TCondition::AttributeIs(c.name, c.values[0][r]);
}

// The model: one add_row per row, with the cells the row holds.
void add_by_rows(Table& t, const Drawn& d) {
  for (std::size_t r = 0; r < d.rows; ++r) {
    std::vector<TCondition> conditions;
    Table::Bindings variables, defaults;
    for (const Column& c : d.conditions)
      if (holds(c, r)) conditions.push_back(condition_of(c, r));
    for (const Column& c : d.variables)
      if (holds(c, r)) variables.emplace_back(c.name, c.numbers[0][r]);
    for (const Column& c : d.defaults)
      if (holds(c, r)) defaults.emplace_back(c.name, c.numbers[0][r]);
    t.add_row(conditions, variables, defaults, d.results[r]);
  }
}

std::vector<Table::BulkCell> cells_of(const std::vector<Column>& columns) {
  std::vector<Table::BulkCell> cells;
  for (const Column& c : columns) cells.push_back({c.kind, c.name, c.present});
  return cells;
}

// How add_in_bulk fills the columns: a cell at a time, or in runs of rows.
enum class Fill { ByRow, ByRun };

// Writes the cell of column c, operand k, row r into its slot.
template <class S>
void put(const Column& c, std::size_t k, std::size_t r, S& slot) {
  if constexpr (std::is_same_v<S, std::int64_t>) {
    slot = c.dates[k][r];
  } else if constexpr (std::is_same_v<S, double>) {
    slot = c.numbers[k][r];
  } else {
    slot = c.values[k][r];
  }
}

bool numbers_only(const Drawn& d) {
  for (const Table::Result& r : d.results)
    if (!std::holds_alternative<double>(r)) return false;
  return true;
}

// The rows appended in bulk, every column filled; the fill of column
// `stop_column` (counted over conditions' operands, variables, defaults,
// results) fails at row `stop_row`. Answers whether every fill went through.
bool add_in_bulk(Table& t, const Drawn& d, Fill fill = Fill::ByRow, std::size_t stop_column = SIZE_MAX,
                 std::size_t stop_row = 0) {
  const auto conditions = cells_of(d.conditions), variables = cells_of(d.variables), defaults = cells_of(d.defaults);
  Table::Bulk bulk = t.append_bulk(d.rows, conditions, variables, defaults);
  std::size_t column = 0;
  bool ok = true;
  const auto check = [&](std::size_t stopped, const Column* c) {
    const bool fails = column++ == stop_column;
    std::size_t expected = d.rows;
    if (fails) {
      // The first row from stop_row on that holds the cell.
      for (expected = stop_row; expected < d.rows && c != nullptr && !holds(*c, expected); ++expected) {
      }
      ok = ok && expected == d.rows;
    }
    EXPECT_EQ(stopped, expected);
  };
  const auto read_from = [&](const Column& c, std::size_t k) {
    const bool fails = column == stop_column;
    return [&c, k, fails, stop_row](std::size_t r, auto& slot) {
      EXPECT_TRUE(holds(c, r)) << "row " << r;
      if (fails && r >= stop_row) return false;
      put(c, k, r, slot);
      return true;
    };
  };
  const auto runs_from = [&](const Column& c, std::size_t k) {
    const bool fails = column == stop_column;
    return [&c, k, fails, stop_row](std::size_t begin, std::size_t end, auto* first, std::size_t stride) {
      for (std::size_t r = begin; r < end; ++r) {
        EXPECT_TRUE(holds(c, r)) << "row " << r;
        if (fails && r >= stop_row) return r;
        put(c, k, r, first[(r - begin) * stride]);
      }
      return end;
    };
  };
  for (std::size_t j = 0; j < d.conditions.size(); ++j) {
    for (std::size_t k = 0; k < (is_range(d.conditions[j].kind) ? 2u : 1u); ++k) {
      const Column& c = d.conditions[j];
      check(fill == Fill::ByRun ? bulk.operand_runs(j, k, d.rows, runs_from(c, k))
                                : bulk.operands(j, k, d.rows, read_from(c, k)),
            &c);
    }
  }
  for (std::size_t j = 0; j < d.variables.size(); ++j)
    check(bulk.variables(j, d.rows, read_from(d.variables[j], 0)), &d.variables[j]);
  for (std::size_t j = 0; j < d.defaults.size(); ++j)
    check(bulk.defaults(j, d.rows, read_from(d.defaults[j], 0)), &d.defaults[j]);
  const bool fails = column == stop_column;
  if (fill == Fill::ByRun && numbers_only(d)) {
    check(bulk.number_results(d.rows,
                              [&](std::size_t begin, std::size_t end, double* out) {
                                for (std::size_t r = begin; r < end; ++r) {
                                  if (fails && r >= stop_row) return r;
                                  out[r - begin] = std::get<double>(d.results[r]);
                                }
                                return end;
                              }),
          nullptr);
    return ok;
  }
  check(bulk.results(d.rows,
                     [&](std::size_t r, Table::Result& out) {
                       if (fails && r >= stop_row) return false;
                       out = d.results[r];
                       return true;
                     }),
        nullptr);
  return ok;
}

// The tables a seed tests: the table drawn, and the same with every
// condition in every row and only numbers as results (the layout whose
// operands a run covers at a fixed stride).
std::vector<Drawn> variants(const Drawn& d) {
  Drawn uniform = d;
  for (Column& c : uniform.conditions) c.present.clear();
  for (std::size_t r = 0; r < uniform.rows; ++r) uniform.results[r] = static_cast<double>(r) + 0.25;
  return {d, uniform};
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Array for array: sizes, records, operands, names by id, formulas.
void expect_same_table(const Table& got, const Table& want) {
  const Table::Mark g = got.mark(), w = want.mark();
  ASSERT_EQ(std::make_tuple(g.rows, g.conditions, g.bindings, g.dates, g.numbers, g.values, g.formulas),
            std::make_tuple(w.rows, w.conditions, w.bindings, w.dates, w.numbers, w.values, w.formulas));
  for (std::size_t i = 0; i < w.rows; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const Table::Row &a = got.raw(i), &b = want.raw(i);
    EXPECT_EQ(std::make_tuple(a.conditions, a.n_conditions, a.bindings, a.n_variables, a.n_defaults, a.formula),
              std::make_tuple(b.conditions, b.n_conditions, b.bindings, b.n_variables, b.n_defaults, b.formula));
    if (b.formula == Table::kNoFormula) {
      EXPECT_TRUE(same_bits(a.number, b.number));
    } else {
      EXPECT_EQ(got.formula(a.formula).code, want.formula(b.formula).code);
    }
    for (std::size_t c = 0; c < b.n_conditions; ++c) {
      const Table::Condition &x = got.conditions(i)[c], &y = want.conditions(i)[c];
      EXPECT_EQ(std::make_tuple(x.kind, x.name, x.operand), std::make_tuple(y.kind, y.name, y.operand));
      if (y.kind == K::AttributeInRange || y.kind == K::AttributeIs) {
        EXPECT_EQ(got.name(x.name), want.name(y.name));
      }
    }
    const auto same_bindings = [&](auto a_list, auto b_list) {
      ASSERT_EQ(a_list.size(), b_list.size());
      for (std::size_t k = 0; k < b_list.size(); ++k) {
        EXPECT_EQ(a_list[k].name, b_list[k].name);
        EXPECT_EQ(got.name(a_list[k].name), want.name(b_list[k].name));
        EXPECT_TRUE(same_bits(a_list[k].value, b_list[k].value));
      }
    };
    same_bindings(got.variables(i), want.variables(i));
    same_bindings(got.defaults(i), want.defaults(i));
  }
  for (std::uint32_t o = 0; o < w.dates; ++o) EXPECT_EQ(got.date(o), want.date(o)) << "date " << o;
  for (std::uint32_t o = 0; o < w.numbers; ++o) EXPECT_TRUE(same_bits(got.number(o), want.number(o))) << "number " << o;
  for (std::uint32_t o = 0; o < w.values; ++o) {
    EXPECT_EQ(got.value(o).kind, want.value(o).kind) << "value " << o;
    EXPECT_TRUE(got.value(o) == want.value(o)) << "value " << o;
  }
}

// Rows already there, with names of their own, then the bulk.
Table with_earlier_rows(bool any) {
  Table t;
  if (any) {
    const std::vector<TCondition> conditions{TCondition::AttributeIs("y", TestValue::text("old"))};
    const Table::Bindings variables{{"b", 1.0}};
    t.add_row(conditions, variables, {}, 2.0);
  }
  return t;
}

TEST(MatrixTableBulkTest, EqualsALoopOfAddRow) {
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Draw draw(seed);
    const Drawn drawn = draw.table();
    const bool earlier = draw.coin(0.5);
    for (const Drawn& d : variants(drawn)) {
      for (const Fill fill : {Fill::ByRow, Fill::ByRun}) {
        SCOPED_TRACE(fill == Fill::ByRun ? "by runs" : "by rows");
        Table want = with_earlier_rows(earlier), got = with_earlier_rows(earlier);
        add_by_rows(want, d);
        ASSERT_TRUE(add_in_bulk(got, d, fill));
        expect_same_table(got, want);
        // Rows added after the bulk land where they would after the loop.
        add_by_rows(want, d);
        add_by_rows(got, d);
        expect_same_table(got, want);
      }
    }
  }
}

TEST(MatrixTableBulkTest, AFillThatStopsIsUndoneByARollback) {
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Draw draw(seed);
    const Drawn drawn = draw.table();
    std::size_t columns = 1 + drawn.variables.size() + drawn.defaults.size();
    for (const Column& c : drawn.conditions) columns += is_range(c.kind) ? 2 : 1;
    const std::size_t stop_column = draw.below(columns), stop_row = draw.below(drawn.rows + 1);
    for (const Drawn& d : variants(drawn)) {
      for (const Fill fill : {Fill::ByRow, Fill::ByRun}) {
        SCOPED_TRACE(fill == Fill::ByRun ? "by runs" : "by rows");
        const Table before = with_earlier_rows(true);
        Table want = before, t = before;
        add_by_rows(want, d);
        const Table::Mark m = t.mark();
        if (add_in_bulk(t, d, fill, stop_column, stop_row)) {
          // No row from stop_row on holds the cell: nothing stopped.
          expect_same_table(t, want);
          continue;
        }
        t.rollback(m);
        expect_same_table(t, before);
        // The table takes rows again, and names them with the same ids.
        add_by_rows(t, d);
        expect_same_table(t, want);
      }
    }
  }
}

TEST(MatrixTableBulkTest, FillsStopAtTheirEnd) {
  // Only the rows before `end` are read; the others keep their zeros.
  Drawn d;
  d.rows = 4;
  Column q;
  q.kind = K::QuantityIs;
  q.present = {1, 0, 1, 1};
  q.numbers[0] = {1, 2, 3, 4};
  d.conditions.push_back(q);
  Table t;
  const auto cells = cells_of(d.conditions);
  Table::Bulk bulk = t.append_bulk(d.rows, cells, {}, {});
  std::vector<std::size_t> read;
  EXPECT_EQ(bulk.operands(0, 0, 3, [&](std::size_t r, auto& slot) {
              read.push_back(r);
              if constexpr (std::is_same_v<std::remove_reference_t<decltype(slot)>, double>) slot = q.numbers[0][r];
              return true;
            }),
            3u);
  EXPECT_EQ(read, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(t.number(0), 1.0);
  EXPECT_EQ(t.number(1), 3.0);
  EXPECT_EQ(t.number(2), 0.0);
}

TEST(MatrixTableBulkTest, RunsOfOperands) {
  // Two quantity conditions, the first a range: a row takes three numbers.
  // A run covers every row when every row holds every condition, else one
  // row. Each run writes row r as r + 1.
  using Run = std::tuple<std::size_t, std::size_t, std::size_t>;  // begin, end, stride
  struct Case {
    std::vector<std::uint8_t> range_present;
    std::size_t j, k, end;
    std::vector<Run> runs;
    std::vector<double> numbers;  // after the fill
  };
  const Case cases[] = {
      {{}, 0, 0, 4, {{0, 4, 3}}, {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0}},
      {{}, 0, 1, 4, {{0, 4, 3}}, {0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0}},
      {{}, 1, 0, 3, {{0, 3, 3}}, {0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 0}},
      {{}, 1, 0, 0, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{1, 0, 1, 1}, 0, 1, 4, {{0, 1, 1}, {2, 3, 1}, {3, 4, 1}}, {0, 1, 0, 0, 0, 3, 0, 0, 4, 0}},
      {{1, 0, 1, 1}, 1, 0, 4, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 4, 1}}, {0, 0, 1, 2, 0, 0, 3, 0, 0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("j " + std::to_string(c.j) + " k " + std::to_string(c.k) + " end " + std::to_string(c.end) +
                 (c.range_present.empty() ? ", every row" : ", a row without the range"));
    Table t;
    const Table::BulkCell cells[] = {{K::QuantityInRange, "", c.range_present}, {K::QuantityIs, "", {}}};
    Table::Bulk bulk = t.append_bulk(4, cells, {}, {});
    std::vector<Run> runs;
    EXPECT_EQ(bulk.operand_runs(c.j, c.k, c.end,
                                [&](std::size_t begin, std::size_t end, auto* first, std::size_t stride) {
                                  if constexpr (std::is_same_v<std::remove_pointer_t<decltype(first)>, double>) {
                                    runs.emplace_back(begin, end, stride);
                                    for (std::size_t r = begin; r < end; ++r)
                                      first[(r - begin) * stride] = static_cast<double>(r + 1);
                                  } else {
                                    ADD_FAILURE() << "not the numbers";
                                  }
                                  return end;
                                }),
              c.end);
    EXPECT_EQ(runs, c.runs);
    std::vector<double> numbers;
    for (std::uint32_t o = 0; o < t.mark().numbers; ++o) numbers.push_back(t.number(o));
    EXPECT_EQ(numbers, c.numbers);
  }
}

}  // namespace
}  // namespace vaskel
