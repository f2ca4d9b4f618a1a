// Program.coverage and the pricing behind vaskel.compare: a table priced by
// one or two programs at once, each answer with the matrix row that priced it.
//
// The table is read whole by execute_table's reader, with its options and
// refusals, and decoded once per span of rows on the worker pool; each
// program prices the span's views in turn with the span evaluator that
// keeps the last matrix row chosen on the path of each answer
// (price_span_chosen, ext/batch.hpp). The tables of the result
// (counts per matrix row, the rows whose answer differs) are built here, as
// plain buffers; the vaskel package wraps them (vaskel/_compare.py), so
// that pyarrow is needed only by whoever reads them as Arrow.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ext/batch.hpp"
#include "ext/classes.hpp"
#include "ext/columns.hpp"
#include "ext/compare.hpp"
#include "ext/program.hpp"

namespace vaskel::ext {
namespace {

constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();
// Rows decoded at once by a worker: the views stay in its cache while each
// program prices them.
constexpr std::int64_t kSpanRows = 2048;

// n values left uninitialised: the workers write every one, and zeroing
// them first would be a serial pass over the table's length.
template <class V>
class Uninitialised {
 public:
  void allocate(std::size_t n) {
    data_ = std::make_unique_for_overwrite<V[]>(n);
    size_ = n;
  }
  V* data() noexcept { return data_.get(); }
  const V* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  V& operator[](std::size_t i) noexcept { return data_[i]; }
  const V& operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  std::unique_ptr<V[]> data_;
  std::size_t size_ = 0;
};

// One program's answers for every row of a table.
struct SidePrices {
  const ProgramRecord* program = nullptr;
  std::optional<EntryPoint> entry;
  Uninitialised<double> values;  // unset where undefined
  Uninitialised<std::uint8_t> defined;
  Uninitialised<std::uint32_t> chosen;  // the priced answer's row in compiled().rows, or kNoRow
};

struct PriceJob {
  const TableReader& reader;
  SidePrices* sides;
  std::size_t n_sides;
  std::int64_t rows;
  std::size_t per_row;
  std::vector<AttrKey> keys;  // of the attributes read, as decode() lays them out by column
  CellErrors errors;

