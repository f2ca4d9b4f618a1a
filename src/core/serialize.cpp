// The writer and the loader of serialised programs (layout in serialize.hpp).
//
// Writer and Reader mirror each other function by function. The Reader
// throws Malformed from its one fail() on the first thing it cannot accept;
// the public loaders catch it and answer its message.
#include "core/serialize.hpp"

#include <sys/mman.h>

#include "core/internal_failure.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <memory>
#include <optional>
#include <vector>
#include <utility>

namespace vaskel::serial {

namespace {

using ext::BareDateTime;
using ext::BareTimeDelta;
using ext::DateTimeFields;
using ext::ExternalObject;
using ext::TypedValue;
using formulae::Formula;
namespace pk = procedure_kind;
namespace ck = condition_kind;
namespace prk = predicate_kind;

constexpr char kMagic[4] = {'V', 'S', 'K', 'L'};
constexpr std::int64_t kMicrosPerDay = ext::detail::kMicrosPerDay;
// Both ends are inclusive: Reader::date refuses a value below the first or above the last.
constexpr BareDateTime kFirstDate = BareDateTime::from_fields({1, 1, 1, 0, 0, 0, 0});
constexpr BareDateTime kLastDate = BareDateTime::from_fields({9999, 12, 31, 23, 59, 59, 999'999});
// Indexed by s, which travels as s + 1 in the low two bits of a short number. Three scales plus
// the value 0 use up those two bits, so a fourth scale would need another layout. Reader::number
// divides by the same entries, so changing one changes what stored numbers mean.
constexpr double kScales[] = {1.0, 10.0, 100.0};
// Below this bound every integer converts to double exactly, so k loses nothing on its way through
// std::int64_t and back.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// What a reference to the string table materialises: a copy of the string,
// or a whole formula tree (a node per character at worst).
constexpr std::uint64_t string_cost(std::size_t n) { return 32 + n; }
// The sum is done in 64 bits. These costs are a shared rule: Writer::use and Reader::use must
// charge the same amount for the same reference, or the two would disagree on which references are
// allowed.
constexpr std::uint64_t formula_cost(std::size_t n) { return 128 + 96 * std::uint64_t{n}; }

// The allowance is what a short input may expand to before its size counts for much; after that
// the budget grows with each byte read. Writer::use asks this before it writes a reference and
// Reader::use checks it after reading one.
constexpr std::uint64_t expansion_limit(std::uint64_t bytes_read) {
  return kExpansionFactor * bytes_read + kExpansionAllowance;
}

// The number of bytes Writer::varint will write for v, at seven bits a byte: 127 takes 1, 300
// takes 2, a full 64-bit value 10. Writer::use needs it to know where a reference would end before
// writing it.
constexpr std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Moves the sign to bit 0 so that small magnitudes of either sign give short varints: 0, -1, 1, -2
// become 0, 1, 2, 3. The right shift of v yields all ones for a negative value and zero otherwise,
// which flips the shifted bits or leaves them. The left shift is done unsigned so that no bit
// pattern overflows.
constexpr std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
// Undoes zigzag: for 5, the magnitude part is 2 and the low bit makes the mask -1, so the result
// is 2 ^ -1 = -3.
constexpr std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// ---------------------------------------------------------------------------
// Writer

// The strings a record has written in full, each with its entry in the
// record's string table (the latest, when written again): open addressing
// on a hash of the bytes, the strings viewed where the encoded value keeps them.
class StringTable {
 public:
  // The entry of s, or 0 when s was not written yet.
  std::uint64_t find(std::string_view s) const noexcept {
    // The mask of an empty table would be all ones and index out of range, so a table that has had
    // no set is answered here.
    if (slots_.empty()) return 0;
    // Linear probing from the hashed slot, wrapping at the end. It stops at the first empty slot,
    // which exists because set keeps at least half of them free. Nothing is ever erased, so an
    // empty slot proves that s is not further along.
    for (std::size_t i = hash(s) & mask(); slots_[i].entry != 0; i = (i + 1) & mask())
      if (slots_[i].text == s) return slots_[i].entry;
    return 0;
  }
  void set(std::string_view s, std::uint64_t entry) {
    // Grows before probing, so the loop below has an empty slot to stop at. The first call goes
    // from 0 to 16 slots; with 8 strings in 16 slots, 2 * 9 > 16 makes the next call double to 32.
    if (2 * (used_ + 1) > slots_.size()) grow();
    std::size_t i = hash(s) & mask();
    for (; slots_[i].entry != 0; i = (i + 1) & mask()) {
      if (slots_[i].text == s) {
        // A string written in full a second time keeps its slot and takes the newer entry, so
        // later references name the later copy. used_ stays as it is because no slot was taken.
        slots_[i].entry = entry;
        return;
      }
    }
    slots_[i] = Slot{s, entry};
    ++used_;
  }

 private:
  struct Slot {
    std::string_view text;
    std::uint64_t entry = 0;  // 0: an empty slot
  };
  // Works as a modulus only while the slot count is a power of two, which grow ensures by starting
  // at 16 and doubling.
  std::size_t mask() const noexcept { return slots_.size() - 1; }

  // Takes eight bytes at a time, then the tail padded with zeros. The length goes into the seed,
  // so a string and the same string with trailing zero bytes start from different states. The
  // words are read in native byte order; that is acceptable because hashes stay in this table and
  // do not reach the encoded bytes.
  static std::uint64_t hash(std::string_view s) noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
    const auto step = [&h](std::uint64_t v) {
      h = (h ^ v) * 0xbf58476d1ce4e5b9ULL;
      h ^= h >> 31;
    };
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      step(v);
    }
    if (i < s.size()) {
      std::uint64_t v = 0;
      std::memcpy(&v, s.data() + i, s.size() - i);
      step(v);
    }
    return h ^ (h >> 29);
  }

  // Builds the larger array first and swaps it in, so `old` ends up holding the previous slots. A
  // new slot counts as empty through the default initialiser of Slot::entry.
  void grow() {
    std::vector<Slot, SystemAllocator<Slot>> old(std::max<std::size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    for (const Slot& e : old) {
      if (e.entry == 0) continue;
      // The mask has changed, so each string gets a new position. The texts are distinct already,
      // so the probe looks for a free slot without comparing them.
      std::size_t i = hash(e.text) & mask();
      while (slots_[i].entry != 0) i = (i + 1) & mask();
      slots_[i] = e;
    }
  }

  std::vector<Slot, SystemAllocator<Slot>> slots_;  // a power-of-two count, at most half used
  // Distinct strings held, which is the number of slots taken.
  std::size_t used_ = 0;
};

// Builds one run of bytes in a growing buffer. Strings passed to string, formula and typed are
// remembered as views, so they must stay alive and unmoved for as long as more strings are written
// through the same writer. The current position is offset_ + end_, which decides together with
// expansion_ whether a repeated string may be written as a reference.
class Writer {
 public:
  // `offset`: where the bytes written here will start (a lower bound); the
  // expansion of what precedes them.
  Writer(std::uint64_t offset, std::uint64_t expansion) : offset_(offset), expansion_(expansion) {}

  std::uint64_t expansion() const noexcept { return expansion_; }
  std::size_t size() const noexcept { return end_; }
  // The bytes written; the writer is done.
  RecordBytes take() && {
    // The buffer is usually larger than what was written; without this cut the unused tail would
    // go out as data.
    out_.resize(end_);
    return std::move(out_);
  }
  // Room for about n more bytes without growing again.
  void reserve(std::size_t n) {
    // Enlarges the size of out_, not just its capacity, because the writing methods store through
    // indices below out_.size() and count the real length in end_.
    if (end_ + n > out_.size()) out_.resize(end_ + n);
  }

  void byte(std::uint8_t b) {
    room(1);
    out_[end_++] = static_cast<char>(b);
  }
  void varint(std::uint64_t v) {
    // Ten bytes hold the longest varint (64 bits at seven a byte), so the loop can write through a
    // bare pointer without further checks. The pointer is taken after this call because growing
    // may move the buffer.
    room(10);
    char* p = out_.data() + end_;
    char* const first = p;
    // Low seven bits first, with the top bit set on all bytes but the last: 300 becomes 0xAC 0x02.
    while (v >= 0x80) {
      *p++ = static_cast<char>(static_cast<std::uint8_t>(v) | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
    end_ += static_cast<std::size_t>(p - first);
  }
  void signed_varint(std::int64_t v) { varint(zigzag(v)); }
  void raw64(std::uint64_t v) {
    room(8);
    // The format is little-endian on every platform; the copy is a shortcut for hosts that already
    // store numbers that way.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out_.data() + end_, &v, 8);
      end_ += 8;
    } else {
      for (int i = 0; i < 8; ++i) out_[end_++] = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  }
  void bytes(std::string_view s) {
    room(s.size());
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(out_.data() + end_, s.data(), s.size());
    end_ += s.size();
  }

  // k / 10^s with s in 0..2 as ((zigzag k) << 2 | s + 1); otherwise 0 and the bits.
  void number(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    // A match at any scale (the bound below) puts x * 100 within two
    // roundings of an integer too: most prices, with more decimals, are
    // told apart by this one product.
    if (const double t = x * kScales[2]; std::fabs(t) < 0x1p49) {
      const double r = nearest_integer(t);
      if (std::fabs(t - r) > std::fabs(r) * 0x1p-51) {
        byte(0);
        raw64(bits);
        return;
      }
    }
    // The smallest scale that fits wins, which makes the encoding unique. For 0.5, scale 1 gives r
    // = 0 and fails; scale 10 gives k = 5, and 5 / 10 is 0.5 again. zigzag(5) is 10, so the varint
    // is (10 << 2) | 2 = 42, a single byte. Trying the scales in another order would change the
    // bytes, and the loaders compare bytes.
    for (std::size_t s = 0; s < std::size(kScales); ++s) {
      const double t = x * kScales[s];
      if (!(std::fabs(t) < kExactIntegers)) continue;  // NaN too
      const double r = nearest_integer(t);
      // x = k / 10^s (rounded) gives back t within two roundings of k:
      // |t - k| <= (2u + u^2)|k| with u = 2^-53. Further off, no division
      // is needed to know it does not match (prices mostly have more digits).
      if (std::fabs(t - r) > std::fabs(r) * 0x1p-51) continue;
      const auto k = static_cast<std::int64_t>(r);
      // k, not r: r may be -0.0, which must not come back as 0.
      const double back = s == 0 ? static_cast<double>(k) : static_cast<double>(k) / kScales[s];
      // Compares bits, not values, since -0.0 == 0.0 would lose the sign. For -0.0, k is 0, back
      // is +0.0 and the bits differ at each scale, so it is written as raw bits.
      if (std::bit_cast<std::uint64_t>(back) == bits) {
        varint((zigzag(k) << 2) | (s + 1));
        return;
      }
    }
    // A leading 0 cannot be mistaken for a short form, whose low two bits are 1 to 3. NaN, the
    // infinities and numbers with more decimals end here and take nine bytes.
    byte(0);
    raw64(bits);
  }

  // Midnights as a count of days ((zigzag days) << 1), others in microseconds.
  void date(BareDateTime t) {
    // Bit 0 tells the two forms apart. Midnight three days after the zero of the count gives
    // zigzag(3) << 1 = 12; one microsecond after that zero gives (2 << 1) | 1 = 5. A midnight has
    // to take the day form, because a second spelling would not encode back to the same bytes.
    if (t.value % kMicrosPerDay == 0) {
      varint(zigzag(t.value / kMicrosPerDay) << 1);
    } else {
      varint((zigzag(t.value) << 1) | 1);
    }
  }

  // Writes nothing for an absent date, so the byte from presence must come before it;
  // Reader::optional_date gets its flag from that byte.
  void optional_date(const std::optional<BareDateTime>& t) {
    if (t) date(*t);
  }

  void string(std::string_view s) { use(s, string_cost(s.size())); }
  void formula(const Formula& f) { use(f.code, formula_cost(f.code.size())); }

  void typed(const TypedValue& v) {
    // The enumerator's numeric value is the tag that Reader::typed switches on, so the order of
    // the kinds is part of the format.
    byte(static_cast<std::uint8_t>(v.kind()));
    switch (v.kind()) {
      case TypedValue::Kind::Number: number(v.as_number()); return;
      case TypedValue::Kind::Str: string(v.as_str()); return;
      case TypedValue::Kind::Duration:
        signed_varint(v.as_duration().seconds);
        signed_varint(v.as_duration().nanos);
        return;
      case TypedValue::Kind::DateTime: date(v.as_datetime()); return;
      case TypedValue::Kind::Reference:
        string(v.as_reference().name);
        varint(v.as_reference().id);
        return;
    }
  }

  // Bit 0: lower present, bit 1: upper present.
  template <class X>
  void presence(const std::optional<X>& lower, const std::optional<X>& upper) {
    byte(static_cast<std::uint8_t>((lower ? 1 : 0) | (upper ? 2 : 0)));
  }

 private:
  // std::nearbyint of |t| < 2^53 without a library call: below 2^52, adding
  // and taking away 2^52 rounds to an integer in the current rounding mode,
  // as nearbyint does (IEEE arithmetic: the build uses no -ffast-math); from
  // 2^52 on every double is an integer already.
  static double nearest_integer(double t) noexcept {
    constexpr double kTwo52 = 4503599627370496.0;
    // Written as a negated comparison so that NaN is returned as well.
    if (!(std::fabs(t) < kTwo52)) return t;
    // The shift takes the sign of t so that the sum moves away from zero and lands where doubles
    // are one apart. For 2.3 the sum rounds to 2^52 + 2, and taking 2^52 away leaves 2.
    const double shift = std::copysign(kTwo52, t);
    // The outer copysign keeps the sign when the result is zero: for -0.3 the subtraction gives
    // +0.0, where nearbyint gives -0.0.
    return std::copysign((t + shift) - shift, t);
  }

  // Each method calls this before storing, so end_ does not pass out_.size(). The rare growth sits
  // in a function of its own to keep this check small where it is inlined.
  void room(std::size_t n) {
    if (end_ + n > out_.size()) [[unlikely]]
      grow(n);
  }
  // At least doubles, so many small writes cost linear time overall; the second operand covers an
  // empty buffer and a single write larger than the buffer.
  [[gnu::noinline]] void grow(std::size_t n) { out_.resize(std::max(2 * out_.size(), end_ + n + 64)); }

  // A reference to an earlier copy of s, when the loader's bound allows it;
  // else s in full, which becomes the copy later uses refer to.
  void use(std::string_view s, std::uint64_t cost) {
    // The test uses the position just after the reference, because Reader::use checks its limit
    // once the reference has been read. offset_ is at most the real position, so the limit used
    // here is at most the loader's, and a reference accepted here is accepted there too. The cost
    // is charged for references only; strings in full pay with their own bytes.
    if (const std::uint64_t ref = find(s); ref != 0) {
      const std::uint64_t after = offset_ + end_ + varint_size(ref);
      if (expansion_ + cost <= expansion_limit(after)) {
        expansion_ += cost;
        varint(ref);
        return;
      }
    }
    // Reference 0 announces a string in full, which is why entries count from 1. With two strings
    // written, a repeat of the first is the single byte 1.
    varint(0);
    varint(s.size());
    bytes(s);
    // Entries count each string written in full, repeats included, because Reader::use appends to
    // its table for each of them. Counting distinct strings instead would shift the later
    // references.
    table_.set(s, ++entries_);
    remember(s, entries_);
  }

  // The entry of s in the table, the strings used last first: a matrix's
  // rows name the same attribute, and mostly the same value, row after row.
  std::uint64_t find(std::string_view s) {
    // An unused slot holds an empty text, so without the test on r.entry an empty string would
    // match it and return 0 without asking the table. Equal pointers with equal sizes settle the
    // match without reading the bytes. A hit leaves the order of the two slots as it is.
    for (const Recent& r : recent_)
      if (r.entry != 0 && r.text.size() == s.size() &&
          (r.text.data() == s.data() || std::memcmp(r.text.data(), s.data(), s.size()) == 0))
        return r.entry;
    const std::uint64_t entry = table_.find(s);
    if (entry != 0) remember(s, entry);
    return entry;
  }
  // s now has `entry` in the table; the most recent first, each text once.
  void remember(std::string_view s, std::uint64_t entry) {
    // If s is in the second slot, it moves to the front and the old front replaces it; if it is at
    // the front, just its entry is renewed. Either way no outdated entry for s is left behind,
    // which find would otherwise return.
    if (recent_[0].text != s) recent_[1] = recent_[0];
    recent_[0] = Recent{s, entry};
  }

  RecordBytes out_;  // the bytes written are the first end_
  std::size_t end_ = 0;
  std::uint64_t offset_;
  // Includes what earlier records have spent, as the budget runs over the whole program and not
  // per record.
  std::uint64_t expansion_;
  std::uint64_t entries_ = 0;
  StringTable table_;  // views into the encoded value
  struct Recent {
    std::string_view text;
    std::uint64_t entry = 0;  // 0: none yet
  };
  Recent recent_[2];  // each with its entry in table_, as table_.find answers
};

void write_cell(Writer& w, const MatrixCell<Types>& cell) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cell_kind::Condition<Types>>) {
          // The alternative's index is the tag, 0 to 7 in the order read_condition expects.
          // Variables and defaults take 8 and 9, so another kind of condition cannot simply be
          // appended to the variant.
          w.byte(static_cast<std::uint8_t>(c.condition.alt.index()));
          std::visit(
              [&](const auto& k) {
                using K = std::decay_t<decltype(k)>;
                // Both date ranges share this branch, and both single dates the next, by the
                // fields they have; the tag already written tells demand from execution. The
                // static_assert in the last branch stops the build if a new alternative matches
                // none of them.
                if constexpr (requires { k.start; }) {
                  w.date(k.start);
                  w.date(k.end);
                } else if constexpr (requires { k.date; }) {
                  w.date(k.date);
                } else if constexpr (std::is_same_v<K, ck::QuantityInRange>) {
                  w.number(k.minimum);
                  w.number(k.maximum);
                } else if constexpr (std::is_same_v<K, ck::QuantityIs>) {
                  w.number(k.quantity);
                } else if constexpr (std::is_same_v<K, ck::AttributeInRange<Types>>) {
                  w.string(k.name);
                  w.typed(k.lower);
                  w.typed(k.upper);
                } else {
                  static_assert(std::is_same_v<K, ck::AttributeIs<Types>>);
                  w.string(k.name);
                  w.typed(k.value);
                }
              },
              c.condition.alt);
        } else {
          w.byte(std::is_same_v<C, cell_kind::Variable> ? 8 : 9);
          w.string(c.name);
          w.number(c.value);
        }
      },
      cell.alt);
}

// Row header: (number of cells << 1) | 1 when the result is a formula.
void write_row(Writer& w, const SerialMatrixRow& row) {
  const auto* formula = std::get_if<Formula>(&row.result);
  // Three cells and a formula give (3 << 1) | 1 = 7. The flag goes ahead of the cells although the
  // result follows them, so the reader learns the kind of result from the header.
  w.varint((std::uint64_t{row.cells.size()} << 1) | (formula != nullptr ? 1 : 0));
  for (const auto& cell : row.cells) write_cell(w, cell);
  if (formula != nullptr) {
    w.formula(*formula);
  } else {
    w.number(std::get<double>(row.result));
  }
}
void write_rows(Writer& w, const std::vector<SerialMatrixRow>& rows) {
  w.varint(rows.size());
  for (const SerialMatrixRow& row : rows) write_row(w, row);
}
// A matrix's rows, each with its cells in the order the matrix keeps them
// (conditions, variables, defaults): the same bytes as write_row of the
// rows listed back, written from the table itself, whose strings outlive
// the record (the string table keeps views of them).
void write_rows(Writer& w, const MatrixTable<Types>& rows) {
  using K = ConditionKind;
  // About what a row of three conditions takes, and room to spare: the
  // buffer is not written ahead, so what is not used is never touched.
  w.reserve(40 * rows.size());
  w.varint(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& raw = rows.raw(i);
    const bool is_formula = raw.formula != MatrixTable<Types>::kNoFormula;
    // The first operand is widened so that the sum is done in 64 bits.
    const std::uint64_t cells = std::uint64_t{raw.n_conditions} + raw.n_variables + raw.n_defaults;
    w.varint((cells << 1) | (is_formula ? 1 : 0));
    for (const auto& c : rows.conditions(i)) {
      w.byte(static_cast<std::uint8_t>(c.kind));  // the order of MatrixCondition's alternatives
      // The index of the first operand in the table's store of dates, numbers or values, depending
      // on the kind; a range has its upper end in the next place, o + 1.
      const std::uint32_t o = c.operand;
      switch (c.kind) {
        case K::DemandDateInRange:
        case K::ExecutionDateInRange:
          w.date(rows.date(o));
          w.date(rows.date(o + 1));
          break;
        case K::DemandDateIs:
        case K::ExecutionDateIs:
          w.date(rows.date(o));
          break;
        case K::QuantityInRange:
          w.number(rows.number(o));
          w.number(rows.number(o + 1));
          break;
        case K::QuantityIs:
          w.number(rows.number(o));
          break;
        case K::AttributeInRange:
          w.string(rows.name(c.name));
          w.typed(rows.value(o));
          w.typed(rows.value(o + 1));
          break;
        case K::AttributeIs:
          w.string(rows.name(c.name));
          w.typed(rows.value(o));
          break;
      }
    }
    for (const auto& b : rows.variables(i)) {
      w.byte(8);
      w.string(rows.name(b.name));
      w.number(b.value);
    }
    for (const auto& b : rows.defaults(i)) {
      w.byte(9);
      w.string(rows.name(b.name));
      w.number(b.value);
    }
    if (is_formula) {
      w.formula(rows.formula(raw.formula));
    } else {
      w.number(raw.number);
    }
  }
}

void write_predicate(Writer& w, const Predicate<Types>& p) {
  // The index is the tag in read_predicate: 0 validity, 1 execution, 2 quantity, 3 attribute
  // range, 4 attribute match, 5 otherwise. Reordering the variant's alternatives would change the
  // format.
  w.byte(static_cast<std::uint8_t>(p.alt.index()));
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, prk::Validity<Types>> || std::is_same_v<A, prk::Execution<Types>>) {
          // The byte goes ahead of both bounds, so an absent bound costs nothing more and a lower
          // bound alone cannot be confused with an upper one.
          w.presence(a.lower, a.upper);
          w.optional_date(a.lower);
          w.optional_date(a.upper);
        } else if constexpr (std::is_same_v<A, prk::Quantity>) {
          w.presence(a.lower, a.upper);
          if (a.lower) w.number(*a.lower);
          if (a.upper) w.number(*a.upper);
        } else if constexpr (std::is_same_v<A, prk::AttributeInRange<Types>>) {
          w.string(a.name);
          w.presence(a.lower, a.upper);
          if (a.lower) w.typed(*a.lower);
          if (a.upper) w.typed(*a.upper);
        } else if constexpr (std::is_same_v<A, prk::MatchesAttributes<Types>>) {
          w.string(a.name);
          w.typed(a.value);
        } else {
          static_assert(std::is_same_v<A, prk::Otherwise>);
        }
      },
      p.alt);
}

