// Compiled tests: the one form in which a VM keeps both the predicates of
// branching procedures and the conditions of matrices, and the one compiler
// front both descriptive forms go through (the matcher is in
// core/kernels.hpp).
//
// A test reads one field of the demand (the demand date, the start date, the
// quantity, an attribute, or none for "otherwise") and checks it against a
// range or for equality:
//  - a range includes its lower bound and excludes its upper bound, each only
//    when present (a predicate may leave either out, a matrix condition has
//    both): `lower <= x` and `x < upper`;
//  - an equality is `x == value`, except on the quantity, which "is" q when
//    |q - x| < 1e-9;
//  - a test on an attribute the demand lacks is false, even an unbounded range.
// A comparison that cannot be decided (a NaN quantity, custom values the
// bundle cannot order) answers false, and a NaN number equals every number, so
// which operand is on which side of each comparison is part of the meaning:
// the matcher keeps the order written above.
//
// The record is 12 bytes; dates, numbers and custom values live in a
// TestOperands store and attribute keys in its list of keys, so that walking
// many tests (branch after branch, row after row) touches little memory.
#pragma once

#include "core/large_array.hpp"

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/demand.hpp"
#include "core/matrix_table.hpp"
#include "core/predicates.hpp"
#include "core/types.hpp"

namespace vaskel {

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

// The operands of compiled tests. A test names its operands by the index of
// the first one, and its attribute by a slot in `keys`.
template <VaskelTypes T>
struct TestOperands {
  LargeArray<typename T::DateTime> dates;
  LargeArray<typename T::CustomValue> values;
  LargeArray<double> numbers;
  std::vector<typename T::AttrKey> keys;  // the attributes tested
  std::vector<std::string> key_names;     // the name each of `keys` was resolved from, for listing tests back

  std::uint32_t next_date() const { return position(dates.size()); }
  std::uint32_t next_value() const { return position(values.size()); }
  std::uint32_t next_number() const { return position(numbers.size()); }
  // Programs test few attributes: a short linear search finds a key's slot
  // (a key may get a second slot; that is harmless). Rows of a matrix name
  // the same attribute over and over: a name equal to the one resolved last
  // takes its slot without resolving it again.
  std::uint32_t key_slot(const std::string& name) {
    if (last_slot < key_names.size() && key_names[last_slot] == name) return last_slot;
    typename T::AttrKey key = T::attr_key(name);
    if constexpr (std::equality_comparable<typename T::AttrKey>) {
      for (std::size_t i = keys.size(), n = 0; i-- > 0 && n < 64; ++n)
        if (keys[i] == key) return last_slot = static_cast<std::uint32_t>(i);
    }
    const std::uint32_t slot = position(keys.size());
    key_names.push_back(name);
    try {
      keys.push_back(std::move(key));
    } catch (...) {
      key_names.pop_back();
      throw;
    }
    return last_slot = slot;
  }
  std::uint32_t last_slot = std::numeric_limits<std::uint32_t>::max();  // key_slot's last answer

  // The index the next operand of a store of n gets.
  static std::uint32_t position(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("pricing program too large");
    return static_cast<std::uint32_t>(n);
  }
};

// The field a test reads; none for "otherwise", which always holds.
enum class TestField : std::uint8_t { DemandDate, StartDate, Quantity, Attribute, None };

// A field and a test in one byte, the field in the upper bits and "equality"
// in the lowest, so that the matcher dispatches once.
enum class TestKind : std::uint8_t {
  DemandDateRange,
  DemandDateIs,
  StartDateRange,
  StartDateIs,
  QuantityRange,
  QuantityIs,
  AttributeRange,
  AttributeIs,
  Otherwise,
};

constexpr TestKind test_kind(TestField field, bool range) noexcept {
  if (field == TestField::None) return TestKind::Otherwise;
  return static_cast<TestKind>(static_cast<unsigned>(field) * 2 + (range ? 0 : 1));
}

// What a field's operands are.
template <VaskelTypes T, TestField F>
using TestOperand =
    std::conditional_t<F == TestField::Quantity, double,
                       std::conditional_t<F == TestField::Attribute, typename T::CustomValue, typename T::DateTime>>;

template <TestField F, VaskelTypes T>
auto& operand_store(TestOperands<T>& operands) noexcept {
  if constexpr (F == TestField::Quantity)
    return operands.numbers;
  else if constexpr (F == TestField::Attribute)
    return operands.values;
  else
    return operands.dates;
}

// A range has its lower bound (when present) at `operand` and its upper one
// (when present) after it; an equality has its value at `operand`.
struct CompiledTest {
  TestKind kind = TestKind::Otherwise;
  bool has_lower = false;  // ranges only
  bool has_upper = false;  // ranges only
  std::uint32_t slot = 0;  // attributes: the key is the store's keys[slot]
  std::uint32_t operand = 0;

