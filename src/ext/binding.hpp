// The Python boundary: everything a method of this module needs between
// CPython and the engine, and nothing more.
//
// A method is one row of its class's method table (see "Methods as rows"
// below): the qualified name, the parameters, the docstring and a body that
// converts the bound arguments and calls the core:
//
//   building("Program.add_constant_procedure", {{"index"}, {"value"}},
//            "(index: int, value: float)\n--\n\nAdd a ConstantProcedure ...",
//            [](ProgramRecord& r, const auto& a) -> PyObject* {
//              ProcedureIndex index;
//              double value;
//              if (!get<0>(a, to_index, index) || !get<1>(a, to_float, value)) return nullptr;
//              return add(r, index, PyProcedure::ReturnConstant(value));
//            }),
//
// The row's kind (`building` is MethodRows<Exclusive<ProgramRecord>>) says
// which hold the call takes. Its entry point, generated from the row, is
// where binding and holding happen, in this order, inside guard():
//
//   Args<N> a;                                  // N: the row's parameter count
//   if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
//   auto* inst = as_instance<ProgramRecord>(self);
//   ExclusiveHold hold;
//   if (!hold.acquire(inst->borrow)) return nullptr;
//   return body(inst->record, a);
//
// get<I>() names parameter I in a conversion's TypeError, so no body
// restates a parameter's name.
//
// Conventions kept by every function here:
//  - A function that returns bool answers false with a Python exception set,
//    true with none set. A function that returns PyObject* answers a new
//    reference, or nullptr with an exception set.
//  - Messages are built only after a failure; the success paths allocate
//    nothing and call no formatting code.
//  - Everything is called with the interpreter lock held (except what runs
//    inside without_lock() or price_views(), which touches no Python object).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vaskel::ext {

// ---------------------------------------------------------------------------
// Owned references

// An owning PyObject*: the only place where callers' references are counted.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (possibly nullptr, e.g. the result of a failed call).
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller (e.g. as a function's result).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Argument binding

struct Param {
  const char* name;
  bool required = true;          // an optional parameter's default is None
  bool positional_only = false;  // refused when given by keyword
};

struct Signature {
  // "Class.method" ("Class.__new__" for a constructor) or the bare function
  // name; messages show it followed by "()".
  const char* qualname;
  std::span<const Param> params;
};

// A signature whose parameter count is part of its type: the arguments bound
// to it (Args<N> below) have room for exactly its parameters, so a count
// that disagrees with the parameter list cannot compile.
template <std::size_t N>
struct FixedSignature {
  const char* qualname;
  std::array<Param, N> params{};

  // (A template, so that FixedSignature<0> declares no array of size 0.)
  template <std::size_t M>
    requires(M == N)
  constexpr FixedSignature(const char* name, const Param (&list)[M]) : qualname(name) {
    std::copy(list, list + M, params.begin());
  }
  constexpr explicit FixedSignature(const char* name)
    requires(N == 0)
      : qualname(name) {}
  constexpr Signature view() const noexcept { return {qualname, params}; }
};
template <std::size_t M>
FixedSignature(const char*, const Param (&)[M]) -> FixedSignature<M>;
FixedSignature(const char*) -> FixedSignature<0>;

// Binds a vectorcall-style argument vector (METH_FASTCALL | METH_KEYWORDS)
// to the parameters: out[i] receives a borrowed reference for parameter i, or
// nullptr for an omitted optional parameter (whose default is None). On
// failure sets the TypeError of the first failed check, in this order: too
// many positional arguments; each keyword in turn (a name that is no
// parameter, a parameter given twice; positional-only parameters given by
// keyword are reported together after all keywords); missing required
// parameters. `out` must have room for sig.params.size() entries.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
          PyObject** out) noexcept;

// The same for a tuple of positional arguments and a dict of keywords (or
// nullptr), as a type's tp_new receives them.
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) noexcept;

