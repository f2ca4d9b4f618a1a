// Program.explain and the classes of its answer, Explanation and Step.
//
// explain prices one demand on the calling thread exactly as execute does,
// with the interpreter instantiated with a recording tracer, and keeps what
// each step did. An Explanation and its Steps share one immutable record of
// the trace, built in C++ during the call; their members build fresh Python
// objects on every access, so no Python object of an explanation can refer
// back to another (nothing to collect) and nothing a caller does to a detail
// dict changes the explanation.
//
// create_explanation_type() and create_step_type() are declared in
// ext/classes.hpp.
#pragma once

#include <string>

#include "core/procedures.hpp"
#include "ext/binding.hpp"

namespace vaskel::ext {

struct ProgramRecord;
class DemandRecord;

// The body of Program.explain(demand, /), called with the program held
// shared: holds the demand shared and answers an Explanation.
PyObject* explain_demand(const ProgramRecord& program, Instance<DemandRecord>& demand);

// The docstring of Program.explain, after its name.
extern const char kExplainDoc[];

struct DemandView;

// Program.explain of one demand laid out as a view (a UnitaryDemand's
// record, or a row of a table), with the program held shared.
PyObject* explain_view(const ProgramRecord& program, const DemandView& view);

// Program.name_procedure(index, name), with the program held exclusively.
PyObject* name_procedure(ProgramRecord& program, ProcedureIndex index, std::string name);
extern const char kNameProcedureDoc[];

// Program.explain_table(table, rows, /, *, date=..., quantity=...,
// start_date=..., attrs=None): a list of Explanation, one per row index.
PyObject* explain_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kExplainTableDoc[];

}  // namespace vaskel::ext
