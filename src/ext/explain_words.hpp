// Words of explanations (see ext/explain.hpp): values, dates, the
// predicates of branches and the conditions of matrix rows, and the demand's
// values they read, as Explanation and Step show them.
//
// Functions that call Python (a string's repr, a float's) throw
// PythonErrorSet with the Python exception set when that fails; the
// explanation's members catch it and answer the exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/compiled_test.hpp"
#include "core/trace.hpp"
#include "ext/binding.hpp"
#include "ext/demand.hpp"
#include "support/values.hpp"

namespace vaskel::ext::explain_words {

// A Python call failed and its exception is set: unwind to the method.
struct PythonErrorSet {};

inline void check(bool ok) {
  if (!ok) throw PythonErrorSet{};
}
inline Ref checked(PyObject* o) {
  if (o == nullptr) throw PythonErrorSet{};
  return Ref::steal(o);
}

using Operands = TestOperands<VaskelPyTypes>;

std::string utf8(PyObject* text);
std::string repr_words(PyObject* o);
// A float as repr() writes it ("12.5", "1000.0").
std::string float_words(double x);
// "YYYY-MM-DD HH:MM:SS[.ffffff]"; day_words: the day alone at midnight.
std::string date_words(BareDateTime t);
std::string day_words(BareDateTime t);
// A number as a condition's bound: integral ones without ".0".
std::string bound_words(double x);
// A typed value as repr() would show it ('SKU-001', 3.0, dates as above).
std::string value_words(const TypedValue& v);

// A branch's predicate: "date in [2024-08-10 00:00:00, 2024-08-17 00:00:00)",
// "attribute room == 'suite'", "any quantity", "otherwise".
std::string predicate_words(const CompiledTest& p, const Operands& operands);
// A matrix row's condition: "sku = 'SKU-001'", "quantity in [10, 100)",
// "date in [2024-07-01, 2025-01-01)".
std::string condition_words(const CompiledTest& c, const Operands& o);

// What a test reads: "date", "start date", "quantity" or the attribute's name.
std::string subject_words(const CompiledTest& t, const Operands& o);
bool same_subject(const CompiledTest& a, const CompiledTest& b, const Operands& o);
// The demand's value of what a test reads (dates as days when `days`);
// none when the demand lacks the attribute, empty for "otherwise".
std::optional<std::string> demand_words(const CompiledTest& t, const Operands& o, const DemandView& d, bool days);

// A branch tested, in words that cannot be misread: its position, its
// predicate, the demand's value (`value`) and what came of it.
std::string branch_words(std::uint32_t position, const std::string& predicate, const std::optional<std::string>& value,
                         BranchTest::Outcome outcome, const CompiledTest& p, const Operands& o);

}  // namespace vaskel::ext::explain_words
