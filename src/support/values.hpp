// The values that Python hands to the engine: zone-less date-times, durations,
// typed attribute values, and the types bundle that instantiates the engine
// for Python. No Python in here: the conversions live in ext/types.
//
// Every type is an immutable value, safe to read from several threads at once.
// Comparisons are total: they answer Less, Equal or Greater, never
// "unordered", even for NaN (which equals every number).
#pragma once

#include <bit>
#include <compare>
#include <functional>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/bytes.hpp"
#include "core/totalize.hpp"

namespace vaskel::ext {

// ---------------------------------------------------------------------------
// BareDateTime: a proleptic Gregorian date and time of day, no zone, no fold.
//
// Held as one count of microseconds since 1970-01-01 00:00, so comparing two
// is one integer compare and the default value is the epoch. Years 1 to 9999
// (all Python can hand in) are about 2^58 microseconds away, well inside i64.

struct DateTimeFields {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;  // 0..999999
  friend bool operator==(const DateTimeFields&, const DateTimeFields&) = default;
};

namespace detail {

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar. Works in
// 400-year eras that start on March 1st, so the leap day ends its year.
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                        // 0..399
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;                 // March is 0
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;           // 0..365
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // 0..146096
  return era * 146'097 + doe - 719'468;
}

// The inverse of days_from_civil.
constexpr void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Floor division and its remainder, for instants before the epoch.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace detail

struct BareDateTime {
  std::int64_t value = 0;  // microseconds since 1970-01-01 00:00:00

  // The fields must form a valid date-time (Python has checked them).
  static constexpr BareDateTime from_fields(const DateTimeFields& f) {
    const std::int64_t days = detail::days_from_civil(f.year, f.month, f.day);
    const std::int64_t secs = (static_cast<std::int64_t>(f.hour) * 60 + f.minute) * 60 + f.second;
    return BareDateTime{days * detail::kMicrosPerDay + secs * detail::kMicrosPerSecond +
                        f.microsecond};
  }

  constexpr DateTimeFields fields() const {
    const std::int64_t days = detail::floor_div(value, detail::kMicrosPerDay);
    std::int64_t rest = value - days * detail::kMicrosPerDay;  // 0..kMicrosPerDay-1
    DateTimeFields f;
    detail::civil_from_days(days, f.year, f.month, f.day);
    f.microsecond = static_cast<int>(rest % detail::kMicrosPerSecond);
    rest /= detail::kMicrosPerSecond;
    f.second = static_cast<int>(rest % 60);
    rest /= 60;
    f.minute = static_cast<int>(rest % 60);
    f.hour = static_cast<int>(rest / 60);
    return f;
  }

  friend constexpr bool operator==(BareDateTime, BareDateTime) = default;
  friend constexpr std::strong_ordering operator<=>(BareDateTime, BareDateTime) = default;
};

// ---------------------------------------------------------------------------
// BareTimeDelta: a signed length of time as whole seconds and nanoseconds.
// Invariant: |nanos| < 10^9 and nanos never has the sign opposite to seconds,
// so each length has one representation and (seconds, nanos) compares in
// lexicographic order as the length does.

struct BareTimeDelta {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;

  // Any split of a length into seconds and nanoseconds; normalised here.
  // The caller keeps seconds + nanos / 10^9 inside i64.
  static constexpr BareTimeDelta make(std::int64_t secs, std::int64_t ns) {
    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    secs += ns / kNanosPerSecond;
    ns %= kNanosPerSecond;
    if (secs > 0 && ns < 0) {
      secs -= 1;
      ns += kNanosPerSecond;
    } else if (secs < 0 && ns > 0) {
      secs += 1;
      ns -= kNanosPerSecond;
    }
    return BareTimeDelta{secs, static_cast<std::int32_t>(ns)};
  }

  friend constexpr bool operator==(BareTimeDelta, BareTimeDelta) = default;
  friend constexpr std::strong_ordering operator<=>(BareTimeDelta, BareTimeDelta) = default;
};

// ---------------------------------------------------------------------------
// ExternalObject: a reference into an outside application's namespace.

struct ExternalObject {
  std::string name;
  std::uint64_t id = 0;

  friend bool operator==(const ExternalObject&, const ExternalObject&) = default;
  // Name byte-wise (std::string compares as unsigned char), then id.
  friend std::strong_ordering operator<=>(const ExternalObject&, const ExternalObject&) = default;
};

// ---------------------------------------------------------------------------
// TypedValue: a demand attribute, or the operand of an attribute test.

class TypedValue {
 public:
  // The order of the alternatives is the order between kinds.
  enum class Kind : std::uint8_t { Number, Str, Duration, DateTime, Reference };
  using Storage = std::variant<Totalized, std::string, BareTimeDelta, BareDateTime, ExternalObject>;