void write_environment(Writer& w, const Environment& environment) {
  w.varint(environment.size());
  for (const auto& [name, value] : environment) {
    w.string(name);
    w.number(value);
  }
}

void write_procedure(Writer& w, const SerialProcedure& procedure) {
  // Unlike predicates and conditions, the tag comes from a table and not from the variant's index,
  // so it does not have to follow the order of the alternatives. read_procedure gets the same tags
  // through detail::serial_tag.
  w.byte(detail::kProcedureKinds[procedure.kind()].serial_tag);
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, pk::ReturnConstant>) {
          w.number(a.value);
        } else if constexpr (std::is_same_v<A, pk::ReturnUndefined>) {
          w.byte(a.annotation ? 1 : 0);
          if (a.annotation) w.string(*a.annotation);
        } else if constexpr (std::is_same_v<A, pk::GetAttribute>) {
          w.string(a.name);
        } else if constexpr (std::is_same_v<A, pk::GetVariable>) {
          w.string(a.name);
          w.number(a.default_value);
        } else if constexpr (std::is_same_v<A, pk::Round>) {
          w.byte(a.digits);
          w.byte(static_cast<std::uint8_t>(a.method.value));
          w.varint(a.index);
        } else if constexpr (std::is_same_v<A, pk::SetEnv> || std::is_same_v<A, pk::SetFallback>) {
          write_environment(w, a.environment);
          w.varint(a.index);
        } else if constexpr (requires { a.branches; }) {
          // Both kinds of branch have this field and the same body; only their tag differs. The
          // order of the branches is kept as it is.
          w.varint(a.branches.size());
          for (const auto& [predicate, index] : a.branches) {
            write_predicate(w, predicate);
            w.varint(index);
          }
        } else if constexpr (std::is_same_v<A, pk::Formula>) {
          w.formula(a.formula);
          w.varint(a.subprocedures.size());
          for (ProcedureIndex i : a.subprocedures) w.varint(i);
        } else if constexpr (std::is_same_v<A, pk::Matrix<Types>>) {
          write_rows(w, a.table);
        } else {
          // Fails to compile for a new kind that has no index and no branch above. A new kind that
          // does have an index would pass silently with just that index written, so it needs its
          // own branch if it holds more.
          static_assert(requires { a.index; });  // Ceil, Floor, Identity
          w.varint(a.index);
        }
      },
      procedure.alt);
}

