// The matrix builders: MatrixRow collects the conditions, variable bindings
// and variable defaults of one row; MatrixProcedure collects rows, each with
// a fixed number or a formula as its result, for Program.add_matrix_procedure.
//
// create_matrix_procedure_type() and create_matrix_row_type() (declared in
// ext/classes.hpp) build the classes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/procedures.hpp"
#include "ext/binding.hpp"
#include "ext/values.hpp"

namespace vaskel::ext {

using PyMatrixCondition = MatrixCondition<VaskelPyTypes>;
using PyMatrixRow = MatrixRow<VaskelPyTypes>;

// What a MatrixRow instance holds: three lists, each in the order of the
// calls that filled it. Nothing is validated or deduplicated.
struct MatrixRowRecord {
  std::vector<PyMatrixCondition> conditions;
  std::vector<std::pair<std::string, double>> variables;
  std::vector<std::pair<std::string, double>> defaults;
};

// What a MatrixProcedure instance holds: the rows in the order of add_row,
// in flat arrays (see MatrixTable).
struct MatrixProcedureRecord {
  MatrixTable<VaskelPyTypes> table;
};

// A deep copy of the rows, in order, for a Matrix procedure. The caller holds
// the instance shared (SharedHold on its BorrowFlag) while this runs. May
// throw std::bad_alloc; call inside guard().
MatrixTable<VaskelPyTypes> matrix_rows(const MatrixProcedureRecord& matrix);

}  // namespace vaskel::ext