// The arguments of one call, bound to a FixedSignature<N>: borrowed
// references, nullptr for an omitted optional parameter. Convert them with
// get<I>() below, which names the parameter in its messages.
template <std::size_t N>
class Args {
 public:
  // From a vectorcall-style argument vector.
  [[nodiscard]] bool bind(const FixedSignature<N>& sig, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) noexcept {
    params_ = sig.params.data();
    return ext::bind(sig.view(), args, nargsf, kwnames, items_.data());
  }
  // From a tuple and a dict (or nullptr), as tp_new receives them.
  [[nodiscard]] bool bind(const FixedSignature<N>& sig, PyObject* args, PyObject* kwargs) noexcept {
    params_ = sig.params.data();
    return ext::bind(sig.view(), args, kwargs, items_.data());
  }

  PyObject* operator[](std::size_t i) const noexcept { return items_[i]; }
  const char* name(std::size_t i) const noexcept { return params_[i].name; }

 private:
  const Param* params_ = nullptr;
  std::array<PyObject*, N> items_;
};

// Takes the pending exception out of the interpreter, normalised, with its
// traceback attached, so that it can become the cause of another.
Ref fetch_pending() noexcept;

// Raises `type(message)` with `cause` as its __cause__. A null `message`
// leaves the exception of the failed call that made it pending instead.
void raise_with_cause(PyObject* type, PyObject* message, Ref cause) noexcept;

// ---------------------------------------------------------------------------
// Converters: one per kind of parameter. Each answers false with a Python
// exception set when the object cannot be converted. Call each through get<I>()
// (or wrap it in arg()) so that a TypeError names the parameter.

// When a conversion of argument `name` failed with a TypeError (an instance
// or of a subclass, as PyErr_ExceptionMatches decides), replaces it with
// TypeError("argument '<name>': <message>") whose __cause__ is the caught
// exception. Any other exception passes unchanged. Answers `ok`.
bool arg(const char* name, bool ok) noexcept;

// Converts the argument of parameter I with conv(PyObject*, T&), its TypeError
// prefixed with the parameter's name as arg() does.
template <std::size_t I, std::size_t N, class Conv, class T>
bool get(const Args<N>& args, Conv&& conv, T& out) {
  static_assert(I < N, "the signature has no such parameter");
  return arg(args.name(I), conv(args[I], out));
}

// Sets TypeError "expected <kind>, got <type name>" and answers false.
bool expected(const char* kind, PyObject* got) noexcept;

// Procedure index: anything with __index__, 0 to 2^64 - 1. TypeError and
// OverflowError are Python's own.
bool to_index(PyObject* o, std::uint64_t& out) noexcept;

// Number of digits: anything with __index__, 0 to 255. OverflowError "out of
// range integral type conversion attempted" outside that range, or Python's
// own OverflowError when the value does not fit a signed 64-bit integer.
bool to_digits(PyObject* o, std::uint8_t& out) noexcept;

// Float: a float as is (NaN and infinities included), else whatever
// Python's float conversion accepts (__float__, __index__). Errors are
// Python's own.
bool to_float(PyObject* o, double& out) noexcept;

// String: a str or subclass, as UTF-8. The view points into the str's own
// UTF-8 buffer and stays valid while the str lives. UnicodeEncodeError for a
// lone surrogate.
bool to_string_view(PyObject* o, std::string_view& out) noexcept;
// Owning variant: the text is copied (std::bad_alloc may escape; guard()
// turns it into MemoryError).
bool to_string(PyObject* o, std::string& out);

// Boolean: only True and False; no truth testing.
bool to_bool(PyObject* o, bool& out) noexcept;

// Optional X: nullptr (an omitted optional parameter) and None give an empty
// optional; anything else is converted by `conv(o, T&)`.
template <class T, class Conv>
bool to_optional(PyObject* o, std::optional<T>& out, Conv&& conv) {
  if (o == nullptr || o == Py_None) {
    out.reset();
    return true;
  }
  T value{};
  if (!conv(o, value)) return false;
  out = std::move(value);
  return true;
}

