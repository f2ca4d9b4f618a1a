// The PriceColumn class and its Arrow and buffer exports.
#include "ext/price_column.hpp"

#include <nanoarrow/nanoarrow.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "ext/classes.hpp"

namespace vaskel::ext {

namespace {
constexpr std::size_t kAlign = 64;

void* aligned_bytes(std::size_t bytes) {
  // At least one line, and a whole number of lines (aligned_alloc's rule).
  bytes = (bytes + kAlign - 1) / kAlign * kAlign;
  if (bytes == 0) bytes = kAlign;
  void* p = std::aligned_alloc(kAlign, bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

PriceData::PriceData(std::size_t n) : size(n) {
  values = static_cast<double*>(aligned_bytes(n * sizeof(double)));
  try {
    validity = static_cast<std::uint8_t*>(aligned_bytes((n + 7) / 8));
  } catch (...) {
    std::free(values);
    throw;
  }
}

PriceData::~PriceData() {
  std::free(values);
  std::free(validity);
}

namespace {

struct ColumnRecord {
  std::shared_ptr<const PriceData> data;
  // The buffer protocol's shape and strides, which must outlive each view.
  Py_ssize_t shape[1];
  Py_ssize_t strides[1];

  explicit ColumnRecord(std::shared_ptr<const PriceData> d)
      : data(std::move(d)), shape{static_cast<Py_ssize_t>(data->size)}, strides{sizeof(double)} {}
};
using Column = Instance<ColumnRecord>;

const PriceData& data_of(PyObject* self) noexcept { return *as_instance<ColumnRecord>(self)->record.data; }

bool defined_at(const PriceData& d, std::size_t i) noexcept { return ((d.validity[i >> 3] >> (i & 7)) & 1) != 0; }

// ---------------------------------------------------------------------------
// Arrow exports. Their private data holds a reference to the buffers and
// nothing of Python, so that releasing is safe anywhere.

struct ExportedArray {
  std::shared_ptr<const PriceData> data;
  const void* buffers[2];
};

void release_array(ArrowArray* a) noexcept {
  delete static_cast<ExportedArray*>(a->private_data);
  a->release = nullptr;
}

void export_array(const std::shared_ptr<const PriceData>& data, ArrowArray* out) {
  auto* priv = new ExportedArray{data, {data->validity, data->values}};
  out->length = static_cast<std::int64_t>(data->size);
  out->null_count = data->null_count;
  out->offset = 0;
  out->n_buffers = 2;
  out->n_children = 0;
  out->buffers = priv->buffers;
  out->children = nullptr;
  out->dictionary = nullptr;
  out->release = release_array;
  out->private_data = priv;
}

void release_schema(ArrowSchema* s) noexcept { s->release = nullptr; }

void export_schema(ArrowSchema* out) noexcept {
  out->format = "g";
  out->name = "";
  out->metadata = nullptr;
  out->flags = ARROW_FLAG_NULLABLE;
  out->n_children = 0;
  out->children = nullptr;
  out->dictionary = nullptr;
  out->release = release_schema;
  out->private_data = nullptr;
}

struct ExportedStream {
  std::shared_ptr<const PriceData> data;
  bool done = false;
};

int stream_get_schema(ArrowArrayStream*, ArrowSchema* out) noexcept {
  export_schema(out);
  return 0;
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) noexcept {
  auto* priv = static_cast<ExportedStream*>(s->private_data);
  if (priv->done) {
    out->release = nullptr;
    return 0;
  }
  try {
    export_array(priv->data, out);
  } catch (...) {
    return ENOMEM;
  }
  priv->done = true;
  return 0;
}

const char* stream_last_error(ArrowArrayStream*) noexcept { return nullptr; }

void release_stream(ArrowArrayStream* s) noexcept {
  delete static_cast<ExportedStream*>(s->private_data);
  s->release = nullptr;
}

// Capsule destructors: release what the consumer did not move out.
void schema_capsule_free(PyObject* capsule) noexcept {
  auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (s == nullptr) {
    PyErr_Clear();
    return;
  }
  if (s->release != nullptr) s->release(s);
  delete s;
}
void array_capsule_free(PyObject* capsule) noexcept {
  auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
  if (a == nullptr) {
    PyErr_Clear();
    return;
  }
  if (a->release != nullptr) a->release(a);
  delete a;
}
void stream_capsule_free(PyObject* capsule) noexcept {
  auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (s == nullptr) {
    PyErr_Clear();
    return;
  }
  if (s->release != nullptr) s->release(s);
  delete s;
}

PyObject* schema_capsule() {
  auto* s = new ArrowSchema;
  export_schema(s);
  PyObject* capsule = PyCapsule_New(s, "arrow_schema", schema_capsule_free);
  if (capsule == nullptr) {
    s->release(s);
    delete s;
  }
  return capsule;
}

PyObject* array_capsule(const std::shared_ptr<const PriceData>& data) {
  auto* a = new ArrowArray;
  try {
    export_array(data, a);
  } catch (...) {
    delete a;
    throw;
  }
  PyObject* capsule = PyCapsule_New(a, "arrow_array", array_capsule_free);
  if (capsule == nullptr) {
    a->release(a);
    delete a;
  }
  return capsule;
}

// ---------------------------------------------------------------------------
// Methods

PyObject* column_arrow_c_schema(PyObject* /*self*/, PyObject* /*unused*/) noexcept {
  return guard([&]() -> PyObject* { return schema_capsule(); });
}

PyObject* column_arrow_c_array(PyObject* self) {
  const Ref schema = Ref::steal(schema_capsule());
  if (!schema) return nullptr;
  const Ref array = Ref::steal(array_capsule(as_instance<ColumnRecord>(self)->record.data));
  if (!array) return nullptr;
  return PyTuple_Pack(2, schema.get(), array.get());
}

PyObject* column_arrow_c_stream(PyObject* self) {
  auto* s = new ArrowArrayStream;
  s->private_data = new ExportedStream{as_instance<ColumnRecord>(self)->record.data};
  s->get_schema = stream_get_schema;
  s->get_next = stream_get_next;
  s->get_last_error = stream_last_error;
  s->release = release_stream;
  PyObject* capsule = PyCapsule_New(s, "arrow_array_stream", stream_capsule_free);
  if (capsule == nullptr) {
    s->release(s);
    delete s;
  }
  return capsule;
}

PyObject* column_tolist(PyObject* self, PyObject* undefined) {
  if (undefined == nullptr) undefined = Py_None;
  const PriceData& d = data_of(self);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(d.size)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < d.size; ++i) {
    PyObject* item = defined_at(d, i) ? PyFloat_FromDouble(d.values[i]) : Py_NewRef(undefined);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

Py_ssize_t column_length(PyObject* self) noexcept { return static_cast<Py_ssize_t>(data_of(self).size); }

PyObject* column_item(PyObject* self, Py_ssize_t i) noexcept {
  const PriceData& d = data_of(self);
  if (i < 0 || static_cast<std::size_t>(i) >= d.size) {
    PyErr_SetString(PyExc_IndexError, "PriceColumn index out of range");
    return nullptr;
  }
  const auto k = static_cast<std::size_t>(i);
  if (!defined_at(d, k)) Py_RETURN_NONE;
  return PyFloat_FromDouble(d.values[k]);
}

// Iteration goes through indexing, as for any sequence.
PyObject* column_iter(PyObject* self) noexcept { return PySeqIter_New(self); }

PyObject* column_null_count(PyObject* self, void*) noexcept { return PyLong_FromLongLong(data_of(self).null_count); }

PyObject* column_repr(PyObject* self) noexcept {
  const PriceData& d = data_of(self);
  return PyUnicode_FromFormat("<vaskel.PriceColumn of %zu prices, %lld undefined>", d.size,
                              static_cast<long long>(d.null_count));
}

// A read-only, one-dimensional float64 view; the view holds the object,
// which holds the buffers.
int column_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept {
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "PriceColumn is read-only");
    view->obj = nullptr;
    return -1;
  }
  ColumnRecord& r = as_instance<ColumnRecord>(self)->record;
  view->buf = r.data->values;
  view->obj = Py_NewRef(self);
  view->len = static_cast<Py_ssize_t>(r.data->size * sizeof(double));
  view->readonly = 1;
  view->itemsize = sizeof(double);
  view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("d") : nullptr;
  view->ndim = 1;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? r.shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? r.strides : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------
// Slicing
//
// A slice is a new column with buffers of its own, filled in one pass. The
// buffers are not shared even for a step of 1: a slice that does not start
// on a byte boundary of the bitmap would need an offset that every export,
// the buffer view and the pickling would then have to carry.

// A run of rows (a step of 1): the values copied whole, the bitmap shifted a
// byte at a time, the nulls counted from it.
void copy_run(const PriceData& d, std::size_t start, PriceData& out) noexcept {
  const std::size_t n = out.size;
  if (n == 0) return;
  std::memcpy(out.values, d.values + start, n * sizeof(double));
  const std::uint8_t* const from = d.validity + start / 8;
  const unsigned shift = start % 8;
  const std::size_t bytes = (n + 7) / 8;
  const std::size_t from_bytes = (start + n - 1) / 8 - start / 8 + 1;  // never read past the run's last byte
  std::int64_t defined = 0;
  for (std::size_t j = 0; j < bytes; ++j) {
    unsigned b = static_cast<unsigned>(from[j]) >> shift;
    if (shift != 0 && j + 1 < from_bytes) b |= static_cast<unsigned>(from[j + 1]) << (8 - shift);
    if (j + 1 == bytes && n % 8 != 0) b &= (1u << (n % 8)) - 1;
    out.validity[j] = static_cast<std::uint8_t>(b);
    defined += std::popcount(static_cast<std::uint8_t>(b));
  }
  out.null_count = static_cast<std::int64_t>(n) - defined;
}

PyObject* column_slice(const PriceData& d, Py_ssize_t start, Py_ssize_t step, Py_ssize_t length) {
  const auto n = static_cast<std::size_t>(length);
  auto out = std::make_shared<PriceData>(n);
  if (step == 1) {
    copy_run(d, static_cast<std::size_t>(start), *out);
    return new_price_column(std::move(out));
  }
  double* const values = out->values;
  std::uint8_t* const validity = out->validity;
  std::memset(validity, 0, (n + 7) / 8);
  std::int64_t nulls = 0;
  auto from = static_cast<std::ptrdiff_t>(start);
  for (std::size_t k = 0; k < n; ++k, from += step) {
    const auto i = static_cast<std::size_t>(from);
    values[k] = d.values[i];  // NaN in an undefined slot stays NaN
    const bool defined = defined_at(d, i);
    validity[k >> 3] = static_cast<std::uint8_t>(validity[k >> 3] | (static_cast<unsigned>(defined) << (k & 7)));
    nulls += defined ? 0 : 1;
  }
  out->null_count = nulls;
  return new_price_column(std::move(out));
}

// col[i] as a sequence answers it (negative i from the end), col[a:b:c] a
// new column.
PyObject* column_subscript(PyObject* self, PyObject* key) noexcept {
  return guard([&]() -> PyObject* {
    const PriceData& d = data_of(self);
    const auto size = static_cast<Py_ssize_t>(d.size);
    if (PyIndex_Check(key)) {
      Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
      if (i == -1 && PyErr_Occurred() != nullptr) return nullptr;
      if (i < 0) i += size;
      return column_item(self, i);
    }
    if (PySlice_Check(key)) {
      Py_ssize_t start = 0;
      Py_ssize_t stop = 0;
      Py_ssize_t step = 0;
      if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
      const Py_ssize_t length = PySlice_AdjustIndices(size, &start, &stop, step);
      return column_slice(d, start, step, length);
    }
    PyErr_Format(PyExc_TypeError, "PriceColumn indices must be integers or slices, not %.200s", Py_TYPE(key)->tp_name);
    return nullptr;
  });
}

// ---------------------------------------------------------------------------
// Conversions to other libraries' columns
//
// Each hands the buffers over through the buffer protocol or the Arrow
// export, without a Python object per row. The libraries are imported on
// first use: none of them is needed to import the module.

// The module `name`, which `method` needs; a missing one raises ImportError
// naming it, the import's own error as its cause.
Ref import_for(const char* name, const char* method) noexcept {
  Ref module = Ref::steal(PyImport_ImportModule(name));
  if (module || PyErr_ExceptionMatches(PyExc_ImportError) == 0) return module;
  Ref cause = fetch_pending();
  const Ref message = Ref::steal(
      PyUnicode_FromFormat("PriceColumn.%s() needs %s, which is not installed (pip install %s)", method, name, name));
  raise_with_cause(PyExc_ImportError, message.get(), std::move(cause));
  return Ref();
}

// numpy.frombuffer over the column: float64, NaN where undefined, read-only,
// the array holding the column.
PyObject* column_to_numpy(PyObject* self, PyObject* /*unused*/) noexcept {
  const Ref numpy = import_for("numpy", "to_numpy");
  if (!numpy) return nullptr;
  return PyObject_CallMethod(numpy.get(), "frombuffer", "Os", self, "float64");
}

// pyarrow.array over the Arrow export (nulls where undefined), wrapped in a
// pandas Series of dtype ArrowDtype(float64).
PyObject* column_to_pandas(PyObject* self, PyObject* /*unused*/) noexcept {
  const Ref pyarrow = import_for("pyarrow", "to_pandas");
  if (!pyarrow) return nullptr;
  const Ref pandas = import_for("pandas", "to_pandas");
  if (!pandas) return nullptr;
  const Ref array = Ref::steal(PyObject_CallMethod(pyarrow.get(), "array", "O", self));
  if (!array) return nullptr;
  const Ref arrays = Ref::steal(PyObject_GetAttrString(pandas.get(), "arrays"));
  if (!arrays) return nullptr;
  const Ref extension = Ref::steal(PyObject_CallMethod(arrays.get(), "ArrowExtensionArray", "O", array.get()));
  if (!extension) return nullptr;
  return PyObject_CallMethod(pandas.get(), "Series", "O", extension.get());
}

// polars.Series over the Arrow stream export (nulls where undefined).
PyObject* column_to_polars(PyObject* self, PyObject* /*unused*/) noexcept {
  const Ref polars = import_for("polars", "to_polars");
  if (!polars) return nullptr;
  return PyObject_CallMethod(polars.get(), "Series", "O", self);
}

// ---------------------------------------------------------------------------
// Pickling and copying
//
// A column pickles as PriceColumn._from_buffers(values, validity): its
// float64 values, little-endian, and its validity bitmap, as the Arrow
// export holds them. From protocol 5 on (on a little-endian machine) the
// values go as a PickleBuffer over the column itself, which a pickler with a
// buffer_callback hands out of band without copying them.

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

std::uint64_t little_endian(std::uint64_t bits) noexcept { return kLittleEndian ? bits : __builtin_bswap64(bits); }

PyObject* little_endian_values(const PriceData& d) noexcept {
  const auto bytes = static_cast<Py_ssize_t>(d.size * sizeof(double));
  if constexpr (kLittleEndian) return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.values), bytes);
  PyObject* out = PyBytes_FromStringAndSize(nullptr, bytes);
  if (out == nullptr) return nullptr;
  char* at = PyBytes_AS_STRING(out);
  for (std::size_t i = 0; i < d.size; ++i) {
    const std::uint64_t bits = little_endian(std::bit_cast<std::uint64_t>(d.values[i]));
    std::memcpy(at + i * sizeof(double), &bits, sizeof bits);
  }
  return out;
}

PyObject* column_reduce_ex(PyObject* self, PyObject* protocol_arg) noexcept {
  return guard([&]() -> PyObject* {
    const long protocol = PyLong_AsLong(protocol_arg);
    if (protocol == -1 && PyErr_Occurred() != nullptr) return nullptr;
    const PriceData& d = data_of(self);
    const Ref loader =
        Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_buffers"));
    if (!loader) return nullptr;
    const Ref values =
        Ref::steal(kLittleEndian && protocol >= 5 ? PyPickleBuffer_FromObject(self) : little_endian_values(d));
    if (!values) return nullptr;
    const Ref validity = Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.validity), static_cast<Py_ssize_t>((d.size + 7) / 8)));
    if (!validity) return nullptr;
    return Py_BuildValue("(O(OO))", loader.get(), values.get(), validity.get());
  });
}

