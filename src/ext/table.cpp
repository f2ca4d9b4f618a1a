// Program.execute_table.
//
// The table is read (ext/columns) with the interpreter lock held, and its
// rows are laid out as demand views and priced on the worker pool
// (ext/batch), each worker decoding a span of rows and pricing it at once,
// while the views are in its cache. A stream of batches is priced while it
// is read: waves of rows start on the pool as batches arrive, and the
// caller waits for them, with the lock released, once the stream has ended
// (see TablePricer). The answers go into the column's buffers, or a wave's
// own until the column's length is known: the values in place, the defined
// flags of a span packed into the validity bitmap.
#include "ext/table.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "ext/batch.hpp"
#include "ext/columns.hpp"
#include "ext/inputs.hpp"
#include "ext/price_column.hpp"
#include "ext/program.hpp"

namespace vaskel::ext {
namespace {

// The pool hands out rows by groups of 8, so that each worker packs whole
// bytes of the validity bitmap; a worker decodes and prices its rows a span
// at a time: small enough that the views and their attributes stay in its
// cache between the two. A program priced by the span evaluator
// (core/span_interpreter.hpp) gets longer spans, in the second-level cache,
// so that each path through it still gets many rows; one priced row by row
// (a catalog's index, which wants that cache for itself) shorter ones.
constexpr std::int64_t kGroupRows = 8;
constexpr std::int64_t kSpanRows = 2048;
constexpr std::int64_t kRowByRowSpanRows = 256;
static_assert(kSpanRows % kGroupRows == 0 && kRowByRowSpanRows % kGroupRows == 0);
// At most this many attributes in a span (a wide table gets shorter spans),
// and at most this many kept by a worker between tables.
constexpr std::size_t kSpanAttributes = 16384;
constexpr std::size_t kKeptAttributes = 16384;

// The rows of a span, a multiple of the group, for rows of `per_row` attributes.
std::int64_t span_rows(std::size_t per_row, bool by_spans) noexcept {
  const std::int64_t most = by_spans ? kSpanRows : kRowByRowSpanRows;
  const std::size_t fit = per_row == 0 ? static_cast<std::size_t>(most) : kSpanAttributes / per_row;
  const auto rows = static_cast<std::int64_t>(std::min<std::size_t>(fit, static_cast<std::size_t>(most)));
  return std::max(kGroupRows, rows / kGroupRows * kGroupRows);
}

constexpr FixedSignature kSig{
    "Program.execute_table",
    {{"table", true, true}, {"date", false}, {"quantity", false}, {"start_date", false}, {"attrs", false},
     {"check", false}}};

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

// The check of the table's columns against what the program reads: run
// once the columns are settled, before any row is priced (a stream's first
// rows wait for it), and reported once the table is read.
struct TableCheck {
  const ProgramInputs& inputs;
  InputCheck mode;
  bool done = false;
  std::vector<std::string> problems;

  void run(const TableReader& reader) noexcept {
    if (done || mode == InputCheck::Ignore) return;
    done = true;
    try {
      problems = table_problems(inputs, reader);
    } catch (const std::bad_alloc&) {
      problems.clear();  // a check that cannot be made says nothing
    }
  }
  // Whether the program tests the quantity, so that rows without a number
  // for it are worth a word.
  bool tells_quantities() const noexcept {
    return mode != InputCheck::Ignore && (inputs.fields & kFieldQuantity) != 0;
  }
  // Whether those rows are counted on the workers, while they are priced
  // (the rows are in their caches then): when pricing goes on anyway.
  bool counts_while_pricing() const noexcept { return tells_quantities() && mode == InputCheck::Warn; }
  // Once the table is read, before pricing: those rows counted here.
  void count_quantities(const TableReader& reader) noexcept {
    add_quantity_problem(reader, reader.quantities_without_number(0, reader.rows()));
  }
  void add_quantity_problem(const TableReader& reader, std::int64_t rows) noexcept {
    if (rows == 0) return;
    try {
      problems.push_back(quantity_problem(reader.quantity_column(), rows));
    } catch (const std::bad_alloc&) {
    }
  }
  // Whether nothing is to be priced.
  bool refuses() const noexcept { return mode == InputCheck::Raise && !problems.empty(); }
};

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
// values built in it are dropped after each chunk of rows when they may
// hold long strings, which a worker must not keep.
struct SpanScratch {
  DemandView views[kSpanRows];
  std::uint8_t defined[kSpanRows];
  // The rows' fields by column, for the span evaluator, when the views are bare.
  BareDateTime dates[kSpanRows];
  BareDateTime starts[kSpanRows];
  double quantities[kSpanRows];
  std::vector<AttributeRef> refs;
  std::vector<TypedValue> storage;
  std::vector<const TypedValue*> by_column;  // the same attributes laid out by column
  std::vector<AttributeColumn> columns;
  // The number views of the columns of numbers, laid out as by_column.
  std::vector<double> numbers;
  std::vector<std::uint8_t> has_numbers;