// ---------------------------------------------------------------------------
// Reader

struct Malformed {
  std::string message;
};

// Being noreturn, it lets functions and switch defaults end in a call to it without returning a
// value.
[[noreturn, gnu::cold]] void fail(std::string message) { throw Malformed{std::move(message)}; }

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    // The range allowed for the second byte only. After 0xE0 a byte below 0xA0 would spell a
    // character that fits two bytes; after 0xED one above 0x9F would be a surrogate; 0xF0 and 0xF4
    // bound the four-byte forms likewise. The lead bytes 0xC0 and 0xC1 match no branch, since they
    // could only spell ASCII.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A character takes n + 1 bytes, so n or fewer left means it is cut off. This has to come
    // before p[1] is read.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= n; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += n + 1;
  }
  return true;
}

// Decodes front to back and takes several spellings of the same value, such as a varint with
// needless trailing zero groups. For records, names and matrices the callers refuse those by
// encoding the result again and comparing the bytes. pos_ does not pass the end of the data: byte
// checks it for single bytes and use checks it for strings.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> data, std::size_t pos) : data_(data), pos_(pos) {}

  std::size_t pos() const noexcept { return pos_; }
  std::size_t left() const noexcept { return data_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == data_.size(); }

  // A new record: a new string table.
  void start_record() {
    // References reach back within one record only. expansion_ is left running on purpose, as the
    // limit applies to everything read so far and Writer counts on across records too.
    table_.clear();
    formulas_.clear();
  }

  std::uint8_t byte() {
    if (pos_ >= data_.size()) fail("the data ends in the middle of a procedure");
    return data_[pos_++];
  }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = byte();
      // Nine bytes fill bits 0 to 62, so the tenth may add only bit 63. A continuation bit there
      // makes b greater than 1 as well, so the loop does not go on to an eleventh byte.
      if (shift == 63 && b > 1) fail("an integer does not fit 64 bits");
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    fail("an integer does not fit 64 bits");
  }
  std::int64_t signed_varint() { return unzigzag(varint()); }
  std::uint64_t raw64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{byte()} << (8 * i);
    return v;
  }

  // A count of items of at least `min_bytes` each, all of which must fit in
  // what is left: nothing is reserved for items that cannot be there.
  std::size_t count(std::size_t min_bytes, const char* what) {
    const std::uint64_t n = varint();
    // Divides what is left instead of multiplying n, which could overflow. With 10 bytes left and
    // items of at least 2 bytes, 5 is accepted and 6 refused before the caller reserves anything.
    if (n > left() / min_bytes) fail(std::string("a count of ") + what + " exceeds the data left");
    return static_cast<std::size_t>(n);
  }

  double number() {
    const std::uint64_t h = varint();
    if (h == 0) return std::bit_cast<double>(raw64());
    // Wraps around when the low bits are 0; the next line refuses that case before s is used as an
    // index. For h = 42, s is 1 and h >> 2 is 10, so k is 5 and the result 5 / 10 = 0.5.
    const std::uint64_t s = (h & 3) - 1;
    if ((h & 3) == 0) fail("a number has an unknown form");
    const std::int64_t k = unzigzag(h >> 2);
    // The bound Writer::number keeps for k; beyond it the conversion to double could round.
    if (!(std::fabs(static_cast<double>(k)) < kExactIntegers)) fail("a number has an unknown form");
    return static_cast<double>(k) / kScales[s];
  }

  BareDateTime date() {
    const std::uint64_t h = varint();
    const std::int64_t v = unzigzag(h >> 1);
    constexpr std::int64_t kFirstDay = kFirstDate.value / kMicrosPerDay - 1, kLastDay = kLastDate.value / kMicrosPerDay;
    BareDateTime t;
    if ((h & 1) == 0) {
      // Bounds the days before the multiplication, which could overflow for an arbitrary count.
      // The lower bound leaves one day to spare, and the exact check further down, which both
      // forms go through, settles that day.
      if (v < kFirstDay || v > kLastDay) fail("a date is out of range");
      t.value = v * kMicrosPerDay;
    } else {
      t.value = v;
    }
    if (t < kFirstDate || kLastDate < t) fail("a date is out of range");
    return t;
  }

  std::optional<BareDateTime> optional_date(bool present) {
    if (!present) return std::nullopt;
    return date();
  }

  // As a duration from Python: normalised, whole microseconds, and whole
  // seconds within a signed 32-bit integer.
  BareTimeDelta duration() {
    const std::int64_t seconds = signed_varint();
    const std::int64_t nanos = signed_varint();
    // A negative duration has both parts negative or zero: -1.5 seconds is -1 and -500'000'000,
    // while -2 and 500'000'000 is refused. The bound on nanos also makes the narrowing to 32 bits
    // below exact.
    if (seconds < -(std::int64_t{1} << 31) || seconds > (std::int64_t{1} << 31) || nanos <= -1'000'000'000 ||
        nanos >= 1'000'000'000 || nanos % 1000 != 0 || (seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0))
      fail("a duration is out of range");
    return BareTimeDelta{seconds, static_cast<std::int32_t>(nanos)};
  }

  std::string string() { return table_[use(false)]; }

  Formula formula() {
    // Parses the code the first time an entry is used as a formula and hands out copies after
    // that, so a formula repeated over many matrix rows is parsed once per record. The same entry
    // can also serve as a plain string, which is why the parsed form is kept beside table_ and not
    // in place of it.
    const std::size_t i = use(true);
    if (formulas_.size() <= i) formulas_.resize(i + 1);
    if (!formulas_[i]) {
      formulae::FormulaOrError parsed = Formula::from_code(table_[i]);
      if (auto* error = std::get_if<std::string>(&parsed)) fail("a formula does not parse: " + *error);
      formulas_[i] = std::make_unique<Formula>(std::move(std::get<Formula>(parsed)));
    }
    return *formulas_[i];
  }

  TypedValue typed() {
    switch (byte()) {
      case 0: return TypedValue::number(number());
      case 1: return TypedValue::str(string());
      case 2: return TypedValue::duration(duration());
      case 3: return TypedValue::datetime(date());
      case 4: {
        ExternalObject r;
        r.name = string();
        r.id = varint();
        return TypedValue::reference(std::move(r));
      }
      default: fail("a value has an unknown kind");
    }
  }

  std::uint8_t presence() {
    const std::uint8_t b = byte();
    // Refuses bits other than the two that are defined, so callers can test bit 0 and bit 1
    // without looking at the rest.
    if (b > 3) fail("a range has an unknown form");
    return b;
  }

 private:
  // The table entry a string use names, adding a string written in full.
  std::size_t use(bool as_formula) {
    const std::uint64_t ref = varint();
    if (ref == 0) {
      const std::uint64_t n = varint();
      // Compared in 64 bits before the conversion to std::size_t and before the string is built,
      // so a huge length allocates nothing.
      if (n > left()) fail("a string runs past the end of the data");
      std::string s(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<std::size_t>(n));
      pos_ += static_cast<std::size_t>(n);
      if (!is_utf8(s)) fail("a string is not UTF-8");
      table_.push_back(std::move(s));
      return table_.size() - 1;
    }
    // References count from 1, so the highest valid one equals the size of the table; a string
    // cannot refer to itself or to a later one.
    if (ref > table_.size()) fail("a string refers to no earlier string");
    const std::size_t i = static_cast<std::size_t>(ref - 1);
    const std::size_t n = table_[i].size();
    // Charged before the caller makes its copy or parses the formula, so a few bytes of references
    // cannot build more than the limit allows. A string in full is not charged, since its length
    // is paid for in data.
    expansion_ += as_formula ? formula_cost(n) : string_cost(n);
    if (expansion_ > expansion_limit(pos_))
      fail("it would take more than " + std::to_string(kExpansionFactor) + " times its size in memory");
    return i;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_;
  std::uint64_t expansion_ = 0;
  std::vector<std::string> table_;
  // Parallel to table_ but grown only as far as needed; a null pointer marks an entry that has not
  // been used as a formula in this record.
  std::vector<std::unique_ptr<Formula>> formulas_;
};

MatrixCondition<Types> read_condition(Reader& r, std::uint8_t tag) {
  using MC = MatrixCondition<Types>;
  switch (tag) {
    case 0: {
      // The first value is read in a statement of its own, because C++ leaves the order of
      // evaluating function arguments open. With both reads in one call, start and end could come
      // out swapped. The other readers here do the same wherever two values follow each other.
      const BareDateTime start = r.date();
      return MC::DemandDateInRange(start, r.date());
    }
    case 1: return MC::DemandDateIs(r.date());
    case 2: {
      const BareDateTime start = r.date();
      return MC::ExecutionDateInRange(start, r.date());
    }
    case 3: return MC::ExecutionDateIs(r.date());
    case 4: {
      const double minimum = r.number();
      return MC::QuantityInRange(minimum, r.number());
    }
    case 5: return MC::QuantityIs(r.number());
    case 6: {
      std::string name = r.string();
      TypedValue lower = r.typed();
      return MC::AttributeInRange(std::move(name), std::move(lower), r.typed());
    }
    case 7: {
      std::string name = r.string();
      return MC::AttributeIs(std::move(name), r.typed());
    }
    default: fail("a matrix cell has an unknown kind");
  }
}

MatrixCell<Types> read_cell(Reader& r) {
  const std::uint8_t tag = r.byte();
  if (tag == 8 || tag == 9) {
    std::string name = r.string();
    const double value = r.number();
    return tag == 8 ? MatrixCell<Types>::Variable(std::move(name), value)
                    : MatrixCell<Types>::Default(std::move(name), value);
  }
  // Tags other than 8 and 9 go to read_condition, which refuses those above 7.
  return MatrixCell<Types>::Condition(read_condition(r, tag));
}

std::vector<SerialMatrixRow> read_rows(Reader& r) {
  // The least a row takes is a one-byte header and a one-byte result.
  const std::size_t n = r.count(2, "matrix rows");
  std::vector<SerialMatrixRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t header = r.varint();
    const std::uint64_t cells = header >> 1;
    // A cell takes at least its tag and one more byte. The check is written out because the count
    // shares its varint with the formula flag, so Reader::count cannot read it.
    if (cells > r.left() / 2) fail("a count of matrix cells exceeds the data left");
    SerialMatrixRow row;
    row.cells.reserve(static_cast<std::size_t>(cells));
    for (std::uint64_t c = 0; c < cells; ++c) row.cells.push_back(read_cell(r));
    if ((header & 1) != 0) {
      Formula f = r.formula();
      // As the matrix builder: a row has no sub-procedure list for #N.
      if (f.max_substep_index() != 0) fail("a matrix row's formula refers to sub-procedures");
      row.result = std::move(f);
    } else {
      row.result = r.number();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Predicate<Types> read_predicate(Reader& r) {
  using P = Predicate<Types>;
  const std::uint8_t tag = r.byte();
  switch (tag) {
    case 0:
    case 1: {
      const std::uint8_t has = r.presence();
      std::optional<BareDateTime> lower = r.optional_date((has & 1) != 0);
      // The lower bound comes first in the data, and the two reads are separate statements to keep
      // that order.
      std::optional<BareDateTime> upper = r.optional_date((has & 2) != 0);
      return tag == 0 ? P::Validity(lower, upper) : P::Execution(lower, upper);
    }
    case 2: {
      const std::uint8_t has = r.presence();
      std::optional<double> lower, upper;
      if ((has & 1) != 0) lower = r.number();
      if ((has & 2) != 0) upper = r.number();
      return P::Quantity(lower, upper);
    }
    case 3: {
      std::string name = r.string();
      const std::uint8_t has = r.presence();
      std::optional<TypedValue> lower, upper;
      if ((has & 1) != 0) lower = r.typed();
      if ((has & 2) != 0) upper = r.typed();
      return P::AttributeInRange(std::move(name), std::move(lower), std::move(upper));
    }
    case 4: {
      std::string name = r.string();
      return P::MatchesAttributes(std::move(name), r.typed());
    }
    case 5: return P::Otherwise();
    default: fail("a branch has an unknown kind of predicate");
  }
}

Environment read_environment(Reader& r) {
  const std::size_t n = r.count(2, "variables");
  Environment environment;
  environment.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = r.string();
    environment.emplace_back(std::move(name), r.number());
  }
  return environment;
}

SerialProcedure read_procedure(Reader& r) {
  using P = SerialProcedure;
  using detail::Op;
  constexpr auto tag = detail::serial_tag;
  const std::uint8_t kind = r.byte();
  switch (kind) {
    case tag(Op::Constant): return P::ReturnConstant(r.number());
    case tag(Op::Undefined): {
      const std::uint8_t has = r.byte();
      // Has to be 0 or 1, as this byte only says whether an annotation follows.
      if (has > 1) fail("an undefined procedure has an unknown form");
      if (has == 0) return P::ReturnUndefined(std::nullopt);
      return P::ReturnUndefined(r.string());
    }
    case tag(Op::Attribute): return P::GetAttribute(r.string());
    case tag(Op::Variable): {
      std::string name = r.string();
      return P::GetVariable(std::move(name), r.number());
    }
    case tag(Op::Round): {
      const std::uint8_t digits = r.byte();
      const std::uint8_t method = r.byte();
      // Checked before the cast, so that RoundingMethod holds one of its enumerators. HALF_UP is
      // the last of them; one added after it would need this bound moved.
      if (method > RoundingMethod::HALF_UP) fail("a rounding procedure has an unknown method");
      return P::Round(digits, RoundingMethod(static_cast<RoundingMethod::Value>(method)), r.varint());
    }
    case tag(Op::Ceil): return P::Ceil(r.varint());
    case tag(Op::Floor): return P::Floor(r.varint());
    case tag(Op::SetEnv):
    case tag(Op::SetFallback): {
      Environment environment = read_environment(r);
      // Indices are taken here as they come. Whether they name existing procedures is decided when
      // the procedure is added to the VM in program_from_bytes.
      const ProcedureIndex index = r.varint();
      return kind == tag(Op::SetEnv) ? P::SetEnv(std::move(environment), index) : P::SetFallback(std::move(environment), index);
    }
    case tag(Op::Branch):
    case tag(Op::BacktrackingBranch): {
      const std::size_t n = r.count(2, "branches");
      Branches<Types> branches;
      branches.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        Predicate<Types> predicate = read_predicate(r);
        branches.emplace_back(std::move(predicate), r.varint());
      }
      return kind == tag(Op::Branch) ? P::MatchBranch(std::move(branches)) : P::MatchBacktrackingBranch(std::move(branches));
    }
    case tag(Op::Formula): {
      Formula formula = r.formula();
      const std::size_t n = r.count(1, "sub-procedures");
      std::vector<ProcedureIndex> subprocedures;
      subprocedures.reserve(n);
      for (std::size_t i = 0; i < n; ++i) subprocedures.push_back(r.varint());
      return P::Formula(std::move(formula), std::move(subprocedures));
    }
    case tag(Op::Identity): return P::Identity(r.varint());
    case tag(Op::Matrix): return P::Matrix(read_rows(r));
    default: fail("a procedure has an unknown kind " + std::to_string(kind));
  }
}

// ---------------------------------------------------------------------------
// Blobs

void put_le(std::string& out, std::size_t at, std::uint64_t v, int bytes) {
  // Overwrites bytes that are already there and does not extend the string, so `out` must reach at
  // least at + bytes.
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The header for `payload`, which follows it in `blob` from kHeaderSize.
void finish_blob(std::string& blob, BlobKind kind, std::uint8_t version = kFormatVersion) {
  // Needs a blob that already has kHeaderSize bytes in front of its complete payload. The layout
  // is the magic in bytes 0 to 3, version in 4, kind in 5, payload length in 6 to 13 and checksum
  // in 14 to 17. The checksum covers the payload only, so it has to be computed after the last
  // payload byte is in place.
  std::memcpy(blob.data(), kMagic, 4);
  blob[4] = static_cast<char>(version);
  blob[5] = static_cast<char>(kind);
  const auto payload = std::span(reinterpret_cast<const std::uint8_t*>(blob.data()) + kHeaderSize,
                                 blob.size() - kHeaderSize);
  put_le(blob, 6, payload.size(), 8);
  put_le(blob, 14, crc32c(payload), 4);
}

const char* kind_name(BlobKind kind) {
  switch (kind) {
    case BlobKind::Program: return "a program";
    case BlobKind::Matrix: return "a matrix";
    case BlobKind::MatrixRow: return "a matrix row";
  }
  return "something else";
}

// Checks the header of a blob of `kind` and answers its version; the
// payload starts at kHeaderSize.
std::uint8_t check_header(std::span<const std::uint8_t> data, BlobKind kind) {
  // The magic is tested ahead of the full header size, so a short input of some other kind is
  // reported as foreign and not as truncated.
  if (data.size() < 4 || std::memcmp(data.data(), kMagic, 4) != 0)
    fail("it does not start as serialised vaskel data");
  if (data.size() < kHeaderSize)
    fail("it is truncated (" + std::to_string(data.size()) + " bytes, the header alone has " +
         std::to_string(kHeaderSize) + ")");
  const std::uint8_t version = data[4];
  // The version is judged before kind, length and checksum, so data in a newer format gets the
  // advice to upgrade and not a complaint about a field that may have changed its meaning.
  if (version > kNewestFormatVersion)
    fail("it has format version " + std::to_string(version) + ", newer than this version of vaskel reads (" +
         std::to_string(kNewestFormatVersion) + "); upgrade vaskel to load it");
  if (version < kFormatVersion) fail("it has an unknown format version " + std::to_string(version));
  if (data[5] != static_cast<std::uint8_t>(kind)) {
    const std::uint8_t got = data[5];
    fail(std::string("it holds ") + (got <= 2 ? kind_name(static_cast<BlobKind>(got)) : "an unknown kind of data") +
         ", not " + kind_name(kind));
  }
  std::uint64_t length = 0, crc = 0;
  for (int i = 0; i < 8; ++i) length |= std::uint64_t{data[6 + i]} << (8 * i);
  for (int i = 0; i < 4; ++i) crc |= std::uint64_t{data[14 + i]} << (8 * i);
  const std::uint64_t have = data.size() - kHeaderSize;
  // The length is compared before the checksum is computed, so that cut-off or extended data is
  // named as such. With the two equal from here on, the checksum covers exactly the bytes
  // announced.
  if (length > have)
    fail("it is truncated (" + std::to_string(have) + " bytes of " + std::to_string(length) + " after the header)");
  if (length < have) fail("it has " + std::to_string(have - length) + " bytes after its end");
  if (crc32c(data.subspan(kHeaderSize)) != crc) fail("its checksum does not match (the data is corrupted)");
  // Only programs have a later version (their names); anything else in it
  // is not what any version writes.
  if (kind != BlobKind::Program && version != kFormatVersion)
    fail("it is not in the form this version of vaskel writes");
  return version;
}

// The names section of a program (see serialize.hpp), its strings in a
// table of their own; `offset` and `expansion` as for a record after the log.
RecordBytes encode_names(const ProcedureNames& names, std::uint64_t offset, std::uint64_t expansion) {
  Writer w(offset, expansion);
  w.varint(names.size());
  for (const auto& [index, name] : names) {
    w.varint(index);
    w.string(name);
  }
  return std::move(w).take();
}

// Only Malformed becomes a message; other exceptions, std::bad_alloc among them, pass through to
// the caller. Whatever f had built is destroyed on the way, so a failed load leaves nothing half
// done.
template <class F>
auto catching(F&& f) -> std::variant<decltype(f()), std::string> {
  try {
    return f();
  } catch (Malformed& m) {
    return std::move(m.message);
  }
}

std::string vm_error_text(const VMError& e) {
  if (e.kind == VMError::Kind::DuplicatedProcedure)
    return "procedure index " + std::to_string(e.index) + " is used twice";
  return "a procedure refers to the missing procedure index " + std::to_string(e.index);
}

// One record alone after a header (a matrix, or a row as a one-row matrix).
std::string single_record(void (*write)(Writer&, const void*), const void* value, BlobKind kind) {
  Writer w(0, 0);
  // Zeros hold the place of the header until finish_blob fills it in. Writing them through the
  // writer also makes its positions equal to those in the blob, which the expansion limit depends
  // on.
  w.bytes(std::string(kHeaderSize, '\0'));
  write(w, value);
  const RecordBytes bytes = std::move(w).take();
  std::string blob(bytes.data(), bytes.size());
  finish_blob(blob, kind);
  return blob;
}

// Reads a matrix's rows after the header and checks they are the only thing
// there and in the one encoding `rewrite` gives them.
template <class T>
T read_single(std::span<const std::uint8_t> data, BlobKind kind, T (*read)(Reader&),
              void (*write)(Writer&, const void*)) {
  check_header(data, kind);
  Reader r(data, kHeaderSize);
  T value = read(r);
  if (!r.at_end()) fail("it has bytes after its end");
  // Starts at kHeaderSize with no header written, so its positions match those in single_record.
  // The same strings are then written as references in both, which the comparison below needs.
  Writer w(kHeaderSize, 0);
  write(w, &value);
  const auto body = data.subspan(kHeaderSize);
  const RecordBytes again = std::move(w).take();
  // One value has one accepted encoding. This is where needlessly long varints, raw bits for a
  // number with a short form, or a string in full where a reference was due are turned away.
  if (again.size() != body.size() || std::memcmp(again.data(), body.data(), body.size()) != 0)
    fail("it is not in the form this version of vaskel writes");
  return value;
}

void write_rows_blob(Writer& w, const void* rows) { write_rows(w, *static_cast<const std::vector<SerialMatrixRow>*>(rows)); }
void write_table_blob(Writer& w, const void* rows) { write_rows(w, *static_cast<const MatrixTable<Types>*>(rows)); }

// A row builder as one matrix row: its conditions, variables and defaults as
// cells in that order, and the number 0 as its result.
SerialMatrixRow row_of(const RowParts& parts) {
  SerialMatrixRow row;
  row.cells.reserve(parts.conditions.size() + parts.variables.size() + parts.defaults.size());
  for (const auto& c : parts.conditions) row.cells.push_back(MatrixCell<Types>::Condition(c));
  for (const auto& [name, value] : parts.variables) row.cells.push_back(MatrixCell<Types>::Variable(name, value));
  for (const auto& [name, value] : parts.defaults) row.cells.push_back(MatrixCell<Types>::Default(name, value));
  // The parts have no result, yet a row must carry one; reading back another number or a formula
  // fails the comparison in read_single.
  row.result = 0.0;
  return row;
}

void write_row_parts(Writer& w, const void* parts) {
  // The writer's string table keeps views into this local vector, so no strings may be written
  // through w after this returns. single_record and read_single both go straight on to take().
  std::vector<SerialMatrixRow> rows;
  rows.push_back(row_of(*static_cast<const RowParts*>(parts)));
  write_rows(w, rows);
}

RowParts read_row_parts(Reader& r) {
  std::vector<SerialMatrixRow> rows = read_rows(r);
  if (rows.size() != 1) fail("a matrix row holds " + std::to_string(rows.size()) + " rows");
  RowParts parts;
  for (auto& cell : rows[0].cells) {
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, cell_kind::Condition<Types>>) {
            // Sorting the cells into three lists drops their order across kinds but keeps it
            // within each kind.
            parts.conditions.push_back(std::move(c.condition));
          } else if constexpr (std::is_same_v<C, cell_kind::Variable>) {
            parts.variables.emplace_back(std::move(c.name), c.value);
          } else {
            parts.defaults.emplace_back(std::move(c.name), c.value);
          }
        },
        cell.alt);
  }
  // Cells out of order, or another result, do not encode back the same: the
  // caller's check refuses them.
  return parts;
}

