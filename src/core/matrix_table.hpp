// The matrices of pricing programs in descriptive form: the conditions and
// cells a caller builds a row from, and MatrixTable, the rows of one matrix
// kept in flat arrays.
//
// Every type here owns its payload and copies deeply.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/default_init.hpp"
#include "core/formulae/ast.hpp"
#include "core/types.hpp"

namespace vaskel {

// Matrix conditions and cells. Unlike predicate bounds, every bound is
// required; lower bounds are inclusive and upper bounds exclusive.

namespace condition_kind {

template <VaskelTypes T>
struct DemandDateInRange {
  typename T::DateTime start, end;
};
template <VaskelTypes T>
struct DemandDateIs {
  typename T::DateTime date;
};
template <VaskelTypes T>
struct ExecutionDateInRange {
  typename T::DateTime start, end;
};
template <VaskelTypes T>
struct ExecutionDateIs {
  typename T::DateTime date;
};
struct QuantityInRange {
  double minimum, maximum;
};
struct QuantityIs {
  double quantity;
};
template <VaskelTypes T>
struct AttributeInRange {
  std::string name;
  typename T::CustomValue lower, upper;
};
template <VaskelTypes T>
struct AttributeIs {
  std::string name;
  typename T::CustomValue value;
};

}  // namespace condition_kind

template <VaskelTypes T>
struct MatrixCondition {
  using DateTime = typename T::DateTime;
  using CustomValue = typename T::CustomValue;
  using Alternative =
      std::variant<condition_kind::DemandDateInRange<T>, condition_kind::DemandDateIs<T>,
                   condition_kind::ExecutionDateInRange<T>, condition_kind::ExecutionDateIs<T>,
                   condition_kind::QuantityInRange, condition_kind::QuantityIs, condition_kind::AttributeInRange<T>,
                   condition_kind::AttributeIs<T>>;

  Alternative alt;

  static MatrixCondition DemandDateInRange(DateTime start, DateTime end) {
    return {condition_kind::DemandDateInRange<T>{std::move(start), std::move(end)}};
  }
  static MatrixCondition DemandDateIs(DateTime date) { return {condition_kind::DemandDateIs<T>{std::move(date)}}; }
  static MatrixCondition ExecutionDateInRange(DateTime start, DateTime end) {
    return {condition_kind::ExecutionDateInRange<T>{std::move(start), std::move(end)}};
  }
  static MatrixCondition ExecutionDateIs(DateTime date) {
    return {condition_kind::ExecutionDateIs<T>{std::move(date)}};
  }
  static MatrixCondition QuantityInRange(double minimum, double maximum) {
    return {condition_kind::QuantityInRange{minimum, maximum}};
  }
  static MatrixCondition QuantityIs(double quantity) { return {condition_kind::QuantityIs{quantity}}; }
  static MatrixCondition AttributeInRange(std::string name, CustomValue lower, CustomValue upper) {
    return {condition_kind::AttributeInRange<T>{std::move(name), std::move(lower), std::move(upper)}};
  }
  static MatrixCondition AttributeIs(std::string name, CustomValue value) {
    return {condition_kind::AttributeIs<T>{std::move(name), std::move(value)}};
  }
};

namespace cell_kind {

template <VaskelTypes T>
struct Condition {
  MatrixCondition<T> condition;
};
// Binds the variable for the row's formula, over any binding of the frame.
struct Variable {
  std::string name;
  double value;
};
// Binds the variable only when neither the row nor the frame binds it.
struct Default {
  std::string name;
  double value;
};

}  // namespace cell_kind

template <VaskelTypes T>
struct MatrixCell {
  using Alternative = std::variant<cell_kind::Condition<T>, cell_kind::Variable, cell_kind::Default>;

  Alternative alt;

