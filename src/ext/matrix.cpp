// The classes MatrixRow and MatrixProcedure.
//
// Every method binds, holds its instance exclusively, converts all its
// arguments and only then appends, so a call that fails changes nothing.
// add_row copies the row's lists while it holds the row shared, before it
// converts `code`: Python code run by that conversion may change the row
// again, and must not reach the copy.
#include "ext/matrix.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/formulae/ast.hpp"
#include "core/matrix_check.hpp"
#include "core/procedures.hpp"
#include "core/serialize.hpp"
#include "ext/binding.hpp"
#include "ext/classes.hpp"
#include "ext/types.hpp"

namespace vaskel::ext {

namespace {

using Row = Instance<MatrixRowRecord>;
using Matrix = Instance<MatrixProcedureRecord>;

// The methods of both classes hold their instance exclusively.
constexpr MethodRows<Exclusive<MatrixRowRecord>> row_building;
constexpr MethodRows<Exclusive<MatrixProcedureRecord>> matrix_building;

// ---------------------------------------------------------------------------
// MatrixRow: each method converts its arguments and appends one entry.

// The four date conditions differ only in the engine condition they build.
template <PyMatrixCondition (*Make)(BareDateTime, BareDateTime)>
constexpr auto add_date_range = [](MatrixRowRecord& r, const auto& a) {
  BareDateTime start, end;
  // The conversions run in argument order and stop at the first failure, so a bad `start` is
  // reported without `end` being converted. The two dates are not compared here: a range whose end
  // is before its start is still appended.
  if (!get<0>(a, to_bare_datetime, start) || !get<1>(a, to_bare_datetime, end)) return false;
  r.conditions.push_back(Make(start, end));
  return true;
};

template <PyMatrixCondition (*Make)(BareDateTime)>
constexpr auto add_date = [](MatrixRowRecord& r, const auto& a) {
  BareDateTime date;
  if (!get<0>(a, to_bare_datetime, date)) return false;
  r.conditions.push_back(Make(date));
  return true;
};

// A (variable, value) pair for add_variable and add_default.
template <std::vector<std::pair<std::string, double>> MatrixRowRecord::*List>
constexpr auto add_binding = [](MatrixRowRecord& r, const auto& a) {
  // A variable given twice makes two entries, since nothing here looks for an earlier one; the
  // order of calls is the order of the list.
  std::string variable;
  double value;
  if (!get<0>(a, to_string, variable) || !get<1>(a, to_float, value)) return false;
  (r.*List).emplace_back(std::move(variable), value);
  return true;
};

constexpr FixedSignature kRowNewSig{"MatrixRow.__new__"};

// ---------------------------------------------------------------------------
// Pickling and copying, for both classes. They pickle as (class, (), bytes),
// the bytes in the form of core/serialize.hpp; __setstate__ replaces the
// contents with what the bytes hold, or raises ValueError and changes nothing.

// `o` as contiguous bytes for read(span), which runs no Python code.
template <class Read>
bool read_buffer(PyObject* o, Read&& read) {
  // An object without the buffer protocol, such as a str, is refused before a view is requested,
  // so there is nothing to release on this path.
  if (!PyObject_CheckBuffer(o)) return arg("state", expected("a bytes-like object", o));
  Py_buffer view;
  // PyBUF_SIMPLE asks for plain contiguous bytes, so `view.len` is the byte count passed to the
  // span below. An exporter that cannot provide that raises here, and that exception is left
  // pending.
  if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) return false;
  bool ok;
  // The view has to be released on every way out, a C++ exception from `read` included. An
  // exporter such as a bytearray refuses to be resized while a view of it is held, so a missed
  // release would lock the caller's object. The span must not be used after `read` returns.
  try {
    ok = read(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(view.buf),
                                            static_cast<std::size_t>(view.len)));
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
  return ok;
}

// Encodes the record under a shared hold, so the contents cannot change halfway through, then
// copies the string into a Python bytes object. The function is noexcept, so an exception leaving
// it would end the process; that is why the whole body runs inside guard, as in the functions
// below.
template <class Record>
PyObject* reduce_with(PyObject* self, std::string (*encode)(const Record&)) noexcept {
  return guard([&]() -> PyObject* {
    auto* inst = as_instance<Record>(self);
    SharedHold hold;
    if (!hold.acquire(inst->borrow)) return nullptr;
    const std::string bytes = encode(inst->record);
    const Ref state = Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!state) return nullptr;
    // Builds the three items (class, empty argument tuple, state): unpickling calls the class
    // without arguments and then __setstate__ with the bytes. The type is taken from the object
    // itself, so an instance of a subclass pickles as that subclass. "O" adds a reference of its
    // own, which leaves `state` free to drop the one it holds.
    return Py_BuildValue("(O()O)", reinterpret_cast<PyObject*>(Py_TYPE(self)), state.get());
  });
}

// Decodes `state` into a new record (decode answers it, or the reason it
// cannot), then moves it in under an exclusive hold.
template <class Record, class Decoded>
PyObject* setstate_with(PyObject* self, PyObject* state, const char* what,
                        std::variant<Decoded, std::string> (*decode)(std::span<const std::uint8_t>),
                        Record (*to_record)(Decoded&&)) noexcept {
  return guard([&]() -> PyObject* {
    auto* inst = as_instance<Record>(self);
    // The hold is taken before the buffer is requested and kept until the new record is in place,
    // so no other use of this instance can see or change it between the two.
    ExclusiveHold hold;
    if (!hold.acquire(inst->borrow)) return nullptr;
    Record record;
    // Decoding happens while the buffer is held, and its result goes into the local `record`, not
    // into the instance. A decode that fails or throws therefore leaves the instance as it was.
    const bool ok = read_buffer(state, [&](std::span<const std::uint8_t> data) {
      auto decoded = decode(data);
      // The variant holds either the decoded value or an error text. Returning from this branch is
      // what makes the unchecked dereference of the other alternative below valid.
      if (auto* error = std::get_if<std::string>(&decoded)) {
        PyErr_Format(PyExc_ValueError, "Cannot load the %s: %s", what, error->c_str());
        return false;
      }
      record = to_record(std::move(*std::get_if<Decoded>(&decoded)));
      return true;
    });
    if (!ok) return nullptr;
    // Reached only after the whole state was decoded and the buffer released, so the old contents
    // are replaced in one step.
    inst->record = std::move(record);
    Py_RETURN_NONE;
  });
}

// Serves both __copy__ and __deepcopy__, whose C signatures are the same: the second parameter is
// null for the first and the memo for the second, and is ignored in both cases. The record is
// copied under a shared hold, and the new object has the type of `self`, so copying an instance of
// a subclass gives that subclass.
template <class Record>
PyObject* copy_record(PyObject* self, PyObject* /*unused*/) noexcept {
  return guard([&]() -> PyObject* {
    auto* inst = as_instance<Record>(self);
    SharedHold hold;
    if (!hold.acquire(inst->borrow)) return nullptr;
    return new_instance<Record>(Py_TYPE(self), inst->record);
  });
}

// The two directions are not mirror images: encoding reads the built table, while decoding yields
// a list of rows from which matrix_record builds a new table.
std::string encode_matrix(const MatrixProcedureRecord& r) { return serial::matrix_to_bytes(r.table); }
MatrixProcedureRecord matrix_record(std::vector<PyMatrixRow>&& rows) {
  return MatrixProcedureRecord{MatrixTable<VaskelPyTypes>(rows)};
}

// The lists are passed by position. `variables` and `defaults` have the same type, so exchanging
// them here or in row_record would still compile and would turn bindings into defaults after a
// round trip.
std::string encode_row(const MatrixRowRecord& r) {
  return serial::matrix_row_to_bytes({r.conditions, r.variables, r.defaults});
}
MatrixRowRecord row_record(serial::RowParts&& parts) {
  return MatrixRowRecord{std::move(parts.conditions), std::move(parts.variables), std::move(parts.defaults)};
}

