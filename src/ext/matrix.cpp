// The classes MatrixRow and MatrixProcedure.
//
// Every method binds, holds its instance exclusively, converts all its
// arguments and only then appends, so a call that fails changes nothing.
// add_row copies the row's lists while it holds the row shared, before it
// converts `code`: Python code run by that conversion may change the row
// again, and must not reach the copy.
#include "ext/matrix.hpp"

#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/formulae/ast.hpp"
#include "core/matrix_check.hpp"
#include "core/procedures.hpp"
#include "core/serialize.hpp"
#include "ext/binding.hpp"
#include "ext/classes.hpp"
#include "ext/types.hpp"

namespace vaskel::ext {

MatrixTable<VaskelPyTypes> matrix_rows(const MatrixProcedureRecord& matrix) { return matrix.table; }

namespace {

using Row = Instance<MatrixRowRecord>;
using Matrix = Instance<MatrixProcedureRecord>;

#define VASKEL_METHOD(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept

// Binds, holds the row exclusively, then runs body(record, bound args), which
// converts the arguments and appends one entry.
template <std::size_t N, class Body>
PyObject* row_call(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, Body&& body) noexcept {
  return guard([&]() -> PyObject* {
    PyObject* a[N];
    if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
    Row* row = as_instance<MatrixRowRecord>(self);
    ExclusiveHold hold;
    if (!hold.acquire(row->borrow)) return nullptr;
    if (!body(row->record, a)) return nullptr;
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------------------
// MatrixRow

constexpr Param kRangeParams[] = {{"start"}, {"end"}};
constexpr Param kDateParams[] = {{"date"}};
constexpr Param kQuantityRangeParams[] = {{"min"}, {"max"}};
constexpr Param kQuantityParams[] = {{"quantity"}};
constexpr Param kAttrRangeParams[] = {{"attr"}, {"lower"}, {"upper"}};
constexpr Param kAttrParams[] = {{"attr"}, {"value"}};
constexpr Param kBindingParams[] = {{"variable"}, {"value"}};

// The four date conditions differ only in the engine condition they build.
template <PyMatrixCondition (*Make)(BareDateTime, BareDateTime)>
bool add_date_range(MatrixRowRecord& r, PyObject** a) {
  BareDateTime start, end;
  if (!arg("start", to_bare_datetime(a[0], start)) || !arg("end", to_bare_datetime(a[1], end))) return false;
  r.conditions.push_back(Make(start, end));
  return true;
}

template <PyMatrixCondition (*Make)(BareDateTime)>
bool add_date(MatrixRowRecord& r, PyObject** a) {
  BareDateTime date;
  if (!arg("date", to_bare_datetime(a[0], date))) return false;
  r.conditions.push_back(Make(date));
  return true;
}

constexpr Signature kDemandDateRangeSig{"MatrixRow.add_condition_demand_date_in_range", kRangeParams};
VASKEL_METHOD(add_condition_demand_date_in_range) {
  return row_call<2>(kDemandDateRangeSig, self, args, nargs, kwnames, add_date_range<&PyMatrixCondition::DemandDateInRange>);
}

constexpr Signature kDemandDateSig{"MatrixRow.add_condition_demand_date_is", kDateParams};
VASKEL_METHOD(add_condition_demand_date_is) {
  return row_call<1>(kDemandDateSig, self, args, nargs, kwnames, add_date<&PyMatrixCondition::DemandDateIs>);
}

constexpr Signature kStartDateRangeSig{"MatrixRow.add_condition_start_date_in_range", kRangeParams};
VASKEL_METHOD(add_condition_start_date_in_range) {
  return row_call<2>(kStartDateRangeSig, self, args, nargs, kwnames,
                     add_date_range<&PyMatrixCondition::ExecutionDateInRange>);
}

constexpr Signature kStartDateSig{"MatrixRow.add_condition_start_date_is", kDateParams};
VASKEL_METHOD(add_condition_start_date_is) {
  return row_call<1>(kStartDateSig, self, args, nargs, kwnames, add_date<&PyMatrixCondition::ExecutionDateIs>);
}

constexpr Signature kQuantityRangeSig{"MatrixRow.add_condition_quantity_in_range", kQuantityRangeParams};
VASKEL_METHOD(add_condition_quantity_in_range) {
  return row_call<2>(kQuantityRangeSig, self, args, nargs, kwnames, [](MatrixRowRecord& r, PyObject** a) {
    double minimum, maximum;
    if (!arg("min", to_float(a[0], minimum)) || !arg("max", to_float(a[1], maximum))) return false;
    r.conditions.push_back(PyMatrixCondition::QuantityInRange(minimum, maximum));
    return true;
  });
}

constexpr Signature kQuantitySig{"MatrixRow.add_condition_quantity_is", kQuantityParams};
VASKEL_METHOD(add_condition_quantity_is) {
  return row_call<1>(kQuantitySig, self, args, nargs, kwnames, [](MatrixRowRecord& r, PyObject** a) {
    double quantity;
    if (!arg("quantity", to_float(a[0], quantity))) return false;
    r.conditions.push_back(PyMatrixCondition::QuantityIs(quantity));
    return true;
  });
}

constexpr Signature kAttrRangeSig{"MatrixRow.add_condition_attr_in_range", kAttrRangeParams};
VASKEL_METHOD(add_condition_attr_in_range) {
  return row_call<3>(kAttrRangeSig, self, args, nargs, kwnames, [](MatrixRowRecord& r, PyObject** a) {
    std::string attr;
    TypedValue lower, upper;
    if (!arg("attr", to_string(a[0], attr)) || !arg("lower", to_typed_value(a[1], lower)) ||
        !arg("upper", to_typed_value(a[2], upper)))
      return false;
    r.conditions.push_back(PyMatrixCondition::AttributeInRange(std::move(attr), std::move(lower), std::move(upper)));
    return true;
  });
}

constexpr Signature kAttrSig{"MatrixRow.add_condition_attr_is", kAttrParams};
VASKEL_METHOD(add_condition_attr_is) {
  return row_call<2>(kAttrSig, self, args, nargs, kwnames, [](MatrixRowRecord& r, PyObject** a) {
    std::string attr;
    TypedValue value;
    if (!arg("attr", to_string(a[0], attr)) || !arg("value", to_typed_value(a[1], value))) return false;
    r.conditions.push_back(PyMatrixCondition::AttributeIs(std::move(attr), std::move(value)));
    return true;
  });
}

// A (variable, value) pair for add_variable and add_default.
template <std::vector<std::pair<std::string, double>> MatrixRowRecord::*List>
bool add_binding(MatrixRowRecord& r, PyObject** a) {
  std::string variable;
  double value;
  if (!arg("variable", to_string(a[0], variable)) || !arg("value", to_float(a[1], value))) return false;
  (r.*List).emplace_back(std::move(variable), value);
  return true;
}

constexpr Signature kVariableSig{"MatrixRow.add_variable", kBindingParams};
VASKEL_METHOD(add_variable) {
  return row_call<2>(kVariableSig, self, args, nargs, kwnames, add_binding<&MatrixRowRecord::variables>);
}

constexpr Signature kDefaultSig{"MatrixRow.add_default", kBindingParams};
VASKEL_METHOD(add_default) {
  return row_call<2>(kDefaultSig, self, args, nargs, kwnames, add_binding<&MatrixRowRecord::defaults>);
}

constexpr Signature kRowNewSig{"MatrixRow.__new__", {}};
PyObject* row_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&]() -> PyObject* {
    PyObject* none[1];
    if (!bind(kRowNewSig, args, kwargs, none)) return nullptr;
    return new_instance<MatrixRowRecord>(type);
  });
}

// ---------------------------------------------------------------------------
// Pickling and copying, for both classes. They pickle as (class, (), bytes),
// the bytes in the form of core/serialize.hpp; __setstate__ replaces the
// contents with what the bytes hold, or raises ValueError and changes nothing.

// `o` as contiguous bytes for read(span), which runs no Python code.
template <class Read>
bool read_buffer(PyObject* o, Read&& read) {
  if (!PyObject_CheckBuffer(o)) return arg("state", expected("a bytes-like object", o));
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) return false;
  bool ok;
  try {
    ok = read(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(view.buf),
                                            static_cast<std::size_t>(view.len)));
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
  return ok;
}

template <class Record>
PyObject* reduce_with(PyObject* self, std::string (*encode)(const Record&)) noexcept {
  return guard([&]() -> PyObject* {
    auto* inst = as_instance<Record>(self);
    SharedHold hold;
    if (!hold.acquire(inst->borrow)) return nullptr;
    const std::string bytes = encode(inst->record);
    const Ref state = Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!state) return nullptr;
    return Py_BuildValue("(O()O)", reinterpret_cast<PyObject*>(Py_TYPE(self)), state.get());
  });
}

