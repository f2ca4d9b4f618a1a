// The binding layer: argument binding with CPython's own wording, the
// converters of each parameter kind, borrow holds, heap types and the
// translation of C++ failures.
//
// Every success path here is short and allocates nothing; every message is
// built in a cold function after the failure is known.
#include "ext/binding.hpp"

#include <algorithm>
#include <forward_list>
#include <string>

#include "core/cancel.hpp"
#include "core/internal_failure.hpp"

namespace vaskel::ext {
namespace {

// ---------------------------------------------------------------------------
// Binding messages

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string name_list(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // The two-name case is tested first because it takes no comma. With three names, i = 1 adds
      // ", " and i = 2, the last, adds ", and ".
      if (names.size() == 2) {
        text += " and ";
      } else if (i + 1 == names.size()) {
        text += ", and ";
      } else {
        text += ", ";
      }
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

// An optional parameter turns the fixed count into a range: with three parameters, two of them
// required, a call with four arguments reads "takes from 2 to 3 positional arguments but 4 were
// given". The constant false lets the caller return the call directly.
[[gnu::cold, gnu::noinline]] bool too_many_positional(const Signature& sig, Py_ssize_t given) {
  const auto n = static_cast<Py_ssize_t>(sig.params.size());
  Py_ssize_t required = 0;
  for (const Param& p : sig.params) required += p.required ? 1 : 0;
  const char* verb = given == 1 ? "was" : "were";
  if (required == n) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd %s given",
                 sig.qualname, n, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given",
                 sig.qualname, required, n, given, verb);
  }
  return false;
}

[[gnu::cold, gnu::noinline]] bool unexpected_keyword(const Signature& sig, PyObject* name) {
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.qualname, name);
  return false;
}

[[gnu::cold, gnu::noinline]] bool multiple_values(const Signature& sig, const Param& p) {
  PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.qualname, p.name);
  return false;
}

// `given` holds the indices of the parameters in the order their keywords
// came; the message names them in parameter order.
[[gnu::cold, gnu::noinline]] bool positional_only_by_keyword(const Signature& sig,
                                                             std::vector<std::size_t> given) {
  // A positional-only keyword leaves its slot in `out` empty, so a name that came twice is not
  // caught as a multiple value and its index is collected twice. Sorting gives parameter order and
  // also puts equal indices side by side, which std::unique needs.
  std::sort(given.begin(), given.end());
  given.erase(std::unique(given.begin(), given.end()), given.end());
  std::vector<const char*> names;
  for (std::size_t i : given) names.push_back(sig.params[i].name);
  PyErr_Format(PyExc_TypeError,
               "%s() got some positional-only arguments passed as keyword arguments: %s",
               sig.qualname, name_list(names).c_str());
  return false;
}

[[gnu::cold, gnu::noinline]] bool missing_required(const Signature& sig,
                                                   const std::vector<const char*>& names) {
  PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s",
               sig.qualname, static_cast<Py_ssize_t>(names.size()), names.size() == 1 ? "" : "s",
               name_list(names).c_str());
  return false;
}

// Answers the parameter's index, or -1 when the name matches none; the comparison sets no Python
// exception, so the caller has to raise one. The search is linear and runs once per keyword.
Py_ssize_t find_param(const Signature& sig, PyObject* name) {
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, sig.params[i].name) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

// The general case, in the order of the checks: too many positional
// arguments, then each keyword, then the required parameters left empty.
// `next_keyword(name, value)` yields the keywords in the order given.
template <class NextKeyword>
bool bind_general(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                  NextKeyword&& next_keyword, PyObject** out) {
  const auto n = static_cast<Py_ssize_t>(sig.params.size());
  if (nargs > n) return too_many_positional(sig, nargs);
  // Each slot is written before any keyword is read, because Args leaves its array uninitialised
  // and the checks below take a non-null slot to mean "already given". With n = 3 and nargs = 1
  // the slots start as args[0], null, null.
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;

  std::vector<std::size_t> positional_only;  // allocates only on the way to a failure
  PyObject* name;
  PyObject* value;
  while (next_keyword(name, value)) {
    const Py_ssize_t i = find_param(sig, name);
    if (i < 0) return unexpected_keyword(sig, name);
    const Param& p = sig.params[static_cast<std::size_t>(i)];
    // Catches a keyword that repeats a positional argument as well as one that repeats an earlier
    // keyword. It comes before the positional-only test, so a positional-only parameter given both
    // ways is reported as having multiple values.
    if (out[i] != nullptr) return multiple_values(sig, p);
    if (p.positional_only) {
      positional_only.push_back(static_cast<std::size_t>(i));
    } else {
      out[i] = value;
    }
  }
  // Must come before the search for missing parameters: the slots of these parameters are still
  // null, so a required one would otherwise be reported as missing although the caller did pass
  // it.
  if (!positional_only.empty()) return positional_only_by_keyword(sig, std::move(positional_only));

  std::vector<const char*> missing;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Param& p = sig.params[static_cast<std::size_t>(i)];
    // Only required parameters count here; an omitted optional one keeps its null slot, which
    // to_optional() later reads as None.
    if (p.required && out[i] == nullptr) missing.push_back(p.name);
  }
  if (!missing.empty()) return missing_required(sig, missing);
  return true;
}

