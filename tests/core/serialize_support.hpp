// Shared by the serialisation tests and the loader's fuzz target: a plain
// demand for the Python types bundle, a program with every kind of procedure,
// demands that reach each of its paths, and a price-by-price comparison.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/serialize.hpp"

namespace vaskel::serial::testing {

// The span points into the caller's characters and copies nothing, so the string must outlive it.
// A std::string passed here keeps its zero bytes, since the length comes from the view and not
// from a terminator.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct SimpleDemand {
  ext::BareDateTime date_, start_;
  double quantity_ = 1.0;
  std::vector<std::pair<ext::AttrKey, ext::TypedValue>> attrs_;

  const ext::BareDateTime& date() const { return date_; }
  double quantity() const { return quantity_; }
  const ext::BareDateTime& start_date() const { return start_; }
  // A linear search that returns the first match, or null when the attribute is absent. The
  // pointer goes into attrs_, so a later with() may invalidate it.
  const ext::TypedValue* attr(ext::AttrKey key) const {
    for (const auto& [k, v] : attrs_)
      if (k == key) return &v;
    return nullptr;
  }
  // Appends without looking for an earlier value of the same name. As attr() returns the first
  // match, a second with("room", ...) would leave the first value in force.
  SimpleDemand& with(std::string_view name, ext::TypedValue v) {
    attrs_.emplace_back(ext::AttrNames::intern(name), std::move(v));
    return *this;
  }
};

inline ext::BareDateTime day(int y, int m, int d) { return ext::BareDateTime::from_fields({y, m, d, 0, 0, 0, 0}); }

struct BuiltProgram {
  SerialVM vm;
  ProgramLog log;
  ProcedureIndex entry = 0;
  std::vector<bool> kinds = std::vector<bool>(detail::kProcedureKindCount);  // the rows of the kind table added

  // Adds to the VM and the log, as the Python layer does.
  void add(ProcedureIndex index, const SerialProcedure& p) {
    kinds[p.kind()] = true;
    // The record is encoded against the log as it stands, because a string that is already in the
    // log can be written as a reference to it. It has to be appended before the next procedure is
    // encoded.
    EncodedRecord record = encode_procedure(log, index, p);
    // add_procedure returns an error when it refuses. Stopping here keeps the log from gaining a
    // record whose procedure the VM does not hold.
    if (vm.add_procedure(index, p)) std::abort();
    append_record(log, std::move(record));
    entry = index;
  }
};

// Text that does not parse makes std::get throw std::bad_variant_access, which fails the calling
// test.
inline formulae::Formula formula(std::string_view code) {
  return std::get<formulae::Formula>(formulae::Formula::from_code(code));
}

