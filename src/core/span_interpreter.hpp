// Pricing a span of demands at once: the interpreter of core/interpreter.hpp
// turned sideways, for batches.
//
// Row by row, most of a demand's time goes to walking the program: the
// dispatch of each procedure, the call, the branch lists, the formula's
// steps. Those are the same for every demand that takes the same path, so
// here each procedure runs once for all the demands of a span that reach it
// (a selection: the demands' positions in the span), and the per-demand work
// left is in tight loops: one test over the selection, one arithmetic step
// over the selection. A branching procedure splits its selection by branch,
// a matrix by row, and each part goes on down its own path.
//
// A demand's answer is the same as the row-by-row interpreter's, bit for
// bit: the same tests and the same arithmetic in the same order for that
// demand, only interleaved with other demands' (every step is pure). Only
// whether the answer is a number matters to a batch, so the undefined
// answers carry no annotation. Whatever this evaluator does not take on (a
// program nested too deep for its frames, a signal reaching the top, a value
// stack larger than it planned for, an arena that is full) marks the demand
// `Bail`: the caller prices that demand again with the row-by-row
// interpreter, which gives the answer or the internal failure it must.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/compiled_test.hpp"
#include "core/compiler.hpp"
#include "core/interpreter.hpp"
#include "core/kernels.hpp"
#include "core/matrix_index.hpp"
#include "core/span_column.hpp"

namespace vaskel::detail {

enum class RowState : std::uint8_t { Value, Undefined, Signal, Bail };

// Scratch memory of a span evaluation, taken and given back in stack order.
// Kept by a thread from one span to the next; what does not fit makes the
// demands involved bail, it never grows during pricing.
class SpanArena {
 public:
  static constexpr std::size_t kBytes = std::size_t{2} << 20;

  SpanArena() : base_(std::make_unique_for_overwrite<std::byte[]>(kBytes)) {}

  // n objects of a trivial type, 64-byte aligned, or nullptr (and nothing
  // taken: a later, smaller request may still succeed, so check each).
  template <class X>
  X* take(std::size_t n) noexcept {
    const std::size_t at = (used_ + 63) & ~std::size_t{63};
    if (at + n * sizeof(X) > kBytes) return nullptr;
    used_ = at + n * sizeof(X);
    return reinterpret_cast<X*>(base_.get() + at);
  }

  // Gives back everything taken since it was made.
  class Mark {
   public:
    explicit Mark(SpanArena& a) noexcept : a_(a), used_(a.used_) {}
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() { a_.used_ = used_; }

   private:
    SpanArena& a_;
    std::size_t used_;
  };

 private:
  std::unique_ptr<std::byte[]> base_;
  std::size_t used_ = 0;
};

// With `kChosenRows`, it also keeps, for each demand, the last matrix row
// chosen on the path of its answer (as the interpreter's ChosenRowTracer,
// core/trace.hpp): a demand's steps run in the same order as row by row, so
// the last row written for it is the last in that order, and a backtracking
// branching puts back what a branch that signalled for a demand wrote. The
// plain instantiation, that of pricing, compiles without any of it.
template <VaskelTypes T, class D, bool kChosenRows = false>
  requires PriceDemand<D, T>
class SpanProcess {
 public:
  // Demands in a span at most. Branching divides a span among the paths
  // through the program (a hotel's seasons times its stay lengths times its
  // room types): a span must be long enough to leave each path some tens of
  // demands, or the per-call costs come back.
  static constexpr std::uint32_t kRows = 2048;
  using Sel = std::uint16_t;
  using CustomValue = typename T::CustomValue;
  static constexpr std::uint32_t kNoSlot = 0xffffffffu;

  // What a span evaluation keeps besides its arena: the interned values of
  // a span (below). Too large for a worker's stack frame; kept by a thread
  // from one span to the next.
  static constexpr std::uint32_t kInterned = 4;
  // How far ahead of its use an attribute value is brought in.
  static constexpr std::uint32_t kAhead = 8;
  static constexpr std::uint32_t kTableSize = 4096;  // a power of two, at least 2 * kRows
  static constexpr std::size_t kMaxEntries = 4096;   // of a dictionary whose entries are numbered directly
  // The attributes of the span under one key, each distinct one numbered:
  // the demands of a span mostly share a few values (a table's dictionary
  // entries, the same few numbers), and a test is then decided once for
  // each value, not once for each demand. Values are the same when they are
  // numbers with the same bits, or other values equal to each other (the
  // same object, for a bundle that cannot hash them): either way a test
  // cannot tell them apart.
  struct Interned {
    std::uint32_t slot = kNoSlot;
    std::uint64_t span = 0;
    std::uint32_t n_values = 0;  // value[0] is the missing attribute
    std::uint16_t id[kRows];
    const CustomValue* value[kRows + 1];
  };
  struct TableEntry {
    std::uint64_t key;
    std::uint64_t stamp;  // (span, interned entry) it was filled for
    std::uint16_t id;
  };

  struct Tables {
    std::uint64_t span = 0;  // spans run so far: tells this span's interned values from older ones
    Interned interned[kInterned];
    std::uint32_t next_interned = 0;
    TableEntry table[kTableSize] = {};
    // The span's dates, start dates and quantities side by side, copied out
    // of the demands when a test first reads them (the span it was for).
    typename T::DateTime dates[kRows], starts[kRows];
    double quantities[kRows];
    std::uint64_t dates_span = 0, starts_span = 0, quantities_span = 0;
    // The span's attributes under a few keys, each looked up once a span,
    // and their number views once asked for.
    struct Attributes {
      typename T::AttrKey key{};
      std::uint64_t span = 0;
      std::uint64_t numbers_span = 0;
      const CustomValue* const* value = nullptr;  // `own`, or a column the caller laid out
      const SpanColumn<T>* column = nullptr;      // that column
      const CustomValue* own[kRows];
      // The number views: `own_number`, or the column's.
      const double* number = nullptr;
      const std::uint8_t* has_number = nullptr;
      double own_number[kRows];
      std::uint8_t own_has_number[kRows];
    };
    Attributes attributes[kInterned];
    std::uint32_t next_attributes = 0;
    // The index hashes (value_hash) of the span's values of one attribute,
    // for the matrices keyed on it: a value is hashed once for them all.
    struct ValueHashes {
      typename T::AttrKey key{};
      std::uint64_t span = 0;
      const CustomValue* value[kRows];  // the value hash[r] is for
      std::uint64_t hash[kRows];
      // A dictionary's values (a table's column): each entry hashed once.
      const CustomValue* entries = nullptr;
      std::size_t n_entries = 0;
      std::uint8_t entry_state[kMaxEntries];  // 0: not hashed yet, 1: entry_hash, 2: no hash (a NaN number)
      std::uint64_t entry_hash[kMaxEntries];
    };
    ValueHashes value_hashes;
  };