// Decodes `state` into a new record (decode answers it, or the reason it
// cannot), then moves it in under an exclusive hold.
template <class Record, class Decoded>
PyObject* setstate_with(PyObject* self, PyObject* state, const char* what,
                        std::variant<Decoded, std::string> (*decode)(std::span<const std::uint8_t>),
                        Record (*to_record)(Decoded&&)) noexcept {
  return guard([&]() -> PyObject* {
    auto* inst = as_instance<Record>(self);
    ExclusiveHold hold;
    if (!hold.acquire(inst->borrow)) return nullptr;
    Record record;
    const bool ok = read_buffer(state, [&](std::span<const std::uint8_t> data) {
      auto decoded = decode(data);
      if (auto* error = std::get_if<std::string>(&decoded)) {
        PyErr_Format(PyExc_ValueError, "Cannot load the %s: %s", what, error->c_str());
        return false;
      }
      record = to_record(std::move(*std::get_if<Decoded>(&decoded)));
      return true;
    });
    if (!ok) return nullptr;
    inst->record = std::move(record);
    Py_RETURN_NONE;
  });
}

template <class Record>
PyObject* copy_record(PyObject* self, PyObject* /*unused*/) noexcept {
  return guard([&]() -> PyObject* {
    auto* inst = as_instance<Record>(self);
    SharedHold hold;
    if (!hold.acquire(inst->borrow)) return nullptr;
    return new_instance<Record>(Py_TYPE(self), inst->record);
  });
}