// Calls f(PyObject* item) -> bool for each element of a sequence (anything
// that passes PySequence_Check, except a str), in iteration order, stopping at
// the first false. The item is kept alive during f even if f's Python code
// mutates the sequence.
bool for_each_item_impl(PyObject* o, bool (*f)(void*, PyObject*), void* ctx);
template <class F>
bool for_each_item(PyObject* o, F&& f) {
  return for_each_item_impl(
      o, [](void* c, PyObject* item) { return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(c))(item)); },
      &f);
}

// List of X: a sequence (not a str), each element converted by conv(o, T&).
template <class T, class Conv>
bool to_list(PyObject* o, std::vector<T>& out, Conv&& conv) {
  out.clear();
  return for_each_item(o, [&](PyObject* item) {
    T value{};
    if (!conv(item, value)) return false;
    out.push_back(std::move(value));
    return true;
  });
}

// Tuple of exactly n items: a tuple or subclass; items[i] receives borrowed
// references (valid while the tuple lives). TypeError for a non-tuple,
// ValueError "expected tuple of length {n}, but got tuple of length {k}".
bool tuple_items(PyObject* o, Py_ssize_t n, PyObject** items) noexcept;

// Calls f(PyObject* key, PyObject* value) -> bool for each item of a dict or
// subclass (no other mapping), in the dict's order, stopping at the first
// false. Key and value are kept alive during f.
bool for_each_dict_item_impl(PyObject* o, bool (*f)(void*, PyObject*, PyObject*), void* ctx);
template <class F>
bool for_each_dict_item(PyObject* o, F&& f) {
  return for_each_dict_item_impl(
      o,
      [](void* c, PyObject* k, PyObject* v) {
        return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(c))(k, v));
      },
      &f);
}

// Mapping of string to float: a dict (or subclass), keys as String, values as
// Float, in the dict's order: sink(std::string_view key, double value) is
// called for each item (the view is valid only during the call) and may not
// fail. A wrong key or value raises TypeError (prefix it with arg()).
template <class Sink>
bool to_str_float_map(PyObject* o, Sink&& sink) {
  return for_each_dict_item(o, [&](PyObject* k, PyObject* v) {
    std::string_view key;
    double value;
    if (!to_string_view(k, key) || !to_float(v, value)) return false;
    sink(key, value);
    return true;
  });
}

// Any object: no converter; use the bound reference (nullptr for an omitted
// optional parameter means None).

// ---------------------------------------------------------------------------
// Instances of this module's classes

// A borrow counter: 0 free, > 0 the number of shared holds, -1 held
// exclusively. Read and changed only with the interpreter lock held.
struct BorrowFlag {
  Py_ssize_t count = 0;
};

// The layout of every instance: the object header, the borrow counter and
// the class's record by value.
template <class Record>
struct Instance {
  PyObject_HEAD
  BorrowFlag borrow;
  Record record;
};

template <class Record>
Instance<Record>* as_instance(PyObject* o) noexcept {
  return reinterpret_cast<Instance<Record>*>(o);
}

// A shared hold for a reading call. acquire() fails with RuntimeError
// "Already mutably borrowed" while the flag is held exclusively. Released
// when the hold goes out of scope.
class SharedHold {
 public:
  SharedHold() noexcept = default;
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;
  ~SharedHold() {
    if (flag_ != nullptr) --flag_->count;
  }
  [[nodiscard]] bool acquire(BorrowFlag& flag) noexcept;

 private:
  BorrowFlag* flag_ = nullptr;
};

// An exclusive hold for a changing call. acquire() fails with RuntimeError
// "Already borrowed" while the flag is held in any way.
class ExclusiveHold {
 public:
  ExclusiveHold() noexcept = default;
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;
  ~ExclusiveHold() {
    if (flag_ != nullptr) flag_->count = 0;
  }
  [[nodiscard]] bool acquire(BorrowFlag& flag) noexcept;

 private:
  BorrowFlag* flag_ = nullptr;
};