// These wrappers give the templates the plain two-argument signature a method table needs. The
// text passed to setstate_with ends up in the error, as in "Cannot load the matrix: ...".
PyObject* matrix_reduce(PyObject* self, PyObject*) noexcept {
  return reduce_with<MatrixProcedureRecord>(self, &encode_matrix);
}
PyObject* matrix_setstate(PyObject* self, PyObject* state) noexcept {
  return setstate_with<MatrixProcedureRecord, std::vector<PyMatrixRow>>(self, state, "matrix",
                                                                        &serial::matrix_from_bytes, &matrix_record);
}
PyObject* row_reduce(PyObject* self, PyObject*) noexcept { return reduce_with<MatrixRowRecord>(self, &encode_row); }
PyObject* row_setstate(PyObject* self, PyObject* state) noexcept {
  return setstate_with<MatrixRowRecord, serial::RowParts>(self, state, "matrix row", &serial::matrix_row_from_bytes,
                                                          &row_record);
}

// The pickling and copying methods of a class, in its method table.
template <class Record>
constexpr auto pickling_rows(PyObject* (*reduce)(PyObject*, PyObject*) noexcept,
                             PyObject* (*setstate)(PyObject*, PyObject*) noexcept) {
  // Returned as a tuple so that tuple_cat can join these entries to those of either class.
  return std::tuple{
      function_row("__reduce__", reduce, METH_NOARGS, "($self, /)\n--\n\nPickle support."),
      function_row("__setstate__", setstate, METH_O, "($self, state, /)\n--\n\nPickle support."),
      function_row("__copy__", &copy_record<Record>, METH_NOARGS,
                   "($self, /)\n--\n\nA copy that shares nothing with this one."),
      function_row("__deepcopy__", &copy_record<Record>, METH_O, "($self, memo, /)\n--\n\nThe same as __copy__."),
  };
}

// Each building entry gives the qualified name, the parameters, the docstring and the body. The
// part of a docstring before the "--" line is what CPython shows as the signature, so it has to
// agree with the parameter list next to it. The start_date methods build the engine's
// ExecutionDate conditions; the two names mean the same condition.
constexpr auto kRowMethods = std::tuple_cat(
    std::tuple{
        row_building("MatrixRow.add_condition_demand_date_in_range", {{"start"}, {"end"}},
                     "($self, start, end)\n--\n\n"
                     "Add a condition checking the demand's date is in the range `start`,\n"
                     "`end` (excluding `end`).",
                     add_date_range<&PyMatrixCondition::DemandDateInRange>),
        row_building("MatrixRow.add_condition_demand_date_is", {{"date"}},
                     "($self, date)\n--\n\n"
                     "Add a condition checking the demand's date is exactly a given value.",
                     add_date<&PyMatrixCondition::DemandDateIs>),
        row_building("MatrixRow.add_condition_start_date_in_range", {{"start"}, {"end"}},
                     "($self, start, end)\n--\n\n"
                     "Add a condition checking the commodities's date are all in the range\n"
                     "`start`, `end` (excluding `end`).",
                     add_date_range<&PyMatrixCondition::ExecutionDateInRange>),
        row_building("MatrixRow.add_condition_start_date_is", {{"date"}},
                     "($self, date)\n--\n\n"
                     "Add a condition checking the commodities's date are all the given\n"
                     "value.",
                     add_date<&PyMatrixCondition::ExecutionDateIs>),
        row_building("MatrixRow.add_condition_quantity_in_range", {{"min"}, {"max"}},
                     "($self, min, max)\n--\n\n"
                     "Add a condition checking the requests' quantities are all in the range\n"
                     "`start`, `end` (excluding `end`).",
                     [](MatrixRowRecord& r, const auto& a) {
                       // Both are left uninitialised, which is fine because they are read only
                       // after both conversions have succeeded. The bounds are not compared with
                       // each other here, so min 5 and max 2 is appended as given.
                       double minimum, maximum;
                       if (!get<0>(a, to_float, minimum) || !get<1>(a, to_float, maximum)) return false;
                       r.conditions.push_back(PyMatrixCondition::QuantityInRange(minimum, maximum));
                       return true;
                     }),
        row_building("MatrixRow.add_condition_quantity_is", {{"quantity"}},
                     "($self, quantity)\n--\n\n"
                     "Add a condition checking the requests' quantities are all the given\n"
                     "value.",
                     [](MatrixRowRecord& r, const auto& a) {
                       double quantity;
                       if (!get<0>(a, to_float, quantity)) return false;
                       r.conditions.push_back(PyMatrixCondition::QuantityIs(quantity));
                       return true;
                     }),
        row_building("MatrixRow.add_condition_attr_in_range", {{"attr"}, {"lower"}, {"upper"}},
                     "($self, attr, lower, upper)\n--\n\n"
                     "Add a condition checking that the attribute named `attr` has a value\n"
                     "in the range `start`, `end` (excluded) for all the commodities in the\n"
                     "demand.",
                     [](MatrixRowRecord& r, const auto& a) {
                       std::string attr;
                       TypedValue lower, upper;
                       // Converted from left to right, stopping at the first failure; nothing is
                       // appended until all three have succeeded. The kinds of `lower` and `upper`
                       // are not compared here, so a number and a text can be stored as the two
                       // bounds.
                       if (!get<0>(a, to_string, attr) || !get<1>(a, to_typed_value, lower) ||
                           !get<2>(a, to_typed_value, upper))
                         return false;
                       // The three are locals with no further use, so they are moved into the
                       // condition instead of copied.
                       r.conditions.push_back(
                           PyMatrixCondition::AttributeInRange(std::move(attr), std::move(lower), std::move(upper)));
                       return true;
                     }),
        row_building("MatrixRow.add_condition_attr_is", {{"attr"}, {"value"}},
                     "($self, attr, value)\n--\n\n"
                     "Add a condition checking that the attribute named `attr` has the given\n"
                     "value for all the commodities in the demand.",
                     [](MatrixRowRecord& r, const auto& a) {
                       std::string attr;
                       TypedValue value;
                       if (!get<0>(a, to_string, attr) || !get<1>(a, to_typed_value, value)) return false;
                       r.conditions.push_back(PyMatrixCondition::AttributeIs(std::move(attr), std::move(value)));
                       return true;
                     }),
        row_building("MatrixRow.add_variable", {{"variable"}, {"value"}},
                     "($self, variable, value)\n--\n\n"
                     "Set the value of the given variable.  This overrides the value of the\n"
                     "variable.  The scope of this binding is just the row.",
                     add_binding<&MatrixRowRecord::variables>),
        row_building("MatrixRow.add_default", {{"variable"}, {"value"}},
                     "($self, variable, value)\n--\n\n"
                     "Set the default value of the given variable.  This doesn't overrides\n"
                     "the value of the variable, only sets the default. The scope of this\n"
                     "default is just the row.",
                     add_binding<&MatrixRowRecord::defaults>),
    },
    pickling_rows<MatrixRowRecord>(row_reduce, row_setstate));

// ---------------------------------------------------------------------------
// MatrixProcedure

[[gnu::cold, gnu::noinline]] void raise_value_error(std::string_view text) noexcept {
  // Takes the text with its length, so it needs no terminating null and no format string, and a
  // percent sign in a parser message stays as it is. If the message object cannot be made, the
  // exception raised by that attempt stays pending, so callers can return failure either way.
  const Ref message = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
}

