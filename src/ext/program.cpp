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
#include <system_error>
#include <thread>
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
#include "ext/inputs.hpp"
#include "ext/compare.hpp"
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
  const std::uint64_t count = program.log.count;
  std::optional<ProgramInputs> added;
  if (program.inputs.current(count)) added = inputs_of(index, procedure);
  program.log.records.reserve(program.log.records.size() + record.bytes.size());
  if (std::optional<VMError> error = program.vm.add_procedure(index, std::move(procedure))) {
    vmerror_to_pyerr(*error);
    return nullptr;
  }
  serial::append_record(program.log, std::move(record));
  if (added) program.inputs.advance(count, std::move(*added));
  program.procedure_index = index;
  Py_RETURN_NONE;
}

// A matrix of at least this many rows is encoded on a thread of its own
// (below that, starting the thread costs more than it saves).
constexpr std::size_t kEncodeAsideRows = 4096;

// Adds a matrix procedure of `rows`. The VM compiles them where they are
// (the caller holds them shared, so they cannot change meanwhile); the
// record of a large matrix is encoded from them on a thread of its own at
// the same time (the two take about as long, and both only read the rows).
// The VM waits for the record before the procedure joins its table, so a
// failure of either leaves the program as it was.
PyObject* add_matrix(ProgramRecord& program, ProcedureIndex index, const MatrixTable<VaskelPyTypes>& rows) {
  serial::EncodedRecord record;
  std::exception_ptr failure;
  const auto encode = [&]() noexcept {
    try {
      record = serial::encode_matrix_procedure(program.log, index, rows);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  // The thread joins on every way out (its destructor), before `record` goes.
  std::jthread encoder;
  if (rows.size() >= kEncodeAsideRows) {
    try {
      encoder = std::jthread(encode);
    } catch (const std::system_error&) {  // no thread to be had: encoded here
    }
  }
  if (!encoder.joinable()) encode();
  const std::uint64_t count = program.log.count;
  std::optional<ProgramInputs> added;
  if (program.inputs.current(count)) added = inputs_of_matrix(index, rows);
  const auto finish = [&] {
    if (encoder.joinable()) encoder.join();
    if (failure) std::rethrow_exception(failure);
    program.log.records.reserve(program.log.records.size() + record.bytes.size());
  };
  if (std::optional<VMError> error = program.vm.add_matrix_procedure(index, rows, finish)) {
    vmerror_to_pyerr(*error);
    return nullptr;
  }
  serial::append_record(program.log, std::move(record));
  if (added) program.inputs.advance(count, std::move(*added));
  program.procedure_index = index;
  Py_RETURN_NONE;
}

// Any kind convert() knows, as a converter for get<I>().
constexpr auto converted = [](PyObject* o, auto& out) { return convert(o, out); };

// Rows of each kind of method: building methods hold the program
// exclusively, reading methods shared; the unlocking kinds release the
// interpreter lock inside.
constexpr MethodRows<Exclusive<ProgramRecord>> building;
constexpr MethodRows<Shared<ProgramRecord>> reading;
constexpr MethodRows<Shared<ProgramRecord>, true> reading_unlocking;
constexpr MethodRows<NoHold, true> unlocking;

// Bodies shared by the methods that take (index, proc) and wrap one
// sub-procedure, and by those that take (index, environment, proc).
template <PyProcedure (*Make)(ProcedureIndex)>
constexpr auto add_wrapper = [](ProgramRecord& r, const auto& a) -> PyObject* {
  ProcedureIndex index, proc;
  if (!get<0>(a, to_index, index) || !get<1>(a, to_index, proc)) return nullptr;
  return add(r, index, Make(proc));
};

template <PyProcedure (*Make)(Environment, ProcedureIndex)>
constexpr auto add_environment = [](ProgramRecord& r, const auto& a) -> PyObject* {
  ProcedureIndex index, proc;
  Environment environment;
  const auto to_environment = [](PyObject* o, Environment& out) {
    return to_str_float_map(o, [&](std::string_view name, double value) {
      out.emplace_back(std::string(name), value);
    });
  };
  if (!get<0>(a, to_index, index) || !get<1>(a, to_environment, environment) || !get<2>(a, to_index, proc))
    return nullptr;
  return add(r, index, Make(std::move(environment), proc));
};

// ---------------------------------------------------------------------------
// Branching. The five methods take (index, branches, otherwise_procedure,
// backtrack); they differ in the predicate each branch tuple builds and in
// the fields before the tuple's procedure, converted as `Fields`. The
// catch-all joins the list last, and `backtrack` chooses the constructor.

template <auto Predicate, class... Fields>
constexpr auto add_branching = [](ProgramRecord& r, const auto& a) -> PyObject* {
  using Tuple = std::tuple<Fields..., ProcedureIndex>;
  ProcedureIndex index;
  std::vector<Tuple> tuples;
  std::optional<ProcedureIndex> otherwise;
  bool backtrack;
  if (!get<0>(a, to_index, index) || !get<1>(a, converted, tuples) || !get<2>(a, converted, otherwise) ||
      !get<3>(a, to_bool, backtrack))
    return nullptr;
  PyBranches branches;
  branches.reserve(tuples.size() + 1);
  for (Tuple& t : tuples) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      branches.emplace_back(Predicate(std::move(std::get<I>(t))...), std::get<sizeof...(Fields)>(t));
    }(std::index_sequence_for<Fields...>{});
  }
  if (otherwise) branches.emplace_back(PyPredicate::Otherwise(), *otherwise);
  return add(r, index, backtrack ? PyProcedure::MatchBacktrackingBranch(std::move(branches))
                                 : PyProcedure::MatchBranch(std::move(branches)));
};

