// Doubles with an equality and an order that never fail: a comparison that
// IEEE-754 leaves undecided (a NaN on either side) answers Equal. So a NaN
// equals every number, -0.0 equals 0.0, and everything else compares
// numerically. The relation is not transitive once a NaN is involved
// (1 == NaN == 2, yet 1 < 2); nothing tries to repair that.
#pragma once

#include <compare>

namespace vaskel {

constexpr std::weak_ordering totalized_cmp(double l, double r) noexcept {
  if (l < r) return std::weak_ordering::less;
  if (l > r) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

constexpr bool totalized_eq(double l, double r) noexcept { return !(l < r) && !(l > r); }

struct Totalized {
  double item = 0.0;  // stored unchanged: no normalisation of NaN or -0.0

  constexpr Totalized() noexcept = default;
  constexpr Totalized(double x) noexcept : item(x) {}  // NOLINT: lossless, implicit by design
  constexpr explicit operator double() const noexcept { return item; }

  friend constexpr bool operator==(Totalized a, Totalized b) noexcept { return totalized_eq(a.item, b.item); }
  friend constexpr std::weak_ordering operator<=>(Totalized a, Totalized b) noexcept {
    return totalized_cmp(a.item, b.item);
  }
};

}  // namespace vaskel
