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

#include "ext/binding.hpp"

namespace vaskel::ext {

// Program.explain(demand, /): an Explanation. METH_FASTCALL | METH_KEYWORDS.
PyObject* program_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// The docstring of Program.explain.
extern const char kExplainDoc[];

}  // namespace vaskel::ext
