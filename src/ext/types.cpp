// Python objects to typed values and back, and the ExternalObject class.
//
// Conversions test exact built-in types first (float, str, int, tuple), which
// covers nearly every attribute, and fall back to the subclass checks in the
// documented order. An object cannot be an instance of two of the accepted
// types at once (their layouts conflict), so the fast paths never change
// which kind a value gets.
#include "ext/types.hpp"

#include <datetime.h>

#include <climits>
#include <optional>
#include <string>
#include <utility>

#include "core/reference_string.hpp"
#include "ext/classes.hpp"

namespace vaskel::ext {
namespace {

// ---------------------------------------------------------------------------
// The datetime C API: its capsule is imported once, on first use (each
// translation unit has its own PyDateTimeAPI, and only this one uses it).

bool datetime_api() noexcept {
  if (PyDateTimeAPI == nullptr) {
    PyDateTimeAPI = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  }
  return PyDateTimeAPI != nullptr;
}

// The datetime field macros are C casts; they are read through these
// functions only, so that the warning is silenced in one place.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
DateTimeFields datetime_fields(PyObject* o) noexcept {
  return {PyDateTime_GET_YEAR(o),      PyDateTime_GET_MONTH(o),       PyDateTime_GET_DAY(o),
          PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o),
          PyDateTime_DATE_GET_MICROSECOND(o)};
}
PyObject* datetime_tzinfo(PyObject* o) noexcept { return PyDateTime_DATE_GET_TZINFO(o); }
int datetime_fold(PyObject* o) noexcept { return PyDateTime_DATE_GET_FOLD(o); }
struct DeltaFields {
  int days, seconds, microseconds;
};
DeltaFields delta_fields(PyObject* o) noexcept {
  return {PyDateTime_DELTA_GET_DAYS(o), PyDateTime_DELTA_GET_SECONDS(o), PyDateTime_DELTA_GET_MICROSECONDS(o)};
}
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Messages

constexpr const char kTupleExpected[] = "Expected a tuple with exactly two items";

[[gnu::cold, gnu::noinline]] bool invalid_typed_value(PyObject* o) noexcept {
  const Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(o)));
  if (qualname && PyUnicode_Check(qualname.get())) {
    PyErr_Format(PyExc_TypeError, "Invalid type as typed value in programs '%U'", qualname.get());
  } else {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "Invalid type as typed value in programs ''");
  }
  return false;
}

[[gnu::cold, gnu::noinline]] bool timedelta_out_of_range() noexcept {
  PyErr_Format(PyExc_OverflowError,
               "timedelta out of range: its length in whole seconds must lie between %d and %d",
               INT_MIN, INT_MAX);
  return false;
}

[[gnu::cold, gnu::noinline]] PyObject* bad_reference_string(PyObject* ob) noexcept {
  // A str keeps its own text; anything else is shown as str() makes it.
  const Ref text = Ref::steal(PyUnicode_Check(ob) ? Py_NewRef(ob) : PyObject_Str(ob));
  if (!text) return nullptr;
  PyErr_Format(PyExc_ValueError, "Expected a string with the format `(name, id)`, got '%U'", text.get());
  return nullptr;
}

[[gnu::cold, gnu::noinline]] bool raise_value_error(const char* message) noexcept {
  PyErr_SetString(PyExc_ValueError, message);
  return false;
}

// ---------------------------------------------------------------------------
// Conversions

bool number_from_int(PyObject* o, TypedValue& out) noexcept {
  const double x = PyLong_AsDouble(o);  // Python's own nearest-double conversion
  if (x == -1.0 && PyErr_Occurred() != nullptr) return false;
  out = TypedValue::number(x);
  return true;
}

bool str_value(PyObject* o, TypedValue& out) {
  std::string_view text;
  if (!to_string_view(o, text)) return false;
  out = TypedValue::str(std::string(text));
  return true;
}

bool reference_from_tuple(PyObject* o, TypedValue& out) {
  ExternalObject r;
  if (!external_object_from_tuple(o, r)) return false;
  out = TypedValue::reference(std::move(r));
  return true;
}

