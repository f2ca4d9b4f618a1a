// The matrix builders: MatrixRow collects the conditions, variable bindings
// and variable defaults of one row; MatrixProcedure collects rows, each with
// a fixed number or a formula as its result, for Program.add_matrix_procedure.
//
// create_matrix_procedure_type() and create_matrix_row_type() (declared in
// ext/classes.hpp) build the classes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

#include "core/formulae/ast.hpp"
#include "core/procedures.hpp"
#include "ext/binding.hpp"
#include "ext/columns.hpp"
#include "support/values.hpp"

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

// The cells of one table column, as MatrixProcedure.add_rows reads them:
// each getter converts the cell of a row exactly as the MatrixRow method
// taking that kind of argument would, answering false with a Python
// exception set on failure. The source of a column (Python sequences, or
// the column reader of execute_table) only has to implement these.
class CellColumn {
 public:
  virtual ~CellColumn() = default;
  virtual bool is_null(std::size_t row) = 0;
  // False when is_null() answers false for every row.
  virtual bool may_hold_nulls() { return true; }
  virtual bool date(std::size_t row, BareDateTime& out) = 0;
  virtual bool number(std::size_t row, double& out) = 0;
  virtual bool value(std::size_t row, TypedValue& out) = 0;
  // A formula text (parsed, no sub-steps allowed) or a number.
  virtual bool result(std::size_t row, std::variant<formulae::Formula, double>& out) = 0;

  // Rows [begin, end) at once, row begin + i into out[i * stride], exactly
  // as the getters above read them: the first row that failed (its
  // exception set), or `end`. A source that can read a run of cells faster
  // than one by one overrides these.
  virtual std::size_t dates(std::size_t begin, std::size_t end, BareDateTime* out, std::size_t stride);
  virtual std::size_t numbers(std::size_t begin, std::size_t end, double* out, std::size_t stride);
  virtual std::size_t values(std::size_t begin, std::size_t end, TypedValue* out, std::size_t stride);
  // True when result() answers number() for every row: no cell is null
  // and none is text.
  virtual bool numbers_only() { return false; }
};

// A table: its number of rows and its columns by name.
class CellTable {
 public:
  virtual ~CellTable() = default;
  virtual std::size_t rows() const = 0;
  // The column, read as `use`, or nullptr with a Python exception set (no
  // such column, a column of another length or kind).
  virtual std::unique_ptr<CellColumn> column(std::string_view name, TableReader::CellUse use) = 0;
};

}  // namespace vaskel::ext
