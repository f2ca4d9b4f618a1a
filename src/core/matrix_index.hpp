// The index of a large price matrix: the first row whose conditions all hold,
// found without testing every row.
//
// A row's shape is the set of fields it tests for equality (the demand date,
// the start date, the quantity, attribute A, ...). Rows of one shape are
// hashed by the values they require; a demand's values for the same fields
// give one hash per shape, and its bucket holds the ascending list of the
// rows that may hold. Shapes are probed in the order of their smallest row,
// and probing stops once no shape left can hold a row before the best one
// found. Every candidate gets the same full row test the plain scan uses, so
// a hash only has to be no finer than the engine's equality: collisions and
// extra candidates cost time, never correctness.
//
// Equality rules the keys respect:
//  - a value with a number view (to_f64) equals exactly the values whose
//    number is totalized-equal: numbers hash by value, -0.0 as 0.0;
//  - a NaN number equals every number: a row requiring NaN keeps that
//    condition out of its shape (only the full test checks it), and a demand
//    whose attribute is a NaN number makes the probe give up for a plain scan;
//  - values of different kinds are never equal (hashes may still collide);
//  - a quantity "is" q within 1e-9: the row goes under the hash of each
//    coarse bucket its tolerance reaches, the demand probes its own bucket; a
//    NaN or infinite quantity matches no quantity condition.
//
// A bucket that stays long (rows differing only by ranges: seasons, tiers)
// is split on one range dimension (demand date, start date or quantity) into
// the elementary intervals of its bounds, each holding the ascending list of
// the rows that cover it; long lists split again on another dimension. Rows
// without the dimension sit in a side list probed as well.
//
// The index needs hashes of the bundle's values: index_hash(v) for custom
// values that have no number view and for non-integral date-times, found by
// argument-dependent lookup. A bundle without them keeps the scan.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/compiled_test.hpp"
#include "core/large_array.hpp"
#include "core/demand.hpp"
#include "core/types.hpp"

namespace vaskel {

namespace matrix_index_detail {

inline constexpr std::uint64_t mix(std::uint64_t x) noexcept {
  // The finaliser of MurmurHash3: every input bit reaches every output bit.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

inline constexpr std::uint64_t combine(std::uint64_t h, std::uint64_t v) noexcept {
  return mix(h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)));
}

// A number, -0.0 as 0.0 (the caller keeps NaN out).
inline std::uint64_t number_hash(double x) noexcept {
  if (x == 0.0) x = 0.0;
  return mix(std::bit_cast<std::uint64_t>(x) ^ 0x6e756d626572ULL);
}

// The quantity buckets: 1/1024 wide (a power of two, so scaling is exact).
inline constexpr double kQuantityScale = 1024.0;
inline std::uint64_t quantity_bucket_hash(double x) noexcept {
  double b = std::floor(x * kQuantityScale);
  if (b == 0.0) b = 0.0;
  return mix(std::bit_cast<std::uint64_t>(b));
}

// The hash of a date-time; index_hash (found by argument-dependent lookup)
// for date-times that are not integers.
template <class DateTime>
std::uint64_t date_hash(const DateTime& d) {
  if constexpr (std::is_integral_v<DateTime>)
    return mix(static_cast<std::uint64_t>(d));
  else
    return static_cast<std::uint64_t>(index_hash(d));
}

// The hash of a custom value; nullopt for a NaN number (equal to every number).
template <class CustomValue>
std::optional<std::uint64_t> value_hash(const CustomValue& v) {
  if (const std::optional<double> x = to_f64(v)) {
    if (std::isnan(*x)) return std::nullopt;
    return number_hash(*x);
  }
  return static_cast<std::uint64_t>(index_hash(v)) ^ 0x5bd1e995ULL;
}

}  // namespace matrix_index_detail

template <class V>
concept AdlIndexHash = requires(const V& v) {
  { index_hash(v) } -> std::convertible_to<std::uint64_t>;
};

template <class V>
concept IndexHashableDate = std::is_integral_v<V> || AdlIndexHash<V>;

// Bundles whose matrices may be indexed.
template <class T>
concept IndexableTypes =
    VaskelTypes<T> && IndexHashableDate<typename T::DateTime> && AdlIndexHash<typename T::CustomValue> &&
    std::totally_ordered<typename T::AttrKey>;

// What the span evaluator's walk of cursors (below) found for a demand in an
// index's first shape: its key hash, and, once the walk reached the end of
// the demand's path with no side list on the way, the rows of that shape
// that may hold (the list probing would test; none when the shape has no
// bucket for the key).
struct ShapeHint {
  std::uint64_t hash = 0;
  const std::uint32_t* rows = nullptr;
  std::uint32_t n_rows = 0;
  bool complete = false;  // rows/n_rows are the shape's whole list of candidates
};

template <VaskelTypes T>
  requires IndexableTypes<T>
class MatrixIndex {
 public:
  using DateTime = typename T::DateTime;
  using CustomValue = typename T::CustomValue;
  using AttrKey = typename T::AttrKey;
  using Condition = CompiledTest;
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  // Rows 0..n-1; row_conditions(r) is the span of row r's compiled conditions.
  template <class RowConditions>
  static MatrixIndex build(std::uint32_t n_rows, RowConditions&& row_conditions, const TestOperands<T>& operands);

  // The first row (below n_rows) for which holds(row) is true, exactly as a
  // scan from row 0 would find it; n_rows when there is none. `scan()` is
  // called instead when the index cannot answer (a NaN attribute value on an
  // indexed field): it must return the scan's answer.
  // `first`, when not null, is what the span evaluator's cursor walk found for the
  // demand in the first shape: its key hash, maybe its candidates too.
  template <class D, class Holds, class Scan>
    requires PriceDemand<D, T>
  std::uint32_t first_match(const D& demand, AttributeLookup<T, D>& attr, std::uint32_t n_rows, Holds&& holds,
                            Scan&& scan, const ShapeHint* first = nullptr) const;

