// Building formulas: parsing a text into a tree, copying a tree (a matrix
// row's formula is copied into every program it is added to) and destroying
// it, and compiling a formula procedure into a program. Pricing a formula is
// measured by the Typical and Hotel pairs of engine_bench.cc.
//
//   Typical:  "(base - discount) * tax + #1 * 2", the kind of text a matrix
//             row or a formula procedure carries.
//   Chain/N:  "x+x+...+x" with N terms, a generated formula.
//   Spaced:   Typical with ideographic and no-break spaces between its tokens,
//             so that every gap asks the White_Space class of a non-ASCII
//             character.
//   Error:    a formula refused for a quoted name of accented letters with a
//             combining mark, so that the message quotes it character by
//             character (the printable test and Grapheme_Extend).
// Each reports ns_per_formula; compare the same benchmark across builds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "core/formulae/ast.hpp"
#include "core/formulae/parser.hpp"
#include "core/vm.hpp"
#include "test_bundle.hpp"

namespace vaskel {
namespace {

using formulae::Formula;
using testing::TestTypes;
using P = testing::TProcedure;

constexpr const char* kTypicalText = "(base - discount) * tax + #1 * 2";
constexpr const char* kSpacedText =
    "(base\u3000-\u00a0discount)\u3000*\u00a0tax\u3000+\u00a0#1\u3000*\u00a02";
constexpr const char* kErrorText = "price 'caf\u00e9 cr\u00e8me bru\u0302le\u0301e\u200b'";

std::string chain(std::size_t n) {
  std::string text = "x";
  for (std::size_t i = 1; i < n; ++i) text += "+x";
  return text;
}

Formula must_parse(const std::string& text) {
  auto parsed = Formula::from_code(text);
  if (!std::holds_alternative<Formula>(parsed)) {
    std::fprintf(stderr, "%s\n", std::get<std::string>(parsed).c_str());
    std::abort();
  }
  return std::move(std::get<Formula>(parsed));
}

void set_per_formula(benchmark::State& state) {
  state.counters["ns_per_formula"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FormulaParseTypical(benchmark::State& state) {
  const std::string text = kTypicalText;
  for (auto _ : state) benchmark::DoNotOptimize(Formula::from_code(text));
  set_per_formula(state);
}

void BM_FormulaParseChain(benchmark::State& state) {
  const std::string text = chain(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Formula::from_code(text));
  set_per_formula(state);
}

void BM_FormulaParseSpaced(benchmark::State& state) {
  const std::string text = kSpacedText;
  for (auto _ : state) benchmark::DoNotOptimize(Formula::from_code(text));
  set_per_formula(state);
}

void BM_FormulaParseError(benchmark::State& state) {
  const std::string text = kErrorText;
  if (std::holds_alternative<Formula>(Formula::from_code(text))) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(Formula::from_code(text));
  set_per_formula(state);
}

// A copy, then its destruction.
void BM_FormulaCopyTypical(benchmark::State& state) {
  const Formula f = must_parse(kTypicalText);
  for (auto _ : state) {
    Formula copy = f;
    benchmark::DoNotOptimize(copy.ast.get());
  }
  set_per_formula(state);
}

void BM_FormulaCopyChain(benchmark::State& state) {
  const Formula f = must_parse(chain(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    Formula copy = f;
    benchmark::DoNotOptimize(copy.ast.get());
  }
  set_per_formula(state);
}

// Adding a formula procedure: the tree is compiled into the program. A fresh
// program every 1,000 formulas keeps the program small.
void BM_FormulaCompileTypical(benchmark::State& state) {
  const Formula f = must_parse(kTypicalText);
  VM<TestTypes> vm;
  ProcedureIndex next = 2;
  (void)vm.add_procedure(1, P::ReturnConstant(1.0));
  for (auto _ : state) {
    state.PauseTiming();
    if (next == 1000) {
      vm = VM<TestTypes>();
      (void)vm.add_procedure(1, P::ReturnConstant(1.0));
      next = 2;
    }
    P p = P::Formula(f, {1});
    state.ResumeTiming();
    benchmark::DoNotOptimize(vm.add_procedure(next++, std::move(p)));
  }
  set_per_formula(state);
}

BENCHMARK(BM_FormulaParseTypical);
BENCHMARK(BM_FormulaParseChain)->Arg(100)->Arg(5000);
BENCHMARK(BM_FormulaParseSpaced);
BENCHMARK(BM_FormulaParseError);
BENCHMARK(BM_FormulaCopyTypical);
BENCHMARK(BM_FormulaCopyChain)->Arg(100)->Arg(5000);
BENCHMARK(BM_FormulaCompileTypical);

}  // namespace
}  // namespace vaskel
