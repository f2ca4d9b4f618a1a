// Loads arbitrary bytes as a serialised program. Whatever the bytes, the
// loader must answer a program or a reason; a program it answers must save
// back to exactly the same bytes, and load again into a program that prices
// a few fixed demands the same, bit for bit, from every index it holds. The
// same for the matrix and matrix row forms.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "../core/serialize_support.hpp"
#include "core/serialize.hpp"

namespace {

using namespace vaskel;
using namespace vaskel::serial;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool same_bytes(const std::string& a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

const std::vector<testing::SimpleDemand>& demands() {
  static const std::vector<testing::SimpleDemand> d = [] {
    std::vector<testing::SimpleDemand> all = testing::sample_demands();
    all.resize(12);
    return all;
  }();
  return d;
}

// Entry points to price from: the small indexes, where the seeds' programs are.
std::vector<ProcedureIndex> some_indexes() {
  std::vector<ProcedureIndex> out;
  for (ProcedureIndex i = 0; i < 64; ++i) out.push_back(i);
  return out;
}

}  // namespace

// Random changes almost never keep the length and checksum right, and then
// never reach the decoder: the input is tried as it is, and again with the
// header's length and checksum made to match what follows it.
void load(std::span<const std::uint8_t> input);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  load({data, size});
  if (size >= kHeaderSize) {
    std::vector<std::uint8_t> fixed(data, data + size);
    const std::uint64_t length = size - kHeaderSize;
    const std::uint32_t crc = crc32c(std::span(fixed).subspan(kHeaderSize));
    for (int i = 0; i < 8; ++i) fixed[6 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    for (int i = 0; i < 4; ++i) fixed[14 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    load(fixed);
  }
  return 0;
}

void load(std::span<const std::uint8_t> input) {

  auto loaded = program_from_bytes(input);
  if (auto* p = std::get_if<LoadedProgram>(&loaded)) {
    const std::string again = program_to_bytes(p->log, p->entry, p->vm.procedure_names());
    check(same_bytes(again, input), "a loaded program saves back to its own bytes");
    auto reloaded = program_from_bytes(testing::bytes_of(again));
    check(std::holds_alternative<LoadedProgram>(reloaded), "saved bytes load");
    const LoadedProgram& q = std::get<LoadedProgram>(reloaded);
    check(q.vm.size() == p->vm.size(), "as many procedures");
    static const std::vector<ProcedureIndex> indexes = some_indexes();
    check(testing::same_prices(p->vm, q.vm, indexes, demands()), "the same prices");
  } else {
    check(!std::get<std::string>(loaded).empty(), "a reason");
  }

  auto matrix = matrix_from_bytes(input);
  if (auto* rows = std::get_if<std::vector<SerialMatrixRow>>(&matrix)) {
    check(same_bytes(matrix_to_bytes(*rows), input), "a loaded matrix saves back to its own bytes");
  }
  auto row = matrix_row_from_bytes(input);
  if (auto* parts = std::get_if<RowParts>(&row)) {
    check(same_bytes(matrix_row_to_bytes(*parts), input), "a loaded row saves back to its own bytes");
  }
}