  std::size_t memory_bytes() const noexcept {
    return shapes_.capacity() * sizeof(Shape) + fields_.capacity() * sizeof(FieldRef) +
           slots_.capacity() * sizeof(Slot) + nodes_.capacity() * sizeof(Node) + lists_.capacity() * 4 +
           children_.capacity() * sizeof(Ref) + date_points_.capacity() * sizeof(DateTime) + quantity_points_.capacity() * 8;
  }
  std::size_t shape_count() const noexcept { return shapes_.size(); }

  // For explaining a demand that no row holds for: calls visit(row) for the
  // rows of the demand's key in every shape, each bucket whole (every range
  // interval and side list), unordered and possibly more than once, reading
  // at most `budget` entries of lists and nodes in all, so that a huge
  // bucket costs no more than that. A bucket may hold rows of other keys
  // too (hash collisions): the caller tests what it is given. False when
  // the index cannot tell (a NaN attribute value, equal to every number).
  template <class D, class Visit>
    requires PriceDemand<D, T>
  bool for_each_key_row(const D& demand, AttributeLookup<T, D>& attr, std::size_t budget, Visit&& visit) const {
    std::vector<Ref> work;
    for (const Shape& s : shapes_) {
      bool unanswerable = false;
      const std::optional<std::uint64_t> h = key_hash(s, demand, attr, &unanswerable);
      if (unanswerable) return false;
      const Ref* ref = h ? find(s, *h) : nullptr;
      if (ref == nullptr) continue;
      work.assign(1, *ref);
      while (!work.empty() && budget > 0) {
        const Ref r = work.back();
        work.pop_back();
        --budget;
        if (r.is_list()) {
          const std::uint32_t* row = lists_.data() + r.first;
          for (std::uint32_t i = 0, n = r.count & ~kListTag; i < n && budget > 0; ++i, --budget) visit(row[i]);
          continue;
        }
        const Node& node = nodes_[r.first];
        work.push_back(node.without);
        for (std::uint32_t i = 0; i <= node.count; ++i) work.push_back(children_[node.children + i]);
      }
    }
    return true;
  }

 private:
  enum class FieldKind : std::uint8_t { DemandDate, StartDate, Quantity, Attribute };
  struct FieldRef {
    FieldKind kind;
    AttrKey key{};  // Attribute only
  };
  struct Shape {
    std::uint32_t min_row;
    std::uint32_t fields, n_fields;  // in fields_
    std::uint32_t slots;             // offset in slots_; a power-of-two count
    std::uint32_t mask;
  };
  // A list of rows (count | kListTag, from `first` in lists_; most buckets
  // are short lists, kept without a node) or a range node (its number).
  static constexpr std::uint32_t kListTag = std::uint32_t{1} << 31;
  struct Ref {
    std::uint32_t first = 0;
    std::uint32_t count = kListTag;  // an empty list
    bool is_list() const noexcept { return (count & kListTag) != 0; }
  };
  struct Slot {
    std::uint64_t hash;
    Ref ref;  // ref.first == kNone: an empty slot
  };
  enum class NodeKind : std::uint8_t { DemandDateRange, StartDateRange, QuantityRange };
  struct Node {
    NodeKind kind;
    std::uint32_t first, count;  // the points (count), shared by nodes with the same points
    std::uint32_t children;      // count + 1 refs in children_
    Ref without;                 // the rows without the dimension
  };

  static constexpr std::size_t kLongList = 4;  // split lists longer than this
  static constexpr int kMaxDepth = 3;

 public:
  // Looking ahead, for a batch that knows its next demands: a cursor follows
  // the path first_match will take for a demand in the first shape, one
  // dependent load a step, prefetching the line the next step reads, so that
  // the loads of several demands overlap instead of following each other.
  // Only a hint: it reads the index, changes nothing and decides nothing.
  struct Cursor {
    enum Stage : std::uint8_t { kDone, kSlot, kNode, kChild, kList };
    Stage stage = kDone;
    // Once done: the list of rows reached (the candidates the probe tests
    // first, ascending), if any.
    const std::uint32_t* rows = nullptr;
    std::uint32_t n_rows = 0;
    std::uint64_t hash = 0;
    bool hashed = false;  // `hash` is the demand's key hash for the first shape
    // Done, and rows/n_rows are all the first shape holds for the demand: no
    // node on the way had rows without its dimension (a side list the walk
    // does not follow).
    bool complete = false;
    bool side = false;  // a node on the way has a side list
    Ref ref;
    const Ref* child = nullptr;