// Instance of one of our classes: `type` itself, or with `allow_subclass`
// also a subclass of it (only ExternalObject is subclassable). Anything else
// raises TypeError "expected <type name>, got <type name>".
bool is_instance_of(PyObject* o, PyTypeObject* type, bool allow_subclass) noexcept;
template <class Record>
bool to_instance(PyObject* o, PyTypeObject* type, Instance<Record>*& out,
                 bool allow_subclass = false) noexcept {
  // Assigned on both paths, so that no compiler thinks `out` may be read unset.
  out = is_instance_of(o, type, allow_subclass) ? as_instance<Record>(o) : nullptr;
  return out != nullptr;
}

// Allocates an instance of `type` (or of a subclass, for a subclassable
// class) and constructs its record in place from `args`. Answers a new
// reference, or nullptr with an exception set. An exception thrown by the
// record's constructor frees the object and propagates (guard() turns it
// into a Python exception).
template <class Record, class... Args>
PyObject* new_instance(PyTypeObject* type, Args&&... args) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* inst = as_instance<Record>(self);
  new (&inst->borrow) BorrowFlag{};
  try {
    new (&inst->record) Record(std::forward<Args>(args)...);
  } catch (...) {
    // Not constructed: free the memory without running the record's destructor.
    type->tp_free(self);
    Py_DECREF(type);  // tp_alloc took a reference to the heap type
    throw;
  }
  return self;
}

// tp_dealloc for Instance<Record>: destroys the record, frees the memory and
// drops the instance's reference to its heap type.
template <class Record>
void dealloc_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  as_instance<Record>(self)->record.~Record();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Heap types

struct TypeSpec {
  const char* name;            // bare class name; the full name is "vaskel.<name>"
  const char* text_signature;  // the constructor's, e.g. "(capacity: int = None)"
  const char* doc;             // the class's own text, after the signature block
  int basicsize;               // sizeof(Instance<Record>)
  bool subclassable = false;   // flagged as a base type
  // Py_tp_new, Py_tp_methods, Py_tp_richcompare, ...; without Py_tp_doc and
  // without the terminating {0, nullptr}. Py_tp_dealloc is required.
  std::span<const PyType_Slot> slots;
};

// Builds a heap type with the properties every class of the module shares:
// full name "vaskel.<name>", base object, no __dict__, no weak references,
// docstring "<name><text_signature>\n--\n\n<doc>" (so Python derives
// __text_signature__), flagged as a base type only when asked. Answers a new
// reference, or nullptr with an exception set.
PyTypeObject* create_type(const TypeSpec& spec) noexcept;

// The same for Instance<Record>, with dealloc_instance<Record> as Py_tp_dealloc.
template <class Record>
PyTypeObject* create_instance_type(const char* name, const char* text_signature, const char* doc,
                                   std::initializer_list<PyType_Slot> slots,
                                   bool subclassable = false) noexcept {
  // The initializer list lives until the end of the full expression: long enough.
  std::vector<PyType_Slot> all;
  try {
    all.assign(slots.begin(), slots.end());
    all.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<Record>)});
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  return create_type(TypeSpec{name, text_signature, doc,
                              static_cast<int>(sizeof(Instance<Record>)), subclassable, all});
}

// Method table entries. The casts to PyCFunction go through void(*)() so that
// no compiler warns about incompatible function types.
using FastcallKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyMethodDef fastcall_method(const char* name, FastcallKeywords f, const char* doc,
                                   int extra_flags = 0) noexcept {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)),
          METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
}
// A slot function of any type, as PyType_Slot wants it.
template <class F>
void* slot(F* f) noexcept {
  return reinterpret_cast<void*>(f);
}

// ---------------------------------------------------------------------------
// Failures

// The exception class of internal failures: derived directly from
// BaseException (so `except Exception` does not catch it), created once per
// process. Answers a borrowed reference, or nullptr with an exception set
// when it cannot be created. Module initialisation creates it, so raising
// never has to.
PyObject* internal_failure_type() noexcept;

// Raises the internal-failure exception with `message` as its one argument.
void raise_internal_failure(const char* message) noexcept;

