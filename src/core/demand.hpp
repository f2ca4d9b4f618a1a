// The demand contracts: what the engine may ask of the thing being priced.
#pragma once

#include <concepts>

#include "core/types.hpp"

namespace vaskel {

// attr(key) answers a pointer to the stored value, or nullptr when the demand
// has no such attribute. The pointer stays valid while the demand lives; the
// engine only reads through it. All operations are safe to call from several
// threads at once.
template <class D, class T>
concept PriceDemand = VaskelTypes<T> && requires(const D& d, const typename T::AttrKey& key) {
  { d.date() } -> std::convertible_to<const typename T::DateTime&>;
  { d.quantity() } -> std::convertible_to<double>;
  { d.start_date() } -> std::convertible_to<const typename T::DateTime&>;
  { d.attr(key) } -> std::same_as<const typename T::CustomValue*>;
};

template <class D, class T>
concept ReplaceablePriceDemand =
    PriceDemand<D, T> &&
    requires(const D& d, const typename T::AttrKey& key, const typename T::CustomValue& v) {
      { d.replace_attr(key, v) } -> std::same_as<D>;
    };

}  // namespace vaskel