  TypedValue() = default;  // the Number 0.0
  static TypedValue number(double x) { return TypedValue(Storage(std::in_place_index<0>, Totalized(x))); }
  static TypedValue str(std::string s) { return TypedValue(Storage(std::in_place_index<1>, std::move(s))); }
  static TypedValue duration(BareTimeDelta d) { return TypedValue(Storage(std::in_place_index<2>, d)); }
  static TypedValue datetime(BareDateTime t) { return TypedValue(Storage(std::in_place_index<3>, t)); }
  static TypedValue reference(ExternalObject r) {
    return TypedValue(Storage(std::in_place_index<4>, std::move(r)));
  }

  // Makes this value the number x, in place when it holds a number.
  void set_number(double x) {
    if (Totalized* held = std::get_if<0>(&v_)) {
      held->item = x;
    } else {
      v_.emplace<0>(x);
    }
  }

  // Makes this value the string `s`, reusing the string it holds if that is
  // a small one: a table's rows are decoded into the same slots span after
  // span, so a code or a name is copied in place, with no temporary to move
  // (a long text gets a buffer of its own, not one a slot kept from before).
  void set_str(std::string_view s) {
    constexpr std::size_t kReused = 64;
    if (std::string* held = std::get_if<1>(&v_); held != nullptr && held->capacity() <= kReused) {
      held->assign(s.data(), s.size());
    } else {
      v_.emplace<1>(s);
    }
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // Each accessor requires the matching kind (std::bad_variant_access otherwise).
  double as_number() const { return std::get<0>(v_).item; }
  const std::string& as_str() const { return std::get<1>(v_); }
  BareTimeDelta as_duration() const { return std::get<2>(v_); }
  BareDateTime as_datetime() const { return std::get<3>(v_); }
  const ExternalObject& as_reference() const { return std::get<4>(v_); }

  friend std::weak_ordering operator<=>(const TypedValue& a, const TypedValue& b) {
    if (a.v_.index() != b.v_.index()) return a.v_.index() <=> b.v_.index();
    switch (a.kind()) {
      case Kind::Number: return std::get<0>(a.v_) <=> std::get<0>(b.v_);
      case Kind::Str: return a.as_str() <=> b.as_str();
      case Kind::Duration: return a.as_duration() <=> b.as_duration();
      case Kind::DateTime: return a.as_datetime() <=> b.as_datetime();
      case Kind::Reference: return a.as_reference() <=> b.as_reference();
    }
    return std::weak_ordering::equivalent;  // unreachable: the switch is exhaustive
  }
  // What <=> calls equivalent, without ordering: attribute tests compare
  // for equality far more often than they order, mostly short strings.
  // Inlined, with < and <=, into the tests of branching and matrices.
  [[gnu::always_inline]] friend bool operator==(const TypedValue& a, const TypedValue& b) {
    const std::size_t kind = a.v_.index();
    if (kind != b.v_.index()) return false;
    if (kind == 1) return same_string(*std::get_if<1>(&a.v_), *std::get_if<1>(&b.v_));
    if (kind == 0) return totalized_eq(std::get_if<0>(&a.v_)->item, std::get_if<0>(&b.v_)->item);
    return equal_other_kinds(a, b);
  }
  // a < b and a <= b as <=> orders them; numbers, the usual bounds of range
  // tests, without going through it (the totalized order: a NaN is
  // equivalent to every number, so it is never less and always <=).
  [[gnu::always_inline]] friend bool operator<(const TypedValue& a, const TypedValue& b) {
    if (a.v_.index() == 0 && b.v_.index() == 0) return std::get_if<0>(&a.v_)->item < std::get_if<0>(&b.v_)->item;
    return (a <=> b) < 0;
  }
  [[gnu::always_inline]] friend bool operator<=(const TypedValue& a, const TypedValue& b) {
    if (a.v_.index() == 0 && b.v_.index() == 0) return !(std::get_if<0>(&a.v_)->item > std::get_if<0>(&b.v_)->item);
    return (a <=> b) <= 0;
  }

 private:
  explicit TypedValue(Storage v) : v_(std::move(v)) {}

  // == for durations, date-times and references (the same kind on both sides).
  static bool equal_other_kinds(const TypedValue& a, const TypedValue& b) {
    switch (a.kind()) {
      case Kind::Duration: return a.as_duration() == b.as_duration();
      case Kind::DateTime: return a.as_datetime() == b.as_datetime();
      case Kind::Reference: {
        const ExternalObject& x = a.as_reference();
        const ExternalObject& y = b.as_reference();
        return x.id == y.id && same_string(x.name, y.name);
      }
      case Kind::Number:
      case Kind::Str:
        break;  // operator== compares these itself
    }
    return false;
  }
  Storage v_;
};

// The number view the engine's attribute look-up uses; empty for any other kind.
inline std::optional<double> to_f64(const TypedValue& v) {
  if (v.kind() == TypedValue::Kind::Number) return v.as_number();
  return std::nullopt;
}

// The hash of a text for the matrix index. Keys are mostly short codes
// (SKUs, room types), hashed on every probe: up to 16 bytes they are read as
// two overlapping words and mixed inline, instead of a call into the library.
inline std::uint64_t text_hash(std::string_view s) noexcept {
  const std::size_t n = s.size();
  if (n > 16) return static_cast<std::uint64_t>(std::hash<std::string_view>{}(s));
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n >= 8) {
    std::memcpy(&a, s.data(), 8);
    std::memcpy(&b, s.data() + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t x;
    std::uint32_t y;
    std::memcpy(&x, s.data(), 4);
    std::memcpy(&y, s.data() + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    a = static_cast<unsigned char>(s[0]) | std::uint64_t{static_cast<unsigned char>(s[n / 2])} << 8 |
        std::uint64_t{static_cast<unsigned char>(s[n - 1])} << 16;
  }
  // The length goes in too: "ab" and "abab" read the same words.
  __extension__ typedef unsigned __int128 Wide;
  const Wide m = static_cast<Wide>(a ^ 0xa0761d6478bd642fULL) * (b ^ 0xe7037ed1a0b428dbULL ^ (std::uint64_t{n} << 56));
  return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

// Hashes for the index of large matrices, consistent with ==. The index
// hashes numbers itself (a NaN equals every number); these serve the other
// kinds, and date-times.
inline std::uint64_t index_hash(BareDateTime t) noexcept { return static_cast<std::uint64_t>(t.value); }
inline std::uint64_t index_hash(const TypedValue& v) noexcept {
  constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15ULL;
  const auto text = [](std::string_view s) { return text_hash(s); };
  switch (v.kind()) {
    case TypedValue::Kind::Number: {
      double x = v.as_number();
      if (x == 0.0 || x != x) x = 0.0;  // -0.0 == 0.0; NaN equals every number (the index never asks)
      return std::bit_cast<std::uint64_t>(x);
    }
    case TypedValue::Kind::Str: return text(v.as_str());
    case TypedValue::Kind::Duration: {
      const BareTimeDelta d = v.as_duration();
      return static_cast<std::uint64_t>(d.seconds) * kOdd + static_cast<std::uint64_t>(d.nanos) + 2;
    }
    case TypedValue::Kind::DateTime: return static_cast<std::uint64_t>(v.as_datetime().value) * kOdd + 3;
    case TypedValue::Kind::Reference: {
      const ExternalObject& r = v.as_reference();
      return text(r.name) * kOdd + r.id;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Attribute names, interned process-wide into small integers when a procedure
// or a demand is built, so that pricing compares integers, never strings.
//
// Names are never freed: a key stays valid, and names a fixed text, for the
// life of the process. The table takes its own lock (a shared one for the
// common case of a name already known), so it does not rely on the
// interpreter lock and may be used from any thread.

using AttrKey = std::uint32_t;

class AttrNames {
 public:
  static AttrKey intern(std::string_view name) {
    Table& t = table();
    {
      std::shared_lock lock(t.mutex);
      if (auto it = t.keys.find(name); it != t.keys.end()) return it->second;
    }
    std::unique_lock lock(t.mutex);
    if (auto it = t.keys.find(name); it != t.keys.end()) return it->second;
    const auto key = static_cast<AttrKey>(t.names.size());
    const std::string& stored = t.names.emplace_back(name);  // deque: never moves
    t.keys.emplace(std::string_view(stored), key);
    return key;
  }

  // The key of a name already interned, without adding it: looking a name up
  // (e.g. a demand's attr() from Python) must not grow the table for ever.
  static std::optional<AttrKey> find(std::string_view name) {
    Table& t = table();
    std::shared_lock lock(t.mutex);
    if (auto it = t.keys.find(name); it != t.keys.end()) return it->second;
    return std::nullopt;
  }

  // The text of a key that intern returned; it stays valid for ever.
  static std::string_view name(AttrKey key) {
    Table& t = table();
    std::shared_lock lock(t.mutex);
    return t.names[key];
  }

 private:
  struct Table {
    std::shared_mutex mutex;
    std::deque<std::string> names;  // indexed by key
    std::unordered_map<std::string_view, AttrKey> keys;
  };
  // Leaked on purpose: worker threads may still look names up while the
  // process exits, after function-local statics would have been destroyed.
  static Table& table() {
    static Table* const t = new Table;
    return *t;
  }
};

// ---------------------------------------------------------------------------
// The types bundle with which the engine is instantiated for Python.

struct VaskelPyTypes {
  using CustomValue = TypedValue;
  using DateTime = BareDateTime;
  using AttrKey = ext::AttrKey;

  static AttrKey attr_key(std::string_view name) { return AttrNames::intern(name); }
  // Formula variables are looked up exactly as written.
  static std::string resolve_variable_name(std::string_view name) { return std::string(name); }
};

}  // namespace vaskel::ext