  static MatrixCell Condition(MatrixCondition<T> c) { return {cell_kind::Condition<T>{std::move(c)}}; }
  static MatrixCell Variable(std::string name, double value) { return {cell_kind::Variable{std::move(name), value}}; }
  static MatrixCell Default(std::string name, double value) { return {cell_kind::Default{std::move(name), value}}; }
};

// One row: cells in any mix and order, and a fixed number or a formula
// (whose sub-steps, having no sub-procedure list, all give "IndexError").
template <VaskelTypes T>
struct MatrixRow {
  std::vector<MatrixCell<T>> cells;
  std::variant<formulae::Formula, double> result;
};

// In the order of MatrixCondition's alternatives (serialised programs rely on it).
enum class ConditionKind : std::uint8_t {
  DemandDateInRange,
  DemandDateIs,
  ExecutionDateInRange,
  ExecutionDateIs,
  QuantityInRange,
  QuantityIs,
  AttributeInRange,
  AttributeIs
};

// An allocator whose vectors leave what resize() adds default-initialised
// (not zeroed, for plain records): for arrays sized first and then written
// record by record, which zeroing would write twice.
template <class T>
struct DefaultInitAllocator : std::allocator<T>, DefaultInitConstruct {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
};

// The rows of a matrix in flat arrays: what a Matrix procedure holds, and
// what the Python builder fills, about 150 bytes for a row with an attribute
// equality, a quantity range and a date range. Names are interned. A row's
// cells are kept as three lists, each in cell order: conditions, variables,
// defaults; that is all a row's meaning depends on (conditions are tested in
// order, and among bindings of one kind the later wins).
template <VaskelTypes T>
class MatrixTable {
 public:
  using DateTime = typename T::DateTime;
  using CustomValue = typename T::CustomValue;
  using Result = std::variant<formulae::Formula, double>;
  using Bindings = std::vector<std::pair<std::string, double>>;
  static constexpr std::uint32_t kNoFormula = std::numeric_limits<std::uint32_t>::max();

  // Operands from `operand` on: dates (start, end), numbers (minimum,
  // maximum) or values (lower, upper); `name` is the attribute's.
  struct Condition {
    ConditionKind kind;
    std::uint32_t name;
    std::uint32_t operand;
  };
  struct Binding {
    std::uint32_t name;
    double value;
  };
  struct Row {
    std::uint32_t conditions, n_conditions;
    std::uint32_t bindings, n_variables, n_defaults;  // variables, then defaults
    std::uint32_t formula;                            // kNoFormula: the fixed `number`
    double number;
  };

  MatrixTable() = default;
  explicit MatrixTable(const std::vector<MatrixRow<T>>& rows) {
    for (const MatrixRow<T>& r : rows) add_row(r);
  }

  std::size_t size() const noexcept { return rows_.size(); }

  // Appends a row; on an exception the table is unchanged.
  void add_row(std::span<const MatrixCondition<T>> conditions, std::span<const std::pair<std::string, double>> variables,
               std::span<const std::pair<std::string, double>> defaults, Result result) {
    const Mark m = mark();
    try {
      Row row{checked(conditions_.size()), checked(conditions.size()), checked(bindings_.size()),
              checked(variables.size()), checked(defaults.size()), kNoFormula, 0.0};
      for (const MatrixCondition<T>& c : conditions) add_condition(c);
      for (const auto& [name, value] : variables) bindings_.push_back({intern(name), value});
      for (const auto& [name, value] : defaults) bindings_.push_back({intern(name), value});
      if (auto* f = std::get_if<formulae::Formula>(&result)) {
        row.formula = checked(formulas_.size());
        formulas_.push_back(std::move(*f));
      } else {
        row.number = std::get<double>(result);
      }
      rows_.push_back(row);
    } catch (...) {
      rollback(m);
      throw;
    }
  }
  void add_row(const MatrixRow<T>& r) {
    std::vector<MatrixCondition<T>> conditions;
    Bindings variables, defaults;
    for (const MatrixCell<T>& cell : r.cells) {
      if (const auto* c = std::get_if<cell_kind::Condition<T>>(&cell.alt)) {
        conditions.push_back(c->condition);
      } else if (const auto* v = std::get_if<cell_kind::Variable>(&cell.alt)) {
        variables.emplace_back(v->name, v->value);
      } else {
        const auto& d = std::get<cell_kind::Default>(cell.alt);
        defaults.emplace_back(d.name, d.value);
      }
    }
    add_row(conditions, variables, defaults, r.result);
  }

  // --- Rows appended in bulk, one column at a time (a table read by columns) ---
  //
  // append_bulk() lays out `rows` more rows at once: row r holds, in the
  // order given, the conditions, variables and defaults present in it, every
  // record in place and each name interned in the order add_row would intern
  // it. Operands, binding values and results start as zeros; the Bulk it
  // answers writes them column by column, straight into the flat arrays.
  // Once every column is written the table is what a loop of add_row over
  // the rows' cells builds, array for array. A fill that fails leaves rows
  // that mean nothing: the caller drops them with rollback(), to a mark
  // taken before append_bulk.