  // After a chunk whose values may own memory, in the first `built` of
  // storage: the values go (the rest of the room is as the last release
  // left it).
  void release(std::size_t built) noexcept {
    if (storage.size() > kKeptAttributes) {
      std::vector<AttributeRef>().swap(refs);
      std::vector<TypedValue>().swap(storage);
      std::vector<const TypedValue*>().swap(by_column);
      std::vector<AttributeColumn>().swap(columns);
      std::vector<double>().swap(numbers);
      std::vector<std::uint8_t>().swap(has_numbers);
    } else {
      std::fill_n(storage.begin(), std::min(built, storage.size()), TypedValue());
    }
  }
};

// What every span of a table needs, and what the spans find.
struct TableJob {
  TableJob(const ProgramVM& v, EntryPoint e, const TableReader& r) noexcept : vm(v), entry(e), reader(r) {}

  const ProgramVM& vm;
  EntryPoint entry;
  const TableReader& reader;
  std::size_t per_row = 0;
  std::vector<AttrKey> keys;  // of the attributes read, as decode() lays them out by column
  bool owning_values = true;  // whether decode() may build values that hold memory
  // The views get no attributes: the span evaluator reads them by column
  // (and builds a view's for a demand it leaves to the interpreter).
  bool bare_views = false;
  std::int64_t span = 0;
  std::size_t grain = 1;  // the fewest groups a worker is handed at once (half a span, for the span evaluator)
  CellErrors errors;
  std::atomic<std::int64_t> nulls{0};
  bool count_nan_quantities = false;  // see TableCheck::counts_while_pricing
  std::atomic<std::int64_t> nan_quantities{0};

  // On a worker: prices the rows of groups [g0, g1) of rows [first, last)
  // into values and validity, which hold the answers from row `first` (a
  // multiple of the group) on.
  void price_groups(std::int64_t first, std::int64_t last, std::size_t g0, std::size_t g1, double* values,
                    std::uint8_t* validity, BatchFailure& failure) noexcept {
    thread_local SpanScratch scratch;
    const auto cells = static_cast<std::size_t>(span) * per_row;
    try {
      if (scratch.storage.size() < cells) scratch.storage.resize(cells);
      if (!bare_views && scratch.refs.size() < cells) scratch.refs.resize(cells);
      if (scratch.by_column.size() < cells) scratch.by_column.resize(cells);
      if (bare_views && scratch.numbers.size() < cells) {
        scratch.numbers.resize(cells);
        scratch.has_numbers.resize(cells);
      }
      scratch.columns.resize(keys.size());
      for (std::size_t a = 0; a < keys.size(); ++a)
        scratch.columns[a] = AttributeColumn{keys[a], scratch.by_column.data() + a * static_cast<std::size_t>(span)};
    } catch (...) {
      failure.record_current();
      return;
    }
    const ThreadStack stack;
    const auto stop = std::min(last, first + static_cast<std::int64_t>(g1) * kGroupRows);
    std::int64_t chunk_nulls = 0, chunk_nans = 0;
    for (auto begin = first + static_cast<std::int64_t>(g0) * kGroupRows; begin < stop; begin += span) {
      if (failure.failed()) break;
      // After a bad cell, only rows before it are still read: the error
      // raised is the first in the table.
      if (errors.any() && errors.row() < begin) break;
      const std::int64_t n = std::min(span, stop - begin);
      const TableReader::FieldRoom fields{scratch.dates, scratch.starts, scratch.quantities, scratch.numbers.data(),
                                          scratch.has_numbers.data()};
      reader.decode(begin, begin + n, scratch.views, bare_views ? nullptr : scratch.refs.data(),
                    scratch.storage.data(), scratch.by_column.data(), static_cast<std::size_t>(span),
                    scratch.columns.empty() ? nullptr : scratch.columns.data(), errors,
                    bare_views ? &fields : nullptr);
      if (errors.any()) continue;  // nothing is priced from a table with a bad cell
      // From the column itself, which is denser than the views.
      if (count_nan_quantities) chunk_nans += reader.quantities_without_number(begin, begin + n);
      double* at = values + (begin - first);
      AttributeColumns by_column{scratch.columns.data(), scratch.columns.size(), bare_views, {}};
      if (bare_views) by_column.fields = {scratch.dates, scratch.starts, scratch.quantities};
      price_span(vm, entry, stack, scratch.views, static_cast<std::size_t>(n), Answers{at, scratch.defined}, failure,
                 by_column);
      chunk_nulls += pack_span(scratch.defined, n, at, validity + (begin - first) / 8);
    }
    nulls.fetch_add(chunk_nulls, std::memory_order_relaxed);
    if (chunk_nans != 0) nan_quantities.fetch_add(chunk_nans, std::memory_order_relaxed);
    scratch.release(owning_values ? cells : 0);
  }
};

// Rows [first, last) of a table priced as one job on the pool, into buffers
// of their own or into the column's.
struct Wave {
  // Into the column's buffers.
  Wave(TableJob* j, std::int64_t f, std::int64_t l, double* v, std::uint8_t* b) noexcept
      : job(j), first(f), last(l), values(v), validity(b) {}
  // Into buffers of its own (throws std::bad_alloc), whose answers go into
  // the column once it is known.
  Wave(TableJob* j, std::int64_t f, std::int64_t l, const std::atomic<PriceData*>& c)
      : job(j),
        first(f),
        last(l),
        own_values(std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(l - f))),
        own_validity(std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(l - f) / 8)),
        column(&c),
        left(groups()) {
    values = own_values.get();
    validity = own_validity.get();
  }