// A contiguous read-only view of any bytes-like object, released on exit.
struct BytesView {
  Py_buffer view{};
  bool held = false;
  bool take(PyObject* o) noexcept {
    held = PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) == 0;
    return held;
  }
  ~BytesView() {
    if (held) PyBuffer_Release(&view);
  }
};

// The column that __reduce_ex__ describes. Pickle data can be altered: the
// sizes are checked, the null count is counted again, the bits past the last
// row are cleared and every undefined slot gets its NaN back.
PyObject* column_from_buffers(PyObject* cls, PyObject* values_arg, PyObject* validity_arg) {
  BytesView values;
  BytesView validity;
  if (!values.take(values_arg) || !validity.take(validity_arg)) return nullptr;
  const auto value_bytes = static_cast<std::size_t>(values.view.len);
  if (value_bytes % sizeof(double) != 0) {
    PyErr_Format(PyExc_ValueError, "PriceColumn._from_buffers(): %zu bytes of values are not whole float64 values",
                 value_bytes);
    return nullptr;
  }
  const std::size_t n = value_bytes / sizeof(double);
  if (static_cast<std::size_t>(validity.view.len) != (n + 7) / 8) {
    PyErr_Format(PyExc_ValueError, "PriceColumn._from_buffers(): %zu values need a validity bitmap of %zu bytes, got %zd",
                 n, (n + 7) / 8, validity.view.len);
    return nullptr;
  }
  std::shared_ptr<PriceData> data;
  try {
    data = std::make_shared<PriceData>(n);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  if (n != 0) {
    std::memcpy(data->values, values.view.buf, n * sizeof(double));
    std::memcpy(data->validity, validity.view.buf, (n + 7) / 8);
  }
  if constexpr (!kLittleEndian) {
    for (std::size_t i = 0; i < n; ++i)
      data->values[i] = std::bit_cast<double>(little_endian(std::bit_cast<std::uint64_t>(data->values[i])));
  }
  if (n % 8 != 0) data->validity[n / 8] = static_cast<std::uint8_t>(data->validity[n / 8] & ((1u << (n % 8)) - 1));
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (defined_at(*data, i)) continue;
    data->values[i] = std::numeric_limits<double>::quiet_NaN();
    ++nulls;
  }
  data->null_count = nulls;
  (void)cls;  // columns have no subclasses
  return new_price_column(std::move(data));
}

