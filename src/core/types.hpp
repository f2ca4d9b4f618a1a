// The types bundle: what the engine needs to know about the values it is
// instantiated with. The engine never holds a value of the bundle itself.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace vaskel {

// A bundle supplies:
//  - CustomValue: an attribute value. Copyable, ==, <, <= (an undecidable
//    comparison answers false), and to_f64(v) -> optional<double>, found by
//    argument-dependent lookup.
//  - DateTime: a demand date. Copyable, ==, <, <=.
//  - AttrKey: how an attribute name is kept once resolved. attr_key(name) is
//    called when a procedure is built (never while pricing), so a bundle may
//    intern names into small integers.
//  - resolve_variable_name(name): the key under which a formula variable is
//    looked up in a frame.
template <class T>
concept VaskelTypes =
    std::copyable<typename T::CustomValue> && std::copyable<typename T::DateTime> &&
    std::copyable<typename T::AttrKey> &&
    requires(const typename T::CustomValue& a, const typename T::CustomValue& b,
             const typename T::DateTime& x, const typename T::DateTime& y, std::string_view name) {
      { a == b } -> std::convertible_to<bool>;
      { a < b } -> std::convertible_to<bool>;
      { a <= b } -> std::convertible_to<bool>;
      { to_f64(a) } -> std::same_as<std::optional<double>>;
      { x == y } -> std::convertible_to<bool>;
      { x < y } -> std::convertible_to<bool>;
      { x <= y } -> std::convertible_to<bool>;
      { T::attr_key(name) } -> std::same_as<typename T::AttrKey>;
      { T::resolve_variable_name(name) } -> std::same_as<std::string>;
    };

}  // namespace vaskel