using OptDate = std::optional<BareDateTime>;
using OptFloat = std::optional<double>;
using OptValue = std::optional<TypedValue>;

constexpr Param kBranchingParams[] = {
    {"index", true, true}, {"branches", true, true}, {"otherwise_procedure", true, true}, {"backtrack", true, true}};

#define VASKEL_BRANCHING_DOC(tuple, predicate)                                                              \
  "(index: ProcedureIndex, branches: Sequence[" tuple                                                      \
  "], otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)\n--\n\n"                           \
  "Add a branching procedure with branches using " predicate                                                \
  "\n\nIf `backtrack` is True we create a BacktrackingBranchingProcedure\n"                                 \
  "instead of the BranchingProcedure."

#define VASKEL_CUSTOM_VALUE_DOC                                              \
  "\n\nIn this implementation, the type AttrId is just a string (we assume\n" \
  "these attributes are always from the commodity).  The type CustomValue\n" \
  "can be numbers (float, and int), strings, datetime, timedelta and\n"       \
  "`ExternalObject`:class:\n"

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

// ---------------------------------------------------------------------------
// Saving and loading (see core/serialize.hpp), pickling and copying.

PyObject* to_bytes(PyObject* self, PyObject*) noexcept {
  return guard([&]() -> PyObject* {
    Program* program = as_instance<ProgramRecord>(self);
    SharedHold hold;
    if (!hold.acquire(program->borrow)) return nullptr;
    const std::string bytes = serial::program_to_bytes(program->record.log, program->record.procedure_index,
                                                         program->record.vm.procedure_names());
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  });
}

bool to_bytes_like(PyObject* o, PyObject*& out) noexcept {
  if (!PyObject_CheckBuffer(o)) return expected("a bytes-like object", o);
  out = o;
  return true;
}