    ShapeHint hint() const noexcept { return {hash, rows, n_rows, complete}; }
  };
  template <class D>
    requires PriceDemand<D, T>
  void look_ahead(Cursor& c, const D& demand, AttributeLookup<T, D>& attr) const {
    c.stage = Cursor::kDone;
    c.rows = nullptr;
    c.n_rows = 0;
    c.hashed = false;
    c.complete = false;
    c.side = false;
    if (shapes_.empty()) return;
    const Shape& s = shapes_.front();
    const std::optional<std::uint64_t> h = key_hash(s, demand, attr);
    if (!h) return;
    c.hash = *h;
    c.hashed = true;
    c.stage = Cursor::kSlot;
    __builtin_prefetch(&slots_[s.slots + (static_cast<std::uint32_t>(*h) & s.mask)]);
  }
  // The attribute the first shape is keyed on alone, or null. A caller that
  // knows a demand's value_hash of it (hashed once for several matrices, or
  // once for a dictionary's entry) starts the walk with look_ahead_hashed.
  const AttrKey* single_attribute() const noexcept {
    if (shapes_.empty()) return nullptr;
    const Shape& s = shapes_.front();
    return s.n_fields == 1 && fields_[s.fields].kind == FieldKind::Attribute ? &fields_[s.fields].key : nullptr;
  }
  // look_ahead for a demand whose value of single_attribute() has this
  // value_hash (a value that has one: not a NaN number).
  void look_ahead_hashed(Cursor& c, std::uint64_t value_hash) const noexcept {
    c.rows = nullptr;
    c.n_rows = 0;
    c.complete = false;
    c.side = false;
    const Shape& s = shapes_.front();
    c.hash = matrix_index_detail::combine(0, value_hash);  // as key_hash combines its one field
    c.hashed = true;
    c.stage = Cursor::kSlot;
    __builtin_prefetch(&slots_[s.slots + (static_cast<std::uint32_t>(c.hash) & s.mask)]);
  }

  // The next step; false once the cursor is done.
  template <class D>
    requires PriceDemand<D, T>
  bool look_ahead_step(Cursor& c, const D& demand) const {
    switch (c.stage) {
      case Cursor::kDone:
        return false;
      case Cursor::kSlot: {
        const Ref* ref = find(shapes_.front(), c.hash);
        if (ref == nullptr) {
          c.stage = Cursor::kDone;
          c.complete = true;  // no bucket: the shape holds nothing for the demand
          return false;
        }
        follow(c, *ref);
        return true;
      }
      case Cursor::kNode: {
        const Node& node = nodes_[c.ref.first];
        if (!node.without.is_list() || (node.without.count & ~kListTag) != 0) c.side = true;
        std::uint32_t i = 0;
        if (node.kind == NodeKind::QuantityRange) {
          const double x = demand.quantity();
          if (std::isnan(x)) {
            c.stage = Cursor::kDone;
            return false;
          }
          const double* p = quantity_points_.data() + node.first;
          i = static_cast<std::uint32_t>(std::upper_bound(p, p + node.count, x) - p);
        } else {
          const DateTime& x = node.kind == NodeKind::DemandDateRange ? demand.date() : demand.start_date();
          const DateTime* p = date_points_.data() + node.first;
          i = static_cast<std::uint32_t>(std::upper_bound(p, p + node.count, x) - p);
        }
        c.child = &children_[node.children + i];
        __builtin_prefetch(c.child);
        c.stage = Cursor::kChild;
        return true;
      }
      case Cursor::kChild:
        follow(c, *c.child);
        return true;
      case Cursor::kList:
        c.rows = lists_.data() + c.ref.first;
        c.n_rows = c.ref.count & ~kListTag;
        c.stage = Cursor::kDone;
        c.complete = !c.side;
        return false;
    }
    return false;
  }

 private:

  // --- Building ---------------------------------------------------------

  struct Builder;

  // --- Probing ----------------------------------------------------------

  template <class D, class Holds>
  std::uint32_t probe(Ref ref, const D& demand, std::uint32_t bound, Holds& holds) const {
    if (ref.is_list()) {
      for (const std::uint32_t *r = lists_.data() + ref.first, *e = r + (ref.count & ~kListTag); r != e && *r < bound;
           ++r)
        if (holds(*r)) return *r;
      return bound;
    }
    const Node& node = nodes_[ref.first];
    bound = probe(node.without, demand, bound, holds);
    switch (node.kind) {
      case NodeKind::DemandDateRange:
      case NodeKind::StartDateRange: {
        const DateTime& x = node.kind == NodeKind::DemandDateRange ? demand.date() : demand.start_date();
        const DateTime* p = date_points_.data() + node.first;
        const auto i = static_cast<std::uint32_t>(std::upper_bound(p, p + node.count, x) - p);
        return probe(children_[node.children + i], demand, bound, holds);
      }
      case NodeKind::QuantityRange: {
        const double x = demand.quantity();
        if (std::isnan(x)) return bound;  // no quantity range holds
        const double* p = quantity_points_.data() + node.first;
        const auto i = static_cast<std::uint32_t>(std::upper_bound(p, p + node.count, x) - p);
        return probe(children_[node.children + i], demand, bound, holds);
      }
    }
    return bound;
  }

  void follow(Cursor& c, Ref ref) const noexcept {
    c.ref = ref;
    if (ref.is_list()) {
      if ((ref.count & ~kListTag) == 0) {
        c.stage = Cursor::kDone;
        c.complete = !c.side;
        return;
      }
      __builtin_prefetch(&lists_[ref.first]);
      c.stage = Cursor::kList;
    } else {
      __builtin_prefetch(&nodes_[ref.first]);
      c.stage = Cursor::kNode;
    }
  }

  // The hash of a demand's values for the fields of shape s; nullopt when
  // no row of the shape can hold (a missing attribute, a quantity that is
  // not finite) or when the index cannot answer (`unanswerable` set: a NaN
  // attribute value, equal to every number).
  template <class D>
  std::optional<std::uint64_t> key_hash(const Shape& s, const D& demand, AttributeLookup<T, D>& attr,
                                        bool* unanswerable = nullptr) const {
    std::uint64_t h = 0;
    for (const FieldRef *fr = fields_.data() + s.fields, *fe = fr + s.n_fields; fr != fe; ++fr) {
      std::uint64_t v = 0;
      switch (fr->kind) {
        case FieldKind::DemandDate:
          v = matrix_index_detail::date_hash(demand.date());
          break;
        case FieldKind::StartDate:
          v = matrix_index_detail::date_hash(demand.start_date());
          break;
        case FieldKind::Quantity: {
          const double q = demand.quantity();
          if (!std::isfinite(q)) return std::nullopt;  // no quantity "is" holds
          v = matrix_index_detail::quantity_bucket_hash(q);
          break;
        }
        case FieldKind::Attribute: {
          const CustomValue* value = attr(fr->key);
          if (value == nullptr) return std::nullopt;
          const std::optional<std::uint64_t> vh = matrix_index_detail::value_hash(*value);
          if (!vh) {
            if (unanswerable != nullptr) *unanswerable = true;
            return std::nullopt;
          }
          v = *vh;
          break;
        }
      }
      h = matrix_index_detail::combine(h, v);
    }
    return h;
  }

