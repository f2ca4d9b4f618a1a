// Demands: the record the engine prices (DemandRecord), and the Python
// classes UnitaryDemand and NullDemand.
//
// A demand never changes after it is built, so a batch reads the attributes
// of the Python objects' records in place (through a DemandView), holding a
// reference to each object for as long as the workers read them.
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

#include "core/demand.hpp"
#include "core/span_column.hpp"
#include "ext/binding.hpp"
#include "support/values.hpp"

namespace vaskel::ext {

class DemandRecord {
 public:
  using Attribute = std::pair<AttrKey, TypedValue>;

  DemandRecord() = default;  // the default demand: epoch dates, quantity 1, no attributes
  // `attrs` in any order; for a key given twice the last value wins.
  DemandRecord(BareDateTime date, double quantity, BareDateTime start_date, std::vector<Attribute> attrs);

  const BareDateTime& date() const noexcept { return date_; }
  double quantity() const noexcept { return quantity_; }
  const BareDateTime& start_date() const noexcept { return start_date_; }

  // The value stored under `key`, or nullptr. Valid while the record lives.
  const TypedValue* attr(AttrKey key) const noexcept {
    // Demands carry a handful of attributes: a scan of the sorted keys beats
    // a binary search at that size.
    for (const Attribute& a : attrs_) {
      if (a.first >= key) return a.first == key ? &a.second : nullptr;
    }
    return nullptr;
  }

  // A copy with `value` under `key`, added or replacing; the receiver is unchanged.
  DemandRecord replace_attr(AttrKey key, const TypedValue& value) const;

  const std::vector<Attribute>& attributes() const noexcept { return attrs_; }

 private:
  BareDateTime date_;
  double quantity_ = 1.0;
  BareDateTime start_date_;
  std::vector<Attribute> attrs_;  // sorted by key, keys unique
};

static_assert(PriceDemand<DemandRecord, VaskelPyTypes>);
static_assert(ReplaceablePriceDemand<DemandRecord, VaskelPyTypes>);

// An attribute whose value lives elsewhere: in a table's dictionary, or
// built once for the rows of a span that share it.
struct AttributeRef {
  AttrKey key;
  const TypedValue* value;
};

// The attributes of a span of demands under one key, side by side.
using AttributeColumn = vaskel::detail::SpanColumn<VaskelPyTypes>;

// What the engine prices: a record's fields, and its attributes by address:
// a record's own (attrs_), or, for a table's rows, references (refs_, when
// not null). Small and trivially copyable, so that a batch can lay its
// demands out in one array that the workers read without touching the
// Python objects (whose reference counts, written by the calling thread,
// share cache lines with the records). Valid while what it points to lives.
struct DemandView {
  BareDateTime date_;
  BareDateTime start_date_;
  double quantity_;
  const DemandRecord::Attribute* attrs_;
  const DemandRecord::Attribute* attrs_end_;
  const AttributeRef* refs_;
  const AttributeRef* refs_end_;

  static DemandView of(const DemandRecord& r) noexcept {
    const std::vector<DemandRecord::Attribute>& a = r.attributes();
    return {r.date(), r.start_date(), r.quantity(), a.data(), a.data() + a.size(), nullptr, nullptr};
  }

  const BareDateTime& date() const noexcept { return date_; }
  double quantity() const noexcept { return quantity_; }
  const BareDateTime& start_date() const noexcept { return start_date_; }
  // As DemandRecord::attr: the keys are sorted.
  const TypedValue* attr(AttrKey key) const noexcept {
    if (refs_ != nullptr) {
      for (const AttributeRef* r = refs_; r != refs_end_; ++r) {
        if (r->key >= key) return r->key == key ? r->value : nullptr;
      }
      return nullptr;
    }
    for (const DemandRecord::Attribute* a = attrs_; a != attrs_end_; ++a) {
      if (a->first >= key) return a->first == key ? &a->second : nullptr;
    }
    return nullptr;
  }
};

static_assert(PriceDemand<DemandView, VaskelPyTypes>);
static_assert(std::is_trivially_copyable_v<DemandView>);

// The layout of a UnitaryDemand instance.
using DemandInstance = Instance<DemandRecord>;

// `o` as a UnitaryDemand (exactly: the class cannot be subclassed), or false
// with the binding layer's TypeError naming both types (wrap in arg()).
// The caller reads out->record and takes a SharedHold on out->borrow while
// it does.
bool to_demand(PyObject* o, DemandInstance*& out) noexcept;

}  // namespace vaskel::ext
