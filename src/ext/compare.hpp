// Program.coverage, and the module's _compare_tables behind vaskel.compare:
// a table priced with the matrix row behind each answer.
#pragma once

#include "ext/binding.hpp"

namespace vaskel::ext {

// The method, for Program's method table. Not noexcept: taking the
// interpreter lock back may end the thread (see ext/batch.hpp).
PyObject* coverage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kCoverageDoc[];

// _compare_tables(baseline, candidate, table, date, quantity, start_date,
// attrs), all positional: (length, columns, summary), the buffers that
// vaskel._compare wraps as a PriceComparison.
PyMethodDef* compare_tables_method_def() noexcept;

}  // namespace vaskel::ext