  using Column = SpanColumn<T>;

  // `limit`: stack_limit() of the calling thread.
  // `stop`, when given, is watched: once it is set, what is left of the
  // span is left aside (a batch that failed or was interrupted stops within
  // a procedure, not a span, of work).
  SpanProcess(const CompiledProgram<T>& program, SpanArena& arena, Tables& tables, std::uintptr_t limit,
              const std::atomic<bool>* stop = nullptr) noexcept
      : p_(program),
        arena_(arena),
        t_(tables),
        stack_limit_(limit == 0 ? 0 : limit + kFrameReserve),
        stop_(stop) {}

  // Prices demands[0, n) (n <= kRows) from the procedure at `pos`: for each,
  // its state and, for a Value, the number.
  // The attributes under the keys of `columns`, and the fields `fields`
  // holds, are read from them, from their row `first` on, not from the
  // demands one by one.
  // With kChosenRows, `chosen` (n of them, kNoChosenRow on entry) gets each
  // demand's row, as its position in the program's rows.
  static constexpr std::uint32_t kNoChosenRow = 0xffffffffu;
  void run(std::uint32_t pos, const D* demands, std::uint32_t n, double* values, RowState* states,
           const Column* columns = nullptr, std::size_t n_columns = 0, std::size_t first = 0,
           const SpanFields<T>& fields = {}, std::uint32_t* chosen = nullptr) {
    chosen_ = chosen;
    demands_ = demands;
    n_ = n;
    columns_ = columns;
    n_columns_ = n_columns;
    first_ = first;
    fields_ = fields;
    ++t_.span;
    const SpanArena::Mark mark(arena_);
    Sel* sel = arena_.take<Sel>(n);
    if (sel == nullptr) {
      std::fill_n(states, n, RowState::Bail);
      return;
    }
    for (std::uint32_t r = 0; r < n; ++r) sel[r] = static_cast<Sel>(r);
    eval(pos, Frame{nullptr, 0}, sel, n, values, states, 0);
  }

 private:
  // Nesting deeper than this is left to the row-by-row interpreter.
  static constexpr unsigned kMaxDepth = 96;
  // This evaluator's frames are larger than the row-by-row one's: it stops
  // short of the limit by this much more.
  static constexpr std::uintptr_t kFrameReserve = 64 * 1024;

  static void fill(const Sel* sel, std::uint32_t n, RowState* s, RowState state) noexcept {
    for (std::uint32_t k = 0; k < n; ++k) s[sel[k]] = state;
  }
  static void fill(const Sel* sel, std::uint32_t n, double* v, RowState* s, double x) noexcept {
    for (std::uint32_t k = 0; k < n; ++k) {
      v[sel[k]] = x;
      s[sel[k]] = RowState::Value;
    }
  }

  void eval(std::uint32_t pos, Frame f, const Sel* sel, std::uint32_t n, double* v, RowState* s, unsigned depth) {
    if (n == 0) return;
    if (depth > kMaxDepth || reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_limit_ ||
        (stop_ != nullptr && stop_->load(std::memory_order_relaxed))) {
      fill(sel, n, s, RowState::Bail);
      return;
    }
    const Node& nd = p_.nodes[pos];
    switch (nd.op) {
      case Op::Constant:
        fill(sel, n, v, s, nd.x);
        return;
      case Op::Undefined:
        fill(sel, n, s, RowState::Undefined);
        return;
      case Op::Attribute: {
        const auto& a = numbers(p_.attributes[nd.a].key);
        for (std::uint32_t k = 0; k < n; ++k) {
          const Sel r = sel[k];
          v[r] = a.number[r];
          s[r] = a.has_number[r] != 0 ? RowState::Value : RowState::Undefined;
        }
        return;
      }
      case Op::Variable: {
        const double* x = lookup(f.env, nd.a);
        fill(sel, n, v, s, x != nullptr ? *x : nd.x);
        return;
      }
      case Op::Round:
      case Op::Ceil:
      case Op::Floor:
        rounding(nd, f, sel, n, v, s, depth);
        return;
      case Op::SetEnv:
      case Op::SetFallback: {
        const Binding* b = p_.bindings.data() + nd.b;
        const Layer layer{b, b + nd.c, f.env, nd.op == Op::SetFallback};
        eval(nd.a, Frame{&layer, f.level}, sel, n, v, s, depth + 1);
        return;
      }
      case Op::Branch:
      case Op::BacktrackingBranch:
        branch(nd, f, sel, n, v, s, depth, nd.op == Op::BacktrackingBranch);
        return;
      case Op::Formula:
        formula(nd.b, nd.c, nd.a, f, sel, n, v, s, depth);
        return;
      case Op::Identity:
        eval(nd.a, f, sel, n, v, s, depth + 1);
        return;
      case Op::Matrix:
        if (nd.a != 0) {
          indexed_matrix(nd, f, sel, n, v, s, depth);
          return;
        }
        matrix(nd, f, sel, n, v, s, depth);
        return;
    }
    fill(sel, n, s, RowState::Bail);
  }

  // The attributes of the span's demands under `key`.
  typename Tables::Attributes& attributes(const typename T::AttrKey& key) {
    for (auto& a : t_.attributes)
      if (a.span == t_.span && a.key == key) return a;
    auto& a = t_.attributes[t_.next_attributes];
    t_.next_attributes = (t_.next_attributes + 1) % kInterned;
    a.key = key;
    a.span = t_.span;
    for (std::size_t c = 0; c < n_columns_; ++c) {
      if (columns_[c].key == key) {
        a.value = columns_[c].value + first_;
        a.column = &columns_[c];
        return a;
      }
    }
    for (std::uint32_t r = 0; r < n_; ++r) a.own[r] = demands_[r].attr(key);
    a.value = a.own;
    a.column = nullptr;
    return a;
  }

