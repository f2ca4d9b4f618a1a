// Program.inputs, Program.check and the column check of execute_table.
#include "ext/inputs.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <variant>
#include <utility>

#include "core/serialize.hpp"
#include "ext/columns.hpp"
#include "ext/program.hpp"

namespace vaskel::ext {
namespace {

// Turns a program's logged procedures into the inputs they read and the findings about them, then
// sets those inputs against a table's columns. Program.inputs and Program.check each hold the
// program, replay its log through one analysis and build named tuples from the result; only the
// inputs are kept, in the program's cache. For a table, table_problems compares the kinds of value
// as sets of bits and yields sentences, which report_problems turns into warnings or one
// ValueError. The Python classes are created on first use and shared from then on.
ValueKind value_kind(const TypedValue& v) noexcept {
  switch (v.kind()) {
    case TypedValue::Kind::Number: return ValueKind::Number;
    case TypedValue::Kind::Str: return ValueKind::String;
    case TypedValue::Kind::Duration: return ValueKind::Duration;
    case TypedValue::Kind::DateTime: return ValueKind::DateTime;
    case TypedValue::Kind::Reference: return ValueKind::Reference;
  }
  // Reached only for a kind that no case names. With no default label, a compiler that checks
  // switches can point out a kind added later and not mapped here.
  return ValueKind::Number;
}

// The column reader counts kinds with the same bits.
static_assert(TableReader::kString == static_cast<std::uint8_t>(ValueKind::String) &&
              TableReader::kNumber == static_cast<std::uint8_t>(ValueKind::Number) &&
              TableReader::kDateTime == static_cast<std::uint8_t>(ValueKind::DateTime) &&
              TableReader::kDuration == static_cast<std::uint8_t>(ValueKind::Duration) &&
              TableReader::kReference == static_cast<std::uint8_t>(ValueKind::Reference));

using Analysis = ProgramAnalysis<VaskelPyTypes, ValueKind (*)(const TypedValue&) noexcept>;

// Replays the log in order, so the cost grows with the number of procedures. `findings` is false
// where only the inputs are taken and true for check_program.
Analysis analyse(const ProgramRecord& program, bool findings) {
  Analysis analysis(&value_kind, findings);
  serial::for_each_logged_procedure(
      program.log, [&](ProcedureIndex index, const serial::SerialProcedure& p) { analysis.add(index, p); });
  return analysis;
}

// ---------------------------------------------------------------------------
// The classes: named tuples made on first use, and the warning.

PyTypeObject* struct_type(PyStructSequence_Desc& desc) noexcept {
  PyTypeObject* type = PyStructSequence_NewType(&desc);
  // Callers return nullptr straight to Python, which needs an exception set, so one is supplied if
  // the creation failed without any.
  if (type == nullptr && !PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "%s could not be created", desc.name);
  return type;
}

PyTypeObject* inputs_type() noexcept {
  static PyStructSequence_Field fields[] = {
      {"attributes", "each attribute read, to the frozenset of the kinds of value it is compared with"},
      {"variables", "the frozenset of the variables formulas and variable procedures read"},
      {"fields", "the frozenset of the demand fields tested: 'date', 'start_date', 'quantity'"},
      {nullptr, nullptr},
  };
  // The 3 is the number of fields seen as tuple items, and has to follow the table above. The
  // order of the fields is the order in which inputs_to_python hands over its values.
  static PyStructSequence_Desc desc = {
      "vaskel.ProgramInputs",
      "ProgramInputs(attributes, variables, fields)\n--\n\n"
      "What a program reads, as Program.inputs() answers: no other input of a\n"
      "demand can change its price. The kinds are 'string', 'number',\n"
      "'datetime', 'duration' and 'reference'.",
      fields, 3};
  static PyTypeObject* type = struct_type(desc);
  return type;
}

PyTypeObject* finding_type() noexcept {
  static PyStructSequence_Field fields[] = {
      {"kind",
       "'unset-variable', 'mixed-kinds', 'never-matches', 'shadowed', 'missing-sub-procedure' or 'unreachable'"},
      {"procedure", "the index of the procedure at fault"},
      {"name", "the variable, attribute or formula step at fault, or None"},
      {"reason", "one sentence saying what is wrong"},
      {nullptr, nullptr},
  };
  // All 4 fields are tuple items; check_program fills them by position, so a change of order here
  // must be made there too.
  static PyStructSequence_Desc desc = {
      "vaskel.ProgramFinding",
      "ProgramFinding(kind, procedure, name, reason)\n--\n\n"
      "Something true of every demand a program prices, as Program.check()\n"
      "finds it.",
      fields, 4};
  static PyTypeObject* type = struct_type(desc);
  return type;
}

PyObject* input_warning() noexcept {
  // Kept in a static so that the class exported by add_input_classes is the one report_problems
  // warns with: a filter on the exported class then catches these warnings. As a UserWarning it
  // also obeys filters set for that base.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "vaskel.InputWarning",
      "A table handed to Program.execute_table does not fit what the program\n"
      "reads: an attribute no column provides, or a column whose values can\n"
      "never equal what the program compares them with.",
      PyExc_UserWarning, nullptr);
  return type;
}

// Decodes the bytes as UTF-8: text that is not valid UTF-8 gives nullptr with the exception set,
// as lack of memory does.
PyObject* str(const std::string& s) noexcept {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// A new frozenset of the names in `items` (any iterable of std::string or const char*).
template <class Items>
PyObject* frozenset_of(const Items& items) {
  // PySet_Add may fill a frozenset only while it is new and nothing else refers to it, so the set
  // is completed before it is released to the caller.
  Ref set = Ref::steal(PyFrozenSet_New(nullptr));
  if (!set) return nullptr;
  for (const auto& item : items) {
    const Ref s = Ref::steal(str(std::string(item)));
    if (!s || PySet_Add(set.get(), s.get()) < 0) return nullptr;
  }
  return set.release();
}

// Tests one bit per kind, so a set with the string and number bits gives "string", "number", and
// an empty set gives an empty list. The pointers are to literals and outlive the call.
std::vector<const char*> kind_list(KindSet kinds) {
  static constexpr std::pair<ValueKind, const char*> kNames[] = {{ValueKind::String, "string"},
                                                                 {ValueKind::Number, "number"},
                                                                 {ValueKind::DateTime, "datetime"},
                                                                 {ValueKind::Duration, "duration"},
                                                                 {ValueKind::Reference, "reference"}};
  std::vector<const char*> out;
  for (const auto& [k, name] : kNames)
    if ((kinds & static_cast<KindSet>(k)) != 0) out.push_back(name);
  return out;
}

// Sets the items of a struct sequence, each a new reference or nullptr.
bool set_items(PyObject* item, std::initializer_list<PyObject*> values) noexcept {
  // The loop goes on after a failed value, since the later ones are already made and would leak if
  // the item did not take them. On false the caller drops the item, which frees whatever it took.
  Py_ssize_t i = 0;
  bool ok = true;
  for (PyObject* v : values) {  // SetItem steals each reference, a failed one (nullptr) included
    ok = ok && v != nullptr;
    PyStructSequence_SetItem(item, i++, v);
  }
  return ok;
}

// ---------------------------------------------------------------------------
// The table's check.

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Levenshtein distance with a single row: after pass i, row[j] is the distance between the first
  // i bytes of `a` and the first j of `b`. Before any pass, it is the j insertions that make b's
  // start from nothing. "SKU" against "skus" gives 1: case is ignored and one letter is added.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous pass's row[j - 1], which the current pass has overwritten by the time it
    // is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which bytes of non-ASCII text can be where char is signed.
      const char x = static_cast<char>(std::tolower(static_cast<unsigned char>(a[i - 1])));
      const char y = static_cast<char>(std::tolower(static_cast<unsigned char>(b[j - 1])));
      // The cheapest of dropping a byte of `a`, adding one of `b`, or pairing the two, which is
      // free when they match.
      const std::size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x == y ? 0 : 1)});
      diagonal = row[j];
      row[j] = next;
    }
  }
  return row[b.size()];
}

