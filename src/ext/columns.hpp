// The column reader of Program.execute_table: a table handed in as Arrow
// (the PyCapsule interface: a stream or a struct array of columns), or as a
// mapping of names to columns (Arrow arrays, numpy arrays, Python
// sequences), read into the demand views the engine prices.
//
// Reading happens in two phases. open() runs with the interpreter lock: it
// talks to the exporting objects, moves their Arrow structures out of the
// capsules, checks their structure (nanoarrow's validation), every type and
// every column that must have no null, and converts what only Python can
// convert (sequences, numpy's dates and strings). After it, decode() touches
// no Python object: any thread may lay out any range of rows, checking each
// cell it reads (offsets, views, dictionary indices, UTF-8, ranges), and
// values that repeat (dictionary entries) are converted once per batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ext/binding.hpp"
#include "ext/demand.hpp"
#include "support/pool.hpp"

namespace vaskel::ext {

// The first cell that could not be read, recorded by whichever thread saw
// it: the lowest row, then the lowest column.
class CellErrors {
 public:
  bool any() const noexcept { return first_.load(std::memory_order_relaxed) != kNone; }
  void record(std::int64_t row, std::uint32_t column) noexcept {
    const std::uint64_t key = (static_cast<std::uint64_t>(row) << 16) | column;
    std::uint64_t seen = first_.load(std::memory_order_relaxed);
    while (key < seen && !first_.compare_exchange_weak(seen, key, std::memory_order_relaxed)) {
    }
  }
  std::int64_t row() const noexcept { return static_cast<std::int64_t>(first_.load() >> 16); }
  std::uint32_t column() const noexcept { return static_cast<std::uint32_t>(first_.load() & 0xFFFF); }

  // A failure that is no cell's (memory), as column 0xFFFF.
  static constexpr std::uint32_t kNoColumn = 0xFFFF;

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::atomic<std::uint64_t> first_{kNone};
};

// Has the interpreter's exit wait for the calls into stream producers in
// progress, and start no more (see columns.cpp). False with an exception set.
bool stop_producers_at_exit() noexcept;

class TableReader {
 public:
  TableReader();
  ~TableReader();  // with the interpreter lock held: releases the producers' data
  TableReader(const TableReader&) = delete;
  TableReader& operator=(const TableReader&) = delete;

  // Told, with the interpreter lock, that rows [0, rows) can be decoded.
  using RowsReady = FunctionRef<void(std::int64_t rows)>;

  // With the interpreter lock: reads `table` with execute_table's options
  // (date, quantity and start_date: a column name or a constant; attrs:
  // None, a sequence of column names or a dict of attribute name to column
  // name). False with a Python exception set when the input is refused.
  // With `rows_ready`, a table that exports a stream is read batch by
  // batch, and rows_ready hears after a batch that more rows can be
  // decode()d: from then on, any thread may decode them while open() reads
  // on. The refusals stay those of a table read whole: when open() answers
  // false, what was decoded before is to be dropped.
  bool open(PyObject* table, PyObject* date, PyObject* quantity, PyObject* start_date, PyObject* attrs,
            const RowsReady* rows_ready = nullptr);

  std::int64_t rows() const noexcept;
  // The room decode() needs per row for attributes.
  std::size_t attrs_per_row() const noexcept;
  // The keys of those attributes, in the order decode() lays them out by
  // column.
  std::vector<AttrKey> read_keys() const;
  // Whether decode() may build values that hold memory of their own (text)
  // into its `storage`, which the caller should then drop once priced.
  bool builds_owning_values() const noexcept;

  // After open(), or once rows_ready hears of rows but before any is
  // decoded: the attributes the rows' demands are priced with are those
  // whose key is in `keys` (sorted): the others are still checked cell by
  // cell (a bad cell refuses the table) but no value is built for them.
  void read_only(const std::vector<AttrKey>& keys) noexcept;

  // Without the interpreter lock, from any thread, for disjoint ranges at
  // once: lays out rows [begin, end) as views[0 .. end-begin), and their
  // attributes by column, each attribute of read_keys() in turn:
  // by_column[a * stride + (r - begin)] (null where the row lacks it;
  // stride >= end - begin). The values are the reader's own (dictionary
  // entries) or built into storage[a * stride + (r - begin)] (once for rows
  // that repeat them). With `refs`, the views get the same attributes as
  // refs[(r - begin) * attrs_per_row() ...], sorted by key; without, they
  // get none. With `dictionaries` (one per attribute read), each gets the
  // entries of the dictionary that all the column's values of these rows
  // come from, or null (see core/span_column.hpp). With `fields`, the
  // rows' dates, start dates and quantities go there (row r at r - begin),
  // not into the views; with `dictionaries` too, each attribute column of
  // numbers gets its number views there, laid out as by_column (0 and 0
  // where a row has none), and its entry names them. The views are valid while
  // the reader and `storage` are. A cell that cannot be read is recorded in
  // `errors`; the row's view is then left unusable and the call must not
  // be priced.
  struct FieldRoom {
    BareDateTime* dates;
    BareDateTime* starts;
    double* quantities;
    double* numbers;
    std::uint8_t* has_numbers;
  };
  void decode(std::int64_t begin, std::int64_t end, DemandView* views, AttributeRef* refs, TypedValue* storage,
              const TypedValue** by_column, std::size_t stride, AttributeColumn* dictionaries, CellErrors& errors,
              const FieldRoom* fields = nullptr) const noexcept;