  TableJob* job;
  std::int64_t first;
  std::int64_t last;
  double* values = nullptr;
  std::uint8_t* validity = nullptr;
  std::unique_ptr<double[]> own_values;
  std::unique_ptr<std::uint8_t[]> own_validity;
  const std::atomic<PriceData*>* column = nullptr;  // null: priced into the column
  mutable std::atomic<std::size_t> left{0};         // groups not priced yet
  mutable std::atomic<bool> copied{false};

  std::size_t groups() const noexcept { return static_cast<std::size_t>((last - first + kGroupRows - 1) / kGroupRows); }
  void operator()(std::size_t g0, std::size_t g1, BatchFailure& failure) const noexcept {
    job->price_groups(first, last, g0, g1, values, validity, failure);
    // The worker that prices a wave's last groups copies its answers, if
    // the column is known by then; otherwise the column's maker has them
    // copied (see TablePricer::finish). Either finds the other's mark.
    if (column != nullptr && left.fetch_sub(g1 - g0) == g1 - g0) copy_if_known();
  }

  // The answers into the column, once, if it is known.
  void copy_if_known() const noexcept {
    PriceData* data = column->load();
    if (data == nullptr || copied.exchange(true)) return;
    const auto n = static_cast<std::size_t>(last - first);
    std::memcpy(data->values + first, values, n * sizeof(double));
    std::memcpy(data->validity + first / 8, validity, n / 8);
  }
};

// A stream's rows are priced while it is read: each time enough rows of
// batches before the last one read are ready, a wave of them starts on the
// pool, into buffers of its own; the caller reads on. The column's length is
// known at the stream's end: the last rows are priced into the column
// directly, and the earlier waves' answers copied into it on the workers
// (the caller has batches to hand back meanwhile). A table read whole (one
// batch, or no stream) is one wave into the column.
class TablePricer {
 public:
  TablePricer(const ProgramRecord& program, EntryPoint entry, TableReader& reader, TableCheck& check)
      : reader_(reader), job_(program.vm, entry, reader), check_(check) {
    job_.count_nan_quantities = check.counts_while_pricing();
  }

  // After finish(): the rows whose quantity was NaN, when counted.
  std::int64_t nan_quantities() const noexcept { return job_.nan_quantities.load(); }

  // With the lock, from the reader: rows [0, rows) can be decoded.
  void rows_ready(std::int64_t rows) noexcept {
    // The rows of the batch just read wait for the next batch, and a
    // stream of a few batches (large ones, as a rule) is read whole: there
    // is little reading to overlap, and its rows are priced straight into
    // the column, with no memory beside it.
    const std::int64_t ready = std::exchange(ready_, rows) / kGroupRows * kGroupRows;
    check_.run(reader_);
    stopped_ = stopped_ || check_.refuses();
    if (++batches_ < kFewBatches || ready - started_ < std::max(kWaveRows, started_ / 8) || stopped_) return;
    if (jobs_.failed() || job_.errors.any()) return;  // nothing more to learn
    if (started_ == 0) set_span();
    try {
      waves_.emplace_back(&job_, started_, ready, column_);
    } catch (const std::bad_alloc&) {
      stopped_ = true;  // the rows left are priced at the end, into the column
      return;
    }
    if (!jobs_.start(waves_.back().groups(), waves_.back(), wave_grain_)) {
      PyErr_Clear();  // no memory: the rows left are priced at the end
      waves_.pop_back();
      stopped_ = true;
      return;
    }
    started_ = ready;
  }