  // A cell of the rows: `kind` (conditions only), the attribute's or the
  // variable's name, and a flag for each row, 1 when the row holds the cell
  // (empty: every row does).
  struct BulkCell {
    ConditionKind kind = ConditionKind::QuantityIs;
    std::string_view name;
    std::span<const std::uint8_t> present;
  };

  // Writes the cells of rows laid out by append_bulk. Each fill covers the
  // rows before `end` that hold the cell, in order: read(row, slot) writes
  // the row's value into its slot and answers false to stop there; the fill
  // answers the row it stopped at, or `end`. The cells given to append_bulk
  // (and their flags) must outlive the Bulk.
  class Bulk {
   public:
    // Operand k (1: a range's end) of condition j; the slot is a DateTime, a
    // double or a CustomValue as the condition's kind requires.
    template <class Read>
    std::size_t operands(std::size_t j, std::size_t k, std::size_t end, Read&& read) {
      return with_slots(j, [&](auto& slots) { return fill_operands(slots, j, k, end, read); });
    }
    // The same fill in runs of rows, for a reader that reads many cells at
    // once: read(begin, end, first, stride) writes rows [begin, end) into
    // first[0], first[stride], ... and answers the row it stopped at, or
    // `end`. When every row holds every condition, a row's operands lie a
    // fixed stride after the row before's, and one run covers all the rows;
    // otherwise each row that holds the cell is a run of its own.
    template <class Read>
    std::size_t operand_runs(std::size_t j, std::size_t k, std::size_t end, Read&& read) {
      return with_slots(j, [&](auto& slots) -> std::size_t {
        using Slot = typename std::remove_reference_t<decltype(slots)>::value_type;
        if (end == 0) return 0;
        if (uniform_) {
          const Condition& c = table_.conditions_[table_.rows_[first_].conditions + j];
          return read(std::size_t{0}, end, slots.data() + c.operand + k, stride_[operand_array(c.kind)]);
        }
        auto one = [&read](std::size_t r, Slot& slot) { return read(r, r + 1, &slot, std::size_t{1}) == r + 1; };
        return fill_operands(slots, j, k, end, one);
      });
    }
    // The value (a double) of variable j, or of default j.
    template <class Read>
    std::size_t variables(std::size_t j, std::size_t end, Read&& read) {
      return fill_bindings(variables_, false, j, end, read);
    }
    template <class Read>
    std::size_t defaults(std::size_t j, std::size_t end, Read&& read) {
      return fill_bindings(defaults_, true, j, end, read);
    }
    // The result of every row (a Result, reused from row to row; a formula
    // may be moved out of it).
    template <class Read>
    std::size_t results(std::size_t end, Read&& read) {
      Result result;
      for (std::size_t r = 0; r < end; ++r) {
        if (!read(r, result)) return r;
        Row& row = table_.rows_[first_ + r];
        if (auto* f = std::get_if<formulae::Formula>(&result)) {
          row.formula = checked(table_.formulas_.size());
          table_.formulas_.push_back(std::move(*f));
        } else {
          row.formula = kNoFormula;
          row.number = std::get<double>(result);
        }
      }
      return end;
    }
    // The results as fixed numbers, read in runs of rows: read(begin, end,
    // out) writes the numbers of rows [begin, end) into out[0 .. end-begin)
    // and answers the row it stopped at, or `end`.
    template <class Read>
    std::size_t number_results(std::size_t end, Read&& read) {
      constexpr std::size_t kRun = 1024;
      double numbers[kRun];
      for (std::size_t begin = 0; begin < end; begin += kRun) {
        const std::size_t run_end = std::min(end, begin + kRun);
        const std::size_t stop = read(begin, run_end, numbers);
        Row* rows = table_.rows_.data() + first_;
        for (std::size_t r = begin; r < stop; ++r) {
          rows[r].formula = kNoFormula;
          rows[r].number = numbers[r - begin];
        }
        if (stop < run_end) return stop;
      }
      return end;
    }