  const Ref* find(const Shape& s, std::uint64_t h) const noexcept {
    for (std::uint32_t i = static_cast<std::uint32_t>(h) & s.mask;; i = (i + 1) & s.mask) {
      const Slot& slot = slots_[s.slots + i];
      if (slot.ref.first == kNone) return nullptr;
      if (slot.hash == h) return &slot.ref;
    }
  }

  std::vector<Shape> shapes_;  // in the order of their smallest row
  std::vector<FieldRef> fields_;
  LargeArray<Slot> slots_;
  LargeArray<Node> nodes_;
  LargeArray<std::uint32_t> lists_;
  LargeArray<Ref> children_;
  std::vector<DateTime> date_points_;
  std::vector<double> quantity_points_;
};

template <VaskelTypes T>
  requires IndexableTypes<T>
template <class D, class Holds, class Scan>
  requires PriceDemand<D, T>
std::uint32_t MatrixIndex<T>::first_match(const D& demand, AttributeLookup<T, D>& attr, std::uint32_t n_rows,
                                          Holds&& holds, Scan&& scan, const ShapeHint* first) const {
  std::uint32_t best = n_rows;
  for (const Shape& s : shapes_) {
    if (s.min_row >= best) break;  // every later shape starts later still
    const bool hinted = first != nullptr && &s == shapes_.data();
    if (hinted && first->complete) {
      // The walk already went where probe() would: test its list.
      for (const std::uint32_t *r = first->rows, *e = r + first->n_rows; r != e && *r < best; ++r)
        if (holds(*r)) {
          best = *r;
          break;
        }
      continue;
    }
    bool unanswerable = false;
    const std::optional<std::uint64_t> h =
        hinted ? std::optional<std::uint64_t>(first->hash) : key_hash(s, demand, attr, &unanswerable);
    if (unanswerable) return scan();  // a NaN number: equal to every number
    if (!h) continue;
    if (const Ref* ref = find(s, *h)) best = probe(*ref, demand, best, holds);
  }
  return best;
}

// ---------------------------------------------------------------------------

template <VaskelTypes T>
  requires IndexableTypes<T>
struct MatrixIndex<T>::Builder {
  using List = std::span<const std::uint32_t>;

  MatrixIndex& ix;
  const TestOperands<T>& operands;
  std::vector<std::span<const Condition>> rows;  // conditions of each row

  Builder(MatrixIndex& index, const TestOperands<T>& ops) : ix(index), operands(ops) {}

  // The scratch space of one depth of splitting, reused from bucket to
  // bucket: the lists of a split stay as they are while its children, one
  // level deeper, are built.
  struct Level {
    std::vector<DateTime> date_points[2];  // demand date, start date
    std::vector<double> quantity_points;
    std::vector<std::uint32_t> starts;  // of each interval's list in `lists`
    std::vector<std::uint32_t> lists, without;
    std::vector<Ref> children;
  };
  Level levels[kMaxDepth];

  template <class P>
  std::vector<P>& points_at(int depth, NodeKind dim) {
    if constexpr (std::is_floating_point_v<P>) {
      return levels[depth].quantity_points;
    } else {
      return levels[depth].date_points[dim == NodeKind::StartDateRange ? 1 : 0];
    }
  }

  // The first range of each dimension with both bounds in each row, or
  // nullptr, found once: splitting asks for them again and again. (A row
  // whose ranges lack a bound sits with the rows without the dimension: the
  // full test checks it.)
  std::vector<std::array<const Condition*, 3>> ranges;

