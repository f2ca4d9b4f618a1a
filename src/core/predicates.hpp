// Predicates: the yes/no tests on a demand that choose a branch of a
// branching procedure.
//
// Ranges include their lower bound and exclude their upper bound; an absent
// bound does not constrain. A comparison that cannot be decided (a NaN
// quantity, custom values the bundle cannot order) answers false. A predicate
// on an attribute the demand lacks is false, even with both bounds absent.
//
// Predicate<T> is the descriptive form the caller builds. The VM keeps the
// compiled form, CompiledPredicate<T>, in which attribute names are already
// resolved to the bundle's AttrKey.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>

#include "core/demand.hpp"
#include "core/types.hpp"

namespace vaskel {

namespace predicate_kind {

template <VaskelTypes T>
struct Validity {
  std::optional<typename T::DateTime> lower, upper;
};
template <VaskelTypes T>
struct Execution {
  std::optional<typename T::DateTime> lower, upper;
};
struct Quantity {
  std::optional<double> lower, upper;
};
template <VaskelTypes T>
struct AttributeInRange {
  std::string name;
  std::optional<typename T::CustomValue> lower, upper;
};
template <VaskelTypes T>
struct MatchesAttributes {
  std::string name;
  typename T::CustomValue value;
};
struct Otherwise {};

}  // namespace predicate_kind

template <VaskelTypes T>
struct Predicate {
  using DateTime = typename T::DateTime;
  using CustomValue = typename T::CustomValue;
  using Alternative =
      std::variant<predicate_kind::Validity<T>, predicate_kind::Execution<T>, predicate_kind::Quantity,
                   predicate_kind::AttributeInRange<T>, predicate_kind::MatchesAttributes<T>,
                   predicate_kind::Otherwise>;

  Alternative alt;

  // Factories, one per alternative; each is a plain function, so
  // &Predicate<T>::Validity can be kept as a function value.
  static Predicate Validity(std::optional<DateTime> lower, std::optional<DateTime> upper) {
    return {predicate_kind::Validity<T>{std::move(lower), std::move(upper)}};
  }
  static Predicate Execution(std::optional<DateTime> lower, std::optional<DateTime> upper) {
    return {predicate_kind::Execution<T>{std::move(lower), std::move(upper)}};
  }
  static Predicate Quantity(std::optional<double> lower, std::optional<double> upper) {
    return {predicate_kind::Quantity{lower, upper}};
  }
  static Predicate AttributeInRange(std::string name, std::optional<CustomValue> lower,
                                    std::optional<CustomValue> upper) {
    return {predicate_kind::AttributeInRange<T>{std::move(name), std::move(lower), std::move(upper)}};
  }
  static Predicate MatchesAttributes(std::string name, CustomValue value) {
    return {predicate_kind::MatchesAttributes<T>{std::move(name), std::move(value)}};
  }
  static Predicate Otherwise() { return {predicate_kind::Otherwise{}}; }
};

// A demand's attributes by key, remembering the last one asked for. A demand
// never changes, so the answer for a key is the same every time; the tests of
// one branching procedure or of one matrix mostly ask for the same attribute
// one after the other (a matrix row after row on the room type, say).
template <VaskelTypes T, class D>
  requires PriceDemand<D, T>
class AttributeLookup {
 public:
  explicit AttributeLookup(const D& demand) noexcept : demand_(demand) {}

  const typename T::CustomValue* operator()(const typename T::AttrKey& key) {
    if constexpr (kRemembers) {
      if (known_ && key == key_) return value_;
      key_ = key;
      value_ = demand_.attr(key);
      known_ = true;
      return value_;
    } else {
      return demand_.attr(key);
    }
  }

 private:
  using Key = typename T::AttrKey;
  static constexpr bool kRemembers = std::equality_comparable<Key> && std::is_trivially_copyable_v<Key> &&
                                     std::is_default_constructible_v<Key>;
  struct Nothing {};