   private:
    friend class MatrixTable;
    Bulk(MatrixTable& table, std::size_t first, std::span<const BulkCell> conditions,
         std::span<const BulkCell> variables, std::span<const BulkCell> defaults)
        : table_(table), first_(first), conditions_(conditions), variables_(variables), defaults_(defaults) {
      for (const BulkCell& c : conditions) {
        uniform_ = uniform_ && c.present.empty();
        stride_[operand_array(c.kind)] += operand_count(c.kind);
      }
    }

    // f(slots): the operand array of condition j's kind.
    template <class F>
    std::size_t with_slots(std::size_t j, F&& f) {
      switch (operand_array(conditions_[j].kind)) {
        case 0: return f(table_.dates_);
        case 1: return f(table_.numbers_);
        default: return f(table_.values_);
      }
    }

    // Cell j's place among the cells of `cells` that row r holds.
    static std::uint32_t place(std::span<const BulkCell> cells, std::size_t j, std::size_t r) noexcept {
      std::uint32_t at = static_cast<std::uint32_t>(j);
      for (std::size_t e = 0; e < j; ++e)
        if (!cells[e].present.empty() && cells[e].present[r] == 0) --at;
      return at;
    }
    static bool holds(const BulkCell& cell, std::size_t r) noexcept {
      return cell.present.empty() || cell.present[r] != 0;
    }

    template <class Slot, class Read>
    std::size_t fill_operands(std::vector<Slot>& slots, std::size_t j, std::size_t k, std::size_t end, Read& read) {
      for (std::size_t r = 0; r < end; ++r) {
        if (!holds(conditions_[j], r)) continue;
        const Condition& c = table_.conditions_[table_.rows_[first_ + r].conditions + place(conditions_, j, r)];
        if (!read(r, slots[c.operand + k])) return r;
      }
      return end;
    }
    template <class Read>
    std::size_t fill_bindings(std::span<const BulkCell> cells, bool defaults, std::size_t j, std::size_t end,
                              Read& read) {
      for (std::size_t r = 0; r < end; ++r) {
        if (!holds(cells[j], r)) continue;
        const Row& row = table_.rows_[first_ + r];
        Binding& b = table_.bindings_[row.bindings + (defaults ? row.n_variables : 0) + place(cells, j, r)];
        if (!read(r, b.value)) return r;
      }
      return end;
    }

    MatrixTable& table_;
    std::size_t first_;
    std::span<const BulkCell> conditions_, variables_, defaults_;
    // Every row holds every condition; the operands a row takes in each
    // operand array (dates, numbers, values).
    bool uniform_ = true;
    std::size_t stride_[3] = {0, 0, 0};
  };

