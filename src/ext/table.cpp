// Program.execute_table.
//
// The table is read (ext/columns) with the interpreter lock held; then its
// rows are laid out as demand views and priced on the worker pool (ext/batch)
// with the lock released, each worker decoding a span of rows and pricing it
// at once, while the views are in its cache. The answers go straight into
// the column's buffers: the values in place, the defined flags of a span
// packed into the validity bitmap.
#include "ext/table.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "ext/batch.hpp"
#include "ext/columns.hpp"
#include "ext/price_column.hpp"
#include "ext/program.hpp"

namespace vaskel::ext {
namespace {

// The pool hands out rows by groups of 8, so that each worker packs whole
// bytes of the validity bitmap; a worker decodes and prices its rows a span
// at a time, small enough that the views and their attributes stay in its
// cache between the two.
constexpr std::int64_t kGroupRows = 8;
constexpr std::int64_t kSpanRows = 256;
static_assert(kSpanRows % kGroupRows == 0);
// At most this many attributes in a span (a wide table gets shorter spans),
// and at most this many kept by a worker between tables.
constexpr std::size_t kSpanAttributes = 4096;
constexpr std::size_t kKeptAttributes = 16384;

// The rows of a span, a multiple of the group, for rows of `per_row` attributes.
std::int64_t span_rows(std::size_t per_row) noexcept {
  const std::size_t fit = per_row == 0 ? kSpanRows : kSpanAttributes / per_row;
  const auto rows = static_cast<std::int64_t>(std::min<std::size_t>(fit, kSpanRows));
  return std::max(kGroupRows, rows / kGroupRows * kGroupRows);
}

constexpr FixedSignature kSig{
    "Program.execute_table",
    {{"table", true, true}, {"date", false}, {"quantity", false}, {"start_date", false}, {"attrs", false}}};

[[gnu::cold]] PyObject* too_many_positional(Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError, "Program.execute_table() takes 1 positional argument but %zd were given", given);
  return nullptr;
}

// The default of a keyword parameter that is not given: a str made once and
// kept for the life of the process (borrowed).
PyObject* or_default(PyObject* given, PyObject*& kept, const char* text) noexcept {
  if (given != nullptr) return given;
  if (kept == nullptr) kept = PyUnicode_InternFromString(text);
  return kept;
}
PyObject* g_date = nullptr;
PyObject* g_quantity = nullptr;
PyObject* g_start_date = nullptr;

// Packs the defined flags of n rows into the bitmap (the rows start on a
// byte), puts NaN in every undefined slot, and answers the nulls counted.
std::int64_t pack_span(const std::uint8_t* defined, std::int64_t n, double* values, std::uint8_t* bits) noexcept {
  std::int64_t nulls = 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::int64_t byte = 0; byte * 8 < n; ++byte) {
    std::uint8_t b = 0;
    const std::int64_t stop = std::min<std::int64_t>(8, n - byte * 8);
    for (std::int64_t k = 0; k < stop; ++k) {
      const std::int64_t i = byte * 8 + k;
      if (defined[i] != 0) {
        b = static_cast<std::uint8_t>(b | (1u << k));
      } else {
        values[i] = nan;
        ++nulls;
      }
    }
    bits[byte] = b;
  }
  return nulls;
}

// Every row undefined: a program whose entry point is not in its table.
void all_undefined(PriceData& d) noexcept {
  std::fill(d.values, d.values + d.size, std::numeric_limits<double>::quiet_NaN());
  std::fill(d.validity, d.validity + (d.size + 7) / 8, std::uint8_t{0});
  d.null_count = static_cast<std::int64_t>(d.size);
}

// A worker's room for one span: kept from one table to the next (a worker
// lives as long as the process) unless a very wide table made it large. The
// values built in it are dropped after each chunk of rows: they may hold
// long strings, which a worker must not keep.
struct SpanScratch {
  DemandView views[kSpanRows];
  std::uint8_t defined[kSpanRows];
  std::vector<AttributeRef> refs;
  std::vector<TypedValue> storage;

  void release() noexcept {
    if (storage.size() > kKeptAttributes) {
      std::vector<AttributeRef>().swap(refs);
      std::vector<TypedValue>().swap(storage);
    } else {
      std::fill(storage.begin(), storage.end(), TypedValue());
    }
  }
};

