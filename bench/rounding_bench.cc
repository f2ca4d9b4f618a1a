// Decimal rounding, one value at a time, over three kinds of input:
//
//   Prices:   results of pricing formulas (a rate times a factor, a tax
//             added, a discount taken), 0.01 to 100,000, rounded to cents.
//   AnyBits:  random significands at magnitudes 1e-6 to 1e12.
//   Figures:  doubles nearest to short decimal figures (12.5, 0.35, ...),
//             which often need no rounding at all.
//   PriceTable: (rate * factor + tax) * nights * 0.95, rate and tax in cents,
//             factor 1.0, 1.2, 1.45 or 1.7, 1 to 28 nights, by each method.
//
// Each reports ns_per_value. The values are precomputed, so only the
// conversion and the rounding are timed. The *Reference cases run
// detail::round_reference on the same values, for a side-by-side ratio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "core/rounding.hpp"

namespace vaskel {
namespace {

constexpr std::size_t kValues = 4096;

std::vector<double> prices() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> rate(20.0, 400.0);
  std::uniform_real_distribution<double> factor(0.8, 1.7);
  std::vector<double> v;
  for (std::size_t i = 0; i < kValues; ++i) {
    const double nights = static_cast<double>(1 + rng() % 21);
    const double x = (std::round(rate(rng) * 100) / 100 * factor(rng) + 2.35) * nights * (i % 3 == 0 ? 0.95 : 1.0);
    v.push_back(i % 7 == 0 ? x / 1000 : x);
  }
  return v;
}

std::vector<double> any_bits() {
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> exponent(-6.0, 12.0);
  std::vector<double> v;
  for (std::size_t i = 0; i < kValues; ++i) {
    const double x = std::pow(10.0, exponent(rng));
    const std::uint64_t bits = (std::bit_cast<std::uint64_t>(x) & ~((std::uint64_t{1} << 52) - 1)) |
                               (rng() & ((std::uint64_t{1} << 52) - 1));
    v.push_back((rng() & 1) != 0 ? -std::bit_cast<double>(bits) : std::bit_cast<double>(bits));
  }
  return v;
}

std::vector<double> figures() {
  std::mt19937_64 rng(9);
  std::vector<double> v;
  for (std::size_t i = 0; i < kValues; ++i) {
    const double cents = static_cast<double>(rng() % 10'000'000);
    v.push_back(cents / (i % 2 == 0 ? 100.0 : 10.0));
  }
  return v;
}

std::vector<double> price_table() {
  std::mt19937_64 rng(10);
  constexpr double kFactors[] = {1.0, 1.2, 1.45, 1.7};
  std::vector<double> v;
  for (std::size_t i = 0; i < kValues; ++i) {
    const double rate = static_cast<double>(2'000 + rng() % 38'000) / 100;
    const double tax = static_cast<double>(rng() % 1'000) / 100;
    const double nights = static_cast<double>(1 + rng() % 28);
    v.push_back((rate * kFactors[rng() % 4] + tax) * nights * 0.95);
  }
  return v;
}

template <bool kReference>
void run_round(benchmark::State& state, const std::vector<double>& values,
               RoundingMethod method = RoundingMethod::HALF_UP) {
  for (auto _ : state) {
    for (const double x : values) {
      benchmark::DoNotOptimize(kReference ? detail::round_reference(method, x, 2) : method.round(x, 2));
    }
  }
  state.counters["ns_per_value"] = benchmark::Counter(
      static_cast<double>(values.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void run_from_double(benchmark::State& state, const std::vector<double>& values) {
  for (auto _ : state) {
    for (const double x : values) benchmark::DoNotOptimize(decimal_from_double(x));
  }
  state.counters["ns_per_value"] = benchmark::Counter(
      static_cast<double>(values.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RoundPrices(benchmark::State& state) {
  static const std::vector<double> v = prices();
  run_round<false>(state, v);
}
void BM_RoundPricesReference(benchmark::State& state) {
  static const std::vector<double> v = prices();
  run_round<true>(state, v);
}
void BM_RoundAnyBits(benchmark::State& state) {
  static const std::vector<double> v = any_bits();
  run_round<false>(state, v);
}
void BM_RoundAnyBitsReference(benchmark::State& state) {
  static const std::vector<double> v = any_bits();
  run_round<true>(state, v);
}
void BM_RoundFigures(benchmark::State& state) {
  static const std::vector<double> v = figures();
  run_round<false>(state, v);
}
void BM_RoundFiguresReference(benchmark::State& state) {
  static const std::vector<double> v = figures();
  run_round<true>(state, v);
}
void BM_DecimalFromDoublePrices(benchmark::State& state) {
  static const std::vector<double> v = prices();
  run_from_double(state, v);
}

void BM_RoundPriceTable(benchmark::State& state, RoundingMethod method, bool reference) {
  static const std::vector<double> v = price_table();
  if (reference) {
    run_round<true>(state, v, method);
  } else {
    run_round<false>(state, v, method);
  }
}

BENCHMARK(BM_RoundPrices);
BENCHMARK(BM_RoundPricesReference);
BENCHMARK(BM_RoundAnyBits);
BENCHMARK(BM_RoundAnyBitsReference);
BENCHMARK(BM_RoundFigures);
BENCHMARK(BM_RoundFiguresReference);
BENCHMARK(BM_DecimalFromDoublePrices);
BENCHMARK_CAPTURE(BM_RoundPriceTable, HALF_UP, RoundingMethod::HALF_UP, false);
BENCHMARK_CAPTURE(BM_RoundPriceTable, HALF_UP_Reference, RoundingMethod::HALF_UP, true);
BENCHMARK_CAPTURE(BM_RoundPriceTable, UP, RoundingMethod::UP, false);
BENCHMARK_CAPTURE(BM_RoundPriceTable, UP_Reference, RoundingMethod::UP, true);
BENCHMARK_CAPTURE(BM_RoundPriceTable, DOWN, RoundingMethod::DOWN, false);
BENCHMARK_CAPTURE(BM_RoundPriceTable, DOWN_Reference, RoundingMethod::DOWN, true);

}  // namespace
}  // namespace vaskel
