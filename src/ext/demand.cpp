// The demand record and the classes UnitaryDemand and NullDemand.
//
// Attribute names are interned into keys when a demand is built, and the
// attributes kept as a small vector sorted by key: a demand costs one
// allocation for all its attributes, and the engine finds one by comparing
// integers.
#include "ext/demand.hpp"

#include <algorithm>

#include "ext/classes.hpp"
#include "ext/types.hpp"

namespace vaskel::ext {

// ---------------------------------------------------------------------------
// The record

DemandRecord::DemandRecord(BareDateTime date, double quantity, BareDateTime start_date,
                           std::vector<Attribute> attrs)
    : date_(date), quantity_(quantity), start_date_(start_date), attrs_(std::move(attrs)) {
  const auto by_key = [](const Attribute& a, const Attribute& b) { return a.first < b.first; };
  if (std::is_sorted(attrs_.begin(), attrs_.end(), by_key)) {
    if (std::adjacent_find(attrs_.begin(), attrs_.end(),
                           [](const Attribute& a, const Attribute& b) { return a.first == b.first; }) ==
        attrs_.end()) {
      return;
    }
  } else {
    std::stable_sort(attrs_.begin(), attrs_.end(), by_key);
  }
  // Equal keys (two dict keys with the same text) are adjacent, in the order
  // given; the last one wins, as when a dict is updated.
  auto out = attrs_.begin();
  for (auto it = attrs_.begin(); it != attrs_.end(); ++it) {
    if (std::next(it) != attrs_.end() && std::next(it)->first == it->first) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  attrs_.erase(out, attrs_.end());
}

DemandRecord DemandRecord::replace_attr(AttrKey key, const TypedValue& value) const {
  DemandRecord copy;
  copy.date_ = date_;
  copy.quantity_ = quantity_;
  copy.start_date_ = start_date_;
  copy.attrs_.reserve(attrs_.size() + 1);
  const auto pos = std::lower_bound(attrs_.begin(), attrs_.end(), key,
                                    [](const Attribute& a, AttrKey k) { return a.first < k; });
  copy.attrs_.insert(copy.attrs_.end(), attrs_.begin(), pos);
  copy.attrs_.emplace_back(key, value);
  const bool replaces = pos != attrs_.end() && pos->first == key;
  copy.attrs_.insert(copy.attrs_.end(), replaces ? std::next(pos) : pos, attrs_.end());
  return copy;
}

namespace {

// ---------------------------------------------------------------------------
// UnitaryDemand

PyTypeObject* demand_type() noexcept { return class_type(ClassId::UnitaryDemand); }

// A dict of str to convertible values; the binding layer refuses other mappings.
bool to_attributes(PyObject* o, std::vector<DemandRecord::Attribute>& out) {
  if (PyDict_Check(o)) out.reserve(static_cast<std::size_t>(PyDict_Size(o)));
  return for_each_dict_item(o, [&](PyObject* k, PyObject* v) {
    std::string_view name;
    if (!to_string_view(k, name)) return false;
    TypedValue value;
    if (!to_typed_value(v, value)) return false;
    out.emplace_back(AttrNames::intern(name), std::move(value));
    return true;
  });
}

constexpr FixedSignature kNewSig{"UnitaryDemand.__new__", {{"date"}, {"quantity"}, {"start_date"}, {"attrs"}}};

// The constructor after binding.
PyObject* build_demand(PyTypeObject* type, const Args<4>& a) {
  BareDateTime date;
  double quantity;
  BareDateTime start_date;
  std::vector<DemandRecord::Attribute> attrs;
  if (!get<0>(a, to_bare_datetime, date)) return nullptr;
  if (!get<1>(a, to_float, quantity)) return nullptr;
  if (!get<2>(a, to_bare_datetime, start_date)) return nullptr;
  if (!get<3>(a, to_attributes, attrs)) return nullptr;
  return new_instance<DemandRecord>(type, date, quantity, start_date, std::move(attrs));
}

PyObject* demand_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&]() -> PyObject* {
    Args<4> a;
    if (!a.bind(kNewSig, args, kwargs)) return nullptr;
    return build_demand(type, a);
  });
}

// UnitaryDemand(...) straight from the argument vector: no tuple or dict of
// arguments is built, and object.__init__ is not called.
PyObject* demand_vectorcall(PyObject* type, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames) noexcept {
  return guard([&]() -> PyObject* {
    Args<4> a;
    if (!a.bind(kNewSig, args, static_cast<Py_ssize_t>(nargsf), kwnames)) return nullptr;
    return build_demand(reinterpret_cast<PyTypeObject*>(type), a);
  });
}

PyObject* demand_default(PyObject* cls, PyObject* /*unused*/) noexcept {
  return guard([&]() -> PyObject* {
    return new_instance<DemandRecord>(reinterpret_cast<PyTypeObject*>(cls));
  });
}

