// The attributes of a span of demands under one key, side by side.
//
// A caller that holds its demands' attributes by column (a table decoded
// column by column) hands them to the span evaluator as they are, which then
// does not look each one up in its demand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vaskel::detail {

template <class T>
struct SpanColumn {
  typename T::AttrKey key;
  // value[r]: what demand r's attr(key) answers (null where it lacks one).
  const typename T::CustomValue* const* value;
  // When not null, every value[r] that is not null points into
  // entries[0, n_entries) (a table's dictionary): a value is then known by
  // its entry.
  const typename T::CustomValue* entries = nullptr;
  std::size_t n_entries = 0;
  // When not null, the values' number views, already converted (a column
  // of numbers): number[r] where has_number[r] is not 0.
  const double* number = nullptr;
  const std::uint8_t* has_number = nullptr;
};

// The dates, start dates and quantities of a span of demands side by side,
// from a caller that holds them so (a table): what is null is read from
// the demands.
template <class T>
struct SpanFields {
  const typename T::DateTime* dates = nullptr;
  const typename T::DateTime* starts = nullptr;
  const double* quantities = nullptr;
};

}  // namespace vaskel::detail
