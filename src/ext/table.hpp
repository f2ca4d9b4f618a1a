// Program.execute_table: prices every row of a table and answers a
// PriceColumn (ext/price_column.hpp).
#pragma once

#include "ext/binding.hpp"

namespace vaskel::ext {

// The method, for Program's method table. Not noexcept: taking the
// interpreter lock back may end the thread while the interpreter finalizes
// (see ext/batch.hpp).
PyObject* execute_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Its docstring, after its name.
extern const char kExecuteTableDoc[];

}  // namespace vaskel::ext
