// The column reader: Arrow batches, numpy arrays and Python sequences to
// demand views.
//
// Every column the call uses becomes a list of chunks (one per Arrow batch,
// or one for a numpy array or a sequence), each with a kind that says how a
// cell is read. open() settles everything that can be refused from the
// types and the null counts, with the interpreter lock; decode() then reads
// cells with no Python, column by column over a range of rows, so that one
// column's buffers stay in cache while its cells are copied.
//
// Nothing a producer hands in is trusted: Arrow structures pass nanoarrow's
// default validation, and what a full validation would add (string offsets,
// string views, dictionary indices) is checked cell by cell for the rows
// read; strings must be UTF-8, and a value the object path could not hold (a
// date outside years 1 to 9999, a duration beyond its range, nanoseconds) is
// refused, naming its column and row.
#include "ext/columns.hpp"

#include <nanoarrow/nanoarrow.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ext/types.hpp"

namespace vaskel::ext {
namespace {

// ---------------------------------------------------------------------------
// What a cell read answers, and the failures a cell can have.

enum class Cell : std::uint8_t {
  Value,
  Null,
  BadUtf8,         // a string that is not UTF-8
  BadUnicode,      // a numpy string with a code point UTF-8 cannot hold
  Nanoseconds,     // a time with a fraction of a microsecond
  DateRange,       // outside years 1 to 9999
  DurationRange,   // beyond the range of a duration
  BadIndex,        // a dictionary index outside the dictionary
  BadView,         // a string view that points outside its buffers
  BadOffsets,      // string offsets that point outside their buffer
  NegativeId,      // a reference id below zero
  BadDecimal,      // a decimal that does not convert
  NoMemory,
};

const char* cell_message(Cell c) noexcept {
  switch (c) {
    case Cell::Value: return "";
    case Cell::Null: return "null value where every row needs one";
    case Cell::BadUtf8: return "string is not valid UTF-8";
    case Cell::BadUnicode: return "string holds a code point that is not a Unicode scalar value";
    case Cell::Nanoseconds:
      return "time has a fraction of a microsecond; round it to microseconds first";
    case Cell::DateRange: return "date-time outside years 1 to 9999";
    case Cell::DurationRange: return "duration out of range: its length in whole seconds must fit 32 bits";
    case Cell::BadIndex: return "dictionary index outside the dictionary";
    case Cell::BadView: return "string view points outside its buffers";
    case Cell::BadOffsets: return "string offsets point outside their buffer";
    case Cell::NegativeId: return "reference id is negative";
    case Cell::BadDecimal: return "decimal cannot be converted";
    case Cell::NoMemory: return "out of memory";
  }
  return "";
}

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
// Python's datetime: years 1 to 9999.
constexpr std::int64_t kMinMicros = detail::days_from_civil(1, 1, 1) * kMicrosPerDay;
constexpr std::int64_t kMaxMicros = (detail::days_from_civil(9999, 12, 31) + 1) * kMicrosPerDay - 1;

Cell micros_in_range(std::int64_t us, BareDateTime& out) noexcept {
  if (us < kMinMicros || us > kMaxMicros) return Cell::DateRange;
  out.value = us;
  return Cell::Value;
}

// `v` in `unit` (0 s, 1 ms, 2 us, 3 ns) to microseconds.
Cell to_micros(std::int64_t v, int unit, std::int64_t& us) noexcept {
  switch (unit) {
    case 0: return __builtin_mul_overflow(v, std::int64_t{1'000'000}, &us) ? Cell::DateRange : Cell::Value;
    case 1: return __builtin_mul_overflow(v, std::int64_t{1000}, &us) ? Cell::DateRange : Cell::Value;
    case 2: us = v; return Cell::Value;
    default:
      if (v % 1000 != 0) return Cell::Nanoseconds;
      us = v / 1000;
      return Cell::Value;
  }
}

// As a timedelta of that many microseconds converts: the whole seconds of
// Python's normalised form (days * 86400 + seconds) must fit 32 bits.
Cell duration_from_micros(std::int64_t us, BareTimeDelta& out) noexcept {
  const std::int64_t secs = detail::floor_div(us, 1'000'000);
  if (secs < INT_MIN || secs > INT_MAX) return Cell::DurationRange;
  out = BareTimeDelta::make(secs, (us - secs * 1'000'000) * 1000);
  return Cell::Value;
}

bool valid_utf8(const unsigned char* s, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time, the common case.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// IEEE half precision to double, exactly.
double half_to_double(std::uint16_t h) noexcept {
  const int sign = (h >> 15) & 1;
  const int exp = (h >> 10) & 0x1F;
  const int frac = h & 0x3FF;
  double v;
  if (exp == 0) {
    v = std::ldexp(static_cast<double>(frac), -24);
  } else if (exp == 31) {
    v = frac == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else {
    v = std::ldexp(static_cast<double>(frac + 1024), exp - 25);
  }
  return sign != 0 ? -v : v;
}

// ---------------------------------------------------------------------------
// Chunks

enum class Kind : std::uint8_t {
  Null,        // every cell null (Arrow's null type)
  Number,      // Arrow integers, floats, booleans
  Decimal,     // Arrow decimals: the nearest double
  Str,         // Arrow utf8, large_utf8, string_view
  Timestamp,   // Arrow timestamps, naive or UTC
  Date32,      // days
  Date64,      // milliseconds, taken at midnight
  Duration,    // Arrow durations
  Reference,   // Arrow struct {name: string, id: integer}
  Dictionary,  // Arrow dictionary: indices into values decoded once
  Buffer,      // numpy numbers and booleans through the buffer protocol
  Owned,       // values converted with the interpreter lock
};

// Decoded dictionary values, or values converted from Python.
struct Values {
  std::vector<TypedValue> values;
  std::vector<Cell> cells;  // Value, Null, or why the entry cannot be read
  // A dictionary's entries as a row refers to them: &values[k], null for a
  // null entry, or &kBadEntry for one that cannot be read.
  std::vector<const TypedValue*> entry;
};
const TypedValue kBadEntry;

struct Chunk {
  std::int64_t start = 0;   // first table row
  std::int64_t length = 0;  // rows
  Kind kind = Kind::Null;
  const ArrowArrayView* view = nullptr;
  std::int64_t base = 0;  // added to the row inside the chunk (a struct batch's offset)
  int unit = 0;           // timestamps and durations: 0 s, 1 ms, 2 us, 3 ns
  int decimal_bitwidth = 128;
  int decimal_precision = 0;
  int decimal_scale = 0;
  const ArrowArrayView* ref_name = nullptr;
  const ArrowArrayView* ref_id = nullptr;
  const Values* values = nullptr;  // Dictionary and Owned
  const char* data = nullptr;      // Buffer
  Py_ssize_t stride = 0;
  char format = 0;
};

// Number and Result are add_rows' uses: bindings and quantity bounds, and a
// row's result (a number or a formula text).
enum class Role : std::uint8_t { Date, Quantity, StartDate, Attribute, Number, Result };

bool numeric(Role r) noexcept { return r == Role::Quantity || r == Role::Number; }

const char* role_name(Role r) noexcept {
  switch (r) {
    case Role::Date: return "a date";
    case Role::Quantity: return "a quantity";
    case Role::StartDate: return "a start date";
    case Role::Attribute: return "an attribute";
    case Role::Number: return "a number";
    case Role::Result: return "a result";
  }
  return "";
}

[[gnu::always_inline]] inline bool is_null(const ArrowArrayView* v, std::int64_t i) noexcept {
  const std::uint8_t* bits = v->buffer_views[0].data.as_uint8;
  if (bits == nullptr || v->null_count == 0) return false;
  const std::int64_t j = v->offset + i;
  return ((bits[j >> 3] >> (j & 7)) & 1) == 0;
}

// A string of a utf8, large_utf8 or string_view array; BadView when a view
// points outside its buffers.
Cell read_string(const ArrowArrayView* v, std::int64_t i, std::string_view& out, bool validate = true) noexcept {
  if (v->storage_type == NANOARROW_TYPE_STRING_VIEW) {
    const unsigned char* cell = v->buffer_views[1].data.as_uint8 + (v->offset + i) * 16;
    std::int32_t size;
    std::memcpy(&size, cell, 4);
    if (size < 0) return Cell::BadView;
    if (size <= 12) {
      out = std::string_view(reinterpret_cast<const char*>(cell + 4), static_cast<std::size_t>(size));
    } else {
      std::int32_t buffer, offset;
      std::memcpy(&buffer, cell + 8, 4);
      std::memcpy(&offset, cell + 12, 4);
      if (buffer < 0 || buffer >= v->n_variadic_buffers || offset < 0) return Cell::BadView;
      const std::int64_t available = v->variadic_buffer_sizes[buffer];
      const auto* base = static_cast<const char*>(v->variadic_buffers[buffer]);
      if (base == nullptr || static_cast<std::int64_t>(offset) + size > available) return Cell::BadView;
      out = std::string_view(base + offset, static_cast<std::size_t>(size));
    }
  } else {
    // Offsets are checked here, for the rows read, rather than for a whole
    // array up front: a batch sliced from a larger array keeps its parent's
    // children, which a full validation would read for every batch.
    const std::int64_t j = v->offset + i;
    std::int64_t begin, end;
    if (v->storage_type == NANOARROW_TYPE_LARGE_STRING) {
      begin = v->buffer_views[1].data.as_int64[j];
      end = v->buffer_views[1].data.as_int64[j + 1];
    } else {
      begin = v->buffer_views[1].data.as_int32[j];
      end = v->buffer_views[1].data.as_int32[j + 1];
    }
    if (begin < 0 || end < begin || end > v->buffer_views[2].size_bytes) return Cell::BadOffsets;
    out = std::string_view(v->buffer_views[2].data.as_char + begin, static_cast<std::size_t>(end - begin));
  }
  if (validate && !valid_utf8(reinterpret_cast<const unsigned char*>(out.data()), out.size())) return Cell::BadUtf8;
  return Cell::Value;
}

Cell read_decimal(const Chunk& c, std::int64_t i, double& out) noexcept {
  ArrowDecimal dec;
  ArrowDecimalInit(&dec, c.decimal_bitwidth, c.decimal_precision, c.decimal_scale);
  ArrowArrayViewGetDecimalUnsafe(c.view, i, &dec);
  ArrowBuffer digits;
  ArrowBufferInit(&digits);
  if (ArrowDecimalAppendDigitsToBuffer(&dec, &digits) != NANOARROW_OK) {
    ArrowBufferReset(&digits);
    return Cell::BadDecimal;
  }
  // "<digits>e<-scale>": strtod rounds to the nearest double, and the
  // exponent form needs no decimal point, so the locale plays no part.
  char text[128];
  const auto n = static_cast<std::size_t>(digits.size_bytes);
  if (n + 16 > sizeof(text)) {
    ArrowBufferReset(&digits);
    return Cell::BadDecimal;
  }
  std::memcpy(text, digits.data, n);
  ArrowBufferReset(&digits);
  std::snprintf(text + n, sizeof(text) - n, "e%d", -c.decimal_scale);
  out = std::strtod(text, nullptr);
  return Cell::Value;
}

Cell read_buffer_number(const Chunk& c, std::int64_t i, double& out) noexcept {
  const char* p = c.data + i * c.stride;
  switch (c.format) {
#define VASKEL_READ(code, T)  \
  case code: {                \
    T x;                      \
    std::memcpy(&x, p, sizeof x); \
    out = static_cast<double>(x); \
    return Cell::Value;       \
  }
    VASKEL_READ('b', signed char)
    VASKEL_READ('B', unsigned char)
    VASKEL_READ('h', short)
    VASKEL_READ('H', unsigned short)
    VASKEL_READ('i', int)
    VASKEL_READ('I', unsigned int)
    VASKEL_READ('l', long)
    VASKEL_READ('L', unsigned long)
    VASKEL_READ('q', long long)
    VASKEL_READ('Q', unsigned long long)
    VASKEL_READ('f', float)
    VASKEL_READ('d', double)
#undef VASKEL_READ
    case 'e': {
      std::uint16_t h;
      std::memcpy(&h, p, 2);
      out = half_to_double(h);
      return Cell::Value;
    }
    case '?': out = *p != 0 ? 1.0 : 0.0; return Cell::Value;
    default: return Cell::BadDecimal;  // refused when the chunk was made
  }
}

// Cells as numbers: quantities, and number attributes.
Cell read_number(const Chunk& c, std::int64_t i, double& out) noexcept {
  switch (c.kind) {
    case Kind::Number:
      if (is_null(c.view, c.base + i)) return Cell::Null;
      out = ArrowArrayViewGetDoubleUnsafe(c.view, c.base + i);
      return Cell::Value;
    case Kind::Decimal:
      if (is_null(c.view, c.base + i)) return Cell::Null;
      return read_decimal(c, c.base + i, out);
    case Kind::Buffer: return read_buffer_number(c, i, out);
    case Kind::Owned: {
      const Cell cell = c.values->cells[static_cast<std::size_t>(i)];
      if (cell == Cell::Value) out = c.values->values[static_cast<std::size_t>(i)].as_number();
      return cell;
    }
    default: return Cell::Null;
  }
}

// Cells as date-times: dates, and date-time attributes.
Cell read_datetime(const Chunk& c, std::int64_t i, BareDateTime& out) noexcept {
  switch (c.kind) {
    case Kind::Timestamp: {
      if (is_null(c.view, c.base + i)) return Cell::Null;
      std::int64_t us;
      const Cell cell = to_micros(ArrowArrayViewGetIntUnsafe(c.view, c.base + i), c.unit, us);
      return cell == Cell::Value ? micros_in_range(us, out) : cell;
    }
    case Kind::Date32: {
      if (is_null(c.view, c.base + i)) return Cell::Null;
      // Days far outside the range would overflow as microseconds.
      const std::int64_t days = ArrowArrayViewGetIntUnsafe(c.view, c.base + i);
      if (days < kMinMicros / kMicrosPerDay || days > kMaxMicros / kMicrosPerDay) return Cell::DateRange;
      return micros_in_range(days * kMicrosPerDay, out);
    }
    case Kind::Date64: {
      if (is_null(c.view, c.base + i)) return Cell::Null;
      const std::int64_t ms = ArrowArrayViewGetIntUnsafe(c.view, c.base + i);
      const std::int64_t days = detail::floor_div(ms, 86'400'000);
      if (days < kMinMicros / kMicrosPerDay - 1 || days > kMaxMicros / kMicrosPerDay + 1) return Cell::DateRange;
      return micros_in_range(days * kMicrosPerDay, out);
    }
    case Kind::Owned: {
      const Cell cell = c.values->cells[static_cast<std::size_t>(i)];
      if (cell == Cell::Value) out = c.values->values[static_cast<std::size_t>(i)].as_datetime();
      return cell;
    }
    default: return Cell::Null;
  }
}

// The name and id of a reference cell (`j` counts the struct's rows); Null
// when the struct or either field is null.
Cell read_reference(const Chunk& c, std::int64_t j, std::string_view& name, std::uint64_t& id,
                    bool validate = true) noexcept {
  if (is_null(c.view, j)) return Cell::Null;
  // A struct's children are read at the struct's own offset.
  const std::int64_t k = c.view->offset + j;
  if (is_null(c.ref_name, k) || is_null(c.ref_id, k)) return Cell::Null;
  const Cell cell = read_string(c.ref_name, k, name, validate);
  if (cell != Cell::Value) return cell;
  const ArrowType t = c.ref_id->storage_type;
  if (t == NANOARROW_TYPE_UINT8 || t == NANOARROW_TYPE_UINT16 || t == NANOARROW_TYPE_UINT32 ||
      t == NANOARROW_TYPE_UINT64) {
    id = ArrowArrayViewGetUIntUnsafe(c.ref_id, k);
  } else {
    const std::int64_t s = ArrowArrayViewGetIntUnsafe(c.ref_id, k);
    if (s < 0) return Cell::NegativeId;
    id = static_cast<std::uint64_t>(s);
  }
  return Cell::Value;
}

// Any cell as an attribute value, assigned into `out` (whose storage is
// reused when the kinds match).
Cell read_value(const Chunk& c, std::int64_t i, TypedValue& out) noexcept {
  try {
    switch (c.kind) {
      case Kind::Null: return Cell::Null;
      case Kind::Number:
      case Kind::Decimal:
      case Kind::Buffer: {
        double x;
        const Cell cell = read_number(c, i, x);
        if (cell == Cell::Value) out = TypedValue::number(x);
        return cell;
      }
      case Kind::Timestamp:
      case Kind::Date32:
      case Kind::Date64: {
        BareDateTime t;
        const Cell cell = read_datetime(c, i, t);
        if (cell == Cell::Value) out = TypedValue::datetime(t);
        return cell;
      }
      case Kind::Str: {
        if (is_null(c.view, c.base + i)) return Cell::Null;
        std::string_view s;
        const Cell cell = read_string(c.view, c.base + i, s);
        if (cell == Cell::Value) out = TypedValue::str(std::string(s));
        return cell;
      }
      case Kind::Duration: {
        if (is_null(c.view, c.base + i)) return Cell::Null;
        std::int64_t us;
        const Cell cell = to_micros(ArrowArrayViewGetIntUnsafe(c.view, c.base + i), c.unit, us);
        if (cell == Cell::DateRange) return Cell::DurationRange;
        if (cell != Cell::Value) return cell;
        BareTimeDelta d;
        const Cell in_range = duration_from_micros(us, d);
        if (in_range == Cell::Value) out = TypedValue::duration(d);
        return in_range;
      }
      case Kind::Reference: {
        std::string_view name;
        std::uint64_t id = 0;
        const Cell cell = read_reference(c, c.base + i, name, id);
        if (cell == Cell::Value) out = TypedValue::reference(ExternalObject{std::string(name), id});
        return cell;
      }
      case Kind::Dictionary: {
        if (is_null(c.view, c.base + i)) return Cell::Null;
        const std::int64_t index = ArrowArrayViewGetIntUnsafe(c.view, c.base + i);
        const auto& cells = c.values->cells;
        if (index < 0 || static_cast<std::uint64_t>(index) >= cells.size()) return Cell::BadIndex;
        const Cell cell = cells[static_cast<std::size_t>(index)];
        if (cell == Cell::Value) out = c.values->values[static_cast<std::size_t>(index)];
        return cell;
      }
      case Kind::Owned: {
        const Cell cell = c.values->cells[static_cast<std::size_t>(i)];
        if (cell == Cell::Value) out = c.values->values[static_cast<std::size_t>(i)];
        return cell;
      }
    }
  } catch (...) {
    return Cell::NoMemory;
  }
  return Cell::Null;
}

// ---------------------------------------------------------------------------
// Owners of what the producers hand over

struct SchemaDeleter {
  void operator()(ArrowSchema* s) const noexcept {
    if (s->release != nullptr) s->release(s);
    delete s;
  }
};
struct ArrayDeleter {
  void operator()(ArrowArray* a) const noexcept {
    if (a->release != nullptr) a->release(a);
    delete a;
  }
};
// A view nanoarrow built, or a copy whose whole tree is one block
// (TableReader::Impl::copy_view).
struct ViewDeleter {
  bool block = false;
  void operator()(ArrowArrayView* v) const noexcept {
    if (block) {
      std::free(v);
      return;
    }
    ArrowArrayViewReset(v);
    delete v;
  }
};
struct StreamDeleter {
  void operator()(ArrowArrayStream* s) const noexcept {
    if (s->release != nullptr) s->release(s);
    delete s;
  }
};
using SchemaPtr = std::unique_ptr<ArrowSchema, SchemaDeleter>;
using ArrayPtr = std::unique_ptr<ArrowArray, ArrayDeleter>;
using ViewPtr = std::unique_ptr<ArrowArrayView, ViewDeleter>;
using StreamPtr = std::unique_ptr<ArrowArrayStream, StreamDeleter>;

// A column as the table offers it, before the call decides what it is for.
struct Source {
  std::string name;
  // Arrow: the column's schema (owned by a batch schema or by `schema`) and
  // its arrays, one per batch, with the row offset of the batch.
  const ArrowSchema* schema = nullptr;
  struct Piece {
    const ArrowArrayView* view;
    std::int64_t base;
    std::int64_t length;
  };
  std::vector<Piece> pieces;
  bool arrow = false;
  // Otherwise the Python object of a mapping.
  PyObject* object = nullptr;  // borrowed from the mapping's items, kept in `keep`
};

// The chunks of a column. A stream's batches are appended while workers
// decode the rows of those already there: an appended chunk never moves
// (blocks of doubling size), and the count is published after the chunk.
class ChunkList {
 public:
  ChunkList() = default;
  ChunkList(ChunkList&& other) noexcept : size_(other.size_.load(std::memory_order_relaxed)) {
    for (std::size_t b = 0; b < kBlocks; ++b) blocks_[b] = std::move(other.blocks_[b]);
    other.size_.store(0, std::memory_order_relaxed);
  }
  ChunkList& operator=(ChunkList&&) = delete;

  std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }
  bool empty() const noexcept { return size() == 0; }
  const Chunk& operator[](std::size_t i) const noexcept {
    const auto [b, j] = locate(i);
    return blocks_[b][j];
  }
  // Only the thread that reads the table appends.
  void push_back(const Chunk& c) {
    const std::size_t n = size_.load(std::memory_order_relaxed);
    const auto [b, j] = locate(n);
    if (blocks_[b] == nullptr) blocks_[b] = std::make_unique<Chunk[]>(kFirstBlock << b);
    blocks_[b][j] = c;
    size_.store(n + 1, std::memory_order_release);
  }

  class Iterator {
   public:
    Iterator(const ChunkList& list, std::size_t i) noexcept : list_(&list), i_(i) {}
    const Chunk& operator*() const noexcept { return (*list_)[i_]; }
    Iterator& operator++() noexcept {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& other) const noexcept { return i_ != other.i_; }

   private:
    const ChunkList* list_;
    std::size_t i_;
  };
  Iterator begin() const noexcept { return {*this, 0}; }
  Iterator end() const noexcept { return {*this, size()}; }

 private:
  static constexpr std::size_t kFirstBlock = 8;
  static constexpr std::size_t kBlocks = 48;
  // Block b holds chunks [kFirstBlock * (2^b - 1), kFirstBlock * (2^(b+1) - 1)).
  static std::pair<std::size_t, std::size_t> locate(std::size_t i) noexcept {
    const auto b = static_cast<std::size_t>(std::bit_width(i / kFirstBlock + 1) - 1);
    return {b, i - kFirstBlock * ((std::size_t{1} << b) - 1)};
  }

  std::unique_ptr<Chunk[]> blocks_[kBlocks];
  std::atomic<std::size_t> size_{0};
};

struct Column {
  std::string name;
  Role role = Role::Attribute;
  AttrKey key = 0;
  // An attribute the program never reads: its cells are checked (a bad one
  // refuses the table, as it would refuse the row's demand) but not built.
  bool unread = false;
  ChunkList chunks;
  // An Arrow column of a table: its position among the table's columns,
  // and the kind its chunks get (with the kind of a dictionary's values).
  int source = -1;
  Chunk proto;
  Chunk dictionary_proto;
  // The dictionary last decoded for this column: the batches of a stream
  // mostly share one, which is then decoded once.
  const ArrowArray* dictionary_array = nullptr;
  const Values* dictionary_values = nullptr;
};

// How one of date, quantity and start date is given.
struct Field {
  int column = -1;  // index into columns, or -1 for the constant
  BareDateTime date;
  double number = 0.0;
};

[[gnu::cold]] bool column_error(PyObject* type, const std::string& column, const char* format, ...) noexcept {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  PyErr_Format(type, "column '%s': %s", column.c_str(), text);
  return false;
}

// Re-raises the pending exception with the column and row in front of its
// message, keeping its type, with the original as the cause.
[[gnu::cold]] bool prefix_pending(const std::string& column, Py_ssize_t row) noexcept {
  // What is not an error (SystemExit, KeyboardInterrupt...) passes unchanged.
  if (PyErr_ExceptionMatches(PyExc_Exception) == 0) return false;
  Ref cause = fetch_pending();
  if (!cause) return false;
  const Ref text = Ref::steal(PyObject_Str(cause.get()));
  if (!text) return false;
  const Ref message = Ref::steal(PyUnicode_FromFormat("column '%s', row %zd: %U", column.c_str(), row, text.get()));
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(cause.get()));
  Py_INCREF(type);
  raise_with_cause(type, message.get(), std::move(cause));
  Py_DECREF(type);
  return false;
}

// A producer over Python code (pyarrow's reader of a generator) reports the
// exception that ended it as text only, its traceback last. One that is not
// an error (Ctrl-C's KeyboardInterrupt, sys.exit's SystemExit) is raised
// again as itself, with its argument, instead of as the stream's failure.
[[gnu::cold]] bool raise_python_exit(std::string_view message) noexcept {
  static constexpr std::string_view kMarker = "Python exception: ";
  if (message.find(kMarker) == std::string_view::npos) return false;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.remove_suffix(1);
  const std::size_t line = message.rfind('\n');
  const std::string_view last = line == std::string_view::npos ? message : message.substr(line + 1);
  struct Exit {
    std::string_view name;
    PyObject* type;
  };
  const Exit exits[] = {{"KeyboardInterrupt", PyExc_KeyboardInterrupt},
                        {"SystemExit", PyExc_SystemExit},
                        {"GeneratorExit", PyExc_GeneratorExit}};
  for (const Exit& e : exits) {
    if (last.substr(0, e.name.size()) != e.name) continue;
    std::string_view rest = last.substr(e.name.size());
    if (!rest.empty() && rest.substr(0, 2) != ": ") continue;
    rest.remove_prefix(std::min<std::size_t>(rest.size(), 2));
    if (rest.empty()) {
      PyErr_SetNone(e.type);
      return true;
    }
    const std::string text(rest);
    // sys.exit(3) carries the status 3, an int.
    char* end = nullptr;
    const long code = std::strtol(text.c_str(), &end, 10);
    const Ref arg = Ref::steal(end != text.c_str() && *end == '\0' ? PyLong_FromLong(code)
                                                                  : PyUnicode_FromString(text.c_str()));
    if (arg) PyErr_SetObject(e.type, arg.get());
    return true;
  }
  return false;
}

// Makes an exception taken out by fetch_pending() (a refusal kept while a
// stream is read on) the pending exception again.
void restore_pending(const Ref& error) noexcept {
  PyObject* e = error.get();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(e))), Py_NewRef(e), PyException_GetTraceback(e));
}

