// The module's classes and its function, as module initialisation registers
// them. Each class defines its creation function in its own file; module
// initialisation calls each at most once per process (until one succeeds)
// and keeps the type.
#pragma once

#include "ext/binding.hpp"

namespace vaskel::ext {

// Each answers a new reference to a freshly built heap type, or nullptr with
// a Python exception set. Listed in registration order.
PyTypeObject* create_program_type();
PyTypeObject* create_null_demand_type();
PyTypeObject* create_external_object_type();
PyTypeObject* create_unitary_demand_type();
PyTypeObject* create_matrix_procedure_type();
// The named tuple MatrixProcedure.check() answers with, created on first use
// (nullptr with an exception set when it cannot be).
PyTypeObject* matrix_finding_type() noexcept;
PyTypeObject* create_matrix_row_type();
// The classes of Program.explain's answer: created with the others, but not
// module attributes (the module's names are fixed); reach them with type().
PyTypeObject* create_explanation_type();
PyTypeObject* create_step_type();
// The class of Program.execute_table's answer, registered after float_round.
PyTypeObject* create_price_column_type();

// The classes: those registered first, in order; those not registered;
// then PriceColumn, registered after float_round.
enum class ClassId { Program, NullDemand, ExternalObject, UnitaryDemand, MatrixProcedure, MatrixRow, Explanation, Step,
                     PriceColumn };

// The type object of a class, as created by module initialisation (a
// borrowed reference that lives until the process ends), or nullptr before
// the module was initialised. Use it to recognise or create instances of a
// class other than Py_TYPE(self), e.g. an ExternalObject argument.
PyTypeObject* class_type(ClassId id) noexcept;

// The method definition of float_round (static storage; the function object
// is bound to the module at initialisation).
PyMethodDef* float_round_method_def() noexcept;

}  // namespace vaskel::ext