  // With the lock, once the whole table is read: the column, or null with
  // an exception set.
  PyObject* finish(std::int64_t rows) {
    try {
      data_ = std::make_shared<PriceData>(static_cast<std::size_t>(rows));
    } catch (const std::bad_alloc&) {
      raise_batch_memory_error();
      return nullptr;
    }
    if (started_ == 0) set_span();
    const std::size_t earlier = waves_.size();
    Wave& last = waves_.emplace_back(&job_, started_, rows, data_->values + started_, data_->validity + started_ / 8);
    // The column known, the earlier waves' answers go into it: those of the
    // waves priced by now in a job of their own, the others as their last
    // groups are priced.
    column_.store(data_.get());
    if (!jobs_.start(last.groups(), last, job_.grain)) return nullptr;
    if (earlier != 0 && !jobs_.start(earlier, copier_)) return nullptr;
    // A wave done, while the later ones run, the batches it read go back
    // to their producer (handing back a thousand batches takes a while).
    const auto done = [&](std::size_t job) noexcept {
      if (job >= earlier || job_.errors.any() || jobs_.failed()) return;
      reader_.release_before(waves_[job].last);
    };
    if (!jobs_.finish(done)) return nullptr;
    if (job_.errors.any()) {
      job_.reader.raise(job_.errors);
      return nullptr;
    }
    data_->null_count = job_.nulls.load();
    return new_price_column(std::move(data_));
  }

 private:
  // A wave is about a millisecond of the pool's time on the tables we see,
  // and many batches of the usual sizes; or an eighth of the rows before
  // it, so that a long stream queues a few dozen jobs on the pool, not
  // thousands (workers look through the queue at each chunk).
  static constexpr std::int64_t kWaveRows = 16384;
  static constexpr std::int64_t kFewBatches = 16;

  // The columns are known once rows are ready, and settled before any row
  // is decoded.
  void set_span() noexcept {
    reader_.read_only(job_.vm.attributes_read());
    job_.per_row = job_.reader.attrs_per_row();
    job_.owning_values = job_.reader.builds_owning_values();
    try {
      job_.keys = job_.reader.read_keys();
    } catch (const std::bad_alloc&) {
      job_.keys.clear();  // the evaluator then looks each attribute up in its demand
    }
    const bool by_spans = prices_by_spans(job_.vm);
    job_.bare_views = by_spans && job_.keys.size() == job_.per_row;
    job_.span = span_rows(job_.per_row, by_spans);
    job_.grain = by_spans ? static_cast<std::size_t>(std::max<std::int64_t>(1, job_.span / 2 / kGroupRows)) : 1;
    // A wave of a stream shares the pool with the next waves, which come
    // soon: its chunks are whole spans.
    wave_grain_ = by_spans ? job_.grain * 2 : 1;
  }

  // Copies the answers of the waves [w0, w1) that are priced already.
  struct Copier {
    const std::deque<Wave>* waves;
    void operator()(std::size_t w0, std::size_t w1, BatchFailure&) const noexcept {
      for (std::size_t w = w0; w < w1; ++w)
        if ((*waves)[w].left.load() == 0) (*waves)[w].copy_if_known();
    }
  };

  TableReader& reader_;
  TableJob job_;
  TableCheck& check_;
  std::int64_t batches_ = 0;
  std::int64_t ready_ = 0;
  std::int64_t started_ = 0;
  bool stopped_ = false;
  std::size_t wave_grain_ = 1;
  // The column, made once the stream has ended; the jobs that write into it
  // are finished or cancelled before it goes.
  std::shared_ptr<PriceData> data_;
  std::atomic<PriceData*> column_{nullptr};
  std::deque<Wave> waves_;
  Copier copier_{&waves_};
  UnlockedJobs jobs_{true};  // last: its jobs are cancelled before the waves go
};