// A column never changes: a copy is the column itself.
PyObject* column_copy(PyObject* self, PyObject* /*unused*/) noexcept { return Py_NewRef(self); }

// A column never changes once made: its methods take no hold. The requested
// schema is a hint; float64 is the only type offered.
constexpr MethodRows<NoHold> method;

constexpr auto kColumnMethods = std::tuple{
    method("PriceColumn.tolist", {{"undefined", false}},
           "($self, /, undefined=None)\n--\n\n"
           "The prices as a list: a float for each priced row, `undefined` (the\n"
           "object itself) for each row the program could not price.",
           [](PyObject* self, const auto& a) { return column_tolist(self, a[0]); }),
    function_row("__arrow_c_schema__", column_arrow_c_schema, METH_NOARGS,
                 "($self, /)\n--\n\nThe Arrow type of the column (float64), as a capsule."),
    method("PriceColumn.__arrow_c_array__", {{"requested_schema", false}},
           "($self, /, requested_schema=None)\n--\n\n"
           "The column as an Arrow float64 array: (schema capsule, array capsule).\n"
           "Undefined prices are nulls. The buffers are shared, not copied.",
           [](PyObject* self, const auto&) { return column_arrow_c_array(self); }),
    method("PriceColumn.__arrow_c_stream__", {{"requested_schema", false}},
           "($self, /, requested_schema=None)\n--\n\n"
           "The column as an Arrow stream of one float64 array, as a capsule.",
           [](PyObject* self, const auto&) { return column_arrow_c_stream(self); }),
    function_row("__reduce_ex__", column_reduce_ex, METH_O, "($self, protocol, /)\n--\n\nPickle support."),
    method("PriceColumn._from_buffers", {{"values", true, true}, {"validity", true, true}},
           "($cls, values, validity, /)\n--\n\n"
           "Pickle support: the column of these float64 values (little-endian\n"
           "bytes) and this validity bitmap (a bit per row, least significant\n"
           "first, set where the price is defined).",
           [](PyObject* cls, const auto& a) { return column_from_buffers(cls, a[0], a[1]); }, METH_CLASS),
    function_row("to_numpy", column_to_numpy, METH_NOARGS,
                 "($self, /)\n--\n\n"
                 "The prices as a read-only numpy float64 array, NaN where undefined:\n"
                 "a view of the column's buffer, not a copy."),
    function_row("to_pandas", column_to_pandas, METH_NOARGS,
                 "($self, /)\n--\n\n"
                 "The prices as a pandas Series of dtype ArrowDtype(float64), null where\n"
                 "undefined, over the column's buffers (needs pandas and pyarrow)."),
    function_row("to_polars", column_to_polars, METH_NOARGS,
                 "($self, /)\n--\n\n"
                 "The prices as a polars Series of Float64, null where undefined, over\n"
                 "the column's buffers (needs polars)."),
    function_row("__copy__", column_copy, METH_NOARGS, "($self, /)\n--\n\nThe column itself: it never changes."),
    function_row("__deepcopy__", column_copy, METH_O, "($self, memo, /)\n--\n\nThe column itself: it never changes."),
};