// The checks in their documented order, for everything but the exact types.
[[gnu::noinline]] bool typed_value_slow(PyObject* o, TypedValue& out) {
  if (PyTuple_Check(o)) return reference_from_tuple(o, out);
  if (const ExternalObject* r = external_object_record(o)) {
    out = TypedValue::reference(*r);
    return true;
  }
  if (PyFloat_Check(o)) {
    out = TypedValue::number(PyFloat_AS_DOUBLE(o));
    return true;
  }
  if (PyLong_Check(o)) return number_from_int(o, out);
  if (!datetime_api()) return false;
  if (PyDelta_Check(o)) {
    BareTimeDelta d;
    if (!to_bare_timedelta(o, d)) return false;
    out = TypedValue::duration(d);
    return true;
  }
  if (PyDateTime_Check(o)) {
    BareDateTime t;
    if (!to_bare_datetime(o, t)) return false;
    out = TypedValue::datetime(t);
    return true;
  }
  if (PyUnicode_Check(o)) return str_value(o, out);
  return invalid_typed_value(o);
}

// A subclass may override tzinfo and fold, so they are read as attributes;
// a read or a comparison that fails counts as naive, fold 0.
[[gnu::noinline]] bool check_zone_and_fold_slow(PyObject* o) noexcept {
  const Ref tzinfo = Ref::steal(PyObject_GetAttrString(o, "tzinfo"));
  if (!tzinfo) {
    PyErr_Clear();
  } else if (tzinfo.get() != Py_None) {
    return raise_value_error("Cannot pass a tz-aware datetime");
  }
  const Ref fold = Ref::steal(PyObject_GetAttrString(o, "fold"));
  if (!fold) {
    PyErr_Clear();
    return true;
  }
  const Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return false;
  const int equal = PyObject_RichCompareBool(fold.get(), zero.get(), Py_EQ);
  if (equal < 0) {
    PyErr_Clear();
  } else if (equal == 0) {
    return raise_value_error("Cannot pass a folded datetime");
  }
  return true;
}

// ---------------------------------------------------------------------------
// The ExternalObject class

using ExternalInstance = Instance<ExternalObject>;

PyTypeObject* base_external_type() noexcept { return class_type(ClassId::ExternalObject); }

constexpr FixedSignature kNewSig{"ExternalObject.__new__", {{"name"}, {"id"}}};

PyObject* external_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&]() -> PyObject* {
    Args<2> a;
    if (!a.bind(kNewSig, args, kwargs)) return nullptr;
    ExternalObject r;
    if (!get<0>(a, to_string, r.name)) return nullptr;
    if (!get<1>(a, to_index, r.id)) return nullptr;
    return new_instance<ExternalObject>(type, std::move(r));
  });
}

PyObject* external_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  const ExternalObject* b = external_object_record(other);
  if (b == nullptr) Py_RETURN_NOTIMPLEMENTED;
  const ExternalObject& a = as_instance<ExternalObject>(self)->record;
  switch (op) {
    case Py_EQ: return PyBool_FromLong(a == *b ? 1 : 0);
    case Py_NE: return PyBool_FromLong(a == *b ? 0 : 1);
    case Py_LT: PyErr_SetString(PyExc_TypeError, "Invalid cmp operator Lt"); return nullptr;
    case Py_LE: PyErr_SetString(PyExc_TypeError, "Invalid cmp operator Le"); return nullptr;
    case Py_GT: PyErr_SetString(PyExc_TypeError, "Invalid cmp operator Gt"); return nullptr;
    case Py_GE: PyErr_SetString(PyExc_TypeError, "Invalid cmp operator Ge"); return nullptr;
    default: Py_RETURN_NOTIMPLEMENTED;
  }
}

