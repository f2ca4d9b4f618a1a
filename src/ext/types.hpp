// Conversions between Python objects and the engine's values (typed values,
// zone-less date-times, durations, external references), and the Python
// class ExternalObject.
//
// Every function here needs the interpreter lock. Those that answer bool
// answer false with a Python exception set; those that answer PyObject*
// answer a new reference, or nullptr with an exception set. Functions not
// marked noexcept may throw std::bad_alloc; call them inside guard().
#pragma once

#include "ext/binding.hpp"
#include "support/values.hpp"

namespace vaskel::ext {

// A typed value from any object, tested in this order (subclasses included):
// a tuple (as ExternalObject.from_tuple), an ExternalObject, a float or an
// int (bool included; Python's int-to-float conversion), a timedelta, a
// datetime (naive, fold 0), a str. Anything else raises TypeError "Invalid
// type as typed value in programs '<type's qualified name>'".
bool to_typed_value(PyObject* o, TypedValue& out);

// A naive datetime.datetime (or subclass) with fold 0. TypeError for any
// other object (a date included); ValueError "Cannot pass a tz-aware
// datetime", then "Cannot pass a folded datetime".
bool to_bare_datetime(PyObject* o, BareDateTime& out) noexcept;
// Whether `o` is a datetime subclass's missing value, not equal to itself
// (pandas' NaT), which to_bare_datetime refuses and a column reads as null.
bool missing_datetime(PyObject* o) noexcept;

// A datetime.timedelta (or subclass). OverflowError when its whole seconds do
// not fit a signed 32-bit integer (about 24 855 days either way).
bool to_bare_timedelta(PyObject* o, BareTimeDelta& out) noexcept;

// The record of a (name, id) tuple, as ExternalObject.from_tuple reads it:
// TypeError "Expected a tuple with exactly two items" for a non-tuple,
// ValueError with the same text for another length; then the name as a str
// and the id as an unsigned 64-bit index.
bool external_object_from_tuple(PyObject* o, ExternalObject& out);

// The record of an ExternalObject instance (or of a subclass's instance), or
// nullptr when `o` is none (no exception is set).
const ExternalObject* external_object_record(PyObject* o) noexcept;

// Back to Python. A Number becomes a float, a Str a str, a Duration a
// timedelta, a DateTime a naive datetime, a Reference a new ExternalObject of
// the base class (a new object on every call).
PyObject* to_python(const TypedValue& v);
PyObject* to_python(BareDateTime t) noexcept;
PyObject* to_python(BareTimeDelta d) noexcept;
PyObject* to_python(const ExternalObject& r);

}  // namespace vaskel::ext
