// Program.execute_table.
//
// The table is read (ext/columns) with the interpreter lock held; then,
// block after block of rows, its cells are laid out as demand views on the
// worker pool and priced there (ext/batch), both with the lock released.
// The answers go straight into the column's buffers: the values in place,
// the defined flags of a block packed into the validity bitmap. A block
// bounds the memory of the views and their attributes whatever the length
// of the table; the bitmap packing needs it to be a multiple of 8 rows.
#include "ext/table.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "ext/batch.hpp"
#include "ext/columns.hpp"
#include "ext/price_column.hpp"
#include "ext/program.hpp"
#include "support/pool.hpp"

namespace vaskel::ext {
namespace {

constexpr std::int64_t kBlockRows = std::int64_t{1} << 16;
static_assert(kBlockRows % 8 == 0);

constexpr Param kParams[] = {
    {"table", true, true}, {"date", false}, {"quantity", false}, {"start_date", false}, {"attrs", false}};
constexpr Signature kSig{"Program.execute_table", kParams};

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

// Packs the block's defined flags into the bitmap (the block starts on a
// byte), puts NaN in every undefined slot, and answers the nulls counted.
std::int64_t pack_block(const std::uint8_t* defined, std::int64_t n, double* values, std::uint8_t* bits) noexcept {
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

PyObject* price_table(const ProgramRecord& program, TableReader& reader) {
  const std::int64_t rows = reader.rows();
  std::shared_ptr<PriceData> data;
  const std::optional<EntryPoint> entry = program.vm.entry_point(program.procedure_index);
  const std::int64_t block = std::min(rows, kBlockRows);
  const std::size_t per_row = reader.attrs_per_row();
  std::vector<DemandView> views;
  std::vector<DemandRecord::Attribute> slots;
  std::unique_ptr<std::uint8_t[]> defined;
  try {
    data = std::make_shared<PriceData>(static_cast<std::size_t>(rows));
    if (entry) {
      views.resize(static_cast<std::size_t>(block));
      slots.resize(static_cast<std::size_t>(block) * per_row);
      defined = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(block));
    }
  } catch (const std::bad_alloc&) {
    raise_batch_memory_error();
    return nullptr;
  }
  if (!entry) {
    all_undefined(*data);
    return new_price_column(std::move(data));
  }
  WorkerPool& pool = WorkerPool::instance();
  std::int64_t nulls = 0;
  for (std::int64_t begin = 0; begin < rows; begin += block) {
    const std::int64_t n = std::min(block, rows - begin);
    CellErrors errors;
    without_lock([&] {
      pool.parallel_for(static_cast<std::size_t>(n), [&](std::size_t b, std::size_t e) noexcept {
        reader.decode(begin + static_cast<std::int64_t>(b), begin + static_cast<std::int64_t>(e), views.data() + b,
                      slots.data() + b * per_row, errors);
      });
    });
    if (errors.any()) {
      reader.raise(errors);
      return nullptr;
    }
    double* values = data->values + begin;
    if (!price_views(program.vm, *entry, static_cast<std::size_t>(n), views.data(), Answers{values, defined.get()}))
      return nullptr;
    nulls += pack_block(defined.get(), n, values, data->validity + begin / 8);
    // A block may be priced quicker than price_views polls for signals: a
    // long table still stops soon after Ctrl-C.
    if (PyErr_CheckSignals() != 0) return nullptr;
  }
  data->null_count = nulls;
  return new_price_column(std::move(data));
}

}  // namespace

const char kExecuteTableDoc[] =
    "execute_table($self, table, /, *, date='date', quantity='quantity', start_date='start_date', attrs=None)\n"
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
    PyObject* a[5];
    if (!bind(kSig, args, nargs, kwnames, a)) return nullptr;
    auto* program = as_instance<ProgramRecord>(self);
    SharedHold hold;
    if (!hold.acquire(program->borrow)) return nullptr;
    PyObject* date = or_default(a[1], g_date, "date");
    PyObject* quantity = or_default(a[2], g_quantity, "quantity");
    PyObject* start_date = or_default(a[3], g_start_date, "start_date");
    if (date == nullptr || quantity == nullptr || start_date == nullptr) return nullptr;
    TableReader reader;
    if (!reader.open(a[0], date, quantity, start_date, a[4])) return nullptr;
    try {
      return price_table(program->record, reader);
    } catch (...) {
      if (thread_ending()) reader.forget();  // the thread ends without the lock: touch nothing of Python
      throw;
    }
  });
}

}  // namespace vaskel::ext