std::vector<SerialMatrixRow> read_rows_blob(Reader& r) { return read_rows(r); }

// ---------------------------------------------------------------------------
// CRC-32C, eight bytes at a time (slicing by 8).

constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  // Table 0 is the usual one-byte table: the effect of byte value i after eight steps with the
  // bit-reversed CRC-32C polynomial.
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i)
    for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}
constexpr auto kCrcTables = make_crc_tables();

}  // namespace

void* system_allocate(std::size_t bytes) {
  // system_free makes the same comparison to choose its call, so it must be given the same byte
  // count as was asked for here.
  if (bytes < kSystemBlock) return ::operator new(bytes);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void system_free(void* p, std::size_t bytes) noexcept {
  if (bytes < kSystemBlock)
    ::operator delete(p);
  else
    munmap(p, bytes);
}

std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t crc) noexcept {
  const auto& t = kCrcTables;
  // Inverted on the way in and again on the way out, so the result for one part can be passed as
  // crc for the next and gives the checksum of both together.
  crc = ~crc;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    // The tables expect the first byte of data in the low bits, so big-endian hosts swap the word.
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    v ^= crc;
    // Byte 0 is followed by seven others in this step and so takes table 7; the last byte has none
    // after it and takes table 0. The running crc was mixed into the first four bytes just above.
    crc = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
          t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

EncodedRecord encode_procedure(const ProgramLog& log, ProcedureIndex index, const SerialProcedure& procedure) {
  // Continues from the end of the log, in position and in expansion, so the references chosen fit
  // the budget when the whole log is read. The log itself is not changed; the record takes effect
  // once it is appended.
  Writer w(log.records.size(), log.expansion);
  w.varint(index);
  write_procedure(w, procedure);
  const std::uint64_t expansion = w.expansion();
  return {std::move(w).take(), expansion};
}

EncodedRecord encode_matrix_procedure(const ProgramLog& log, ProcedureIndex index, const MatrixTable<Types>& rows) {
  Writer w(log.records.size(), log.expansion);
  w.varint(index);
  // Writes index, tag and rows in the order encode_procedure does. The bytes have to agree,
  // because program_from_bytes compares a stored matrix with what encode_procedure makes of it.
  w.byte(detail::serial_tag(detail::Op::Matrix));
  write_rows(w, rows);
  const std::uint64_t expansion = w.expansion();
  return {std::move(w).take(), expansion};
}

void for_each_logged_procedure(const ProgramLog& log,
                               const std::function<void(ProcedureIndex, const SerialProcedure&)>& visit) {
  const auto data = std::span(reinterpret_cast<const std::uint8_t*>(log.records.data()), log.records.size());
  // The log has no header, so positions here equal the offsets the records were encoded with, and
  // the limit comes out the same.
  Reader r(data, 0);
  for (std::uint64_t i = 0; i < log.count; ++i) {
    r.start_record();
    // Declared outside the try block so that visit runs after it: an exception from the visitor is
    // then not taken for a log that fails to decode.
    std::optional<std::pair<ProcedureIndex, SerialProcedure>> record;
    try {
      const ProcedureIndex index = r.varint();
      record.emplace(index, read_procedure(r));
    } catch (Malformed& m) {  // the log is this process's own writing
      detail::throw_internal_failure(("a program's own log does not decode: " + m.message).c_str());
    }
    visit(record->first, record->second);
  }
}

std::string program_to_bytes(const ProgramLog& log, ProcedureIndex entry, const ProcedureNames& names) {
  Writer w(0, 0);
  // Two varints of at most ten bytes each come between the header and the log.
  w.reserve(kHeaderSize + 20 + log.records.size());
  w.bytes(std::string(kHeaderSize, '\0'));
  w.varint(entry);
  w.varint(log.count);
  // The records go in as they are. Each has its own string table and its references count entries,
  // not positions, so moving them behind the header does not disturb them.
  w.bytes(log.records);
  if (!names.empty()) {
    // Uses the log's size as the offset, which is below the real position in the blob. read_names
    // encodes with the same two numbers from the rebuilt log; a different offset here could choose
    // other references and make it refuse the section.
    const RecordBytes section = encode_names(names, log.records.size(), log.expansion);
    w.bytes(std::string_view(section.data(), section.size()));
  }
  const RecordBytes bytes = std::move(w).take();
  std::string blob(bytes.data(), bytes.size());
  // A program without names keeps the earlier version, so readers that know only that version can
  // still load it.
  finish_blob(blob, BlobKind::Program, names.empty() ? kFormatVersion : kNamesFormatVersion);
  return blob;
}

namespace {

// The names section of a program, into its VM; it must be the one section
// that program's names encode to.
void read_names(Reader& r, std::span<const std::uint8_t> data, LoadedProgram& loaded) {
  const std::size_t start = r.pos();
  r.start_record();
  const std::size_t n = r.count(2, "names");
  for (std::size_t i = 0; i < n; ++i) {
    const ProcedureIndex index = r.varint();
    if (!loaded.vm.name_procedure(index, r.string()))
      fail("a name is given to the missing procedure index " + std::to_string(index));
  }
  const RecordBytes again = encode_names(loaded.vm.procedure_names(), loaded.log.records.size(), loaded.log.expansion);
  // No names is refused because program_to_bytes leaves the section out then and writes the
  // earlier version. The sizes are compared first, which keeps memcmp within the section just
  // read.
  if (n == 0 || again.size() != r.pos() - start || std::memcmp(again.data(), data.data() + start, again.size()) != 0)
    fail("its names are not in the form this version of vaskel writes");
}

}  // namespace

std::variant<LoadedProgram, std::string> program_from_bytes(std::span<const std::uint8_t> data) {
  return catching([&]() -> LoadedProgram {
    const std::uint8_t version = check_header(data, BlobKind::Program);
    Reader r(data, kHeaderSize);
    const ProcedureIndex entry = r.varint();
    const std::size_t n = r.count(2, "procedures");
    LoadedProgram loaded;
    ProcedureIndex last = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t start = r.pos();
      r.start_record();
      const ProcedureIndex index = r.varint();
      SerialProcedure procedure = read_procedure(r);
      // Encoded against the log rebuilt so far, as the record was when first written, so the same
      // references come out. This has to happen before the procedure is moved into the VM.
      EncodedRecord again = encode_procedure(loaded.log, index, procedure);
      if (again.bytes.size() != r.pos() - start ||
          std::memcmp(again.bytes.data(), data.data() + start, again.bytes.size()) != 0)
        fail("procedure " + std::to_string(index) + " is not in the form this version of vaskel writes");
      loaded.log.records.reserve(loaded.log.records.size() + again.bytes.size());
      // The record joins the log only after the VM has accepted the procedure, so the two hold the
      // same procedures in the same order. The log must be up to date before the next round, whose
      // encoding starts from its size and expansion.
      if (const std::optional<VMError> error = loaded.vm.add_procedure(index, std::move(procedure)))
        fail(vm_error_text(*error));
      append_record(loaded.log, std::move(again));
      last = index;
    }
    // Follows the procedures because a name needs its procedure in the VM. In the earlier version,
    // bytes at this point are left unread and the next check refuses them.
    if (version >= kNamesFormatVersion) read_names(r, data, loaded);
    if (!r.at_end()) fail("it has bytes after its last procedure");
    // The entry point is always the procedure added last (0 before any).
    if (entry != last) fail("its entry point " + std::to_string(entry) + " is not the procedure added last");
    loaded.entry = entry;
    return loaded;
  });
}

std::string matrix_to_bytes(const std::vector<SerialMatrixRow>& rows) {
  return single_record(&write_rows_blob, &rows, BlobKind::Matrix);
}

std::string matrix_to_bytes(const MatrixTable<Types>& rows) {
  return single_record(&write_table_blob, &rows, BlobKind::Matrix);
}

std::variant<std::vector<SerialMatrixRow>, std::string> matrix_from_bytes(std::span<const std::uint8_t> data) {
  return catching([&] { return read_single(data, BlobKind::Matrix, &read_rows_blob, &write_rows_blob); });
}

std::string matrix_row_to_bytes(const RowParts& row) {
  return single_record(&write_row_parts, &row, BlobKind::MatrixRow);
}

std::variant<RowParts, std::string> matrix_row_from_bytes(std::span<const std::uint8_t> data) {
  return catching([&] { return read_single(data, BlobKind::MatrixRow, &read_row_parts, &write_row_parts); });
}

}  // namespace vaskel::serial
