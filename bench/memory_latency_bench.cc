// What one dependent load costs on this machine, by the size of the memory it
// lands in: a chase through a random cycle of 64-byte slots. The matrix
// index probes a catalog a few dependent loads at a time (bucket, row list,
// row, conditions, value), so a demand that lands on a random row of a
// matrix far larger than the caches costs at least that many of these,
// whatever the index does; matrix_index_bench's per-demand figures read
// against these.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include <sys/mman.h>

namespace {

struct alignas(64) Slot {
  std::uint32_t next;
};

void chase(benchmark::State& state, bool huge) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 10;
  const std::size_t n = bytes / sizeof(Slot);
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin() + 1, order.end(), std::mt19937_64(42));
  std::vector<Slot> slots(n);
  for (std::size_t i = 0; i < n; ++i) slots[order[i]].next = order[(i + 1) % n];
  if (huge) {
    // The 2 MiB pages inside the array, as the engine asks for its large arrays.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(slots.data()) + kHuge - 1) & ~(kHuge - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(slots.data() + n) & ~(kHuge - 1);
    if (end > begin && madvise(reinterpret_cast<void*>(begin), end - begin, 25 /* MADV_COLLAPSE */) != 0)
      state.SkipWithError("MADV_COLLAPSE refused");
  }
  constexpr std::size_t kLoads = 1 << 20;
  std::uint32_t at = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kLoads; ++i) at = slots[at].next;
    benchmark::DoNotOptimize(at);
  }
  state.counters["ns_per_load"] = benchmark::Counter(
      static_cast<double>(kLoads), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DependentLoad(benchmark::State& state) { chase(state, false); }
void BM_DependentLoadHugePages(benchmark::State& state) { chase(state, true); }

// 32 KiB (first-level cache) to 1 GiB (far beyond every cache and the TLB's reach).
BENCHMARK(BM_DependentLoad)->RangeMultiplier(8)->Range(32, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DependentLoadHugePages)->RangeMultiplier(8)->Range(4096, 1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
