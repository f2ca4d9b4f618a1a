// Program.explain_table: the explanations of some rows of a table.
//
// The table is read by execute_table's reader (ext/columns), with the same
// options, checks and conversions; each row asked for is laid out as the
// demand view execute_table prices and explained as Program.explain
// explains a demand. Only those rows are decoded, on the calling thread.
#include <cstdint>
#include <vector>


#include "ext/columns.hpp"
#include "ext/explain.hpp"
#include "ext/program.hpp"

namespace vaskel::ext {
namespace {

constexpr FixedSignature kSig{"Program.explain_table",
                              {{"table", true, true},
                               {"rows", true, true},
                               {"date", false},
                               {"quantity", false},
                               {"start_date", false},
                               {"attrs", false}}};

[[gnu::cold]] PyObject* too_many_positional(Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError, "Program.explain_table() takes 2 positional arguments but %zd were given", given);
  return nullptr;
}

// The row asked for by `item`, an integer; negative ones count from the end,
// as a list's do. -1 with an exception set when it is none of the n rows.
std::int64_t row_of(PyObject* item, std::int64_t n) {
  const Py_ssize_t given = PyNumber_AsSsize_t(item, PyExc_IndexError);
  if (given == -1 && PyErr_Occurred() != nullptr) return -1;
  const std::int64_t row = given < 0 ? given + n : given;
  if (row < 0 || row >= n) {
    PyErr_Format(PyExc_IndexError, "row %zd is outside the table of %lld rows", given, static_cast<long long>(n));
    return -1;
  }
  return row;
}

// The table is read first, then each row asked for is explained as it comes
// from `rows` (any iterable: a generator of many rows is never held whole).
template <class A>
PyObject* explain_rows(const ProgramRecord& program, const A& a) {
  const Ref rows = Ref::steal(PyObject_GetIter(a[1]));
  if (!rows) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument 'rows': expected an iterable of row indexes, not %.200s",
                 Py_TYPE(a[1])->tp_name);
    return nullptr;
  }
  const Ref date = a[2] != nullptr ? Ref::borrow(a[2]) : Ref::steal(PyUnicode_InternFromString("date"));
  const Ref quantity = a[3] != nullptr ? Ref::borrow(a[3]) : Ref::steal(PyUnicode_InternFromString("quantity"));
  const Ref start = a[4] != nullptr ? Ref::borrow(a[4]) : Ref::steal(PyUnicode_InternFromString("start_date"));
  if (!date || !quantity || !start) return nullptr;
  TableReader reader;
  if (!reader.open(a[0], date.get(), quantity.get(), start.get(), a[5])) return nullptr;
  const std::int64_t n = reader.rows();
  const std::size_t per_row = reader.attrs_per_row();
  std::vector<AttributeRef> refs(per_row);
  std::vector<TypedValue> storage(per_row);
  std::vector<const TypedValue*> by_column(per_row);
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  while (const Ref item = Ref::steal(PyIter_Next(rows.get()))) {
    const std::int64_t row = row_of(item.get(), n);
    if (row < 0) return nullptr;
    DemandView view;
    CellErrors errors;
    reader.decode(row, row + 1, &view, refs.data(), storage.data(), by_column.data(), 1, nullptr, errors);
    if (errors.any()) {
      reader.raise(errors);
      return nullptr;
    }
    const Ref explanation = Ref::steal(explain_view(program, view));
    if (!explanation || PyList_Append(list.get(), explanation.get()) != 0) return nullptr;
  }
  if (PyErr_Occurred() != nullptr) return nullptr;
  return list.release();
}

}  // namespace

const char kExplainTableDoc[] =
    "($self, table, rows, /, *, date='date', quantity='quantity', start_date='start_date', attrs=None)\n"
    "--\n\n"
    "Explain rows of a table: a list of `Explanation`, one per index in `rows`\n"
    "(negative ones count from the end), each equal to `explain` of the\n"
    "UnitaryDemand that row converts to. The table and the keyword arguments are\n"
    "read as `execute_table` reads them, with the same refusals. Raise IndexError\n"
    "for a row outside the table.";

PyObject* explain_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    // Everything after the rows is keyword-only, which the binder does not
    // know: too many positional arguments are refused here.
    const Py_ssize_t given = PyVectorcall_NARGS(nargs);
    if (given > 2) return too_many_positional(given);
    Args<6> a;
    if (!a.bind(kSig, args, nargs, kwnames)) return nullptr;
    auto* program = as_instance<ProgramRecord>(self);
    SharedHold hold;
    if (!hold.acquire(program->borrow)) return nullptr;
    return explain_rows(program->record, a);
  });
}

}  // namespace vaskel::ext
