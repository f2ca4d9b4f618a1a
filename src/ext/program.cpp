// The Program class.
//
// Every add_ method binds its arguments, holds the program exclusively,
// converts the arguments in parameter order into one engine Procedure and
// hands it to the VM, which refuses a missing sub-procedure first and a used
// index second. Nothing is changed unless the whole call succeeds.
//
// execute_many is the reason the module exists: it takes the batch of demand
// objects, prices it and builds the list (ext/batch.hpp). The program stays
// held shared throughout, so no add_ can change the table while the workers
// read it.
#include "ext/program.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/formulae/ast.hpp"
#include "core/internal_failure.hpp"
#include "core/predicates.hpp"
#include "core/procedures.hpp"
#include "core/result.hpp"
#include "core/serialize.hpp"
#include "ext/batch.hpp"
#include "ext/classes.hpp"
#include "ext/demand.hpp"
#include "ext/explain.hpp"
#include "ext/floats.hpp"
#include "ext/matrix.hpp"
#include "ext/table.hpp"
#include "ext/types.hpp"

namespace vaskel::ext {

using PyProcedure = Procedure<VaskelPyTypes>;
using PyPredicate = Predicate<VaskelPyTypes>;
using PyBranches = Branches<VaskelPyTypes>;
using Program = Instance<ProgramRecord>;
using Demand = DemandInstance;

namespace {

// Sets the Python exception for a table error: ValueError "Duplicated
// procedure index" or "Missing procedure index <i>".
void vmerror_to_pyerr(const VMError& error) noexcept {
  switch (error.kind) {
    case VMError::Kind::DuplicatedProcedure:
      PyErr_SetString(PyExc_ValueError, "Duplicated procedure index");
      return;
    case VMError::Kind::MissingProcedure:
      PyErr_Format(PyExc_ValueError, "Missing procedure index %llu",
                   static_cast<unsigned long long>(error.index));
      return;
  }
}

// ---------------------------------------------------------------------------
// Converters for the kinds this class needs beyond the binding layer's. All
// are overloads of one name so that tuples can be converted item by item
// generically.

bool convert(PyObject* o, ProcedureIndex& out) noexcept { return to_index(o, out); }
bool convert(PyObject* o, double& out) noexcept { return to_float(o, out); }
bool convert(PyObject* o, std::string& out) { return to_string(o, out); }
bool convert(PyObject* o, BareDateTime& out) noexcept { return to_bare_datetime(o, out); }
bool convert(PyObject* o, TypedValue& out) { return to_typed_value(o, out); }
template <class T>
bool convert(PyObject* o, std::optional<T>& out) {
  return to_optional(o, out, [](PyObject* x, T& v) { return convert(x, v); });
}

// A tuple of exactly sizeof...(Ts) items, each converted in order. Strings
// are copied, not viewed: later items may run Python code.
template <class... Ts>
bool convert(PyObject* o, std::tuple<Ts...>& out) {
  PyObject* items[sizeof...(Ts)];
  if (!tuple_items(o, sizeof...(Ts), items)) return false;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (convert(items[I], std::get<I>(out)) && ...);
  }(std::index_sequence_for<Ts...>{});
}

template <class T>
bool convert(PyObject* o, std::vector<T>& out) {
  return to_list(o, out, [](PyObject* x, T& v) { return convert(x, v); });
}

// ---------------------------------------------------------------------------
// Common steps of the add_ methods.

// Inserts the procedure and moves the entry point, or raises the table error.
// The procedure's record joins the log only once the VM has accepted it; the
// room for it is reserved before, so that nothing can fail in between.
PyObject* add(ProgramRecord& program, ProcedureIndex index, PyProcedure&& procedure) {
  serial::EncodedRecord record = serial::encode_procedure(program.log, index, procedure);
  program.log.records.reserve(program.log.records.size() + record.bytes.size());
  if (std::optional<VMError> error = program.vm.add_procedure(index, std::move(procedure))) {
    vmerror_to_pyerr(*error);
    return nullptr;
  }
  serial::append_record(program.log, std::move(record));
  program.procedure_index = index;
  Py_RETURN_NONE;
}

// Binds, holds the program exclusively, then runs body(record, bound args),
// which converts and adds.
template <std::size_t N, class Body>
PyObject* building_call(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Body&& body) noexcept {
  return guard([&]() -> PyObject* {
    PyObject* a[N];
    if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
    Program* program = as_instance<ProgramRecord>(self);
    ExclusiveHold hold;
    if (!hold.acquire(program->borrow)) return nullptr;
    return body(program->record, a);
  });
}

#define VASKEL_METHOD(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept

// Parameter lists, shared by the methods with the same parameters.
constexpr Param kIndexProc[] = {{"index"}, {"proc"}};
constexpr Param kUndefinedParams[] = {{"index"}, {"title", false}};
constexpr Param kConstantParams[] = {{"index"}, {"value"}};
constexpr Param kGetattrParams[] = {{"index"}, {"attr"}};
constexpr Param kVarnameParams[] = {{"index"}, {"varname"}, {"default"}};
constexpr Param kFormulaParams[] = {{"index"}, {"code"}, {"procedures"}};
constexpr Param kRoundParams[] = {{"index"}, {"digits"}, {"method"}, {"proc"}};
constexpr Param kEnvParams[] = {{"index"}, {"environment"}, {"proc"}};
constexpr Param kBranchingParams[] = {
    {"index", true, true}, {"branches", true, true}, {"otherwise_procedure", true, true}, {"backtrack", true, true}};
constexpr Param kMatrixParams[] = {{"index"}, {"matrix"}};
constexpr Param kExecuteParams[] = {{"demand"}, {"undefined"}};
constexpr Param kExecuteManyParams[] = {{"demands"}, {"undefined"}};
constexpr Param kNewParams[] = {{"capacity", false}};

// Methods that take (index, proc) and wrap one sub-procedure.
template <PyProcedure (*Make)(ProcedureIndex)>
PyObject* add_wrapper(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  return building_call<2>(sig, self, args, nargs, kwnames, [](ProgramRecord& r, PyObject** a) -> PyObject* {
    ProcedureIndex index, proc;
    if (!arg("index", to_index(a[0], index)) || !arg("proc", to_index(a[1], proc))) return nullptr;
    return add(r, index, Make(proc));
  });
}

constexpr Signature kIdentitySig{"Program.add_identity_procedure", kIndexProc};
VASKEL_METHOD(add_identity_procedure) {
  return add_wrapper<&PyProcedure::Identity>(kIdentitySig, self, args, nargs, kwnames);
}

constexpr Signature kCeilSig{"Program.add_ceil_procedure", kIndexProc};
VASKEL_METHOD(add_ceil_procedure) { return add_wrapper<&PyProcedure::Ceil>(kCeilSig, self, args, nargs, kwnames); }

constexpr Signature kFloorSig{"Program.add_floor_procedure", kIndexProc};
VASKEL_METHOD(add_floor_procedure) {
  return add_wrapper<&PyProcedure::Floor>(kFloorSig, self, args, nargs, kwnames);
}

constexpr Signature kUndefinedSig{"Program.add_undefined_procedure", kUndefinedParams};
VASKEL_METHOD(add_undefined_procedure) {
  return building_call<2>(kUndefinedSig, self, args, nargs, kwnames, [](ProgramRecord& r, PyObject** a) -> PyObject* {
    ProcedureIndex index;
    std::optional<std::string> title;
    if (!arg("index", to_index(a[0], index)) || !arg("title", convert(a[1], title))) return nullptr;
    return add(r, index, PyProcedure::ReturnUndefined(std::move(title)));
  });
}

constexpr Signature kConstantSig{"Program.add_constant_procedure", kConstantParams};
VASKEL_METHOD(add_constant_procedure) {
  return building_call<2>(kConstantSig, self, args, nargs, kwnames, [](ProgramRecord& r, PyObject** a) -> PyObject* {
    ProcedureIndex index;
    double value;
    if (!arg("index", to_index(a[0], index)) || !arg("value", to_float(a[1], value))) return nullptr;
    return add(r, index, PyProcedure::ReturnConstant(value));
  });
}

constexpr Signature kGetattrSig{"Program.add_getattr_procedure", kGetattrParams};
VASKEL_METHOD(add_getattr_procedure) {
  return building_call<2>(kGetattrSig, self, args, nargs, kwnames, [](ProgramRecord& r, PyObject** a) -> PyObject* {
    ProcedureIndex index;
    std::string attr;
    if (!arg("index", to_index(a[0], index)) || !arg("attr", to_string(a[1], attr))) return nullptr;
    return add(r, index, PyProcedure::GetAttribute(std::move(attr)));
  });
}

constexpr Signature kVarnameSig{"Program.add_varname_procedure", kVarnameParams};
VASKEL_METHOD(add_varname_procedure) {
  return building_call<3>(kVarnameSig, self, args, nargs, kwnames, [](ProgramRecord& r, PyObject** a) -> PyObject* {
    ProcedureIndex index;
    std::string varname;
    double default_value;
    if (!arg("index", to_index(a[0], index)) || !arg("varname", to_string(a[1], varname)) ||
        !arg("default", to_float(a[2], default_value)))
      return nullptr;
    return add(r, index, PyProcedure::GetVariable(std::move(varname), default_value));
  });
}

constexpr Signature kFormulaSig{"Program.add_formula_procedure", kFormulaParams};
VASKEL_METHOD(add_formula_procedure) {
  return building_call<3>(kFormulaSig, self, args, nargs, kwnames, [](ProgramRecord& r, PyObject** a) -> PyObject* {
    ProcedureIndex index;
    std::string_view code;
    std::vector<ProcedureIndex> procedures;
    if (!arg("index", to_index(a[0], index)) || !arg("code", to_string_view(a[1], code)) ||
        !arg("procedures", convert(a[2], procedures)))
      return nullptr;
    // The view into `code` is still valid: the str is an argument of this call.
    formulae::FormulaOrError parsed = formulae::Formula::from_code(code);
    if (auto* error = std::get_if<std::string>(&parsed)) {
      PyErr_SetString(PyExc_ValueError, error->c_str());
      return nullptr;
    }
    return add(r, index,
               PyProcedure::Formula(std::move(*std::get_if<formulae::Formula>(&parsed)), std::move(procedures)));
  });
}

constexpr Signature kRoundSig{"Program.add_round_procedure", kRoundParams};
VASKEL_METHOD(add_round_procedure) {
  return building_call<4>(kRoundSig, self, args, nargs, kwnames, [](ProgramRecord& r, PyObject** a) -> PyObject* {
    ProcedureIndex index, proc;
    std::uint8_t digits;
    std::string_view method;
    if (!arg("index", to_index(a[0], index)) || !arg("digits", to_digits(a[1], digits)) ||
        !arg("method", to_string_view(a[2], method)) || !arg("proc", to_index(a[3], proc)))
      return nullptr;
    RoundingMethod rounding;
    if (!parse_method(method, rounding)) return nullptr;
    return add(r, index, PyProcedure::Round(digits, rounding, proc));
  });
}

template <PyProcedure (*Make)(Environment, ProcedureIndex)>
PyObject* add_environment(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  return building_call<3>(sig, self, args, nargs, kwnames, [](ProgramRecord& r, PyObject** a) -> PyObject* {
    ProcedureIndex index, proc;
    Environment environment;
    if (!arg("index", to_index(a[0], index)) ||
        !arg("environment", to_str_float_map(a[1], [&](std::string_view name, double value) {
               environment.emplace_back(std::string(name), value);
             })) ||
        !arg("proc", to_index(a[2], proc)))
      return nullptr;
    return add(r, index, Make(std::move(environment), proc));
  });
}

constexpr Signature kSetenvSig{"Program.add_setenv_procedure", kEnvParams};
VASKEL_METHOD(add_setenv_procedure) {
  return add_environment<&PyProcedure::SetEnv>(kSetenvSig, self, args, nargs, kwnames);
}

constexpr Signature kSetfallbackSig{"Program.add_setfallback_procedure", kEnvParams};
VASKEL_METHOD(add_setfallback_procedure) {
  return add_environment<&PyProcedure::SetFallback>(kSetfallbackSig, self, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------
// Branching. Each method converts its four arguments, then one of two shared
// builders makes the branch list from the tuples with the method's predicate
// constructor, appends the catch-all, and wraps the list in the branching
// constructor that `backtrack` chose.

using BranchingConstructor = PyProcedure (*)(PyBranches);

template <class A, class B>
using TwoArgPredicate = PyPredicate (*)(A, B);
template <class A, class B, class C>
using ThreeArgPredicate = PyPredicate (*)(A, B, C);

PyObject* add_branches(ProgramRecord& r, ProcedureIndex index, PyBranches&& branches,
                       const std::optional<ProcedureIndex>& otherwise, BranchingConstructor branching) {
  if (otherwise) branches.emplace_back(PyPredicate::Otherwise(), *otherwise);
  return add(r, index, branching(std::move(branches)));
}

template <class A, class B>
PyObject* add_branching_procedure_with_two_args(ProgramRecord& r, ProcedureIndex index,
                                                std::vector<std::tuple<A, B, ProcedureIndex>>& tuples,
                                                const std::optional<ProcedureIndex>& otherwise,
                                                TwoArgPredicate<A, B> predicate, BranchingConstructor branching) {
  PyBranches branches;
  branches.reserve(tuples.size() + 1);
  for (auto& [a, b, proc] : tuples) branches.emplace_back(predicate(std::move(a), std::move(b)), proc);
  return add_branches(r, index, std::move(branches), otherwise, branching);
}

template <class A, class B, class C>
PyObject* add_branching_procedure_with_three_args(ProgramRecord& r, ProcedureIndex index,
                                                  std::vector<std::tuple<A, B, C, ProcedureIndex>>& tuples,
                                                  const std::optional<ProcedureIndex>& otherwise,
                                                  ThreeArgPredicate<A, B, C> predicate,
                                                  BranchingConstructor branching) {
  PyBranches branches;
  branches.reserve(tuples.size() + 1);
  for (auto& [a, b, c, proc] : tuples)
    branches.emplace_back(predicate(std::move(a), std::move(b), std::move(c)), proc);
  return add_branches(r, index, std::move(branches), otherwise, branching);
}

// Binds and converts (index, branches, otherwise_procedure, backtrack) with
// branches as a list of Tuple, then calls build(record, index, tuples,
// otherwise, branching constructor).
template <class Tuple, class Build>
PyObject* branching_call(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, Build&& build) noexcept {
  return building_call<4>(sig, self, args, nargs, kwnames, [&](ProgramRecord& r, PyObject** a) -> PyObject* {
    ProcedureIndex index;
    std::vector<Tuple> tuples;
    std::optional<ProcedureIndex> otherwise;
    bool backtrack;
    if (!arg("index", to_index(a[0], index)) || !arg("branches", convert(a[1], tuples)) ||
        !arg("otherwise_procedure", convert(a[2], otherwise)) || !arg("backtrack", to_bool(a[3], backtrack)))
      return nullptr;
    BranchingConstructor branching = backtrack ? &PyProcedure::MatchBacktrackingBranch : &PyProcedure::MatchBranch;
    return build(r, index, tuples, otherwise, branching);
  });
}

using OptDate = std::optional<BareDateTime>;
using OptFloat = std::optional<double>;
using OptValue = std::optional<TypedValue>;

constexpr Signature kValiditySig{"Program.add_branching_procedure_with_validity_pred", kBranchingParams};
VASKEL_METHOD(add_branching_procedure_with_validity_pred) {
  return branching_call<std::tuple<OptDate, OptDate, ProcedureIndex>>(
      kValiditySig, self, args, nargs, kwnames, [](auto& r, auto index, auto& tuples, auto& otherwise, auto branching) {
        return add_branching_procedure_with_two_args<OptDate, OptDate>(r, index, tuples, otherwise,
                                                                        &PyPredicate::Validity, branching);
      });
}

constexpr Signature kExecutionSig{"Program.add_branching_procedure_with_execution_pred", kBranchingParams};
VASKEL_METHOD(add_branching_procedure_with_execution_pred) {
  return branching_call<std::tuple<OptDate, OptDate, ProcedureIndex>>(
      kExecutionSig, self, args, nargs, kwnames, [](auto& r, auto index, auto& tuples, auto& otherwise, auto branching) {
        return add_branching_procedure_with_two_args<OptDate, OptDate>(r, index, tuples, otherwise,
                                                                        &PyPredicate::Execution, branching);
      });
}

constexpr Signature kQuantitySig{"Program.add_branching_procedure_with_quantity_pred", kBranchingParams};
VASKEL_METHOD(add_branching_procedure_with_quantity_pred) {
  return branching_call<std::tuple<OptFloat, OptFloat, ProcedureIndex>>(
      kQuantitySig, self, args, nargs, kwnames, [](auto& r, auto index, auto& tuples, auto& otherwise, auto branching) {
        return add_branching_procedure_with_two_args<OptFloat, OptFloat>(r, index, tuples, otherwise,
                                                                          &PyPredicate::Quantity, branching);
      });
}

constexpr Signature kMatchAttrSig{"Program.add_branching_procedure_with_match_attr_pred", kBranchingParams};
VASKEL_METHOD(add_branching_procedure_with_match_attr_pred) {
  return branching_call<std::tuple<std::string, TypedValue, ProcedureIndex>>(
      kMatchAttrSig, self, args, nargs, kwnames, [](auto& r, auto index, auto& tuples, auto& otherwise, auto branching) {
        return add_branching_procedure_with_two_args<std::string, TypedValue>(
            r, index, tuples, otherwise, &PyPredicate::MatchesAttributes, branching);
      });
}

constexpr Signature kAttrRangeSig{"Program.add_branching_procedure_with_attr_in_range_pred", kBranchingParams};
VASKEL_METHOD(add_branching_procedure_with_attr_in_range_pred) {
  return branching_call<std::tuple<std::string, OptValue, OptValue, ProcedureIndex>>(
      kAttrRangeSig, self, args, nargs, kwnames, [](auto& r, auto index, auto& tuples, auto& otherwise, auto branching) {
        return add_branching_procedure_with_three_args<std::string, OptValue, OptValue>(
            r, index, tuples, otherwise, &PyPredicate::AttributeInRange, branching);
      });
}

constexpr Signature kMatrixSig{"Program.add_matrix_procedure", kMatrixParams};
VASKEL_METHOD(add_matrix_procedure) {
  return building_call<2>(kMatrixSig, self, args, nargs, kwnames, [](ProgramRecord& r, PyObject** a) -> PyObject* {
    ProcedureIndex index;
    Instance<MatrixProcedureRecord>* matrix;
    if (!arg("index", to_index(a[0], index)) ||
        !arg("matrix", to_instance(a[1], class_type(ClassId::MatrixProcedure), matrix)))
      return nullptr;
    SharedHold matrix_hold;
    if (!matrix_hold.acquire(matrix->borrow)) return nullptr;
    return add(r, index, PyProcedure::Matrix(matrix_rows(matrix->record)));
  });
}

// ---------------------------------------------------------------------------
// Reading methods.

// A float for a value, the caller's object for anything undefined.
PyObject* result_to_python(const ProcessResult& result, PyObject* undefined) noexcept {
  if (result.is_value()) return PyFloat_FromDouble(result.number());
  return Py_NewRef(undefined);
}

PyObject* copy(PyObject* self, PyObject*) noexcept {
  return guard([&]() -> PyObject* {
    Program* program = as_instance<ProgramRecord>(self);
    SharedHold hold;
    if (!hold.acquire(program->borrow)) return nullptr;
    return new_instance<ProgramRecord>(Py_TYPE(self), program->record);
  });
}

PyObject* get_procedure_index(PyObject* self, void*) noexcept {
  Program* program = as_instance<ProgramRecord>(self);
  SharedHold hold;
  if (!hold.acquire(program->borrow)) return nullptr;
  return PyLong_FromUnsignedLongLong(program->record.procedure_index);
}

constexpr Signature kExecuteSig{"Program.execute", kExecuteParams};
VASKEL_METHOD(execute) {
  return guard([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind(kExecuteSig, args, nargs, kwnames, a)) return nullptr;
    Program* program = as_instance<ProgramRecord>(self);
    SharedHold hold;
    if (!hold.acquire(program->borrow)) return nullptr;
    Demand* demand;
    if (!arg("demand", to_demand(a[0], demand))) return nullptr;
    SharedHold demand_hold;
    if (!demand_hold.acquire(demand->borrow)) return nullptr;
    const ProgramRecord& r = program->record;
    return result_to_python(r.vm.execute(DemandView::of(demand->record), r.procedure_index), a[1]);
  });
}

constexpr Signature kExecuteManySig{"Program.execute_many", kExecuteManyParams};
// Not noexcept: a forced unwind passes through when the interpreter ends
// this thread (see ext/batch.hpp).
PyObject* execute_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_unlocking([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind(kExecuteManySig, args, nargs, kwnames, a)) return nullptr;
    Program* program = as_instance<ProgramRecord>(self);
    SharedHold hold;
    if (!hold.acquire(program->borrow)) return nullptr;
    // An entry point that is not in the table prices everything undefined.
    const ProgramVM& vm = program->record.vm;
    const std::optional<EntryPoint> entry = vm.entry_point(program->record.procedure_index);
    DemandBatch batch;
    std::optional<Answers> answers;
    try {
      if (!arg("demands", batch.take(a[0], entry.has_value()))) return nullptr;
      if (entry) answers = batch.answers();
    } catch (const std::bad_alloc&) {
      raise_batch_memory_error();
      return nullptr;
    }
    if (entry) {
      try {
        if (!price_views(vm, *entry, batch.size(), batch.views_data(), *answers)) return nullptr;
      } catch (...) {
        if (thread_ending()) batch.forget_references();  // without the lock
        throw;
      }
    }
    return build_list(batch, answers ? &*answers : nullptr, a[1]);
  });
}