// `code` as a row result: text is always a formula (even "2.5"); anything
// else goes through Python's float conversion.
bool to_row_result(PyObject* code, std::variant<formulae::Formula, double>& out) {
  // The type of `code` decides, not what it looks like: the text "2.5" is parsed as a formula,
  // while the float 2.5 and the int 3 become the doubles 2.5 and 3.0. Subclasses of str count as
  // text. `out` is written only on success.
  if (PyUnicode_Check(code)) {
    std::string_view text;
    if (!to_string_view(code, text)) return false;
    formulae::FormulaOrError parsed = formulae::Formula::from_code(text);
    if (auto* error = std::get_if<std::string>(&parsed)) {
      raise_value_error(*error);
      return false;
    }
    // Cannot be null: the variant has two alternatives, and the error text was ruled out just
    // above.
    formulae::Formula& formula = *std::get_if<formulae::Formula>(&parsed);
    // A row has no sub-procedure list for #N to refer to.
    if (const std::uint64_t step = formula.max_substep_index(); step != 0) {
      // 0 means the formula refers to no sub-procedure. One whose highest reference is #2 gives 2
      // here and is refused with "found 2". ReaderColumn::result makes the same test, so both ways
      // of adding rows accept the same formulas.
      PyErr_Format(PyExc_ValueError, "Unexpected sub-procedures in Matrix result specification, found %llu",
                   static_cast<unsigned long long>(step));
      return false;
    }
    out = std::move(formula);
    return true;
  }
  double value;
  if (!to_float(code, value)) return false;
  out = value;
  return true;
}

// ---------------------------------------------------------------------------
// MatrixProcedure.add_rows

// A column given as a list or a tuple: a snapshot of its items is taken (a
// tuple), so Python code run by a conversion cannot change what is read.
class SequenceColumn final : public CellColumn {
 public:
  // `items` must be a real tuple, because the size and the cells are read with macros that check
  // nothing. Both places that create a column pass the result of PySequence_Tuple, which is one.
  explicit SequenceColumn(Ref items) : items_(std::move(items)) {}
  // Not part of CellColumn: the tables call it right after creating the column, to compare its
  // length with that of the columns before it.
  std::size_t size() const { return static_cast<std::size_t>(PyTuple_GET_SIZE(items_.get())); }

  // None is the null cell of a Python sequence. Comparing the pointer runs no Python code, so
  // looking for nulls has no side effects.
  bool is_null(std::size_t row) override { return cell(row) == Py_None; }
  bool date(std::size_t row, BareDateTime& out) override { return to_bare_datetime(cell(row), out); }
  bool number(std::size_t row, double& out) override { return to_float(cell(row), out); }
  bool value(std::size_t row, TypedValue& out) override { return to_typed_value(cell(row), out); }
  bool result(std::size_t row, std::variant<formulae::Formula, double>& out) override {
    return to_row_result(cell(row), out);
  }

 private:
  // Returns a borrowed reference without a bounds check: `row` must be below size(). The tuple
  // keeps the cell alive while it is converted, even if Python code run by the conversion empties
  // the caller's list.
  PyObject* cell(std::size_t row) const { return PyTuple_GET_ITEM(items_.get(), static_cast<Py_ssize_t>(row)); }
  Ref items_;
};

// A mapping of column name to list or tuple; every column has as many items
// as the first one read.
class MappingTable final : public CellTable {
 public:
  // The mapping is borrowed. The table is a local of add_rows, whose arguments outlive it.
  explicit MappingTable(PyObject* mapping) : mapping_(mapping) {}
  // Answers 0 until a column has been read, so the count is meaningful only after the columns have
  // been requested; add_table_rows keeps to that order.
  std::size_t rows() const override { return rows_.value_or(0); }

  // Returns null with a Python exception set when the column cannot be had. The intended use is
  // ignored, since the cells are Python objects and are converted when they are read, by whichever
  // method is called.
  std::unique_ptr<CellColumn> column(std::string_view name, TableReader::CellUse /*use*/) override {
    const Ref key = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return nullptr;
    // This may run the mapping's own __getitem__, and therefore arbitrary Python code. It happens
    // while the arguments are being resolved, before the matrix has been touched.
    const Ref items = Ref::steal(PyObject_GetItem(mapping_, key.get()));
    if (!items) {
      // Only a KeyError means a missing column and is replaced by a ValueError naming it. An
      // exception of another type raised by the mapping reaches the caller unchanged.
      if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "add_rows: the table has no column '%U'", key.get());
      }
      return nullptr;
    }
    // Arrays are refused in this kind of table, even though a dict may hold them: a mapping that
    // is not a dict does not go through the column reader.
    if (!PyList_Check(items.get()) && !PyTuple_Check(items.get())) {
      PyErr_Format(PyExc_TypeError, "add_rows: column '%U' must be a list or a tuple, not %.200s", key.get(),
                   Py_TYPE(items.get())->tp_name);
      return nullptr;
    }
    Ref snapshot = Ref::steal(PySequence_Tuple(items.get()));
    if (!snapshot) return nullptr;
    auto column = std::make_unique<SequenceColumn>(std::move(snapshot));
    // The first column requested fixes the length, and add_table_rows requests the result column
    // first. With 3 results and a condition column of 2 cells, the message says that the column
    // has 2 rows and the columns before it 3.
    if (!rows_) {
      rows_ = column->size();
    } else if (column->size() != *rows_) {
      PyErr_Format(PyExc_ValueError, "add_rows: column '%U' has %zu rows, the columns before it %zu", key.get(),
                   column->size(), *rows_);
      return nullptr;
    }
    return column;
  }

 private:
  PyObject* mapping_;
  // Empty until the first column is read, which is different from 0: after an empty first column
  // the count is 0, and a later column with cells is refused.
  std::optional<std::size_t> rows_;
};

// A column of execute_table's column reader: Arrow arrays, numpy arrays and
// sequences other than lists and tuples.
class ReaderColumn final : public CellColumn {
 public:
  // Keeps a reference to the table's reader, so a column must not outlive the table it came from.
  // In add_table_rows the columns are locals and the table belongs to the caller, which gives that
  // order.
  ReaderColumn(const TableReader& reader, int index) : reader_(reader), index_(index) {}

  bool is_null(std::size_t row) override { return reader_.cell_null(index_, at(row), hint_); }
  bool may_hold_nulls() override { return reader_.cell_column_may_hold_nulls(index_); }
  bool date(std::size_t row, BareDateTime& out) override { return reader_.cell_date(index_, at(row), hint_, out); }
  bool number(std::size_t row, double& out) override { return reader_.cell_number(index_, at(row), hint_, out); }
  bool value(std::size_t row, TypedValue& out) override { return reader_.cell_value(index_, at(row), hint_, out); }
  // The three range methods pass the whole range to the reader instead of using the base class's
  // loop, which makes one virtual call per cell. They return a row number as that loop does: the
  // row that failed, or `end`.
  std::size_t dates(std::size_t begin, std::size_t end, BareDateTime* out, std::size_t stride) override {
    return static_cast<std::size_t>(reader_.cell_dates(index_, at(begin), at(end), hint_, out, stride));
  }
  std::size_t numbers(std::size_t begin, std::size_t end, double* out, std::size_t stride) override {
    return static_cast<std::size_t>(reader_.cell_numbers(index_, at(begin), at(end), hint_, out, stride));
  }
  std::size_t values(std::size_t begin, std::size_t end, TypedValue* out, std::size_t stride) override {
    return static_cast<std::size_t>(reader_.cell_values(index_, at(begin), at(end), hint_, out, stride));
  }
  // When this is true, add_table_rows reads the results through numbers() and does not call
  // result() at all, so no cell is examined for formula text.
  bool numbers_only() override { return reader_.cell_column_numbers_only(index_); }
  bool result(std::size_t row, std::variant<formulae::Formula, double>& out) override {
    // Reads into a member, which stays valid while the kind is tested and the text compared below.
    // A number is passed on directly, a text is parsed as a formula, and a cell of another kind is
    // a TypeError.
    if (!reader_.cell_value(index_, at(row), hint_, cell_)) return false;
    if (cell_.kind() == TypedValue::Kind::Number) {
      out = cell_.as_number();
      return true;
    }
    if (cell_.kind() != TypedValue::Kind::Str) {
      PyErr_SetString(PyExc_TypeError, "a row's result must be a number or a formula text");
      return false;
    }
    // Result columns repeat a few formulas: the last one parsed is reused.
    if (!last_text_ || *last_text_ != cell_.as_str()) {
      // Only the previous text is remembered: the cells "a", "a", "b" are parsed twice in all, but
      // "a", "b", "a" three times, as the second "a" no longer matches.
      formulae::FormulaOrError parsed = formulae::Formula::from_code(cell_.as_str());
      if (auto* error = std::get_if<std::string>(&parsed)) {
        raise_value_error(*error);
        return false;
      }
      formulae::Formula& formula = *std::get_if<formulae::Formula>(&parsed);
      if (const std::uint64_t step = formula.max_substep_index(); step != 0) {
        PyErr_Format(PyExc_ValueError, "Unexpected sub-procedures in Matrix result specification, found %llu",
                     static_cast<unsigned long long>(step));
        return false;
      }
      // Stored only after the parse and the sub-procedure test have both passed, so a refused
      // formula is not kept for later rows.
      last_ = std::move(formula);
      last_text_ = cell_.as_str();
    }
    // A copy, not a move: the next row may hold the same text and need the formula again.
    out = *last_;
    return true;
  }