  void operator()(std::size_t s0, std::size_t s1, BatchFailure& failure) noexcept {
    std::vector<DemandView> views;
    std::vector<AttributeRef> refs;
    std::vector<TypedValue> storage;
    std::vector<const TypedValue*> by_column;
    std::vector<AttributeColumn> columns;
    const auto span = static_cast<std::size_t>(kSpanRows);
    try {
      views.resize(span);
      refs.resize(span * per_row);
      storage.resize(span * per_row);
      by_column.resize(span * std::max<std::size_t>(keys.size(), 1));
      columns.resize(keys.size());
      for (std::size_t a = 0; a < keys.size(); ++a) columns[a] = AttributeColumn{keys[a], by_column.data() + a * span};
    } catch (...) {
      failure.record_current();
      return;
    }
    const ThreadStack stack;
    for (std::size_t s = s0; s < s1; ++s) {
      const std::int64_t begin = static_cast<std::int64_t>(s) * kSpanRows;
      const std::int64_t end = std::min(rows, begin + kSpanRows);
      if (failure.failed()) return;
      // After a bad cell, only rows before it are still read: the error
      // raised is the first in the table.
      if (errors.any() && errors.row() < begin) return;
      reader.decode(begin, end, views.data(), refs.data(), storage.data(), by_column.data(), span,
                    columns.empty() ? nullptr : columns.data(), errors);
      if (errors.any()) continue;
      const AttributeColumns attributes{columns.data(), columns.size(), false, {}};
      const auto n = static_cast<std::size_t>(end - begin);
      const auto at = static_cast<std::size_t>(begin);
      for (std::size_t k = 0; k < n_sides; ++k) {
        SidePrices& side = sides[k];
        if (!side.entry) {
          std::fill_n(side.defined.data() + at, n, std::uint8_t{0});
          std::fill_n(side.chosen.data() + at, n, kNoRow);
          continue;
        }
        price_span_chosen(side.program->vm, *side.entry, stack, views.data(), n,
                          Answers{side.values.data() + at, side.defined.data() + at}, side.chosen.data() + at,
                          failure, attributes);
      }
      std::fill(storage.begin(), storage.end(), TypedValue());
    }
  }
};

// The attributes any of the programs reads, sorted and unique.
std::vector<AttrKey> keys_read(const SidePrices* sides, std::size_t n) {
  std::vector<AttrKey> keys;
  for (std::size_t k = 0; k < n; ++k) {
    const std::vector<AttrKey> more = sides[k].program->vm.attributes_read();
    keys.insert(keys.end(), more.begin(), more.end());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Reads the table and prices it with every side; false with an exception set.
bool price_sides(SidePrices* sides, std::size_t n_sides, TableReader& reader, PyObject* const* a) {
  if (!reader.open(a[0], a[1], a[2], a[3], a[4])) return false;
  reader.read_only(keys_read(sides, n_sides));
  const std::int64_t rows = reader.rows();
  try {
    for (std::size_t k = 0; k < n_sides; ++k) {
      sides[k].entry = sides[k].program->vm.entry_point(sides[k].program->procedure_index);
      sides[k].values.allocate(static_cast<std::size_t>(rows));
      sides[k].defined.allocate(static_cast<std::size_t>(rows));
      sides[k].chosen.allocate(static_cast<std::size_t>(rows));
    }
  } catch (const std::bad_alloc&) {
    raise_batch_memory_error();
    return false;
  }
  PriceJob job{reader, sides, n_sides, rows, reader.attrs_per_row(), {}, {}};
  try {
    job.keys = reader.read_keys();
  } catch (const std::bad_alloc&) {
    job.keys.clear();  // the evaluator then looks each attribute up in its demand
  }
  const auto spans = static_cast<std::size_t>((rows + kSpanRows - 1) / kSpanRows);
  if (spans != 0 && !run_unlocked(spans, job)) return false;
  if (job.errors.any()) {
    reader.raise(job.errors);
    return false;
  }
  return true;
}

// The matrices of a program: for each, its procedure index and its rows'
// place in compiled().rows, ordered by that place.
struct MatrixSpan {
  std::uint32_t first;
  std::uint32_t count;
  ProcedureIndex index;
};
std::vector<MatrixSpan> matrices_of(const ProgramVM& vm) {
  std::vector<MatrixSpan> out;
  const auto& nodes = vm.compiled().nodes;
  const auto& notes = vm.notes().nodes;
  for (std::size_t pos = 0; pos < nodes.size() && pos < notes.size(); ++pos)
    if (nodes[pos].op == vaskel::detail::Op::Matrix) out.push_back({nodes[pos].b, nodes[pos].c, notes[pos].index});
  std::sort(out.begin(), out.end(), [](const MatrixSpan& x, const MatrixSpan& y) { return x.first < y.first; });
  return out;
}

// The matrix and the row in it of a row of compiled().rows.
std::pair<ProcedureIndex, std::uint32_t> locate(const std::vector<MatrixSpan>& matrices, std::uint32_t row) {
  auto it = std::upper_bound(matrices.begin(), matrices.end(), row,
                             [](std::uint32_t r, const MatrixSpan& m) { return r < m.first; });
  --it;  // a chosen row lies in some matrix
  return {it->index, row - it->first};
}

PyObject* bytes_of(const void* data, std::size_t size) {
  return PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size));
}
template <class V>
PyObject* bytes_of(const std::vector<V>& v) {
  return bytes_of(v.data(), v.size() * sizeof(V));
}

// The packed validity bitmap of byte flags.
std::vector<std::uint8_t> bitmap(const std::vector<std::uint8_t>& flags) {
  std::vector<std::uint8_t> bits((flags.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i] != 0) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
  return bits;
}

// Calls vaskel._compare.<name>(*args): the package's wrapper of the buffers.
PyObject* wrap(const char* name, PyObject* args) {
  const Ref module = Ref::steal(PyImport_ImportModule("vaskel._compare"));
  if (!module) return nullptr;
  const Ref factory = Ref::steal(PyObject_GetAttrString(module.get(), name));
  if (!factory) return nullptr;
  return PyObject_CallObject(factory.get(), args);
}

PyObject* default_str(PyObject* given, const char* text) {
  if (given != nullptr) return Py_NewRef(given);
  return PyUnicode_InternFromString(text);
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
  const Ref v = Ref::steal(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

// --- Program.coverage -------------------------------------------------------

constexpr FixedSignature kCoverageSig{
    "Program.coverage",
    {{"table", true, true}, {"date", false}, {"quantity", false}, {"start_date", false}, {"attrs", false}}};

PyObject* coverage_of(const ProgramRecord& program, PyObject* const* a) {
  SidePrices side;
  side.program = &program;
  TableReader reader;
  try {
    if (!price_sides(&side, 1, reader, a)) return nullptr;
  } catch (...) {
    if (thread_ending()) reader.forget();
    throw;
  }
  std::vector<std::int64_t> counts(program.vm.compiled().rows.size(), 0);
  std::int64_t priced = 0;
  for (std::size_t i = 0; i < side.defined.size(); ++i) {
    priced += side.defined[i];
    if (side.chosen[i] != kNoRow) ++counts[side.chosen[i]];
  }
  const Ref hits = Ref::steal(PyDict_New());
  if (!hits) return nullptr;
  for (const MatrixSpan& m : matrices_of(program.vm)) {
    const Ref key = Ref::steal(PyLong_FromUnsignedLong(m.index));
    const Ref value = Ref::steal(bytes_of(counts.data() + m.first, m.count * sizeof(std::int64_t)));
    if (!key || !value || PyDict_SetItem(hits.get(), key.get(), value.get()) != 0) return nullptr;
  }
  const auto unpriced = static_cast<std::int64_t>(side.defined.size()) - priced;
  const Ref args = Ref::steal(Py_BuildValue("(LLO)", static_cast<long long>(priced),
                                            static_cast<long long>(unpriced), hits.get()));
  if (!args) return nullptr;
  return wrap("_coverage", args.get());
}

// --- The rows two programs price differently ----------------------------------

constexpr FixedSignature kCompareSig{"_compare_tables",
                                     {{"baseline", true, true},
                                      {"candidate", true, true},
                                      {"table", true, true},
                                      {"date", true, true},
                                      {"quantity", true, true},
                                      {"start_date", true, true},
                                      {"attrs", true, true}}};

enum Status : std::int8_t { kChanged = 0, kNewlyPriced = 1, kNewlyUnpriced = 2 };

bool same_answer(const SidePrices& o, const SidePrices& n, std::size_t i) noexcept {
  if (o.defined[i] != n.defined[i]) return false;
  if (o.defined[i] == 0) return true;
  const double x = o.values[i], y = n.values[i];
  return x == y || (std::isnan(x) && std::isnan(y));
}

// The columns of one side for the rows that differ.
struct SideColumns {
  std::vector<double> value;
  std::vector<std::uint8_t> valid;
  std::vector<std::int64_t> matrix, row;
  std::vector<std::uint8_t> has_row;

  void reserve(std::size_t n) {
    value.reserve(n);
    valid.reserve(n);
    matrix.reserve(n);
    row.reserve(n);
    has_row.reserve(n);
  }

  void add(const SidePrices& s, const std::vector<MatrixSpan>& matrices, std::size_t i) {
    value.push_back(s.defined[i] != 0 ? s.values[i] : 0.0);
    valid.push_back(s.defined[i]);
    if (s.chosen[i] == kNoRow) {
      matrix.push_back(0);
      row.push_back(0);
      has_row.push_back(0);
    } else {
      const auto [m, r] = locate(matrices, s.chosen[i]);
      matrix.push_back(static_cast<std::int64_t>(m));
      row.push_back(static_cast<std::int64_t>(r));
      has_row.push_back(1);
    }
  }

  bool put(PyObject* dict, const char* value_key, const char* matrix_key, const char* row_key) const {
    const std::string matrix_valid = std::string(matrix_key) + "_valid";
    const std::string value_valid = std::string(value_key) + "_valid";
    return set_item(dict, value_key, bytes_of(value)) && set_item(dict, value_valid.c_str(), bytes_of(bitmap(valid))) &&
           set_item(dict, matrix_key, bytes_of(matrix)) && set_item(dict, row_key, bytes_of(row)) &&
           set_item(dict, matrix_valid.c_str(), bytes_of(bitmap(has_row)));
  }
};

PyObject* optional_float(const std::optional<double>& x) {
  return x ? PyFloat_FromDouble(*x) : Py_NewRef(Py_None);
}

PyObject* compare_sides(const SidePrices& o, const SidePrices& n) {
  const std::vector<MatrixSpan> old_matrices = matrices_of(o.program->vm);
  const std::vector<MatrixSpan> new_matrices = matrices_of(n.program->vm);
  std::vector<std::int64_t> row;
  std::vector<double> delta;
  std::vector<std::uint8_t> has_delta;
  std::vector<std::int8_t> status;
  SideColumns old_side, new_side;
  std::vector<double> deltas;  // of the changed rows, for the summary
  std::int64_t unchanged = 0, still_unpriced = 0, counts[3] = {0, 0, 0};
  double total = 0.0;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < o.defined.size(); ++i) differ += same_answer(o, n, i) ? 0 : 1;
  row.reserve(differ);
  delta.reserve(differ);
  has_delta.reserve(differ);
  status.reserve(differ);
  deltas.reserve(differ);
  old_side.reserve(differ);
  new_side.reserve(differ);
  for (std::size_t i = 0; i < o.defined.size(); ++i) {
    if (same_answer(o, n, i)) {
      ++(o.defined[i] != 0 ? unchanged : still_unpriced);
      continue;
    }
    const bool both = o.defined[i] != 0 && n.defined[i] != 0;
    const Status s = both ? kChanged : (n.defined[i] != 0 ? kNewlyPriced : kNewlyUnpriced);
    ++counts[s];
    row.push_back(static_cast<std::int64_t>(i));
    status.push_back(s);
    const double d = both ? n.values[i] - o.values[i] : 0.0;
    delta.push_back(d);
    has_delta.push_back(both ? 1 : 0);
    if (both) {
      deltas.push_back(d);
      total += d;
    }
    old_side.add(o, old_matrices, i);
    new_side.add(n, new_matrices, i);
  }
  std::optional<double> lo, median, hi;
  if (!deltas.empty()) {
    // NaN deltas (a NaN price on one side) sort last, and the median is
    // that of the ordered deltas, the mean of the middle two for an even count.
    const auto before = [](double x, double y) { return std::isnan(y) ? !std::isnan(x) : (!std::isnan(x) && x < y); };
    const auto mid = deltas.begin() + static_cast<std::ptrdiff_t>(deltas.size() / 2);
    std::nth_element(deltas.begin(), mid, deltas.end(), before);
    median = *mid;
    if (deltas.size() % 2 == 0) median = (*std::max_element(deltas.begin(), mid, before) + *mid) / 2.0;
    lo = *std::min_element(deltas.begin(), deltas.end(), before);
    hi = *std::max_element(deltas.begin(), deltas.end(), before);
  }
  const Ref columns = Ref::steal(PyDict_New());
  const Ref summary = Ref::steal(PyDict_New());
  if (!columns || !summary) return nullptr;
  if (!set_item(columns.get(), "row", bytes_of(row)) || !set_item(columns.get(), "delta", bytes_of(delta)) ||
      !set_item(columns.get(), "delta_valid", bytes_of(bitmap(has_delta))) ||
      !set_item(columns.get(), "status", bytes_of(status)) ||
      !old_side.put(columns.get(), "old", "old_matrix", "old_row") ||
      !new_side.put(columns.get(), "new", "new_matrix", "new_row"))
    return nullptr;
  const auto ll = [](std::int64_t x) { return PyLong_FromLongLong(static_cast<long long>(x)); };
  if (!set_item(summary.get(), "rows", ll(static_cast<std::int64_t>(o.defined.size()))) ||
      !set_item(summary.get(), "unchanged", ll(unchanged)) ||
      !set_item(summary.get(), "changed", ll(counts[kChanged])) ||
      !set_item(summary.get(), "newly_priced", ll(counts[kNewlyPriced])) ||
      !set_item(summary.get(), "newly_unpriced", ll(counts[kNewlyUnpriced])) ||
      !set_item(summary.get(), "still_unpriced", ll(still_unpriced)) ||
      !set_item(summary.get(), "delta_total", PyFloat_FromDouble(total)) ||
      !set_item(summary.get(), "delta_min", optional_float(lo)) ||
      !set_item(summary.get(), "delta_median", optional_float(median)) ||
      !set_item(summary.get(), "delta_max", optional_float(hi)))
    return nullptr;
  const Ref length = Ref::steal(ll(static_cast<std::int64_t>(row.size())));
  if (!length) return nullptr;
  return PyTuple_Pack(3, length.get(), columns.get(), summary.get());
}

}  // namespace

const char kCoverageDoc[] =
    "($self, table, /, *, date='date', quantity='quantity', start_date='start_date', attrs=None)\n"
    "--\n\n"
    "Price every row of a table and count what each matrix row prices: a\n"
    "`vaskel.Coverage` with `priced` and `unpriced` (numbers of rows) and\n"
    "`hits(procedure)`, one count per row of that matrix procedure. A row is\n"
    "counted for a priced demand when it is the last matrix row chosen on the\n"
    "path that produced the answer, in the order `explain` lists steps (a row\n"
    "chosen inside a branch later backtracked from does not count). The table\n"
    "and the keyword arguments are read as `execute_table` reads them, with the\n"
    "same refusals.";

PyObject* coverage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_unlocking([&]() -> PyObject* {
    const Py_ssize_t given = PyVectorcall_NARGS(nargs);
    if (given > 1) {
      PyErr_Format(PyExc_TypeError, "Program.coverage() takes 1 positional argument but %zd were given", given);
      return nullptr;
    }
    Args<5> a;
    if (!a.bind(kCoverageSig, args, nargs, kwnames)) return nullptr;
    auto* program = as_instance<ProgramRecord>(self);
    SharedHold hold;
    if (!hold.acquire(program->borrow)) return nullptr;
    const Ref date = Ref::steal(default_str(a[1], "date"));
    const Ref quantity = Ref::steal(default_str(a[2], "quantity"));
    const Ref start = Ref::steal(default_str(a[3], "start_date"));
    if (!date || !quantity || !start) return nullptr;
    PyObject* const options[5] = {a[0], date.get(), quantity.get(), start.get(), a[4]};
    return coverage_of(program->record, options);
  });
}

PyObject* compare_tables(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_unlocking([&]() -> PyObject* {
    Args<7> a;
    if (!a.bind(kCompareSig, args, nargs, kwnames)) return nullptr;
    PyTypeObject* type = class_type(ClassId::Program);
    Instance<ProgramRecord>* baseline;
    Instance<ProgramRecord>* candidate;
    if (!to_instance(a[0], type, baseline) || !to_instance(a[1], type, candidate)) return nullptr;
    SharedHold hold_baseline, hold_candidate;
    if (!hold_baseline.acquire(baseline->borrow) || !hold_candidate.acquire(candidate->borrow)) return nullptr;
    SidePrices sides[2];
    sides[0].program = &baseline->record;
    sides[1].program = &candidate->record;
    PyObject* attrs = a[6] == Py_None ? nullptr : a[6];
    PyObject* const options[5] = {a[2], a[3], a[4], a[5], attrs};
    TableReader reader;
    try {
      if (!price_sides(sides, 2, reader, options)) return nullptr;
    } catch (...) {
      if (thread_ending()) reader.forget();
      throw;
    }
    return compare_sides(sides[0], sides[1]);
  });
}

PyMethodDef* compare_tables_method_def() noexcept {
  static PyMethodDef def = fastcall_method("_compare_tables", compare_tables,
                                           "Rows two programs price differently (see vaskel.compare).");
  return &def;
}

}  // namespace vaskel::ext
