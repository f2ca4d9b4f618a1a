// Static checks of a matrix: rows that can never be chosen.
//
// Two findings, each true of every demand (the checks claim nothing they
// cannot prove, so a row they miss may still be dead):
//  - never-matches: the row's conditions cannot all hold: an empty or
//    inverted range (by the order the condition uses), a NaN bound where
//    the comparison is undecidable, a quantity "is" NaN or infinite, or
//    conditions on one field that exclude each other (two different dates,
//    two quantities further apart than the tolerance, ranges that do not
//    meet, two attribute values that cannot both equal one value: a NaN
//    number equals every number, so two numbers never conflict);
//  - shadowed: a single earlier row holds for every demand this row holds
//    for: each of its conditions is implied by one of this row's (equal
//    values, ranges containing this row's range or value).
//
// Shadowing candidates are found as the index finds rows: an earlier row
// can only shadow this one if the fields it tests for equality are among
// this row's, with the same values; so only rows hashed under a subset of
// this row's equality fields are compared, at most kMaxCandidates of them
// under each subset (the earliest).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/matrix_index.hpp"
#include "core/matrix_table.hpp"

namespace vaskel {

struct MatrixFinding {
  enum class Kind : std::uint8_t { NeverMatches, Shadowed };
  Kind kind;
  std::size_t row;
  std::optional<std::size_t> by;  // the shadowing row
  std::string reason;
};

template <VaskelTypes T>
  requires IndexableTypes<T>
class MatrixChecker {
 public:
  using Table = MatrixTable<T>;
  using Condition = typename Table::Condition;
  using CustomValue = typename T::CustomValue;
  using DateTime = typename T::DateTime;
  using K = ConditionKind;

  explicit MatrixChecker(const Table& t) : t_(t) {}

  std::vector<MatrixFinding> run() {
    std::vector<MatrixFinding> out;
    const std::size_t n = t_.size();
    std::vector<bool> live(n, true);
    for (std::size_t r = 0; r < n; ++r) {
      if (std::optional<std::string> why = never_matches(r)) {
        live[r] = false;
        out.push_back({MatrixFinding::Kind::NeverMatches, r, std::nullopt, std::move(*why)});
      }
    }
    // Live rows by (subset of equality fields, their values).
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_key;
    std::vector<Eq> eqs;
    for (std::size_t r = 0; r < n; ++r) {
      if (!live[r]) continue;
      equalities(r, eqs);
      std::optional<std::size_t> by;
      if (eqs.size() <= kMaxSubsetFields) {
        for (std::uint32_t mask = 0; mask < (1u << eqs.size()); ++mask) {
          const auto it = by_key.find(subset_hash(eqs, mask));
          if (it == by_key.end()) continue;
          std::size_t tried = 0;
          for (std::uint32_t i : it->second) {
            if ((by && i >= *by) || ++tried > kMaxCandidates) break;
            if (implies(r, i)) by = i;
          }
        }
      }
      if (by) {
        out.push_back({MatrixFinding::Kind::Shadowed, r, by, shadow_reason(*by)});
      }
      // Its own key: all of its equality fields. A shadowed row is still
      // listed, as it may shadow later rows too (implication is transitive).
      by_key[subset_hash(eqs, (1u << eqs.size()) - 1)].push_back(static_cast<std::uint32_t>(r));
    }
    std::stable_sort(out.begin(), out.end(), [](const MatrixFinding& a, const MatrixFinding& b) { return a.row < b.row; });
    return out;
  }

 private:
  // Bounds on the work per row (a row beyond them is simply not reported):
  // the subsets of its equality fields, and the earlier rows compared under each.
  static constexpr std::size_t kMaxSubsetFields = 6;
  static constexpr std::size_t kMaxCandidates = 64;

  // One equality field of a row: its identity and the hash of its value.
  struct Eq {
    std::uint64_t field;
    std::uint64_t value;
  };

  static bool is_nan_number(const CustomValue& v) {
    const std::optional<double> x = to_f64(v);
    return x && std::isnan(*x);
  }