// Any contiguous bytes-like object: bytes, bytearray, memoryview, PickleBuffer.
// No Python code runs while the buffer is read. A bytes object cannot change,
// so it is read with the interpreter lock released (a large program takes
// most of a second to load); other buffers may be written by another thread
// meanwhile, and are read with the lock held. `cls` is the class: from_bytes
// is a class method.
PyObject* from_bytes(PyObject* cls, PyObject* data_arg) {
  Py_buffer view;
  if (PyObject_GetBuffer(data_arg, &view, PyBUF_SIMPLE) != 0) return nullptr;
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
  if (PyBytes_CheckExact(data_arg)) {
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
  return new_instance<ProgramRecord>(reinterpret_cast<PyTypeObject*>(cls),
                                     std::move(*std::get_if<serial::LoadedProgram>(&loaded)));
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
// The methods, in the order of the class's method table.
//
// The docstrings are documentation kept to the letter, signature lines
// included, although some of those lines disagree with the binding (Python
// shows them as __text_signature__, nothing reads them to bind): a "/" in a
// non-branching method's line does not make its parameters positional-only
// (the branching methods' are), and the lines of add_setenv_procedure and
// add_setfallback_procedure call env the parameter that is passed by keyword
// as environment. Each such line is marked below; do not "fix" them.
constexpr auto kMethods = std::tuple{
    function_row("copy", copy, METH_NOARGS,
                 "($self)\n--\n\nMake a deep copy of the program.\n\n"
                 "You can use this to cache programs that need further procedures.\n"
                 "After you created a program, you may want enclose its top procedure\n"
                 "as the sup-procedure, but keep the original program unaffected.\n"),
    // Kept to the letter: the "/" does not make these parameters positional-only.
    building("Program.add_identity_procedure", {{"index"}, {"proc"}},
             "(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
             "Add an IdentityProcedure to the current program with the given `index`",
             add_wrapper<&PyProcedure::Identity>),
    building("Program.add_undefined_procedure", {{"index"}, {"title", false}},
             "(index: int, title: str = None)\n--\n\n"
             "Add an UndefinedProcedure to the current program with the given `index`.",
             [](ProgramRecord& r, const auto& a) -> PyObject* {
               ProcedureIndex index;
               std::optional<std::string> title;
               if (!get<0>(a, to_index, index) || !get<1>(a, converted, title)) return nullptr;
               return add(r, index, PyProcedure::ReturnUndefined(std::move(title)));
             }),
    building("Program.add_constant_procedure", {{"index"}, {"value"}},
             "(index: int, value: float)\n--\n\n"
             "Add a ConstantProcedure to the current program with the given `index`.",
             [](ProgramRecord& r, const auto& a) -> PyObject* {
               ProcedureIndex index;
               double value;
               if (!get<0>(a, to_index, index) || !get<1>(a, to_float, value)) return nullptr;
               return add(r, index, PyProcedure::ReturnConstant(value));
             }),
    building("Program.add_getattr_procedure", {{"index"}, {"attr"}},
             "(index: int, attr: str)\n--\n\n"
             "Add a GetAttributeProcedure to the current program with the given\n`index`.",
             [](ProgramRecord& r, const auto& a) -> PyObject* {
               ProcedureIndex index;
               std::string attr;
               if (!get<0>(a, to_index, index) || !get<1>(a, to_string, attr)) return nullptr;
               return add(r, index, PyProcedure::GetAttribute(std::move(attr)));
             }),
    // Kept to the letter: the "/" does not make these parameters positional-only.
    building("Program.add_varname_procedure", {{"index"}, {"varname"}, {"default"}},
             "(index: ProcedureIndex, varname: str, default: float, /)\n--\n\n"
             "Add a procedure that reads a variable to the current program with the\n"
             "given `index`.",
             [](ProgramRecord& r, const auto& a) -> PyObject* {
               ProcedureIndex index;
               std::string varname;
               double default_value;
               if (!get<0>(a, to_index, index) || !get<1>(a, to_string, varname) ||
                   !get<2>(a, to_float, default_value))
                 return nullptr;
               return add(r, index, PyProcedure::GetVariable(std::move(varname), default_value));
             }),
    building("Program.add_formula_procedure", {{"index"}, {"code"}, {"procedures"}},
             "(index: ProcedureIndex, code: str, procedures: List[ProcedureIndex])\n--\n\n"
             "Add a FormulaProcedure to the current program with the given `index`.\n\n"
             "All sub-procedures must have been already added to the program.\n"
             "Otherwise, raise a ValueError.",
             [](ProgramRecord& r, const auto& a) -> PyObject* {
               ProcedureIndex index;
               std::string_view code;
               std::vector<ProcedureIndex> procedures;
               if (!get<0>(a, to_index, index) || !get<1>(a, to_string_view, code) ||
                   !get<2>(a, converted, procedures))
                 return nullptr;
               // The view into `code` is still valid: the str is an argument of this call.
               formulae::FormulaOrError parsed = formulae::Formula::from_code(code);
               if (auto* error = std::get_if<std::string>(&parsed)) {
                 PyErr_SetString(PyExc_ValueError, error->c_str());
                 return nullptr;
               }
               return add(r, index,
                          PyProcedure::Formula(std::move(*std::get_if<formulae::Formula>(&parsed)),
                                               std::move(procedures)));
             }),
    // Kept to the letter: the "/" does not make these parameters positional-only.
    building("Program.add_ceil_procedure", {{"index"}, {"proc"}},
             "(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
             "Add a CeilRoundingProcedure to the current program with the given\n`index`.",
             add_wrapper<&PyProcedure::Ceil>),
    // Kept to the letter: the "/" does not make these parameters positional-only.
    building("Program.add_floor_procedure", {{"index"}, {"proc"}},
             "(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
             "Add a FloorRoundingProcedure to the current program with the given\n`index`.",
             add_wrapper<&PyProcedure::Floor>),
    // Kept to the letter: the "/" does not make these parameters positional-only.
    building("Program.add_round_procedure", {{"index"}, {"digits"}, {"method"}, {"proc"}},
             "(index: ProcedureIndex, digits: int, method: str, proc: ProcedureIndex, /)\n--\n\n"
             "Add a RoundProcedure to the current program with the given\n`index`.",
             [](ProgramRecord& r, const auto& a) -> PyObject* {
               ProcedureIndex index, proc;
               std::uint8_t digits;
               std::string_view method;
               if (!get<0>(a, to_index, index) || !get<1>(a, to_digits, digits) ||
                   !get<2>(a, to_string_view, method) || !get<3>(a, to_index, proc))
                 return nullptr;
               RoundingMethod rounding;
               if (!parse_method(method, rounding)) return nullptr;
               return add(r, index, PyProcedure::Round(digits, rounding, proc));
             }),
    // Kept to the letter: the keyword is environment, not env, and the "/" does
    // not make these parameters positional-only.
    building("Program.add_setenv_procedure", {{"index"}, {"environment"}, {"proc"}},
             "(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)\n--\n\n"
             "Add a SetEnvProcedure to the current program with the given `index`.",
             add_environment<&PyProcedure::SetEnv>),
    // Kept to the letter: the keyword is environment, not env, and the "/" does
    // not make these parameters positional-only.
    building("Program.add_setfallback_procedure", {{"index"}, {"environment"}, {"proc"}},
             "(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)\n--\n\n"
             "Add a SetFallbackEnvProcedure to the current program with the given\n`index`.",
             add_environment<&PyProcedure::SetFallback>),
    building("Program.add_branching_procedure_with_validity_pred", kBranchingParams,
             VASKEL_BRANCHING_DOC("Tuple[datetime, datetime, ProcedureIndex]", "ValidityPredicate."),
             add_branching<&PyPredicate::Validity, OptDate, OptDate>),
    building("Program.add_branching_procedure_with_execution_pred", kBranchingParams,
             VASKEL_BRANCHING_DOC("Tuple[datetime, datetime, ProcedureIndex]", "ExecutionPredicate."),
             add_branching<&PyPredicate::Execution, OptDate, OptDate>),
    building("Program.add_branching_procedure_with_quantity_pred", kBranchingParams,
             VASKEL_BRANCHING_DOC("Tuple[float, float, ProcedureIndex]", "QuantityPredicate."),
             add_branching<&PyPredicate::Quantity, OptFloat, OptFloat>),
    building("Program.add_branching_procedure_with_match_attr_pred", kBranchingParams,
             VASKEL_BRANCHING_DOC("Tuple[AttrId, CustomValue, ProcedureIndex]",
                                  "MatchesAttributePredicate") VASKEL_CUSTOM_VALUE_DOC,
             add_branching<&PyPredicate::MatchesAttributes, std::string, TypedValue>),
    building("Program.add_branching_procedure_with_attr_in_range_pred", kBranchingParams,
             VASKEL_BRANCHING_DOC("Tuple[AttrId, CustomValue, CustomValue, ProcedureIndex]",
                                  "AttributeInRangePredicate") VASKEL_CUSTOM_VALUE_DOC,
             add_branching<&PyPredicate::AttributeInRange, std::string, OptValue, OptValue>),
    building("Program.add_matrix_procedure", {{"index"}, {"matrix"}},
             "($self, index, matrix)\n--\n\nAdd a matrix procedure to the program.",
             [](ProgramRecord& r, const auto& a) -> PyObject* {
               ProcedureIndex index;
               Instance<MatrixProcedureRecord>* matrix;
               const auto to_matrix = [](PyObject* o, Instance<MatrixProcedureRecord>*& out) {
                 return to_instance(o, class_type(ClassId::MatrixProcedure), out);
               };
               if (!get<0>(a, to_index, index) || !get<1>(a, to_matrix, matrix)) return nullptr;
               SharedHold matrix_hold;
               if (!matrix_hold.acquire(matrix->borrow)) return nullptr;
               return add_matrix(r, index, matrix->record.table);
             }),
    reading("Program.execute", {{"demand"}, {"undefined"}},
            "($self, demand, undefined)\n--\n\n"
            "Execute the program on a given unitary demand.  The value of `undefined`\n"
            "is any Python object which is passed back when the program returns\n"
            "Undefined.",
            [](const ProgramRecord& r, const auto& a) -> PyObject* {
              Demand* demand;
              if (!get<0>(a, to_demand, demand)) return nullptr;
              SharedHold demand_hold;
              if (!demand_hold.acquire(demand->borrow)) return nullptr;
              const std::optional<EntryPoint> entry = r.vm.entry_point(r.procedure_index);
              const DemandView view = DemandView::of(demand->record);
              ProcessResult result = ProcessResult::annotated_undefined(Annotation::AnErrorOccurred);
              if (entry) {
                try {
                  result = r.vm.execute(view, *entry);
                } catch (const vaskel::detail::StackExhausted&) {
                  result = r.vm.execute_deep(view, *entry);
                }
              }
              return result_to_python(result, a[1]);
            }),
    // The program stays held shared while the batch is priced without the
    // interpreter lock (see ext/batch.hpp).
    reading_unlocking("Program.execute_many", {{"demands"}, {"undefined"}},
                      "($self, demands, undefined)\n--\n\n",
                      [](const ProgramRecord& r, const auto& a) -> PyObject* {
                        // An entry point that is not in the table prices everything undefined.
                        const ProgramVM& vm = r.vm;
                        const std::optional<EntryPoint> entry = vm.entry_point(r.procedure_index);
                        DemandBatch batch;
                        std::optional<Answers> answers;
                        try {
                          const auto take = [&](PyObject* o, DemandBatch& out) {
                            return out.take(o, entry.has_value());
                          };
                          if (!get<0>(a, take, batch)) return nullptr;
                          if (entry) answers = batch.answers();
                        } catch (const std::bad_alloc&) {
                          raise_batch_memory_error();
                          return nullptr;
                        }
                        if (entry) {
                          try {
                            if (!price_views(vm, *entry, batch.size(), batch.views_data(), *answers))
                              return nullptr;
                          } catch (...) {
                            if (thread_ending()) batch.forget_references();  // without the lock
                            throw;
                          }
                        }
                        return build_list(batch, answers ? &*answers : nullptr, a[1]);
                      }),
    function_row("to_bytes", to_bytes, METH_NOARGS,
                 "($self)\n--\n\nThe whole program as bytes, for `from_bytes`:meth: in this or another\n"
                 "process: a compact, versioned form with a checksum."),
    unlocking("Program.from_bytes", {{"data"}},
              "($cls, data)\n--\n\nA program from the bytes `to_bytes`:meth: made (any bytes-like\n"
              "object). Raise ValueError when they are truncated, corrupted or not a\n"
              "program, or were written by a newer version of vaskel.",
              [](PyObject* cls, const auto& a) -> PyObject* {
                PyObject* data = nullptr;
                if (!get<0>(a, to_bytes_like, data)) return nullptr;
                return from_bytes(cls, data);
              },
              METH_CLASS),
    function_row("__reduce_ex__", reduce_ex, METH_O, "($self, protocol, /)\n--\n\nPickle support."),
    function_row("__copy__", copy, METH_NOARGS, "($self)\n--\n\nThe same as `copy`:meth:."),
    function_row("__deepcopy__", deepcopy, METH_O, "($self, memo, /)\n--\n\nThe same as `copy`:meth:."),
    reading("Program.explain", {{"demand", true, true}}, kExplainDoc,
            [](const ProgramRecord& r, const auto& a) -> PyObject* {
              Demand* demand;
              if (!get<0>(a, to_demand, demand)) return nullptr;
              return explain_demand(r, *demand);
            }),
    function_row("execute_table", execute_table, METH_FASTCALL | METH_KEYWORDS, kExecuteTableDoc),
    building("Program.name_procedure", {{"index"}, {"name"}}, kNameProcedureDoc,
             [](ProgramRecord& r, const auto& a) -> PyObject* {
               ProcedureIndex index;
               std::string name;
               if (!get<0>(a, to_index, index) || !get<1>(a, to_string, name)) return nullptr;
               return name_procedure(r, index, std::move(name));
             }),
    function_row("explain_table", explain_table, METH_FASTCALL | METH_KEYWORDS, kExplainTableDoc),
    function_row("inputs", program_inputs_method, METH_NOARGS,
            "($self)\n--\n\nWhat the program reads, as a `vaskel.ProgramInputs`: each attribute its\n"
            "tests, matches, ranges, getattr and matrix conditions read (with the\n"
            "kinds of value it compares it with), the variables its formulas and\n"
            "variable procedures read, and the demand fields it tests. Every\n"
            "procedure added counts, reachable or not."),
    function_row("check", program_check_method, METH_NOARGS,
            "($self)\n--\n\nWhat is wrong with the program whatever the demand, as a list of\n"
            "`vaskel.ProgramFinding` (kind, procedure, name, reason); [] when there\n"
            "is nothing to say. The kinds: 'unset-variable', 'mixed-kinds',\n"
            "'never-matches', 'shadowed', 'missing-sub-procedure', 'unreachable'."),
    function_row("coverage", coverage, METH_FASTCALL | METH_KEYWORDS, kCoverageDoc),
};

#undef VASKEL_BRANCHING_DOC
#undef VASKEL_CUSTOM_VALUE_DOC

// ---------------------------------------------------------------------------
// The class.

constexpr FixedSignature kNewSig{"Program.__new__", {{"capacity", false}}};
PyObject* program_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&]() -> PyObject* {
    Args<1> a;
    if (!a.bind(kNewSig, args, kwargs)) return nullptr;
    std::optional<ProcedureIndex> capacity;
    if (!get<0>(a, converted, capacity)) return nullptr;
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

PyGetSetDef kGetSet[] = {
    {"procedure_index", get_procedure_index, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* create_program_type() {
  return create_instance_type<ProgramRecord>("Program", "(capacity: int = None)", kClassDoc,
                                             {{Py_tp_new, slot(program_new)},
                                              {Py_tp_methods, method_table<kMethods>()},
                                              {Py_tp_getset, kGetSet}});
}

}  // namespace vaskel::ext