// Reads and prices the table; the column, or null with an exception set.
PyObject* price_table(const ProgramRecord& program, TableReader& reader, PyObject* table, PyObject* date,
                      PyObject* quantity, PyObject* start_date, PyObject* attrs, TableCheck& check) {
  const std::optional<EntryPoint> entry = program.vm.entry_point(program.procedure_index);
  if (!entry) {
    if (!reader.open(table, date, quantity, start_date, attrs)) return nullptr;
    check.run(reader);
    if (check.tells_quantities()) check.count_quantities(reader);
    if (!report_problems(check.problems, check.mode)) return nullptr;
    std::shared_ptr<PriceData> data;
    try {
      data = std::make_shared<PriceData>(static_cast<std::size_t>(reader.rows()));
    } catch (const std::bad_alloc&) {
      raise_batch_memory_error();
      return nullptr;
    }
    all_undefined(*data);
    return new_price_column(std::move(data));
  }
  TablePricer pricer(program, *entry, reader, check);
  const auto ready = [&](std::int64_t rows) { pricer.rows_ready(rows); };
  const TableReader::RowsReady rows_ready = ready;
  try {
    if (!reader.open(table, date, quantity, start_date, attrs, &rows_ready)) return nullptr;
    check.run(reader);
    if (check.tells_quantities() && !check.counts_while_pricing()) check.count_quantities(reader);
    if (!report_problems(check.problems, check.mode)) return nullptr;
    Ref column = Ref::steal(pricer.finish(reader.rows()));
    if (!column || !check.counts_while_pricing()) return column.release();
    check.problems.clear();
    check.add_quantity_problem(reader, pricer.nan_quantities());
    if (!report_problems(check.problems, check.mode)) return nullptr;
    return column.release();
  } catch (...) {
    if (thread_ending()) unwinding_ends_thread();  // before the pricer's destructor
    throw;
  }
}

}  // namespace

const char kExecuteTableDoc[] =
    "($self, table, /, *, date='date', quantity='quantity', start_date='start_date', attrs=None,\n"
    " check='warn')\n"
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
    "the column (and the first offending row), and nothing is returned.\n"
    "\n"
    "A field the program never tests needs no column (when its name is left to\n"
    "its default), and with attrs=None a column the program never reads is\n"
    "skipped unread. Before pricing, the columns are checked against\n"
    "`inputs()`: an attribute the program reads that no column provides, and a\n"
    "column whose values can never equal what the program compares them with,\n"
    "each give a `vaskel.InputWarning` with check='warn', a ValueError with\n"
    "check='raise' (before anything is priced), nothing with check='ignore'.";

PyObject* execute_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_unlocking([&]() -> PyObject* {
    // Everything after the table is keyword-only, which the binder does not
    // know: too many positional arguments are refused here.
    const Py_ssize_t given = PyVectorcall_NARGS(nargs);
    if (given > 1) return too_many_positional(given);
    Args<6> a;
    if (!a.bind(kSig, args, nargs, kwnames)) return nullptr;
    InputCheck mode;
    if (!to_input_check(a[5], mode)) return nullptr;
    auto* program = as_instance<ProgramRecord>(self);
    SharedHold hold;
    if (!hold.acquire(program->borrow)) return nullptr;
    PyObject* date = or_default(a[1], g_date, "date");
    PyObject* quantity = or_default(a[2], g_quantity, "quantity");
    PyObject* start_date = or_default(a[3], g_start_date, "start_date");
    if (date == nullptr || quantity == nullptr || start_date == nullptr) return nullptr;
    // What the program reads decides which columns are needed at all: a
    // field it never tests may be absent, a column it never reads is skipped.
    const std::shared_ptr<const ProgramInputs> inputs = program_inputs(program->record);
    const auto reads = [&](std::string_view name) { return inputs->attributes.contains(std::string(name)); };
    const FunctionRef<bool(std::string_view)> reads_ref = reads;
    std::uint8_t optional = 0;
    if (a[1] == nullptr && (inputs->fields & kFieldDate) == 0) optional |= TableReader::kDate;
    if (a[2] == nullptr && (inputs->fields & kFieldQuantity) == 0) optional |= TableReader::kQuantity;
    if (a[3] == nullptr && (inputs->fields & kFieldStartDate) == 0) optional |= TableReader::kStartDate;
    TableCheck check{*inputs, mode};
    TableReader reader;
    reader.expect(&reads_ref, optional);
    try {
      return price_table(program->record, reader, a[0], date, quantity, start_date, a[4], check);
    } catch (...) {
      if (thread_ending()) reader.forget();  // the thread ends without the lock: touch nothing of Python
      throw;
    }
  });
}

}  // namespace vaskel::ext