// Pickled (and copied) as a call of ExternalObject with the name and id. An
// instance of a subclass is made again as Python makes its own objects again:
// by its class's __new__ (copyreg.__newobj__; __init__ is not called) with
// the name and id, or with what its __getnewargs__ answers when it has one;
// then its state (its __dict__ and slots, as __getstate__ answers them) is
// restored.
PyObject* external_reduce(PyObject* self, PyObject* /*unused*/) noexcept {
  return guard([&]() -> PyObject* {
    const ExternalObject& r = as_instance<ExternalObject>(self)->record;
    const Ref name = Ref::steal(PyUnicode_FromStringAndSize(r.name.data(), static_cast<Py_ssize_t>(r.name.size())));
    if (!name) return nullptr;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    const auto id = static_cast<unsigned long long>(r.id);
    if (Py_TYPE(self) == base_external_type()) return Py_BuildValue("(O(OK))", type, name.get(), id);
    const Ref copyreg = Ref::steal(PyImport_ImportModule("copyreg"));
    if (!copyreg) return nullptr;
    const Ref newobj = Ref::steal(PyObject_GetAttrString(copyreg.get(), "__newobj__"));
    if (!newobj) return nullptr;
    const Ref state = Ref::steal(PyObject_CallMethod(self, "__getstate__", nullptr));
    if (!state) return nullptr;
    Ref getnewargs = Ref::steal(PyObject_GetAttrString(self, "__getnewargs__"));
    if (!getnewargs) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      return Py_BuildValue("(O(OOK)O)", newobj.get(), type, name.get(), id, state.get());
    }
    const Ref newargs = Ref::steal(PyObject_CallNoArgs(getnewargs.get()));
    if (!newargs) return nullptr;
    if (!PyTuple_Check(newargs.get())) {
      PyErr_Format(PyExc_TypeError, "__getnewargs__ should return a tuple, not '%.200s'", Py_TYPE(newargs.get())->tp_name);
      return nullptr;
    }
    const Ref prefix = Ref::steal(PyTuple_Pack(1, type));
    if (!prefix) return nullptr;
    const Ref args = Ref::steal(PySequence_Concat(prefix.get(), newargs.get()));
    if (!args) return nullptr;
    return Py_BuildValue("(OOO)", newobj.get(), args.get(), state.get());
  });
}

// The class methods answer a plain ExternalObject, whatever class they are
// called through.
constexpr MethodRows<NoHold> class_method;

constexpr auto kExternalMethods = std::tuple{
    class_method("ExternalObject.from_tuple", {{"ob"}},
                 "($cls, ob)\n--\n\nCreate an external object from a tuple of `(name, id)`.",
                 [](PyObject* /*cls*/, const auto& a) -> PyObject* {
                   ExternalObject r;
                   if (!external_object_from_tuple(a[0], r)) return nullptr;
                   return to_python(r);
                 },
                 METH_CLASS),
    class_method("ExternalObject.from_reference_string", {{"ob"}},
                 "($cls, ob)\n--\n\nCreate an external object from a string with "
                 "format `(name, id)` -- the\nparenthesis are optional, but they MUST match if present.",
                 [](PyObject* /*cls*/, const auto& a) -> PyObject* {
                   PyObject* ob = a[0];
                   if (!PyUnicode_Check(ob)) return bad_reference_string(ob);
                   std::string_view text;
                   if (!to_string_view(ob, text)) return nullptr;
                   std::optional<ReferenceParts> parts = match_reference_string(text);
                   if (!parts) return bad_reference_string(ob);
                   return to_python(ExternalObject{std::move(parts->name), parts->id});
                 },
                 METH_CLASS),
    function_row("__reduce__", external_reduce, METH_NOARGS, "($self, /)\n--\n\nPickle support."),
};

}  // namespace

// ---------------------------------------------------------------------------
// Conversions from Python

bool to_typed_value(PyObject* o, TypedValue& out) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyFloat_Type) {
    out = TypedValue::number(PyFloat_AS_DOUBLE(o));
    return true;
  }
  if (t == &PyUnicode_Type) return str_value(o, out);
  if (t == &PyLong_Type) return number_from_int(o, out);
  if (t == &PyTuple_Type) return reference_from_tuple(o, out);
  return typed_value_slow(o, out);
}

bool missing_datetime(PyObject* o) noexcept {
  if (!datetime_api()) {
    PyErr_Clear();  // the conversion that follows raises it again
    return false;
  }
  if (!PyDateTime_Check(o) || PyDateTime_CheckExact(o)) return false;
  const Ref unequal = Ref::steal(PyObject_RichCompare(o, o, Py_NE));
  const int answer = unequal ? PyObject_IsTrue(unequal.get()) : -1;
  if (answer < 0) PyErr_Clear();  // a comparison that fails counts as equal
  return answer == 1;
}