// ---------------------------------------------------------------------------
// Saving and loading (see core/serialize.hpp), pickling and copying.

PyObject* to_bytes(PyObject* self, PyObject*) noexcept {
  return guard([&]() -> PyObject* {
    Program* program = as_instance<ProgramRecord>(self);
    SharedHold hold;
    if (!hold.acquire(program->borrow)) return nullptr;
    const std::string bytes = serial::program_to_bytes(program->record.log, program->record.procedure_index);
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  });
}

// Any contiguous bytes-like object: bytes, bytearray, memoryview, PickleBuffer.
// No Python code runs while the buffer is read. A bytes object cannot change,
// so it is read with the interpreter lock released (a large program takes
// most of a second to load); other buffers may be written by another thread
// meanwhile, and are read with the lock held. Not noexcept, as execute_many:
// a forced unwind passes through when the interpreter ends this thread.
constexpr Param kFromBytesParams[] = {{"data"}};
constexpr Signature kFromBytesSig{"Program.from_bytes", kFromBytesParams};
PyObject* from_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_unlocking([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind(kFromBytesSig, args, nargs, kwnames, a)) return nullptr;
    if (!PyObject_CheckBuffer(a[0])) {
      arg("data", expected("a bytes-like object", a[0]));
      return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(a[0], &view, PyBUF_SIMPLE) != 0) return nullptr;
    const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(view.buf),
                                             static_cast<std::size_t>(view.len));
    std::variant<serial::LoadedProgram, std::string> loaded;
    std::exception_ptr failure;
    const auto load = [&]() noexcept {
      try {
        loaded = serial::program_from_bytes(data);
      } catch (...) {
        failure = std::current_exception();
      }
    };
    if (PyBytes_CheckExact(a[0])) {
      without_lock(load);
    } else {
      load();
    }
    PyBuffer_Release(&view);
    if (failure) std::rethrow_exception(failure);
    if (auto* error = std::get_if<std::string>(&loaded)) {
      PyErr_Format(PyExc_ValueError, "Cannot load the program: %s", error->c_str());
      return nullptr;
    }
    // `self` is the class: from_bytes is a class method.
    return new_instance<ProgramRecord>(reinterpret_cast<PyTypeObject*>(self),
                                       std::move(*std::get_if<serial::LoadedProgram>(&loaded)));
  });
}

