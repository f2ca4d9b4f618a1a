// PriceColumn: the answers of Program.execute_table, one float64 per row
// with a validity bitmap (undefined prices are nulls, NaN in their slots).
//
// The buffers belong to a PriceData shared by the Python object and by every
// Arrow array it exports; an exported array keeps them alive after the
// object is gone, and its release callback frees them without Python, on
// whatever thread (or at whatever moment of the interpreter's exit) the
// consumer calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ext/binding.hpp"

namespace vaskel::ext {

struct PriceData {
  std::size_t size = 0;
  std::int64_t null_count = 0;
  double* values = nullptr;           // 64-byte aligned, room for size values
  std::uint8_t* validity = nullptr;   // 64-byte aligned, (size + 7) / 8 bytes, LSB first

  // Buffers for n rows, uninitialised; throws std::bad_alloc.
  explicit PriceData(std::size_t n);
  ~PriceData();
  PriceData(const PriceData&) = delete;
  PriceData& operator=(const PriceData&) = delete;
};

// A new PriceColumn over `data`, or nullptr with an exception set.
PyObject* new_price_column(std::shared_ptr<const PriceData> data) noexcept;

}  // namespace vaskel::ext