// What a producer hands in is walked here, without recursion, before
// nanoarrow (whose readers recurse) or anything else sees it: a schema
// nested deeper than any column read here (a reference is a struct of two
// fields, a dictionary holds plain values), or so wide with shared nodes
// that walking it would never end, is refused, and so are lengths, offsets
// and fixed sizes whose products (a length times a width in bits) would
// overflow 64 bits.
constexpr int kMaxArrowDepth = 64;
constexpr std::int64_t kMaxArrowNodes = std::int64_t{1} << 22;
constexpr std::int64_t kMaxArrowLength = std::int64_t{1} << 40;
constexpr long long kMaxArrowFixedSize = 1 << 16;
constexpr int kMaxDecimalScale = 1000;

// Null when the schema may be read, else why not.
const char* schema_refusal(const ArrowSchema* root) {
  std::vector<std::pair<const ArrowSchema*, int>> todo{{root, 0}};
  std::int64_t nodes = 0;
  while (!todo.empty()) {
    const auto [s, depth] = todo.back();
    todo.pop_back();
    if (s == nullptr) return "a child or dictionary schema is missing";
    if (depth > kMaxArrowDepth) return "nested more than 64 levels deep";
    if (++nodes > kMaxArrowNodes) return "too many nested fields";
    if (s->n_children < 0 || (s->n_children > 0 && s->children == nullptr)) return "invalid children";
    if (s->format != nullptr) {
      // Fixed-size binary "w:N" and fixed-size list "+w:N".
      const char* f = s->format;
      if (f[0] == '+') ++f;
      if (f[0] == 'w' && f[1] == ':') {
        const long long size = std::strtoll(f + 2, nullptr, 10);
        if (size < 0 || size > kMaxArrowFixedSize) return "fixed size out of range";
      }
    }
    for (std::int64_t c = 0; c < s->n_children; ++c) todo.emplace_back(s->children[c], depth + 1);
    if (s->dictionary != nullptr) todo.emplace_back(s->dictionary, depth + 1);
  }
  return nullptr;
}

// Null when the array's lengths and offsets may be computed with, else why
// not. Its depth follows its schema's, checked first (nanoarrow refuses a
// tree that differs from its schema); it is bounded here again all the
// same.
const char* array_refusal(const ArrowArray* root) {
  std::vector<std::pair<const ArrowArray*, int>> todo{{root, 0}};
  std::int64_t nodes = 0;
  while (!todo.empty()) {
    const auto [a, depth] = todo.back();
    todo.pop_back();
    if (a == nullptr) continue;  // nanoarrow refuses a missing child
    if (depth > kMaxArrowDepth + 1 || ++nodes > kMaxArrowNodes) return "nested deeper than its schema";
    if (a->length < 0 || a->offset < 0 || a->length > kMaxArrowLength || a->offset > kMaxArrowLength)
      return "length or offset out of range";
    if (a->n_children < 0 || (a->n_children > 0 && a->children == nullptr)) return "invalid children";
    for (std::int64_t c = 0; c < a->n_children; ++c) todo.emplace_back(a->children[c], depth + 1);
    if (a->dictionary != nullptr) todo.emplace_back(a->dictionary, depth + 1);
  }
  return nullptr;
}

// Calls into a stream's producer are counted, so that the interpreter's
// exit can wait for those in progress (see stop_producers). A producer over
// Python code (pyarrow's reader of a generator) holds a lock guard of its
// own around that code: a daemon thread that the finalizing interpreter
// ends there unwinds through the guard, whose release then aborts the
// process.
std::atomic<int> g_producer_calls{0};
std::atomic<bool> g_producers_stopped{false};
std::atomic<unsigned long> g_exiting_thread{0};  // the thread that runs the exit, which goes on