// Pickled as Program.from_bytes(data); from protocol 5 on the data is a
// PickleBuffer, which a pickler with a buffer_callback passes out of band.
PyObject* reduce_ex(PyObject* self, PyObject* protocol_arg) noexcept {
  return guard([&]() -> PyObject* {
    const long protocol = PyLong_AsLong(protocol_arg);
    if (protocol == -1 && PyErr_Occurred() != nullptr) return nullptr;
    const Ref loader = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "from_bytes"));
    if (!loader) return nullptr;
    Ref data = Ref::steal(to_bytes(self, nullptr));
    if (!data) return nullptr;
    if (protocol >= 5) {
      data = Ref::steal(PyPickleBuffer_FromObject(data.get()));
      if (!data) return nullptr;
    }
    return Py_BuildValue("(O(O))", loader.get(), data.get());
  });
}

PyObject* deepcopy(PyObject* self, PyObject* /*memo*/) noexcept { return copy(self, nullptr); }

// ---------------------------------------------------------------------------
// The class.

constexpr Signature kNewSig{"Program.__new__", kNewParams};
PyObject* program_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind(kNewSig, args, kwargs, a)) return nullptr;
    std::optional<ProcedureIndex> capacity;
    if (!arg("capacity", convert(a[0], capacity))) return nullptr;
    if (!capacity) return new_instance<ProgramRecord>(type);
    // A capacity beyond the address space is as good a hint as SIZE_MAX.
    return new_instance<ProgramRecord>(type, static_cast<std::size_t>(*capacity));
  });
}

