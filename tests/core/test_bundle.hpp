// A small types bundle and demand type for the engine's tests and benchmarks,
// and the helpers those tests share (a test file says `using namespace testing;`).
//
// Attribute values are numbers or strings; different kinds order by kind
// (numbers first), numbers compare with the totalized rule (a NaN equals every
// number), strings byte-wise. Date-times are plain second counts. Attribute
// names are interned into small integers once, when a procedure is built.
#pragma once

#include <algorithm>
#include <bit>
#include <functional>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/demand.hpp"
#include "core/formulae/ast.hpp"
#include "core/procedures.hpp"
#include "core/result.hpp"
#include "core/totalize.hpp"
#include "core/types.hpp"
#include "core/vm.hpp"

namespace vaskel::testing {

struct TestValue {
  enum class Kind : std::uint8_t { Number, Str };
  Kind kind = Kind::Number;
  double number = 0.0;
  std::string str;

  static TestValue num(double x) { return {Kind::Number, x, {}}; }
  static TestValue text(std::string s) { return {Kind::Str, 0.0, std::move(s)}; }

  friend std::weak_ordering operator<=>(const TestValue& a, const TestValue& b) {
    if (a.kind != b.kind) return a.kind < b.kind ? std::weak_ordering::less : std::weak_ordering::greater;
    if (a.kind == Kind::Number) return totalized_cmp(a.number, b.number);
    const int c = a.str.compare(b.str);
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }
  // What <=> calls equivalent, without ordering the bytes.
  friend bool operator==(const TestValue& a, const TestValue& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::Number) return totalized_eq(a.number, b.number);
    return same_string(a.str, b.str);
  }
};

// For the matrix index: consistent with == (numbers are hashed by the index itself).
inline std::uint64_t index_hash(const TestValue& v) {
  if (v.kind == TestValue::Kind::Number) return v.number == 0.0 || v.number != v.number ? 0 : std::bit_cast<std::uint64_t>(v.number);
  return std::hash<std::string>{}(v.str);
}

inline std::optional<double> to_f64(const TestValue& v) {
  if (v.kind == TestValue::Kind::Number) return v.number;
  return std::nullopt;
}

// Process-wide intern table of attribute names.
inline std::uint32_t intern_attribute(std::string_view name) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::uint32_t> ids;
  std::lock_guard<std::mutex> lock(mu);
  return ids.try_emplace(std::string(name), static_cast<std::uint32_t>(ids.size())).first->second;
}

struct TestTypes {
  using CustomValue = TestValue;
  using DateTime = std::int64_t;
  using AttrKey = std::uint32_t;
  static AttrKey attr_key(std::string_view name) { return intern_attribute(name); }
  static std::string resolve_variable_name(std::string_view name) { return std::string(name); }
};

static_assert(VaskelTypes<TestTypes>);

struct TestDemand {
  std::int64_t date_ = 0;
  double quantity_ = 1.0;
  std::int64_t start_date_ = 0;
  std::vector<std::pair<std::uint32_t, TestValue>> attrs_;

  std::int64_t date() const { return date_; }
  double quantity() const { return quantity_; }
  std::int64_t start_date() const { return start_date_; }
  const TestValue* attr(std::uint32_t key) const {
    for (const auto& [k, v] : attrs_)
      if (k == key) return &v;
    return nullptr;
  }
  TestDemand replace_attr(std::uint32_t key, const TestValue& v) const {
    TestDemand d = *this;
    auto it = std::find_if(d.attrs_.begin(), d.attrs_.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != d.attrs_.end())
      it->second = v;
    else
      d.attrs_.emplace_back(key, v);
    return d;
  }

  // Builders for readable tests.
  TestDemand& with(std::string_view name, TestValue v) {
    *this = replace_attr(intern_attribute(name), v);
    return *this;
  }
  TestDemand& with(std::string_view name, double x) { return with(name, TestValue::num(x)); }
  TestDemand& with(std::string_view name, const char* s) { return with(name, TestValue::text(s)); }
};

static_assert(ReplaceablePriceDemand<TestDemand, TestTypes>);

using TProcedure = Procedure<TestTypes>;
using TPredicate = Predicate<TestTypes>;
using TCondition = MatrixCondition<TestTypes>;
using TCell = MatrixCell<TestTypes>;
using TRow = MatrixRow<TestTypes>;
using TBranches = Branches<TestTypes>;

// The short names the engine's tests use.
using P = TProcedure;
using TVM = VM<TestTypes>;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Adds a procedure that the VM must accept; a refusal throws, which fails the
// test that called it.
inline void add(TVM& vm, ProcedureIndex i, P p) {
  if (const std::optional<VMError> error = vm.add_procedure(i, std::move(p))) {
    throw std::logic_error("procedure " + std::to_string(i) + " was refused: " +
                           (error->kind == VMError::Kind::MissingProcedure ? "missing procedure "
                                                                           : "duplicated procedure ") +
                           std::to_string(error->index));
  }
}

// A parsed formula; the texts used by tests and benchmarks always parse.
inline formulae::Formula formula(std::string_view code) {
  formulae::FormulaOrError f = formulae::Formula::from_code(code);
  if (auto* error = std::get_if<std::string>(&f)) throw std::invalid_argument(*error);
  return std::move(std::get<formulae::Formula>(f));
}

// What a result says, in one comparable text: "value <number>" (17
// significant digits; any NaN is "nan"), "undefined" or "undefined: <annotation>".
inline std::string describe(const ProcessResult& r) {
  if (r.is_value()) {
    if (std::isnan(r.number())) return "value nan";  // whatever its sign bit
    char buf[40];
    std::snprintf(buf, sizeof buf, "value %.17g", r.number());
    return buf;
  }
  const auto a = r.annotation();
  return a ? "undefined: " + *a : "undefined";
}

}  // namespace vaskel::testing