template <class F>
int call_producer(F&& call) {
  g_producer_calls.fetch_add(1);
  if (g_producers_stopped.load() && PyThread_get_thread_ident() != g_exiting_thread.load()) [[unlikely]] {
    g_producer_calls.fetch_sub(1);
    // The interpreter is exiting: this thread waits, without the lock, for
    // the process to end it.
    without_lock([] {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
  }
  const int status = call();
  g_producer_calls.fetch_sub(1);
  return status;
}

// Run by atexit, before the interpreter finalizes: no call starts from now
// on but on this thread (whose later exit handlers may still read streams),
// and those in progress end (for a second at most) while this thread lets
// them have the lock.
PyObject* stop_producers(PyObject*, PyObject*) noexcept {
  g_exiting_thread.store(PyThread_get_thread_ident());
  g_producers_stopped.store(true);
  Py_BEGIN_ALLOW_THREADS
  for (int i = 0; i < 1000 && g_producer_calls.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

std::string arrow_format(const ArrowSchema* s) {
  std::string f = s->format != nullptr ? s->format : "?";
  if (s->dictionary != nullptr) f = "dictionary<" + f + ", " + arrow_format(s->dictionary) + ">";
  return f;
}

// The kinds of value (as TableReader::ColumnInfo counts them) a chunk of
// this kind holds; 0 for none (all null) or for values read one by one.
std::uint8_t kinds_of(Kind k) noexcept {
  using V = TableReader;
  switch (k) {
    case Kind::Number:
    case Kind::Decimal:
    case Kind::Buffer: return V::kNumber;
    case Kind::Str: return V::kString;
    case Kind::Timestamp:
    case Kind::Date32:
    case Kind::Date64: return V::kDateTime;
    case Kind::Duration: return V::kDuration;
    case Kind::Reference: return V::kReference;
    case Kind::Null:
    case Kind::Dictionary:
    case Kind::Owned: break;
  }
  return 0;
}

std::uint8_t kinds_of(const TypedValue& v) noexcept {
  using V = TableReader;
  switch (v.kind()) {
    case TypedValue::Kind::Number: return V::kNumber;
    case TypedValue::Kind::Str: return V::kString;
    case TypedValue::Kind::Duration: return V::kDuration;
    case TypedValue::Kind::DateTime: return V::kDateTime;
    case TypedValue::Kind::Reference: return V::kReference;
  }
  return 0;
}

// A column's type as a reader would name it, and the kinds of its values:
// from the Arrow type, or from the values converted one by one (a sequence,
// numpy's dates and strings), which the check then looks at once.
template <class SourceT, class ColumnT>
void column_kinds(const SourceT& src, const ColumnT& col, TableReader::ColumnInfo& info) {
  if (src.arrow && src.schema != nullptr) {
    info.type = arrow_format(src.schema);
    info.kinds = kinds_of(col.proto.kind == Kind::Dictionary ? col.dictionary_proto.kind : col.proto.kind);
    return;
  }
  for (const Chunk& c : col.chunks) {
    if (c.kind == Kind::Owned && c.values != nullptr) {
      for (std::size_t i = 0; i < c.values->values.size(); ++i)
        if (c.values->cells[i] == Cell::Value) info.kinds |= kinds_of(c.values->values[i]);
    } else {
      info.kinds |= kinds_of(c.kind);
      if (c.kind == Kind::Buffer) info.type = std::string("numpy '") + c.format + "'";
    }
  }
  if (!info.type.empty()) return;
  static constexpr std::pair<std::uint8_t, const char*> kNames[] = {
      {TableReader::kString, "str"}, {TableReader::kNumber, "number"}, {TableReader::kDateTime, "datetime"},
      {TableReader::kDuration, "timedelta"}, {TableReader::kReference, "ExternalObject"}};
  for (const auto& [k, name] : kNames) {
    if ((info.kinds & k) == 0) continue;
    info.type += info.type.empty() ? "values of " : " and ";
    info.type += name;
  }
  if (info.type.empty()) info.type = "no values";
}

}  // namespace

// ---------------------------------------------------------------------------
// The reader

struct TableReader::Impl {
  // What the producers handed over, released in the reverse order.
  std::vector<StreamPtr> streams;
  std::vector<SchemaPtr> schemas;
  std::vector<ArrayPtr> arrays;
  std::vector<ViewPtr> array_views;
  std::vector<Py_buffer> buffers;
  std::vector<Ref> keep;
  std::deque<Values> values;

  std::vector<Source> sources;
  std::vector<Column> columns;  // dates and quantity first, then attributes by key
  std::int64_t rows = 0;
  bool rows_known = false;
  Field date, quantity, start_date;
  std::size_t first_attr = 0;
  // What the program reads, when the caller says (TableReader::expect).
  const FunctionRef<bool(std::string_view)>* program_reads = nullptr;
  std::uint8_t optional_fields = 0;  // of TableReader::kDate, kQuantity, kStartDate

  ~Impl() {
    if (forgotten) return;
    // A producer's release callback may run Python code, which must
    // neither see nor replace the exception the call is failing with.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (Py_buffer& b : buffers) PyBuffer_Release(&b);
    array_views.clear();
    arrays.clear();
    schemas.clear();
    streams.clear();
    values.clear();
    keep.clear();
    PyErr_Restore(type, value, traceback);
  }
  bool forgotten = false;

  void forget() noexcept {
    forgotten = true;
    for (Ref& r : keep) (void)r.release();
    (void)refusal.release();
    buffers.clear();
    for (auto& p : array_views) (void)p.release();
    for (auto& p : arrays) (void)p.release();
    for (auto& p : schemas) (void)p.release();
    for (auto& p : streams) (void)p.release();
  }

  // --- reading Arrow ---

  ArrowSchema* new_schema() {
    schemas.emplace_back(new ArrowSchema{});
    schemas.back()->release = nullptr;
    return schemas.back().get();
  }

  // Moves the struct out of a capsule; false with an exception set.
  template <class T>
  static bool take_capsule(PyObject* capsule, const char* name, T* out, const std::string& what) noexcept {
    auto* p = PyCapsule_IsValid(capsule, name) ? static_cast<T*>(PyCapsule_GetPointer(capsule, name)) : nullptr;
    if (p == nullptr) {
      PyErr_Format(PyExc_ValueError, "%s: expected a capsule named '%s', got %s", what.c_str(), name,
                   PyCapsule_CheckExact(capsule) ? "one with another name" : Py_TYPE(capsule)->tp_name);
      return false;
    }
    if (p->release == nullptr) {
      PyErr_Format(PyExc_ValueError, "the %s capsule was already consumed", name);
      return false;
    }
    *out = *p;
    p->release = nullptr;
    return true;
  }

  // What the view reads of a producer's array: a shallow copy of its tree
  // where producers differ from the format. polars gives a column of the
  // null type a validity buffer, where Arrow has none; the copy drops it.
  // The producer's own structures are left untouched for their release.
  std::deque<ArrowArray> shadows;
  std::deque<std::vector<ArrowArray*>> shadow_children;
  ArrowArray* shadow(ArrowArray* array, const ArrowSchema* schema, int depth = 0) {
    if (depth > 64 || schema == nullptr) return array;  // let the validation refuse it
    ArrowArray& copy = shadows.emplace_back(*array);
    copy.release = nullptr;
    if (schema->format != nullptr && std::strcmp(schema->format, "n") == 0 && copy.n_buffers == 1) copy.n_buffers = 0;
    if (array->n_children > 0 && array->children != nullptr && array->n_children == schema->n_children) {
      std::vector<ArrowArray*>& children = shadow_children.emplace_back(static_cast<std::size_t>(array->n_children));
      for (std::int64_t c = 0; c < array->n_children; ++c) {
        ArrowArray* child = array->children[c];
        children[static_cast<std::size_t>(c)] =
            child == nullptr ? nullptr : shadow(child, schema->children[c], depth + 1);
      }
      copy.children = children.data();
    }
    return &copy;
  }

  // A copy of what initialising a view from a schema left in `from`,
  // without the array it was then set to: the batches of a stream share one
  // schema, which is parsed once (parsing it again costs more than reading
  // a small batch). The copy's nodes, children lists and union maps are
  // laid out in one block, taken and freed at once (a batch's tree is a
  // dozen nodes, and a stream may have thousands of batches); setting an
  // array allocates nothing more. Null when there is no memory.
  static ViewPtr copy_view(const ArrowArrayView* from) noexcept {
    void* block = std::malloc(tree_bytes(from));
    if (block == nullptr) return ViewPtr(nullptr, ViewDeleter{true});
    auto* at = static_cast<std::byte*>(block);
    return ViewPtr(copy_tree(from, at), ViewDeleter{true});
  }
  // The bytes of a copy of the tree under `v`: all multiples of 8.
  static std::size_t tree_bytes(const ArrowArrayView* v) noexcept {
    static_assert(sizeof(ArrowArrayView) % 8 == 0 && alignof(ArrowArrayView) <= 16);
    std::size_t bytes = sizeof(ArrowArrayView) + static_cast<std::size_t>(v->n_children) * sizeof(ArrowArrayView*) +
                        (v->union_type_id_map != nullptr ? 256 : 0);
    for (std::int64_t i = 0; i < v->n_children; ++i) bytes += tree_bytes(v->children[i]);
    if (v->dictionary != nullptr) bytes += tree_bytes(v->dictionary);
    return bytes;
  }
  // Copies the tree under `from` from `at` on; `at` ends past it.
  static ArrowArrayView* copy_tree(const ArrowArrayView* from, std::byte*& at) noexcept {
    auto* to = ::new (static_cast<void*>(at)) ArrowArrayView(*from);
    at += sizeof(ArrowArrayView);
    to->array = nullptr;
    to->offset = to->length = to->null_count = 0;
    std::memset(static_cast<void*>(to->buffer_views), 0, sizeof(to->buffer_views));
    to->n_variadic_buffers = 0;
    to->variadic_buffers = nullptr;
    to->variadic_buffer_sizes = nullptr;
    const auto n = static_cast<std::size_t>(from->n_children);
    if (n > 0) {
      to->children = ::new (static_cast<void*>(at)) ArrowArrayView*[n];
      at += n * sizeof(ArrowArrayView*);
    }
    if (from->union_type_id_map != nullptr) {
      to->union_type_id_map = ::new (static_cast<void*>(at)) int8_t[256];
      std::memcpy(to->union_type_id_map, from->union_type_id_map, 256);
      at += 256;
    }
    for (std::size_t i = 0; i < n; ++i) to->children[i] = copy_tree(from->children[i], at);
    if (from->dictionary != nullptr) to->dictionary = copy_tree(from->dictionary, at);
    return to;
  }
  // The schema last parsed into a view, and that view.
  const ArrowSchema* parsed_schema = nullptr;
  const ArrowArrayView* parsed_view = nullptr;

  // Whether a schema holds a column of the null type, which shadow() mends
  // (asked once per schema: the batches of a stream share theirs).
  static bool has_null_type(const ArrowSchema* schema, int depth = 0) noexcept {
    if (schema == nullptr || depth > 64) return true;  // shadow() then decides
    if (schema->format != nullptr && std::strcmp(schema->format, "n") == 0) return true;
    for (std::int64_t c = 0; c < schema->n_children; ++c)
      if (has_null_type(schema->children[c], depth + 1)) return true;
    return schema->dictionary != nullptr && has_null_type(schema->dictionary, depth + 1);
  }
  const ArrowSchema* checked_schema = nullptr;
  bool checked_has_null = true;

  // Validates one array against its schema; the view is kept.
  const ArrowArrayView* add_view(const ArrowSchema* schema, ArrowArray* producer_array, const std::string& what) {
    if (const char* why = array_refusal(producer_array)) {
      PyErr_Format(PyExc_ValueError, "%s: invalid Arrow data: %s", what.c_str(), why);
      return nullptr;
    }
    if (schema != checked_schema) {
      checked_has_null = has_null_type(schema);
      checked_schema = schema;
    }
    ArrowArray* array = checked_has_null ? shadow(producer_array, schema) : producer_array;
    ArrowError error{};
    if (schema == parsed_schema && parsed_view != nullptr) {
      ViewPtr copy = copy_view(parsed_view);
      if (!copy) {
        PyErr_NoMemory();
        return nullptr;
      }
      array_views.push_back(std::move(copy));
      ArrowArrayView* v = array_views.back().get();
      if (ArrowArrayViewSetArray(v, array, &error) != NANOARROW_OK) {
        PyErr_Format(PyExc_ValueError, "%s: invalid Arrow data: %s", what.c_str(), error.message);
        return nullptr;
      }
      if (v->null_count < 0) v->null_count = ArrowArrayViewComputeNullCount(v);
      return v;
    }
    array_views.emplace_back(new ArrowArrayView{});
    ArrowArrayView* v = array_views.back().get();
    ArrowArrayViewInitFromType(v, NANOARROW_TYPE_UNINITIALIZED);
    // Setting the array runs nanoarrow's default validation: the structure,
    // the buffer sizes the lengths imply, the first and last offsets. What a
    // full validation adds for the types read here (every offset, every
    // dictionary index, every string view) is checked cell by cell as the
    // rows are read: a full validation of every batch would read a sliced
    // batch's whole parent arrays again and again.
    if (ArrowArrayViewInitFromSchema(v, schema, &error) != NANOARROW_OK ||
        ArrowArrayViewSetArray(v, array, &error) != NANOARROW_OK) {
      PyErr_Format(PyExc_ValueError, "%s: invalid Arrow data: %s", what.c_str(), error.message);
      return nullptr;
    }
    parsed_schema = schema;
    parsed_view = v;
    // nanoarrow leaves a producer's -1 (unknown); the null tests need to know.
    if (v->null_count < 0) v->null_count = ArrowArrayViewComputeNullCount(v);
    return v;
  }

  // Takes the stream out of its capsule and reads its schema; null with an
  // exception set.
  ArrowArrayStream* begin_stream(PyObject* capsule, const std::string& what, ArrowSchema*& schema) {
    streams.emplace_back(new ArrowArrayStream{});
    ArrowArrayStream* stream = streams.back().get();
    stream->release = nullptr;
    if (!take_capsule(capsule, "arrow_array_stream", stream, what)) return nullptr;
    schema = new_schema();
    if (call_producer([&] { return stream->get_schema(stream, schema); }) != 0) {
      stream_error(stream, what);
      return nullptr;
    }
    if (!check_schema(schema, what)) return nullptr;
    return stream;
  }

  static bool check_schema(const ArrowSchema* schema, const std::string& what) {
    const char* why = schema_refusal(schema);
    if (why == nullptr) return true;
    PyErr_Format(PyExc_ValueError, "%s: invalid Arrow schema: %s", what.c_str(), why);
    return false;
  }

  // The stream's next batch, kept with the others, or null at its end; false
  // with an exception set.
  bool next_batch(ArrowArrayStream* stream, const std::string& what, ArrowArray*& array) {
    arrays.emplace_back(new ArrowArray{});
    array = arrays.back().get();
    array->release = nullptr;
    ArrowArray* out = array;
    if (call_producer([&] { return stream->get_next(stream, out); }) != 0) return stream_error(stream, what);
    if (array->release == nullptr) {
      arrays.pop_back();
      array = nullptr;
    }
    return true;
  }

  // The batches outlive their stream, which is released at its end.
  void end_stream() noexcept { streams.pop_back(); }

  // Reads a stream to its end, calling on_array(schema, array) per batch.
  template <class OnArray>
  bool read_stream(PyObject* capsule, const std::string& what, ArrowSchema*& schema, OnArray&& on_array) {
    ArrowArrayStream* stream = begin_stream(capsule, what, schema);
    if (stream == nullptr) return false;
    for (;;) {
      ArrowArray* array;
      if (!next_batch(stream, what, array)) return false;
      if (array == nullptr) break;
      if (!on_array(schema, array)) return false;
    }
    end_stream();
    return true;
  }

  [[gnu::cold]] static bool stream_error(ArrowArrayStream* stream, const std::string& what) {
    const char* message = stream->get_last_error != nullptr ? stream->get_last_error(stream) : nullptr;
    if (message != nullptr && raise_python_exit(message)) return false;
    PyErr_Format(PyExc_ValueError, "%s: the Arrow stream failed: %s", what.c_str(),
                 message != nullptr ? message : "no message");
    return false;
  }

  // Calls obj.<method>() and answers the result (a new reference) or null.
  static Ref call_method(PyObject* obj, const char* method) noexcept {
    return Ref::steal(PyObject_CallMethod(obj, method, nullptr));
  }

  // The columns of a table whose schema is `schema`, an Arrow struct.
  void add_sources(const ArrowSchema* schema) {
    for (std::int64_t c = 0; c < schema->n_children; ++c) {
      Source s;
      s.name = schema->children[c]->name != nullptr ? schema->children[c]->name : "";
      s.schema = schema->children[c];
      s.arrow = true;
      sources.push_back(std::move(s));
    }
  }

  // One batch of a table (a struct array): checked, its columns' pieces
  // kept and its rows counted. Null with an exception set.
  const ArrowArrayView* table_batch(ArrowSchema* schema, ArrowArray* array) {
    if (std::strcmp(schema->format, "+s") != 0) {
      PyErr_Format(PyExc_TypeError, "expected a table (an Arrow struct of columns), got Arrow data of type %s",
                   arrow_format(schema).c_str());
      return nullptr;
    }
    if (sources.empty()) add_sources(schema);
    const ArrowArrayView* v = add_view(schema, array, "table");
    if (v == nullptr) return nullptr;
    if (v->null_count != 0) {
      PyErr_SetString(PyExc_ValueError, "table: a row of the table is null as a whole");
      return nullptr;
    }
    if (v->length == 0) return v;
    for (std::int64_t c = 0; c < v->n_children; ++c) {
      sources[static_cast<std::size_t>(c)].pieces.push_back({v->children[c], v->offset, v->length});
    }
    rows += v->length;
    return v;
  }

  // The columns of a table that exports a stream or a struct array.
  bool read_arrow_table(PyObject* table, bool stream) {
    const std::string what = "table";
    auto on_batch = [&](ArrowSchema* schema, ArrowArray* array) { return table_batch(schema, array) != nullptr; };
    rows_known = true;
    if (stream) {
      const Ref capsule = call_method(table, "__arrow_c_stream__");
      if (!capsule) return false;
      ArrowSchema* schema = nullptr;
      if (!read_stream(capsule.get(), what, schema, on_batch)) return false;
      if (sources.empty() && std::strcmp(schema->format, "+s") == 0) add_sources(schema);
      return true;
    }
    ArrowSchema* schema;
    ArrowArray* array;
    if (!array_capsules(table, what, schema, array)) return false;
    return on_batch(schema, array);
  }

  // Calls __arrow_c_array__ and takes its two capsules.
  bool array_capsules(PyObject* obj, const std::string& what, ArrowSchema*& schema, ArrowArray*& array) {
    const Ref pair = call_method(obj, "__arrow_c_array__");
    if (!pair) return false;
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
      PyErr_Format(PyExc_TypeError, "%s: __arrow_c_array__ must return a tuple of two capsules", what.c_str());
      return false;
    }
    schema = new_schema();
    if (!take_capsule(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema", schema, what)) return false;
    if (!check_schema(schema, what)) return false;
    arrays.emplace_back(new ArrowArray{});
    array = arrays.back().get();
    array->release = nullptr;
    return take_capsule(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array", array, what);
  }

  // One column of a mapping that exports Arrow.
  bool read_arrow_column(Source& s, bool stream) {
    const std::string what = "column '" + s.name + "'";
    s.arrow = true;
    std::int64_t total = 0;
    auto on_array = [&](ArrowSchema* schema, ArrowArray* array) -> bool {
      const ArrowArrayView* v = add_view(schema, array, what);
      if (v == nullptr) return false;
      if (v->length > 0) s.pieces.push_back({v, 0, v->length});
      total += v->length;
      return true;
    };
    if (stream) {
      const Ref capsule = call_method(s.object, "__arrow_c_stream__");
      if (!capsule) return false;
      ArrowSchema* schema = nullptr;
      if (!read_stream(capsule.get(), what, schema, on_array)) return false;
      s.schema = schema;
    } else {
      ArrowSchema* schema;
      ArrowArray* array;
      if (!array_capsules(s.object, what, schema, array)) return false;
      s.schema = schema;
      if (!on_array(schema, array)) return false;
    }
    return check_length(s.name, total);
  }

  bool check_length(const std::string& name, std::int64_t n) {
    if (!rows_known) {
      rows = n;
      rows_known = true;
      first_length_column = name;
      return true;
    }
    if (n == rows) return true;
    PyErr_Format(PyExc_ValueError, "columns of unequal length: '%s' has %lld rows, '%s' has %lld",
                 first_length_column.c_str(), static_cast<long long>(rows), name.c_str(),
                 static_cast<long long>(n));
    return false;
  }
  std::string first_length_column;

  // --- chunks of Arrow columns ---

  // The kind of an Arrow column for a role; false with the refusal.
  bool arrow_kind(const std::string& name, Role role, const ArrowSchema* schema, Chunk& proto) {
    ArrowSchemaView sv;
    ArrowError error{};
    if (ArrowSchemaViewInit(&sv, schema, &error) != NANOARROW_OK) {
      PyErr_Format(PyExc_ValueError, "column '%s': invalid Arrow schema: %s", name.c_str(), error.message);
      return false;
    }
    const bool attribute = role == Role::Attribute;
    const bool is_date = role == Role::Date || role == Role::StartDate;
    switch (sv.type) {
      case NANOARROW_TYPE_NA:
        proto.kind = Kind::Null;
        return true;
      case NANOARROW_TYPE_BOOL:
      case NANOARROW_TYPE_UINT8:
      case NANOARROW_TYPE_INT8:
      case NANOARROW_TYPE_UINT16:
      case NANOARROW_TYPE_INT16:
      case NANOARROW_TYPE_UINT32:
      case NANOARROW_TYPE_INT32:
      case NANOARROW_TYPE_UINT64:
      case NANOARROW_TYPE_INT64:
      case NANOARROW_TYPE_HALF_FLOAT:
      case NANOARROW_TYPE_FLOAT:
      case NANOARROW_TYPE_DOUBLE:
        if (is_date) break;
        proto.kind = Kind::Number;
        return true;
      case NANOARROW_TYPE_DECIMAL32:
      case NANOARROW_TYPE_DECIMAL64:
      case NANOARROW_TYPE_DECIMAL128:
      case NANOARROW_TYPE_DECIMAL256:
        if (is_date) break;
        // A scale far beyond any precision is refused before it is negated
        // into an exponent.
        if (sv.decimal_scale < -kMaxDecimalScale || sv.decimal_scale > kMaxDecimalScale)
          return column_error(PyExc_ValueError, name, "decimal scale %d out of range", sv.decimal_scale);
        proto.kind = Kind::Decimal;
        proto.decimal_bitwidth = sv.decimal_bitwidth;
        proto.decimal_precision = sv.decimal_precision;
        proto.decimal_scale = sv.decimal_scale;
        return true;
      case NANOARROW_TYPE_STRING:
      case NANOARROW_TYPE_LARGE_STRING:
      case NANOARROW_TYPE_STRING_VIEW:
        if (!attribute && role != Role::Result) break;
        proto.kind = Kind::Str;
        return true;
      case NANOARROW_TYPE_TIMESTAMP: {
        if (numeric(role) || role == Role::Result) break;
        const std::string_view zone = sv.timezone != nullptr ? sv.timezone : "";
        if (!zone.empty() && zone != "UTC" && zone != "Etc/UTC" && zone != "+00:00") {
          return column_error(PyExc_ValueError, name,
                              "timestamps with time zone '%s' are not accepted: convert them to UTC "
                              "(or to naive local times) first, e.g. with pyarrow.compute.cast to "
                              "timestamp with tz='UTC', polars' .dt.convert_time_zone('UTC'), or "
                              "pandas' .dt.tz_convert('UTC')",
                              sv.timezone);
        }
        proto.kind = Kind::Timestamp;
        proto.unit = static_cast<int>(sv.time_unit);
        return true;
      }
      case NANOARROW_TYPE_DATE32:
        if (numeric(role) || role == Role::Result) break;
        proto.kind = Kind::Date32;
        return true;
      case NANOARROW_TYPE_DATE64:
        if (numeric(role) || role == Role::Result) break;
        proto.kind = Kind::Date64;
        return true;
      case NANOARROW_TYPE_DURATION:
        if (!attribute) break;
        proto.kind = Kind::Duration;
        proto.unit = static_cast<int>(sv.time_unit);
        return true;
      case NANOARROW_TYPE_STRUCT:
        if (!attribute || !reference_fields(schema, proto)) break;
        proto.kind = Kind::Reference;
        return true;
      case NANOARROW_TYPE_DICTIONARY: {
        if ((!attribute && role != Role::Result) || schema->dictionary == nullptr) break;
        Chunk inner;
        if (!arrow_kind(name, role, schema->dictionary, inner)) return false;
        if (inner.kind == Kind::Dictionary) break;
        proto = inner;
        proto.kind = Kind::Dictionary;
        dictionary_kind = inner;
        return true;
      }
      default: break;
    }
    return column_error(PyExc_TypeError, name, "unsupported Arrow type %s for %s column",
                        arrow_format(schema).c_str(), role_name(role));
  }
  Chunk dictionary_kind;  // the kind of the values of the dictionary last read

  // A struct of exactly a string `name` and an integer `id`: references.
  // Sets the field positions in proto.unit (name) and proto.decimal_scale (id).
  static bool reference_fields(const ArrowSchema* schema, Chunk& proto) {
    if (schema->n_children != 2) return false;
    int name = -1, id = -1;
    for (int c = 0; c < 2; ++c) {
      const ArrowSchema* child = schema->children[c];
      ArrowSchemaView sv;
      if (child->name == nullptr || ArrowSchemaViewInit(&sv, child, nullptr) != NANOARROW_OK) return false;
      const std::string_view field = child->name;
      if (field == "name" && (sv.type == NANOARROW_TYPE_STRING || sv.type == NANOARROW_TYPE_LARGE_STRING ||
                              sv.type == NANOARROW_TYPE_STRING_VIEW))
        name = c;
      if (field == "id" && (sv.type >= NANOARROW_TYPE_UINT8 && sv.type <= NANOARROW_TYPE_INT64))
        id = c;
    }
    if (name < 0 || id < 0) return false;
    proto.unit = name;
    proto.decimal_scale = id;
    return true;
  }

  bool arrow_chunks(const Source& s, Column& col) {
    if (!arrow_kind(s.name, col.role, s.schema, col.proto)) return false;
    col.dictionary_proto = dictionary_kind;
    for (const Source::Piece& p : s.pieces) add_arrow_chunk(col, p);
    return true;
  }

  // Appends the chunk of one piece of an Arrow column, after those there.
  void add_arrow_chunk(Column& col, const Source::Piece& p) {
    Chunk c = col.proto;
    const std::size_t n = col.chunks.size();
    c.start = n == 0 ? 0 : col.chunks[n - 1].start + col.chunks[n - 1].length;
    c.length = p.length;
    c.view = p.view;
    c.base = p.base;
    if (c.kind == Kind::Reference) {
      c.ref_name = p.view->children[c.unit];
      c.ref_id = p.view->children[c.decimal_scale];
    } else if (c.kind == Kind::Dictionary) {
      // The dictionary's entries, once per batch, or once for batches that
      // share their dictionary. Sharing is told by the buffers themselves:
      // every batch read is held until the table is read whole, so a buffer
      // seen before cannot have been freed and its address reused.
      if (col.dictionary_array != nullptr && same_buffers(col.dictionary_array, p.view->dictionary->array)) {
        c.values = col.dictionary_values;
        col.chunks.push_back(c);
        return;
      }
      Values& dict = values.emplace_back();
      Chunk inner = col.dictionary_proto;
      inner.view = p.view->dictionary;
      inner.base = 0;
      if (inner.kind == Kind::Reference) {
        inner.ref_name = inner.view->children[inner.unit];
        inner.ref_id = inner.view->children[inner.decimal_scale];
      }
      const auto entries = static_cast<std::size_t>(inner.view->length);
      dict.values.resize(entries);
      dict.cells.resize(entries);
      dict.entry.resize(entries);
      for (std::size_t k = 0; k < entries; ++k) {
        const Cell cell = read_value(inner, static_cast<std::int64_t>(k), dict.values[k]);
        dict.cells[k] = cell;
        dict.entry[k] = cell == Cell::Value ? &dict.values[k] : cell == Cell::Null ? nullptr : &kBadEntry;
      }
      c.values = &dict;
      col.dictionary_array = p.view->dictionary->array;
      col.dictionary_values = &dict;
    }
    col.chunks.push_back(c);
  }

  // Whether two arrays (and their children) are the same slice of the same
  // buffers.
  static bool same_buffers(const ArrowArray* a, const ArrowArray* b) noexcept {
    if (a == b) return true;
    if (a == nullptr || b == nullptr || a->length != b->length || a->offset != b->offset ||
        a->n_buffers != b->n_buffers || a->n_children != b->n_children ||
        (a->dictionary == nullptr) != (b->dictionary == nullptr))
      return false;
    for (std::int64_t i = 0; i < a->n_buffers; ++i)
      if (a->buffers[i] != b->buffers[i]) return false;
    for (std::int64_t i = 0; i < a->n_children; ++i)
      if (!same_buffers(a->children[i], b->children[i])) return false;
    return a->dictionary == nullptr || same_buffers(a->dictionary, b->dictionary);
  }

  // --- chunks of numpy arrays and sequences ---

  bool python_chunks(const Source& s, Column& col) {
    PyObject* o = s.object;
    if (!check_unmasked(s.name, o)) return false;
    // numpy numbers and booleans: the buffer protocol.
    if (PyObject_CheckBuffer(o) && !PyUnicode_Check(o)) {
      Py_buffer view;
      if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) == 0) {
        // numpy's str arrays export code points ("<n>w"): their interface
        // follows. Its object arrays (pandas' strings and mixed columns, as
        // to_numpy() gives them) export pointers to the values: those are
        // read one by one, as any sequence's.
        const std::string_view format = view.format != nullptr ? view.format : "B";
        const bool objects = format == "O" && view.ndim == 1;
        if (!objects && (format.empty() || format.back() != 'w')) {
          buffers.push_back(view);
          return buffer_chunk(s.name, buffers.back(), col);
        }
        PyBuffer_Release(&view);
        if (objects) return sequence_chunk(s.name, o, col);
      } else {
        PyErr_Clear();  // numpy's dates have no buffer: their interface follows
      }
    }
    // The interface hands a raw address: it is taken from numpy's own
    // getter only, which reads the array itself (any other object, a
    // subclass that overrides the attribute included, could name any
    // address).
    const Ref iface = numpy_interface(o);
    if (iface && PyDict_Check(iface.get())) {
      bool handled = false;
      if (!array_interface_chunk(s.name, o, iface.get(), col, handled)) return false;
      if (handled) return true;
    } else {
      PyErr_Clear();
    }
    if (!PySequence_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o) || PyDict_Check(o)) {
      return column_error(PyExc_TypeError, s.name,
                          "expected a column (an Arrow array, a numpy array or a sequence), got %s",
                          Py_TYPE(o)->tp_name);
    }
    return sequence_chunk(s.name, o, col);
  }

  // numpy's ndarray type when `o` is one of its arrays (or of a subclass's).
  static PyTypeObject* numpy_array_type(PyObject* o) noexcept {
    PyObject* mro = Py_TYPE(o)->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
      auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
      if (std::strcmp(t->tp_name, "numpy.ndarray") == 0 && (t->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0) return t;
    }
    return nullptr;
  }

  // o.__array_interface__ as ndarray's own getter answers it, whatever a
  // subclass defines; null (no exception) for other objects.
  static Ref numpy_interface(PyObject* o) noexcept {
    PyTypeObject* ndarray = numpy_array_type(o);
    if (ndarray == nullptr) return Ref();
    const Ref getter = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(ndarray), "__array_interface__"));
    if (!getter || !PyObject_TypeCheck(getter.get(), &PyGetSetDescr_Type)) {
      PyErr_Clear();
      return Ref();
    }
    Ref iface = Ref::steal(Py_TYPE(getter.get())->tp_descr_get(getter.get(), o, reinterpret_cast<PyObject*>(Py_TYPE(o))));
    if (!iface) PyErr_Clear();
    return iface;
  }

  // A numpy masked array with a masked cell is refused, naming the first:
  // its data buffer holds a value there all the same. False with the
  // refusal.
  static bool check_unmasked(const std::string& name, PyObject* o) {
    if (Py_TYPE(o) == numpy_array_type(o) || numpy_array_type(o) == nullptr) return true;
    const Ref ma_name = Ref::steal(PyUnicode_FromString("numpy.ma"));
    if (!ma_name) return false;
    const Ref ma = Ref::steal(PyImport_GetModule(ma_name.get()));
    if (!ma) return PyErr_Occurred() == nullptr;  // numpy.ma not loaded: nothing is masked
    const Ref masked_type = Ref::steal(PyObject_GetAttrString(ma.get(), "MaskedArray"));
    if (!masked_type) return false;
    const int masked = PyObject_IsInstance(o, masked_type.get());
    if (masked <= 0) return masked == 0;
    const Ref mask = Ref::steal(PyObject_CallMethod(ma.get(), "getmaskarray", "O", o));
    if (!mask) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(mask.get(), &view, PyBUF_RECORDS_RO) != 0) return false;
    Py_ssize_t first = -1;
    if (view.ndim == 1 && view.itemsize == 1) {
      const Py_ssize_t n = view.shape[0];
      const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : 1;
      for (Py_ssize_t i = 0; i < n && first < 0; ++i)
        if (static_cast<const char*>(view.buf)[i * stride] != 0) first = i;
    }
    PyBuffer_Release(&view);
    if (first < 0) return true;
    PyErr_Format(PyExc_ValueError,
                 "column '%s', row %zd: masked value: fill the masked cells first (numpy.ma.filled), or "
                 "pass a list with None where a value is missing",
                 name.c_str(), first);
    return false;
  }

  bool buffer_chunk(const std::string& name, const Py_buffer& view, Column& col) {
    if (view.ndim != 1) {
      return column_error(PyExc_ValueError, name, "expected a one-dimensional array, got %d dimensions",
                          view.ndim);
    }
    std::string_view format = view.format != nullptr ? view.format : "B";
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.remove_prefix(1);
    static constexpr std::string_view kCodes = "bBhHiIlLqQefd?";
    const bool ok = format.size() == 1 && kCodes.find(format[0]) != std::string_view::npos;
    std::size_t expected_size = 0;
    if (ok) {
      switch (format[0]) {
        case 'b': case 'B': case '?': expected_size = 1; break;
        case 'h': case 'H': case 'e': expected_size = 2; break;
        case 'i': case 'I': case 'f': expected_size = 4; break;
        case 'l': case 'L': expected_size = sizeof(long); break;
        default: expected_size = 8; break;
      }
    }
    if (!ok || static_cast<std::size_t>(view.itemsize) != expected_size) {
      return column_error(PyExc_TypeError, name, "unsupported array format '%s' for %s column",
                          view.format != nullptr ? view.format : "B", role_name(col.role));
    }
    if (col.role == Role::Date || col.role == Role::StartDate) {
      return column_error(PyExc_TypeError, name, "a date column needs date-times, got numbers");
    }
    const std::int64_t n = view.shape != nullptr ? view.shape[0] : view.len / view.itemsize;
    if (!check_length(name, n)) return false;
    Chunk c;
    c.kind = Kind::Buffer;
    c.length = n;
    c.data = static_cast<const char*>(view.buf);
    c.stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
    c.format = format[0];
    col.chunks.push_back(c);
    return true;
  }

  static bool read_size(PyObject* o, Py_ssize_t& out) {
    out = PyLong_AsSsize_t(o);
    return !(out == -1 && PyErr_Occurred() != nullptr);
  }

  // numpy arrays whose dtype has no buffer: datetime64, timedelta64, str.
  // The cells are converted here, with the lock held and the array alive.
  bool array_interface_chunk(const std::string& name, PyObject* o, PyObject* iface, Column& col, bool& handled) {
    PyObject* typestr = PyDict_GetItemString(iface, "typestr");
    PyObject* data = PyDict_GetItemString(iface, "data");
    PyObject* shape = PyDict_GetItemString(iface, "shape");
    PyObject* strides = PyDict_GetItemString(iface, "strides");
    if (typestr == nullptr || !PyUnicode_Check(typestr) || data == nullptr || !PyTuple_Check(data) ||
        PyTuple_GET_SIZE(data) < 1 || shape == nullptr || !PyTuple_Check(shape))
      return true;  // not a shape we know: try it as a sequence
    std::string_view ts;
    if (!to_string_view(typestr, ts)) return false;
    if (ts.size() < 3 || ts[1] == 'O') return true;
    if (PyTuple_GET_SIZE(shape) != 1) {
      return column_error(PyExc_ValueError, name, "expected a one-dimensional array");
    }
    Py_ssize_t n;
    if (!read_size(PyTuple_GET_ITEM(shape, 0), n)) return false;
    const void* base = PyLong_AsVoidPtr(PyTuple_GET_ITEM(data, 0));
    if (base == nullptr && PyErr_Occurred() != nullptr) return false;
    const char kind = ts[1];
    const bool little = ts[0] == '<' || ts[0] == '|' || ts[0] == '=';
    if (!little || (kind != 'M' && kind != 'm' && kind != 'U')) {
      return column_error(PyExc_TypeError, name, "unsupported array type '%.*s' for %s column",
                          static_cast<int>(ts.size()), ts.data(), role_name(col.role));
    }
    Py_ssize_t itemsize = 8;
    std::int64_t multiplier = 1;
    bool nanos = false;
    if (kind == 'U') {
      const std::string digits(ts.substr(2));
      itemsize = 4 * static_cast<Py_ssize_t>(std::strtoll(digits.c_str(), nullptr, 10));
    } else {
      const std::size_t bracket = ts.find('[');
      const std::string_view u = bracket == std::string_view::npos ? std::string_view() : ts.substr(bracket);
      if (ts.substr(2, bracket == std::string_view::npos ? std::string_view::npos : bracket - 2) != "8")
        return column_error(PyExc_TypeError, name, "unsupported array type '%.*s' for %s column",
                            static_cast<int>(ts.size()), ts.data(), role_name(col.role));
      if (u == "[D]") multiplier = kMicrosPerDay;
      else if (u == "[W]") multiplier = 7 * kMicrosPerDay;
      else if (u == "[h]") multiplier = 3'600'000'000;
      else if (u == "[m]") multiplier = 60'000'000;
      else if (u == "[s]") multiplier = 1'000'000;
      else if (u == "[ms]") multiplier = 1000;
      else if (u == "[us]") multiplier = 1;
      else if (u == "[ns]") nanos = true;
      else
        return column_error(PyExc_TypeError, name, "unsupported array type '%.*s' for %s column",
                            static_cast<int>(ts.size()), ts.data(), role_name(col.role));
    }
    const bool date_role = col.role == Role::Date || col.role == Role::StartDate;
    if ((kind == 'M' && numeric(col.role)) || (kind != 'M' && date_role) || (kind != 'M' && numeric(col.role)) ||
        (kind != 'U' && col.role == Role::Result)) {
      return column_error(PyExc_TypeError, name, "unsupported array type '%.*s' for %s column",
                          static_cast<int>(ts.size()), ts.data(), role_name(col.role));
    }
    Py_ssize_t stride = itemsize;
    if (strides != nullptr && strides != Py_None) {
      if (!PyTuple_Check(strides) || PyTuple_GET_SIZE(strides) != 1) return true;
      if (!read_size(PyTuple_GET_ITEM(strides, 0), stride)) return false;
    }
    if (n < 0 || (n > 0 && base == nullptr)) return true;
    if (!check_length(name, n)) return false;
    handled = true;
    keep.push_back(Ref::borrow(o));
    Values& out = values.emplace_back();
    out.values.resize(static_cast<std::size_t>(n));
    out.cells.resize(static_cast<std::size_t>(n));
    const char* p = static_cast<const char*>(base);
    for (Py_ssize_t i = 0; i < n; ++i, p += stride) {
      const auto k = static_cast<std::size_t>(i);
      if (kind == 'U') {
        out.cells[k] = ucs4_value(p, static_cast<std::size_t>(itemsize / 4), out.values[k]);
        continue;
      }
      std::int64_t v;
      std::memcpy(&v, p, 8);
      if (v == std::numeric_limits<std::int64_t>::min()) {  // NaT
        out.cells[k] = Cell::Null;
        continue;
      }
      std::int64_t us;
      if (nanos) {
        if (v % 1000 != 0) {
          out.cells[k] = Cell::Nanoseconds;
          continue;
        }
        us = v / 1000;
      } else if (__builtin_mul_overflow(v, multiplier, &us)) {
        out.cells[k] = kind == 'M' ? Cell::DateRange : Cell::DurationRange;
        continue;
      }
      if (kind == 'M') {
        BareDateTime t;
        out.cells[k] = micros_in_range(us, t);
        if (out.cells[k] == Cell::Value) out.values[k] = TypedValue::datetime(t);
      } else {
        BareTimeDelta d;
        out.cells[k] = duration_from_micros(us, d);
        if (out.cells[k] == Cell::Value) out.values[k] = TypedValue::duration(d);
      }
    }
    Chunk c;
    c.kind = Kind::Owned;
    c.length = n;
    c.values = &out;
    col.chunks.push_back(c);
    return true;
  }

  // A numpy str cell: UCS-4 code points, trailing NULs dropped, to UTF-8.
  static Cell ucs4_value(const char* p, std::size_t count, TypedValue& out) {
    while (count > 0) {
      std::uint32_t last;
      std::memcpy(&last, p + 4 * (count - 1), 4);
      if (last != 0) break;
      --count;
    }
    std::string text;
    text.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      std::uint32_t cp;
      std::memcpy(&cp, p + 4 * k, 4);
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Cell::BadUnicode;
      if (cp < 0x80) {
        text += static_cast<char>(cp);
      } else if (cp < 0x800) {
        text += static_cast<char>(0xC0 | (cp >> 6));
        text += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        text += static_cast<char>(0xE0 | (cp >> 12));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        text += static_cast<char>(0xF0 | (cp >> 18));
        text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    out = TypedValue::str(std::move(text));
    return Cell::Value;
  }

  // Any sequence: each item as UnitaryDemand converts it; None is null.
  bool sequence_chunk(const std::string& name, PyObject* o, Column& col) {
    Values& out = values.emplace_back();
    Py_ssize_t row = 0;
    const bool ok = for_each_item(o, [&](PyObject* item) -> bool {
      TypedValue v;
      Cell cell = Cell::Value;
      bool converted = true;
      if (item == Py_None || missing_datetime(item)) {
        cell = Cell::Null;
      } else if (col.role == Role::Attribute || col.role == Role::Result) {
        converted = to_typed_value(item, v);
      } else if (numeric(col.role)) {
        double x;
        converted = to_float(item, x);
        if (converted) v = TypedValue::number(x);
      } else {
        BareDateTime t;
        converted = to_bare_datetime(item, t);
        if (converted) v = TypedValue::datetime(t);
      }
      if (!converted) return prefix_pending(name, row);
      out.values.push_back(std::move(v));
      out.cells.push_back(cell);
      ++row;
      return true;
    });
    if (!ok) return false;
    if (!check_length(name, static_cast<std::int64_t>(out.values.size()))) return false;
    Chunk c;
    c.kind = Kind::Owned;
    c.length = static_cast<std::int64_t>(out.values.size());
    c.values = &out;
    col.chunks.push_back(c);
    return true;
  }

  // --- the call's options ---

  // The first source of that name, through an index kept up to date with
  // the sources (a table may have a hundred thousand columns).
  int find_source(const std::string& name) {
    for (; indexed_sources < sources.size(); ++indexed_sources)
      source_index.emplace(sources[indexed_sources].name, static_cast<int>(indexed_sources));
    const auto it = source_index.find(name);
    return it == source_index.end() ? -1 : it->second;
  }
  std::unordered_map<std::string, int> source_index;
  std::size_t indexed_sources = 0;

  [[gnu::cold]] bool missing_column(const std::string& name) const {
    std::string known;
    for (const Source& s : sources) {
      if (!known.empty()) known += ", ";
      known += "'" + s.name + "'";
    }
    PyErr_Format(PyExc_ValueError, "column '%s' not found in the table; its columns are: %s", name.c_str(),
                 known.empty() ? "none" : known.c_str());
    return false;
  }

  // Adds the column named `name` for `role`; its index in `columns`.
  bool add_column(const std::string& name, Role role, AttrKey key, int& index) {
    const int s = find_source(name);
    if (s < 0) return missing_column(name);
    Column col;
    col.name = name;
    col.role = role;
    col.key = key;
    Source& src = sources[static_cast<std::size_t>(s)];
    if (!src.arrow && src.object != nullptr) {
      // A mapping's column: Arrow if it exports it, else numpy or a sequence.
      const int stream = PyObject_HasAttrString(src.object, "__arrow_c_stream__");
      const int array = PyObject_HasAttrString(src.object, "__arrow_c_array__");
      if (stream == 1 || array == 1) {
        if (src.pieces.empty() && src.schema == nullptr && !read_arrow_column(src, stream == 1)) return false;
      } else if (!python_chunks(src, col)) {
        return false;
      }
    }
    col.source = s;
    if (src.arrow && !arrow_chunks(src, col)) return false;
    index = static_cast<int>(columns.size());
    columns.push_back(std::move(col));
    return true;
  }

  // date, quantity or start_date: a column name, or a constant.
  bool field(const char* param, PyObject* o, Role role, Field& f, std::vector<std::string>& used,
             std::uint8_t optional = 0) {
    if (PyUnicode_Check(o)) {
      std::string name;
      if (!to_string(o, name)) return false;
      used.push_back(name);
      // A field the program never tests: any value prices the same.
      if ((optional_fields & optional) != 0 && find_source(name) < 0) return true;
      return add_column(name, role, 0, f.column);
    }
    if (role == Role::Quantity) return arg(param, to_float(o, f.number));
    return arg(param, to_bare_datetime(o, f.date));
  }

  // The attributes: (attribute name, column name) pairs, in the order given.
  bool attribute_names(PyObject* attrs, const std::vector<std::string>& used,
                       std::vector<std::pair<std::string, std::string>>& out) {
    if (attrs == nullptr || attrs == Py_None) {
      // A column no procedure reads is left out: never refused, never read.
      for (const Source& s : sources)
        if (std::find(used.begin(), used.end(), s.name) == used.end() &&
            (program_reads == nullptr || (*program_reads)(s.name)))
          out.emplace_back(s.name, s.name);
      return true;
    }
    if (PyDict_Check(attrs)) {
      return arg("attrs", for_each_dict_item(attrs, [&](PyObject* k, PyObject* v) {
                   std::string a, c;
                   if (!to_string(k, a) || !to_string(v, c)) return false;
                   out.emplace_back(std::move(a), std::move(c));
                   return true;
                 }));
    }
    return arg("attrs", for_each_item(attrs, [&](PyObject* item) {
                 std::string a;
                 if (!to_string(item, a)) return false;
                 out.emplace_back(a, a);
                 return true;
               }));
  }

  bool open(PyObject* table, PyObject* date_arg, PyObject* quantity_arg, PyObject* start_arg, PyObject* attrs,
            const RowsReady* rows_ready) {
    const int has_stream = PyObject_HasAttrString(table, "__arrow_c_stream__");
    if (has_stream == 1 && rows_ready != nullptr)
      return open_stream(table, date_arg, quantity_arg, start_arg, attrs, *rows_ready);
    if (!open_table(table, has_stream)) return false;
    return settle_columns(date_arg, quantity_arg, start_arg, attrs) && check_required(date) &&
           check_required(start_date);
  }

  // A table that exports a stream, read batch by batch: the columns are
  // settled from the stream's schema, then each batch is checked and its
  // chunks appended, and rows_ready(rows) hears each time more rows can be
  // decoded. What is refused is refused as when the whole stream is read
  // first: a bad batch anywhere before a column or argument refused, and
  // those before a null where every row needs a value.
  bool open_stream(PyObject* table, PyObject* date_arg, PyObject* quantity_arg, PyObject* start_arg,
                   PyObject* attrs, const RowsReady& rows_ready) {
    const std::string what = "table";
    rows_known = true;
    // The Python objects are kept by the reader, not on this stack: the
    // thread may end where it lets other threads run (see forget()).
    keep.push_back(call_method(table, "__arrow_c_stream__"));
    if (!keep.back()) return false;
    ArrowSchema* schema = nullptr;
    ArrowArrayStream* stream = begin_stream(keep.back().get(), what, schema);
    if (stream == nullptr) return false;
    const bool struct_schema = std::strcmp(schema->format, "+s") == 0;
    if (struct_schema) add_sources(schema);
    // A refusal waits for the end of the stream, which may hold a bad batch.
    const bool settled = struct_schema && settle_columns(date_arg, quantity_arg, start_arg, attrs);
    if (struct_schema && !settled) {
      refusal = fetch_pending();
      if (!refusal) return false;
    }
    bool required_null = false;
    auto next_turn = std::chrono::steady_clock::now() + kReadTurn;
    for (;;) {
      // Rows are priced while a long stream is read, which may take a
      // while: a signal handler (Ctrl-C) runs between batches, and stops
      // the call if it raises; other threads get the lock now and then.
      if (PyErr_CheckSignals() != 0) return false;
      if (std::chrono::steady_clock::now() > next_turn) {
        // A thread waiting for the lock asks for it only after a switch
        // interval without one: released and taken straight back, the lock
        // would never reach it. A pause lets it in.
        without_lock([] { std::this_thread::sleep_for(kReadPause); });
        next_turn = std::chrono::steady_clock::now() + kReadTurn;
      }
      ArrowArray* array;
      if (!next_batch(stream, what, array)) return false;
      if (array == nullptr) break;
      const ArrowArrayView* v = table_batch(schema, array);
      if (v == nullptr) return false;
      batch_ends.push_back(rows);
      if (!settled || v->length == 0) continue;
      for (Column& col : columns) add_arrow_chunk(col, sources[static_cast<std::size_t>(col.source)].pieces.back());
      for (const Field* f : {&date, &start_date}) {  // a null quantity is NaN
        if (f->column < 0) continue;
        const ChunkList& chunks = columns[static_cast<std::size_t>(f->column)].chunks;
        required_null = required_null || may_hold_nulls(chunks[chunks.size() - 1]);
      }
      // Rows that will be refused are not worth pricing.
      if (!required_null) rows_ready(rows);
    }
    end_stream();
    if (!struct_schema) {
      // No table: the columns an empty stream of another type has.
      return settle_columns(date_arg, quantity_arg, start_arg, attrs) && check_required(date) &&
             check_required(start_date);
    }
    if (!settled) {
      restore_pending(refusal);
      return false;
    }
    return check_required(date) && check_required(start_date);
  }

  // The row where each batch of a stream read batch by batch ends: batch k
  // is arrays[k], read through array_views[k]. The first `released` were
  // handed back.
  std::vector<std::int64_t> batch_ends;
  std::size_t released = 0;

  void release_before(std::int64_t end) noexcept {
    for (; released < batch_ends.size() && batch_ends[released] <= end; ++released) {
      if (array_views[released].get() == parsed_view) {
        parsed_schema = nullptr;
        parsed_view = nullptr;
      }
      array_views[released].reset();
      arrays[released].reset();
    }
  }

  // A column or argument refused while a stream is read on.
  Ref refusal;

  // How long a stream is read before other threads get the lock: the
  // interpreter's own switch interval.
  static constexpr std::chrono::milliseconds kReadTurn{5};
  static constexpr std::chrono::microseconds kReadPause{100};

  // The columns the call uses: date, quantity and start date, then the
  // attributes. False with the refusal of a column or an argument.
  bool settle_columns(PyObject* date_arg, PyObject* quantity_arg, PyObject* start_arg, PyObject* attrs) {
    std::vector<std::string> used;
    if (!field("date", date_arg, Role::Date, date, used, TableReader::kDate)) return false;
    if (!field("quantity", quantity_arg, Role::Quantity, quantity, used, TableReader::kQuantity)) return false;
    if (!field("start_date", start_arg, Role::StartDate, start_date, used, TableReader::kStartDate)) return false;
    std::vector<std::pair<std::string, std::string>> names;
    if (!attribute_names(attrs, used, names)) return false;
    first_attr = columns.size();
    std::vector<std::pair<AttrKey, std::string>> keyed;
    std::unordered_map<AttrKey, std::size_t> position;
    for (auto& [attr, column] : names) {
      const AttrKey key = AttrNames::intern(attr);
      // An attribute named twice keeps its last column, as a dict update does.
      const auto [it, added] = position.emplace(key, keyed.size());
      if (!added) {
        keyed[it->second].second = column;
      } else {
        keyed.emplace_back(key, column);
      }
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, column] : keyed) {
      int index;
      if (!add_column(column, Role::Attribute, key, index)) return false;
    }
    if (!rows_known) {
      // No column read yet (a mapping whose used columns are all constants):
      // the rows are those of the mapping's first column.
      if (!sources.empty()) {
        const Py_ssize_t n = PyObject_Length(sources.front().object);
        if (n < 0) return false;
        rows = n;
      }
      rows_known = true;
    }
    return true;
  }

  // The columns of `table`, none of them read yet.
  bool open_table(PyObject* table) { return open_table(table, PyObject_HasAttrString(table, "__arrow_c_stream__")); }
  bool open_table(PyObject* table, int has_stream) {
    const int has_array = PyObject_HasAttrString(table, "__arrow_c_array__");
    if (has_stream == 1 || has_array == 1) {
      if (!read_arrow_table(table, has_stream == 1)) return false;
    } else if (PyDict_Check(table)) {
      keep.push_back(Ref::borrow(table));
      // The mapping's values are kept alive by the references taken here, so
      // that Python code run while converting cannot free them.
      if (!arg("table", for_each_dict_item(table, [&](PyObject* k, PyObject* v) {
                 Source s;
                 if (!to_string(k, s.name)) return false;
                 keep.push_back(Ref::borrow(v));
                 s.object = v;
                 sources.push_back(std::move(s));
                 return true;
               })))
        return false;
    } else {
      PyErr_Format(PyExc_TypeError,
                   "argument 'table': expected an object exporting Arrow data (__arrow_c_stream__ or "
                   "__arrow_c_array__) or a dict of columns, got %s",
                   Py_TYPE(table)->tp_name);
      return false;
    }
    return true;
  }

  // --- cell by cell, with the lock (MatrixProcedure.add_rows) ---

  // The chunk of `column` holding `row`, from the one `hint` names when it
  // holds it (rows read in order stay in one chunk).
  const Chunk* cell_chunk(int column, std::int64_t row, std::size_t& hint) const noexcept {
    const Column& col = columns[static_cast<std::size_t>(column)];
    if (hint >= col.chunks.size() || row < col.chunks[hint].start ||
        row >= col.chunks[hint].start + col.chunks[hint].length)
      hint = chunk_at(col, row);
    return hint < col.chunks.size() ? &col.chunks[hint] : nullptr;
  }

  bool cell_null(int column, std::int64_t row, std::size_t& hint) const noexcept {
    const Chunk* c = cell_chunk(column, row, hint);
    if (c == nullptr) return true;
    const std::int64_t i = row - c->start;
    switch (c->kind) {
      case Kind::Null: return true;
      case Kind::Buffer: return false;
      case Kind::Owned: return c->values->cells[static_cast<std::size_t>(i)] == Cell::Null;
      case Kind::Reference: {
        if (is_null(c->view, c->base + i)) return true;
        const std::int64_t k = c->view->offset + c->base + i;
        return is_null(c->ref_name, k) || is_null(c->ref_id, k);
      }
      case Kind::Dictionary: {
        if (is_null(c->view, c->base + i)) return true;
        const std::int64_t index = ArrowArrayViewGetIntUnsafe(c->view, c->base + i);
        return index >= 0 && static_cast<std::uint64_t>(index) < c->values->cells.size() &&
               c->values->cells[static_cast<std::size_t>(index)] == Cell::Null;
      }
      default: return is_null(c->view, c->base + i);
    }
  }

  // A cell that is not a value: a ValueError saying why.
  [[gnu::cold]] static bool cell_failed(Cell cell) noexcept {
    if (cell == Cell::NoMemory) {
      PyErr_NoMemory();
    } else {
      PyErr_SetString(PyExc_ValueError, cell_message(cell == Cell::Value ? Cell::Null : cell));
    }
    return false;
  }

  // Rows [begin, end) of `column`, chunk by chunk from the one `hint`
  // names (left at the last one read): run(chunk, first row in it, rows,
  // first slot, done) reads the rows of one chunk and answers Value, or why
  // cell `done` of them cannot be read (the ones before it read). Answers
  // `end`, or the first row that failed, its ValueError set.
  template <class Slot, class Run>
  std::int64_t cell_runs(int column, std::int64_t begin, std::int64_t end, std::size_t& hint, Slot* out,
                         std::size_t stride, Run&& run) const noexcept {
    const Column& col = columns[static_cast<std::size_t>(column)];
    std::int64_t row = begin;
    std::size_t k = begin < end && cell_chunk(column, begin, hint) != nullptr ? hint : col.chunks.size();
    for (; row < end && k < col.chunks.size(); ++k) {
      hint = k;
      const Chunk& c = col.chunks[k];
      const std::int64_t n = std::min(end, c.start + c.length) - row;
      std::int64_t done = n;
      const Cell cell = run(c, row - c.start, n, out + static_cast<std::size_t>(row - begin) * stride, stride, done);
      if (cell != Cell::Value) {
        cell_failed(cell);
        return row + done;
      }
      row += n;
    }
    if (row < end) cell_failed(Cell::Null);  // rows no chunk holds
    return row;
  }

  // The cells of one chunk, for cell_runs: a loop of their own for the
  // layouts tables mostly have, the cell reads for the others.
  template <auto Read, class Slot>
  static Cell each_cell(const Chunk& c, std::int64_t i, std::int64_t n, Slot* out, std::size_t stride,
                        std::int64_t& done) noexcept {
    for (std::int64_t k = 0; k < n; ++k) {
      const Cell cell = Read(c, i + k, out[static_cast<std::size_t>(k) * stride]);
      if (cell != Cell::Value) {
        done = k;
        return cell;
      }
    }
    return Cell::Value;
  }

  static Cell date_run(const Chunk& c, std::int64_t i, std::int64_t n, BareDateTime* out, std::size_t stride,
                       std::int64_t& done) noexcept {
    if (c.kind == Kind::Timestamp && c.unit == 2 && no_nulls(c)) {
      const std::int64_t* us = plain_values<std::int64_t>(c, i);
      for (std::int64_t k = 0; k < n; ++k) {
        if (us[k] < kMinMicros || us[k] > kMaxMicros) [[unlikely]] {
          done = k;
          return Cell::DateRange;
        }
        out[static_cast<std::size_t>(k) * stride].value = us[k];
      }
      return Cell::Value;
    }
    return each_cell<read_datetime>(c, i, n, out, stride, done);
  }

  static Cell number_run(const Chunk& c, std::int64_t i, std::int64_t n, double* out, std::size_t stride,
                         std::int64_t& done) noexcept {
    if (c.kind == Kind::Number && no_nulls(c)) {
      const ArrowType t = c.view->storage_type;
      if (t == NANOARROW_TYPE_DOUBLE) {
        const double* v = plain_values<double>(c, i);
        for (std::int64_t k = 0; k < n; ++k) out[static_cast<std::size_t>(k) * stride] = v[k];
        return Cell::Value;
      }
      if (t == NANOARROW_TYPE_INT64) {
        const std::int64_t* v = plain_values<std::int64_t>(c, i);
        for (std::int64_t k = 0; k < n; ++k) out[static_cast<std::size_t>(k) * stride] = static_cast<double>(v[k]);
        return Cell::Value;
      }
    }
    return each_cell<read_number>(c, i, n, out, stride, done);
  }

  // Strings come in runs of one value (a code repeated over the rows of its
  // tiers and seasons): the bytes of a cell that repeats the one before are
  // not checked again. Each text is copied straight into its slot.
  static Cell value_run(const Chunk& c, std::int64_t i, std::int64_t n, TypedValue* out, std::size_t stride,
                        std::int64_t& done) noexcept {
    if (c.kind != Kind::Str) return each_cell<read_value>(c, i, n, out, stride, done);
    const bool nulls = !no_nulls(c);
    // utf8 arrays, the usual kind, have their offsets read here, checked
    // as read_string checks them.
    const ArrowArrayView* v = c.view;
    const bool utf8 = v->storage_type == NANOARROW_TYPE_STRING;
    const auto cell_string = [&](std::int64_t j, std::string_view& s) {
      if (!utf8) return read_string(v, j, s, false);
      const std::int32_t* offsets = v->buffer_views[1].data.as_int32 + v->offset + j;
      const std::int32_t begin = offsets[0], end = offsets[1];
      if (begin < 0 || end < begin || end > v->buffer_views[2].size_bytes) return Cell::BadOffsets;
      s = std::string_view(v->buffer_views[2].data.as_char + begin, static_cast<std::size_t>(end - begin));
      return Cell::Value;
    };
    std::string_view last;
    try {
      for (std::int64_t k = 0; k < n; ++k) {
        done = k;
        const std::int64_t j = c.base + i + k;
        if (nulls && is_null(v, j)) return Cell::Null;
        std::string_view s;
        const Cell cell = cell_string(j, s);
        if (cell != Cell::Value) return cell;
        if ((k == 0 || !same_string(s, last)) &&
            !valid_utf8(reinterpret_cast<const unsigned char*>(s.data()), s.size()))
          return Cell::BadUtf8;
        last = s;
        out[static_cast<std::size_t>(k) * stride].set_str(s);
      }
    } catch (...) {
      return Cell::NoMemory;
    }
    done = n;
    return Cell::Value;
  }

  // Whether a chunk may hold a null, from its kind and null count.
  static bool may_hold_nulls(const Chunk& c) noexcept {
    if (c.kind == Kind::Buffer) return false;
    return c.view == nullptr || c.kind == Kind::Null || c.view->null_count != 0;
  }

  // A date, quantity or start date column without nulls.
  bool check_required(const Field& f) const {
    if (f.column < 0) return true;
    const Column& col = columns[static_cast<std::size_t>(f.column)];
    for (const Chunk& c : col.chunks) {
      if (!may_hold_nulls(c)) continue;
      for (std::int64_t i = 0; i < c.length; ++i) {
        bool null;
        if (c.kind == Kind::Null) {
          null = true;
        } else if (c.kind == Kind::Owned) {
          null = c.values->cells[static_cast<std::size_t>(i)] == Cell::Null;
        } else {
          null = is_null(c.view, c.base + i);
        }
        if (null) {
          PyErr_Format(PyExc_ValueError, "column '%s', row %lld: null where every row needs %s", col.name.c_str(),
                       static_cast<long long>(c.start + i), role_name(col.role));
          return false;
        }
      }
    }
    return true;
  }

  // --- decoding, without the lock ---

  // The chunk of `col` that holds `row` (which must be in the table).
  static std::size_t chunk_at(const Column& col, std::int64_t row) noexcept {
    std::size_t lo = 0, hi = col.chunks.size();
    while (hi - lo > 1) {
      const std::size_t mid = (lo + hi) / 2;
      if (col.chunks[mid].start <= row) lo = mid; else hi = mid;
    }
    return lo;
  }

  // Calls f(chunk, first row in chunk, first index in range, count) for
  // each run of rows [begin, end) inside one chunk.
  template <class F>
  static void for_segments(const Column& col, std::int64_t begin, std::int64_t end, F&& f) {
    // A thread decodes its rows span after span, and the columns of a table
    // share its batches: the chunk where the last run ended, or the next,
    // usually holds `begin`, whatever the column.
    thread_local std::size_t last = 0;
    const std::size_t chunks = col.chunks.size();
    std::size_t k = last;
    const auto holds = [&](std::size_t i) {
      return i < chunks && col.chunks[i].start <= begin && begin < col.chunks[i].start + col.chunks[i].length;
    };
    if (!holds(k)) k = holds(k + 1) ? k + 1 : chunk_at(col, begin);
    std::int64_t row = begin;
    while (row < end && k < chunks) {
      const Chunk& c = col.chunks[k];
      const std::int64_t stop = std::min(end, c.start + c.length);
      f(c, row - c.start, row - begin, stop - row);
      row = stop;
      last = k;
      ++k;
    }
  }

  // The values of a segment without nulls, read as T: the common layouts
  // of dates and quantities get a loop of their own.
  template <class T>
  static const T* plain_values(const Chunk& c, std::int64_t r) noexcept {
    return reinterpret_cast<const T*>(c.view->buffer_views[1].data.data) + c.view->offset + c.base + r;
  }
  static bool no_nulls(const Chunk& c) noexcept {
    return c.view != nullptr && (c.view->null_count == 0 || c.view->buffer_views[0].data.data == nullptr);
  }

  // Calls f(k, index) for the dictionary indices of rows k in [0, n) of a
  // chunk without nulls, read straight from their array when the index
  // type is a common one; false (nothing called) otherwise, for the reader
  // of any cell.
  template <class F>
  static bool for_plain_indices(const Chunk& c, std::int64_t r0, std::int64_t n, F&& f) noexcept {
    if (!no_nulls(c)) return false;
    const std::int64_t j = c.view->offset + c.base + r0;
    const auto each = [&](const auto* at) {
      for (std::int64_t k = 0; k < n; ++k) f(k, static_cast<std::int64_t>(at[j + k]));
      return true;
    };
    const ArrowBufferView& data = c.view->buffer_views[1];
    switch (c.view->storage_type) {
      case NANOARROW_TYPE_INT8: return each(data.data.as_int8);
      case NANOARROW_TYPE_INT16: return each(data.data.as_int16);
      case NANOARROW_TYPE_INT32: return each(data.data.as_int32);
      case NANOARROW_TYPE_INT64: return each(data.data.as_int64);
      default: return false;
    }
  }

  // The dates of `f` into put(i, date) for rows [begin, end) (i from 0).
  template <class Put>
  void decode_dates(const Field& f, std::int64_t begin, std::int64_t end, Put&& put, CellErrors& errors) const noexcept {
    if (f.column < 0) {
      for (std::int64_t i = 0; i < end - begin; ++i) put(i, f.date);
      return;
    }
    const auto column = static_cast<std::uint32_t>(f.column);
    for_segments(columns[column], begin, end, [&](const Chunk& c, std::int64_t r0, std::int64_t i0, std::int64_t n) {
      if (c.kind == Kind::Timestamp && c.unit == 2 && no_nulls(c)) {
        const std::int64_t* us = plain_values<std::int64_t>(c, r0);
        for (std::int64_t k = 0; k < n; ++k) {
          const std::int64_t v = us[k];
          if (v < kMinMicros || v > kMaxMicros) [[unlikely]]
            errors.record(begin + i0 + k, column);
          put(i0 + k, BareDateTime{v});
        }
        return;
      }
      for (std::int64_t k = 0; k < n; ++k) {
        BareDateTime t;
        if (read_datetime(c, r0 + k, t) != Cell::Value) errors.record(begin + i0 + k, column);
        put(i0 + k, t);
      }
    });
  }

  // The quantities into put(i, quantity) for rows [begin, end) (i from 0).
  template <class Put>
  void decode_quantity(std::int64_t begin, std::int64_t end, Put&& put, CellErrors& errors) const noexcept {
    if (quantity.column < 0) {
      for (std::int64_t i = 0; i < end - begin; ++i) put(i, quantity.number);
      return;
    }
    const auto column = static_cast<std::uint32_t>(quantity.column);
    for_segments(columns[column], begin, end, [&](const Chunk& c, std::int64_t r0, std::int64_t i0, std::int64_t n) {
      if (c.kind == Kind::Number && no_nulls(c)) {
        const ArrowType t = c.view->storage_type;
        if (t == NANOARROW_TYPE_INT64) {
          const std::int64_t* v = plain_values<std::int64_t>(c, r0);
          for (std::int64_t k = 0; k < n; ++k) put(i0 + k, static_cast<double>(v[k]));
          return;
        }
        if (t == NANOARROW_TYPE_DOUBLE) {
          const double* v = plain_values<double>(c, r0);
          for (std::int64_t k = 0; k < n; ++k) put(i0 + k, v[k]);
          return;
        }
      }
      for (std::int64_t k = 0; k < n; ++k) {
        double x = 0.0;
        const Cell cell = read_number(c, r0 + k, x);
        // A null quantity is NaN, as pandas' NaN arrives: a UnitaryDemand of quantity NaN.
        if (cell == Cell::Null)
          x = std::numeric_limits<double>::quiet_NaN();
        else if (cell != Cell::Value)
          errors.record(begin + i0 + k, column);
        put(i0 + k, x);
      }
    });
  }

  // The rows of [begin, end) whose quantity is no number: NaN, or null
  // (which is NaN). A column of doubles without nulls, the common one, is
  // read in a vectorised loop (x != x: NaN alone).
  std::int64_t quantities_without_number(std::int64_t begin, std::int64_t end) const noexcept {
    if (quantity.column < 0) return std::isnan(quantity.number) ? end - begin : 0;
    std::int64_t count = 0;
    const Column& col = columns[static_cast<std::size_t>(quantity.column)];
    for_segments(col, begin, end, [&](const Chunk& c, std::int64_t r0, std::int64_t, std::int64_t n) {
      if (c.kind == Kind::Number && no_nulls(c)) {
        const ArrowType t = c.view->storage_type;
        if (t == NANOARROW_TYPE_DOUBLE) {
          const double* v = plain_values<double>(c, r0);
          // Blocks of a fixed size, which -O2 vectorises (a loop of unknown
          // length it leaves scalar).
          std::int64_t k = 0;
          for (; k + 8 <= n; k += 8) {
            int block = 0;
            for (int j = 0; j < 8; ++j) block += v[k + j] != v[k + j];
            count += block;
          }
          for (; k < n; ++k) count += v[k] != v[k];
          return;
        }
        if (t != NANOARROW_TYPE_FLOAT && t != NANOARROW_TYPE_HALF_FLOAT) return;  // integers and booleans
      }
      for (std::int64_t k = 0; k < n; ++k) {
        double x = 0.0;
        const Cell cell = read_number(c, r0 + k, x);
        count += cell == Cell::Null || (cell == Cell::Value && std::isnan(x)) ? 1 : 0;
      }
    });
    return count;
  }

  // The attributes a row may have: the columns not marked unread.
  std::size_t read_attributes() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(columns.begin() + static_cast<std::ptrdiff_t>(first_attr), columns.end(),
                      [](const Column& c) { return !c.unread; }));
  }

  void decode(std::int64_t begin, std::int64_t end, DemandView* views, AttributeRef* refs, TypedValue* storage,
              const TypedValue** by_column, std::size_t stride, AttributeColumn* dictionaries, CellErrors& errors,
              const TableReader::FieldRoom* fields) const noexcept {
    const std::size_t k = read_attributes();
    for (std::int64_t i = 0; i < end - begin; ++i) {
      AttributeRef* row = refs != nullptr ? refs + static_cast<std::size_t>(i) * k : nullptr;
      views[i].attrs_ = nullptr;
      views[i].attrs_end_ = nullptr;
      views[i].refs_ = row;
      views[i].refs_end_ = row;
    }
    if (fields != nullptr) {
      decode_dates(date, begin, end, [d = fields->dates](std::int64_t i, BareDateTime t) { d[i] = t; }, errors);
      decode_dates(start_date, begin, end, [d = fields->starts](std::int64_t i, BareDateTime t) { d[i] = t; }, errors);
      decode_quantity(begin, end, [q = fields->quantities](std::int64_t i, double x) { q[i] = x; }, errors);
    } else {
      decode_dates(date, begin, end, [views](std::int64_t i, BareDateTime t) { views[i].date_ = t; }, errors);
      decode_dates(start_date, begin, end, [views](std::int64_t i, BareDateTime t) { views[i].start_date_ = t; },
                   errors);
      decode_quantity(begin, end, [views](std::int64_t i, double x) { views[i].quantity_ = x; }, errors);
    }
    // Column by column, each appending to the rows it has a value for; the
    // columns come in key order, so every row's attributes end up sorted.
    std::size_t slot = 0;  // among the attributes read
    for (std::size_t a = first_attr; a < columns.size(); ++a) {
      const Column& col = columns[a];
      const auto column = static_cast<std::uint32_t>(a);
      const std::size_t at_column = slot * stride;
      if (!col.unread) std::fill_n(by_column + at_column, end - begin, nullptr);
      const Values* dictionary = nullptr;  // of every segment, or null
      bool one_dictionary = true;
      // The number views, for a column of numbers (and nulls): laid out
      // from its first segment on, dropped if a later one holds others.
      bool numeric = !col.unread && dictionaries != nullptr && fields != nullptr && fields->numbers != nullptr;
      double* numbers = nullptr;
      std::uint8_t* has_numbers = nullptr;
      for_segments(col, begin, end, [&](const Chunk& c, std::int64_t r0, std::int64_t i0, std::int64_t n) {
        if (col.unread) {
          check_attribute(c, r0, n, begin + i0, column, errors);
          return;
        }
        numeric = numeric && (c.kind == Kind::Number || c.kind == Kind::Null);
        if (numeric && numbers == nullptr) {
          numbers = fields->numbers + at_column;
          has_numbers = fields->has_numbers + at_column;
          std::fill_n(numbers, end - begin, 0.0);
          std::fill_n(has_numbers, end - begin, std::uint8_t{0});
        }
        if (c.kind == Kind::Dictionary && (dictionary == nullptr || dictionary == c.values)) {
          dictionary = c.values;
        } else if (c.kind != Kind::Null) {
          one_dictionary = false;
        }
        const auto i = static_cast<std::size_t>(i0);
        RowSlots slots{views + i0, refs != nullptr ? refs + i * k : nullptr, k, storage + at_column + i,
                       by_column + at_column + i};
        if (numeric) {
          slots.number = numbers + i;
          slots.has_number = has_numbers + i;
        }
        decode_attribute(c, r0, n, slots, col.key, begin + i0, column, errors);
      });
      if (col.unread) continue;
      if (dictionaries != nullptr) {
        const bool known = one_dictionary && dictionary != nullptr;
        dictionaries[slot].entries = known ? dictionary->values.data() : nullptr;
        dictionaries[slot].n_entries = known ? dictionary->values.size() : 0;
        dictionaries[slot].number = numeric ? numbers : nullptr;
        dictionaries[slot].has_number = numeric ? has_numbers : nullptr;
      }
      ++slot;
    }
  }

  // The rows of a segment, for one column: row i's value goes into the
  // column's laid-out values and, when the views get attributes, to row i's
  // next reference; a value built for it goes into the column's room.
  struct RowSlots {
    DemandView* views;
    AttributeRef* refs;  // null: the views get no attributes
    std::size_t per_row;
    TypedValue* storage;        // the column's room, row by row
    const TypedValue** column;  // the column's values row by row, null where a row has none
    double* number = nullptr;   // when not null, a number's view row by row
    std::uint8_t* has_number = nullptr;
    // Room to build row i's value in.
    TypedValue* room(std::int64_t i) const noexcept { return storage + i; }
    [[gnu::always_inline]] void take(std::int64_t i, AttrKey key, const TypedValue* value) const noexcept {
      column[i] = value;
      if (refs == nullptr) return;
      AttributeRef* r = refs + static_cast<std::size_t>(i) * per_row + (views[i].refs_end_ - views[i].refs_);
      r->key = key;
      r->value = value;
      views[i].refs_end_ = r + 1;
    }
  };

  // The text (and id, for a reference) of cell j of a string or reference
  // chunk, its UTF-8 not checked.
  static Cell read_text(const Chunk& c, std::int64_t j, std::string_view& text, std::uint64_t& id) noexcept {
    if (is_null(c.view, j)) return Cell::Null;
    return c.kind == Kind::Str ? read_string(c.view, j, text, false) : read_reference(c, j, text, id, false);
  }

  // One attribute column over n rows of one chunk. A dictionary's entries
  // are referred to where the batch keeps them; a string or reference that
  // repeats is built once and referred to by the rows that repeat it.
  static void decode_attribute(const Chunk& c, std::int64_t r0, std::int64_t n, const RowSlots& rows, AttrKey key,
                               std::int64_t row0, std::uint32_t column, CellErrors& errors) noexcept {
    try {
      switch (c.kind) {
        case Kind::Null: return;
        case Kind::Dictionary: {
          // A row's value is its entry, looked up once.
          const TypedValue* const* entry = c.values->entry.data();
          const auto size = static_cast<std::uint64_t>(c.values->entry.size());
          const auto one = [&](std::int64_t k, std::int64_t index) {
            const TypedValue* value = static_cast<std::uint64_t>(index) < size ? entry[index] : &kBadEntry;
            if (value == &kBadEntry) [[unlikely]] {
              errors.record(row0 + k, column);
              return;
            }
            if (value != nullptr) rows.take(k, key, value);
          };
          if (for_plain_indices(c, r0, n, one)) return;
          for (std::int64_t k = 0; k < n; ++k) {
            const std::int64_t j = c.base + r0 + k;
            if (!is_null(c.view, j)) one(k, ArrowArrayViewGetIntUnsafe(c.view, j));
          }
          return;
        }
        case Kind::Number: {
          const bool plain = no_nulls(c);
          const auto each = [&](auto number) {
            for (std::int64_t k = 0; k < n; ++k) {
              const std::int64_t j = c.base + r0 + k;
              if (!plain && is_null(c.view, j)) continue;
              TypedValue* value = rows.room(k);
              const double x = number(k, j);
              value->set_number(x);
              rows.take(k, key, value);
              if (rows.number != nullptr) {
                rows.number[k] = x;
                rows.has_number[k] = 1;
              }
            }
          };
          // The usual storage read straight from its buffer; any other
          // through nanoarrow's reader of every type.
          if (c.view->storage_type == NANOARROW_TYPE_INT64) {
            const std::int64_t* v = plain_values<std::int64_t>(c, r0);
            each([v](std::int64_t k, std::int64_t) { return static_cast<double>(v[k]); });
          } else if (c.view->storage_type == NANOARROW_TYPE_DOUBLE) {
            const double* v = plain_values<double>(c, r0);
            each([v](std::int64_t k, std::int64_t) { return v[k]; });
          } else {
            each([&c](std::int64_t, std::int64_t j) { return ArrowArrayViewGetDoubleUnsafe(c.view, j); });
          }
          return;
        }
        case Kind::Str:
          // The usual codes and names, decided for the segment at once: no
          // null, sound offsets, nothing but ASCII.
          if (all_plain_ascii(c, r0, n)) {
            const std::int64_t j = c.view->offset + c.base + r0;
            if (c.view->storage_type == NANOARROW_TYPE_STRING) {
              decode_plain_strings(c.view->buffer_views[1].data.as_int32 + j, c.view->buffer_views[2].data.as_char, n,
                                   rows, key);
            } else {
              decode_plain_strings(c.view->buffer_views[1].data.as_int64 + j, c.view->buffer_views[2].data.as_char, n,
                                   rows, key);
            }
            return;
          }
          [[fallthrough]];
        case Kind::Reference: {
          Memo memo[kMemo];
          for (std::int64_t k = 0; k < n; ++k) {
            std::string_view text;
            std::uint64_t id = 0;
            const Cell cell = read_text(c, c.base + r0 + k, text, id);
            if (cell == Cell::Null) continue;
            if (cell != Cell::Value) {
              errors.record(row0 + k, column);
              continue;
            }
            Memo& m = memo_slot(memo, text, id);
            if (m.value == nullptr || m.id != id || m.text != text) {
              if (!valid_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size())) {
                errors.record(row0 + k, column);
                continue;
              }
              TypedValue* value = rows.room(k);
              if (c.kind == Kind::Str) {
                value->set_str(text);
              } else {
                *value = TypedValue::reference(ExternalObject{std::string(text), id});
              }
              m.text = text;
              m.id = id;
              m.value = value;
            }
            rows.take(k, key, m.value);
          }
          return;
        }
        default:
          for (std::int64_t k = 0; k < n; ++k) {
            TypedValue* value = rows.room(k);
            const Cell cell = read_value(c, r0 + k, *value);
            if (cell == Cell::Value) {
              rows.take(k, key, value);
            } else if (cell != Cell::Null) {
              errors.record(row0 + k, column);
            }
          }
          return;
      }
    } catch (...) {
      errors.record(row0, CellErrors::kNoColumn);
    }
  }

  // The values a segment of strings or references has built so far, by
  // their bytes and id: a hit skips the UTF-8 check (the bytes are those
  // checked) and building the value again.
  struct Memo {
    std::string_view text;
    std::uint64_t id = 0;
    const TypedValue* value = nullptr;
  };
  static constexpr std::size_t kMemo = 16;
  static Memo& memo_slot(Memo (&memo)[kMemo], std::string_view text, std::uint64_t id) noexcept {
    std::uint64_t h = id * 0x9E3779B97F4A7C15ULL + text.size();
    if (!text.empty()) h += static_cast<unsigned char>(text.front()) * 31u + static_cast<unsigned char>(text.back());
    return memo[(h ^ (h >> 29)) % kMemo];
  }

  // n cells of a string chunk that all_plain_ascii passed, from `offsets`
  // (the first cell's): nothing left to check, each text copied as it is.
  template <class Offset>
  static void decode_plain_strings(const Offset* offsets, const char* bytes, std::int64_t n, const RowSlots& rows,
                                   AttrKey key) {
    for (std::int64_t k = 0; k < n; ++k) {
      const std::string_view text(bytes + offsets[k], static_cast<std::size_t>(offsets[k + 1] - offsets[k]));
      TypedValue* value = rows.room(k);
      value->set_str(text);
      rows.take(k, key, value);
    }
  }

  // What decode_attribute records for n rows of one chunk, without building
  // a value: the cells of a column no test or formula of the program reads.
  static void check_attribute(const Chunk& c, std::int64_t r0, std::int64_t n, std::int64_t row0,
                              std::uint32_t column, CellErrors& errors) noexcept {
    try {
      switch (c.kind) {
        case Kind::Null:
        case Kind::Number:
          return;  // every cell reads
        case Kind::Dictionary: {
          const auto& cells = c.values->cells;
          const auto size = static_cast<std::uint64_t>(cells.size());
          const auto one = [&](std::int64_t k, std::int64_t index) {
            if (index < 0 || static_cast<std::uint64_t>(index) >= size ||
                (cells[static_cast<std::size_t>(index)] != Cell::Value &&
                 cells[static_cast<std::size_t>(index)] != Cell::Null))
              errors.record(row0 + k, column);
          };
          if (for_plain_indices(c, r0, n, one)) return;
          for (std::int64_t k = 0; k < n; ++k) {
            const std::int64_t j = c.base + r0 + k;
            if (!is_null(c.view, j)) one(k, ArrowArrayViewGetIntUnsafe(c.view, j));
          }
          return;
        }
        case Kind::Str:
        case Kind::Reference: {
          if (all_plain_ascii(c, r0, n)) return;
          // Text checked last time is not checked again: runs of one value
          // are common.
          std::string_view checked;
          bool any = false;
          for (std::int64_t k = 0; k < n; ++k) {
            std::string_view text;
            std::uint64_t id = 0;
            const Cell cell = read_text(c, c.base + r0 + k, text, id);
            if (cell == Cell::Null) continue;
            if (cell == Cell::Value && any && text == checked) continue;
            if (cell != Cell::Value ||
                !valid_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size())) {
              errors.record(row0 + k, column);
              continue;
            }
            checked = text;
            any = true;
          }
          return;
        }
        default: {
          TypedValue scratch;
          for (std::int64_t k = 0; k < n; ++k) {
            const Cell cell = read_value(c, r0 + k, scratch);
            if (cell != Cell::Value && cell != Cell::Null) errors.record(row0 + k, column);
          }
          return;
        }
      }
    } catch (...) {
      errors.record(row0, CellErrors::kNoColumn);
    }
  }

  // True when n rows of a string or reference chunk from r0 all read, as
  // valid UTF-8, decided at once: no null anywhere, offsets that climb inside
  // their buffer, and bytes that are all ASCII (the usual codes and names).
  // False when that is not so: the caller then checks cell by cell.
  static bool all_plain_ascii(const Chunk& c, std::int64_t r0, std::int64_t n) noexcept {
    const auto no_null = [](const ArrowArrayView* v) {
      return v->buffer_views[0].data.data == nullptr || v->null_count == 0;
    };
    if (!no_null(c.view)) return false;
    const ArrowArrayView* v = c.view;
    std::int64_t first = c.base + r0;
    if (c.kind == Kind::Reference) {
      // A struct's children are read at the struct's own offset.
      first += c.view->offset;
      v = c.ref_name;
      if (!no_null(v) || !no_null(c.ref_id)) return false;
      const ArrowType t = c.ref_id->storage_type;
      if (t != NANOARROW_TYPE_UINT8 && t != NANOARROW_TYPE_UINT16 && t != NANOARROW_TYPE_UINT32 &&
          t != NANOARROW_TYPE_UINT64) {
        for (std::int64_t k = 0; k < n; ++k)
          if (ArrowArrayViewGetIntUnsafe(c.ref_id, first + k) < 0) return false;
      }
    }
    const std::int64_t j = v->offset + first;
    std::int64_t begin = 0;
    std::int64_t end = 0;
    const auto climbs = [&](const auto* offsets) {
      // Without an early exit, so that the loop has no branch.
      bool falls = false;
      for (std::int64_t k = 0; k < n; ++k) falls |= offsets[j + k + 1] < offsets[j + k];
      if (falls) return false;
      begin = offsets[j];
      end = offsets[j + n];
      return true;
    };
    if (v->storage_type == NANOARROW_TYPE_STRING) {
      if (!climbs(v->buffer_views[1].data.as_int32)) return false;
    } else if (v->storage_type == NANOARROW_TYPE_LARGE_STRING) {
      if (!climbs(v->buffer_views[1].data.as_int64)) return false;
    } else {
      return false;
    }
    if (begin < 0 || end > v->buffer_views[2].size_bytes) return false;
    const auto* bytes = v->buffer_views[2].data.as_uint8 + begin;
    const auto size = static_cast<std::size_t>(end - begin);
    // Four words at a time, into four accumulators: the loads do not wait
    // for one another.
    const auto word = [bytes](std::size_t at) {
      std::uint64_t w;
      std::memcpy(&w, bytes + at, 8);
      return w;
    };
    std::uint64_t h0 = 0, h1 = 0, h2 = 0, h3 = 0;
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
      h0 |= word(i);
      h1 |= word(i + 8);
      h2 |= word(i + 16);
      h3 |= word(i + 24);
    }
    for (; i + 8 <= size; i += 8) h0 |= word(i);
    for (; i < size; ++i) h0 |= bytes[i];
    return ((h0 | h1 | h2 | h3) & 0x8080808080808080ULL) == 0;
  }

  // Marks the attribute columns whose key `reads` does not answer true for.
  template <class Reads>
  void mark_unread(Reads&& reads) noexcept {
    for (std::size_t a = first_attr; a < columns.size(); ++a) columns[a].unread = !reads(columns[a].key);
  }

  void raise(const CellErrors& errors) const noexcept {
    const std::uint32_t column = errors.column();
    if (column >= columns.size()) {
      PyErr_NoMemory();
      return;
    }
    const Column& col = columns[column];
    const std::int64_t row = errors.row();
    Cell cell = Cell::Null;
    const std::size_t k = chunk_at(col, row);
    if (k < col.chunks.size()) {
      const Chunk& c = col.chunks[k];
      try {
        TypedValue v;
        cell = read_value(c, row - c.start, v);
      } catch (...) {
        cell = Cell::NoMemory;
      }
    }
    if (cell == Cell::NoMemory) {
      PyErr_NoMemory();
      return;
    }
    PyErr_Format(PyExc_ValueError, "column '%s', row %lld: %s", col.name.c_str(), static_cast<long long>(row),
                 cell_message(cell == Cell::Value ? Cell::Null : cell));
  }
};

