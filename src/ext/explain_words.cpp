// Words of explanations: values, dates, predicates of branches, conditions
// of matrix rows and the demand's values, as Explanation and Step show
// them. Strings are quoted as Python's repr() quotes them; a Python call
// that fails leaves its exception set and throws PythonErrorSet.
#include "ext/explain_words.hpp"

#include <algorithm>
#include <string>

#include "ext/types.hpp"

namespace vaskel::ext::explain_words {

std::string utf8(PyObject* text) {
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  check(s != nullptr);
  return std::string(s, static_cast<std::size_t>(n));
}

std::string float_words(double x) {
  char* s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  check(s != nullptr);
  std::string out(s);
  PyMem_Free(s);
  return out;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]". Digits by hand: an explanation of a
// matrix without a row writes dozens of dates, and printf costs most of it.
std::string date_words(BareDateTime t) {
  const DateTimeFields f = t.fields();
  char buf[26];
  const auto put = [&buf](int at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) buf[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, f.year, 4);
  buf[4] = '-';
  put(5, f.month, 2);
  buf[7] = '-';
  put(8, f.day, 2);
  buf[10] = ' ';
  put(11, f.hour, 2);
  buf[13] = ':';
  put(14, f.minute, 2);
  buf[16] = ':';
  put(17, f.second, 2);
  if (f.microsecond == 0) return std::string(buf, 19);
  buf[19] = '.';
  put(20, f.microsecond, 6);
  return std::string(buf, 26);
}

std::string repr_words(PyObject* o) { return utf8(checked(PyObject_Repr(o)).get()); }

std::string value_words(const TypedValue& v) {
  switch (v.kind()) {
    case TypedValue::Kind::Number:
      return float_words(v.as_number());
    case TypedValue::Kind::Str: {
      // Printable ASCII without quote or backslash: repr() quotes it as it
      // is (the SKUs and codes of most catalogs), without a Python call.
      const std::string& text = v.as_str();
      if (std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~' && c != '\'' && c != '\\'; }))
        return "'" + text + "'";
      return repr_words(checked(to_python(v)).get());
    }
    case TypedValue::Kind::Duration:
      return utf8(checked(PyObject_Str(checked(to_python(v)).get())).get());
    case TypedValue::Kind::DateTime:
      return date_words(v.as_datetime());
    case TypedValue::Kind::Reference: {
      const ExternalObject& r = v.as_reference();
      const Ref name = checked(PyUnicode_DecodeUTF8(r.name.data(), static_cast<Py_ssize_t>(r.name.size()), "strict"));
      return "ExternalObject(" + repr_words(name.get()) + ", " + std::to_string(r.id) + ")";
    }
  }
  return "?";
}

// "subject in [lower, upper)", "subject >= lower", "subject < upper", or
// `unbounded` when neither bound is there.
static std::string range_words(const std::string& subject, const std::optional<std::string>& lower,
                        const std::optional<std::string>& upper, const std::string& unbounded) {
  if (lower && upper) return subject + " in [" + *lower + ", " + *upper + ")";
  if (lower) return subject + " >= " + *lower;
  if (upper) return subject + " < " + *upper;
  return unbounded;
}

std::string predicate_words(const CompiledTest& p, const TestOperands<VaskelPyTypes>& operands) {
  using K = TestKind;
  const auto dates = [&](const char* subject) {
    const BareDateTime* lo = p.lower_in(operands.dates);
    const BareDateTime* hi = p.upper_in(operands.dates);
    return range_words(subject, lo ? std::optional(date_words(*lo)) : std::nullopt,
                       hi ? std::optional(date_words(*hi)) : std::nullopt, std::string("any ") + subject);
  };
  const auto attribute = [&]() { return "attribute " + std::string(AttrNames::name(operands.keys[p.slot])); };
  switch (p.kind) {
    case K::DemandDateRange:
      return dates("date");
    case K::StartDateRange:
      return dates("start date");
    case K::QuantityRange: {
      const double* lo = p.lower_in(operands.numbers);
      const double* hi = p.upper_in(operands.numbers);
      return range_words("quantity", lo ? std::optional(float_words(*lo)) : std::nullopt,
                         hi ? std::optional(float_words(*hi)) : std::nullopt, "any quantity");
    }
    case K::AttributeRange: {
      const TypedValue* lo = p.lower_in(operands.values);
      const TypedValue* hi = p.upper_in(operands.values);
      return range_words(attribute(), lo ? std::optional(value_words(*lo)) : std::nullopt,
                         hi ? std::optional(value_words(*hi)) : std::nullopt, attribute() + " is present");
    }
    case K::AttributeIs:
      return attribute() + " == " + value_words(operands.values[p.operand]);
    case K::Otherwise:
      return "otherwise";
    case K::DemandDateIs:
    case K::StartDateIs:
    case K::QuantityIs:
      break;  // matrix conditions only
  }
  return "?";
}

