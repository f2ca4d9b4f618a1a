// The engine against hand-written C++ that computes the same prices for the
// same demands, one thread. Each pair reports ns_per_demand; the ratio of the
// two is the engine's overhead.
//
//   Typical:  constant at 1, attribute nights at 2, formula #1 * #2 at 3;
//             5% of the demands lack nights.
//   Hotel:    HALF-UP rounding to 2 places of a SetEnv (tax) over a
//             backtracking validity branching on 4 seasons and a fallback;
//             each season a matrix over the room type (6 kinds) and stay
//             length ranges, with row variables, row defaults and formula
//             results. Some seasons lack a room type or long stays, so those
//             demands backtrack to the fallback.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/vm.hpp"
#include "test_bundle.hpp"

namespace vaskel {
namespace {

using testing::formula;
using testing::TCell;
using testing::TCondition;
using testing::TestDemand;
using testing::TestTypes;
using testing::TestValue;
using testing::TPredicate;
using testing::TRow;
using P = testing::TProcedure;

// Both fixtures build exactly this many demands and set_per_demand divides by it, so a fixture of
// another size would report a wrong time per demand.
constexpr std::size_t kDemands = 10000;

// Same answers, or the benchmark is meaningless.
void check_same(const std::vector<std::optional<double>>& hand, const VM<TestTypes>& vm,
                const std::vector<TestDemand>& demands, ProcedureIndex entry) {
  for (std::size_t i = 0; i < demands.size(); ++i) {
    const ProcessResult r = vm.execute(demands[i], entry);
    // The comparison is exact, with no tolerance: a value must equal the hand price bit for bit in
    // practice, and a result without a value must meet an empty optional. hand[i] belongs to
    // demands[i], so both vectors keep the same order and length.
    const bool same = r.is_value() ? hand[i] && *hand[i] == r.number() : !hand[i];
    if (!same) {
      std::fprintf(stderr, "demand %zu: engine and hand-written prices differ\n", i);
      std::abort();
    }
  }
}

// The rate flag multiplies the count by the iterations and divides by the elapsed time; the invert
// flag turns that into seconds per demand. With 1,000 iterations in 0.5 s, 10,000 x 1,000 / 0.5 is
// 2e7 demands a second, inverted to 5e-8 s, or 50 ns.
void set_per_demand(benchmark::State& state) {
  state.counters["ns_per_demand"] = benchmark::Counter(
      static_cast<double>(kDemands), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---------------------------------------------------------------------------
// The typical request.

constexpr double kUnitPrice = 120.0;

struct Typical {
  VM<TestTypes> vm;
  std::vector<TestDemand> demands;
  std::uint32_t nights_key = TestTypes::attr_key("nights");

  Typical() {
    (void)vm.add_procedure(1, P::ReturnConstant(kUnitPrice));
    (void)vm.add_procedure(2, P::GetAttribute("nights"));
    (void)vm.add_procedure(3, P::Formula(formula("#1 * #2"), {1, 2}));
    // A fixed seed and plain remainders, rather than a standard distribution whose algorithm
    // varies by library, give every run the same demands.
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i < kDemands; ++i) {
      TestDemand d;
      d.date_ = static_cast<std::int64_t>(rng() % 365);
      // One index in twenty (7, 27, 47...) gets no nights, which makes 500 of the 10,000 demands;
      // the others get 1 to 14.
      if (i % 20 != 7) d.with("nights", static_cast<double>(1 + rng() % 14));
      // None of the three procedures reads the room; it only makes the demand carry a further
      // attribute.
      d.with("room", "double");
      demands.push_back(d);
    }
  }
};

// Built on the first call and shared afterwards. The benchmarks call it before their timed loop,
// so building the program and demands is not measured.
const Typical& typical() {
  static const Typical t;
  return t;
}

// Takes the key already resolved, so the loop does no name lookup. Missing or non-numeric nights
// give no price; 3 nights give 120 x 3 = 360.
std::optional<double> typical_by_hand(const TestDemand& d, std::uint32_t nights_key) {
  const TestValue* v = d.attr(nights_key);
  if (v == nullptr) return std::nullopt;
  const std::optional<double> nights = to_f64(*v);
  if (!nights) return std::nullopt;
  return kUnitPrice * *nights;
}

void BM_TypicalEngine(benchmark::State& state) {
  const Typical& t = typical();
  for (auto _ : state) {
    for (const TestDemand& d : t.demands) {
      const ProcessResult r = t.vm.execute(d, 3);
      benchmark::DoNotOptimize(r);
    }
  }
  set_per_demand(state);
}

void BM_TypicalEngineEntryPoint(benchmark::State& state) {
  const Typical& t = typical();
  // Resolved once, outside the timed loop, so that each execute receives the entry point instead
  // of the procedure index, the one difference from BM_TypicalEngine.
  const EntryPoint entry = *t.vm.entry_point(3);
  for (auto _ : state) {
    for (const TestDemand& d : t.demands) {
      const ProcessResult r = t.vm.execute(d, entry);
      benchmark::DoNotOptimize(r);
    }
  }
  set_per_demand(state);
}

void BM_TypicalHand(benchmark::State& state) {
  const Typical& t = typical();
  std::vector<std::optional<double>> check;
  for (const TestDemand& d : t.demands) check.push_back(typical_by_hand(d, t.nights_key));
  // Runs before timing starts and aborts on the first difference, so no time is reported for hand
  // code that disagrees with the engine.
  check_same(check, t.vm, t.demands, 3);
  for (auto _ : state) {
    for (const TestDemand& d : t.demands) {
      const std::optional<double> r = typical_by_hand(d, t.nights_key);
      // Without this the compiler could see that the price is unused and drop the computation
      // being timed.
      benchmark::DoNotOptimize(r);
    }
  }
  set_per_demand(state);
}

// ---------------------------------------------------------------------------
// The hotel.

constexpr double kTax = 1.1;
// The order matters: the Hotel constructor uses the position both to skip rooms (4 is family, 5 is
// studio) and to compute base rates.
const char* const kRooms[] = {"single", "double", "twin", "suite", "family", "studio"};

struct SeasonRow {
  std::string room;
  double min_nights, max_nights;
  double base;
  std::optional<double> discount;  // a row variable; else the row default 0
};

// The start day is included and the end day is not, so day 90 belongs to the second season only.
struct Season {
  std::int64_t start, end;
  std::vector<SeasonRow> rows;
};

// The seasons and fallback tables feed both the engine's program and by_hand, so a changed rate
// reaches both sides. They must be filled before build_program reads them. Procedures 10 to 13 are
// the seasons, 20 the fallback, 30 the branching, 31 the tax and 100 the rounding.
struct Hotel {
  std::vector<Season> seasons;
  std::vector<SeasonRow> fallback;  // any date; no stay-length limit
  VM<TestTypes> vm;
  std::vector<TestDemand> demands;
  std::uint32_t room_key = TestTypes::attr_key("room");
  static constexpr ProcedureIndex kEntry = 100;

  Hotel() {
    const std::int64_t bounds[] = {0, 90, 180, 270, 365};
    const double stays[][2] = {{1, 3}, {3, 7}, {7, 30}};
    for (int s = 0; s < 4; ++s) {
      Season season{bounds[s], bounds[s + 1], {}};
      for (int r = 0; r < 6; ++r) {
        // Season 1 has no studio, season 2 no family room; season 3 prices
        // no stay of 7 nights or more.
        if ((s == 1 && r == 5) || (s == 2 && r == 4)) continue;
        for (int k = 0; k < 3; ++k) {
          if (s == 3 && k == 2) continue;
          // For season 1, twin (r = 2) and 3 to 6 nights (k = 1) this is 60 + 30 + 10 - 5 = 95.
          const double base = 60 + 15 * r + 10 * s - 5 * k;
          season.rows.push_back({kRooms[r], stays[k][0], stays[k][1], base,
                                 k == 2 ? std::optional<double>(2.5 * s) : std::nullopt});
        }
      }
      seasons.push_back(season);
    }
    for (int r = 0; r < 6; ++r) fallback.push_back({kRooms[r], 0, 1e9, 200.0 + r, std::nullopt});
    build_program();
    build_demands();
  }

  // Every row sets a default discount, and only rows with their own add the variable, so the
  // formula finds a discount either way. The tax is not in the row: it comes from the SetEnv of
  // procedure 31.
  static TRow to_row(const SeasonRow& r) {
    TRow row;
    row.cells.push_back(TCell::Condition(TCondition::AttributeIs("room", TestValue::text(r.room))));
    row.cells.push_back(TCell::Condition(TCondition::QuantityInRange(r.min_nights, r.max_nights)));
    row.cells.push_back(TCell::Variable("base", r.base));
    row.cells.push_back(TCell::Default("discount", 0));
    if (r.discount) row.cells.push_back(TCell::Variable("discount", *r.discount));
    row.result = formula("(base - discount) * tax");
    return row;
  }

  void build_program() {
    Branches<TestTypes> branches;
    for (std::size_t s = 0; s < seasons.size(); ++s) {
      std::vector<TRow> rows;
      for (const SeasonRow& r : seasons[s].rows) rows.push_back(to_row(r));
      const ProcedureIndex index = 10 + s;
      (void)vm.add_procedure(index, P::Matrix(std::move(rows)));
      branches.emplace_back(TPredicate::Validity(seasons[s].start, seasons[s].end), index);
    }
    std::vector<TRow> rows;
    for (const SeasonRow& r : fallback) rows.push_back(to_row(r));
    (void)vm.add_procedure(20, P::Matrix(std::move(rows)));
    // Added last, as by_hand turns to the fallback only after the seasons.
    branches.emplace_back(TPredicate::Otherwise(), 20);
    (void)vm.add_procedure(30, P::MatchBacktrackingBranch(std::move(branches)));
    (void)vm.add_procedure(31, P::SetEnv({{"tax", kTax}}, 30));
    (void)vm.add_procedure(kEntry, P::Round(2, RoundingMethod::HALF_UP, 31));
  }

  void build_demands() {
    std::mt19937_64 rng(2);
    for (std::size_t i = 0; i < kDemands; ++i) {
      TestDemand d;
      d.date_ = static_cast<std::int64_t>(rng() % 365);
      // Both dates are equal, so it makes no difference to the price which one a rule reads;
      // by_hand reads only date().
      d.start_date_ = d.date_;
      // The quantity serves as the nights of the stay; 1 to 12 reaches all three stay ranges.
      d.quantity_ = static_cast<double>(1 + rng() % 12);
      if (i % 50 != 3) d.with("room", kRooms[rng() % 6]);
      demands.push_back(d);
    }
  }

  static std::optional<double> price(const std::vector<SeasonRow>& rows, const TestValue& room, double nights) {
    for (const SeasonRow& r : rows) {
      if (room.kind != TestValue::Kind::Str || room.str != r.room) continue;
      if (!(r.min_nights <= nights && nights < r.max_nights)) continue;
      // Subtract, then multiply, in the order of the row formula: another order could change the
      // last bits. A twin for 8 nights in season 1 gives (90 - 2.5) x 1.1 = 96.25.
      return (r.base - r.discount.value_or(0)) * kTax;
    }
    return std::nullopt;
  }

  std::optional<double> by_hand(const TestDemand& d) const {
    const TestValue* room = d.attr(room_key);
    if (room == nullptr) return std::nullopt;
    std::optional<double> p;
    for (const Season& s : seasons) {
      // The loop stops only when a price was found, which reproduces the backtracking: a studio on
      // day 100 matches season 1, finds no row there, and ends at the fallback with 205 x 1.1 =
      // 225.5.
      if (s.start <= d.date() && d.date() < s.end && (p = price(s.rows, *room, d.quantity()))) break;
    }
    if (!p) p = price(fallback, *room, d.quantity());
    if (!p) return std::nullopt;
    return RoundingMethod(RoundingMethod::HALF_UP).round(*p, 2);
  }
};

const Hotel& hotel() {
  static const Hotel h;
  return h;
}

void BM_HotelEngine(benchmark::State& state) {
  const Hotel& h = hotel();
  for (auto _ : state) {
    for (const TestDemand& d : h.demands) {
      const ProcessResult r = h.vm.execute(d, Hotel::kEntry);
      benchmark::DoNotOptimize(r);
    }
  }
  set_per_demand(state);
}

void BM_HotelHand(benchmark::State& state) {
  const Hotel& h = hotel();
  std::vector<std::optional<double>> check;
  for (const TestDemand& d : h.demands) check.push_back(h.by_hand(d));
  check_same(check, h.vm, h.demands, Hotel::kEntry);
  for (auto _ : state) {
    for (const TestDemand& d : h.demands) {
      const std::optional<double> r = h.by_hand(d);
      benchmark::DoNotOptimize(r);
    }
  }
  set_per_demand(state);
}

// Only the two Hand benchmarks call check_same, so a run filtered to the engine ones compares no
// prices.
BENCHMARK(BM_TypicalEngine);
BENCHMARK(BM_TypicalEngineEntryPoint);
BENCHMARK(BM_TypicalHand);
BENCHMARK(BM_HotelEngine);
BENCHMARK(BM_HotelHand);

}  // namespace
}  // namespace vaskel
