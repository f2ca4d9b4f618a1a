// Demands: the record the engine prices (DemandRecord), and the Python
// classes UnitaryDemand and NullDemand.
//
// A demand never changes after it is built, so a batch reads the records of
// the Python objects in place, holding a reference to each object (and a
// shared hold on it) for as long as the workers read it.
#pragma once

#include <utility>
#include <vector>

#include "core/demand.hpp"
#include "ext/binding.hpp"
#include "ext/values.hpp"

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

// The layout of a UnitaryDemand instance.
using DemandInstance = Instance<DemandRecord>;

// `o` as a UnitaryDemand (exactly: the class cannot be subclassed), or false
// with the binding layer's TypeError naming both types (wrap in arg()).
// The caller reads out->record and takes a SharedHold on out->borrow while
// it does.
bool to_demand(PyObject* o, DemandInstance*& out) noexcept;

}  // namespace vaskel::ext
