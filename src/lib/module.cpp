// Module initialisation: PyInit__lowlevel creates the class objects once per
// process, then registers the classes and float_round, in a fixed order, in
// a fresh module and in its __all__.
//
// The module keeps process-wide state (the type objects and the finished
// module object), so it refuses to be imported by a second interpreter of
// the same process instead of sharing that state with it.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/cancel.hpp"
#include "ext/batch.hpp"
#include "ext/binding.hpp"
#include "ext/classes.hpp"
#include "ext/columns.hpp"
#include "ext/inputs.hpp"
#include "ext/compare.hpp"

namespace vaskel::ext {
namespace {

constexpr const char kModuleDoc[] =
    "A runtime that computes price tables very fast.\n"
    "\n"
    "It exposes a simple API to compute several demands in a row. The hot spot\n"
    "of computing a price table is computing many prices, so handing all the\n"
    "demands over in one call speeds the whole table up.\n"
    "\n"
    "Creating the demands remains the job of the calling side: doing that\n"
    "natively would, for now, take more work than it saves.";

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_lowlevel",
    kModuleDoc,
    0,        // no per-module state
    nullptr,  // the function is added during initialisation
    nullptr, nullptr, nullptr, nullptr,
};

struct ClassEntry {
  const char* name;
  ClassId id;
  PyTypeObject* (*create)();
};

// Registration order, which is also the order of __all__:
//   Program, NullDemand, ExternalObject, UnitaryDemand, MatrixProcedure,
//   MatrixRow, then the function float_round.
constexpr std::initializer_list<ClassEntry> kClasses = {
    {"Program", ClassId::Program, create_program_type},
    {"NullDemand", ClassId::NullDemand, create_null_demand_type},
    {"ExternalObject", ClassId::ExternalObject, create_external_object_type},
    {"UnitaryDemand", ClassId::UnitaryDemand, create_unitary_demand_type},
    {"MatrixProcedure", ClassId::MatrixProcedure, create_matrix_procedure_type},
    {"MatrixRow", ClassId::MatrixRow, create_matrix_row_type},
};

// Classes beyond the seven names above. The module's public names stay
// exactly those seven (and __all__ lists them alone): these classes are
// created at initialisation like the others and kept in the private dict
// `_classes` (with the named tuple MatrixFinding), from which the vaskel
// package exports them. Their instances come only from the module's methods.
constexpr std::initializer_list<ClassEntry> kMoreClasses = {
    {"PriceColumn", ClassId::PriceColumn, create_price_column_type},
    {"Explanation", ClassId::Explanation, create_explanation_type},
    {"Step", ClassId::Step, create_step_type},
};

constexpr std::size_t kClassCount = 9;

// Type objects, created once per process and kept until it ends; a creation
// that fails leaves its entry empty, so a later import tries again.
PyTypeObject* g_types[kClassCount] = {};

// The interpreter that first initialised the module, and the module it got.
std::int64_t g_interpreter = -1;
PyObject* g_module = nullptr;

PyTypeObject* class_type_or_create(const ClassEntry& entry) {
  PyTypeObject*& type = g_types[static_cast<std::size_t>(entry.id)];
  if (type == nullptr) type = guard([&] { return entry.create(); });
  return type;
}

[[gnu::cold, gnu::noinline]] void class_failed(const char* name) {
  Ref cause = fetch_pending();
  const Ref text = Ref::steal(PyUnicode_FromFormat("An error occurred while initializing class %s", name));
  raise_with_cause(PyExc_RuntimeError, text.get(), std::move(cause));
}

// Appends `name` to the module's __all__ (created on first use) and sets the
// module attribute.
bool add(PyObject* module, const char* name, PyObject* value) {
  static constexpr const char kAll[] = "__all__";
  Ref all = Ref::steal(PyObject_GetAttrString(module, kAll));
  if (!all) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, kAll, all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_Format(PyExc_TypeError, "%s.__all__ must be a list, not %s", PyModule_GetName(module),
                 Py_TYPE(all.get())->tp_name);
    return false;
  }
  const Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttr(module, text.get(), value) == 0;
}