  // Lays out `rows` more rows (see BulkCell and Bulk); on an exception the
  // table is unchanged but for names interned.
  Bulk append_bulk(std::size_t rows, std::span<const BulkCell> conditions, std::span<const BulkCell> variables,
                   std::span<const BulkCell> defaults) {
    const Mark m = mark();
    try {
      const std::vector<std::uint32_t> names = intern_bulk_names(rows, conditions, variables, defaults);
      // Exactly the room the rows take: arrays grown by doubling could leave
      // half their memory unused.
      const auto count = [rows](const BulkCell& cell) {
        return cell.present.empty() ? rows
                                    : static_cast<std::size_t>(std::count(cell.present.begin(), cell.present.end(), 1));
      };
      std::size_t n_conditions = 0, n_bindings = 0, n_operands[3] = {0, 0, 0};
      for (const BulkCell& c : conditions) {
        const std::size_t n = count(c);
        n_conditions += n;
        n_operands[operand_array(c.kind)] += n * operand_count(c.kind);
      }
      for (const BulkCell& c : variables) n_bindings += count(c);
      for (const BulkCell& c : defaults) n_bindings += count(c);
      // Every offset a row records must fit its 32 bits, as add_row checks.
      for (std::size_t total : {conditions_.size() + n_conditions, bindings_.size() + n_bindings,
                                dates_.size() + n_operands[0], numbers_.size() + n_operands[1],
                                values_.size() + n_operands[2]})
        checked(total);
      // Every array at its final size, then the records written in place row
      // by row (their offsets fit 32 bits: checked above); the operands,
      // later, in any order.
      grow(rows_, rows);
      grow(conditions_, n_conditions);
      grow(bindings_, n_bindings);
      grow(dates_, n_operands[0]);
      grow(numbers_, n_operands[1]);
      grow(values_, n_operands[2]);

      // What each row's loop needs of a condition cell, looked up once.
      struct Laid {
        Condition record;
        std::uint32_t array, count;
        const std::uint8_t* present;  // nullptr: every row
      };
      std::vector<Laid> laid;
      laid.reserve(conditions.size());
      for (std::size_t j = 0; j < conditions.size(); ++j) {
        const ConditionKind kind = conditions[j].kind;
        laid.push_back({Condition{kind, names[j], 0}, static_cast<std::uint32_t>(operand_array(kind)),
                        operand_count(kind), conditions[j].present.empty() ? nullptr : conditions[j].present.data()});
      }
      const auto at = [](const auto* p, const auto* first) { return static_cast<std::uint32_t>(p - first); };
      std::uint32_t next[3] = {checked(m.dates), checked(m.numbers), checked(m.values)};
      Condition* condition = conditions_.data() + m.conditions;
      Binding* binding = bindings_.data() + m.bindings;
      Row* row = rows_.data() + m.rows;
      for (std::size_t r = 0; r < rows; ++r, ++row) {
        Condition* const row_conditions = condition;
        for (const Laid& c : laid) {
          if (c.present != nullptr && c.present[r] == 0) continue;
          *condition = c.record;
          condition->operand = next[c.array];
          next[c.array] += c.count;
          ++condition;
        }
        Binding* const row_bindings = binding;
        std::size_t name = conditions.size();
        for (const BulkCell& cell : variables) {
          if (Bulk::holds(cell, r)) *binding++ = Binding{names[name], 0.0};
          ++name;
        }
        Binding* const row_defaults = binding;
        for (const BulkCell& cell : defaults) {
          if (Bulk::holds(cell, r)) *binding++ = Binding{names[name], 0.0};
          ++name;
        }
        *row = Row{at(row_conditions, conditions_.data()), at(condition, row_conditions),
                   at(row_bindings, bindings_.data()), at(row_defaults, row_bindings), at(binding, row_defaults),
                   kNoFormula, 0.0};
      }
      return Bulk(*this, m.rows, conditions, variables, defaults);
    } catch (...) {
      rollback(m);
      throw;
    }
  }

  // Row i in descriptive form: its conditions, then its variables, then its
  // defaults, each in cell order, and its result.
  MatrixRow<T> row(std::size_t i) const {
    const Row& r = rows_[i];
    MatrixRow<T> out;
    out.cells.reserve(r.n_conditions + r.n_variables + r.n_defaults);
    for (const Condition& c : conditions(i)) out.cells.push_back(MatrixCell<T>::Condition(condition(c)));
    for (const Binding& b : variables(i)) out.cells.push_back(MatrixCell<T>::Variable(names_[b.name], b.value));
    for (const Binding& b : defaults(i)) out.cells.push_back(MatrixCell<T>::Default(names_[b.name], b.value));
    if (r.formula == kNoFormula)
      out.result = r.number;
    else
      out.result = formulas_[r.formula];
    return out;
  }

  // The parts, for compiling and listing.
  const Row& raw(std::size_t i) const noexcept { return rows_[i]; }
  std::span<const Condition> conditions(std::size_t i) const noexcept {
    return {conditions_.data() + rows_[i].conditions, rows_[i].n_conditions};
  }
  std::span<const Binding> variables(std::size_t i) const noexcept {
    return {bindings_.data() + rows_[i].bindings, rows_[i].n_variables};
  }
  std::span<const Binding> defaults(std::size_t i) const noexcept {
    return {bindings_.data() + rows_[i].bindings + rows_[i].n_variables, rows_[i].n_defaults};
  }
  const std::string& name(std::uint32_t id) const noexcept { return names_[id]; }
  const DateTime& date(std::uint32_t i) const noexcept { return dates_[i]; }
  double number(std::uint32_t i) const noexcept { return numbers_[i]; }
  const CustomValue& value(std::uint32_t i) const noexcept { return values_[i]; }
  const formulae::Formula& formula(std::uint32_t i) const noexcept { return formulas_[i]; }