  // The row's equality fields (the first condition of each), sorted; a NaN
  // attribute value is no key (it equals every number).
  void equalities(std::size_t r, std::vector<Eq>& eqs) const {
    eqs.clear();
    for (const Condition& c : t_.conditions(r)) {
      std::uint64_t field = 0, value = 0;
      switch (c.kind) {
        case K::DemandDateIs:
          field = 1;
          value = matrix_index_detail::date_hash(t_.date(c.operand));
          break;
        case K::ExecutionDateIs:
          field = 2;
          value = matrix_index_detail::date_hash(t_.date(c.operand));
          break;
        case K::QuantityIs:
          field = 3;
          value = matrix_index_detail::number_hash(t_.number(c.operand));
          break;
        case K::AttributeIs: {
          const std::optional<std::uint64_t> h = matrix_index_detail::value_hash(t_.value(c.operand));
          if (!h) continue;
          field = (std::uint64_t{c.name} + 1) << 8;
          value = *h;
          break;
        }
        default:
          continue;
      }
      if (std::none_of(eqs.begin(), eqs.end(), [&](const Eq& e) { return e.field == field; }))
        eqs.push_back({field, value});
    }
    std::sort(eqs.begin(), eqs.end(), [](const Eq& a, const Eq& b) { return a.field < b.field; });
  }

  static std::uint64_t subset_hash(const std::vector<Eq>& eqs, std::uint32_t mask) {
    std::uint64_t h = 0x51ed270b27d5f1a3ULL;
    for (std::size_t i = 0; i < eqs.size(); ++i)
      if (mask & (1u << i)) h = matrix_index_detail::combine(matrix_index_detail::combine(h, eqs[i].field), eqs[i].value);
    return h;
  }

  // --- never-matches ----------------------------------------------------

  static const char* kind_name(K k) {
    switch (k) {
      case K::DemandDateInRange: return "demand date in range";
      case K::DemandDateIs: return "demand date is";
      case K::ExecutionDateInRange: return "start date in range";
      case K::ExecutionDateIs: return "start date is";
      case K::QuantityInRange: return "quantity in range";
      case K::QuantityIs: return "quantity is";
      case K::AttributeInRange: return "attribute in range";
      case K::AttributeIs: return "attribute is";
    }
    return "";
  }
  std::string describe(std::size_t index, const Condition& c) const {
    std::string s = "condition " + std::to_string(index) + " (" + kind_name(c.kind);
    if (c.kind == K::AttributeInRange || c.kind == K::AttributeIs) s += " on '" + t_.name(c.name) + "'";
    return s + ")";
  }

  std::optional<std::string> never_matches(std::size_t r) const {
    const auto conds = t_.conditions(r);
    // Conditions alone.
    for (std::size_t i = 0; i < conds.size(); ++i) {
      const Condition& c = conds[i];
      const std::uint32_t o = c.operand;
      switch (c.kind) {
        case K::DemandDateInRange:
        case K::ExecutionDateInRange:
          if (!(t_.date(o) < t_.date(o + 1))) return describe(i, c) + " is empty: its start is not before its end";
          break;
        case K::QuantityInRange: {
          const double lo = t_.number(o), hi = t_.number(o + 1);
          if (std::isnan(lo) || std::isnan(hi)) return describe(i, c) + " has a NaN bound, which no quantity compares with";
          if (!(lo < hi)) return describe(i, c) + " is empty: its minimum is not below its maximum";
          break;
        }
        case K::QuantityIs:
          if (!std::isfinite(t_.number(o)))
            return describe(i, c) + " is NaN or infinite, which no quantity is within 1e-9 of";
          break;
        case K::AttributeInRange: {
          const CustomValue &lo = t_.value(o), &hi = t_.value(o + 1);
          const std::optional<double> hi_number = to_f64(hi);
          if (hi_number && std::isnan(*hi_number)) return describe(i, c) + " has a NaN upper bound, which no value is below";
          if (hi_number && *hi_number == -INFINITY) return describe(i, c) + " has the upper bound -inf, which no value is below";
          if (!is_nan_number(lo) && !(lo < hi))
            return describe(i, c) + " is empty: its lower bound is not below its upper bound (values order by kind first)";
          break;
        }
        default:
          break;
      }
    }
    // Pairs of conditions on one field.
    for (std::size_t j = 0; j < conds.size(); ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        if (excludes(conds[i], conds[j])) return describe(i, conds[i]) + " and " + describe(j, conds[j]) + " exclude each other";
      }
    }
    // All the ranges on a date or the quantity together.
    if (auto why = ranges_do_not_meet(r, K::DemandDateInRange)) return why;
    if (auto why = ranges_do_not_meet(r, K::ExecutionDateInRange)) return why;
    if (auto why = ranges_do_not_meet(r, K::QuantityInRange)) return why;
    return std::nullopt;
  }

