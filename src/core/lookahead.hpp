// Looking ahead in a batch whose program starts with a large indexed matrix.
//
// A catalog matrix answers a demand through a chain of dependent loads: the
// bucket's slot, a range node, its child, the list of rows, the row, its
// conditions, the value a condition compares with. In a matrix far larger
// than the caches each of them waits for memory, one after the other, and
// the demand costs their sum. A batch knows its next demands, so while it
// prices demand i it walks the chains of the next few demands a step each,
// prefetching the line the next step reads: their loads overlap with each
// other and with the pricing.
//
// Only the first matrix the program reaches without a choice is followed
// (under roundings, environments and identities), and only the first shape
// of its index: the common catalog. The look-ahead is a hint: it reads the
// compiled program, changes nothing, and a wrong guess only costs a load.
//
// This is the form for pricing one demand after the other. Batches are
// priced by spans (core/span_interpreter.hpp), whose indexed matrices walk
// the same cursors (MatrixIndex::Cursor) for a group of demands at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compiler.hpp"
#include "core/demand.hpp"
#include "core/interpreter.hpp"
#include "core/matrix_index.hpp"
#include "core/compiled_test.hpp"

namespace vaskel {

// A bundle whose values the index cannot hash has no index to look into.
template <VaskelTypes T, class D, bool = IndexableTypes<T>>
class BatchLookahead {
 public:
  BatchLookahead(const detail::CompiledProgram<T>&, std::uint32_t) noexcept {}
  bool active() const noexcept { return false; }
  detail::IndexHint before(const D*, std::size_t, std::size_t) noexcept { return {}; }
};

template <VaskelTypes T, class D>
class BatchLookahead<T, D, true> {
 public:
  // Demands walked ahead of the one priced: each flight gets eight steps,
  // the chain of a catalog split once or twice (deeper splits are walked
  // part way). The key hash of a flight's demand is handed to the VM when
  // that demand is priced (an IndexHint), so the probe does not hash again.
  static constexpr std::size_t kDistance = 8;
  // Candidates of a list brought in: a split leaves a few (the tiers of a season).
  static constexpr std::uint32_t kRowsAhead = 4;

  BatchLookahead(const detail::CompiledProgram<T>& program, std::uint32_t entry_position) : program_(program) {
    std::uint32_t pos = entry_position;
    for (int hop = 0; hop < 16; ++hop) {
      const detail::Node& n = program.nodes[pos];
      if (detail::kind_of(n.op).passed_through) {
        pos = n.a;
        continue;
      }
      if (n.op == detail::Op::Matrix && n.a != 0) {
        index_ = &program.matrix_indexes[n.a - 1];
        rows_ = program.rows.data() + n.b;
      }
      return;
    }
  }

  bool active() const noexcept { return index_ != nullptr; }

  // The rows the look-ahead reaches for `demand` (the first candidates the
  // index tests, ascending), walked to the end at once; empty when it stops
  // before a list of rows.
  std::vector<std::uint32_t> rows_reached(const D& demand) const {
    typename MatrixIndexType::Cursor c;
    AttributeLookup<T, D> attr(demand);
    index_->look_ahead(c, demand, attr);
    while (index_->look_ahead_step(c, demand)) {
    }
    return {c.rows, c.rows + std::min(c.n_rows, kRowsAhead)};
  }

  // Call before pricing demands[i], for i = 0, 1, ... n-1 in order; the
  // answer, passed to the VM with demands[i], saves hashing its key again.
  detail::IndexHint before(const D* demands, std::size_t i, std::size_t n) {
    if (i == 0)
      for (std::size_t k = 0; k < kDistance && k < n; ++k) start(flights_[k], demands[k]);
    Flight& spent = flights_[i % kDistance];
    // A walk still under way hands over its hash only (it is not complete).
    const detail::IndexHint hint =
        spent.keyed == &demands[i] ? detail::IndexHint{index_, spent.cursor.hint()} : detail::IndexHint{};
    // The flight of demand i is spent: it now walks demand i + kDistance.
    if (i + kDistance < n) start(spent, demands[i + kDistance]);
    for (Flight& f : flights_) step(f);
    return hint;
  }

 private:
  using MatrixIndexType = MatrixIndex<T>;
  enum class RowStage : std::uint8_t { None, Row, Conditions };
  struct Flight {
    typename MatrixIndexType::Cursor cursor;
    RowStage row = RowStage::None;
    const D* demand = nullptr;  // while walking
    const D* keyed = nullptr;   // the demand cursor.hash is the key hash of
  };

  void start(Flight& f, const D& demand) {
    f.demand = &demand;
    f.row = RowStage::None;
    AttributeLookup<T, D> attr(demand);
    index_->look_ahead(f.cursor, demand, attr);
    f.keyed = f.cursor.hashed ? &demand : nullptr;
  }

  void step(Flight& f) {
    if (f.demand == nullptr) return;
    if (f.row == RowStage::None) {
      if (index_->look_ahead_step(f.cursor, *f.demand)) return;
      if (f.cursor.n_rows == 0) {
        f.demand = nullptr;
        return;
      }
      for (std::uint32_t k = 0; k < rows_ahead(f); ++k) __builtin_prefetch(rows_ + f.cursor.rows[k]);
      f.row = RowStage::Row;
      return;
    }
    const auto* conditions = program_.conditions.data();
    switch (f.row) {
      case RowStage::Row:
        for (std::uint32_t k = 0; k < rows_ahead(f); ++k)
          __builtin_prefetch(conditions + rows_[f.cursor.rows[k]].conditions);
        f.row = RowStage::Conditions;
        return;
      case RowStage::Conditions:
        for (std::uint32_t k = 0; k < rows_ahead(f); ++k) {
          const detail::Row& row = rows_[f.cursor.rows[k]];
          for (std::uint32_t i = 0; i < row.n_conditions; ++i) {
            const auto& c = conditions[row.conditions + i];
            if (c.kind == TestKind::AttributeIs) __builtin_prefetch(&program_.operands.values[c.operand]);
          }
        }
        f.demand = nullptr;
        return;
      default:
        f.demand = nullptr;
        return;
    }
  }
  static std::uint32_t rows_ahead(const Flight& f) noexcept { return std::min(f.cursor.n_rows, kRowsAhead); }

  const detail::CompiledProgram<T>& program_;
  const MatrixIndexType* index_ = nullptr;
  const detail::Row* rows_ = nullptr;
  std::array<Flight, kDistance> flights_{};
};

}  // namespace vaskel