// Every kind of procedure, predicate, condition, cell and typed value.
inline BuiltProgram sample_program() {
  using P = SerialProcedure;
  using Pr = Predicate<Types>;
  using C = SerialMatrixCondition;
  using V = ext::TypedValue;
  using Cell = MatrixCell<Types>;
  BuiltProgram b;
  // Each procedure refers only to indexes added before it, so the order of these calls matters.
  // Index 0 stays unused.
  b.add(1, P::ReturnConstant(92.5));
  b.add(2, P::ReturnUndefined(std::nullopt));
  b.add(3, P::ReturnUndefined("no price"));
  b.add(4, P::GetAttribute("nights"));
  b.add(5, P::GetVariable("season", 1.0));
  // #1 and #2 are places in the list that follows, counted from one: here procedures 1 and 4, not
  // 1 and 2.
  b.add(6, P::Formula(formula("#1 * #2 * season + 0.1"), {1, 4}));
  b.add(7, P::Round(2, RoundingMethod::HALF_UP, 6));
  b.add(8, P::Ceil(6));
  b.add(9, P::Floor(6));
  // The same name appears twice. Both pairs and their order have to survive loading, or the
  // rewritten bytes would differ.
  b.add(10, P::SetEnv({{"season", 1.2}, {"season", 1.45}}, 7));
  b.add(11, P::SetFallback({{"season", 2.0}}, 8));
  b.add(12, P::Identity(9));
  std::vector<SerialMatrixRow> rows;
  rows.push_back({{Cell::Condition(C::AttributeIs("room", V::str("double"))), Cell::Condition(C::QuantityIs(2)),
                   Cell::Variable("base", 92.0), Cell::Default("tax", 2.35)},
                  formula("base + tax")});
  rows.push_back({{Cell::Condition(C::AttributeIs("room", V::str("suite"))),
                   Cell::Condition(C::QuantityInRange(1, 4)),
                   Cell::Condition(C::DemandDateInRange(day(2024, 1, 1), day(2024, 7, 1)))},
                  185.0});
  rows.push_back({{Cell::Condition(C::DemandDateIs(day(2024, 8, 10))), Cell::Condition(C::ExecutionDateIs(day(2024, 8, 1))),
                   Cell::Condition(C::ExecutionDateInRange(day(2024, 1, 1), day(2025, 1, 1)))},
                  164.0});
  // The result has no variables and works out to 0.375: 2 - 3 is -1, times -1.5 is 1.5, divided by
  // 4. No demand from sample_demands() carries "stay".
  rows.push_back({{Cell::Condition(C::AttributeInRange("size", V::number(1), V::number(3.5))),
                   Cell::Condition(C::AttributeIs("owner", V::reference({"res.partner", 42}))),
                   Cell::Condition(C::AttributeIs("stay", V::duration(ext::BareTimeDelta::make(86'400 * 3, 500'000))))},
                  formula("-1.5 * (2 - 3) / 4")});
  b.add(13, P::Matrix(rows));
  b.add(14, P::Matrix({}));
  // Builds one branch list for both matching procedures, so 15 has to exist before 16 can name it.
  // The "single" branch always goes to procedure 3, whatever a and z are.
  const auto branches = [](ProcedureIndex a, ProcedureIndex z) {
    return Branches<Types>{
        {Pr::Validity(day(2024, 8, 10), day(2024, 8, 17)), a},
        {Pr::Execution(std::nullopt, day(2024, 1, 1)), z},
        {Pr::Quantity(3.0, std::nullopt), a},
        {Pr::AttributeInRange("size", V::number(0), std::nullopt), z},
        {Pr::AttributeInRange("at", std::nullopt, V::datetime(day(2024, 3, 1))), z},
        {Pr::MatchesAttributes("room", V::str("single")), 3},
        {Pr::Otherwise(), a},
    };
  };
  b.add(15, P::MatchBacktrackingBranch(branches(13, 14)));
  b.add(16, P::MatchBranch(branches(15, 10)));
  // Added last, so it becomes the entry. Following the references from here reaches every earlier
  // procedure but 2 and 5, which are priced only because same_prices() starts from each index in
  // turn.
  b.add(17, P::Formula(formula("#1 + #2 + #3 + #1"), {16, 11, 12}));
  return b;
}

inline std::vector<SimpleDemand> sample_demands() {
  using V = ext::TypedValue;
  std::vector<SimpleDemand> out;
  const char* rooms[] = {"double", "suite", "single", "family"};
  for (int i = 0; i < 48; ++i) {
    SimpleDemand d;
    // The day is 1, 8, 15 or 22, so it exists in every month. For i = 6 the demand is dated
    // 2024-07-15, starts on 2023-08-01 and has quantity 3, room "single", nights 6, size 2 and no
    // owner.
    d.date_ = day(2024, 1 + i % 12, 1 + (i * 7) % 28);
    d.start_ = day(2023 + i % 3, 8, 1);
    d.quantity_ = 1 + i % 4;
    // Room and quantity both follow i % 4, so they vary together: "double" comes with 1, "suite"
    // with 2, "single" with 3 and "family" with 4.
    d.with("room", V::str(rooms[i % 4]));
    if (i % 5 != 0) d.with("nights", V::number(i % 9));
    if (i % 3 == 0) d.with("size", V::number(i % 4));
    if (i % 7 == 0) d.with("owner", V::reference({"res.partner", 42}));
    out.push_back(std::move(d));
  }
  return out;
}

// Both VMs price every demand from every procedure of `log` (the indexes of
// its records) the same, bit for bit.
inline bool same_prices(const SerialVM& a, const SerialVM& b, std::span<const ProcedureIndex> entries,
                        const std::vector<SimpleDemand>& demands) {
  for (const ProcedureIndex e : entries) {
    for (const SimpleDemand& d : demands) {
      const ProcessResult x = a.execute(d, e), y = b.execute(d, e);
      // Two undefined results count as equal even if their annotations differ.
      if (x.is_value() != y.is_value()) return false;
      // Comparing bits lets a NaN equal an identical NaN and tells 0.0 from -0.0; == would do
      // neither.
      if (x.is_value() && std::bit_cast<std::uint64_t>(x.number()) != std::bit_cast<std::uint64_t>(y.number()))
        return false;
    }
  }
  return true;
}

inline bool same_prices(const SerialVM& a, const SerialVM& b, const ProgramLog&,
                        const std::vector<SimpleDemand>& demands) {
  std::vector<ProcedureIndex> entries;
  // The sample holds 1 to 17, so 0 and 18 to 20 name no procedure and the VMs must agree on those
  // too. Procedures above 20 are not compared.
  for (ProcedureIndex i = 0; i <= 20; ++i) entries.push_back(i);
  return same_prices(a, b, entries, demands);
}

}  // namespace vaskel::serial::testing