  void find_ranges() {
    ranges.assign(rows.size(), {nullptr, nullptr, nullptr});
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (const Condition& c : rows[r]) {
        using K = TestKind;
        NodeKind dim;
        switch (c.kind) {
          case K::DemandDateRange: dim = NodeKind::DemandDateRange; break;
          case K::StartDateRange: dim = NodeKind::StartDateRange; break;
          case K::QuantityRange: dim = NodeKind::QuantityRange; break;
          default: continue;
        }
        const Condition*& first = ranges[r][static_cast<std::size_t>(dim)];
        if (first == nullptr && c.has_lower && c.has_upper) first = &c;
      }
    }
  }
  const Condition* range_of(std::uint32_t r, NodeKind dim) const { return ranges[r][static_cast<std::size_t>(dim)]; }

  // --- Buckets alike ---
  //
  // The buckets of a catalog mostly hold rows alike: the same seasons and
  // tiers for each SKU. The tree node() builds for a bucket depends only on
  // its rows' range operands, position by position (the rows themselves are
  // only labels in its lists), so a bucket keyed like an earlier one gets a
  // copy of the earlier one's tree with its own rows put in place: what
  // splitting it would have built, entry for entry.
  struct Template {
    std::uint64_t hash;
    std::uint32_t key, n_rows;  // the key in `template_keys`: three operands a row
    std::uint32_t nodes, n_nodes, children, n_children, lists, n_lists;  // the tree in the index's arrays
    std::uint32_t positions;  // in `template_positions`: each of its list entries as a position in the bucket
    Ref root;
  };
  std::vector<Template> templates;
  std::vector<std::uint32_t> template_keys, template_positions, template_slots, key;

  Ref bucket(List list) {
    if (list.size() <= kLongList) return list_node(list);
    key.clear();
    std::uint64_t h = list.size();
    for (std::uint32_t r : list) {
      for (const Condition* c : ranges[r]) {
        const std::uint32_t k = c == nullptr ? kNone : c->operand;
        key.push_back(k);
        h = (h ^ k) * 0x9e3779b97f4a7c15ULL;
      }
    }
    h = matrix_index_detail::mix(h);
    if (2 * (templates.size() + 1) > template_slots.size()) grow_templates();
    const std::size_t mask = template_slots.size() - 1;
    std::size_t i = static_cast<std::size_t>(h) & mask;
    for (; template_slots[i] != kNone; i = (i + 1) & mask) {
      const Template& t = templates[template_slots[i]];
      if (t.hash == h && t.n_rows == list.size() &&
          std::equal(key.begin(), key.end(), template_keys.begin() + t.key))
        return copy(t, list);
    }
    Template t{h, checked(template_keys.size()), static_cast<std::uint32_t>(list.size()), checked(ix.nodes_.size()),
               0, checked(ix.children_.size()), 0, checked(ix.lists_.size()), 0, checked(template_positions.size()),
               Ref{}};
    t.root = node(list, 0, 0);
    t.n_nodes = checked(ix.nodes_.size() - t.nodes);
    t.n_children = checked(ix.children_.size() - t.children);
    t.n_lists = checked(ix.lists_.size() - t.lists);
    for (std::uint32_t k = 0; k < t.n_lists; ++k) {
      const std::uint32_t r = ix.lists_[t.lists + k];
      const auto at = std::lower_bound(list.begin(), list.end(), r) - list.begin();
      template_positions.push_back(static_cast<std::uint32_t>(at));
    }
    template_keys.insert(template_keys.end(), key.begin(), key.end());
    template_slots[i] = checked(templates.size());
    templates.push_back(t);
    return t.root;
  }

  // The tree of template t for the rows of `list`, appended.
  Ref copy(const Template& t, List list) {
    const std::uint32_t dn = checked(ix.nodes_.size()) - t.nodes, dc = checked(ix.children_.size()) - t.children,
                        dl = checked(ix.lists_.size()) - t.lists;
    const auto moved = [&](Ref ref) {
      if (!ref.is_list())
        ref.first += dn;
      else if (ref.count != kListTag)  // an empty list points nowhere
        ref.first += dl;
      return ref;
    };
    for (std::uint32_t k = 0; k < t.n_lists; ++k) ix.lists_.push_back(list[template_positions[t.positions + k]]);
    for (std::uint32_t k = 0; k < t.n_children; ++k) {
      const Ref ref = ix.children_[t.children + k];
      ix.children_.push_back(moved(ref));
    }
    for (std::uint32_t k = 0; k < t.n_nodes; ++k) {
      Node n = ix.nodes_[t.nodes + k];
      n.children += dc;
      n.without = moved(n.without);
      ix.nodes_.push_back(n);
    }
    return moved(t.root);
  }

  void grow_templates() {
    template_slots.assign(std::max<std::size_t>(64, 2 * template_slots.size()), kNone);
    const std::size_t mask = template_slots.size() - 1;
    for (std::size_t k = 0; k < templates.size(); ++k) {
      std::size_t i = static_cast<std::size_t>(templates[k].hash) & mask;
      while (template_slots[i] != kNone) i = (i + 1) & mask;
      template_slots[i] = static_cast<std::uint32_t>(k);
    }
  }

  Ref list_node(List list) {
    if (list.size() >= kListTag) throw std::length_error("matrix index too large");
    const Ref ref{checked(ix.lists_.size()), static_cast<std::uint32_t>(list.size()) | kListTag};
    ix.lists_.insert(ix.lists_.end(), list.begin(), list.end());
    return ref;
  }

  // A node for the ascending list; `used` marks the dimensions already split on.
  Ref node(List list, unsigned used, int depth) {
    if (list.size() <= kLongList || depth >= kMaxDepth) return list_node(list);
    // Try each free dimension; keep the one with the shortest expected walk.
    struct Choice {
      NodeKind dim;
      double cost;
    };
    std::optional<Choice> best;
    for (NodeKind dim : {NodeKind::DemandDateRange, NodeKind::StartDateRange, NodeKind::QuantityRange}) {
      if (used & (1u << static_cast<unsigned>(dim))) continue;
      const std::optional<double> cost =
          dim == NodeKind::QuantityRange ? split_cost<double>(list, dim, depth)
                                         : split_cost<DateTime>(list, dim, depth);
      if (cost && *cost < static_cast<double>(list.size()) / 2 && (!best || *cost < best->cost))
        best = Choice{dim, *cost};
    }
    if (!best) return list_node(list);
    return best->dim == NodeKind::QuantityRange ? split<double>(list, best->dim, used, depth)
                                                : split<DateTime>(list, best->dim, used, depth);
  }

  template <class P>
  static bool usable(const P& lo, const P& hi) {
    if constexpr (std::is_floating_point_v<P>) {
      if (std::isnan(lo) || std::isnan(hi)) return false;  // holds for no quantity
    }
    return lo < hi;  // an empty or inverted range holds for nothing
  }

  template <class P>
  std::pair<P, P> bounds(const Condition& c) const {
    if constexpr (std::is_floating_point_v<P>) {
      return {operands.numbers[c.operand], operands.numbers[c.operand + 1]};
    } else {
      return {operands.dates[c.operand], operands.dates[c.operand + 1]};
    }
  }

  // The sorted distinct bounds of the list's ranges on the dimension, in `pts`.
  template <class P>
  void points(List list, NodeKind dim, std::vector<P>& pts) const {
    pts.clear();
    for (std::uint32_t r : list) {
      if (const Condition* c = range_of(r, dim)) {
        const auto [lo, hi] = bounds<P>(*c);
        if (!usable(lo, hi)) continue;
        pts.push_back(lo);
        pts.push_back(hi);
      }
    }
    std::sort(pts.begin(), pts.end());
    pts.erase(std::unique(pts.begin(), pts.end(), [](const P& a, const P& b) { return !(a < b) && !(b < a); }),
              pts.end());
  }

  template <class P>
  static std::uint32_t position(const std::vector<P>& pts, const P& x) {
    return static_cast<std::uint32_t>(std::lower_bound(pts.begin(), pts.end(), x) - pts.begin());
  }

  // The expected number of rows a probe walks: the side list, plus the mean
  // interval list. nullopt when the split would store too much. Leaves the
  // points in the level's scratch, for split().
  template <class P>
  std::optional<double> split_cost(List list, NodeKind dim, int depth) {
    std::vector<P>& pts = points_at<P>(depth, dim);
    points<P>(list, dim, pts);
    if (pts.size() < 2) return std::nullopt;
    std::size_t covered = 0, without = 0;
    for (std::uint32_t r : list) {
      const Condition* c = range_of(r, dim);
      if (c == nullptr) {
        ++without;
        continue;
      }
      const auto [lo, hi] = bounds<P>(*c);
      if (usable(lo, hi)) covered += position(pts, hi) - position(pts, lo);
    }
    if (covered > 4 * list.size() + 64) return std::nullopt;
    return static_cast<double>(without) + static_cast<double>(covered) / static_cast<double>(pts.size() - 1);
  }

  // Splits on the points split_cost left for the dimension at this depth.
  template <class P>
  Ref split(List list, NodeKind dim, unsigned used, int depth) {
    Level& level = levels[depth];
    const std::vector<P>& pts = points_at<P>(depth, dim);
    // Interval i (1..n-1) is [pts[i-1], pts[i]); 0 and n hold no row. The
    // lists of all intervals lie end to end in level.lists: counted first,
    // then filled in the order of the list, so each stays ascending.
    std::vector<std::uint32_t>& starts = level.starts;
    starts.assign(pts.size() + 2, 0);
    level.without.clear();
    for (std::uint32_t r : list) {
      const Condition* c = range_of(r, dim);
      if (c == nullptr) {
        level.without.push_back(r);
        continue;
      }
      const auto [lo, hi] = bounds<P>(*c);
      if (!usable(lo, hi)) continue;  // the row never holds
      for (std::uint32_t i = position(pts, lo) + 1, e = position(pts, hi); i <= e; ++i) ++starts[i + 1];
    }
    for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
    level.lists.resize(starts.back());
    for (std::uint32_t r : list) {
      const Condition* c = range_of(r, dim);
      if (c == nullptr) continue;
      const auto [lo, hi] = bounds<P>(*c);
      if (!usable(lo, hi)) continue;
      for (std::uint32_t i = position(pts, lo) + 1, e = position(pts, hi); i <= e; ++i) level.lists[starts[i]++] = r;
    }
    // starts[i] is now where interval i ends, and interval i starts where i - 1 ends.
    const unsigned now_used = used | (1u << static_cast<unsigned>(dim));
    Node n{dim, 0, checked(pts.size()), 0, Ref{}};
    if (!level.without.empty()) n.without = node(level.without, now_used, depth + 1);
    level.children.assign(pts.size() + 1, Ref{});
    for (std::size_t i = 0; i < level.children.size(); ++i) {
      const std::uint32_t first = i == 0 ? 0 : starts[i - 1];
      if (starts[i] != first)
        level.children[i] = node(List(level.lists.data() + first, starts[i] - first), now_used, depth + 1);
    }
    n.children = checked(ix.children_.size());
    ix.children_.insert(ix.children_.end(), level.children.begin(), level.children.end());
    // Buckets split alike (the same tiers, the same seasons) share their points.
    if constexpr (std::is_floating_point_v<P>) {
      n.first = shared_points(quantity_points, ix.quantity_points_, pts);
    } else {
      n.first = shared_points(date_points, ix.date_points_, pts);
    }
    ix.nodes_.push_back(n);
    return Ref{checked(ix.nodes_.size() - 1), 0};
  }

  template <class P, class Map>
  static std::uint32_t shared_points(Map& known, std::vector<P>& store, const std::vector<P>& pts) {
    if (auto it = known.find(pts); it != known.end()) return it->second;
    const std::uint32_t at = checked(store.size());
    store.insert(store.end(), pts.begin(), pts.end());
    known.emplace(pts, at);
    return at;
  }
  struct PointsLess {
    template <class P>
    bool operator()(const std::vector<P>& a, const std::vector<P>& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](const P& x, const P& y) { return x < y; });
    }
  };
  std::map<std::vector<double>, std::uint32_t, PointsLess> quantity_points;
  std::map<std::vector<DateTime>, std::uint32_t, PointsLess> date_points;

  static std::uint32_t checked(std::size_t n) {
    if (n >= kNone) throw std::length_error("matrix index too large");
    return static_cast<std::uint32_t>(n);
  }
};