PyObject* demand_get_date(PyObject* self, void* /*closure*/) noexcept {
  return guard([&]() -> PyObject* {
    auto* inst = as_instance<DemandRecord>(self);
    SharedHold hold;
    if (!hold.acquire(inst->borrow)) return nullptr;
    return to_python(inst->record.date());
  });
}

// Pickled (and copied) as a call of the constructor with the demand's own
// date, quantity, start date and attributes.
PyObject* demand_reduce(PyObject* self, PyObject* /*unused*/) noexcept {
  return guard([&]() -> PyObject* {
    auto* inst = as_instance<DemandRecord>(self);
    SharedHold hold;
    if (!hold.acquire(inst->borrow)) return nullptr;
    const DemandRecord& r = inst->record;
    const Ref attrs = Ref::steal(PyDict_New());
    if (!attrs) return nullptr;
    for (const auto& [key, value] : r.attributes()) {
      const std::string_view name = AttrNames::name(key);
      const Ref k = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
      const Ref v = Ref::steal(to_python(value));
      if (!k || !v || PyDict_SetItem(attrs.get(), k.get(), v.get()) != 0) return nullptr;
    }
    const Ref date = Ref::steal(to_python(r.date()));
    const Ref start = Ref::steal(to_python(r.start_date()));
    if (!date || !start) return nullptr;
    return Py_BuildValue("(O(OdOO))", reinterpret_cast<PyObject*>(Py_TYPE(self)), date.get(), r.quantity(),
                         start.get(), attrs.get());
  });
}

// Demands are immutable: their methods hold them shared.
constexpr MethodRows<Shared<DemandRecord>> reading;

constexpr auto kDemandMethods = std::tuple{
    function_row("default", demand_default, METH_NOARGS | METH_CLASS, "($cls)\n--\n\n"),
    reading("UnitaryDemand.attr", {{"attr"}}, "($self, attr)\n--\n\n",
            [](const DemandRecord& r, const auto& a) -> PyObject* {
              std::string_view name;
              if (!to_string_view(a[0], name)) return nullptr;  // no argument prefix here
              // A name never interned is no attribute of any demand.
              const std::optional<AttrKey> key = AttrNames::find(name);
              const TypedValue* value = key ? r.attr(*key) : nullptr;
              if (value == nullptr) Py_RETURN_NONE;
              return to_python(*value);
            }),
    reading("UnitaryDemand.replace_attr", {{"attr"}, {"value"}}, "($self, attr, value)\n--\n\n",
            [](PyObject* self, const DemandRecord& r, const auto& a) -> PyObject* {
              std::string_view name;
              TypedValue value;
              if (!get<0>(a, to_string_view, name)) return nullptr;
              if (!get<1>(a, to_typed_value, value)) return nullptr;
              return new_instance<DemandRecord>(Py_TYPE(self), r.replace_attr(AttrNames::intern(name), value));
            }),
    function_row("__reduce__", demand_reduce, METH_NOARGS, "($self, /)\n--\n\nPickle support."),
};

PyGetSetDef kDemandGetSet[] = {
    {"date", demand_get_date, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// NullDemand

struct NullRecord {};

constexpr FixedSignature kNullNewSig{"NullDemand.__new__"};

PyObject* null_reduce(PyObject* self, PyObject* /*unused*/) noexcept {
  return Py_BuildValue("(O())", reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

constexpr auto kNullMethods = std::tuple{
    function_row("__reduce__", null_reduce, METH_NOARGS, "($self, /)\n--\n\nPickle support."),
};

}  // namespace

bool to_demand(PyObject* o, DemandInstance*& out) noexcept {
  PyTypeObject* type = demand_type();
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "UnitaryDemand is not initialised");
    return false;
  }
  return to_instance<DemandRecord>(o, type, out);
}

PyTypeObject* create_unitary_demand_type() {
  PyTypeObject* type = create_instance_type<DemandRecord>(
      "UnitaryDemand", "(date, quantity, start_date, attrs)", "",
      {
          {Py_tp_new, slot(&demand_new)},
          {Py_tp_methods, method_table<kDemandMethods>()},
          {Py_tp_getset, kDemandGetSet},
      });
  // Calls of the class go through vectorcall; UnitaryDemand.__new__ still works.
  if (type != nullptr) type->tp_vectorcall = demand_vectorcall;
  return type;
}

PyTypeObject* create_null_demand_type() {
  return create_instance_type<NullRecord>(
      "NullDemand", "()",
      "The null demand.\n\nThis demand does implement any of the replace methods.  It mostly serves\n"
      "to test procedures which are invariant to the demand.",
      {{Py_tp_new, slot(&new_without_arguments<NullRecord, kNullNewSig>)},
       {Py_tp_methods, method_table<kNullMethods>()}});
}

}  // namespace vaskel::ext