TableReader::TableReader() : impl_(std::make_unique<Impl>()) {}
TableReader::~TableReader() = default;

bool TableReader::open(PyObject* table, PyObject* date, PyObject* quantity, PyObject* start_date, PyObject* attrs,
                       const RowsReady* rows_ready) {
  return impl_->open(table, date, quantity, start_date, attrs, rows_ready);
}
std::int64_t TableReader::rows() const noexcept { return impl_->rows; }
std::size_t TableReader::attrs_per_row() const noexcept { return impl_->read_attributes(); }
bool TableReader::builds_owning_values() const noexcept {
  // Text, references and values converted from Python are copied into the
  // caller's room; numbers and dates hold nothing, and a dictionary's
  // entries stay where the reader keeps them.
  const auto owning = [](Kind k) { return k == Kind::Str || k == Kind::Reference || k == Kind::Owned; };
  for (std::size_t a = impl_->first_attr; a < impl_->columns.size(); ++a) {
    const Column& col = impl_->columns[a];
    if (col.unread) continue;
    if (owning(col.proto.kind)) return true;
    for (const Chunk& c : col.chunks)
      if (owning(c.kind)) return true;
  }
  return false;
}
std::vector<AttrKey> TableReader::read_keys() const {
  std::vector<AttrKey> keys;
  for (std::size_t a = impl_->first_attr; a < impl_->columns.size(); ++a)
    if (!impl_->columns[a].unread) keys.push_back(impl_->columns[a].key);
  return keys;
}
void TableReader::read_only(const std::vector<AttrKey>& keys) noexcept {
  impl_->mark_unread([&](AttrKey key) { return std::binary_search(keys.begin(), keys.end(), key); });
}
void TableReader::decode(std::int64_t begin, std::int64_t end, DemandView* views, AttributeRef* refs,
                         TypedValue* storage, const TypedValue** by_column, std::size_t stride,
                         AttributeColumn* dictionaries, CellErrors& errors, const FieldRoom* fields) const noexcept {
  impl_->decode(begin, end, views, refs, storage, by_column, stride, dictionaries, errors, fields);
}
void TableReader::forget() noexcept { impl_->forget(); }

