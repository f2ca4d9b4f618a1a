// Reading reference strings, as ExternalObject.from_reference_string does:
//
//   Typical:    "(res.partner, 42)".
//   Unicode:    a name of accented letters, a mark and an Arabic-Indic digit,
//               so that every character asks the word class of a non-ASCII
//               code point.
//   Late/N:     N words of five letters separated by spaces before the match:
//               every run is tried and refused.
//   Long/N:     one name of N letters followed by ", 1".
//   NoMatch/N:  N letters and no comma (the hostile case: linear, not
//               quadratic).
// Each reports ns_per_text; compare the same benchmark across builds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/reference_string.hpp"

namespace vaskel {
namespace {

void run(benchmark::State& state, const std::string& text, bool matches) {
  if (match_reference_string(text).has_value() != matches) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(match_reference_string(text));
  state.counters["ns_per_text"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::size_t arg(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void BM_ReferenceStringTypical(benchmark::State& state) { run(state, "(res.partner, 42)", true); }

void BM_ReferenceStringUnicode(benchmark::State& state) {
  run(state, "(soci\u00e9t\u00e9.article_\u00fc\u0301\u0663, 7)", true);
}

void BM_ReferenceStringLate(benchmark::State& state) {
  std::string text;
  for (std::size_t i = 0; i < arg(state); ++i) text += "words ";
  run(state, text + "res.partner, 42", true);
}

void BM_ReferenceStringLong(benchmark::State& state) { run(state, std::string(arg(state), 'a') + ", 1", true); }

void BM_ReferenceStringNoMatch(benchmark::State& state) { run(state, std::string(arg(state), 'a'), false); }

BENCHMARK(BM_ReferenceStringTypical);
BENCHMARK(BM_ReferenceStringUnicode);
BENCHMARK(BM_ReferenceStringLate)->Arg(100);
BENCHMARK(BM_ReferenceStringLong)->Arg(1000);
BENCHMARK(BM_ReferenceStringNoMatch)->Arg(100000);

}  // namespace
}  // namespace vaskel