  constexpr TestField field() const noexcept {
    return static_cast<TestField>(static_cast<unsigned>(kind) >> 1);
  }
  constexpr bool is_range() const noexcept {
    return kind != TestKind::Otherwise && (static_cast<unsigned>(kind) & 1) == 0;
  }
  constexpr bool is_equality() const noexcept { return (static_cast<unsigned>(kind) & 1) != 0; }

  template <class V>
  const V* lower_in(const LargeArray<V>& store) const noexcept {
    return has_lower ? &store[operand] : nullptr;
  }
  template <class V>
  const V* upper_in(const LargeArray<V>& store) const noexcept {
    return has_upper ? &store[operand + (has_lower ? 1 : 0)] : nullptr;
  }
};
static_assert(sizeof(CompiledTest) == 12);
static_assert(test_kind(TestField::Attribute, false) == TestKind::AttributeIs);

// Matrix code and its tests speak of compiled conditions: the same record.
template <VaskelTypes T>
using CompiledCondition = CompiledTest;

// Operands already stored while one matrix is compiled, so that rows
// repeating a value (the same SKU in many rows, the same season, the same
// tiers) share it. Numbers are shared by their bits, dates and custom values
// by their equality, except custom values with a number view, shared by bits
// too (a NaN or -0.0 stays itself); custom values are shared only when the
// bundle can hash them. Each call stores one or two operands (`second` may be
// null) and answers the index of the first.
template <VaskelTypes T>
class OperandSharing {
 public:
  using DateTime = typename T::DateTime;
  using CustomValue = typename T::CustomValue;

  template <TestField F>
  std::uint32_t share(TestOperands<T>& o, const TestOperand<T, F>& first, const TestOperand<T, F>* second) {
    if constexpr (F == TestField::Quantity)
      return numbers(o, first, second);
    else if constexpr (F == TestField::Attribute)
      return values(o, first, second);
    else
      return dates(o, first, second);
  }

 private:
  // Rows repeat the operands of the rows just before more often than not
  // (the same SKU for each season, the same season for each tier, the tiers
  // over again for each season): the operands shared last, a few of each
  // kind and count, are compared before any look-up.
  static constexpr std::uint32_t kNoneYet = std::numeric_limits<std::uint32_t>::max();
  struct Recent {
    std::uint32_t at[4] = {kNoneYet, kNoneYet, kNoneYet, kNoneYet};
    std::uint32_t next = 0;  // the one replaced next
    template <class Same>
    std::uint32_t find(Same&& same) const {
      for (const std::uint32_t a : at)
        if (a != kNoneYet && same(a)) return a;
      return kNoneYet;
    }
    std::uint32_t add(std::uint32_t a) noexcept {
      at[next] = a;
      next = (next + 1) % std::size(at);
      return a;
    }
  };

  std::uint32_t dates(TestOperands<T>& o, const DateTime& a, const DateTime* b) {
    const auto same = [](const DateTime& x, const DateTime& y) { return !(x < y) && !(y < x); };
    Recent& recent = recent_dates_[b == nullptr ? 0 : 1];
    if (const std::uint32_t at = recent.find([&](std::uint32_t i) {
          return same(o.dates[i], a) && (b == nullptr || same(o.dates[i + 1], *b));
        });
        at != kNoneYet)
      return at;
    auto& m = b == nullptr ? single_dates_ : date_pairs_;
    const std::pair<DateTime, DateTime> key{a, b == nullptr ? a : *b};
    if (auto it = m.find(key); it != m.end()) return recent.add(it->second);
    const std::uint32_t at = o.next_date();
    o.dates.push_back(a);
    if (b != nullptr) o.dates.push_back(*b);
    m.emplace(key, at);
    return recent.add(at);
  }

  std::uint32_t numbers(TestOperands<T>& o, double a, const double* b) {
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    Recent& recent = recent_numbers_[b == nullptr ? 0 : 1];
    if (const std::uint32_t at = recent.find([&](std::uint32_t i) {
          return bits(o.numbers[i]) == bits(a) && (b == nullptr || bits(o.numbers[i + 1]) == bits(*b));
        });
        at != kNoneYet)
      return at;
    const std::tuple<std::size_t, std::uint64_t, std::uint64_t> key{b == nullptr ? 1 : 2, bits(a),
                                                                    bits(b == nullptr ? a : *b)};
    if (auto it = numbers_.find(key); it != numbers_.end()) return recent.add(it->second);
    const std::uint32_t at = o.next_number();
    o.numbers.push_back(a);
    if (b != nullptr) o.numbers.push_back(*b);
    numbers_.emplace(key, at);
    return recent.add(at);
  }