  // The same with their number views (the attribute procedure's answer).
  const typename Tables::Attributes& numbers(const typename T::AttrKey& key) {
    auto& a = attributes(key);
    if (a.numbers_span != t_.span) {
      if (a.column != nullptr && a.column->number != nullptr) {
        a.number = a.column->number + first_;
        a.has_number = a.column->has_number + first_;
      } else {
        for (std::uint32_t r = 0; r < n_; ++r) {
          if (r + kAhead < n_) __builtin_prefetch(a.value[r + kAhead]);
          const std::optional<double> d = a.value[r] != nullptr ? to_f64(*a.value[r]) : std::nullopt;
          a.own_number[r] = d ? *d : 0.0;
          a.own_has_number[r] = d ? 1 : 0;
        }
        a.number = a.own_number;
        a.has_number = a.own_has_number;
      }
      a.numbers_span = t_.span;
    }
    return a;
  }

  [[gnu::noinline]] void rounding(const Node& nd, Frame f, const Sel* sel, std::uint32_t n, double* v, RowState* s,
                                  unsigned depth) {
    eval(nd.a, f, sel, n, v, s, depth + 1);
    for (std::uint32_t k = 0; k < n; ++k) {
      const Sel r = sel[k];
      if (s[r] == RowState::Value) v[r] = rounded(nd, v[r]);
    }
  }

  // A test's outcome as 0 or 1 in a register. Half the demands may go either
  // way, and a mispredicted branch costs more than the test: the compiler
  // must not turn the outcome back into a branch.
  static std::uint32_t settled(bool b) noexcept {
    std::uint32_t v = b ? 1 : 0;
    asm("" : "+r"(v));
    return v;
  }

  // Splits `in` by the test into the demands it holds for (`yes`, returned
  // count) and the others (`no`, count in n_no), each in the order of `in`.
  template <class Holds>
  static std::uint32_t split_by(const Sel* in, std::uint32_t n, Sel* yes, Sel* no, std::uint32_t& n_no,
                                Holds&& holds) {
    // The k-th demand goes to yes[y] or no[k - y]: one counter.
    std::uint32_t y = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      const Sel r = in[k];
      const std::uint32_t h = settled(holds(r));
      yes[y] = r;
      no[k - y] = r;
      y += h;
    }
    n_no = n - y;
    return y;
  }

  // What the values that are not numbers are interned by.
  static std::uint64_t other_key(const CustomValue& x) {
    if constexpr (IndexableTypes<T>)
      return static_cast<std::uint64_t>(index_hash(x));
    else
      return reinterpret_cast<std::uintptr_t>(&x);
  }
  static bool same(const CustomValue& a, const CustomValue& b) {
    if constexpr (IndexableTypes<T>)
      return &a == &b || a == b;
    else
      return &a == &b;
  }

  Interned& interned(std::uint32_t slot) {
    for (Interned& a : t_.interned)
      if (a.slot == slot && a.span == t_.span) return a;
    Interned& a = t_.interned[t_.next_interned];
    t_.next_interned = (t_.next_interned + 1) % kInterned;
    a.slot = slot;
    a.span = t_.span;
    a.value[0] = nullptr;
    std::uint32_t k = 1;
    const std::uint64_t stamp = t_.span * kInterned * 2 + static_cast<std::uint64_t>(&a - t_.interned) * 2;
    const auto& column = attributes(p_.operands.keys[slot]);
    // (A dictionary of many entries is left to the hash: filling its numbers
    // would cost more than the span's look-ups.)
    const Column* by_entry = column.column != nullptr && column.column->entries != nullptr &&
                                     column.column->n_entries <= kMaxEntries
                                 ? column.column
                                 : nullptr;
    // The number views of a dictionary's entries are read as each entry is
    // first seen; other values', for the whole span.
    if (by_entry == nullptr) numbers(p_.operands.keys[slot]);
    // Demand r's value (not null), numbered: the same number as an equal
    // value seen before.
    const auto number_of = [&](std::uint32_t r, const CustomValue* x) __attribute__((always_inline)) -> std::uint16_t {
      const std::optional<double> number =
          by_entry != nullptr ? to_f64(*x)
                              : (column.has_number[r] != 0 ? std::optional<double>(column.number[r]) : std::nullopt);
      // Numbers and other values hash apart: the lowest stamp bit tells them
      // apart. A number is itself by its bits; another value is the same as
      // an equal one (every test answers alike for both) where the bundle
      // hashes values, and as itself only otherwise.
      const std::uint64_t bits = number ? std::bit_cast<std::uint64_t>(*number) : other_key(*x);
      const std::uint64_t want = stamp | (number ? 1 : 0);
      std::uint64_t h = (bits ^ (bits >> 29)) * 0x9e3779b97f4a7c15ULL;
      std::uint32_t i = static_cast<std::uint32_t>(h >> 40) & (kTableSize - 1);
      while (t_.table[i].stamp == want && !(t_.table[i].key == bits && (number || same(*a.value[t_.table[i].id], *x))))
        i = (i + 1) & (kTableSize - 1);
      if (t_.table[i].stamp != want) {
        t_.table[i] = TableEntry{bits, want, static_cast<std::uint16_t>(k)};
        a.value[k++] = x;
      }
      return t_.table[i].id;
    };
    const SpanArena::Mark mark(arena_);
    std::uint16_t* entry_number =
        by_entry != nullptr ? arena_.take<std::uint16_t>(by_entry->n_entries) : nullptr;
    if (entry_number != nullptr) {
      // A dictionary's values: each entry numbered once, on first sight.
      constexpr std::uint16_t kUnseen = 0xffff;  // numbers stay below kRows + 1
      std::fill_n(entry_number, by_entry->n_entries, kUnseen);
      for (std::uint32_t r = 0; r < n_; ++r) {
        const CustomValue* x = column.value[r];
        if (x == nullptr) {  // the attribute missing: value 0
          a.id[r] = 0;
          continue;
        }
        const std::uintptr_t at =
            reinterpret_cast<std::uintptr_t>(x) - reinterpret_cast<std::uintptr_t>(by_entry->entries);
        const std::size_t entry = at / sizeof(CustomValue);
        if (entry >= by_entry->n_entries || at % sizeof(CustomValue) != 0) [[unlikely]] {
          a.id[r] = number_of(r, x);  // not an entry after all: numbered as any value
          continue;
        }
        std::uint16_t& e = entry_number[entry];
        if (e == kUnseen) e = number_of(r, x);
        a.id[r] = e;
      }
    } else {
      const CustomValue* last = nullptr;  // a table's dictionary entry, most often
      std::uint16_t last_id = 0;
      for (std::uint32_t r = 0; r < n_; ++r) {
        const CustomValue* x = column.value[r];
        if (x == last) {
          a.id[r] = last_id;
          continue;
        }
        if (x == nullptr) {  // the attribute missing: value 0
          a.id[r] = 0;
          continue;
        }
        a.id[r] = last_id = number_of(r, x);
        last = x;
      }
    }
    a.n_values = k;
    return a;
  }