constexpr const char kClassDoc[] =
    "A representation of a pricing program.\n"
    "\n"
    "This class is implemented natively and exposed to Python as an extension\n"
    "class.\n"
    "\n"
    "This class has a very *delicate* API, so you might want to use\n"
    "`create_program`:func: instead.\n"
    "\n"
    "You must comply with the following rules:\n"
    "\n"
    "- Each procedure is identified uniquely by an unsigned integer; all the\n"
    "  methods take an `index` parameter for this purpose.\n"
    "\n"
    "  Trying to reuse an index will raise a ValueError.\n"
    "\n"
    "- For procedures that take sub-procedures, you must first add the\n"
    "  sub-procedures and use the given identifiers to refer to them.\n"
    "\n"
    "- The last procedure added to the program is the entry point of the pricing\n"
    "  program.\n"
    "\n"
    "The API has two broad groups of methods:\n"
    "\n"
    "- The methods ``add_`` to create the program (though you should use\n"
    "  `create_program`:func:), which update the Program's default the procedure.\n"
    "\n"
    "- The methods that execute the program for a given demand.";

#define VASKEL_BRANCHING_DOC(name, tuple, predicate)                                                        \
  #name "(index: ProcedureIndex, branches: Sequence[" tuple                                                \
        "], otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)\n--\n\n"                     \
        "Add a branching procedure with branches using " predicate                                          \
        "\n\nIf `backtrack` is True we create a BacktrackingBranchingProcedure\n"                           \
        "instead of the BranchingProcedure."