  static bool same_field(const Condition& a, const Condition& b) {
    const auto field = [](K k) {
      switch (k) {
        case K::DemandDateInRange:
        case K::DemandDateIs: return 0;
        case K::ExecutionDateInRange:
        case K::ExecutionDateIs: return 1;
        case K::QuantityInRange:
        case K::QuantityIs: return 2;
        default: return 3;
      }
    };
    if (field(a.kind) != field(b.kind)) return false;
    return field(a.kind) != 3 || a.name == b.name;
  }

  // No demand meets both (each condition alone being satisfiable).
  bool excludes(const Condition& a, const Condition& b) const {
    if (!same_field(a, b)) return false;
    const bool a_is = a.kind == K::DemandDateIs || a.kind == K::ExecutionDateIs || a.kind == K::QuantityIs || a.kind == K::AttributeIs;
    const bool b_is = b.kind == K::DemandDateIs || b.kind == K::ExecutionDateIs || b.kind == K::QuantityIs || b.kind == K::AttributeIs;
    if (!a_is && !b_is) return false;  // ranges: all of them together, below
    if (!a_is) return excludes(b, a);  // the equality first
    switch (a.kind) {
      case K::DemandDateIs:
      case K::ExecutionDateIs: {
        const DateTime& d = t_.date(a.operand);
        if (b_is) return !(d == t_.date(b.operand));
        return !(t_.date(b.operand) <= d && d < t_.date(b.operand + 1));
      }
      case K::QuantityIs: {
        // x is within 1e-9 of q: (q - 2e-9, q + 2e-9) leaves room for rounding.
        const double q = t_.number(a.operand);
        if (b_is) return std::fabs(q - t_.number(b.operand)) > 4e-9;
        return q + 4e-9 < t_.number(b.operand) || q - 4e-9 >= t_.number(b.operand + 1);
      }
      case K::AttributeIs: {
        const CustomValue& v = t_.value(a.operand);
        if (b_is) {
          const CustomValue& w = t_.value(b.operand);
          // Two numbers never conflict: a NaN demand value equals both.
          if (to_f64(v) && to_f64(w)) return false;
          return !(v == w);
        }
        // The demand's value equals v: v itself, or a NaN when v is a number.
        if (to_f64(v)) return false;
        const CustomValue &lo = t_.value(b.operand), &hi = t_.value(b.operand + 1);
        if (is_nan_number(lo) || is_nan_number(hi)) return false;
        return !(lo <= v && v < hi);
      }
      default:
        return false;
    }
  }

  std::optional<std::string> ranges_do_not_meet(std::size_t r, K kind) const {
    const auto conds = t_.conditions(r);
    std::optional<std::size_t> lo_at, hi_at;
    for (std::size_t i = 0; i < conds.size(); ++i) {
      if (conds[i].kind != kind) continue;
      const std::uint32_t o = conds[i].operand;
      if (kind == K::QuantityInRange) {
        if (!lo_at || t_.number(conds[*lo_at].operand) < t_.number(o)) lo_at = i;
        if (!hi_at || t_.number(o + 1) < t_.number(conds[*hi_at].operand + 1)) hi_at = i;
      } else {
        if (!lo_at || t_.date(conds[*lo_at].operand) < t_.date(o)) lo_at = i;
        if (!hi_at || t_.date(o + 1) < t_.date(conds[*hi_at].operand + 1)) hi_at = i;
      }
    }
    if (!lo_at || *lo_at == *hi_at) return std::nullopt;
    const std::uint32_t lo = conds[*lo_at].operand, hi = conds[*hi_at].operand + 1;
    const bool meet = kind == K::QuantityInRange ? t_.number(lo) < t_.number(hi) : t_.date(lo) < t_.date(hi);
    if (meet) return std::nullopt;
    return describe(*lo_at, conds[*lo_at]) + " and " + describe(*hi_at, conds[*hi_at]) + " do not overlap";
  }