// "; the closest columns are 'sku', 'skus'", or the table's columns when none is close.
std::string closest_columns(const std::string& name, const std::vector<std::string>& columns) {
  std::vector<std::pair<std::size_t, std::string>> near;
  // Longer names may differ more: a name of 3 bytes allows 2 edits (3 / 3 = 1, raised to 2), one
  // of 12 allows 4.
  const std::size_t limit = std::max<std::size_t>(2, name.size() / 3);
  for (const std::string& c : columns) {
    const std::size_t d = edit_distance(name, c);
    if (d <= limit) near.emplace_back(d, c);
  }
  // Stable, so columns at equal distance stay in the table's order; the nearest three are then
  // kept.
  std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (near.size() > 3) near.resize(3);
  std::string s;
  for (const auto& [d, c] : near) s += (s.empty() ? "" : ", ") + ("'" + c + "'");
  if (!s.empty()) return "; the closest columns are " + s;
  // Nothing was close: the first 20 columns at most are listed, which bounds the message for a
  // wide table.
  for (std::size_t i = 0; i < columns.size() && i < 20; ++i) s += (s.empty() ? "" : ", ") + ("'" + columns[i] + "'");
  return "; the table's columns are " + (s.empty() ? std::string("none") : s);
}

}  // namespace

ProgramInputs inputs_of(ProcedureIndex index, const Procedure<VaskelPyTypes>& procedure) {
  namespace pk = procedure_kind;
  // Alternatives with a `branches` or `table` member are recognised by that member, not by name. A
  // new kind of procedure that reads inputs in another way must be added here, or its reads would
  // be missing from the program's inputs.
  const bool reads = std::visit(
      [](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        return std::is_same_v<A, pk::GetAttribute> || std::is_same_v<A, pk::GetVariable> ||
               std::is_same_v<A, pk::Formula> || requires { a.branches; } || requires { a.table; };
      },
      procedure.alt);
  if (!reads) return {};  // most procedures read nothing
  // The reads a program is mostly built of, without an analysis.
  if (const auto* a = std::get_if<pk::GetAttribute>(&procedure.alt))
    return {{{a->name, static_cast<KindSet>(ValueKind::Number)}}, {}, 0};
  // A variable has no kinds, only its name; the attribute above is recorded as compared with
  // numbers. Both shortcuts have to agree with what the analysis would record, as the cache merges
  // either result.
  if (const auto* v = std::get_if<pk::GetVariable>(&procedure.alt)) return {{}, {v->name}, 0};
  Analysis analysis(&value_kind, false);
  analysis.add(index, procedure);
  return std::move(analysis).take_inputs();
}