  // With the interpreter lock, while other threads may decode later rows:
  // hands back to their producer the batches of a stream read batch by
  // batch whose rows all lie before `end`, which are never to be decoded
  // again (nor an error in them raised).
  void release_before(std::int64_t end) noexcept;

  // With the interpreter lock, after decode() recorded an error: raises it,
  // naming the column and the row.
  void raise(const CellErrors& errors) const noexcept;

  // --- Cell by cell, with the interpreter lock (MatrixProcedure.add_rows) ---
  // open_table() reads the table as open() does but chooses no column;
  // add_cell_column() then adds a column read as `use` (its type checked),
  // answering its index or -1 with an exception set. A cell read answers
  // false with a ValueError saying what is wrong with the cell (the caller
  // names the column and row). `hint` keeps the chunk last read: one per
  // column, 0 at first. rows() is known once a column has been added.
  enum class CellUse : std::uint8_t { Date, Number, Value, Result };
  bool open_table(PyObject* table);
  int add_cell_column(const std::string& name, CellUse use);
  bool cell_null(int column, std::int64_t row, std::size_t& hint) const noexcept;
  // False when no cell of the column can be null (cell_null answers false
  // for every row), so a reader may skip asking.
  bool cell_column_may_hold_nulls(int column) const noexcept;
  bool cell_date(int column, std::int64_t row, std::size_t& hint, BareDateTime& out) const noexcept;
  bool cell_number(int column, std::int64_t row, std::size_t& hint, double& out) const noexcept;
  bool cell_value(int column, std::int64_t row, std::size_t& hint, TypedValue& out) const noexcept;
  // Rows [begin, end) of a column at once, row begin + i into out[i *
  // stride], each cell read as the cell reads above read it: answers the
  // first row that could not be read, its ValueError set, or `end`. Chunks
  // without nulls in the common layouts are read in a loop of their own.
  std::int64_t cell_dates(int column, std::int64_t begin, std::int64_t end, std::size_t& hint, BareDateTime* out,
                          std::size_t stride) const noexcept;
  std::int64_t cell_numbers(int column, std::int64_t begin, std::int64_t end, std::size_t& hint, double* out,
                            std::size_t stride) const noexcept;
  std::int64_t cell_values(int column, std::int64_t begin, std::int64_t end, std::size_t& hint, TypedValue* out,
                           std::size_t stride) const noexcept;
  // True when every cell of the column is a number and none is null: its
  // cells then read as values exactly as they read as numbers.
  bool cell_column_numbers_only(int column) const noexcept;

  // --- What the program reads (Program.execute_table's check) ---
  // Before open(): with attrs=None, a column whose name `reads` does not
  // answer true for is left out (not read, its type not checked); a date,
  // quantity or start date among `optional_fields` whose named column is
  // absent is taken as a constant (the program never tests it). `reads`
  // must live until open() returns.
  static constexpr std::uint8_t kDate = 1, kStartDate = 2, kQuantity = 4;
  void expect(const FunctionRef<bool(std::string_view)>* reads, std::uint8_t optional_fields) noexcept;
  // After the columns are settled (open(), or once rows_ready hears of
  // rows): the table's column names, and each attribute column with the
  // kinds of value it holds (a mask of the k* below; 0 when it holds none)
  // and its type as the producer named it.
  static constexpr std::uint8_t kString = 1, kNumber = 2, kDateTime = 4, kDuration = 8, kReference = 16;
  struct ColumnInfo {
    std::string attribute, column, type;
    std::uint8_t kinds;
  };
  std::vector<std::string> column_names() const;
  std::vector<ColumnInfo> attribute_columns() const;
  // After open(), from any thread: the rows of [begin, end) whose quantity is
  // NaN or null (a null quantity is priced as NaN); and the quantity's
  // column ("" for a constant).
  std::int64_t quantities_without_number(std::int64_t begin, std::int64_t end) const noexcept;
  std::string quantity_column() const;

  // Leaks everything the reader holds instead of releasing it: for a thread
  // that the finalizing interpreter ends, which may touch no Python object.
  void forget() noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vaskel::ext