  // An attribute test decided once for each distinct value in the selection.
  template <class Holds>
  std::uint32_t split_attr(const CompiledTest& t, const Sel* in, std::uint32_t n, Sel* yes, Sel* no,
                           std::uint32_t& n_no, Holds&& holds) {
    const Interned& a = interned(t.slot);
    const SpanArena::Mark mark(arena_);
    std::uint8_t* known = arena_.take<std::uint8_t>(a.n_values);
    if (known == nullptr)  // no room to remember: each demand's value is tested
      return split_by(in, n, yes, no, n_no, [&](Sel r) { return a.id[r] != 0 && holds(*a.value[a.id[r]]); });
    known[0] = 0;  // a test on an attribute the demand lacks is false
    if (a.n_values <= n) {  // fewer values than demands: each value tested up front
      for (std::uint32_t j = 1; j < a.n_values; ++j) known[j] = holds(*a.value[j]) ? 1 : 0;
      return split_by(in, n, yes, no, n_no, [&](Sel r) { return known[a.id[r]] != 0; });
    }
    std::fill_n(known + 1, a.n_values - 1, std::uint8_t{2});
    return split_by(in, n, yes, no, n_no, [&](Sel r) {
      const std::uint16_t j = a.id[r];
      if (known[j] == 2) known[j] = holds(*a.value[j]) ? 1 : 0;
      return known[j] != 0;
    });
  }

  // A field of the span's demands side by side, made on first use.
  template <class V, class Get>
  const V* column(V* out, std::uint64_t& made_for, Get&& get) {
    if (made_for != t_.span) {
      for (std::uint32_t r = 0; r < n_; ++r) out[r] = get(demands_[r]);
      made_for = t_.span;
    }
    return out;
  }
  const typename T::DateTime* dates() {
    if (fields_.dates != nullptr) return fields_.dates + first_;
    return column(t_.dates, t_.dates_span, [](const D& d) { return d.date(); });
  }
  const typename T::DateTime* starts() {
    if (fields_.starts != nullptr) return fields_.starts + first_;
    return column(t_.starts, t_.starts_span, [](const D& d) { return d.start_date(); });
  }
  const double* quantities() {
    if (fields_.quantities != nullptr) return fields_.quantities + first_;
    return column(t_.quantities, t_.quantities_span, [](const D& d) { return d.quantity(); });
  }

  // The range rule over a column, one loop for each set of bounds, so that
  // nothing branches on the demand's value.
  template <class V>
  static std::uint32_t split_range(const CompiledTest& t, const LargeArray<V>& store, const V* x, const Sel* in,
                                   std::uint32_t n, Sel* yes, Sel* no, std::uint32_t& n_no) {
    const V* bound = store.data() + t.operand;
    if (t.has_lower && t.has_upper) {
      const V lower = bound[0], upper = bound[1];
      return split_by(in, n, yes, no, n_no,
                      [&](Sel r) { return (settled(lower_holds(lower, x[r])) & settled(upper_holds(x[r], upper))) != 0; });
    }
    if (t.has_lower) {
      const V lower = bound[0];
      return split_by(in, n, yes, no, n_no, [&](Sel r) { return lower_holds(lower, x[r]); });
    }
    if (t.has_upper) {
      const V upper = bound[0];
      return split_by(in, n, yes, no, n_no, [&](Sel r) { return upper_holds(x[r], upper); });
    }
    std::copy_n(in, n, yes);
    n_no = 0;
    return n;
  }

  // The matcher of compiled_test.hpp, one dispatch for a whole selection.
  std::uint32_t split(const CompiledTest& t, const Sel* in, std::uint32_t n, Sel* yes, Sel* no,
                      std::uint32_t& n_no) {
    using K = TestKind;
    const TestOperands<T>& o = p_.operands;
    switch (t.kind) {
      case K::DemandDateRange:
        return split_range(t, o.dates, dates(), in, n, yes, no, n_no);
      case K::DemandDateIs: {
        const typename T::DateTime* x = dates();
        return split_by(in, n, yes, no, n_no, [&](Sel r) { return value_is(x[r], o.dates[t.operand]); });
      }
      case K::StartDateRange:
        return split_range(t, o.dates, starts(), in, n, yes, no, n_no);
      case K::StartDateIs: {
        const typename T::DateTime* x = starts();
        return split_by(in, n, yes, no, n_no, [&](Sel r) { return value_is(x[r], o.dates[t.operand]); });
      }
      case K::QuantityRange:
        return split_range(t, o.numbers, quantities(), in, n, yes, no, n_no);
      case K::QuantityIs: {
        const double q = o.numbers[t.operand];
        const double* x = quantities();
        return split_by(in, n, yes, no, n_no, [&](Sel r) { return quantity_is(q, x[r]); });
      }
      case K::AttributeRange:
      case K::AttributeIs:
        return split_attr(t, in, n, yes, no, n_no, [&](const CustomValue& x) { return attribute_holds(t, o, x); });
      case K::Otherwise:
        break;
    }
    std::copy_n(in, n, yes);
    n_no = 0;
    return n;
  }

  // A branching procedure: each demand goes down the first branch whose
  // predicate holds for it. Backtracking, the branch runs one level up, and
  // the demands it signals for try the next branches (after those it was
  // not for); any other answer is final.
  [[gnu::noinline]] void branch(const Node& nd, Frame f, const Sel* sel, std::uint32_t n, double* v, RowState* s,
                                unsigned depth, bool backtracking) {
    Frame inner = f;
    if (backtracking) {
      if (f.level == kMaxBacktrackingLevel) return fill(sel, n, s, RowState::Bail);  // the internal failure
      inner.level = static_cast<std::uint8_t>(f.level + 1);
    }
    const SpanArena::Mark mark(arena_);
    Sel* pending = arena_.take<Sel>(n);
    Sel* yes = arena_.take<Sel>(n);
    Sel* no = arena_.take<Sel>(n);
    if (pending == nullptr || yes == nullptr || no == nullptr) return fill(sel, n, s, RowState::Bail);
    [[maybe_unused]] std::uint32_t* saved = nullptr;  // the rows chosen before a branch
    if constexpr (kChosenRows) {
      if (backtracking && (saved = arena_.take<std::uint32_t>(n)) == nullptr) return fill(sel, n, s, RowState::Bail);
    }
    std::copy_n(sel, n, pending);
    std::uint32_t m = n;
    for (const Branch *b = p_.branches.data() + nd.b, *e = b + nd.c; b != e && m != 0; ++b) {
      std::uint32_t m_no = 0;
      const std::uint32_t y = split(b->predicate, pending, m, yes, no, m_no);
      if constexpr (kChosenRows) {
        if (backtracking)
          for (std::uint32_t j = 0; j < y; ++j) saved[j] = chosen_[yes[j]];
      }
      eval(b->target, inner, yes, y, v, s, depth + 1);
      if constexpr (kChosenRows) {
        if (backtracking)
          for (std::uint32_t j = 0; j < y; ++j)
            if (s[yes[j]] == RowState::Signal) chosen_[yes[j]] = saved[j];
      }
      if (backtracking) {
        for (std::uint32_t j = 0; j < y; ++j) {
          const Sel r = yes[j];
          no[m_no] = r;
          m_no += settled(s[r] == RowState::Signal);
        }
      }
      std::swap(pending, no);
      m = m_no;
    }
    // No branch left: a plain one answers undefined; an exhausted
    // backtracking one lets an enclosing one try its next branch.
    fill(pending, m, s, exhausted_signals(backtracking, inner.level) ? RowState::Signal : RowState::Undefined);
  }