PyGetSetDef kColumnGetSet[] = {
    {"null_count", column_null_count, nullptr, "The number of rows the program could not price.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* new_price_column(std::shared_ptr<const PriceData> data) noexcept {
  return guard([&]() -> PyObject* {
    PyTypeObject* type = class_type(ClassId::PriceColumn);
    if (type == nullptr) {
      PyErr_SetString(PyExc_SystemError, "PriceColumn is not initialised");
      return nullptr;
    }
    return new_instance<ColumnRecord>(type, std::move(data));
  });
}

PyTypeObject* create_price_column_type() {
  PyTypeObject* type = create_instance_type<ColumnRecord>(
      "PriceColumn", "()",
      "The prices of a table, one per row, as Program.execute_table returns them.\n"
      "\n"
      "A float64 column: `col[i]` is a float, or None where the program could not\n"
      "price the row. It exports the Arrow PyCapsule interface (pyarrow.array(col),\n"
      "polars.Series(col), DuckDB) and the buffer protocol (numpy.asarray(col) is a\n"
      "read-only view, NaN where undefined), without copying.",
      {
          {Py_tp_methods, method_table<kColumnMethods>()},
          {Py_tp_getset, kColumnGetSet},
          {Py_tp_repr, slot(&column_repr)},
          {Py_sq_length, slot(&column_length)},
          {Py_sq_item, slot(&column_item)},
          {Py_mp_subscript, slot(&column_subscript)},
          {Py_tp_iter, slot(&column_iter)},
          {Py_bf_getbuffer, slot(&column_getbuffer)},
      });
  // Only execute_table makes columns: as CPython's own flag that forbids
  // instantiation does, the type has no tp_new (the inherited object.__new__
  // would make a column without buffers).
  if (type != nullptr) type->tp_new = nullptr;
  return type;
}

}  // namespace vaskel::ext