// ---------------------------------------------------------------------------
// Conversion messages

[[gnu::cold, gnu::noinline]] bool digits_out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

[[gnu::cold, gnu::noinline]] bool wrong_tuple_length(Py_ssize_t n, Py_ssize_t k) {
  PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", n, k);
  return false;
}

[[gnu::cold, gnu::noinline]] bool already_borrowed(const char* message) {
  PyErr_SetString(PyExc_RuntimeError, message);
  return false;
}

bool unsigned_from_int(PyObject* o, std::uint64_t& out) {
  // The call answers 2^64 - 1 both for a failure and for the valid value 18446744073709551615, so
  // only a pending exception tells them apart. For that reason no exception may be pending on
  // entry. `out` is left untouched on failure.
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return false;
  out = v;
  return true;
}

// A type's full name must outlive the type, which lives until the process
// ends: the names are kept for as long, on purpose.
const char* full_type_name(const char* name) {
  static auto* names = new std::forward_list<std::string>();
  // A forward_list never moves its nodes, so pointers handed out earlier stay valid as names are
  // added. In a growing vector, a short string stored inside the std::string object would move and
  // leave its pointer dangling.
  names->push_front(std::string("vaskel.") + name);
  return names->front().c_str();
}

PyObject* g_internal_failure = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// Binding

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
          PyObject** out) noexcept {
  // The raw count may carry the vectorcall offset flag in its top bit; the macro strips it, and
  // only the result is fit for comparing and indexing.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  // With no keywords and exactly as many arguments as parameters, each slot is filled, so none of
  // the checks in bind_general() could fail. Calls that leave out an optional parameter take the
  // general path.
  if (nkw == 0 && nargs == static_cast<Py_ssize_t>(sig.params.size())) {
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return true;
  }
  // The lists built for a failure may throw std::bad_alloc, which must not leave a noexcept
  // function; here it becomes a MemoryError.
  try {
    Py_ssize_t k = 0;
    return bind_general(
        sig, args, nargs,
        [&](PyObject*& name, PyObject*& value) {
          if (k == nkw) return false;
          name = PyTuple_GET_ITEM(kwnames, k);
          // Keyword values follow the positional ones in the same vector. With nargs = 2 and two
          // keywords, the values are args[2] and args[3], matching kwnames entries 0 and 1.
          value = args[nargs + k];
          ++k;
          return true;
        },
        out);
  } catch (...) {
    translate_current_exception();
    return false;
  }
}

bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) noexcept {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  PyObject* const* items = reinterpret_cast<PyTupleObject*>(args)->ob_item;
  if ((kwargs == nullptr || PyDict_Size(kwargs) == 0) &&
      nargs == static_cast<Py_ssize_t>(sig.params.size())) {
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = items[i];
    return true;
  }
  try {
    Py_ssize_t pos = 0;
    return bind_general(
        sig, items, nargs,
        [&](PyObject*& name, PyObject*& value) {
          // PyDict_Next keeps its place in `pos`, which therefore lives outside the lambda and
          // starts at 0. The name and value it yields are borrowed from kwargs.
          return kwargs != nullptr && PyDict_Next(kwargs, &pos, &name, &value) != 0;
        },
        out);
  } catch (...) {
    translate_current_exception();
    return false;
  }
}

// ---------------------------------------------------------------------------
// Converters

Ref fetch_pending() noexcept {
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may still be null or a bare argument rather than an exception instance;
  // normalising makes it an instance, which attaching a traceback requires.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  // PyErr_Fetch hands over three references. These two are owned only so that they are dropped on
  // return; the value keeps its own reference to the traceback.
  const Ref pending_type = Ref::steal(type);
  const Ref pending_traceback = Ref::steal(traceback);
  return Ref::steal(value);
}

void raise_with_cause(PyObject* type, PyObject* message, Ref cause) noexcept {
  if (message == nullptr) return;
  const Ref error = Ref::steal(PyObject_CallOneArg(type, message));
  // When building the exception fails, the error raised by that call stays pending and the cause
  // is released.
  if (!error) return;
  PyException_SetCause(error.get(), cause.release());  // steals the reference
  // PyErr_SetObject takes its own references, so `error` may drop its one at the end of the scope.
  PyErr_SetObject(type, error.get());
}