// An execution on a thread that holds the interpreter lock (execute,
// explain) stops within the demand when a signal handler raises, whose
// exception is then left set (core/cancel.hpp).
bool signal_handler_raised() noexcept { return PyErr_CheckSignals() != 0; }

PyObject* init() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1 && PyErr_Occurred() != nullptr) return nullptr;
  // Only the main interpreter may be the first: the module's objects live
  // as long as the process, and a sub-interpreter's would end with it,
  // leaving the module unimportable by the main interpreter ever after.
  if (g_interpreter == -1 && PyInterpreterState_Get() == PyInterpreterState_Main()) g_interpreter = interpreter;
  if (interpreter != g_interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    g_interpreter == -1 ? "_lowlevel does not support sub-interpreters: only the main "
                                          "interpreter may import it"
                                        : "_lowlevel does not support sub-interpreters: it was first imported by "
                                          "another interpreter of this process");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);

  // Internal failures must be raisable without creating anything then.
  if (internal_failure_type() == nullptr) return nullptr;
  if (!record_main_thread()) return nullptr;
  if (!stop_producers_at_exit()) return nullptr;
  set_default_cancel_poll(&signal_handler_raised);

  // Discarded on any failure below: a later import starts afresh.
  const Ref module = Ref::steal(PyModule_Create(&g_module_def));
  if (!module) return nullptr;

  for (const ClassEntry& entry : kClasses) {
    PyTypeObject* type = class_type_or_create(entry);
    if (type == nullptr) {
      class_failed(entry.name);
      return nullptr;
    }
    if (!add(module.get(), entry.name, reinterpret_cast<PyObject*>(type))) return nullptr;
  }

  const Ref module_name = Ref::steal(PyModule_GetNameObject(module.get()));
  if (!module_name) return nullptr;
  const Ref function =
      Ref::steal(PyCFunction_NewEx(float_round_method_def(), module.get(), module_name.get()));
  if (!function) return nullptr;
  const Ref function_name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!function_name) return nullptr;
  const char* name = PyUnicode_AsUTF8(function_name.get());
  if (name == nullptr || !add(module.get(), name, function.get())) return nullptr;

  // The pricing behind vaskel.compare, private to the package.
  const Ref compare = Ref::steal(PyCFunction_NewEx(compare_tables_method_def(), module.get(), module_name.get()));
  if (!compare || PyModule_AddObjectRef(module.get(), "_compare_tables", compare.get()) < 0) return nullptr;

  const Ref more = Ref::steal(PyDict_New());
  if (!more) return nullptr;
  for (const ClassEntry& entry : kMoreClasses) {
    PyTypeObject* type = class_type_or_create(entry);
    if (type == nullptr) {
      class_failed(entry.name);
      return nullptr;
    }
    if (PyDict_SetItemString(more.get(), entry.name, reinterpret_cast<PyObject*>(type)) < 0) return nullptr;
  }
  PyTypeObject* finding = matrix_finding_type();
  if (finding == nullptr) return nullptr;
  if (PyDict_SetItemString(more.get(), "MatrixFinding", reinterpret_cast<PyObject*>(finding)) < 0) return nullptr;
  if (!add_input_classes(more.get())) return nullptr;
  if (PyObject_SetAttrString(module.get(), "_classes", more.get()) < 0) return nullptr;

  g_module = Py_NewRef(module.get());
  return Py_NewRef(module.get());
}

}  // namespace

PyTypeObject* class_type(ClassId id) noexcept { return g_types[static_cast<std::size_t>(id)]; }

}  // namespace vaskel::ext

PyMODINIT_FUNC PyInit__lowlevel() {
  return vaskel::ext::guard([] { return vaskel::ext::init(); });
}