std::string encode_matrix(const MatrixProcedureRecord& r) { return serial::matrix_to_bytes(r.rows); }
MatrixProcedureRecord matrix_record(std::vector<PyMatrixRow>&& rows) { return MatrixProcedureRecord{std::move(rows)}; }

std::string encode_row(const MatrixRowRecord& r) {
  return serial::matrix_row_to_bytes({r.conditions, r.variables, r.defaults});
}
MatrixRowRecord row_record(serial::RowParts&& parts) {
  return MatrixRowRecord{std::move(parts.conditions), std::move(parts.variables), std::move(parts.defaults)};
}

PyObject* matrix_reduce(PyObject* self, PyObject*) noexcept {
  return reduce_with<MatrixProcedureRecord>(self, &encode_matrix);
}
PyObject* matrix_setstate(PyObject* self, PyObject* state) noexcept {
  return setstate_with<MatrixProcedureRecord, std::vector<PyMatrixRow>>(self, state, "matrix",
                                                                        &serial::matrix_from_bytes, &matrix_record);
}
PyObject* row_reduce(PyObject* self, PyObject*) noexcept { return reduce_with<MatrixRowRecord>(self, &encode_row); }
PyObject* row_setstate(PyObject* self, PyObject* state) noexcept {
  return setstate_with<MatrixRowRecord, serial::RowParts>(self, state, "matrix row", &serial::matrix_row_from_bytes,
                                                          &row_record);
}
PyObject* deepcopy_matrix(PyObject* self, PyObject*) noexcept {
  return copy_record<MatrixProcedureRecord>(self, nullptr);
}
PyObject* deepcopy_row(PyObject* self, PyObject*) noexcept { return copy_record<MatrixRowRecord>(self, nullptr); }

#define VASKEL_PICKLING_METHODS(reduce, setstate, copy, deepcopy)                                              \
  noargs_method("__reduce__", reduce, "__reduce__($self, /)\n--\n\nPickle support."),                          \
      {"__setstate__", setstate, METH_O, "__setstate__($self, state, /)\n--\n\nPickle support."},              \
      noargs_method("__copy__", copy, "__copy__($self, /)\n--\n\nA copy that shares nothing with this one."), \
      {"__deepcopy__", deepcopy, METH_O, "__deepcopy__($self, memo, /)\n--\n\nThe same as __copy__."},

