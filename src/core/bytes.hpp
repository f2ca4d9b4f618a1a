// Equality of short strings without a call to memcmp.
//
// Attribute values compared while pricing are mostly short words (room
// types, channels, codes). A library memcmp costs a call and a dispatch on
// every comparison; for up to 16 bytes two overlapping loads from each side
// decide it, and different lengths never reach the bytes at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vaskel {

namespace detail {

template <class U>
U load(const char* p) noexcept {
  U v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first and the last sizeof(U) bytes, which overlap or touch for n in
// [sizeof(U), 2 sizeof(U)] and so cover all n bytes.
template <class U>
bool same_ends(const char* a, const char* b, std::size_t n) noexcept {
  return ((load<U>(a) ^ load<U>(b)) | (load<U>(a + n - sizeof(U)) ^ load<U>(b + n - sizeof(U)))) == 0;
}

}  // namespace detail

// The n bytes at a and at b are the same.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return detail::same_ends<std::uint64_t>(a, b, n);
  if (n >= 4) return detail::same_ends<std::uint32_t>(a, b, n);
  if (n == 0) return true;
  // 1 to 3 bytes: the first, the middle and the last cover them.
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

// Sizes first, then bytes.
inline bool same_string(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

}  // namespace vaskel