// Turns the C++ exception being handled into a Python exception:
// std::bad_alloc -> MemoryError, vaskel::InternalFailure -> the
// internal-failure exception, anything else -> SystemError with what().
// Call only from a catch block.
void translate_current_exception() noexcept;

template <class R>
constexpr R failure_value() noexcept {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return R(-1);
  }
}

// The one catch-all of every function CPython calls: runs f() and turns any
// C++ exception into a Python exception and the failure value of f's result
// type (nullptr for PyObject*, -1 for int and Py_hash_t).
template <class F>
auto guard(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    translate_current_exception();
    return failure_value<decltype(f())>();
  }
}

// Taking the interpreter lock back. While the interpreter finalizes,
// PyEval_RestoreThread ends the calling thread with pthread_exit, whose
// forced unwind must reach the interpreter's frames: a noexcept frame on the
// way, or a catch-all that swallows it, aborts the process. The unwind is
// recognised by the flag it leaves set (it never returns to clear it), not
// by catching abi::__forced_unwind by reference: the unwind carries no C++
// object to bind one to.
inline bool& taking_lock_back() noexcept {
  thread_local bool taking = false;
  return taking;
}
inline void take_lock_back(PyThreadState* state) {
  taking_lock_back() = true;
  PyEval_RestoreThread(state);
  taking_lock_back() = false;
}
// True inside a catch block when the exception is the unwind that ends this
// thread (the lock is not held then: touch no Python object).
inline bool thread_ending() noexcept { return taking_lock_back(); }

// The catch-all of a function CPython calls that releases and takes back
// the interpreter lock. Like guard(), but not noexcept, and lets the unwind
// that ends the thread through.
template <class F>
auto guard_unlocking(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    if (thread_ending()) throw;
    translate_current_exception();
    return failure_value<decltype(f())>();
  }
}

// Runs work(), which must touch no Python object and not throw, with the
// interpreter lock released, then takes the lock back. Taking it back may
// end the thread: call it only from frames the unwind may pass (not
// noexcept), never from a destructor.
template <class F>
void without_lock(F&& work) {
  PyThreadState* state = PyEval_SaveThread();
  work();
  take_lock_back(state);
}

// ---------------------------------------------------------------------------
// Methods as rows
//
// A class's methods are one constexpr tuple of rows, in the order of its
// method table:
//
//   constexpr auto kMethods = std::tuple{
//       function_row("copy", copy, METH_NOARGS, "($self)\n--\n\nMake a deep copy ..."),
//       building("Program.add_constant_procedure", ...),  // as at the top of this file
//       ...};
//   ... {Py_tp_methods, method_table<kMethods>()} ...
//
// A row gives the method's name once: its Python name is the part of the
// qualified name after the last dot, and its docstring is written without
// the name, which method_table() prefixes (so that the signature line Python
// reads stays "name(...)"). A body answers a new reference (or nullptr with
// an exception set), or a bool: true for None.

inline PyObject* method_result(PyObject* result) noexcept { return result; }
inline PyObject* method_result(bool ok) noexcept { return ok ? Py_NewRef(Py_None) : nullptr; }

// The body receives the object itself: body(self, args).
struct NoHold {
  template <class Body, std::size_t N>
  static PyObject* enter(PyObject* self, const Body& body, const Args<N>& args) {
    return method_result(body(self, args));
  }
};

// The body receives the instance's record under a hold, taken after binding
// and before any conversion: body(record, args), or body(self, record, args)
// when it also needs the object (e.g. its type).
template <class Record, class Hold, class RecordRef>
struct Held {
  template <class Body, std::size_t N>
  static PyObject* enter(PyObject* self, const Body& body, const Args<N>& args) {
    auto* inst = as_instance<Record>(self);
    Hold hold;
    if (!hold.acquire(inst->borrow)) return nullptr;
    RecordRef record = inst->record;
    if constexpr (std::is_invocable_v<const Body&, PyObject*, RecordRef, const Args<N>&>) {
      return method_result(body(self, record, args));
    } else {
      return method_result(body(record, args));
    }
  }
};
// For the calls that change the instance, and for those that only read it.
template <class Record>
using Exclusive = Held<Record, ExclusiveHold, Record&>;
template <class Record>
using Shared = Held<Record, SharedHold, const Record&>;