  MatrixCondition<T> condition(const Condition& c) const {
    using MC = MatrixCondition<T>;
    const std::uint32_t o = c.operand;
    switch (c.kind) {
      case ConditionKind::DemandDateInRange: return MC::DemandDateInRange(dates_[o], dates_[o + 1]);
      case ConditionKind::DemandDateIs: return MC::DemandDateIs(dates_[o]);
      case ConditionKind::ExecutionDateInRange: return MC::ExecutionDateInRange(dates_[o], dates_[o + 1]);
      case ConditionKind::ExecutionDateIs: return MC::ExecutionDateIs(dates_[o]);
      case ConditionKind::QuantityInRange: return MC::QuantityInRange(numbers_[o], numbers_[o + 1]);
      case ConditionKind::QuantityIs: return MC::QuantityIs(numbers_[o]);
      case ConditionKind::AttributeInRange: return MC::AttributeInRange(names_[c.name], values_[o], values_[o + 1]);
      case ConditionKind::AttributeIs: return MC::AttributeIs(names_[c.name], values_[o]);
    }
    return MC::QuantityIs(0.0);  // unreachable: the switch is exhaustive
  }

  // Everything appended since a mark can be dropped again (interned names stay).
  struct Mark {
    std::size_t rows, conditions, bindings, dates, numbers, values, formulas;
  };
  Mark mark() const noexcept {
    return {rows_.size(), conditions_.size(), bindings_.size(), dates_.size(), numbers_.size(), values_.size(),
            formulas_.size()};
  }
  void rollback(const Mark& m) noexcept {
    rows_.resize(m.rows);
    conditions_.resize(m.conditions);
    bindings_.resize(m.bindings);
    dates_.erase(dates_.begin() + static_cast<std::ptrdiff_t>(m.dates), dates_.end());
    numbers_.resize(m.numbers);
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(m.values), values_.end());
    formulas_.erase(formulas_.begin() + static_cast<std::ptrdiff_t>(m.formulas), formulas_.end());
  }

  std::size_t memory_bytes() const noexcept {
    std::size_t n = rows_.capacity() * sizeof(Row) + conditions_.capacity() * sizeof(Condition) +
                    bindings_.capacity() * sizeof(Binding) + dates_.capacity() * sizeof(DateTime) +
                    numbers_.capacity() * sizeof(double) + values_.capacity() * sizeof(CustomValue) +
                    formulas_.capacity() * sizeof(formulae::Formula);
    for (const std::string& s : names_) n += sizeof s + s.capacity();
    return n;
  }

 private:
  void add_condition(const MatrixCondition<T>& mc) {
    namespace ck = condition_kind;
    Condition c{ConditionKind::QuantityIs, 0, 0};
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, ck::DemandDateInRange<T>> || std::is_same_v<A, ck::ExecutionDateInRange<T>>) {
            c.kind = std::is_same_v<A, ck::DemandDateInRange<T>> ? ConditionKind::DemandDateInRange
                                                                  : ConditionKind::ExecutionDateInRange;
            c.operand = checked(dates_.size());
            dates_.push_back(a.start);
            dates_.push_back(a.end);
          } else if constexpr (std::is_same_v<A, ck::DemandDateIs<T>> || std::is_same_v<A, ck::ExecutionDateIs<T>>) {
            c.kind = std::is_same_v<A, ck::DemandDateIs<T>> ? ConditionKind::DemandDateIs : ConditionKind::ExecutionDateIs;
            c.operand = checked(dates_.size());
            dates_.push_back(a.date);
          } else if constexpr (std::is_same_v<A, ck::QuantityInRange>) {
            c.kind = ConditionKind::QuantityInRange;
            c.operand = checked(numbers_.size());
            numbers_.push_back(a.minimum);
            numbers_.push_back(a.maximum);
          } else if constexpr (std::is_same_v<A, ck::QuantityIs>) {
            c.kind = ConditionKind::QuantityIs;
            c.operand = checked(numbers_.size());
            numbers_.push_back(a.quantity);
          } else if constexpr (std::is_same_v<A, ck::AttributeInRange<T>>) {
            c.kind = ConditionKind::AttributeInRange;
            c.name = intern(a.name);
            c.operand = checked(values_.size());
            values_.push_back(a.lower);
            values_.push_back(a.upper);
          } else {
            static_assert(std::is_same_v<A, ck::AttributeIs<T>>);
            c.kind = ConditionKind::AttributeIs;
            c.name = intern(a.name);
            c.operand = checked(values_.size());
            values_.push_back(a.value);
          }
        },
        mc.alt);
    conditions_.push_back(c);
  }

  // The operand array of a condition kind (0 dates, 1 numbers, 2 values)
  // and how many operands it takes there.
  static std::size_t operand_array(ConditionKind kind) noexcept {
    switch (kind) {
      case ConditionKind::DemandDateInRange:
      case ConditionKind::DemandDateIs:
      case ConditionKind::ExecutionDateInRange:
      case ConditionKind::ExecutionDateIs: return 0;
      case ConditionKind::QuantityInRange:
      case ConditionKind::QuantityIs: return 1;
      case ConditionKind::AttributeInRange:
      case ConditionKind::AttributeIs: break;
    }
    return 2;
  }
  static std::uint32_t operand_count(ConditionKind kind) noexcept {
    return kind == ConditionKind::DemandDateInRange || kind == ConditionKind::ExecutionDateInRange ||
                   kind == ConditionKind::QuantityInRange || kind == ConditionKind::AttributeInRange
               ? 2
               : 1;
  }

  // n more (value-initialised) elements, the capacity grown to exactly that
  // (not doubled).
  template <class V>
  static void grow(V& v, std::size_t n) {
    v.reserve(v.size() + n);
    populate(v.data() + v.size(), v.data() + v.size() + n);
    v.resize(v.size() + n);
  }

  // Maps the whole pages of [first, last) in one call, where the system
  // can: a large table's arrays are fresh memory, and taking a page fault
  // for each of their pages costs about as much as writing them. Nothing
  // changes when it cannot (the pages are then mapped as they are written).
  template <class E>
  static void populate(E* first, E* last) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t kPage = 4096, kAtLeast = 16 * kPage;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(first) + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(last) & ~(kPage - 1);
    if (end >= begin + kAtLeast) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)first;
    (void)last;
