// The worker pool's own cost, without any pricing: a batch of 8 chunks per
// worker, each chunk a fixed 200 us of busy work, back to back (argument 0)
// or after the workers have slept for 2 ms (as they do between two price
// tables, while the caller takes the next batch). Reports
//
//   efficiency:     the ideal wall time (all workers busy from the first
//                   microsecond to the last) over the measured one;
//   last_start_us:  when the last worker began its first chunk, after the
//                   call: how long waking the pool takes.
//
// Run with VASKEL_WORKERS and taskset to try other sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "support/pool.hpp"

namespace vaskel::ext {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kChunkWork = std::chrono::microseconds(200);

void busy_until(Clock::time_point end) {
  while (Clock::now() < end) {
  }
}

void BM_PoolBatch(benchmark::State& state) {
  WorkerPool& pool = WorkerPool::instance();
  const std::size_t workers = pool.size();
  const std::size_t chunks = workers * 8;
  std::vector<Clock::time_point> started(chunks);
  double wall_us = 0;
  double last_start_us = 0;
  for (auto _ : state) {
    if (state.range(0) > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::microseconds(state.range(0)));
      state.ResumeTiming();
    }
    const Clock::time_point t0 = Clock::now();
    pool.parallel_for(chunks, [&](std::size_t begin, std::size_t end) noexcept {
      for (std::size_t i = begin; i < end; ++i) {
        started[i] = Clock::now();
        busy_until(started[i] + kChunkWork);
      }
    });
    wall_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    // The first `workers` chunks are claimed first, one by each worker.
    const auto last = *std::max_element(started.begin(), started.begin() + static_cast<std::ptrdiff_t>(workers));
    last_start_us += std::chrono::duration<double, std::micro>(last - t0).count();
  }
  const double runs = static_cast<double>(state.iterations());
  const double ideal_us = std::chrono::duration<double, std::micro>(kChunkWork).count() * 8;
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["efficiency"] = ideal_us / (wall_us / runs);
  state.counters["last_start_us"] = last_start_us / runs;
}
BENCHMARK(BM_PoolBatch)->UseRealTime()->Iterations(200)->Arg(0)->Arg(2000);

}  // namespace
}  // namespace vaskel::ext
