// The hotel of bench/catalog_bench.py whose seasons have rate matrices of
// their own, priced by hand-written C++ over plain columns on T threads; the
// benchmark checks its prices bit for bit against execute_table's.
//
//   seasons DIR THREADS REPEATS
//
// DIR holds raw little-endian arrays. The requests: date.i64 (microseconds
// since 1970), quantity.f64 (guests), room.i32 (indices into rooms.txt, one
// name a line; -1 for a null), nights.i64 and nights_valid.u8. The rules:
// rates.f64, rows of (season, room, guests from, guests to, base), in each
// season's order, rooms numbered as in rooms.txt; branches.i64, rows of
// (from, to, season): the dates tried in order, a season without a rate for
// the room letting the next branch whose dates hold answer; discounts.f64,
// the discount for 0 to 14 nights (NaN: none set). Writes DIR/prices.f64 (NaN
// where no price), prints the best time of REPEATS runs in seconds.
//
// A stay of 1 to 14 nights costs base x nights x (1 - discount), rounded
// HALF-UP to cents with the engine's own decimal rounding.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "by_hand.hpp"
#include "core/rounding.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


struct Rate {
  int room;
  double from, to, base;
};
struct Branch {
  std::int64_t from, to;
  int season;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: seasons DIR THREADS REPEATS\n";
    return 2;
  }
  const std::string dir = argv[1];
  const int threads = std::max(1, std::atoi(argv[2]));
  const int repeats = std::max(1, std::atoi(argv[3]));
  const auto rate_cells = by_hand::read_array<double>(dir + "/rates.f64");
  const auto branch_cells = by_hand::read_array<std::int64_t>(dir + "/branches.i64");
  const auto discount = by_hand::read_array<double>(dir + "/discounts.f64");
  int n_seasons = 0;
  for (std::size_t i = 0; i + 5 <= rate_cells.size(); i += 5) n_seasons = std::max(n_seasons, int(rate_cells[i]) + 1);
  std::vector<std::vector<Rate>> rates(static_cast<std::size_t>(n_seasons));
  for (std::size_t i = 0; i + 5 <= rate_cells.size(); i += 5)
    rates[static_cast<std::size_t>(rate_cells[i])].push_back(
        {int(rate_cells[i + 1]), rate_cells[i + 2], rate_cells[i + 3], rate_cells[i + 4]});
  std::vector<Branch> branches;
  for (std::size_t i = 0; i + 3 <= branch_cells.size(); i += 3)
    branches.push_back({branch_cells[i], branch_cells[i + 1], int(branch_cells[i + 2])});

  const auto date = by_hand::read_array<std::int64_t>(dir + "/date.i64");
  const auto quantity = by_hand::read_array<double>(dir + "/quantity.f64");
  const auto room = by_hand::read_array<std::int32_t>(dir + "/room.i32");
  const auto nights = by_hand::read_array<std::int64_t>(dir + "/nights.i64");
  const auto valid = by_hand::read_array<std::uint8_t>(dir + "/nights_valid.u8");
  // Room names are the rates' room numbers already: rooms.txt lists them in order.
  const std::size_t n = date.size();
  std::vector<double> prices(n);
  const vaskel::RoundingMethod half_up(vaskel::RoundingMethod::HALF_UP);

  // The base rate for the room and guests on the date: NaN when none.
  const auto base_rate = [&](std::int64_t d, int r, double guests) {
    for (const Branch& b : branches) {
      if (!(b.from <= d && d < b.to)) continue;
      if (r >= 0)
        for (const Rate& rate : rates[static_cast<std::size_t>(b.season)])
          if (rate.room == r && rate.from <= guests && guests < rate.to) return rate.base;
      // no row: the next branch whose dates hold
    }
    return kNaN;
  };
  const auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      prices[i] = kNaN;
      if (valid[i] == 0 || nights[i] < 1 || nights[i] > 14) continue;
      const double base = base_rate(date[i], room[i], quantity[i]);
      if (std::isnan(base)) continue;
      const auto k = static_cast<double>(nights[i]);
      const double d = discount[static_cast<std::size_t>(nights[i])];
      prices[i] = half_up.round(base * k * (1.0 - (std::isnan(d) ? 0.0 : d)), 2);
    }
  };
  const double best = by_hand::best_time(n, threads, repeats, run);
  by_hand::write_prices(dir, prices);
  std::printf("%.9f\n", best);
  return 0;
}