 private:
  static std::int64_t at(std::size_t row) { return static_cast<std::int64_t>(row); }
  const TableReader& reader_;
  int index_;
  std::size_t hint_ = 0;
  TypedValue cell_;
  std::optional<std::string> last_text_;
  std::optional<formulae::Formula> last_;
};

// A table as execute_table takes it (an object exporting Arrow, or a dict
// of columns), read by its column reader; a dict's lists and tuples are read
// as MappingTable reads them, and a dict is handed to the reader only when a
// column is of another kind (a dict of lists is read exactly as before).
class ReaderTable final : public CellTable {
 public:
  // `dict` is true only for a dict that is to be read column by column. An object exporting Arrow
  // passes false and is opened as a whole by open(). The table itself is borrowed.
  ReaderTable(PyObject* table, bool dict) : table_(table), dict_(dict) {}
  bool open() {
    // A dict is not opened here, because it is not yet known whether a column needs the reader;
    // column() opens it when it meets the first one that does.
    if (dict_) return true;
    if (!reader_.open_table(table_)) return false;
    opened_ = true;
    // For an Arrow table the count is known before any column is requested, so every column is
    // compared with it, the first included.
    rows_ = static_cast<std::size_t>(reader_.rows());
    return true;
  }
  std::size_t rows() const override { return rows_.value_or(0); }

  std::unique_ptr<CellColumn> column(std::string_view name, TableReader::CellUse use) override {
    const Ref key = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return nullptr;
    std::unique_ptr<CellColumn> column;
    std::size_t size;
    if (dict_) {
      // Returns a borrowed reference. Null has two meanings, told apart by PyErr_Occurred: the key
      // is absent, or the lookup itself raised, in which case that exception is kept. The lookup
      // goes straight to the dict's storage, so a __getitem__ or __missing__ defined by a subclass
      // is not used.
      PyObject* items = PyDict_GetItemWithError(table_, key.get());
      if (items == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "add_rows: the table has no column '%U'", key.get());
        return nullptr;
      }
      if (PyList_Check(items) || PyTuple_Check(items)) {
        Ref snapshot = Ref::steal(PySequence_Tuple(items));
        if (!snapshot) return nullptr;
        auto sequence = std::make_unique<SequenceColumn>(std::move(snapshot));
        size = sequence->size();
        column = std::move(sequence);
      }
    }
    // `column` is still empty in two cases: the table is not a dict, or it is a dict whose item is
    // neither a list nor a tuple.
    if (!column) {
      // Opens the reader once per table; further columns of other kinds in the same dict share it.
      if (!opened_) {
        if (!reader_.open_table(table_)) {
          prefix_error();
          return nullptr;
        }
        opened_ = true;
      }
      // A negative index is the reader's failure, with its exception pending; the prefix is put in
      // front of that message before returning.
      const int index = reader_.add_cell_column(std::string(name), use);
      if (index < 0) {
        prefix_error();
        return nullptr;
      }
      size = static_cast<std::size_t>(reader_.rows());
      column = std::make_unique<ReaderColumn>(reader_, index);
    }
    // Columns from both sources are held to one count, so a dict with a list of 3 cells and an
    // array of 4 is refused, whichever of the two is requested first.
    if (!rows_) {
      rows_ = size;
    } else if (size != *rows_) {
      PyErr_Format(PyExc_ValueError, "add_rows: column '%U' has %zu rows, the columns before it %zu", key.get(),
                   size, *rows_);
      return nullptr;
    }
    return column;
  }

  // "add_rows: " in front of the reader's message, the type kept.
  static void prefix_error() {
    // An exception outside these two families, such as a MemoryError or a KeyboardInterrupt, is
    // left pending exactly as it was raised.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return;
    Ref cause = fetch_pending();
    if (!cause) return;
    // The original exception has been taken out of the pending state by now. If its text or the
    // new message cannot be made, the exception from that attempt is the one the caller sees.
    const Ref text = Ref::steal(PyObject_Str(cause.get()));
    if (!text) return;
    const Ref message = Ref::steal(PyUnicode_FromFormat("add_rows: %U", text.get()));
    if (!message) return;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(cause.get()));
    // The type is only borrowed from `cause`, which is moved away in the next call, so a reference
    // of its own keeps it valid until the new exception has been raised.
    Py_INCREF(type);
    raise_with_cause(type, message.get(), std::move(cause));
    Py_DECREF(type);
  }

 private:
  PyObject* table_;
  bool dict_;
  bool opened_ = false;
  TableReader reader_;
  std::optional<std::size_t> rows_;
};

// The condition kinds of add_rows, named after the MatrixRow methods.
enum class TableCondition { DemandDateInRange, DemandDateIs, StartDateInRange, StartDateIs, QuantityInRange,
                            QuantityIs, AttrInRange, AttrIs };
// Describes the tuple expected for a kind. Its length is 1 for the kind, 1 more when `attribute`
// is set, and `columns`: 2 items for demand_date_is, 4 for attr_in_range.
struct TableConditionKind {
  const char* name;
  TableCondition kind;
  std::size_t columns;  // after the attribute name, for the attr kinds
  bool attribute;
};
// parse_conditions looks names up here, but its "unknown condition kind" message spells the list
// out by hand, so a kind added here must be added there and in condition_kind too.
constexpr TableConditionKind kTableConditions[] = {
    {"demand_date_in_range", TableCondition::DemandDateInRange, 2, false},
    {"demand_date_is", TableCondition::DemandDateIs, 1, false},
    {"start_date_in_range", TableCondition::StartDateInRange, 2, false},
    {"start_date_is", TableCondition::StartDateIs, 1, false},
    {"quantity_in_range", TableCondition::QuantityInRange, 2, false},
    {"quantity_is", TableCondition::QuantityIs, 1, false},
    {"attr_in_range", TableCondition::AttrInRange, 2, true},
    {"attr_is", TableCondition::AttrIs, 1, true},
};