bool arg(const char* name, bool ok) noexcept {
  if (ok) return true;
  // Relies on the converter's rule that false means an exception is pending. An OverflowError, for
  // example, goes through without the argument's name.
  if (PyErr_ExceptionMatches(PyExc_TypeError) == 0) return false;
  // Taking the exception out clears the error indicator before PyObject_Str, which may run Python
  // code and must not start with an error pending. If that call fails, its own exception is what
  // the caller sees.
  Ref caught = fetch_pending();
  const Ref message = Ref::steal(PyObject_Str(caught.get()));
  if (!message) return false;
  // A message "expected bool, got int" for parameter `flag` becomes "argument 'flag': expected
  // bool, got int". A failed format gives a null text, which raise_with_cause() handles.
  const Ref text = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, message.get()));
  raise_with_cause(PyExc_TypeError, text.get(), std::move(caught));
  return false;
}

bool expected(const char* kind, PyObject* got) noexcept {
  // Reads the type of `got`, which must not be null: an optional parameter that may be omitted has
  // to pass through to_optional() before a converter that can end here.
  PyErr_Format(PyExc_TypeError, "expected %s, got %s", kind, Py_TYPE(got)->tp_name);
  return false;
}

bool to_index(PyObject* o, std::uint64_t& out) noexcept {
  // An exact int needs no temporary object. Subclasses of int go through PyNumber_Index, so True
  // is accepted as 1.
  if (PyLong_CheckExact(o)) return unsigned_from_int(o, out);
  const Ref index = Ref::steal(PyNumber_Index(o));
  return index && unsigned_from_int(index.get(), out);
}

bool to_digits(PyObject* o, std::uint8_t& out) noexcept {
  // Declared outside the branch because `o` is redirected to the object it owns, which must live
  // until the value has been read below.
  Ref index;
  if (!PyLong_CheckExact(o)) {
    index = Ref::steal(PyNumber_Index(o));
    if (!index) return false;
    o = index.get();
  }
  const long long v = PyLong_AsLongLong(o);
  // Here -1 may be a real argument. Without a pending exception it falls through to the range
  // check, which refuses it as it does 256.
  if (v == -1 && PyErr_Occurred() != nullptr) return false;
  if (v < 0 || v > 255) return digits_out_of_range();
  out = static_cast<std::uint8_t>(v);
  return true;
}

bool to_float(PyObject* o, double& out) noexcept {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  const double v = PyFloat_AsDouble(o);
  // As with the integers, -1.0 is also a valid result, so the pending exception decides.
  if (v == -1.0 && PyErr_Occurred() != nullptr) return false;
  out = v;
  return true;
}

bool to_string_view(PyObject* o, std::string_view& out) noexcept {
  if (!PyUnicode_Check(o)) return expected("str", o);
  Py_ssize_t size;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool to_string(PyObject* o, std::string& out) {
  std::string_view view;
  if (!to_string_view(o, view)) return false;
  out.assign(view);
  return true;
}

bool to_bool(PyObject* o, bool& out) noexcept {
  // Compares identity with the two singletons, so 1 and 0 are refused with "expected bool, got
  // int".
  if (o == Py_True) {
    out = true;
  } else if (o == Py_False) {
    out = false;
  } else {
    return expected("bool", o);
  }
  return true;
}

bool for_each_item_impl(PyObject* o, bool (*f)(void*, PyObject*), void* ctx) {
  // A str passes PySequence_Check and would be walked character by character, so it is refused
  // first.
  if (PyUnicode_Check(o) || PySequence_Check(o) == 0) return expected("a sequence", o);
  // Lists and tuples are walked in place; other sequences are iterated once
  // into a list first.
  const Ref seq = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return false;
  // The size is read again at each step: converting an element may run
  // Python code that shrinks the list, and each element is held while it is
  // converted.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    const Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
    // Sets no exception of its own: f must have set one before answering false.
    if (!f(ctx, item.get())) return false;
  }
  return true;
}

bool tuple_items(PyObject* o, Py_ssize_t n, PyObject** items) noexcept {
  if (!PyTuple_Check(o)) return expected("tuple", o);
  const Py_ssize_t k = PyTuple_GET_SIZE(o);
  // The length is checked before any write, so `items` is untouched on failure and the caller's
  // array needs room for n entries only.
  if (k != n) return wrong_tuple_length(n, k);
  for (Py_ssize_t i = 0; i < n; ++i) items[i] = PyTuple_GET_ITEM(o, i);
  return true;
}