bool to_bare_datetime(PyObject* o, BareDateTime& out) noexcept {
  if (!datetime_api()) return false;
  if (!PyDateTime_Check(o)) return expected("datetime.datetime", o);
  // The zone test comes first: a zone-aware, folded datetime is refused for its zone.
  if (PyDateTime_CheckExact(o)) {
    if (datetime_tzinfo(o) != Py_None) return raise_value_error("Cannot pass a tz-aware datetime");
    if (datetime_fold(o) != 0) return raise_value_error("Cannot pass a folded datetime");
  } else if (missing_datetime(o)) {
    // As a column's null date is refused.
    return raise_value_error("null where every row needs a date");
  } else if (!check_zone_and_fold_slow(o)) {
    return false;
  }
  out = BareDateTime::from_fields(datetime_fields(o));
  return true;
}

bool to_bare_timedelta(PyObject* o, BareTimeDelta& out) noexcept {
  if (!datetime_api()) return false;
  if (!PyDelta_Check(o)) return expected("datetime.timedelta", o);
  // Python normalises: days may be negative, 0 <= seconds < 86400, 0 <= microseconds < 10^6.
  const DeltaFields f = delta_fields(o);
  const std::int64_t seconds = static_cast<std::int64_t>(f.days) * 86'400 + f.seconds;
  if (seconds < INT_MIN || seconds > INT_MAX) return timedelta_out_of_range();
  out = BareTimeDelta::make(seconds, static_cast<std::int64_t>(f.microseconds) * 1000);
  return true;
}

bool external_object_from_tuple(PyObject* o, ExternalObject& out) {
  if (!PyTuple_Check(o)) {
    PyErr_SetString(PyExc_TypeError, kTupleExpected);
    return false;
  }
  if (PyTuple_GET_SIZE(o) != 2) return raise_value_error(kTupleExpected);
  return to_string(PyTuple_GET_ITEM(o, 0), out.name) && to_index(PyTuple_GET_ITEM(o, 1), out.id);
}

const ExternalObject* external_object_record(PyObject* o) noexcept {
  PyTypeObject* type = base_external_type();
  if (type == nullptr || !PyObject_TypeCheck(o, type)) return nullptr;
  return &as_instance<ExternalObject>(o)->record;
}

// ---------------------------------------------------------------------------
// Conversions to Python

PyObject* to_python(const TypedValue& v) {
  switch (v.kind()) {
    case TypedValue::Kind::Number: return PyFloat_FromDouble(v.as_number());
    case TypedValue::Kind::Str: {
      const std::string& s = v.as_str();
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    }
    case TypedValue::Kind::Duration: return to_python(v.as_duration());
    case TypedValue::Kind::DateTime: return to_python(v.as_datetime());
    case TypedValue::Kind::Reference: return to_python(v.as_reference());
  }
  PyErr_SetString(PyExc_SystemError, "unknown typed value kind");
  return nullptr;
}

PyObject* to_python(BareDateTime t) noexcept {
  if (!datetime_api()) return nullptr;
  const DateTimeFields f = t.fields();
  return PyDateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.microsecond);
}

PyObject* to_python(BareTimeDelta d) noexcept {
  if (!datetime_api()) return nullptr;
  // Split into days so that every field fits an int; Python normalises the signs.
  const std::int64_t days = d.seconds / 86'400;
  const std::int64_t seconds = d.seconds % 86'400;
  if (days < INT_MIN || days > INT_MAX) return PyErr_Format(PyExc_OverflowError, "duration too large for a timedelta");
  return PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(seconds), d.nanos / 1000);
}

PyObject* to_python(const ExternalObject& r) {
  PyTypeObject* type = base_external_type();
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "ExternalObject is not initialised");
    return nullptr;
  }
  return new_instance<ExternalObject>(type, r);
}

// ---------------------------------------------------------------------------
// Class creation

PyTypeObject* create_external_object_type() {
  if (!datetime_api()) return nullptr;
  return create_instance_type<ExternalObject>(
      "ExternalObject", "(name, id)",
      "External objects represent values which live in an external namespace (like\n"
      "the Odoo model namespace) and have a identifiers or type [`u64`].",
      {
          {Py_tp_new, slot(&external_new)},
          {Py_tp_richcompare, slot(&external_richcompare)},
          {Py_tp_hash, slot(&PyObject_HashNotImplemented)},
          {Py_tp_methods, method_table<kExternalMethods>()},
      },
      /*subclassable=*/true);
}

}  // namespace vaskel::ext