// A date in conditions and in the demand: the day alone at midnight.
std::string day_words(BareDateTime t) {
  std::string s = date_words(t);
  if (s.size() == 19 && s.compare(10, 9, " 00:00:00") == 0) s.resize(10);
  return s;
}

// A bound or value of a matrix condition: integral numbers without ".0"
// ("quantity in [10, 100)"), dates as days.
std::string bound_words(double x) {
  std::string s = float_words(x);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}
static std::string operand_words(const TypedValue& v) {
  if (v.kind() == TypedValue::Kind::Number) return bound_words(v.as_number());
  if (v.kind() == TypedValue::Kind::DateTime) return day_words(v.as_datetime());
  return value_words(v);
}

// What a test reads, in words: "date", "start date", "quantity" or the
// attribute's name.
std::string subject_words(const CompiledTest& t, const Operands& o) {
  switch (t.field()) {
    case TestField::DemandDate: return "date";
    case TestField::StartDate: return "start date";
    case TestField::Quantity: return "quantity";
    case TestField::Attribute: return std::string(AttrNames::name(o.keys[t.slot]));
    case TestField::None: break;
  }
  return "";
}

bool same_subject(const CompiledTest& a, const CompiledTest& b, const Operands& o) {
  return a.field() == b.field() && (a.field() != TestField::Attribute || o.keys[a.slot] == o.keys[b.slot]);
}

// The demand's value of what a test reads, in words (dates as days when
// `days`); none when the demand lacks the attribute, empty for "otherwise".
std::optional<std::string> demand_words(const CompiledTest& t, const Operands& o, const DemandView& d, bool days) {
  const auto date = [&](BareDateTime x) { return days ? day_words(x) : date_words(x); };
  switch (t.field()) {
    case TestField::DemandDate: return date(d.date());
    case TestField::StartDate: return date(d.start_date());
    case TestField::Quantity: return float_words(d.quantity());
    case TestField::Attribute: {
      const TypedValue* v = d.attr(o.keys[t.slot]);
      if (v == nullptr) return std::nullopt;
      return days && v->kind() == TypedValue::Kind::DateTime ? day_words(v->as_datetime()) : value_words(*v);
    }
    case TestField::None: break;
  }
  return std::string();
}

// A matrix condition in words: "sku = 'SKU-001'", "quantity in [10, 100)",
// "date in [2024-07-01, 2025-01-01)".
std::string condition_words(const CompiledTest& c, const Operands& o) {
  using K = TestKind;
  const std::string subject = subject_words(c, o);
  const auto bounds = [&](const auto& store, auto&& words, const std::string& unbounded) {
    const auto* lo = c.lower_in(store);
    const auto* hi = c.upper_in(store);
    return range_words(subject, lo ? std::optional(words(*lo)) : std::nullopt,
                       hi ? std::optional(words(*hi)) : std::nullopt, unbounded);
  };
  switch (c.kind) {
    case K::DemandDateRange:
    case K::StartDateRange:
      return bounds(o.dates, day_words, "any " + subject);
    case K::DemandDateIs:
    case K::StartDateIs:
      return subject + " = " + day_words(o.dates[c.operand]);
    case K::QuantityRange:
      return bounds(o.numbers, bound_words, "any quantity");
    case K::QuantityIs:
      return subject + " = " + bound_words(o.numbers[c.operand]);
    case K::AttributeRange:
      return bounds(o.values, operand_words, subject + " is present");
    case K::AttributeIs:
      return subject + " = " + operand_words(o.values[c.operand]);
    case K::Otherwise:
      break;
  }
  return "otherwise";
}

std::string branch_words(std::uint32_t position, const std::string& predicate, const std::optional<std::string>& value,
                         BranchTest::Outcome outcome, const CompiledTest& p, const Operands& o) {
  std::string out = "branch " + std::to_string(position) + " (" + predicate + "): ";
  const bool held = outcome != BranchTest::Outcome::NotHeld;
  if (p.kind == TestKind::Otherwise) {
    out += "always holds";
  } else if (!value) {
    out += "the demand has no " + subject_words(p, o);
  } else {
    out += subject_words(p, o) + " " + *value + " ";
    out += held ? (p.is_equality() ? "matches" : "is inside") : (p.is_equality() ? "differs" : "is outside");
  }
  switch (outcome) {
    case BranchTest::Outcome::NotHeld: return out + ": not taken";
    case BranchTest::Outcome::Taken: return out + ": taken";
    case BranchTest::Outcome::Backtracked: return out + ": taken, then backtracked from";
  }
  return out;
}

}  // namespace vaskel::ext::explain_words