bool for_each_dict_item_impl(PyObject* o, bool (*f)(void*, PyObject*, PyObject*), void* ctx) {
  if (!PyDict_Check(o)) return expected("dict", o);
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(o, &pos, &key, &value) != 0) {
    // Held: converting the value may run Python code that changes the dict.
    const Ref k = Ref::borrow(key);
    const Ref v = Ref::borrow(value);
    if (!f(ctx, k.get(), v.get())) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Instances

bool SharedHold::acquire(BorrowFlag& flag) noexcept {
  // Any number of shared holds may coexist, each adding one: two readers give 2. The flag is
  // tested and changed without any Python code running in between.
  if (flag.count < 0) return already_borrowed("Already mutably borrowed");
  ++flag.count;
  // Remembered only on success, so the destructor of a hold that failed to acquire changes
  // nothing. It remembers one flag and gives back one count, so a hold is meant to acquire once.
  flag_ = &flag;
  return true;
}

bool ExclusiveHold::acquire(BorrowFlag& flag) noexcept {
  // Refuses both other readers (count > 0) and another writer (-1). This is how a changing call is
  // stopped when Python code run by an argument's conversion calls back into the same instance.
  if (flag.count != 0) return already_borrowed("Already borrowed");
  flag.count = -1;
  flag_ = &flag;
  return true;
}

bool is_instance_of(PyObject* o, PyTypeObject* type, bool allow_subclass) noexcept {
  if (Py_TYPE(o) == type || (allow_subclass && PyType_IsSubtype(Py_TYPE(o), type) != 0)) return true;
  // Passes tp_name for the wanted type, as expected() does for the actual one, so both names in
  // the message come from the same field.
  return expected(type->tp_name, o);
}

// ---------------------------------------------------------------------------
// Heap types

PyTypeObject* create_type(const TypeSpec& spec) noexcept {
  try {
    // CPython copies the docstring into the type.
    const std::string doc = std::string(spec.name) + spec.text_signature + "\n--\n\n" + spec.doc;
    std::vector<PyType_Slot> slots(spec.slots.begin(), spec.slots.end());
    slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
    slots.push_back({0, nullptr});
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (spec.subclassable) flags |= Py_TPFLAGS_BASETYPE;
    // Takes slots.data() only after the last push_back, since growing the vector may move its
    // storage. The vector and `doc` need to live only through the call below, unlike the name.
    PyType_Spec type_spec{full_type_name(spec.name), spec.basicsize, 0, flags, slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

PyMethodDef* keep_method_table(std::span<const PyMethodDef> defs) {
  // Kept until the process ends, as the types that point to them.
  static auto* tables = new std::forward_list<std::vector<PyMethodDef>>();
  static auto* docs = new std::forward_list<std::string>();
  std::vector<PyMethodDef> table(defs.begin(), defs.end());
  for (PyMethodDef& def : table) {
    // A row's text starts with its signature, so "copy" and "($self)..." join to "copy($self)...".
    // The temporary pointer in `def` is then replaced by one into the kept string, whose list node
    // never moves.
    docs->push_front(std::string(def.ml_name) + def.ml_doc);
    def.ml_doc = docs->front().c_str();
  }
  // CPython finds the end of the table by this null name. It is added before the table is stored,
  // because adding it later could move the entries.
  table.push_back({nullptr, nullptr, 0, nullptr});
  tables->push_front(std::move(table));
  return tables->front().data();
}

// ---------------------------------------------------------------------------
// Failures

PyObject* internal_failure_type() noexcept {
  // Stays null when creation fails, so a later call tries again. The global owns the one reference
  // for the life of the process, which is why callers get a borrowed one.
  if (g_internal_failure == nullptr) {
    g_internal_failure = PyErr_NewExceptionWithDoc(
        "vaskel.InternalError",
        "An invariant of the pricing engine was violated. This is a fault of the engine, not of\n"
        "the program or the demand; it derives from BaseException so that handlers for\n"
        "Exception do not hide it.",
        PyExc_BaseException, nullptr);
  }
  return g_internal_failure;
}

void raise_internal_failure(const char* message) noexcept {
  PyObject* type = internal_failure_type();
  // A null type means its creation failed, and that failure's exception is already pending.
  if (type != nullptr) PyErr_SetString(type, message);
}

void translate_current_exception() noexcept {
  try {
    // Rethrows the exception in flight so that the handlers below can sort it by type. With no
    // exception being handled this would end the process, hence the rule to call it only from a
    // catch block.
    throw;
  } catch (const Cancelled&) {
    // Stopped by a signal handler, whose exception is set already.
    if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_RuntimeError, "the execution was cancelled");
  } catch (const std::bad_alloc&) {
    // This handler has to precede the one for std::exception, a base of std::bad_alloc, which
    // would otherwise turn a lack of memory into a SystemError.
    PyErr_NoMemory();
  } catch (const InternalFailure& e) {
    raise_internal_failure(e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

}  // namespace vaskel::ext