// One condition of add_rows: its kind, the attribute name, its columns.
struct ColumnCondition {
  // Points into kTableConditions, which lives as long as the program, so moving a ColumnCondition
  // around does not affect it.
  const TableConditionKind* kind;
  std::string attribute;
  // Runs parallel to `columns`: names[k] is the name under which columns[k] was requested, needed
  // later to name the column in a cell's error. For a range kind, index 0 is the lower bound and 1
  // the upper.
  std::vector<std::string> names;
  std::vector<std::unique_ptr<CellColumn>> columns;
};
// `variable` is the name bound in the matrix, `name` the table column its values come from; errors
// use the latter.
struct ColumnBinding {
  std::string variable;
  std::string name;
  std::unique_ptr<CellColumn> column;
};

// The error of a cell: "add_rows: column '<name>', row <i>: <message>", a
// TypeError staying a TypeError and a ValueError or OverflowError becoming a
// ValueError, the original exception as the cause. Other exceptions (raised
// by Python code a conversion ran, say) pass unchanged.
[[gnu::cold, gnu::noinline]] bool cell_error(const std::string& column, std::size_t row) noexcept {
  // Expects a pending exception and returns false in every case, whether it rewrote the exception
  // or let it pass.
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
      !PyErr_ExceptionMatches(PyExc_OverflowError))
    return false;
  PyObject *type, *value, *traceback;
  // Fetching clears the pending state and hands over the three references. Normalising then makes
  // sure the value is an exception instance, which the traceback, the text and the cause below all
  // depend on.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const Ref cause = Ref::steal(value);
  const Ref t = Ref::steal(type), tb = Ref::steal(traceback);
  // Fetching separates the traceback from the exception, so it is put back; otherwise the cause
  // would be shown without the place it was raised.
  if (tb) PyException_SetTraceback(cause.get(), tb.get());
  // The new exception has one of two plain types. A subclass of TypeError becomes TypeError
  // itself, and an OverflowError, such as one from an int too large for a double, becomes a
  // ValueError.
  PyObject* kind = t && PyErr_GivenExceptionMatches(t.get(), PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError;
  const Ref text = Ref::steal(cause ? PyObject_Str(cause.get()) : nullptr);
  if (!text) PyErr_Clear();
  const Ref message = Ref::steal(PyUnicode_FromFormat("add_rows: column '%s', row %zu: %U", column.c_str(), row,
                                                      text ? text.get() : Py_None));
  if (!message) return false;
  PyErr_SetObject(kind, message.get());
  if (cause) {
    // PyErr_SetObject does not hand back the exception object, so it is fetched and normalised
    // once more to have an instance to which the cause can be attached, then restored as pending.
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    // Both setters take over the reference they are given, so each gets one of its own while
    // `cause` keeps the one it already holds.
    PyException_SetCause(v2, Ref::borrow(cause.get()).release());
    PyException_SetContext(v2, Ref::borrow(cause.get()).release());
    PyErr_Restore(t2, v2, tb2);
  }
  return false;
}

// `what` completes the message, as in "add_rows: a column name must be a str, not int". It is used
// for every name in the arguments: kinds, attributes, variables and columns.
bool column_name(PyObject* o, std::string& out, const char* what) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "add_rows: %s must be a str, not %.200s", what, Py_TYPE(o)->tp_name);
    return false;
  }
  return to_string(o, out);
}

// The `conditions` argument: a list or tuple of tuples (kind, [attribute,] column...).
bool parse_conditions(PyObject* o, CellTable& table, std::vector<ColumnCondition>& out) {
  if (!PyList_Check(o) && !PyTuple_Check(o)) {
    PyErr_Format(PyExc_TypeError, "add_rows: conditions must be a list or a tuple, not %.200s", Py_TYPE(o)->tp_name);
    return false;
  }
  // The loop runs over a private tuple, because requesting a column may run Python code that
  // changes the caller's list. The tuple also keeps each condition alive while its items are read.
  const Ref items = Ref::steal(PySequence_Tuple(o));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    PyObject* t = PyTuple_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) == 0) {
      PyErr_Format(PyExc_TypeError, "add_rows: condition %zd must be a tuple (kind, columns...), not %.200s", i,
                   Py_TYPE(t)->tp_name);
      return false;
    }
    std::string kind_name;
    if (!column_name(PyTuple_GET_ITEM(t, 0), kind_name, "a condition's kind")) return false;
    const TableConditionKind* kind = nullptr;
    // Iterates by reference so that `kind` points at the entry in the static table, not at a copy
    // that ends with the loop.
    for (const TableConditionKind& k : kTableConditions)
      if (kind_name == k.name) kind = &k;
    if (kind == nullptr) {
      PyErr_Format(PyExc_ValueError,
                   "add_rows: unknown condition kind '%s' (expected one of demand_date_in_range, demand_date_is, "
                   "start_date_in_range, start_date_is, quantity_in_range, quantity_is, attr_in_range, attr_is)",
                   kind_name.c_str());
      return false;
    }
    // For quantity_is this is 1 + 0 + 1 = 2, for attr_in_range 1 + 1 + 2 = 4. The test below lets
    // the rest of the loop read the items by position without further bounds checks.
    const auto expected_size = static_cast<Py_ssize_t>(1 + (kind->attribute ? 1 : 0) + kind->columns);
    if (PyTuple_GET_SIZE(t) != expected_size) {
      PyErr_Format(PyExc_ValueError, "add_rows: a '%s' condition is a tuple of %zd items, got %zd", kind->name,
                   expected_size, PyTuple_GET_SIZE(t));
      return false;
    }
    ColumnCondition c{kind, {}, {}, {}};
    // Item 0 was the kind. For the attribute kinds the next line uses item 1 as the attribute's
    // name and moves `next` to 2, so the loop after it sees nothing but column names.
    Py_ssize_t next = 1;
    if (kind->attribute && !column_name(PyTuple_GET_ITEM(t, next++), c.attribute, "an attribute name")) return false;
    for (; next < expected_size; ++next) {
      std::string name;
      if (!column_name(PyTuple_GET_ITEM(t, next), name, "a column name")) return false;
      using Use = TableReader::CellUse;
      // Tells the table how the cells will be read: quantities as numbers, attributes as typed
      // values, everything else as dates. It must agree with the operand type the matrix asks for
      // in add_table_rows, where the conversion actually happens.
      const Use use = kind->kind == TableCondition::QuantityInRange || kind->kind == TableCondition::QuantityIs
                          ? Use::Number
                          : kind->attribute ? Use::Value : Use::Date;
      std::unique_ptr<CellColumn> column = table.column(name, use);
      if (!column) return false;
      // Pushed together with the column so that the two lists stay in step. A column named by
      // several conditions is requested again for each of them.
      c.names.push_back(std::move(name));
      c.columns.push_back(std::move(column));
    }
    out.push_back(std::move(c));
  }
  return true;
}

// `variables` or `defaults`: None or a dict of variable name to column name.
bool parse_bindings(PyObject* o, const char* what, CellTable& table, std::vector<ColumnBinding>& out) {
  // An omitted optional argument may arrive as a null pointer; it is treated like None, and `out`
  // stays empty.
  if (o == nullptr || o == Py_None) return true;
  if (!PyDict_Check(o)) {
    PyErr_Format(PyExc_TypeError, "add_rows: %s must be a dict or None, not %.200s", what, Py_TYPE(o)->tp_name);
    return false;
  }
  // A new list of (key, value) pairs, so Python code run while a column is requested can change
  // the dict without disturbing this loop. The pairs come in the dict's own order, which becomes
  // the order of the bindings.
  const Ref items = Ref::steal(PyDict_Items(o));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    ColumnBinding b;
    if (!column_name(PyTuple_GET_ITEM(pair, 0), b.variable, "a variable name") ||
        !column_name(PyTuple_GET_ITEM(pair, 1), b.name, "a column name"))
      return false;
    // Bindings are always numeric, as in add_variable and add_default, where the value goes
    // through to_float.
    b.column = table.column(b.name, TableReader::CellUse::Number);
    if (!b.column) return false;
    out.push_back(std::move(b));
  }
  return true;
}

