// Program.explain, Explanation and Step.
//
// The call binds and holds like execute, prices with the recording tracer,
// then turns the engine's trace into an ExplainRecord: one StepRecord per
// step kept, each holding its detail as C++ values (texts, numbers, typed
// values), its children in the order they ran, and, when steps were left out
// beyond the cap, a last child of the root saying how many. Python objects
// are built from the record only when a member is read.
#include "ext/explain.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/trace.hpp"
#include "ext/classes.hpp"
#include "ext/demand.hpp"
#include "ext/program.hpp"
#include "ext/types.hpp"

namespace vaskel::ext {

namespace core = vaskel::detail;

// At most this many steps are kept; a deep or wide program cannot make an
// explanation exhaust memory (a step costs a few hundred bytes).
constexpr std::size_t kMaxSteps = 100'000;

namespace {

// A Python call failed and its exception is set: unwind to the method.
struct PythonErrorSet {};

void check(bool ok) {
  if (!ok) throw PythonErrorSet{};
}
Ref checked(PyObject* o) {
  if (o == nullptr) throw PythonErrorSet{};
  return Ref::steal(o);
}

// ---------------------------------------------------------------------------
// The record.

// The kinds' names in the order of the kind table (core/procedure_kinds.hpp),
// then the step that counts the steps left out, numbered after every kind.
constexpr std::uint8_t kTruncated = core::kProcedureKindCount;
constexpr auto kKindNames = [] {
  std::array<const char*, core::kProcedureKindCount + 1> names{};
  for (std::size_t k = 0; k < core::kProcedureKindCount; ++k) names[k] = core::kProcedureKinds[k].name;
  names[kTruncated] = "truncated";
  return names;
}();
constexpr std::uint8_t kKind(core::Op op) { return static_cast<std::uint8_t>(op); }

constexpr const char* kOutcomes[] = {"not held", "taken", "backtracked"};
constexpr const char* kSources[] = {"override", "default", "missing"};
constexpr const char* kMethods[] = {"UP", "DOWN", "HALF-UP"};

using NamedValue = std::pair<std::string, double>;

struct BranchLine {
  std::uint32_t position;
  ProcedureIndex procedure;
  std::string predicate;
  bool held;
  BranchTest::Outcome outcome;
};

struct StepRecord {
  std::optional<ProcedureIndex> procedure;  // none for the truncation step
  std::uint8_t kind = 0;
  std::optional<double> value;
  std::optional<std::string> annotation;
  bool signal = false;  // it made an enclosing backtracking procedure try its next branch
  std::vector<std::uint32_t> children;
  // The detail; each kind uses its own fields.
  std::string text;  // formula: the text; getattr: the attribute; variable: the name
  std::optional<TypedValue> attribute;  // getattr: the demand's value
  VariableSource source = VariableSource::Missing;
  std::uint8_t digits = 0;
  RoundingMethod method;
  std::vector<NamedValue> bindings;  // setenv, setfallback; matrix: the row's variables
  std::vector<NamedValue> defaults;  // matrix: the row's defaults
  std::vector<BranchLine> branches;
  std::uint32_t rows = 0;
  std::optional<std::uint32_t> row;
  std::optional<std::string> row_formula;
  double row_number = 0.0;
  std::size_t left_out = 0;
};

struct ExplainRecord {
  std::optional<double> price;
  std::optional<std::string> annotation;
  std::vector<StepRecord> steps;  // steps[0] is the entry, when there is one
};

using Shared = std::shared_ptr<const ExplainRecord>;

// ---------------------------------------------------------------------------
// Words for values and predicates.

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

std::string date_words(BareDateTime t) {
  const DateTimeFields f = t.fields();
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute,
                        f.second);
  if (f.microsecond != 0) n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06d", f.microsecond);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string repr_words(PyObject* o) { return utf8(checked(PyObject_Repr(o)).get()); }

std::string value_words(const TypedValue& v) {
  switch (v.kind()) {
    case TypedValue::Kind::Number:
      return float_words(v.as_number());
    case TypedValue::Kind::Str:
      return repr_words(checked(to_python(v)).get());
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
std::string range_words(const std::string& subject, const std::optional<std::string>& lower,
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

// ---------------------------------------------------------------------------
// From the engine's trace to the record.

std::optional<std::string> annotation_of(const ProcessResult& r) {
  if (core::ResultAccess::is_signal(r)) return std::string("Backtracking signal");
  return r.annotation();
}

class RecordBuilder {
 public:
  RecordBuilder(const ProgramVM& vm, const DemandView& demand)
      : program_(vm.compiled()), notes_(vm.notes()), demand_(demand) {}

  ExplainRecord build(const ProcessResult& result, const Trace& trace) {
    ExplainRecord out;
    if (result.is_value()) out.price = result.number();
    out.annotation = result.annotation();
    out.steps.reserve(trace.steps.size() + (trace.left_out > 0 ? 1 : 0));
    for (std::size_t i = 0; i < trace.steps.size(); ++i) {
      const TraceStep& s = trace.steps[i];
      out.steps.push_back(step(s));
      if (s.parent != TraceStep::kNone) out.steps[s.parent].children.push_back(static_cast<std::uint32_t>(i));
    }
    for (const BranchTest& t : trace.tests) {
      const core::Node& n = program_.nodes[trace.steps[t.step].node];
      const core::Branch& b = program_.branches[n.b + t.branch];
      out.steps[t.step].branches.push_back({t.branch, notes_.nodes[b.target].index,
                                            predicate_words(b.predicate, program_.operands),
                                            t.outcome != BranchTest::Outcome::NotHeld, t.outcome});
    }
    if (trace.left_out > 0 && !out.steps.empty()) {
      StepRecord t;
      t.kind = kTruncated;
      t.left_out = trace.left_out;
      t.annotation = std::to_string(trace.left_out) + (trace.left_out == 1 ? " step" : " steps") + " left out";
      out.steps[0].children.push_back(static_cast<std::uint32_t>(out.steps.size()));
      out.steps.push_back(std::move(t));
    }
    return out;
  }

 private:
  StepRecord step(const TraceStep& s) {
    const core::Node& n = program_.nodes[s.node];
    StepRecord r;
    r.procedure = notes_.nodes[s.node].index;
    r.kind = kKind(n.op);
    if (s.result.is_value()) r.value = s.result.number();
    r.annotation = annotation_of(s.result);
    r.signal = core::ResultAccess::is_signal(s.result);
    switch (n.op) {
      case core::Op::Attribute: {
        const core::AttributeRef<VaskelPyTypes>& a = program_.attributes[n.a];
        r.text = program_.strings[a.name];
        if (const TypedValue* v = demand_.attr(a.key)) r.attribute = *v;
        break;
      }
      case core::Op::Variable:
        r.text = symbol_name(n.a);
        r.source = s.source;
        break;
      case core::Op::Round:
        r.digits = n.digits;
        r.method = n.method;
        break;
      case core::Op::SetEnv:
      case core::Op::SetFallback:
        for (const core::Binding& b : std::span(program_.bindings).subspan(n.b, n.c))
          r.bindings.emplace_back(symbol_name(b.symbol), b.value);
        break;
      case core::Op::Formula:
        r.text = notes_.text(notes_.nodes[s.node].text);
        break;
      case core::Op::Matrix:
        r.rows = n.c;
        if (s.row != TraceStep::kNone) {
          r.row = s.row;
          // The row as the caller described it, listed back from the
          // compiled matrix: only the chosen row is ever needed.
          const MatrixRow<VaskelPyTypes> row = program_.matrix_row(s.node, s.row);
          for (const MatrixCell<VaskelPyTypes>& cell : row.cells) {
            if (const auto* v = std::get_if<cell_kind::Variable>(&cell.alt))
              r.bindings.emplace_back(v->name, v->value);
            else if (const auto* d = std::get_if<cell_kind::Default>(&cell.alt))
              r.defaults.emplace_back(d->name, d->value);
          }
          if (const auto* f = std::get_if<formulae::Formula>(&row.result))
            r.row_formula = f->code;
          else
            r.row_number = std::get<double>(row.result);
        }
        break;
      default:
        break;
    }
    return r;
  }

  const std::string& symbol_name(std::uint32_t symbol) {
    if (names_.empty()) {
      names_.resize(program_.symbols.size());
      for (const auto& [name, id] : program_.symbols) names_[id] = &name;
    }
    return *names_[symbol];
  }

  const core::CompiledProgram<VaskelPyTypes>& program_;
  const ExplainNotes& notes_;
  const DemandView& demand_;
  std::vector<const std::string*> names_;  // by symbol
};

// ---------------------------------------------------------------------------
// From the record to Python.

Ref py_str(std::string_view s) {
  return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}
Ref py_float(double x) { return checked(PyFloat_FromDouble(x)); }
Ref py_none() { return Ref::borrow(Py_None); }
Ref py_optional_str(const std::optional<std::string>& s) { return s ? py_str(*s) : py_none(); }
Ref py_optional_float(const std::optional<double>& x) { return x ? py_float(*x) : py_none(); }
Ref py_index(ProcedureIndex i) { return checked(PyLong_FromUnsignedLongLong(i)); }

void set(PyObject* dict, const char* key, const Ref& value) { check(PyDict_SetItemString(dict, key, value.get()) == 0); }

// A typed value for the detail: as UnitaryDemand.attr gives it, or, in
// plain JSON terms, dates as ISO 8601 text, durations in seconds and
// references as [name, id].
Ref py_value(const TypedValue& v, bool json) {
  if (!json || v.kind() == TypedValue::Kind::Number || v.kind() == TypedValue::Kind::Str)
    return checked(to_python(v));
  switch (v.kind()) {
    case TypedValue::Kind::DateTime: {
      std::string s = date_words(v.as_datetime());
      s[10] = 'T';
      return py_str(s);
    }
    case TypedValue::Kind::Duration: {
      const BareTimeDelta d = v.as_duration();
      return py_float(static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9);
    }
    default: {
      const ExternalObject& r = v.as_reference();
      const Ref list = checked(PyList_New(2));
      PyList_SET_ITEM(list.get(), 0, py_str(r.name).release());
      PyList_SET_ITEM(list.get(), 1, py_index(r.id).release());
      return list;
    }
  }
}

Ref py_named_values(const std::vector<NamedValue>& values) {
  Ref dict = checked(PyDict_New());
  for (const auto& [name, value] : values)
    check(PyDict_SetItem(dict.get(), py_str(name).get(), py_float(value).get()) == 0);
  return dict;
}

// The detail dict of a step; `json` for to_dict.
Ref py_detail(const StepRecord& s, bool json) {
  Ref d = checked(PyDict_New());
  PyObject* dict = d.get();
  switch (s.kind) {
    case kKind(core::Op::Formula):
      set(dict, "formula", py_str(s.text));
      break;
    case kKind(core::Op::Attribute):
      set(dict, "attribute", py_str(s.text));
      set(dict, "value", s.attribute ? py_value(*s.attribute, json) : py_none());
      break;
    case kKind(core::Op::Variable):
      set(dict, "variable", py_str(s.text));
      set(dict, "source", py_str(kSources[static_cast<int>(s.source)]));
      break;
    case kKind(core::Op::Round):
      set(dict, "digits", checked(PyLong_FromLong(s.digits)));
      set(dict, "method", py_str(kMethods[static_cast<int>(s.method.value)]));
      break;
    case kKind(core::Op::SetEnv):
    case kKind(core::Op::SetFallback):
      set(dict, "bindings", py_named_values(s.bindings));
      break;
    case kKind(core::Op::Branch):
    case kKind(core::Op::BacktrackingBranch): {
      const Ref list = checked(PyList_New(static_cast<Py_ssize_t>(s.branches.size())));
      for (std::size_t i = 0; i < s.branches.size(); ++i) {
        const BranchLine& b = s.branches[i];
        Ref item = checked(PyDict_New());
        set(item.get(), "position", checked(PyLong_FromUnsignedLong(b.position)));
        set(item.get(), "procedure", py_index(b.procedure));
        set(item.get(), "predicate", py_str(b.predicate));
        set(item.get(), "held", Ref::borrow(b.held ? Py_True : Py_False));
        set(item.get(), "outcome", py_str(kOutcomes[static_cast<int>(b.outcome)]));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
      }
      set(dict, "branches", list);
      break;
    }
    case kKind(core::Op::Matrix):
      set(dict, "rows", checked(PyLong_FromUnsignedLong(s.rows)));
      set(dict, "row", s.row ? checked(PyLong_FromUnsignedLong(*s.row)) : py_none());
      if (s.row) {
        set(dict, "variables", py_named_values(s.bindings));
        set(dict, "defaults", py_named_values(s.defaults));
        set(dict, "result", s.row_formula ? py_str(*s.row_formula) : py_float(s.row_number));
      }
      break;
    case kTruncated:
      set(dict, "left_out", checked(PyLong_FromSize_t(s.left_out)));
      break;
    default:
      break;
  }
  return d;
}

// to_dict of one step and all below it, built without recursion: programs
// may nest deeply.
Ref py_step_tree(const ExplainRecord& r, std::uint32_t root) {
  struct Work {
    std::uint32_t step;
    PyObject* into;  // the parent's "steps" list (borrowed), or null for the root
  };
  Ref top;
  std::vector<Work> work{{root, nullptr}};
  while (!work.empty()) {
    const Work w = work.back();
    work.pop_back();
    const StepRecord& s = r.steps[w.step];
    Ref d = checked(PyDict_New());
    set(d.get(), "procedure", s.procedure ? py_index(*s.procedure) : py_none());
    set(d.get(), "kind", py_str(kKindNames[s.kind]));
    set(d.get(), "value", py_optional_float(s.value));
    set(d.get(), "annotation", py_optional_str(s.annotation));
    set(d.get(), "detail", py_detail(s, true));
    const Ref children = checked(PyList_New(0));
    set(d.get(), "steps", children);
    for (auto it = s.children.rbegin(); it != s.children.rend(); ++it) work.push_back({*it, children.get()});
    if (w.into == nullptr)
      top = std::move(d);
    else
      check(PyList_Append(w.into, d.get()) == 0);
  }
  return top;
}

// The line of one step in str(): index, kind, outcome, key detail.
std::string step_line(const StepRecord& s) {
  std::string line;
  if (s.procedure) line = "#" + std::to_string(*s.procedure) + " ";
  line += kKindNames[s.kind];
  if (s.kind == kTruncated) return line + ": " + *s.annotation;
  if (s.value)
    line += " = " + float_words(*s.value);
  else if (s.signal)
    line += ": backtracks";
  else if (s.annotation)
    line += ": undefined (" + *s.annotation + ")";
  else
    line += ": undefined";
  std::string key;
  switch (s.kind) {
    case kKind(core::Op::Formula):
      key = s.text;
      break;
    case kKind(core::Op::Attribute):
      key = s.text + " = " + (s.attribute ? value_words(*s.attribute) : std::string("(absent)"));
      break;
    case kKind(core::Op::Variable):
      key = s.text + (s.source == VariableSource::Missing ? " (not bound: its default)"
                                                          : std::string(" (") + kSources[static_cast<int>(s.source)] + ")");
      break;
    case kKind(core::Op::Round):
      key = std::to_string(s.digits) + " digits, " + kMethods[static_cast<int>(s.method.value)];
      break;
    case kKind(core::Op::SetEnv):
    case kKind(core::Op::SetFallback):
      for (const auto& [name, value] : s.bindings) key += (key.empty() ? "" : ", ") + name + "=" + float_words(value);
      break;
    case kKind(core::Op::Branch):
    case kKind(core::Op::BacktrackingBranch):
    {
      // The branches that held, in words; those that did not, counted.
      std::size_t not_held = 0;
      for (const BranchLine& b : s.branches) {
        if (!b.held) {
          ++not_held;
          continue;
        }
        key += (key.empty() ? "" : "; ") + std::to_string(b.position) + ": " + b.predicate + ", " +
               kOutcomes[static_cast<int>(b.outcome)];
      }
      if (key.empty()) key = "none held";
      if (not_held > 0 && not_held < s.branches.size()) key += "; " + std::to_string(not_held) + " not held";
      break;
    }
    case kKind(core::Op::Matrix):
      if (s.row) {
        key = "row " + std::to_string(*s.row) + " of " + std::to_string(s.rows) + ": " +
              (s.row_formula ? *s.row_formula : float_words(s.row_number));
        for (const auto& [name, value] : s.bindings) key += ", " + name + "=" + float_words(value);
        for (const auto& [name, value] : s.defaults) key += ", default " + name + "=" + float_words(value);
      } else {
        key = "no row of " + std::to_string(s.rows);
      }
      break;
    default:
      break;
  }
  return key.empty() ? line : line + "  [" + key + "]";
}

std::string tree_text(const ExplainRecord& r, std::uint32_t root, std::size_t base_depth) {
  std::string out;
  std::vector<std::pair<std::uint32_t, std::size_t>> work{{root, base_depth}};
  while (!work.empty()) {
    const auto [i, depth] = work.back();
    work.pop_back();
    out.append(2 * depth, ' ');
    out += step_line(r.steps[i]);
    out += '\n';
    const StepRecord& s = r.steps[i];
    for (auto it = s.children.rbegin(); it != s.children.rend(); ++it) work.emplace_back(*it, depth + 1);
  }
  return out;
}

std::string summary_text(const ExplainRecord& r) {
  std::string out = "price: ";
  out += r.price ? float_words(*r.price) : "None";
  if (r.annotation) out += " (" + *r.annotation + ")";
  out += '\n';
  return out;
}

// ---------------------------------------------------------------------------
// The classes.

struct ExplanationRecord {
  Shared data;
};
struct StepObject {
  Shared data;
  std::uint32_t index;
};

Ref new_step(const Shared& data, std::uint32_t index) {
  return checked(new_instance<StepObject>(class_type(ClassId::Step), StepObject{data, index}));
}

template <class F>
PyObject* member(F&& f) noexcept {
  return guard([&]() -> PyObject* {
    try {
      return f().release();
    } catch (const PythonErrorSet&) {
      return nullptr;
    }
  });
}

const ExplainRecord& explanation_of(PyObject* self) { return *as_instance<ExplanationRecord>(self)->record.data; }
const StepObject& step_of(PyObject* self) { return as_instance<StepObject>(self)->record; }
const StepRecord& step_record(PyObject* self) { return step_of(self).data->steps[step_of(self).index]; }

PyObject* explanation_price(PyObject* self, void*) noexcept {
  return member([&] { return py_optional_float(explanation_of(self).price); });
}
PyObject* explanation_annotation(PyObject* self, void*) noexcept {
  return member([&] { return py_optional_str(explanation_of(self).annotation); });
}
PyObject* explanation_steps(PyObject* self, void*) noexcept {
  return member([&] {
    const Shared& data = as_instance<ExplanationRecord>(self)->record.data;
    return data->steps.empty() ? py_none() : new_step(data, 0);
  });
}
PyObject* explanation_to_dict(PyObject* self, PyObject*) noexcept {
  return member([&] {
    const ExplainRecord& r = explanation_of(self);
    Ref d = checked(PyDict_New());
    set(d.get(), "price", py_optional_float(r.price));
    set(d.get(), "annotation", py_optional_str(r.annotation));
    set(d.get(), "steps", r.steps.empty() ? py_none() : py_step_tree(r, 0));
    return d;
  });
}
PyObject* explanation_str(PyObject* self) noexcept {
  return member([&] {
    const ExplainRecord& r = explanation_of(self);
    std::string text = summary_text(r);
    if (!r.steps.empty()) text += tree_text(r, 0, 0);
    text.pop_back();  // the last newline
    return py_str(text);
  });
}
PyObject* explanation_repr(PyObject* self) noexcept {
  return member([&] {
    const ExplainRecord& r = explanation_of(self);
    std::string text = "<vaskel.Explanation price=" + (r.price ? float_words(*r.price) : std::string("None"));
    if (r.annotation) text += " annotation=" + repr_words(py_str(*r.annotation).get());
    return py_str(text + ">");
  });
}

PyObject* step_procedure(PyObject* self, void*) noexcept {
  return member([&] {
    const StepRecord& s = step_record(self);
    return s.procedure ? py_index(*s.procedure) : py_none();
  });
}
PyObject* step_kind(PyObject* self, void*) noexcept {
  return member([&] { return py_str(kKindNames[step_record(self).kind]); });
}
PyObject* step_value(PyObject* self, void*) noexcept {
  return member([&] { return py_optional_float(step_record(self).value); });
}
PyObject* step_annotation(PyObject* self, void*) noexcept {
  return member([&] { return py_optional_str(step_record(self).annotation); });
}
PyObject* step_detail(PyObject* self, void*) noexcept {
  return member([&] { return py_detail(step_record(self), false); });
}
PyObject* step_steps(PyObject* self, void*) noexcept {
  return member([&] {
    const StepObject& o = step_of(self);
    const StepRecord& s = o.data->steps[o.index];
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(s.children.size())));
    for (std::size_t i = 0; i < s.children.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_step(o.data, s.children[i]).release());
    return list;
  });
}
PyObject* step_str(PyObject* self) noexcept {
  return member([&] {
    const StepObject& o = step_of(self);
    std::string text = tree_text(*o.data, o.index, 0);
    text.pop_back();
    return py_str(text);
  });
}
PyObject* step_repr(PyObject* self) noexcept {
  return member([&] { return py_str("<vaskel.Step " + step_line(step_record(self)) + ">"); });
}

constexpr const char kExplanationDoc[] =
    "Why a program gives a demand its price: the answer of Program.explain.\n"
    "\n"
    "price is the float that execute gives, or None when the price is undefined;\n"
    "annotation is then the engine's reason (for example \"Missing attribute\n"
    "nights\"), and None otherwise. steps is the root Step, the execution of the\n"
    "entry procedure, or None when the program has no such procedure.\n"
    "str() shows the steps as an indented tree, one line per step; to_dict()\n"
    "gives the same as plain dicts and lists that json.dumps accepts.\n"
    "\n"
    "Explanations are made by Program.explain only.";

constexpr const char kStepDoc[] =
    "One execution of one procedure, in an Explanation.\n"
    "\n"
    "procedure is the procedure's index and kind its kind: \"constant\",\n"
    "\"undefined\", \"getattr\", \"variable\", \"round\", \"ceil\", \"floor\",\n"
    "\"setenv\", \"setfallback\", \"branching\", \"backtracking-branching\",\n"
    "\"formula\", \"identity\" or \"matrix\". value is its float, or None when it\n"
    "gave none; annotation then says why (\"Backtracking signal\" when it made an\n"
    "enclosing backtracking branching procedure try its next branch). detail is a\n"
    "dict that depends on the kind:\n"
    "\n"
    "- formula: formula (its text);\n"
    "- getattr: attribute, and value as UnitaryDemand.attr gives it (None when\n"
    "  the demand lacks it);\n"
    "- variable: variable, and source: \"override\" (bound by a setenv above it),\n"
    "  \"default\" (bound only by a setfallback) or \"missing\" (its own default);\n"
    "- round: digits and method;\n"
    "- setenv, setfallback: bindings;\n"
    "- branching kinds: branches, one dict per branch whose predicate was tested:\n"
    "  position (from 0), procedure, predicate (in words), held, and outcome:\n"
    "  \"taken\", \"not held\" or \"backtracked\";\n"
    "- matrix: rows (how many), row (the position of the chosen row, from 0, or\n"
    "  None), and for a chosen row its variables, defaults and result.\n"
    "\n"
    "steps are the steps this one ran, in order. A trace keeps at most 100,000\n"
    "steps; the root's last child is then a step of kind \"truncated\", without\n"
    "procedure, whose detail left_out counts the steps left out.";

constexpr auto kExplanationMethods = std::tuple{
    function_row("to_dict", explanation_to_dict, METH_NOARGS,
                 "($self)\n--\n\n"
                 "The explanation as plain dicts and lists: price, annotation and steps, each\n"
                 "step with procedure, kind, value, annotation, detail and steps. Dates are\n"
                 "ISO 8601 text, durations seconds, external objects [name, id]."),
};

PyGetSetDef kExplanationGetSet[] = {
    {"price", explanation_price, nullptr, "The price, as execute gives it, or None.", nullptr},
    {"annotation", explanation_annotation, nullptr, "Why the price is undefined, or None.", nullptr},
    {"steps", explanation_steps, nullptr, "The root Step, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kStepGetSet[] = {
    {"procedure", step_procedure, nullptr, "The procedure's index.", nullptr},
    {"kind", step_kind, nullptr, "The procedure's kind.", nullptr},
    {"value", step_value, nullptr, "The float it gave, or None.", nullptr},
    {"annotation", step_annotation, nullptr, "Why it gave no float, or None.", nullptr},
    {"detail", step_detail, nullptr, "What the step did, by kind (a new dict).", nullptr},
    {"steps", step_steps, nullptr, "The steps it ran, in order (a new list).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Instances come only from Program.explain: the classes refuse to be
// instantiated, and cannot be subclassed.
template <class Record>
PyTypeObject* create_record_type(const char* name, const char* doc, std::initializer_list<PyType_Slot> slots) noexcept {
  std::vector<PyType_Slot> all;
  try {
    all.assign(slots.begin(), slots.end());
    all.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<Record>)});
    all.push_back({Py_tp_doc, const_cast<char*>(doc)});
    all.push_back({0, nullptr});
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  PyType_Spec spec{name, static_cast<int>(sizeof(Instance<Record>)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, all.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace

const char kExplainDoc[] =
    "($self, demand, /)\n--\n\n"
    "Why this price: price one unitary demand exactly as execute does, on the\n"
    "calling thread, and answer an Explanation of every step: what ran, what it\n"
    "gave, the branch taken, the matrix row chosen, and the engine's reason when\n"
    "the price is undefined.";

PyObject* explain_demand(const ProgramRecord& program, DemandInstance& demand) {
  try {
    SharedHold demand_hold;
    if (!demand_hold.acquire(demand.borrow)) return nullptr;
    PyTypeObject* type = class_type(ClassId::Explanation);
    if (type == nullptr || class_type(ClassId::Step) == nullptr) {
      PyErr_SetString(PyExc_SystemError, "Explanation is not initialised");
      return nullptr;
    }
    const DemandView view = DemandView::of(demand.record);
    auto [result, trace] = program.vm.explain(view, program.procedure_index, kMaxSteps);
    auto data = std::make_shared<ExplainRecord>(RecordBuilder(program.vm, view).build(result, trace));
    return new_instance<ExplanationRecord>(type, ExplanationRecord{std::move(data)});
  } catch (const PythonErrorSet&) {
    return nullptr;
  }
}

PyTypeObject* create_explanation_type() {
  return create_record_type<ExplanationRecord>("vaskel.Explanation", kExplanationDoc,
                                               {{Py_tp_methods, method_table<kExplanationMethods>()},
                                                {Py_tp_getset, kExplanationGetSet},
                                                {Py_tp_str, slot(explanation_str)},
                                                {Py_tp_repr, slot(explanation_repr)}});
}

PyTypeObject* create_step_type() {
  return create_record_type<StepObject>(
      "vaskel.Step", kStepDoc,
      {{Py_tp_getset, kStepGetSet}, {Py_tp_str, slot(step_str)}, {Py_tp_repr, slot(step_repr)}});
}

}  // namespace vaskel::ext