template <VaskelTypes T>
  requires IndexableTypes<T>
template <class RowConditions>
MatrixIndex<T> MatrixIndex<T>::build(std::uint32_t n_rows, RowConditions&& row_conditions,
                                     const TestOperands<T>& operands) {
  using K = TestKind;
  namespace mi = matrix_index_detail;
  MatrixIndex ix;
  Builder b(ix, operands);
  b.rows.reserve(n_rows);
  for (std::uint32_t r = 0; r < n_rows; ++r) b.rows.push_back(row_conditions(r));
  b.find_ranges();

  // Shapes, keyed by their fields: kind, then attribute key.
  using FieldKey = std::pair<std::uint8_t, AttrKey>;
  struct Pending {
    std::uint32_t min_row;
    std::vector<FieldRef> fields;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;  // (hash, row)
  };
  std::map<std::vector<FieldKey>, std::uint32_t> shape_ids;
  std::vector<Pending> pending;

  struct Eq {
    FieldRef field;
    const Condition* condition;
  };
  std::vector<Eq> eqs;
  std::vector<FieldKey> key, last_key;
  std::uint32_t last_shape = kNone;  // rows mostly have the shape of the row before
  // The row before (last_shape's), its equalities' places among its
  // conditions and their fields, and whether it used every equality it has.
  std::span<const Condition> before;
  std::vector<std::uint32_t> places;
  std::vector<FieldRef> last_fields;
  bool used_every = false;
  std::uint32_t hashed_operand = kNone;
  std::optional<std::uint64_t> hashed_value;
  for (std::uint32_t r = 0; r < n_rows; ++r) {
    eqs.clear();
    // Rows share stored values (the same SKU row after row): the hash of the
    // value hashed last is kept.
    const auto hash_of_value = [&](std::uint32_t operand) {
      if (operand != hashed_operand) {
        hashed_operand = operand;
        hashed_value = mi::value_hash(operands.values[operand]);
      }
      return hashed_value;
    };
    const auto seen = [&](FieldKind k, const AttrKey& a) {
      return std::any_of(eqs.begin(), eqs.end(), [&](const Eq& e) {
        return e.field.kind == k && (k != FieldKind::Attribute || e.field.key == a);
      });
    };
    const std::span<const Condition> row = b.rows[r];
    // A row testing the same fields the same way as the row before
    // (condition by condition: the kind and the attribute's slot) has its
    // shape and its equalities at the same places, when the row before used
    // every equality it has and none of this row's is a NaN value or a
    // quantity that is not finite.
    const auto alike = [&] {
      if (!used_every || row.size() != before.size()) return false;
      for (std::size_t i = 0; i < row.size(); ++i)
        if (row[i].kind != before[i].kind || row[i].slot != before[i].slot) return false;
      for (std::size_t i = 0; i < places.size(); ++i) {
        const Condition& c = row[places[i]];
        if (c.kind == K::QuantityIs ? !std::isfinite(operands.numbers[c.operand])
                                    : c.kind == K::AttributeIs && !hash_of_value(c.operand))
          return false;
        eqs.push_back({last_fields[i], &c});
      }
      return true;
    };
    // The row's equalities, each field once, in eqs; false when the row can
    // never be chosen.
    const auto classify = [&] {
      bool never = false;
      for (const Condition& c : row) {
        switch (c.kind) {
          case K::DemandDateIs:
            if (!seen(FieldKind::DemandDate, {})) eqs.push_back({{FieldKind::DemandDate, {}}, &c});
            break;
          case K::StartDateIs:
            if (!seen(FieldKind::StartDate, {})) eqs.push_back({{FieldKind::StartDate, {}}, &c});
            break;
          case K::QuantityIs:
            if (!std::isfinite(operands.numbers[c.operand])) never = true;  // no quantity is within 1e-9 of it
            else if (!seen(FieldKind::Quantity, {})) eqs.push_back({{FieldKind::Quantity, {}}, &c});
            break;
          case K::AttributeIs: {
            // A NaN number is no key: it equals every number. The full test checks it.
            if (!hash_of_value(c.operand)) break;
            const AttrKey& k = operands.keys[c.slot];
            if (!seen(FieldKind::Attribute, k)) eqs.push_back({{FieldKind::Attribute, k}, &c});
            break;
          }
          default:
            break;
        }
      }
      return !never;
    };
    if (!alike()) {
      eqs.clear();
      if (!classify()) {
        used_every = false;
        continue;
      }
      std::sort(eqs.begin(), eqs.end(), [](const Eq& x, const Eq& y) {
        return std::pair(static_cast<std::uint8_t>(x.field.kind), x.field.key) <
               std::pair(static_cast<std::uint8_t>(y.field.kind), y.field.key);
      });
      key.clear();
      for (const Eq& e : eqs) key.emplace_back(static_cast<std::uint8_t>(e.field.kind), e.field.key);
      if (last_shape == kNone || key != last_key) {
        auto [it, inserted] = shape_ids.try_emplace(key, static_cast<std::uint32_t>(pending.size()));
        if (inserted) {
          Pending p{r, {}, {}};
          // Most matrices have one shape: room for all its rows at once.
          if (pending.empty()) p.entries.reserve(n_rows - r);
          for (const Eq& e : eqs) p.fields.push_back(e.field);
          pending.push_back(std::move(p));
        }
        last_shape = it->second;
        last_key.swap(key);
      }
      places.clear();
      last_fields.clear();
      for (const Eq& e : eqs) {
        places.push_back(static_cast<std::uint32_t>(e.condition - row.data()));
        last_fields.push_back(e.field);
      }
      used_every = static_cast<std::size_t>(std::count_if(row.begin(), row.end(), [](const Condition& c) {
                     return c.is_equality();
                   })) == eqs.size();
    }
    before = row;
    Pending& shape = pending[last_shape];
    // The row's hashes: one, or two when a quantity's tolerance reaches the
    // next bucket.
    std::uint64_t h[2] = {0, 0};
    int n_hashes = 1;
    for (const Eq& e : eqs) {
      const Condition& c = *e.condition;
      switch (e.field.kind) {
        case FieldKind::DemandDate:
        case FieldKind::StartDate: {
          const std::uint64_t v = matrix_index_detail::date_hash(operands.dates[c.operand]);
          for (int i = 0; i < n_hashes; ++i) h[i] = mi::combine(h[i], v);
          break;
        }
        case FieldKind::Quantity: {
          // Every x within 1e-9 of q lies in [q - m, q + m] (from 2^24 on, the
          // doubles are more than 1e-9 apart and only q itself is that near);
          // floor is monotonic and 2m spans less than a bucket, so the
          // buckets of q - m and q + m are all there is.
          const double q = operands.numbers[c.operand];
          constexpr double m = 4e-9;
          const std::uint64_t lo = mi::quantity_bucket_hash(q - m), hi = mi::quantity_bucket_hash(q + m);
          if (lo != hi) {
            h[1] = mi::combine(h[0], hi);
            n_hashes = 2;
          }
          h[0] = mi::combine(h[0], lo);
          break;
        }
        case FieldKind::Attribute: {
          const std::uint64_t v = *hash_of_value(c.operand);
          for (int i = 0; i < n_hashes; ++i) h[i] = mi::combine(h[i], v);
          break;
        }
      }
    }
    for (int i = 0; i < n_hashes; ++i) shape.entries.emplace_back(h[i], r);
  }

  std::sort(pending.begin(), pending.end(), [](const Pending& x, const Pending& y) { return x.min_row < y.min_row; });
  // A shape's entries, in row order, are gathered into buckets by counting
  // rather than sorting: a scratch table numbers the distinct hashes, and
  // each bucket's rows, laid out end to end, stay ascending.
  struct Bucket {
    std::uint64_t hash;
    std::uint32_t start, last_row;  // start: first the count, then where its rows begin
  };
  std::vector<Bucket> buckets;
  std::vector<std::uint32_t> numbers, bucket_of, bucket_rows;
  for (Pending& p : pending) {
    Builder::checked(p.entries.size());  // bucket offsets fit 32 bits
    // Distinct hashes are at most the runs of equal ones: a table for those
    // stays small enough for the cache.
    std::size_t runs = 0;
    for (std::size_t k = 0; k < p.entries.size(); ++k)
      runs += k == 0 || p.entries[k].first != p.entries[k - 1].first ? 1 : 0;
    const std::size_t table_size = std::bit_ceil(runs * 2 + 1);
    numbers.assign(table_size, kNone);
    buckets.clear();
    bucket_of.resize(p.entries.size());
    // Rows of one bucket mostly follow each other (a SKU's seasons and
    // tiers): an entry with the hash of the one before skips the look-up.
    std::uint32_t number = kNone;
    for (std::size_t k = 0; k < p.entries.size(); ++k) {
      const auto [h, r] = p.entries[k];
      if (number == kNone || buckets[number].hash != h) {
        std::size_t i = static_cast<std::size_t>(h) & (table_size - 1);
        while (numbers[i] != kNone && buckets[numbers[i]].hash != h) i = (i + 1) & (table_size - 1);
        if (numbers[i] == kNone) {
          numbers[i] = Builder::checked(buckets.size());
          buckets.push_back(Bucket{h, 0, kNone});
        }
        number = numbers[i];
      }
      Bucket& bucket = buckets[number];
      if (bucket.last_row == r) {  // the row's two hashes collided
        bucket_of[k] = kNone;
        continue;
      }
      bucket.last_row = r;
      ++bucket.start;
      bucket_of[k] = number;
    }
    std::uint32_t at = 0;
    for (Bucket& bucket : buckets) at += std::exchange(bucket.start, at);
    bucket_rows.resize(at);
    for (std::size_t k = 0; k < p.entries.size(); ++k)
      if (bucket_of[k] != kNone) bucket_rows[buckets[bucket_of[k]].start++] = p.entries[k].second;
    // Each bucket's start is now where its rows end, and the next one's start.
    p.entries = {};

    const std::uint32_t n_slots = std::bit_ceil(static_cast<std::uint32_t>(buckets.size() * 2 + 1));
    Shape s{p.min_row, Builder::checked(ix.fields_.size()), Builder::checked(p.fields.size()),
            Builder::checked(ix.slots_.size()), n_slots - 1};
    ix.fields_.insert(ix.fields_.end(), p.fields.begin(), p.fields.end());
    ix.slots_.resize(ix.slots_.size() + n_slots, Slot{0, Ref{kNone, kListTag}});
    constexpr std::size_t kAhead = 8;  // slots are far apart: the one of a bucket a few ahead is fetched early
    for (std::size_t g = 0; g < buckets.size(); ++g) {
      if (g + kAhead < buckets.size())
        __builtin_prefetch(&ix.slots_[s.slots + (static_cast<std::uint32_t>(buckets[g + kAhead].hash) & s.mask)]);
      const std::uint32_t first = g == 0 ? 0 : buckets[g - 1].start;
      const Ref ref = b.bucket(typename Builder::List(bucket_rows.data() + first, buckets[g].start - first));
      const std::uint64_t h = buckets[g].hash;
      std::uint32_t j = static_cast<std::uint32_t>(h) & s.mask;
      while (ix.slots_[s.slots + j].ref.first != kNone) j = (j + 1) & s.mask;
      ix.slots_[s.slots + j] = Slot{h, ref};
    }
    ix.shapes_.push_back(s);
  }
  ix.shapes_.shrink_to_fit();
  ix.fields_.shrink_to_fit();
  ix.nodes_.shrink_to_fit();
  ix.lists_.shrink_to_fit();
  ix.children_.shrink_to_fit();
  ix.date_points_.shrink_to_fit();
  ix.quantity_points_.shrink_to_fit();
  return ix;
}

}  // namespace vaskel