#define VASKEL_CUSTOM_VALUE_DOC                                              \
  "\n\nIn this implementation, the type AttrId is just a string (we assume\n" \
  "these attributes are always from the commodity).  The type CustomValue\n" \
  "can be numbers (float, and int), strings, datetime, timedelta and\n"       \
  "`ExternalObject`:class:\n"

// The docstrings are documentation kept to the letter, signature lines
// included, although some of those lines disagree with the binding (Python
// shows them as __text_signature__, nothing reads them to bind): a "/" in a
// non-branching method's line does not make its parameters positional-only
// (the branching methods' are), and the lines of add_setenv_procedure and
// add_setfallback_procedure call env the parameter that is passed by keyword
// as environment. Each such line is marked below; do not "fix" them.
PyMethodDef kMethods[] = {
    noargs_method("copy", copy,
                  "copy($self)\n--\n\nMake a deep copy of the program.\n\n"
                  "You can use this to cache programs that need further procedures.\n"
                  "After you created a program, you may want enclose its top procedure\n"
                  "as the sup-procedure, but keep the original program unaffected.\n"),
    // Kept to the letter: the "/" does not make these parameters positional-only.
    fastcall_method("add_identity_procedure", add_identity_procedure,
                    "add_identity_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
                    "Add an IdentityProcedure to the current program with the given `index`"),
    fastcall_method("add_undefined_procedure", add_undefined_procedure,
                    "add_undefined_procedure(index: int, title: str = None)\n--\n\n"
                    "Add an UndefinedProcedure to the current program with the given `index`."),
    fastcall_method("add_constant_procedure", add_constant_procedure,
                    "add_constant_procedure(index: int, value: float)\n--\n\n"
                    "Add a ConstantProcedure to the current program with the given `index`."),
    fastcall_method("add_getattr_procedure", add_getattr_procedure,
                    "add_getattr_procedure(index: int, attr: str)\n--\n\n"
                    "Add a GetAttributeProcedure to the current program with the given\n`index`."),
    // Kept to the letter: the "/" does not make these parameters positional-only.
    fastcall_method("add_varname_procedure", add_varname_procedure,
                    "add_varname_procedure(index: ProcedureIndex, varname: str, default: float, /)\n--\n\n"
                    "Add a procedure that reads a variable to the current program with the\n"
                    "given `index`."),
    fastcall_method("add_formula_procedure", add_formula_procedure,
                    "add_formula_procedure(index: ProcedureIndex, code: str, procedures: List[ProcedureIndex])"
                    "\n--\n\n"
                    "Add a FormulaProcedure to the current program with the given `index`.\n\n"
                    "All sub-procedures must have been already added to the program.\n"
                    "Otherwise, raise a ValueError."),
    // Kept to the letter: the "/" does not make these parameters positional-only.
    fastcall_method("add_ceil_procedure", add_ceil_procedure,
                    "add_ceil_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
                    "Add a CeilRoundingProcedure to the current program with the given\n`index`."),
    // Kept to the letter: the "/" does not make these parameters positional-only.
    fastcall_method("add_floor_procedure", add_floor_procedure,
                    "add_floor_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
                    "Add a FloorRoundingProcedure to the current program with the given\n`index`."),
    // Kept to the letter: the "/" does not make these parameters positional-only.
    fastcall_method("add_round_procedure", add_round_procedure,
                    "add_round_procedure(index: ProcedureIndex, digits: int, method: str, proc: ProcedureIndex, /)"
                    "\n--\n\n"
                    "Add a RoundProcedure to the current program with the given\n`index`."),
    // Kept to the letter: the keyword is environment, not env, and the "/" does
    // not make these parameters positional-only.
    fastcall_method("add_setenv_procedure", add_setenv_procedure,
                    "add_setenv_procedure(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)"
                    "\n--\n\n"
                    "Add a SetEnvProcedure to the current program with the given `index`."),
    // Kept to the letter: the keyword is environment, not env, and the "/" does
    // not make these parameters positional-only.
    fastcall_method("add_setfallback_procedure", add_setfallback_procedure,
                    "add_setfallback_procedure(index: ProcedureIndex, env: Mapping[str, float],  "
                    "proc: ProcedureIndex, /)\n--\n\n"
                    "Add a SetFallbackEnvProcedure to the current program with the given\n`index`."),
    fastcall_method("add_branching_procedure_with_validity_pred", add_branching_procedure_with_validity_pred,
                    VASKEL_BRANCHING_DOC(add_branching_procedure_with_validity_pred,
                                         "Tuple[datetime, datetime, ProcedureIndex]", "ValidityPredicate.")),
    fastcall_method("add_branching_procedure_with_execution_pred", add_branching_procedure_with_execution_pred,
                    VASKEL_BRANCHING_DOC(add_branching_procedure_with_execution_pred,
                                         "Tuple[datetime, datetime, ProcedureIndex]", "ExecutionPredicate.")),
    fastcall_method("add_branching_procedure_with_quantity_pred", add_branching_procedure_with_quantity_pred,
                    VASKEL_BRANCHING_DOC(add_branching_procedure_with_quantity_pred,
                                         "Tuple[float, float, ProcedureIndex]", "QuantityPredicate.")),
    fastcall_method("add_branching_procedure_with_match_attr_pred", add_branching_procedure_with_match_attr_pred,
                    VASKEL_BRANCHING_DOC(add_branching_procedure_with_match_attr_pred,
                                         "Tuple[AttrId, CustomValue, ProcedureIndex]",
                                         "MatchesAttributePredicate") VASKEL_CUSTOM_VALUE_DOC),
    fastcall_method("add_branching_procedure_with_attr_in_range_pred",
                    add_branching_procedure_with_attr_in_range_pred,
                    VASKEL_BRANCHING_DOC(add_branching_procedure_with_attr_in_range_pred,
                                         "Tuple[AttrId, CustomValue, CustomValue, ProcedureIndex]",
                                         "AttributeInRangePredicate") VASKEL_CUSTOM_VALUE_DOC),
    fastcall_method("add_matrix_procedure", add_matrix_procedure,
                    "add_matrix_procedure($self, index, matrix)\n--\n\nAdd a matrix procedure to the program."),
    fastcall_method("execute", execute,
                    "execute($self, demand, undefined)\n--\n\n"
                    "Execute the program on a given unitary demand.  The value of `undefined`\n"
                    "is any Python object which is passed back when the program returns\n"
                    "Undefined."),
    fastcall_method("execute_many", execute_many, "execute_many($self, demands, undefined)\n--\n\n"),
    noargs_method("to_bytes", to_bytes,
                  "to_bytes($self)\n--\n\nThe whole program as bytes, for `from_bytes`:meth: in this or another\n"
                  "process: a compact, versioned form with a checksum."),
    fastcall_method("from_bytes", from_bytes,
                    "from_bytes($cls, data)\n--\n\nA program from the bytes `to_bytes`:meth: made (any bytes-like\n"
                    "object). Raise ValueError when they are truncated, corrupted or not a\n"
                    "program, or were written by a newer version of vaskel.",
                    METH_CLASS),
    {"__reduce_ex__", reduce_ex, METH_O, "__reduce_ex__($self, protocol, /)\n--\n\nPickle support."},
    noargs_method("__copy__", copy, "__copy__($self)\n--\n\nThe same as `copy`:meth:."),
    {"__deepcopy__", deepcopy, METH_O, "__deepcopy__($self, memo, /)\n--\n\nThe same as `copy`:meth:."},
    fastcall_method("explain", program_explain, kExplainDoc),
    fastcall_method("execute_table", execute_table, kExecuteTableDoc),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"procedure_index", get_procedure_index, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef VASKEL_METHOD
#undef VASKEL_BRANCHING_DOC
#undef VASKEL_CUSTOM_VALUE_DOC

}  // namespace

PyTypeObject* create_program_type() {
  return create_instance_type<ProgramRecord>("Program", "(capacity: int = None)", kClassDoc,
                                             {{Py_tp_new, slot(program_new)},
                                              {Py_tp_methods, kMethods},
                                              {Py_tp_getset, kGetSet}});
}

}  // namespace vaskel::ext