  const D& demand_;
  [[no_unique_address]] std::conditional_t<kRemembers, Key, Nothing> key_{};
  const typename T::CustomValue* value_ = nullptr;
  bool known_ = false;
};

// The range rule: lower <= x and x < upper, each only when the bound is there.
template <class V>
bool in_range(const std::optional<V>& lower, const std::optional<V>& upper, const V& x) {
  if (lower && !(*lower <= x)) return false;
  if (upper && !(x < *upper)) return false;
  return true;
}

// The form a VM keeps: attribute names resolved once, when the procedure is
// added. Flat, with only the fields of its kind set.
template <VaskelTypes T>
struct CompiledPredicate {
  enum class Kind : std::uint8_t { Validity, Execution, Quantity, AttributeInRange, MatchesAttributes, Otherwise };

  Kind kind = Kind::Otherwise;
  std::optional<typename T::DateTime> date_lower, date_upper;  // Validity, Execution
  std::optional<double> quantity_lower, quantity_upper;        // Quantity
  std::optional<typename T::AttrKey> key;                      // the attribute kinds
  std::optional<typename T::CustomValue> lower, upper;         // AttributeInRange; MatchesAttributes: lower
};

template <VaskelTypes T>
CompiledPredicate<T> compile_predicate(const Predicate<T>& p) {
  using C = CompiledPredicate<T>;
  using K = typename C::Kind;
  C c;
  std::visit(
      [&c](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, predicate_kind::Validity<T>> ||
                      std::is_same_v<A, predicate_kind::Execution<T>>) {
          c.kind = std::is_same_v<A, predicate_kind::Validity<T>> ? K::Validity : K::Execution;
          c.date_lower = a.lower;
          c.date_upper = a.upper;
        } else if constexpr (std::is_same_v<A, predicate_kind::Quantity>) {
          c.kind = K::Quantity;
          c.quantity_lower = a.lower;
          c.quantity_upper = a.upper;
        } else if constexpr (std::is_same_v<A, predicate_kind::AttributeInRange<T>>) {
          c.kind = K::AttributeInRange;
          c.key = T::attr_key(a.name);
          c.lower = a.lower;
          c.upper = a.upper;
        } else if constexpr (std::is_same_v<A, predicate_kind::MatchesAttributes<T>>) {
          c.kind = K::MatchesAttributes;
          c.key = T::attr_key(a.name);
          c.lower = a.value;
        } else {
          c.kind = K::Otherwise;
        }
      },
      p.alt);
  return c;
}

template <VaskelTypes T, class D>
  requires PriceDemand<D, T>
bool execute_predicate(const CompiledPredicate<T>& p, const D& demand, AttributeLookup<T, D>& attr) {
  using K = typename CompiledPredicate<T>::Kind;
  switch (p.kind) {
    case K::Validity: {
      const typename T::DateTime& x = demand.date();
      return in_range(p.date_lower, p.date_upper, x);
    }
    case K::Execution: {
      const typename T::DateTime& x = demand.start_date();
      return in_range(p.date_lower, p.date_upper, x);
    }
    case K::Quantity:
      return in_range(p.quantity_lower, p.quantity_upper, static_cast<double>(demand.quantity()));
    case K::AttributeInRange: {
      const typename T::CustomValue* v = attr(*p.key);
      return v != nullptr && in_range(p.lower, p.upper, *v);
    }
    case K::MatchesAttributes: {
      const typename T::CustomValue* v = attr(*p.key);
      return v != nullptr && *v == *p.lower;
    }
    case K::Otherwise:
      return true;
  }
  return false;
}

template <VaskelTypes T, class D>
  requires PriceDemand<D, T>
bool execute_predicate(const CompiledPredicate<T>& p, const D& demand) {
  AttributeLookup<T, D> attr(demand);
  return execute_predicate(p, demand, attr);
}

// Convenience for callers holding the descriptive form (resolves the name on
// every call; the VM never uses it).
template <VaskelTypes T, class D>
  requires PriceDemand<D, T>
bool execute_predicate(const Predicate<T>& p, const D& demand) {
  return execute_predicate(compile_predicate(p), demand);
}

}  // namespace vaskel
