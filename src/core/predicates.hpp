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
// resolved to the bundle's AttrKey: a 32-byte record whose dates and custom
// values live in a TestOperands store, so that walking many predicates (or
// matrix conditions, which are compiled the same way) touches little memory.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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

// The dates and custom values of compiled predicates and matrix conditions.
// A compiled test names its operands by the index of the first one.
template <VaskelTypes T>
struct TestOperands {
  std::vector<typename T::DateTime> dates;
  std::vector<typename T::CustomValue> values;
  std::vector<double> numbers;             // of matrix quantity conditions
  std::vector<typename T::AttrKey> keys;   // of matrix attribute conditions, each once

  std::uint32_t next_date() const { return index(dates.size()); }
  std::uint32_t next_value() const { return index(values.size()); }
  std::uint32_t next_number() const { return index(numbers.size()); }
  // Programs test few attributes: a short linear search finds a key's slot
  // (a key may get a second slot; that is harmless).
  std::uint32_t key_slot(const typename T::AttrKey& key) {
    if constexpr (std::equality_comparable<typename T::AttrKey>) {
      for (std::size_t i = keys.size(), n = 0; i-- > 0 && n < 64; ++n)
        if (keys[i] == key) return static_cast<std::uint32_t>(i);
    }
    keys.push_back(key);
    return index(keys.size() - 1);
  }

 private:
  static std::uint32_t index(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("pricing program too large");
    return static_cast<std::uint32_t>(n);
  }
};

// The range rule: lower <= x and x < upper, each only when the bound is there.
template <class V>
[[gnu::always_inline]] inline bool in_range(const V* lower, const V* upper, const V& x) {
  if (lower != nullptr && !(*lower <= x)) return false;
  if (upper != nullptr && !(x < *upper)) return false;
  return true;
}

// The compiled form. The bounds of Validity and Execution are dates, those
// of AttributeInRange values, the lower one (when present) at `operand` and
// the upper one after it; MatchesAttributes has its value at `operand`.
template <VaskelTypes T>
struct CompiledPredicate {
  enum class Kind : std::uint8_t { Validity, Execution, Quantity, AttributeInRange, MatchesAttributes, Otherwise };

  Kind kind = Kind::Otherwise;
  bool has_lower = false;
  bool has_upper = false;
  std::uint32_t operand = 0;
  std::optional<typename T::AttrKey> key;  // the attribute kinds
  double lower = 0.0, upper = 0.0;         // Quantity

  template <class V>
  const V* lower_in(const std::vector<V>& operands) const {
    return has_lower ? &operands[operand] : nullptr;
  }
  template <class V>
  const V* upper_in(const std::vector<V>& operands) const {
    return has_upper ? &operands[operand + (has_lower ? 1 : 0)] : nullptr;
  }
};

template <VaskelTypes T>
CompiledPredicate<T> compile_predicate(const Predicate<T>& p, TestOperands<T>& operands) {
  using C = CompiledPredicate<T>;
  using K = typename C::Kind;
  C c;
  const auto bounds = [&c](auto& store, const auto& lower, const auto& upper, std::uint32_t next) {
    c.operand = next;
    c.has_lower = lower.has_value();
    c.has_upper = upper.has_value();
    if (lower) store.push_back(*lower);
    if (upper) store.push_back(*upper);
  };
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, predicate_kind::Validity<T>> ||
                      std::is_same_v<A, predicate_kind::Execution<T>>) {
          c.kind = std::is_same_v<A, predicate_kind::Validity<T>> ? K::Validity : K::Execution;
          bounds(operands.dates, a.lower, a.upper, operands.next_date());
        } else if constexpr (std::is_same_v<A, predicate_kind::Quantity>) {
          c.kind = K::Quantity;
          c.has_lower = a.lower.has_value();
          c.has_upper = a.upper.has_value();
          c.lower = a.lower.value_or(0.0);
          c.upper = a.upper.value_or(0.0);
        } else if constexpr (std::is_same_v<A, predicate_kind::AttributeInRange<T>>) {
          c.kind = K::AttributeInRange;
          c.key = T::attr_key(a.name);
          bounds(operands.values, a.lower, a.upper, operands.next_value());
        } else if constexpr (std::is_same_v<A, predicate_kind::MatchesAttributes<T>>) {
          c.kind = K::MatchesAttributes;
          c.key = T::attr_key(a.name);
          c.operand = operands.next_value();
          operands.values.push_back(a.value);
        } else {
          c.kind = K::Otherwise;
        }
      },
      p.alt);
  return c;
}

// Inlined: branching runs it for branch after branch, and the call and the
// dispatch cost as much as most tests.
template <VaskelTypes T, class D>
  requires PriceDemand<D, T>
[[gnu::always_inline]] inline bool execute_predicate(const CompiledPredicate<T>& p, const TestOperands<T>& operands,
                                                     const D& demand, AttributeLookup<T, D>& attr) {
  using K = typename CompiledPredicate<T>::Kind;
  switch (p.kind) {
    case K::Validity: {
      const typename T::DateTime& x = demand.date();
      return in_range(p.lower_in(operands.dates), p.upper_in(operands.dates), x);
    }
    case K::Execution: {
      const typename T::DateTime& x = demand.start_date();
      return in_range(p.lower_in(operands.dates), p.upper_in(operands.dates), x);
    }
    case K::Quantity: {
      const auto x = static_cast<double>(demand.quantity());
      return in_range(p.has_lower ? &p.lower : nullptr, p.has_upper ? &p.upper : nullptr, x);
    }
    case K::AttributeInRange: {
      const typename T::CustomValue* v = attr(*p.key);
      return v != nullptr && in_range(p.lower_in(operands.values), p.upper_in(operands.values), *v);
    }
    case K::MatchesAttributes: {
      const typename T::CustomValue* v = attr(*p.key);
      return v != nullptr && *v == operands.values[p.operand];
    }
    case K::Otherwise:
      return true;
  }
  return false;
}

// Convenience for callers holding the descriptive form (compiles it on every
// call; the VM never uses it).
template <VaskelTypes T, class D>
  requires PriceDemand<D, T>
bool execute_predicate(const Predicate<T>& p, const D& demand) {
  TestOperands<T> operands;
  const CompiledPredicate<T> c = compile_predicate(p, operands);
  AttributeLookup<T, D> attr(demand);
  return execute_predicate(c, operands, demand, attr);
}

}  // namespace vaskel