ProgramInputs inputs_of_matrix(ProcedureIndex index, const MatrixTable<VaskelPyTypes>& rows) {
  Analysis analysis(&value_kind, false);
  analysis.add_matrix(index, rows);
  return std::move(analysis).take_inputs();
}

std::shared_ptr<const ProgramInputs> program_inputs(const ProgramRecord& program) {
  // The log's count is the cache's key, so the analysis runs only when no inputs are kept for that
  // count. It runs under the cache's mutex, and must not ask the same cache again. The shared
  // pointer returned stays valid and unchanged if a procedure is added later, because the cache
  // then copies inputs that someone still holds.
  return program.inputs.get(program.log.count, [&] { return std::move(analyse(program, false)).take_inputs(); });
}

namespace {

PyObject* inputs_to_python(const ProgramInputs& inputs) {
  PyTypeObject* type = inputs_type();
  if (type == nullptr) return nullptr;
  Ref attributes = Ref::steal(PyDict_New());
  if (!attributes) return nullptr;
  for (const auto& [name, kinds] : inputs.attributes) {
    const Ref set = Ref::steal(frozenset_of(kind_list(kinds)));
    // The dictionary takes its own reference to the set, and `set` gives up its own at the end of
    // each pass.
    if (!set || PyDict_SetItemString(attributes.get(), name.c_str(), set.get()) < 0) return nullptr;
  }
  std::vector<const char*> fields;
  if ((inputs.fields & kFieldDate) != 0) fields.push_back("date");
  if ((inputs.fields & kFieldStartDate) != 0) fields.push_back("start_date");
  if ((inputs.fields & kFieldQuantity) != 0) fields.push_back("quantity");
  Ref item = Ref::steal(PyStructSequence_New(type));
  if (!item) return nullptr;
  // The mapping proxy makes the attributes read-only to Python, and keeps the dictionary alive
  // once the local reference is gone.
  if (!set_items(item.get(),
                 {PyDictProxy_New(attributes.get()), frozenset_of(inputs.variables), frozenset_of(fields)}))
    return nullptr;
  return item.release();
}

PyObject* check_program(const ProgramRecord& program) {
  PyTypeObject* type = finding_type();
  if (type == nullptr) return nullptr;
  // Analysed afresh at each call: unlike the inputs, findings are not cached.
  const std::vector<ProgramFinding> findings = analyse(program, true).findings(program.procedure_index);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(findings.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const ProgramFinding& f = findings[i];
    Ref item = Ref::steal(PyStructSequence_New(type));
    if (!item) return nullptr;
    // An empty name means that the finding concerns no particular name, and is shown as None.
    if (!set_items(item.get(), {PyUnicode_FromString(finding_kind_name(f.kind)),
                                PyLong_FromUnsignedLongLong(f.procedure),
                                f.name.empty() ? Py_NewRef(Py_None) : str(f.name), str(f.reason)}))
      return nullptr;
    // Takes over the item's reference, hence the release. If a later item fails, the slots still
    // empty do no harm when the list is freed.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list.release();
}

}  // namespace

PyObject* program_inputs_method(PyObject* self, PyObject*) noexcept {
  return guard([&]() -> PyObject* {
    auto* program = as_instance<ProgramRecord>(self);
    SharedHold hold;
    // program_inputs requires that its caller hold the program, so the hold comes first and lasts
    // until the Python objects are built.
    if (!hold.acquire(program->borrow)) return nullptr;
    return inputs_to_python(*program_inputs(program->record));
  });
}

PyObject* program_check_method(PyObject* self, PyObject*) noexcept {
  return guard([&]() -> PyObject* {
    auto* program = as_instance<ProgramRecord>(self);
    SharedHold hold;
    if (!hold.acquire(program->borrow)) return nullptr;
    return check_program(program->record);
  });
}

bool to_input_check(PyObject* o, InputCheck& out) noexcept {
  // A null pointer stands for an argument not given. None is an object, and ends in the TypeError
  // below.
  if (o == nullptr) {
    out = InputCheck::Warn;
    return true;
  }
  if (PyUnicode_Check(o)) {
    const char* s = PyUnicode_AsUTF8(o);
    if (s == nullptr) return false;
    for (const auto& [name, value] : {std::pair{"warn", InputCheck::Warn}, std::pair{"raise", InputCheck::Raise},
                                      std::pair{"ignore", InputCheck::Ignore}}) {
      if (std::strcmp(s, name) == 0) {
        out = value;
        return true;
      }
    }
  }
  // A str that is none of the three words, "Warn" for one, is a wrong value; anything else is a
  // wrong type.
  PyErr_Format(PyUnicode_Check(o) ? PyExc_ValueError : PyExc_TypeError,
               "check must be 'warn', 'raise' or 'ignore', not %R", o);
  return false;
}

std::vector<std::string> table_problems(const ProgramInputs& inputs, const TableReader& reader) {
  std::vector<std::string> problems;
  const std::vector<TableReader::ColumnInfo> columns = reader.attribute_columns();
  for (const auto& [name, kinds] : inputs.attributes) {
    const auto it = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.attribute == name; });
    if (it == columns.end()) {
      const std::vector<std::string> names = reader.column_names();
      // The table may have a column of this name that is not mapped to an attribute. Saying so
      // helps more than a list of similar names.
      const bool unmapped = std::find(names.begin(), names.end(), name) != names.end();
      problems.push_back("the program reads the attribute '" + name +
                         "', which no column provides: every row lacks it" +
                         (unmapped ? "; the table has a column '" + name + "', which attrs leaves out"
                                   : closest_columns(name, names)));
      continue;
    }
    // One shared kind is enough for a row to match, so a column of strings and numbers passes
    // against a program that compares with strings. An empty set on either side leaves nothing to
    // contradict, and no problem is reported.
    if (kinds == 0 || it->kinds == 0 || (kinds & it->kinds) != 0) continue;
    const std::string column = it->column == name ? "'" + name + "'" : "'" + it->column + "' (attribute '" + name + "')";
    problems.push_back("column " + column + " holds " + kind_names(it->kinds) + " values (" + it->type +
                       "), but the program compares the attribute '" + name + "' with " + kind_names(kinds) +
                       " values only: no row can match");
  }
  return problems;
}