// The engine's kind of each condition kind of add_rows.
ConditionKind condition_kind(TableCondition kind) noexcept {
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // kind that was added but not mapped. AttrIs leaves through the break so that the function ends
  // in a return.
  switch (kind) {
    case TableCondition::DemandDateInRange: return ConditionKind::DemandDateInRange;
    case TableCondition::DemandDateIs: return ConditionKind::DemandDateIs;
    case TableCondition::StartDateInRange: return ConditionKind::ExecutionDateInRange;
    case TableCondition::StartDateIs: return ConditionKind::ExecutionDateIs;
    case TableCondition::QuantityInRange: return ConditionKind::QuantityInRange;
    case TableCondition::QuantityIs: return ConditionKind::QuantityIs;
    case TableCondition::AttrInRange: return ConditionKind::AttributeInRange;
    case TableCondition::AttrIs: break;
  }
  return ConditionKind::AttributeIs;
}

// The rows of `rows` that hold a cell whose columns are `columns`: a flag
// for each row, 0 where a column is null, or nothing when none is.
std::vector<std::uint8_t> rows_holding(std::span<CellColumn* const> columns, std::size_t rows) {
  // An empty result means "no nulls", not "no rows". With 4 rows, a lower bound null in row 1 and
  // an upper bound null in row 3, the flags are 1, 0, 1, 0: one missing operand drops the whole
  // cell from that row.
  std::vector<std::uint8_t> present;
  for (CellColumn* column : columns) {
    // A column that cannot hold nulls is not scanned, which saves a pass over all its rows.
    if (!column->may_hold_nulls()) continue;
    for (std::size_t r = 0; r < rows; ++r) {
      if (!column->is_null(r)) continue;
      // The flags are allocated at the first null found, and that must happen once only: assigning
      // again would erase the zeros set by earlier columns.
      if (present.empty()) present.assign(rows, 1);
      present[r] = 0;
    }
  }
  return present;
}

// The first failing cell, in the order a loop over the rows meets cells
// (row, then the row's cells in order: conditions, variables, defaults,
// result). Columns are read one after the other, each only up to the row of
// the failure held so far, so a failure found later replaces the one held
// only when its row is earlier.
class FirstFailure {
 public:
  // Starts at the row count, so the first column is read in full and a failure in any row is
  // earlier than `end_`.
  explicit FirstFailure(std::size_t rows) noexcept : end_(rows) {}

