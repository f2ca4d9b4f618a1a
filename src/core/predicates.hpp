// Predicates: the yes/no tests on a demand that choose a branch of a
// branching procedure.
//
// Ranges include their lower bound and exclude their upper bound; an absent
// bound does not constrain. A comparison that cannot be decided (a NaN
// quantity, custom values the bundle cannot order) answers false. A predicate
// on an attribute the demand lacks is false, even with both bounds absent.
//
// Predicate<T> is the descriptive form the caller builds. The VM compiles it,
// as it does matrix conditions, into a CompiledTest (core/compiled_test.hpp).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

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

}  // namespace vaskel
