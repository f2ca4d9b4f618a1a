// What the hand-written pricers of bench/by_hand share: reading the raw
// columns a benchmark wrote, timing a pricing loop on T threads, and writing
// the prices back for the benchmark to compare.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace by_hand {

// A raw little-endian array of T; exits when the file cannot be read.
template <class T>
std::vector<T> read_array(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<T> out(bytes.size() / sizeof(T));
  std::copy_n(bytes.data(), out.size() * sizeof(T), reinterpret_cast<char*>(out.data()));
  return out;
}

// The best time of `repeats` runs, in seconds, of run(begin, end) over rows
// [0, n) cut into `threads` equal parts, each on a thread of its own.
template <class Run>
double best_time(std::size_t n, int threads, int repeats, const Run& run) {
  double best = std::numeric_limits<double>::infinity();
  for (int k = 0; k < repeats; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    const std::size_t per = (n + static_cast<std::size_t>(threads) - 1) / static_cast<std::size_t>(threads);
    for (int t = 0; t < threads; ++t) {
      const std::size_t begin = std::min(n, per * static_cast<std::size_t>(t));
      pool.emplace_back(run, begin, std::min(n, begin + per));
    }
    for (std::thread& t : pool) t.join();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// DIR/prices.f64, for the benchmark to compare bit for bit.
inline void write_prices(const std::string& dir, const std::vector<double>& prices) {
  std::ofstream out(dir + "/prices.f64", std::ios::binary);
  out.write(reinterpret_cast<const char*>(prices.data()), static_cast<std::streamsize>(prices.size() * sizeof(double)));
}

}  // namespace by_hand