PyMethodDef kRowMethods[] = {
    fastcall_method("add_condition_demand_date_in_range", add_condition_demand_date_in_range,
                    "add_condition_demand_date_in_range($self, start, end)\n--\n\n"
                    "Add a condition checking the demand's date is in the range `start`,\n"
                    "`end` (excluding `end`)."),
    fastcall_method("add_condition_demand_date_is", add_condition_demand_date_is,
                    "add_condition_demand_date_is($self, date)\n--\n\n"
                    "Add a condition checking the demand's date is exactly a given value."),
    fastcall_method("add_condition_start_date_in_range", add_condition_start_date_in_range,
                    "add_condition_start_date_in_range($self, start, end)\n--\n\n"
                    "Add a condition checking the commodities's date are all in the range\n"
                    "`start`, `end` (excluding `end`)."),
    fastcall_method("add_condition_start_date_is", add_condition_start_date_is,
                    "add_condition_start_date_is($self, date)\n--\n\n"
                    "Add a condition checking the commodities's date are all the given\n"
                    "value."),
    fastcall_method("add_condition_quantity_in_range", add_condition_quantity_in_range,
                    "add_condition_quantity_in_range($self, min, max)\n--\n\n"
                    "Add a condition checking the requests' quantities are all in the range\n"
                    "`start`, `end` (excluding `end`)."),
    fastcall_method("add_condition_quantity_is", add_condition_quantity_is,
                    "add_condition_quantity_is($self, quantity)\n--\n\n"
                    "Add a condition checking the requests' quantities are all the given\n"
                    "value."),
    fastcall_method("add_condition_attr_in_range", add_condition_attr_in_range,
                    "add_condition_attr_in_range($self, attr, lower, upper)\n--\n\n"
                    "Add a condition checking that the attribute named `attr` has a value\n"
                    "in the range `start`, `end` (excluded) for all the commodities in the\n"
                    "demand."),
    fastcall_method("add_condition_attr_is", add_condition_attr_is,
                    "add_condition_attr_is($self, attr, value)\n--\n\n"
                    "Add a condition checking that the attribute named `attr` has the given\n"
                    "value for all the commodities in the demand."),
    fastcall_method("add_variable", add_variable,
                    "add_variable($self, variable, value)\n--\n\n"
                    "Set the value of the given variable.  This overrides the value of the\n"
                    "variable.  The scope of this binding is just the row."),
    fastcall_method("add_default", add_default,
                    "add_default($self, variable, value)\n--\n\n"
                    "Set the default value of the given variable.  This doesn't overrides\n"
                    "the value of the variable, only sets the default. The scope of this\n"
                    "default is just the row."),
    VASKEL_PICKLING_METHODS(row_reduce, row_setstate, copy_record<MatrixRowRecord>, deepcopy_row)
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// MatrixProcedure

[[gnu::cold, gnu::noinline]] void raise_value_error(std::string_view text) noexcept {
  const Ref message = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
}

// `code` as a row result: text is always a formula (even "2.5"); anything
// else goes through Python's float conversion.
bool to_row_result(PyObject* code, std::variant<formulae::Formula, double>& out) {
  if (PyUnicode_Check(code)) {
    std::string_view text;
    if (!to_string_view(code, text)) return false;
    formulae::FormulaOrError parsed = formulae::Formula::from_code(text);
    if (auto* error = std::get_if<std::string>(&parsed)) {
      raise_value_error(*error);
      return false;
    }
    formulae::Formula& formula = *std::get_if<formulae::Formula>(&parsed);
    // A row has no sub-procedure list for #N to refer to.
    if (const std::uint64_t step = formula.max_substep_index(); step != 0) {
      PyErr_Format(PyExc_ValueError, "Unexpected sub-procedures in Matrix result specification, found %llu",
                   static_cast<unsigned long long>(step));
      return false;
    }
    out = std::move(formula);
    return true;
  }
  double value;
  if (!arg("code", to_float(code, value))) return false;
  out = value;
  return true;
}

constexpr Param kAddRowParams[] = {{"row"}, {"code"}};
constexpr Signature kAddRowSig{"MatrixProcedure.add_row", kAddRowParams};

VASKEL_METHOD(add_row) {
  return guard([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind(kAddRowSig, args, nargs, kwnames, a)) return nullptr;
    Matrix* matrix = as_instance<MatrixProcedureRecord>(self);
    ExclusiveHold hold;
    if (!hold.acquire(matrix->borrow)) return nullptr;

    PyTypeObject* row_type = class_type(ClassId::MatrixRow);
    if (row_type == nullptr) {
      PyErr_SetString(PyExc_SystemError, "MatrixRow is not initialised");
      return nullptr;
    }
    Row* row;
    if (!arg("row", to_instance(a[0], row_type, row))) return nullptr;
    MatrixRowRecord copy;
    {
      SharedHold row_hold;
      if (!row_hold.acquire(row->borrow)) return nullptr;
      copy = row->record;
    }

    std::variant<formulae::Formula, double> result;
    if (!to_row_result(a[1], result)) return nullptr;
    matrix->record.table.add_row(copy.conditions, copy.variables, copy.defaults, std::move(result));
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------------------
// MatrixProcedure.check

// The class of a finding: a named tuple (kind, row, by, reason), created on
// first use and kept for the life of the process.
PyTypeObject* finding_type() noexcept {
  static PyTypeObject* type = [] {
    static PyStructSequence_Field fields[] = {
        {"kind", "'never-matches' or 'shadowed'"},
        {"row", "the row's position, from 0"},
        {"by", "the earlier row that shadows it, or None"},
        {"reason", "one sentence naming the conditions at fault"},
        {nullptr, nullptr},
    };
    static PyStructSequence_Desc desc = {
        "vaskel.MatrixFinding",
        "MatrixFinding(kind, row, by, reason)\n--\n\n"
        "A row of a matrix that can never be chosen, as MatrixProcedure.check()\n"
        "finds it.",
        fields, 4};
    return PyStructSequence_NewType(&desc);
  }();
  if (type == nullptr && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "MatrixFinding could not be created");
  return type;
}

PyObject* finding_to_python(PyTypeObject* type, const MatrixFinding& f) {
  Ref item = Ref::steal(PyStructSequence_New(type));
  if (!item) return nullptr;
  PyObject* kind = PyUnicode_FromString(f.kind == MatrixFinding::Kind::NeverMatches ? "never-matches" : "shadowed");
  PyObject* row = PyLong_FromSize_t(f.row);
  PyObject* by = f.by ? PyLong_FromSize_t(*f.by) : Py_NewRef(Py_None);
  PyObject* reason = PyUnicode_FromStringAndSize(f.reason.data(), static_cast<Py_ssize_t>(f.reason.size()));
  // SetItem steals each reference, a failed one (nullptr) included.
  PyStructSequence_SetItem(item.get(), 0, kind);
  PyStructSequence_SetItem(item.get(), 1, row);
  PyStructSequence_SetItem(item.get(), 2, by);
  PyStructSequence_SetItem(item.get(), 3, reason);
  if (kind == nullptr || row == nullptr || by == nullptr || reason == nullptr) return nullptr;
  return item.release();
}

PyObject* check(PyObject* self, PyObject*) noexcept {
  return guard([&]() -> PyObject* {
    Matrix* matrix = as_instance<MatrixProcedureRecord>(self);
    SharedHold hold;
    if (!hold.acquire(matrix->borrow)) return nullptr;
    PyTypeObject* type = finding_type();
    if (type == nullptr) return nullptr;
    const std::vector<MatrixFinding> findings = check_matrix(matrix->record.table);
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(findings.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < findings.size(); ++i) {
      PyObject* item = finding_to_python(type, findings[i]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

constexpr Signature kMatrixNewSig{"MatrixProcedure.__new__", {}};
PyObject* matrix_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&]() -> PyObject* {
    PyObject* none[1];
    if (!bind(kMatrixNewSig, args, kwargs, none)) return nullptr;
    return new_instance<MatrixProcedureRecord>(type);
  });
}

PyMethodDef kMatrixMethods[] = {
    // Kept to the letter: "self", not "$self", so Python's signature of the
    // bound method lists self as a parameter, which the binding does not take.
    fastcall_method("add_row", add_row,
                    "add_row(self, row, code)\n--\n\n"
                    "Add a row to the matrix.\n\n"
                    ":param row: The conditions, variables and defaults in a row\n"
                    ":type row: `MatrixRow`:class:\n\n"
                    ":param code: The result or formula code.  If `code` is a string, it\n"
                    "             will be regarded as a formula.  If it is a number, then\n"
                    "             it's a direct result.\n"
                    ":type code: int | float | str"),
    VASKEL_PICKLING_METHODS(matrix_reduce, matrix_setstate, copy_record<MatrixProcedureRecord>, deepcopy_matrix)
    noargs_method("check", check,
                  "check($self, /)\n--\n\n"
                  "The rows that can never be chosen, as a list of MatrixFinding.\n\n"
                  "A row never matches when its conditions cannot all hold (an empty or\n"
                  "inverted range, a NaN bound, conflicting equalities on one field); it\n"
                  "is shadowed when one earlier row holds for every demand it holds for.\n"
                  "Each finding is true of every demand; a dead row may go unreported."),
    {nullptr, nullptr, 0, nullptr},
};

#undef VASKEL_PICKLING_METHODS

}  // namespace

PyTypeObject* create_matrix_procedure_type() {
  return create_instance_type<MatrixProcedureRecord>(
      "MatrixProcedure", "()",
      "A procedure which computes prices based on a matrix.\n\n"
      "Each row has many conditions, variables, defaults and a result.  All the\n"
      "conditions must match in order to get the result.  The first row for which\n"
      "the demand matches all conditions returns.\n\n"
      "If no row matches, signal a backtrack or return Undefined.\n",
      {
          {Py_tp_new, slot(&matrix_new)},
          {Py_tp_methods, kMatrixMethods},
      });
}

PyTypeObject* create_matrix_row_type() {
  return create_instance_type<MatrixRowRecord>("MatrixRow", "()", "The row of conditions, variables and defaults.\n",
                                               {
                                                   {Py_tp_new, slot(&row_new)},
                                                   {Py_tp_methods, kRowMethods},
                                               });
}

}  // namespace vaskel::ext
