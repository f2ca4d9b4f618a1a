// The retail catalog of bench/catalog_bench.py priced by hand-written C++:
// the rules written out as code over plain columns, on T threads. The
// benchmark compiles it, hands it the same order lines and the same matrix
// rows as execute_table gets, checks that both give the same prices bit for
// bit, and compares their times: what the engine costs over code written
// for one program.
//
//   catalog DIR THREADS REPEATS
//
// DIR holds raw little-endian arrays. The order lines: sku.off (int32
// offsets, n + 1) and sku.txt (the UTF-8 bytes): each line's SKU as a string,
// looked up by its hash as the engine must; date.i64 (microseconds since
// 1970), quantity.f64, units.f64. The matrices, rows in their order:
// catalog.sku.off/catalog.sku.txt, catalog.from.i64, catalog.to.i64,
// catalog.qmin.f64, catalog.qmax.f64, catalog.price.f64, and promo.sku.off/
// promo.sku.txt, promo.from.i64, promo.to.i64, promo.price.f64. Writes
// DIR/prices.f64 (NaN where no price), prints the best time of REPEATS runs
// in seconds.
//
// The rules: the unit price is the first promotion row of the line's SKU
// whose dates hold, else the first catalog row of the SKU whose dates and
// quantity tier hold; the price is units x unit price x 1.2 (VAT), rounded
// HALF-UP to cents with the engine's own decimal rounding (core/rounding.cpp):
// the comparison is about everything around it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "by_hand.hpp"
#include "core/rounding.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kVat = 1.2;


// A column of strings: offsets and bytes, as Arrow lays them out.
struct Strings {
  std::vector<std::int32_t> offsets;
  std::string bytes;
  std::size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::string_view operator[](std::size_t i) const {
    return {bytes.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }
};
Strings read_strings(const std::string& stem) {
  Strings s;
  s.offsets = by_hand::read_array<std::int32_t>(stem + ".off");
  const auto chars = by_hand::read_array<char>(stem + ".txt");
  s.bytes.assign(chars.begin(), chars.end());
  return s;
}

struct CatalogRow {
  std::int64_t from, to;
  double qmin, qmax, price;
};
struct PromoRow {
  std::int64_t from, to;
  double price;
};

// The rows of each SKU, in the matrix's order: what a SKU's hash leads to.
struct Entry {
  std::uint32_t catalog_first = 0, catalog_count = 0;
  std::uint32_t promo_first = 0, promo_count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: catalog DIR THREADS REPEATS\n";
    return 2;
  }
  const std::string dir = argv[1];
  const int threads = std::max(1, std::atoi(argv[2]));
  const int repeats = std::max(1, std::atoi(argv[3]));

  // The matrices, grouped by SKU (each SKU's rows are consecutive, in order).
  const Strings catalog_sku = read_strings(dir + "/catalog.sku");
  const auto c_from = by_hand::read_array<std::int64_t>(dir + "/catalog.from.i64");
  const auto c_to = by_hand::read_array<std::int64_t>(dir + "/catalog.to.i64");
  const auto c_qmin = by_hand::read_array<double>(dir + "/catalog.qmin.f64");
  const auto c_qmax = by_hand::read_array<double>(dir + "/catalog.qmax.f64");
  const auto c_price = by_hand::read_array<double>(dir + "/catalog.price.f64");
  const Strings promo_sku = read_strings(dir + "/promo.sku");
  const auto p_from = by_hand::read_array<std::int64_t>(dir + "/promo.from.i64");
  const auto p_to = by_hand::read_array<std::int64_t>(dir + "/promo.to.i64");
  const auto p_price = by_hand::read_array<double>(dir + "/promo.price.f64");
  std::vector<CatalogRow> catalog;
  std::vector<PromoRow> promo;
  std::unordered_map<std::string_view, Entry> by_sku;
  by_sku.reserve(catalog_sku.size());
  for (std::size_t r = 0; r < catalog_sku.size(); ++r) {
    Entry& e = by_sku[catalog_sku[r]];
    if (e.catalog_count == 0) e.catalog_first = static_cast<std::uint32_t>(r);
    if (e.catalog_first + e.catalog_count != r) {
      std::cerr << "catalog rows of a SKU must follow each other\n";
      return 2;
    }
    ++e.catalog_count;
    catalog.push_back({c_from[r], c_to[r], c_qmin[r], c_qmax[r], c_price[r]});
  }
  for (std::size_t r = 0; r < promo_sku.size(); ++r) {
    Entry& e = by_sku[promo_sku[r]];
    if (e.promo_count == 0) e.promo_first = static_cast<std::uint32_t>(r);
    if (e.promo_first + e.promo_count != r) {
      std::cerr << "promotion rows of a SKU must follow each other\n";
      return 2;
    }
    ++e.promo_count;
    promo.push_back({p_from[r], p_to[r], p_price[r]});
  }

  const Strings sku = read_strings(dir + "/sku");
  const auto date = by_hand::read_array<std::int64_t>(dir + "/date.i64");
  const auto quantity = by_hand::read_array<double>(dir + "/quantity.f64");
  const auto units = by_hand::read_array<double>(dir + "/units.f64");
  const std::size_t n = date.size();
  std::vector<double> prices(n);
  const vaskel::RoundingMethod half_up(vaskel::RoundingMethod::HALF_UP);

  const auto unit_price = [&](std::string_view s, std::int64_t d, double q) {
    const auto it = by_sku.find(s);
    if (it == by_sku.end()) return kNaN;
    const Entry& e = it->second;
    for (std::uint32_t r = e.promo_first, end = r + e.promo_count; r < end; ++r)
      if (promo[r].from <= d && d < promo[r].to) return promo[r].price;
    for (std::uint32_t r = e.catalog_first, end = r + e.catalog_count; r < end; ++r) {
      const CatalogRow& row = catalog[r];
      if (row.from <= d && d < row.to && row.qmin <= q && q < row.qmax) return row.price;
    }
    return kNaN;
  };
  const auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double unit = unit_price(sku[i], date[i], quantity[i]);
      prices[i] = std::isnan(unit) ? kNaN : half_up.round(unit * units[i] * kVat, 2);
    }
  };
  const double best = by_hand::best_time(n, threads, repeats, run);
  by_hand::write_prices(dir, prices);
  std::printf("%.9f\n", best);
  return 0;
}