std::string quantity_problem(const std::string& column, std::int64_t n) {
  // For column "qty" and n = 1 the text begins "column 'qty': 1 row has no number for a quantity".
  return (column.empty() ? std::string("the quantity") : "column '" + column + "'") + ": " + std::to_string(n) +
         (n == 1 ? " row has" : " rows have") +
         " no number for a quantity (NaN, or null, which pandas makes of NaN): no quantity test holds for them, "
         "as for a UnitaryDemand of quantity NaN";
}

bool report_problems(const std::vector<std::string>& problems, InputCheck check) noexcept {
  if (problems.empty() || check == InputCheck::Ignore) return true;
  if (check == InputCheck::Raise) {
    // All problems go into a single exception, one per line, so that the user sees them together.
    std::string text = problems[0];
    for (std::size_t i = 1; i < problems.size(); ++i) text += "\n" + problems[i];
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return false;
  }
  PyObject* warning = input_warning();
  if (warning == nullptr) return false;
  // Each problem is a warning of its own. PyErr_WarnEx answers below zero when a filter turns the
  // warning into an exception; the remaining problems are then not reported and the call fails
  // with that exception.
  for (const std::string& p : problems)
    if (PyErr_WarnEx(warning, p.c_str(), 1) < 0) return false;
  return true;
}

bool add_input_classes(PyObject* classes) noexcept {
  const std::pair<const char*, PyObject*> entries[] = {
      {"ProgramInputs", reinterpret_cast<PyObject*>(inputs_type())},
      {"ProgramFinding", reinterpret_cast<PyObject*>(finding_type())},
      {"InputWarning", input_warning()},
  };
  // The dictionary adds its own references, so those held by the statics stay good. A failure
  // stops at once, leaving the entries already added.
  for (const auto& [name, type] : entries)
    if (type == nullptr || PyDict_SetItemString(classes, name, type) < 0) return false;
  return true;
}

}  // namespace vaskel::ext