PyObject* price_table(const ProgramRecord& program, TableReader& reader) {
  const std::int64_t rows = reader.rows();
  std::shared_ptr<PriceData> data;
  const std::optional<EntryPoint> entry = program.vm.entry_point(program.procedure_index);
  try {
    data = std::make_shared<PriceData>(static_cast<std::size_t>(rows));
  } catch (const std::bad_alloc&) {
    raise_batch_memory_error();
    return nullptr;
  }
  if (!entry) {
    all_undefined(*data);
    return new_price_column(std::move(data));
  }
  const std::size_t per_row = reader.attrs_per_row();
  const std::int64_t span = span_rows(per_row);
  const auto groups = static_cast<std::size_t>((rows + kGroupRows - 1) / kGroupRows);
  CellErrors errors;
  std::atomic<std::int64_t> nulls{0};
  const bool priced = run_unlocked(groups, [&](std::size_t g0, std::size_t g1, BatchFailure& failure) noexcept {
    thread_local SpanScratch scratch;
    try {
      const auto cells = static_cast<std::size_t>(span) * per_row;
      if (scratch.refs.size() < cells) {
        scratch.refs.resize(cells);
        scratch.storage.resize(cells);
      }
    } catch (...) {
      failure.record_current();
      return;
    }
    const ThreadStack stack;
    const auto stop = std::min(rows, static_cast<std::int64_t>(g1) * kGroupRows);
    std::int64_t chunk_nulls = 0;
    for (auto begin = static_cast<std::int64_t>(g0) * kGroupRows; begin < stop; begin += span) {
      if (failure.failed()) break;
      // After a bad cell, only rows before it are still read: the error
      // raised is the first in the table.
      if (errors.any() && errors.row() < begin) break;
      const std::int64_t n = std::min(span, stop - begin);
      reader.decode(begin, begin + n, scratch.views, scratch.refs.data(), scratch.storage.data(), errors);
      if (errors.any()) continue;  // nothing is priced from a table with a bad cell
      double* values = data->values + begin;
      price_span(program.vm, *entry, stack, scratch.views, static_cast<std::size_t>(n),
                 Answers{values, scratch.defined}, failure);
      chunk_nulls += pack_span(scratch.defined, n, values, data->validity + begin / 8);
    }
    nulls.fetch_add(chunk_nulls, std::memory_order_relaxed);
    scratch.release();
  });
  if (!priced) return nullptr;
  if (errors.any()) {
    reader.raise(errors);
    return nullptr;
  }
  data->null_count = nulls.load();
  return new_price_column(std::move(data));
}

}  // namespace

const char kExecuteTableDoc[] =
    "($self, table, /, *, date='date', quantity='quantity', start_date='start_date', attrs=None)\n"
    "--\n\n"
    "Price every row of a table; answer a `PriceColumn` (a float per row, None\n"
    "where the program cannot price the row).\n"
    "\n"
    "`table` is an object that exports Arrow data (a pyarrow Table, RecordBatch\n"
    "or RecordBatchReader, a polars or pandas DataFrame, a DuckDB relation), or\n"
    "a dict of column name to column (an Arrow array, a numpy array or any\n"
    "sequence of values). `date`, `quantity` and `start_date` name a column, or\n"
    "give a constant for every row (a naive datetime for the dates, a number for\n"
    "the quantity). `attrs` is None (every other column is an attribute of the\n"
    "same name), a list of column names, or a dict of attribute name to column\n"
    "name. A null cell is an attribute the row's demand lacks.\n"
    "\n"
    "Row i is priced exactly as `execute_many` prices the UnitaryDemand built\n"
    "from it. A table that cannot be read raises ValueError or TypeError naming\n"
    "the column (and the first offending row), and nothing is returned.";

PyObject* execute_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_unlocking([&]() -> PyObject* {
    // Everything after the table is keyword-only, which the binder does not
    // know: too many positional arguments are refused here.
    const Py_ssize_t given = PyVectorcall_NARGS(nargs);
    if (given > 1) return too_many_positional(given);
    Args<5> a;
    if (!a.bind(kSig, args, nargs, kwnames)) return nullptr;
    auto* program = as_instance<ProgramRecord>(self);
    SharedHold hold;
    if (!hold.acquire(program->borrow)) return nullptr;
    PyObject* date = or_default(a[1], g_date, "date");
    PyObject* quantity = or_default(a[2], g_quantity, "quantity");
    PyObject* start_date = or_default(a[3], g_start_date, "start_date");
    if (date == nullptr || quantity == nullptr || start_date == nullptr) return nullptr;
    TableReader reader;
    if (!reader.open(a[0], date, quantity, start_date, a[4])) return nullptr;
    reader.read_only(program->record.vm.attributes_read());
    try {
      return price_table(program->record, reader);
    } catch (...) {
      if (thread_ending()) reader.forget();  // the thread ends without the lock: touch nothing of Python
      throw;
    }
  });
}

}  // namespace vaskel::ext