  std::uint32_t values(TestOperands<T>& o, const CustomValue& a, const CustomValue* b) {
    const CustomValue* v[2] = {&a, b};
    const std::size_t n = b == nullptr ? 1 : 2;
    if constexpr (requires { { index_hash(a) } -> std::convertible_to<std::uint64_t>; }) {
      std::uint32_t& shared = last_values_[n - 1];
      if (shared != kNoneYet && identical(o.values[shared], a) && (b == nullptr || identical(o.values[shared + 1], *b)))
        return shared;
      std::uint64_t h = n;
      for (std::size_t i = 0; i < n; ++i) h = h * 0x9e3779b97f4a7c15ULL + hash(*v[i]);
      if (2 * (n_values_ + 1) > value_slots_.size()) grow_values();
      const std::size_t mask = value_slots_.size() - 1;
      std::size_t k = slot_of(h) & mask;
      for (; value_slots_[k].n != 0; k = (k + 1) & mask) {
        const ValueSlot& slot = value_slots_[k];
        if (slot.hash != h || slot.n != n) continue;
        bool same = true;
        for (std::size_t i = 0; i < n && same; ++i) same = identical(o.values[slot.at + i], *v[i]);
        if (same) return shared = slot.at;
      }
      const std::uint32_t at = o.next_value();
      for (std::size_t i = 0; i < n; ++i) o.values.push_back(*v[i]);
      value_slots_[k] = ValueSlot{h, at, static_cast<std::uint32_t>(n)};
      ++n_values_;
      return shared = at;
    } else {
      const std::uint32_t at = o.next_value();
      for (std::size_t i = 0; i < n; ++i) o.values.push_back(*v[i]);
      return at;
    }
  }

  // Open addressing: a matrix stores thousands of values (one a SKU).
  struct ValueSlot {
    std::uint64_t hash = 0;
    std::uint32_t at = 0;
    std::uint32_t n = 0;  // operands stored from `at`; 0: an empty slot
  };
  static std::size_t slot_of(std::uint64_t h) noexcept {
    h ^= h >> 33;  // numbers that are integers have no low bits set
    h *= 0xff51afd7ed558ccdULL;
    return static_cast<std::size_t>(h ^ (h >> 33));
  }
  void grow_values() {
    std::vector<ValueSlot> old(std::max<std::size_t>(64, 2 * value_slots_.size()));
    old.swap(value_slots_);
    const std::size_t mask = value_slots_.size() - 1;
    for (const ValueSlot& slot : old) {
      if (slot.n == 0) continue;
      std::size_t k = slot_of(slot.hash) & mask;
      while (value_slots_[k].n != 0) k = (k + 1) & mask;
      value_slots_[k] = slot;
    }
  }

  static std::uint64_t hash(const CustomValue& v) {
    if (const std::optional<double> x = to_f64(v)) return std::bit_cast<std::uint64_t>(*x);
    return static_cast<std::uint64_t>(index_hash(v));
  }
  static bool identical(const CustomValue& a, const CustomValue& b) {
    const std::optional<double> x = to_f64(a), y = to_f64(b);
    if (x || y) return x && y && std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*y);
    return a == b;
  }
  struct DateLess {
    bool operator()(const std::pair<DateTime, DateTime>& a, const std::pair<DateTime, DateTime>& b) const {
      if (a.first < b.first) return true;
      if (b.first < a.first) return false;
      return a.second < b.second;
    }
  };
  std::map<std::pair<DateTime, DateTime>, std::uint32_t, DateLess> single_dates_, date_pairs_;
  std::map<std::tuple<std::size_t, std::uint64_t, std::uint64_t>, std::uint32_t> numbers_;
  std::vector<ValueSlot> value_slots_;  // a power-of-two count, at most half used
  std::size_t n_values_ = 0;
  Recent recent_dates_[2], recent_numbers_[2];           // of one operand, of two
  std::uint32_t last_values_[2] = {kNoneYet, kNoneYet};  // of one operand, of two
};

// The compiler front: a test on field F, a range (`lower` and `upper`, each
// null when absent) or an equality (its value as `lower`). The operands are
// appended to the store, or shared with equal ones already there when
// `sharing` is given; an attribute's key gets a slot among the store's keys.
// Inlined: a matrix compiles condition after condition, and a test handed
// back through memory field by field costs a stalled reload of it.
template <TestField F, VaskelTypes T>
[[gnu::always_inline]] inline CompiledTest compile_test(bool range, const std::string* attribute,
                                                        const TestOperand<T, F>* lower, const TestOperand<T, F>* upper,
                                                        TestOperands<T>& operands,
                                                        std::type_identity_t<OperandSharing<T>>* sharing) {
  CompiledTest t;
  t.kind = test_kind(F, range);
  if (!range) upper = nullptr;
  t.has_lower = range && lower != nullptr;
  t.has_upper = range && upper != nullptr;
  if constexpr (F == TestField::Attribute) t.slot = operands.key_slot(*attribute);
  const TestOperand<T, F>* first = lower != nullptr ? lower : upper;
  const TestOperand<T, F>* second = lower != nullptr ? upper : nullptr;
  if (first == nullptr) return t;  // an unbounded range
  if (sharing != nullptr) {
    t.operand = sharing->template share<F>(operands, *first, second);
  } else {
    auto& store = operand_store<F>(operands);
    t.operand = TestOperands<T>::position(store.size());
    store.push_back(*first);
    if (second != nullptr) store.push_back(*second);
  }
  return t;
}