bool stop_producers_at_exit() noexcept {
  static PyMethodDef def = {"_stop_producers", stop_producers, METH_NOARGS, nullptr};
  const Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  const Ref function = Ref::steal(PyCFunction_New(&def, nullptr));
  if (!function) return false;
  return static_cast<bool>(Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", function.get())));
}
std::int64_t TableReader::quantities_without_number(std::int64_t begin, std::int64_t end) const noexcept {
  return impl_->quantities_without_number(begin, end);
}
std::string TableReader::quantity_column() const {
  const int q = impl_->quantity.column;
  return q < 0 ? std::string() : impl_->columns[static_cast<std::size_t>(q)].name;
}
void TableReader::expect(const FunctionRef<bool(std::string_view)>* reads, std::uint8_t optional_fields) noexcept {
  impl_->program_reads = reads;
  impl_->optional_fields = optional_fields;
}
std::vector<std::string> TableReader::column_names() const {
  std::vector<std::string> names;
  for (const Source& s : impl_->sources) names.push_back(s.name);
  return names;
}
std::vector<TableReader::ColumnInfo> TableReader::attribute_columns() const {
  std::vector<ColumnInfo> out;
  for (std::size_t a = impl_->first_attr; a < impl_->columns.size(); ++a) {
    const Column& col = impl_->columns[a];
    ColumnInfo info{std::string(AttrNames::name(col.key)), col.name, {}, 0};
    column_kinds(impl_->sources[static_cast<std::size_t>(col.source)], col, info);
    out.push_back(std::move(info));
  }
  return out;
}
void TableReader::release_before(std::int64_t end) noexcept { impl_->release_before(end); }
bool TableReader::open_table(PyObject* table) { return impl_->open_table(table); }
int TableReader::add_cell_column(const std::string& name, CellUse use) {
  static constexpr Role kRoles[] = {Role::Date, Role::Number, Role::Attribute, Role::Result};
  int index = -1;
  if (!impl_->add_column(name, kRoles[static_cast<int>(use)], 0, index)) return -1;
  return index;
}
bool TableReader::cell_null(int column, std::int64_t row, std::size_t& hint) const noexcept {
  return impl_->cell_null(column, row, hint);
}
bool TableReader::cell_column_may_hold_nulls(int column) const noexcept {
  const Column& col = impl_->columns[static_cast<std::size_t>(column)];
  if (col.chunks.empty()) return true;
  for (const Chunk& c : col.chunks) {
    switch (c.kind) {
      case Kind::Buffer: break;
      case Kind::Number:
      case Kind::Decimal:
      case Kind::Str:
      case Kind::Timestamp:
      case Kind::Date32:
      case Kind::Date64:
      case Kind::Duration:
        // Exactly when is_null() reads no validity bit.
        if (c.view->null_count != 0 && c.view->buffer_views[0].data.as_uint8 != nullptr) return true;
        break;
      case Kind::Null:
      case Kind::Reference:
      case Kind::Dictionary:
      case Kind::Owned: return true;  // nulls only found cell by cell
    }
  }
  return false;
}
bool TableReader::cell_date(int column, std::int64_t row, std::size_t& hint, BareDateTime& out) const noexcept {
  const Chunk* c = impl_->cell_chunk(column, row, hint);
  const Cell cell = c == nullptr ? Cell::Null : read_datetime(*c, row - c->start, out);
  return cell == Cell::Value || Impl::cell_failed(cell);
}
bool TableReader::cell_number(int column, std::int64_t row, std::size_t& hint, double& out) const noexcept {
  const Chunk* c = impl_->cell_chunk(column, row, hint);
  const Cell cell = c == nullptr ? Cell::Null : read_number(*c, row - c->start, out);
  return cell == Cell::Value || Impl::cell_failed(cell);
}
bool TableReader::cell_value(int column, std::int64_t row, std::size_t& hint, TypedValue& out) const noexcept {
  const Chunk* c = impl_->cell_chunk(column, row, hint);
  const Cell cell = c == nullptr ? Cell::Null : read_value(*c, row - c->start, out);
  return cell == Cell::Value || Impl::cell_failed(cell);
}

std::int64_t TableReader::cell_dates(int column, std::int64_t begin, std::int64_t end, std::size_t& hint,
                                     BareDateTime* out, std::size_t stride) const noexcept {
  return impl_->cell_runs(column, begin, end, hint, out, stride, &Impl::date_run);
}
std::int64_t TableReader::cell_numbers(int column, std::int64_t begin, std::int64_t end, std::size_t& hint,
                                       double* out, std::size_t stride) const noexcept {
  return impl_->cell_runs(column, begin, end, hint, out, stride, &Impl::number_run);
}
std::int64_t TableReader::cell_values(int column, std::int64_t begin, std::int64_t end, std::size_t& hint,
                                      TypedValue* out, std::size_t stride) const noexcept {
  return impl_->cell_runs(column, begin, end, hint, out, stride, &Impl::value_run);
}
bool TableReader::cell_column_numbers_only(int column) const noexcept {
  const Column& col = impl_->columns[static_cast<std::size_t>(column)];
  if (col.chunks.empty()) return false;
  for (const Chunk& c : col.chunks) {
    const bool arrow_number = c.kind == Kind::Number || c.kind == Kind::Decimal;
    if (c.kind != Kind::Buffer && !(arrow_number && Impl::no_nulls(c))) return false;
  }
  return true;
}

void TableReader::raise(const CellErrors& errors) const noexcept { impl_->raise(errors); }

}  // namespace vaskel::ext