  // A small matrix whose first row starts with a test on an attribute:
  // rows starting with a test on the same attribute (a rate table by room
  // type, by product group) hold only for the demands whose value passes
  // it. The demands are grouped by their value, that first test is decided
  // once for each value, and each group scans only the rows left for it,
  // from their second condition. The rows keep their order, so the first
  // row that holds is the same.
  static constexpr std::uint32_t kMaxKeyedRows = 64;

  [[gnu::noinline]] void matrix(const Node& nd, Frame f, const Sel* sel, std::uint32_t n, double* v, RowState* s,
                                unsigned depth) {
    const Row* rows = p_.rows.data() + nd.b;
    const std::uint32_t count = nd.c;
    std::uint32_t order[kMaxKeyedRows];
    std::uint8_t skip[kMaxKeyedRows];
    const CompiledTest* first = count != 0 && rows[0].n_conditions != 0 ? &p_.conditions[rows[0].conditions] : nullptr;
    if (first == nullptr || first->field() != TestField::Attribute || count > kMaxKeyedRows || count < 2) {
      // Every row in order (a large matrix without an index: its order in
      // the arena).
      const SpanArena::Mark mark(arena_);
      std::uint32_t* all_order = count > kMaxKeyedRows ? arena_.take<std::uint32_t>(count) : order;
      std::uint8_t* all_skip = count > kMaxKeyedRows ? arena_.take<std::uint8_t>(count) : skip;
      if (all_order == nullptr || all_skip == nullptr) return fill(sel, n, s, RowState::Bail);
      for (std::uint32_t i = 0; i < count; ++i) {
        all_order[i] = i;
        all_skip[i] = 0;
      }
      return scan(rows, all_order, all_skip, count, f, sel, n, v, s, depth);
    }
    const std::uint32_t slot = first->slot;
    const Interned& a = interned(slot);
    // The groups' values are kept aside: the scans below may intern other
    // attributes in the place of these.
    const std::uint32_t n_values = a.n_values;
    const SpanArena::Mark mark(arena_);
    std::uint32_t* start = arena_.take<std::uint32_t>(n_values + 1);
    Sel* grouped = arena_.take<Sel>(n);
    const CustomValue** value = arena_.take<const CustomValue*>(n_values);
    if (start == nullptr || grouped == nullptr || value == nullptr) return fill(sel, n, s, RowState::Bail);
    std::copy_n(a.value, n_values, value);
    std::fill_n(start, n_values + 1, 0u);
    for (std::uint32_t k = 0; k < n; ++k) ++start[a.id[sel[k]] + 1];
    for (std::uint32_t j = 0; j < n_values; ++j) start[j + 1] += start[j];
    for (std::uint32_t k = 0; k < n; ++k) grouped[start[a.id[sel[k]]]++] = sel[k];  // start[j]: end of group j now
    const TestOperands<T>& o = p_.operands;
    for (std::uint32_t j = 0, begin = 0; j < n_values; begin = start[j++]) {
      const std::uint32_t size = start[j] - begin;
      if (size == 0) continue;
      const CustomValue* x = value[j];
      std::uint32_t kept = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        const Row& row = rows[i];
        const CompiledTest* c = row.n_conditions != 0 ? &p_.conditions[row.conditions] : nullptr;
        const bool keyed = c != nullptr && c->field() == TestField::Attribute && c->slot == slot;
        if (keyed) {
          // A test on an attribute the demand lacks is false.
          const bool holds = x != nullptr && attribute_holds(*c, o, *x);
          if (!holds) continue;
        }
        order[kept] = i;
        skip[kept++] = keyed ? 1 : 0;
      }
      scan(rows, order, skip, kept, f, grouped + begin, size, v, s, depth);
    }
  }

  // The first of the rows `order[0, count)` that holds, each tested from its
  // condition skip[i], for each demand of the selection; its result, or no
  // row.
  void scan(const Row* rows, const std::uint32_t* order, const std::uint8_t* skip, std::uint32_t count, Frame f,
            const Sel* sel, std::uint32_t n, double* v, RowState* s, unsigned depth) {
    const SpanArena::Mark mark(arena_);
    Sel* pending = arena_.take<Sel>(n);
    Sel* cur = arena_.take<Sel>(n);
    Sel* yes = arena_.take<Sel>(n);
    Sel* rest = arena_.take<Sel>(n);
    if (pending == nullptr || cur == nullptr || yes == nullptr || rest == nullptr)
      return fill(sel, n, s, RowState::Bail);
    std::copy_n(sel, n, pending);
    std::uint32_t m = n;
    for (std::uint32_t i = 0; i < count && m != 0; ++i) {
      const Row& row = rows[order[i]];
      const CompiledTest* c = p_.conditions.data() + row.conditions + skip[i];
      const CompiledTest* ce = p_.conditions.data() + row.conditions + row.n_conditions;
      // The demands this row holds for end in `cur` (count y); the others,
      // failing one condition or another, in `rest` (count n_rest).
      std::uint32_t y = m, n_rest = 0;
      const Sel* from = pending;
      for (; c != ce && y != 0; ++c) {
        std::uint32_t m_no = 0;
        y = split(*c, from, y, yes, rest + n_rest, m_no);
        n_rest += m_no;
        std::swap(cur, yes);
        from = cur;
      }
      if constexpr (kChosenRows) {
        for (std::uint32_t k = 0; k < y; ++k) chosen_[from[k]] = static_cast<std::uint32_t>(&row - p_.rows.data());
      }
      if (y != 0) row_result(row, f, from, y, v, s, depth);
      if (from == pending) {  // a row with no condition (left) holds for all
        m = 0;
        break;
      }
      std::swap(pending, rest);
      m = n_rest;
    }
    fill(pending, m, s, no_row_signals(f.level) ? RowState::Signal : RowState::Undefined);  // no row holds
  }

  // A demand of the span as the row tests and a matrix's index see it: its
  // fields and attributes read where the span keeps them (the columns a
  // caller laid out, or the span's copies of its demands').
  struct SpanDemand {
    SpanProcess* span;
    std::uint32_t r;
    const typename T::DateTime& date() const { return span->dates()[r]; }
    const typename T::DateTime& start_date() const { return span->starts()[r]; }
    double quantity() const { return span->quantities()[r]; }
    const CustomValue* attr(const typename T::AttrKey& key) const { return span->attributes(key).value[r]; }
  };

  // A matrix with an index: the index finds each demand's row, exactly as
  // the row-by-row interpreter asks it (the same probe, the same full row
  // test of each candidate), and the selection is then split by chosen row.
  // The probes' chains of dependent loads (the key's slot, the range nodes,
  // the list of rows, the rows' conditions and the values they compare with)
  // are walked a step at a time for a group of demands at once, each step
  // prefetching the next, so that the demands' loads overlap; the walk hands
  // each demand's key hash on to its probe, which does not hash again.
  static constexpr std::uint32_t kProbeGroup = 16;
  static constexpr std::uint32_t kRowsAhead = 4;  // candidates of a list brought in ahead

  [[gnu::noinline]] void indexed_matrix(const Node& nd, Frame f, const Sel* sel, std::uint32_t n, double* v,
                                        RowState* s, unsigned depth) {
    if constexpr (!IndexableTypes<T>) {
      fill(sel, n, s, RowState::Bail);  // no bundle without hashes has an index
    } else {
      const auto& index = p_.matrix_indexes[nd.a - 1];
      const Row* rows = p_.rows.data() + nd.b;
      const std::uint32_t count = nd.c;
      const SpanArena::Mark mark(arena_);
      std::uint64_t* keyed = arena_.take<std::uint64_t>(n);  // (row << 16 | demand) of the rows with a formula
      if (keyed == nullptr) return fill(sel, n, s, RowState::Bail);
      std::uint32_t n_keyed = 0;
      const RowState none = no_row_signals(f.level) ? RowState::Signal : RowState::Undefined;
      typename MatrixIndex<T>::Cursor cursors[kProbeGroup];
      const typename T::AttrKey* single = index.single_attribute();
      if (single != nullptr) {
        auto& memo = t_.value_hashes;
        if (memo.span != t_.span || !(memo.key == *single)) {
          memo.key = *single;
          memo.span = t_.span;
          std::fill_n(memo.value, n_, nullptr);
          const Column* column = attributes(*single).column;
          const bool dictionary = column != nullptr && column->entries != nullptr && column->n_entries <= kMaxEntries;
          memo.entries = dictionary ? column->entries : nullptr;
          memo.n_entries = dictionary ? column->n_entries : 0;
          std::fill_n(memo.entry_state, memo.n_entries, std::uint8_t{0});
        }
      }
      for (std::uint32_t g = 0; g < n; g += kProbeGroup) {
        const std::uint32_t m = std::min(kProbeGroup, n - g);
        if (single != nullptr) {
          // Looked up again for each group: the row tests below may take its place.
          const CustomValue* const* value = attributes(*single).value;
          auto& memo = t_.value_hashes;
          for (std::uint32_t k = 0; k < m; ++k) {
            const Sel r = sel[g + k];
            const CustomValue* x = value[r];
            if (x != nullptr && memo.value[r] == x) {
              index.look_ahead_hashed(cursors[k], memo.hash[r]);
              continue;
            }
            std::optional<std::uint64_t> h;
            // The entry x is, if it is one (the same test as interned()'s).
            const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(x) - reinterpret_cast<std::uintptr_t>(memo.entries);
            const std::size_t entry = x != nullptr && memo.entries != nullptr && at % sizeof(CustomValue) == 0
                                          ? at / sizeof(CustomValue)
                                          : memo.n_entries;
            if (entry < memo.n_entries) {
              if (memo.entry_state[entry] == 0) {
                const std::optional<std::uint64_t> eh = matrix_index_detail::value_hash(*x);
                memo.entry_state[entry] = eh ? 1 : 2;
                memo.entry_hash[entry] = eh.value_or(0);
              }
              if (memo.entry_state[entry] == 1) h = memo.entry_hash[entry];
            } else if (x != nullptr) {
              h = matrix_index_detail::value_hash(*x);
            }
            if (h) {
              memo.value[r] = x;
              memo.hash[r] = *h;
              index.look_ahead_hashed(cursors[k], *h);
            } else {  // no value, or a NaN number: the index's own way
              const SpanDemand d{this, r};
              AttributeLookup<T, SpanDemand> attr(d);
              index.look_ahead(cursors[k], d, attr);
            }
          }
        } else {
          for (std::uint32_t k = 0; k < m; ++k) {
            const SpanDemand d{this, sel[g + k]};
            AttributeLookup<T, SpanDemand> attr(d);
            index.look_ahead(cursors[k], d, attr);
          }
        }
        for (bool going = true; going;) {
          going = false;
          for (std::uint32_t k = 0; k < m; ++k)
            going |= index.look_ahead_step(cursors[k], SpanDemand{this, sel[g + k]});
        }
        for (std::uint32_t k = 0; k < m; ++k)
          for (std::uint32_t i = 0; i < std::min(cursors[k].n_rows, kRowsAhead); ++i)
            __builtin_prefetch(rows + cursors[k].rows[i]);
        for (std::uint32_t k = 0; k < m; ++k)
          for (std::uint32_t i = 0; i < std::min(cursors[k].n_rows, kRowsAhead); ++i)
            __builtin_prefetch(p_.conditions.data() + rows[cursors[k].rows[i]].conditions);
        for (std::uint32_t k = 0; k < m; ++k) {
          const Sel r = sel[g + k];
          const SpanDemand d{this, r};
          AttributeLookup<T, SpanDemand> attr(d);
          const ShapeHint hint = cursors[k].hint();
          const std::uint32_t chosen = index.first_match(
              d, attr, count, [&](std::uint32_t i) { return row_holds(rows[i], d, attr); },
              [&] { return scan_rows(rows, count, d, attr); }, cursors[k].hashed ? &hint : nullptr);
          if (chosen == count) {
            s[r] = none;
            continue;
          }
          const Row& row = rows[chosen];
          if constexpr (kChosenRows) chosen_[r] = static_cast<std::uint32_t>(&row - p_.rows.data());
          if (!row.has_extra || p_.row_extras[row.extra].text == kNoString) {
            v[r] = row.has_extra ? p_.row_extras[row.extra].number : row.number;
            s[r] = RowState::Value;
            continue;
          }
          keyed[n_keyed++] = std::uint64_t{chosen} << 16 | r;
        }
      }
      if (n_keyed == 0) return;
      // The demands whose row has a formula, by row: each row's formula runs
      // once over its demands.
      std::sort(keyed, keyed + n_keyed);
      Sel* group = arena_.take<Sel>(n_keyed);
      if (group == nullptr) {
        for (std::uint32_t k = 0; k < n_keyed; ++k) s[static_cast<Sel>(keyed[k])] = RowState::Bail;
        return;
      }
      for (std::uint32_t k = 0; k < n_keyed;) {
        const std::uint64_t row = keyed[k] >> 16;
        std::uint32_t size = 0;
        for (; k < n_keyed && keyed[k] >> 16 == row; ++k) group[size++] = static_cast<Sel>(keyed[k]);
        row_result(rows[row], f, group, size, v, s, depth);
      }
    }
  }

  // A row's full test. Its conditions are pure, so the row holds when all
  // of them do whatever the order they are tested in: the tests of the
  // demand's fields come first, so that a row its dates or quantity rule out
  // (a season, a tier) costs no comparison of attribute values.
  template <class Demand>
  [[gnu::always_inline]] bool row_holds(const Row& row, const Demand& d, AttributeLookup<T, Demand>& attr) const {
    const CompiledTest* c = p_.conditions.data() + row.conditions;
    const CompiledTest* ce = c + row.n_conditions;
    for (const CompiledTest* t = c; t != ce; ++t)
      if (t->field() != TestField::Attribute && !matches(*t, p_.operands, d, attr)) return false;
    for (const CompiledTest* t = c; t != ce; ++t)
      if (t->field() == TestField::Attribute && !matches(*t, p_.operands, d, attr)) return false;
    return true;
  }
  template <class Demand>
  std::uint32_t scan_rows(const Row* rows, std::uint32_t n, const Demand& d, AttributeLookup<T, Demand>& attr) const {
    for (std::uint32_t r = 0; r < n; ++r)
      if (row_holds(rows[r], d, attr)) return r;
    return n;
  }

  void row_result(const Row& row, Frame f, const Sel* sel, std::uint32_t n, double* v, RowState* s, unsigned depth) {
    if (!row.has_extra) return fill(sel, n, v, s, row.number);
    const RowExtra& x = p_.row_extras[row.extra];
    if (x.text == kNoString) return fill(sel, n, v, s, x.number);
    formula(x.code, x.n_code, x.stack, f, sel, n, v, s, depth);
  }

  // The postfix program over a selection: one array of values per stack
  // slot. A demand whose sub-step signals (or bails) leaves the selection
  // with that answer, as the row-by-row formula stops at once; a demand with
  // an undefined operand goes on and is answered undefined at the end.
  // A formula that reads nothing of the demand (literals, the frame's
  // variables, arithmetic: most matrix rows' formulas) has one answer for
  // the whole selection, worked out once with the same operations in the
  // same order. False, with nothing answered, for any other formula.
  static bool uniform_formula(const Instr* pc, const Instr* end, Frame f, const Sel* sel, std::uint32_t n, double* v,
                              RowState* s) {
    constexpr std::uint32_t kMax = 16;
    double stack[kMax];
    std::uint32_t sp = 0;
    bool undefined = false;
    for (; pc != end; ++pc) {
      const FOp op = pc->op;
      if (op <= FOp::IndexError) {  // a push
        if (sp == kMax) return false;
        double x = 0.0;
        switch (op) {
          case FOp::Literal:
            x = std::bit_cast<double>(pc->bits);
            break;
          case FOp::Variable:
            if (const double* b = lookup(f.env, pc->a)) {
              x = *b;
            } else {
              undefined = true;
            }
            break;
          case FOp::VariableOr:
            x = variable_or(*pc, f.env);
            break;
          case FOp::IndexError:
            undefined = true;
            break;
          default:  // an attribute or a call: not the same for every demand
            return false;
        }
        stack[sp++] = x;
        continue;
      }
      if (sp == 0 || (sp == 1 && op >= FOp::Add && op <= FOp::Div)) return false;
      double& top = stack[sp - 1];
      switch (op) {
        case FOp::Add: stack[sp - 2] = apply(FOp::Add, stack[sp - 2], top); --sp; break;
        case FOp::Sub: stack[sp - 2] = apply(FOp::Sub, stack[sp - 2], top); --sp; break;
        case FOp::Mult: stack[sp - 2] = apply(FOp::Mult, stack[sp - 2], top); --sp; break;
        case FOp::Div: stack[sp - 2] = apply(FOp::Div, stack[sp - 2], top); --sp; break;
        case FOp::Neg: top = negate(top); break;
        case FOp::AddLiteral: top = apply(FOp::AddLiteral, top, std::bit_cast<double>(pc->bits)); break;
        case FOp::SubLiteral: top = apply(FOp::SubLiteral, top, std::bit_cast<double>(pc->bits)); break;
        case FOp::MultLiteral: top = apply(FOp::MultLiteral, top, std::bit_cast<double>(pc->bits)); break;
        case FOp::DivLiteral: top = apply(FOp::DivLiteral, top, std::bit_cast<double>(pc->bits)); break;
        case FOp::AddVariableOr: top = apply(FOp::AddVariableOr, top, variable_or(*pc, f.env)); break;
        case FOp::SubVariableOr: top = apply(FOp::SubVariableOr, top, variable_or(*pc, f.env)); break;
        case FOp::MultVariableOr: top = apply(FOp::MultVariableOr, top, variable_or(*pc, f.env)); break;
        case FOp::DivVariableOr: top = apply(FOp::DivVariableOr, top, variable_or(*pc, f.env)); break;
        default:
          return false;
      }
    }
    if (undefined)
      fill(sel, n, s, RowState::Undefined);
    else
      fill(sel, n, v, s, sp != 0 ? stack[sp - 1] : 0.0);
    return true;
  }

  [[gnu::noinline]] void formula(std::uint32_t offset, std::uint32_t count, std::uint32_t stack, Frame f,
                                 const Sel* sel, std::uint32_t n, double* v, RowState* s, unsigned depth) {
    const Instr* code = p_.code.data() + offset;
    if (uniform_formula(code, code + count, f, sel, n, v, s)) return;
    const SpanArena::Mark mark(arena_);
    const std::uint32_t n_slots = stack + 2;
    double* slots = arena_.take<double>(std::size_t{n_slots} * kRows);
    std::uint8_t* undefined = arena_.take<std::uint8_t>(kRows);
    Sel* act = arena_.take<Sel>(n);
    double* call_v = arena_.take<double>(kRows);
    RowState* call_s = arena_.take<RowState>(kRows);
    if (slots == nullptr || undefined == nullptr || act == nullptr || call_v == nullptr || call_s == nullptr)
      return fill(sel, n, s, RowState::Bail);
    std::copy_n(sel, n, act);
    std::uint32_t m = n;
    for (std::uint32_t k = 0; k < n; ++k) undefined[sel[k]] = 0;
    std::uint32_t sp = 0;  // slots in use; the top is slots[sp - 1]
    const auto slot = [&](std::uint32_t i) { return slots + std::size_t{i} * kRows; };
    const auto binary = [&](auto op) {
      double* a = slot(sp - 2);
      const double* b = slot(sp - 1);
      for (std::uint32_t k = 0; k < m; ++k) a[act[k]] = op(a[act[k]], b[act[k]]);
      --sp;
    };
    const auto with = [&](double x, auto op) {
      double* a = slot(sp - 1);
      for (std::uint32_t k = 0; k < m; ++k) a[act[k]] = op(a[act[k]], x);
    };
    const auto all_undefined = [&]() {
      for (std::uint32_t k = 0; k < m; ++k) undefined[act[k]] = 1;
    };
    const auto plus = [](double a, double b) { return apply(FOp::Add, a, b); };
    const auto minus = [](double a, double b) { return apply(FOp::Sub, a, b); };
    const auto times = [](double a, double b) { return apply(FOp::Mult, a, b); };
    const auto over = [](double a, double b) { return apply(FOp::Div, a, b); };
    for (const Instr *pc = p_.code.data() + offset, *end = pc + count; pc != end && m != 0; ++pc) {
      const FOp op = pc->op;
      if (op <= FOp::IndexError) {  // a push
        if (sp == n_slots) return fill(act, m, s, RowState::Bail);
        double* top = slot(sp++);
        switch (op) {
          case FOp::Literal: {
            const double x = std::bit_cast<double>(pc->bits);
            for (std::uint32_t k = 0; k < m; ++k) top[act[k]] = x;
            break;
          }
          case FOp::Variable: {
            const double* x = lookup(f.env, pc->a);
            if (x == nullptr) all_undefined();
            const double value = x != nullptr ? *x : 0.0;
            for (std::uint32_t k = 0; k < m; ++k) top[act[k]] = value;
            break;
          }
          case FOp::VariableOr: {
            const double x = variable_or(*pc, f.env);
            for (std::uint32_t k = 0; k < m; ++k) top[act[k]] = x;
            break;
          }
          case FOp::Attribute: {
            const auto& a = numbers(p_.attributes[pc->a].key);
            for (std::uint32_t k = 0; k < m; ++k) {
              const Sel r = act[k];
              top[r] = a.number[r];  // 0 where there is none
              undefined[r] |= 1 - a.has_number[r];
            }
            break;
          }
          case FOp::Call: {
            eval(pc->a, f, act, m, call_v, call_s, depth + 1);
            std::uint32_t kept = 0;
            for (std::uint32_t k = 0; k < m; ++k) {
              const Sel r = act[k];
              switch (call_s[r]) {
                case RowState::Value:
                  top[r] = call_v[r];
                  act[kept++] = r;
                  break;
                case RowState::Undefined:
                  undefined[r] = 1;
                  top[r] = 0.0;
                  act[kept++] = r;
                  break;
                default:  // a signal or a bail ends the formula for it
                  s[r] = call_s[r];
              }
            }
            m = kept;
            break;
          }
          default:  // IndexError
            all_undefined();
            for (std::uint32_t k = 0; k < m; ++k) top[act[k]] = 0.0;
        }
        continue;
      }
      if (sp == 0 || (sp == 1 && op >= FOp::Add && op <= FOp::Div)) return fill(act, m, s, RowState::Bail);
      switch (op) {
        case FOp::Add: binary(plus); break;
        case FOp::Sub: binary(minus); break;
        case FOp::Mult: binary(times); break;
        case FOp::Div: binary(over); break;
        case FOp::Neg: {
          double* a = slot(sp - 1);
          for (std::uint32_t k = 0; k < m; ++k) a[act[k]] = negate(a[act[k]]);
          break;
        }
        case FOp::AddLiteral: with(std::bit_cast<double>(pc->bits), plus); break;
        case FOp::SubLiteral: with(std::bit_cast<double>(pc->bits), minus); break;
        case FOp::MultLiteral: with(std::bit_cast<double>(pc->bits), times); break;
        case FOp::DivLiteral: with(std::bit_cast<double>(pc->bits), over); break;
        case FOp::AddVariableOr: with(variable_or(*pc, f.env), plus); break;
        case FOp::SubVariableOr: with(variable_or(*pc, f.env), minus); break;
        case FOp::MultVariableOr: with(variable_or(*pc, f.env), times); break;
        case FOp::DivVariableOr: with(variable_or(*pc, f.env), over); break;
        default:
          return fill(act, m, s, RowState::Bail);
      }
    }
    const double* top = sp != 0 ? slot(sp - 1) : nullptr;
    for (std::uint32_t k = 0; k < m; ++k) {
      const Sel r = act[k];
      if (undefined[r] != 0) {
        s[r] = RowState::Undefined;
      } else {
        v[r] = top != nullptr ? top[r] : 0.0;
        s[r] = RowState::Value;
      }
    }
  }

  const CompiledProgram<T>& p_;
  SpanArena& arena_;
  Tables& t_;
  const std::uintptr_t stack_limit_;
  const std::atomic<bool>* stop_;
  std::uint32_t* chosen_ = nullptr;  // with kChosenRows: by demand of the span
  const D* demands_ = nullptr;
  std::uint32_t n_ = 0;
  const Column* columns_ = nullptr;
  SpanFields<T> fields_;
  std::size_t n_columns_ = 0;
  std::size_t first_ = 0;
};

}  // namespace vaskel::detail