  // --- shadowing --------------------------------------------------------

  // Every demand that meets row r meets row i.
  bool implies(std::size_t r, std::size_t i) const {
    const auto mine = t_.conditions(r);
    for (const Condition& c : t_.conditions(i)) {
      if (std::none_of(mine.begin(), mine.end(), [&](const Condition& m) { return implied_by(c, m); })) return false;
    }
    return true;
  }

  // Condition c holds whenever m does (m alone being satisfiable).
  bool implied_by(const Condition& c, const Condition& m) const {
    if (!same_field(c, m)) return false;
    const std::uint32_t co = c.operand, mo = m.operand;
    switch (c.kind) {
      case K::DemandDateIs:
      case K::ExecutionDateIs:
        return m.kind == c.kind && t_.date(co) == t_.date(mo);
      case K::DemandDateInRange:
      case K::ExecutionDateInRange: {
        const DateTime &lo = t_.date(co), &hi = t_.date(co + 1);
        if (m.kind == c.kind) return lo <= t_.date(mo) && t_.date(mo + 1) <= hi;
        const DateTime& d = t_.date(mo);  // m is the equality on that date
        return lo <= d && d < hi;
      }
      case K::QuantityIs:
        return m.kind == K::QuantityIs && t_.number(co) == t_.number(mo);
      case K::QuantityInRange: {
        const double lo = t_.number(co), hi = t_.number(co + 1);
        if (m.kind == K::QuantityInRange) return lo <= t_.number(mo) && t_.number(mo + 1) <= hi;
        const double q = t_.number(mo);
        return lo <= q - 4e-9 && q + 4e-9 < hi;
      }
      case K::AttributeIs: {
        if (m.kind != K::AttributeIs) return false;
        const CustomValue &v = t_.value(co), &w = t_.value(mo);
        // A NaN requirement holds for any number; otherwise the demand's
        // value equals w (or is a NaN, when w is a number): w must be v.
        if (is_nan_number(v)) return to_f64(w).has_value();
        if (is_nan_number(w)) return false;
        return v == w;
      }
      case K::AttributeInRange: {
        const CustomValue &lo = t_.value(co), &hi = t_.value(co + 1);
        if (is_nan_number(lo) || is_nan_number(hi)) return false;
        if (m.kind == K::AttributeInRange) {
          const CustomValue &mlo = t_.value(mo), &mhi = t_.value(mo + 1);
          if (is_nan_number(mlo) || is_nan_number(mhi)) return false;
          return lo <= mlo && mhi <= hi;
        }
        const CustomValue& w = t_.value(mo);
        if (is_nan_number(w)) return false;
        if (!(lo <= w && w < hi)) return false;
        // A number w lets a NaN through too: it must be in the range as well.
        if (to_f64(w)) return to_f64(lo).has_value() && !to_f64(hi).has_value();
        return true;
      }
    }
    return false;
  }

  std::string shadow_reason(std::size_t i) const {
    const auto conds = t_.conditions(i);
    if (conds.empty()) return "row " + std::to_string(i) + " has no conditions, so it holds for every demand";
    std::string s = "each condition of row " + std::to_string(i) + " (";
    for (std::size_t k = 0; k < conds.size(); ++k) {
      if (k) s += ", ";
      s += kind_name(conds[k].kind);
      if (conds[k].kind == K::AttributeInRange || conds[k].kind == K::AttributeIs) s += " on '" + t_.name(conds[k].name) + "'";
    }
    return s + ") holds whenever this row's conditions hold";
  }

  const Table& t_;
};

template <VaskelTypes T>
  requires IndexableTypes<T>
std::vector<MatrixFinding> check_matrix(const MatrixTable<T>& table) {
  return MatrixChecker<T>(table).run();
}

}  // namespace vaskel