// A METH_FASTCALL | METH_KEYWORDS method. An unlocking method releases the
// interpreter lock inside: its entry point is not noexcept and runs under
// guard_unlocking() (see there).
template <class Access, bool Unlocking, std::size_t N, class Body>
struct MethodRow {
  static constexpr bool kUnlocking = Unlocking;
  FixedSignature<N> signature;
  const char* doc;
  Body body;
  int extra_flags;  // METH_CLASS for a class method

  PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) const {
    Args<N> bound;
    if (!bound.bind(signature, args, nargsf, kwnames)) return nullptr;
    return Access::enter(self, body, bound);
  }
  template <const auto& Rows, std::size_t I>
  PyMethodDef def() const noexcept;
};

// The rows of one kind: `MethodRows<Exclusive<R>>{}(qualname, params, doc, body)`.
template <class Access, bool Unlocking = false>
struct MethodRows {
  template <std::size_t N, class Body>
  constexpr auto operator()(const char* qualname, const Param (&params)[N], const char* doc, Body body,
                            int extra_flags = 0) const {
    return MethodRow<Access, Unlocking, N, Body>{FixedSignature<N>(qualname, params), doc, body, extra_flags};
  }
};

// A method written as a CPython function of any calling convention; `flags`
// are its METH_ flags.
template <class F>
struct FunctionRow {
  const char* name;
  F* function;
  int flags;
  const char* doc;

  template <const auto& Rows, std::size_t I>
  PyMethodDef def() const noexcept {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), flags, doc};
  }
};
template <class F>
constexpr FunctionRow<F> function_row(const char* name, F* function, int flags, const char* doc) noexcept {
  return {name, function, flags, doc};
}

// The Python name in a qualified name: the part after the last dot.
constexpr const char* method_name(const char* qualname) noexcept {
  const char* name = qualname;
  for (const char* c = qualname; *c != '\0'; ++c) {
    if (*c == '.') name = c + 1;
  }
  return name;
}

// The entry point CPython calls for row I of Rows.
template <const auto& Rows, std::size_t I>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept(
    !std::remove_cvref_t<decltype(std::get<I>(Rows))>::kUnlocking) {
  constexpr const auto& row = std::get<I>(Rows);
  if constexpr (row.kUnlocking) {
    return guard_unlocking([&] { return row.call(self, args, nargsf, kwnames); });
  } else {
    return guard([&] { return row.call(self, args, nargsf, kwnames); });
  }
}

template <class Access, bool Unlocking, std::size_t N, class Body>
template <const auto& Rows, std::size_t I>
PyMethodDef MethodRow<Access, Unlocking, N, Body>::def() const noexcept {
  return fastcall_method(method_name(signature.qualname), &method_entry<Rows, I>, doc, extra_flags);
}

// Completes a method table: prefixes each docstring with the method's name,
// appends the terminating entry, and keeps the table (and the texts) for the
// life of the process. std::bad_alloc may escape.
PyMethodDef* keep_method_table(std::span<const PyMethodDef> defs);

// The method table of a class from its rows, built once.
template <const auto& Rows>
PyMethodDef* method_table() {
  static PyMethodDef* const table = [] {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      const PyMethodDef defs[] = {std::get<I>(Rows).template def<Rows, I>()...};
      return keep_method_table(defs);
    }(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Rows)>>>{});
  }();
  return table;
}

// tp_new of a class whose constructor takes no arguments; `Sig` names it in
// the messages ("Class.__new__").
template <class Record, const FixedSignature<0>& Sig>
PyObject* new_without_arguments(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&]() -> PyObject* {
    Args<0> none;
    if (!none.bind(Sig, args, kwargs)) return nullptr;
    return new_instance<Record>(type);
  });
}

}  // namespace vaskel::ext