  // The rows the next column must read.
  std::size_t end() const noexcept { return end_; }
  // A column has stopped at `row` (reading all it had to read when row is
  // end()): the exception it raised is held, its message naming the cell.
  void stopped(std::size_t row, const std::string& column) noexcept {
    // Stopping at end() is success and leaves no exception to take. Example with 10 rows: one
    // column fails at 6, so the next reads rows 0 to 5; it fails at 2 and replaces the failure
    // held; a third reads rows 0 and 1, reports 2, and is ignored here. When two columns are bad
    // in the same row, the one read first wins, because the later one stops before that row.
    if (row >= end_) return;
    cell_error(column, row);
    PyObject *type, *value, *traceback;
    // Fetching clears the pending exception, which matters because more columns are converted
    // afterwards, and Python code must not be run with an exception set.
    PyErr_Fetch(&type, &value, &traceback);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    traceback_ = Ref::steal(traceback);
    end_ = row;
  }
  // An exception type is held exactly when stopped() has recorded a failure.
  explicit operator bool() const noexcept { return static_cast<bool>(type_); }
  // Raises the failure held.
  void raise() noexcept { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

 private:
  std::size_t end_;
  Ref type_, value_, traceback_;
};

// Reads every row of the table into the matrix, column by column: the rows
// are laid out first (which cells each holds, from the nulls), then each
// column's cells are converted straight into their places. On failure the
// matrix keeps only the rows it had.
bool add_table_rows(MatrixTable<VaskelPyTypes>& matrix, CellTable& table, PyObject* conditions_arg,
                    PyObject* result_arg, PyObject* variables_arg, PyObject* defaults_arg) {
  using Table = MatrixTable<VaskelPyTypes>;
  std::vector<ColumnCondition> conditions;
  std::vector<ColumnBinding> variables, defaults;
  std::string result_name;
  // The result column is resolved first, so with a mapping or a dict its length is the one the
  // other columns are compared with. All names are resolved before the matrix is touched, so a
  // failure up to here needs no rollback.
  if (!column_name(result_arg, result_name, "result")) return false;
  std::unique_ptr<CellColumn> result_column = table.column(result_name, TableReader::CellUse::Result);
  if (!result_column || !parse_conditions(conditions_arg, table, conditions) ||
      !parse_bindings(variables_arg, "variables", table, variables) ||
      !parse_bindings(defaults_arg, "defaults", table, defaults))
    return false;

  // Read only now, because a mapping or a dict learns its row count from its columns; before the
  // result column was requested it would be 0.
  const std::size_t n = table.rows();
  std::vector<std::vector<std::uint8_t>> present;  // one for each cell, in the order of `cells`
  // Room for one entry per cell, so the push_backs below do not reallocate `present`, and the
  // elements handed to `cells` through back() stay where they are.
  present.reserve(conditions.size() + variables.size() + defaults.size());
  std::vector<Table::BulkCell> cells;
  cells.reserve(present.capacity());
  for (const ColumnCondition& c : conditions) {
    std::vector<CellColumn*> columns;
    for (const auto& column : c.columns) columns.push_back(column.get());
    // Both bounds of a range are examined together, so a null in either one leaves the condition
    // out of that row instead of making a half-open range.
    present.push_back(rows_holding(columns, n));
    cells.push_back({condition_kind(c.kind->kind), c.attribute, present.back()});
  }
  // Variables before defaults, after the conditions: the slices passed to append_bulk below are
  // cut from `cells` by these counts alone.
  for (const auto* list : {&variables, &defaults}) {
    for (const ColumnBinding& b : *list) {
      CellColumn* column = b.column.get();
      present.push_back(rows_holding(std::span(&column, 1), n));
      // A binding has a single number per row, the same shape of operand as QuantityIs, which is
      // the kind used for its cell.
      cells.push_back({ConditionKind::QuantityIs, b.variable, present.back()});
    }
  }
  const std::span<const Table::BulkCell> all(cells);
  // Taken before anything is appended, so a rollback to it removes all the rows of this call and
  // leaves those that were there.
  const auto mark = matrix.mark();
  // Lays out the places for all n rows, to be filled below. With 2 conditions, 1 variable and 1
  // default, the slices are cells 0 and 1, cell 2 and cell 3. The later calls count from the start
  // of their own slice, so variable 0 is cell 2.
  Table::Bulk bulk = matrix.append_bulk(n, all.first(conditions.size()),
                                        all.subspan(conditions.size(), variables.size()),
                                        all.subspan(conditions.size() + variables.size()));
  // Nulls are not left out of the results as they are for the other cells: every row needs a
  // result, so a null there is an error of its row.
  const bool result_nulls = result_column->may_hold_nulls();
  FirstFailure failure(n);
  try {
    // The order of the loops, conditions, then variables, defaults and results, decides which cell
    // is reported when one row has several bad ones. FirstFailure relies on it, so the blocks must
    // not be reordered.
    for (std::size_t j = 0; j < conditions.size(); ++j) {
      ColumnCondition& c = conditions[j];
      for (std::size_t k = 0; k < c.columns.size(); ++k) {
        CellColumn& column = *c.columns[k];
        // Fills operand k of condition j (0 is the lower bound of a range, 1 the upper) up to the
        // failure held so far. The matrix calls back with runs of rows and a pointer to their
        // first place; the callback returns the row it stopped at, which becomes the argument of
        // stopped().
        failure.stopped(bulk.operand_runs(j, k, failure.end(),
                                          [&](std::size_t begin, std::size_t end, auto* first, std::size_t stride) {
                                            using Slot = std::remove_pointer_t<decltype(first)>;
                                            // The type of the place decides which conversion is
                                            // used, so the callback needs no switch over condition
                                            // kinds. All three branches are compiled only for
                                            // their own type.
                                            if constexpr (std::is_same_v<Slot, BareDateTime>) {
                                              return column.dates(begin, end, first, stride);
                                            } else if constexpr (std::is_same_v<Slot, double>) {
                                              return column.numbers(begin, end, first, stride);
                                            } else {
                                              return column.values(begin, end, first, stride);
                                            }
                                          }),
                        c.names[k]);
      }
    }
    // Bindings are read one cell at a time: the callback gets a row and the place for its value,
    // and returning false stops the column at that row.
    for (std::size_t j = 0; j < variables.size(); ++j) {
      CellColumn& column = *variables[j].column;
      failure.stopped(bulk.variables(j, failure.end(), [&](std::size_t r, double& x) { return column.number(r, x); }),
                      variables[j].name);
    }
    for (std::size_t j = 0; j < defaults.size(); ++j) {
      CellColumn& column = *defaults[j].column;
      failure.stopped(bulk.defaults(j, failure.end(), [&](std::size_t r, double& x) { return column.number(r, x); }),
                      defaults[j].name);
    }
    // A column of numbers alone is written as runs of doubles, one directly after the other
    // (stride 1), without building a formula-or-number variant for each row. Other columns take
    // the branch below, cell by cell.
    if (result_column->numbers_only()) {
      failure.stopped(bulk.number_results(failure.end(),
                                          [&](std::size_t begin, std::size_t end, double* out) {
                                            return result_column->numbers(begin, end, out, 1);
                                          }),
                      result_name);
    } else {
      failure.stopped(bulk.results(failure.end(),
                                   [&](std::size_t r, Table::Result& out) {
                                     // Tested before result() is called, so a null gets its own
                                     // message, which stopped() extends to "add_rows: column
                                     // '<name>', row <i>: a row's result cannot be null".
                                     if (result_nulls && result_column->is_null(r)) {
                                       PyErr_SetString(PyExc_ValueError, "a row's result cannot be null");
                                       return false;
                                     }
                                     return result_column->result(r, out);
                                   }),
                      result_name);
    }
  } catch (...) {
    // A C++ exception, such as running out of memory, must not leave half-filled rows in the
    // matrix either. It is thrown on after the rollback.
    matrix.rollback(mark);
    throw;
  }
  if (!failure) return true;
  // The rows are removed before the failure is raised, so the rollback runs with no Python
  // exception pending.
  matrix.rollback(mark);
  failure.raise();
  return false;
}

// The body of MatrixProcedure.add_rows(table, conditions, result,
// variables=None, defaults=None), with the matrix held exclusively.
PyObject* add_rows(MatrixProcedureRecord& matrix, const Args<5>& a) {
  // PyObject_HasAttrString answers 0 when the lookup fails and leaves no exception, so these two
  // tests need no error path.
  const int stream = PyObject_HasAttrString(a[0], "__arrow_c_stream__");
  const int array = PyObject_HasAttrString(a[0], "__arrow_c_array__");
  if (stream == 1 || array == 1 || PyDict_Check(a[0])) {
    // An export of Arrow data takes precedence: a dict subclass that has one of the two methods is
    // opened as Arrow, not read column by column.
    ReaderTable table(a[0], stream != 1 && array != 1);
    if (!table.open()) {
      ReaderTable::prefix_error();
      return nullptr;
    }
    if (!add_table_rows(matrix.table, table, a[1], a[2], a[3], a[4])) return nullptr;
    Py_RETURN_NONE;
  }
  // PyMapping_Check is true for anything that can be subscripted, lists, tuples and strings
  // included, so these have to be excluded by name to get this message and not a confusing one
  // from the column lookup.
  if (!PyMapping_Check(a[0]) || PyList_Check(a[0]) || PyTuple_Check(a[0]) || PyUnicode_Check(a[0])) {
    PyErr_Format(PyExc_TypeError,
                 "add_rows: table must be a mapping of column name to column or an object exporting "
                 "Arrow data (__arrow_c_stream__ or __arrow_c_array__), not %.200s",
                 Py_TYPE(a[0])->tp_name);
    return nullptr;
  }
  MappingTable table(a[0]);
  if (!add_table_rows(matrix.table, table, a[1], a[2], a[3], a[4])) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// MatrixProcedure.add_row

// Copies the row's lists while it holds the row shared, before it converts
// `code`.
constexpr auto add_row = [](MatrixProcedureRecord& matrix, const auto& a) {
  // The class is looked up at call time, and a missing one is reported as a SystemError instead of
  // being passed on to the instance check.
  PyTypeObject* row_type = class_type(ClassId::MatrixRow);
  if (row_type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "MatrixRow is not initialised");
    return false;
  }
  Row* row;
  if (!get<0>(a, [&](PyObject* o, Row*& out) { return to_instance(o, row_type, out); }, row)) return false;
  MatrixRowRecord copy;
  {
    // The block ends this hold before `code` is converted. If it lasted longer, a __float__ that
    // adds to the same row would find the row held.
    SharedHold row_hold;
    if (!row_hold.acquire(row->borrow)) return false;
    copy = row->record;
  }

  std::variant<formulae::Formula, double> result;
  if (!get<1>(a, to_row_result, result)) return false;
  // Everything that can fail in Python has been done by now, so this is the first and only change
  // to the matrix. The copy's lists go in the order conditions, variables, defaults; the last two
  // have the same type, so exchanging them would not be noticed by the compiler.
  matrix.table.add_row(copy.conditions, copy.variables, copy.defaults, std::move(result));
  return true;
};

// ---------------------------------------------------------------------------
// MatrixProcedure.check

// The class of a finding: a named tuple (kind, row, by, reason), created on
// first use and kept for the life of the process.
PyTypeObject* make_finding_type() noexcept {
  // A static local is initialised once, even with several threads. A failed creation is remembered
  // too: the first call leaves the exception of PyStructSequence_NewType pending, and later calls
  // find null with nothing pending, which is what the SystemError below is for.
  static PyTypeObject* type = [] {
    static PyStructSequence_Field fields[] = {
        {"kind", "'never-matches' or 'shadowed'"},
        {"row", "the row's position, from 0"},
        {"by", "the earlier row that shadows it, or None"},
        {"reason", "one sentence naming the conditions at fault"},
        {nullptr, nullptr},
    };
    static PyStructSequence_Desc desc = {
        "vaskel.MatrixFinding",
        "MatrixFinding(kind, row, by, reason)\n--\n\n"
        "A row of a matrix that can never be chosen, as MatrixProcedure.check()\n"
        "finds it.",
        fields, 4};
    return PyStructSequence_NewType(&desc);
  }();
  if (type == nullptr && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "MatrixFinding could not be created");
  return type;
}

PyObject* finding_to_python(PyTypeObject* type, const MatrixFinding& f) {
  // A new struct sequence starts with empty fields, and releasing it in that state is allowed, so
  // the early return below needs no special cleanup.
  Ref item = Ref::steal(PyStructSequence_New(type));
  if (!item) return nullptr;
  PyObject* kind = PyUnicode_FromString(f.kind == MatrixFinding::Kind::NeverMatches ? "never-matches" : "shadowed");
  PyObject* row = PyLong_FromSize_t(f.row);
  // A finding without an earlier row gets None. It needs a new reference, because SetItem takes
  // one over just as it does for the number in the other case.
  PyObject* by = f.by ? PyLong_FromSize_t(*f.by) : Py_NewRef(Py_None);
  PyObject* reason = PyUnicode_FromStringAndSize(f.reason.data(), static_cast<Py_ssize_t>(f.reason.size()));
  // SetItem steals each reference, a failed one (nullptr) included.
  PyStructSequence_SetItem(item.get(), 0, kind);
  PyStructSequence_SetItem(item.get(), 1, row);
  PyStructSequence_SetItem(item.get(), 2, by);
  PyStructSequence_SetItem(item.get(), 3, reason);
  // Tested after the fields have been stored, when `item` owns whatever was created; returning
  // then frees all of it at once.
  if (kind == nullptr || row == nullptr || by == nullptr || reason == nullptr) return nullptr;
  return item.release();
}

PyObject* check(PyObject* self, PyObject*) noexcept {
  return guard([&]() -> PyObject* {
    Matrix* matrix = as_instance<MatrixProcedureRecord>(self);
    SharedHold hold;
    // The shared hold lasts through the analysis and the building of the list, so the rows cannot
    // change while their positions are being reported.
    if (!hold.acquire(matrix->borrow)) return nullptr;
    PyTypeObject* type = matrix_finding_type();
    if (type == nullptr) return nullptr;
    const std::vector<MatrixFinding> findings = check_matrix(matrix->record.table);
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(findings.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < findings.size(); ++i) {
      PyObject* item = finding_to_python(type, findings[i]);
      if (item == nullptr) return nullptr;
      // SET_ITEM takes over the reference. If a later finding fails, the list is released with the
      // remaining places still null, which a list's deallocation permits.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

constexpr FixedSignature kMatrixNewSig{"MatrixProcedure.__new__"};

// The bodies named here are the functions above. In the parameter list of add_rows, `false` marks
// the arguments that may be omitted, which parse_bindings then treats as None.
constexpr auto kMatrixMethods = std::tuple_cat(
    std::tuple{
        // Kept to the letter: "self", not "$self", so Python's signature of the
        // bound method lists self as a parameter, which the binding does not take.
        matrix_building("MatrixProcedure.add_row", {{"row"}, {"code"}},
                        "(self, row, code)\n--\n\n"
                        "Add a row to the matrix.\n\n"
                        ":param row: The conditions, variables and defaults in a row\n"
                        ":type row: `MatrixRow`:class:\n\n"
                        ":param code: The result or formula code.  If `code` is a string, it\n"
                        "             will be regarded as a formula.  If it is a number, then\n"
                        "             it's a direct result.\n"
                        ":type code: int | float | str",
                        add_row),
    },
    pickling_rows<MatrixProcedureRecord>(matrix_reduce, matrix_setstate),
    std::tuple{
        matrix_building("MatrixProcedure.add_rows",
                        {{"table"}, {"conditions"}, {"result"}, {"variables", false}, {"defaults", false}},
                        "($self, table, conditions, result, variables=None, defaults=None)\n--\n\n"
                        "Append one row per row of `table`, each as add_row would append a\n"
                        "MatrixRow built from that row's cells.\n\n"
                        ":param table: as Program.execute_table takes it: an object exporting\n"
                        "    Arrow (a pyarrow Table, a polars or pandas DataFrame), or a dict of\n"
                        "    column name to column (an Arrow array, a numpy array, a list or a\n"
                        "    tuple of cells).\n"
                        ":param conditions: tuples naming a condition kind (a MatrixRow\n"
                        "    add_condition_ method without its prefix) and its columns, e.g.\n"
                        "    (\"attr_is\", \"sku\", \"sku_col\"), (\"quantity_in_range\", \"qmin\", \"qmax\"),\n"
                        "    (\"demand_date_in_range\", \"from\", \"to\"); the attribute kinds\n"
                        "    take the attribute's name first.  A null (None) cell leaves the\n"
                        "    condition out of that row.\n"
                        ":param result: the column of results: numbers or formula texts.\n"
                        ":param variables: a dict of variable name to column (a null cell\n"
                        "    binds nothing), like add_variable.\n"
                        ":param defaults: the same, like add_default.\n\n"
                        "A bad cell raises TypeError or ValueError naming its column and row,\n"
                        "and the matrix keeps only the rows it had.",
                        add_rows),
        function_row("check", check, METH_NOARGS,
                     "($self, /)\n--\n\n"
                     "The rows that can never be chosen, as a list of MatrixFinding.\n\n"
                     "A row never matches when its conditions cannot all hold (an empty or\n"
                     "inverted range, a NaN bound, conflicting equalities on one field); it\n"
                     "is shadowed when one earlier row holds for every demand it holds for.\n"
                     "Each finding is true of every demand; a dead row may go unreported."),
    });

// Rows [begin, end) read one cell after the other.
template <class Slot, class Read>
std::size_t cell_by_cell(std::size_t begin, std::size_t end, Slot* out, std::size_t stride, Read read) {
  // The contract of all range reads: the return value is the first row that failed, with its
  // exception pending, or `end` when every row was read. `out` is the place of row `begin` and
  // `stride` the distance between places, so with begin 4 and stride 2, row 5 goes to out[2].
  for (std::size_t r = begin; r < end; ++r)
    if (!read(r, out[(r - begin) * stride])) return r;
  return end;
}

}  // namespace

// The defaults for columns without a faster way to read a range; SequenceColumn uses them, while
// ReaderColumn overrides all three. They lie outside the unnamed namespace because they define
// members of a class declared elsewhere.
std::size_t CellColumn::dates(std::size_t begin, std::size_t end, BareDateTime* out, std::size_t stride) {
  return cell_by_cell(begin, end, out, stride, [this](std::size_t r, BareDateTime& x) { return date(r, x); });
}
std::size_t CellColumn::numbers(std::size_t begin, std::size_t end, double* out, std::size_t stride) {
  return cell_by_cell(begin, end, out, stride, [this](std::size_t r, double& x) { return number(r, x); });
}
std::size_t CellColumn::values(std::size_t begin, std::size_t end, TypedValue* out, std::size_t stride) {
  return cell_by_cell(begin, end, out, stride, [this](std::size_t r, TypedValue& x) { return value(r, x); });
}

// Gives the type external linkage without exposing the function that creates it; check() goes
// through here as well.
PyTypeObject* matrix_finding_type() noexcept { return make_finding_type(); }

// The constructor takes no arguments, which pickling depends on: __reduce__ gives an empty
// argument tuple, and __setstate__ fills the new object afterwards.
PyTypeObject* create_matrix_procedure_type() {
  return create_instance_type<MatrixProcedureRecord>(
      "MatrixProcedure", "()",
      "A procedure which computes prices based on a matrix.\n\n"
      "Each row has many conditions, variables, defaults and a result.  All the\n"
      "conditions must match in order to get the result.  The first row for which\n"
      "the demand matches all conditions returns.\n\n"
      "If no row matches, signal a backtrack or return Undefined.\n",
      {
          {Py_tp_new, slot(&new_without_arguments<MatrixProcedureRecord, kMatrixNewSig>)},
          {Py_tp_methods, method_table<kMatrixMethods>()},
      });
}

// Built like MatrixProcedure, with the row's own record and method table. add_row recognises its
// first argument by this class.
PyTypeObject* create_matrix_row_type() {
  return create_instance_type<MatrixRowRecord>(
      "MatrixRow", "()", "The row of conditions, variables and defaults.\n",
      {
          {Py_tp_new, slot(&new_without_arguments<MatrixRowRecord, kRowNewSig>)},
          {Py_tp_methods, method_table<kRowMethods>()},
      });
}

}  // namespace vaskel::ext
