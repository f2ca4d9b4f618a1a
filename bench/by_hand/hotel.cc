// The hotel of examples/price_table.py priced by hand-written C++: the rules
// written out as code over plain columns, on T threads. bench/table_bench.py
// compiles it, hands it the same rows as execute_table gets, checks that
// both give the same prices bit for bit, and compares their times and their
// speed-ups: what the engine costs over code written for one program.
//
//   hotel DIR THREADS REPEATS
//
// DIR holds the columns as raw little-endian arrays: date.i64 (microseconds
// since 1970), quantity.f64, room.i32 (indices into rooms.txt, one name a
// line; -1 for a null), nights.i64 and nights_valid.u8 (1 where there is a
// value). Writes DIR/prices.f64 (NaN where no price), prints the best time
// of REPEATS runs in seconds.
//
// Rounding is the engine's own decimal rounding (core/rounding.cpp): the
// comparison is about everything around it.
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

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
constexpr std::int64_t at(std::int64_t y, unsigned m, unsigned d) {
  return days_from_civil(y, m, d) * 86400 * 1000000;
}

enum Room : int { kSingle, kDouble, kFamily, kSuite, kRooms, kUnknown = -1 };

struct Rate {
  double guests, base;
};
// Room type -> (guests, base rate per night), in the example's order.
const std::vector<Rate> kRates[kRooms] = {
    {{1, 62.0}},
    {{1, 78.0}, {2, 92.0}},
    {{2, 118.0}, {3, 118.0}, {4, 134.0}},
    {{1, 185.0}, {2, 185.0}, {3, 205.0}},
};
constexpr double kCityTaxPerGuest = 2.35;

struct Season {
  std::int64_t from, to;
  double factor;
};
const Season kSeasons[] = {
    {at(2024, 1, 1), at(2024, 4, 1), 1.0},    {at(2024, 4, 1), at(2024, 7, 1), 1.2},
    {at(2024, 7, 1), at(2024, 9, 1), 1.45},   {at(2024, 9, 1), at(2024, 11, 1), 1.2},
    {at(2024, 11, 1), at(2024, 12, 20), 1.0}, {at(2024, 12, 20), at(2025, 1, 1), 1.7},
};
constexpr std::int64_t kFestivalFrom = at(2024, 8, 10), kFestivalTo = at(2024, 8, 17);

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The nightly rate, NaN when there is none: the festival's flat rate for the
// rooms it sells, else the season's rate for the room and number of guests.
double nightly(std::int64_t date, int room, double guests) {
  if (kFestivalFrom <= date && date < kFestivalTo) {
    if (room == kDouble) return 164.0;
    if (room == kSuite) return 329.0;
  }
  for (const Season& s : kSeasons) {
    if (!(s.from <= date && date < s.to)) continue;
    if (room == kUnknown) return kNaN;
    for (const Rate& r : kRates[room]) {
      const double diff = r.guests - guests;
      if ((diff < 0 ? -diff : diff) < 1e-9) return r.base * s.factor + kCityTaxPerGuest * r.guests;
    }
    return kNaN;
  }
  return kNaN;
}

double price(std::int64_t date, int room, double guests, bool has_nights, std::int64_t nights) {
  if (!has_nights) return kNaN;
  const auto n = static_cast<double>(nights);
  const double rate = nightly(date, room, guests);
  if (std::isnan(rate)) return kNaN;
  double total;
  if (1 <= n && n < 3)
    total = rate * n;
  else if (3 <= n && n < 7)
    total = rate * n * 0.95;
  else if (7 <= n && n < 29)
    total = rate * n * 0.9;
  else
    return kNaN;
  return vaskel::RoundingMethod(vaskel::RoundingMethod::HALF_UP).round(total, 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: hotel DIR THREADS REPEATS\n";
    return 2;
  }
  const std::string dir = argv[1];
  const int threads = std::max(1, std::atoi(argv[2]));
  const int repeats = std::max(1, std::atoi(argv[3]));
  const auto date = by_hand::read_array<std::int64_t>(dir + "/date.i64");
  const auto quantity = by_hand::read_array<double>(dir + "/quantity.f64");
  const auto codes = by_hand::read_array<std::int32_t>(dir + "/room.i32");
  const auto nights = by_hand::read_array<std::int64_t>(dir + "/nights.i64");
  const auto valid = by_hand::read_array<std::uint8_t>(dir + "/nights_valid.u8");
  // The dictionary of room names, mapped once to the rules' rooms.
  std::vector<int> room_of;
  {
    std::ifstream in(dir + "/rooms.txt");
    const char* names[kRooms] = {"single", "double", "family", "suite"};
    for (std::string line; std::getline(in, line);) {
      int room = kUnknown;
      for (int r = 0; r < kRooms; ++r)
        if (line == names[r]) room = r;
      room_of.push_back(room);
    }
  }
  const std::size_t n = date.size();
  std::vector<double> prices(n);
  const auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const int room = codes[i] < 0 ? kUnknown : room_of[static_cast<std::size_t>(codes[i])];
      prices[i] = price(date[i], room, quantity[i], valid[i] != 0, nights[i]);
    }
  };
  const double best = by_hand::best_time(n, threads, repeats, run);
  by_hand::write_prices(dir, prices);
  std::printf("%.9f\n", best);
  return 0;
}
