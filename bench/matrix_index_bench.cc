// The matrix index against the row-by-row scan, one thread.
//
//   BM_MatrixScan / BM_MatrixIndexed, argument n: a catalog matrix of n rows
//     (an equality on sku, 2 date seasons, 5 quantity tiers per sku); the
//     demands ask for every row in turn and for a missing sku. The two
//     side by side choose kMatrixIndexMinRows: the size from which probing
//     the index beats scanning.
//   *Shuffled: the same demands in a random order, so that each finds the
//     matrix out of the cache, as a batch of real orders does.
//   BM_MatrixIndexBuild, argument n: adding an n-row catalog matrix to a
//     program with its index and without; build_ns_per_row is the index's
//     own cost (the difference), add_ns_per_row the whole add with it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <algorithm>
#include <string>
#include <vector>

#include "core/vm.hpp"
#include "test_bundle.hpp"

namespace vaskel {
namespace {

using testing::TCell;
using testing::TCondition;
using testing::TestDemand;
using testing::TestTypes;
using testing::TestValue;
using testing::TRow;
using P = testing::TProcedure;

constexpr int kSeasons = 2, kTiers = 5;

std::vector<TRow> catalog(std::int64_t n) {
  std::vector<TRow> rows;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t sku = i / (kSeasons * kTiers), season = i / kTiers % kSeasons, tier = i % kTiers;
    rows.push_back(TRow{{TCell::Condition(TCondition::AttributeIs("sku", TestValue::text("SKU" + std::to_string(sku)))),
                         TCell::Condition(TCondition::DemandDateInRange(season * 100, season * 100 + 100)),
                         TCell::Condition(TCondition::QuantityInRange(tier * 10.0, tier * 10.0 + 10))},
                        static_cast<double>(i)});
  }
  return rows;
}

std::vector<TestDemand> demands(std::int64_t n) {
  std::vector<TestDemand> ds;
  for (std::int64_t i = 0; i <= n; ++i) {  // the last one names no sku of the matrix
    const std::int64_t sku = i / (kSeasons * kTiers), season = i / kTiers % kSeasons, tier = i % kTiers;
    TestDemand d;
    d.date_ = season * 100 + 50;
    d.quantity_ = tier * 10.0 + 5;
    d.with("sku", ("SKU" + std::to_string(i == n ? -1 : sku)).c_str());
    ds.push_back(d);
  }
  return ds;
}

void run(benchmark::State& state, std::uint32_t min_rows, bool shuffled = false) {
  const std::int64_t n = state.range(0);
  VM<TestTypes> vm;
  vm.set_matrix_index_min_rows(min_rows);
  if (vm.add_procedure(1, P::Matrix(catalog(n)))) state.SkipWithError("add failed");
  std::vector<TestDemand> ds = demands(n);
  if (shuffled) std::shuffle(ds.begin(), ds.end(), std::mt19937_64(7));
  const EntryPoint entry = *vm.entry_point(1);
  const ThreadStack stack;
  double sum = 0;
  for (auto _ : state) {
    for (const TestDemand& d : ds) {
      const ProcessResult r = vm.execute(d, entry, stack);
      sum += r.is_value() ? r.number() : 0.0;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["ns_per_demand"] = benchmark::Counter(static_cast<double>(state.iterations() * ds.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MatrixScan(benchmark::State& state) { run(state, std::numeric_limits<std::uint32_t>::max()); }
void BM_MatrixIndexed(benchmark::State& state) { run(state, 1); }
// The rows in a random order: each demand finds the matrix out of the cache.
void BM_MatrixScanShuffled(benchmark::State& state) { run(state, std::numeric_limits<std::uint32_t>::max(), true); }
void BM_MatrixIndexedShuffled(benchmark::State& state) { run(state, 1, true); }

void BM_MatrixIndexBuild(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::vector<TRow> rows = catalog(n);
  double with = 0, without = 0;
  for (auto _ : state) {
    for (const bool indexed : {false, true}) {
      P p = P::Matrix(rows);
      VM<TestTypes> vm;
      vm.set_matrix_index_min_rows(indexed ? 1 : std::numeric_limits<std::uint32_t>::max());
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(vm.add_procedure(1, std::move(p)));
      const std::chrono::duration<double, std::nano> dt = std::chrono::steady_clock::now() - t0;
      (indexed ? with : without) += dt.count();
    }
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["add_ns_per_row"] = with / iterations / static_cast<double>(n);
  state.counters["build_ns_per_row"] = (with - without) / iterations / static_cast<double>(n);
}

BENCHMARK(BM_MatrixScan)->Arg(5)->Arg(10)->Arg(20)->Arg(30)->Arg(50)->Arg(100)->Arg(10000);
BENCHMARK(BM_MatrixIndexed)->Arg(5)->Arg(10)->Arg(20)->Arg(30)->Arg(50)->Arg(100)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_MatrixScanShuffled)->Arg(10);
BENCHMARK(BM_MatrixIndexedShuffled)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_MatrixIndexBuild)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace vaskel