#endif
  }

  // The ids of the names of bulk cells (conditions, then variables, then
  // defaults; 0 for the conditions without one), interned in the order a
  // loop of add_row meets them: by the first row holding the cell, then in
  // the order of a row's cells. A cell no row holds is not interned.
  std::vector<std::uint32_t> intern_bulk_names(std::size_t rows, std::span<const BulkCell> conditions,
                                               std::span<const BulkCell> variables,
                                               std::span<const BulkCell> defaults) {
    struct Named {
      std::size_t first_row, cell;
    };
    std::vector<const BulkCell*> cells;
    std::vector<Named> order;
    const auto add = [&](const BulkCell& c, bool named) {
      const std::size_t first = c.present.empty() ? 0
                                                  : static_cast<std::size_t>(
                                                        std::find(c.present.begin(), c.present.end(), 1) -
                                                        c.present.begin());
      if (named && first < rows) order.push_back({first, cells.size()});
      cells.push_back(&c);
    };
    for (const BulkCell& c : conditions)
      add(c, c.kind == ConditionKind::AttributeInRange || c.kind == ConditionKind::AttributeIs);
    for (const BulkCell& c : variables) add(c, true);
    for (const BulkCell& c : defaults) add(c, true);
    std::stable_sort(order.begin(), order.end(), [](const Named& a, const Named& b) { return a.first_row < b.first_row; });
    std::vector<std::uint32_t> ids(cells.size(), 0);
    for (const Named& n : order) ids[n.cell] = intern(std::string(cells[n.cell]->name));
    return ids;
  }

  std::uint32_t intern(const std::string& name) {
    // Rows name the same few attributes and variables over and over: the
    // last one interned is the likeliest.
    if (!names_.empty() && names_[last_name_] == name) return last_name_;
    auto [it, inserted] = name_ids_.try_emplace(name, checked(names_.size()));
    if (inserted) {
      try {
        names_.push_back(name);
      } catch (...) {
        name_ids_.erase(it);
        throw;
      }
    }
    return last_name_ = it->second;
  }

  static std::uint32_t checked(std::size_t n) {
    if (n >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("matrix too large");
    return static_cast<std::uint32_t>(n);
  }

  // Records: append_bulk sizes them, then writes each one in full.
  template <class R>
  using Records = std::vector<R, DefaultInitAllocator<R>>;

  Records<Row> rows_;
  Records<Condition> conditions_;
  Records<Binding> bindings_;
  std::vector<DateTime> dates_;
  std::vector<double> numbers_;
  std::vector<CustomValue> values_;
  std::vector<formulae::Formula> formulas_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint32_t> name_ids_;
  std::uint32_t last_name_ = 0;
};

}  // namespace vaskel