// A predicate, through the front.
template <VaskelTypes T>
CompiledTest compile_predicate(const Predicate<T>& p, TestOperands<T>& operands) {
  namespace pk = predicate_kind;
  using F = TestField;
  const auto bound = [](const auto& b) { return b ? &*b : nullptr; };
  return std::visit(
      [&](const auto& a) -> CompiledTest {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, pk::Validity<T>>) {
          return compile_test<F::DemandDate>(true, nullptr, bound(a.lower), bound(a.upper), operands, nullptr);
        } else if constexpr (std::is_same_v<A, pk::Execution<T>>) {
          return compile_test<F::StartDate>(true, nullptr, bound(a.lower), bound(a.upper), operands, nullptr);
        } else if constexpr (std::is_same_v<A, pk::Quantity>) {
          return compile_test<F::Quantity>(true, nullptr, bound(a.lower), bound(a.upper), operands, nullptr);
        } else if constexpr (std::is_same_v<A, pk::AttributeInRange<T>>) {
          return compile_test<F::Attribute>(true, &a.name, bound(a.lower), bound(a.upper), operands, nullptr);
        } else if constexpr (std::is_same_v<A, pk::MatchesAttributes<T>>) {
          return compile_test<F::Attribute>(false, &a.name, &a.value, nullptr, operands, nullptr);
        } else {
          static_assert(std::is_same_v<A, pk::Otherwise>);
          return CompiledTest{};
        }
      },
      p.alt);
}

// A condition of a table, through the front; the operands are shared with
// those of the same matrix already stored.
template <VaskelTypes T>
[[gnu::always_inline]] inline CompiledTest compile_condition(const MatrixTable<T>& table,
                                                             const typename MatrixTable<T>::Condition& c,
                                                             TestOperands<T>& operands, OperandSharing<T>& sharing) {
  using K = ConditionKind;
  using F = TestField;
  const std::uint32_t o = c.operand;
  switch (c.kind) {
    case K::DemandDateInRange:
      return compile_test<F::DemandDate>(true, nullptr, &table.date(o), &table.date(o + 1), operands, &sharing);
    case K::DemandDateIs:
      return compile_test<F::DemandDate>(false, nullptr, &table.date(o), nullptr, operands, &sharing);
    case K::ExecutionDateInRange:
      return compile_test<F::StartDate>(true, nullptr, &table.date(o), &table.date(o + 1), operands, &sharing);
    case K::ExecutionDateIs:
      return compile_test<F::StartDate>(false, nullptr, &table.date(o), nullptr, operands, &sharing);
    case K::QuantityInRange: {
      const double x[2] = {table.number(o), table.number(o + 1)};
      return compile_test<F::Quantity>(true, nullptr, &x[0], &x[1], operands, &sharing);
    }
    case K::QuantityIs: {
      const double x = table.number(o);
      return compile_test<F::Quantity>(false, nullptr, &x, nullptr, operands, &sharing);
    }
    case K::AttributeInRange:
      return compile_test<F::Attribute>(true, &table.name(c.name), &table.value(o), &table.value(o + 1), operands,
                                        &sharing);
    case K::AttributeIs:
      return compile_test<F::Attribute>(false, &table.name(c.name), &table.value(o), nullptr, operands, &sharing);
  }
  throw std::invalid_argument("matrix condition of an unknown kind");
}

template <VaskelTypes T>
CompiledTest compile_condition(const MatrixTable<T>& table, const typename MatrixTable<T>::Condition& c,
                               TestOperands<T>& operands) {
  OperandSharing<T> sharing;
  return compile_condition(table, c, operands, sharing);
}

// Compiles one condition, appending its operands to the store.
template <VaskelTypes T>
CompiledTest compile_condition(const MatrixCondition<T>& mc, TestOperands<T>& operands) {
  MatrixTable<T> table;
  table.add_row(std::span<const MatrixCondition<T>>(&mc, 1), {}, {}, 0.0);
  return compile_condition(table, table.conditions(0)[0], operands);
}

// The matcher that runs these tests for a demand, and the rules each test
// kind decides, are in core/kernels.hpp.

}  // namespace vaskel
