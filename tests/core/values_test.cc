/*
 * Checks the value types of the Python-facing bundle: date-times, durations, typed values and
 * interned attribute names. Small builders make the values, and most tests run a table of cases
 * through them. The order tests list values in strictly ascending order and compare every pair in
 * both directions, expecting the answer that comparing the two positions gives. The interning
 * tests share one process-wide name table with whatever else runs in the program, so their names
 * carry a prefix of their own.
 */
#include "support/values.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/types.hpp"
#include "test_bundle.hpp"

namespace vaskel::ext {
namespace {

// Checked at compile time, so a bundle that stops meeting the concept breaks the build here and
// not deep inside a template of the engine.
static_assert(VaskelTypes<VaskelPyTypes>);

using testing::kInf;
using testing::kNaN;

// The time fields default to midnight. The braces fill DateTimeFields by position, so the
// parameters must keep the order of its members.
BareDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return BareDateTime::from_fields({y, mo, d, h, mi, s, us});
}

TypedValue num(double x) { return TypedValue::number(x); }
TypedValue str(const char* s) { return TypedValue::str(s); }
// Goes through make, so the two parts may disagree in sign or hold more than a second of
// nanoseconds.
TypedValue dur(std::int64_t s, std::int64_t ns) { return TypedValue::duration(BareTimeDelta::make(s, ns)); }
TypedValue when(int y, int mo, int d) { return TypedValue::datetime(at(y, mo, d)); }
TypedValue ref(const char* name, std::uint64_t id) { return TypedValue::reference({name, id}); }

// --- date-times ------------------------------------------------------------

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Months count from 1. The century rule matters: 1900 gives 28 days in February, while 2000,
// divisible by 400, gives 29.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Walks every day of years 1 to 9999 with the plain calendar rules and checks
// that consecutive days are exactly one day apart and that each converts back
// to its own fields.
TEST(BareDateTimeTest, EveryCalendarDayRoundTripsAndIsOneDayAfterThePrevious) {
  // A day in microseconds, the unit of BareDateTime::value: 86,400 seconds times 1,000,000.
  constexpr std::int64_t kDay = 86'400'000'000;
  // Starts one day before the first date, so that the first pass of the loop meets the same check
  // as the others.
  std::int64_t previous = at(1, 1, 1).value - kDay;
  for (int y = 1; y <= 9999; ++y) {
    for (int m = 1; m <= 12; ++m) {
      for (int d = 1; d <= days_in_month(y, m); ++d) {
        const BareDateTime t = at(y, m, d);
        // An ASSERT, because one wrong day would otherwise be followed by a failure for a great
        // many of the roughly 3.65 million days.
        ASSERT_EQ(t.value - previous, kDay) << y << "-" << m << "-" << d;
        const DateTimeFields f = t.fields();
        ASSERT_EQ(f, (DateTimeFields{y, m, d, 0, 0, 0, 0})) << y << "-" << m << "-" << d;
        previous = t.value;
      }
    }
  }
}

TEST(BareDateTimeTest, FieldsRoundTrip) {
  // The cases sit on both sides of 1970. The last microsecond of 1969 is the hard one: a
  // conversion that rounds towards zero would put it on the wrong day.
  const DateTimeFields cases[] = {
      {1, 1, 1, 0, 0, 0, 0},
      {1, 1, 1, 23, 59, 59, 999'999},
      {1969, 12, 31, 23, 59, 59, 999'999},
      {1970, 1, 1, 0, 0, 0, 1},
      {1900, 2, 28, 12, 0, 0, 0},
      {2000, 2, 29, 6, 7, 8, 9},
      {2024, 2, 29, 13, 45, 10, 123'456},
      {9999, 12, 31, 23, 59, 59, 999'999},
  };
  for (const DateTimeFields& f : cases) {
    EXPECT_EQ(BareDateTime::from_fields(f).fields(), f) << f.year << "-" << f.month << "-" << f.day;
  }
}

TEST(BareDateTimeTest, DefaultIsTheEpoch) {
  EXPECT_EQ(BareDateTime{}.fields(), (DateTimeFields{1970, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(BareDateTime{}, at(1970, 1, 1));
}

TEST(BareDateTimeTest, OrderIsChronological) {
  // Each entry is strictly later than the one before it.
  const BareDateTime ascending[] = {
      at(1, 1, 1),
      at(1, 1, 1, 0, 0, 0, 1),
      at(1969, 12, 31, 23, 59, 59, 999'999),
      at(1970, 1, 1),
      at(2023, 12, 31, 23, 59, 59),
      at(2024, 1, 1),
      at(2024, 2, 29, 13, 45, 10, 123'456),
      at(2024, 2, 29, 13, 45, 10, 123'457),
      at(2024, 3, 1),
      at(9999, 12, 31, 23, 59, 59, 999'999),
  };
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      // The diagonal, where i equals j, also checks that a value compares equal to itself.
      EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j) << i << " vs " << j;
    }
  }
}

// --- durations ---------------------------------------------------------------

TEST(BareTimeDeltaTest, MakeNormalisesToOneSign) {
  struct Case {
    std::int64_t seconds, nanos;
    BareTimeDelta expected;
  };
  // Both parts of a result share one sign and the nanoseconds stay below a whole second in size.
  // For example 2 s and -3,000,000,001 ns add up to -1,000,000,001 ns, which is stored as -1 s and
  // -1 ns.
  const Case cases[] = {
      {0, 0, {0, 0}},
      {-1, 999'999'000, {0, -1000}},  // timedelta(microseconds=-1) as Python splits it
      {1, -1, {0, 999'999'999}},
      {5, 2'500'000'000, {7, 500'000'000}},
      {-5, -2'500'000'000, {-7, -500'000'000}},
      {-2, 1'000'000'000, {-1, 0}},
      {2, -3'000'000'001, {-1, -1}},
      {-86'400, 86'399'000'000'000, {-1, 0}},  // days=-1, seconds=86399 in nanoseconds
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BareTimeDelta::make(c.seconds, c.nanos), c.expected) << c.seconds << "s " << c.nanos << "ns";
  }
}

TEST(BareTimeDeltaTest, OrderIsThatOfTheSignedLength) {
  // Several neighbours have the same seconds part, such as -1000, 0 and 1000 ns around zero, so
  // the nanoseconds must take part in the comparison with their sign.
  const BareTimeDelta ascending[] = {
      BareTimeDelta::make(-100, 0),
      BareTimeDelta::make(-1, -500),
      BareTimeDelta::make(-1, 0),
      BareTimeDelta::make(-1, 999'999'000),  // one microsecond before zero
      BareTimeDelta::make(0, 0),
      BareTimeDelta::make(0, 1000),
      BareTimeDelta::make(1, -1),
      BareTimeDelta::make(1, 0),
      BareTimeDelta::make(86'401, 0),
  };
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j) << i << " vs " << j;
    }
  }
}

// --- typed values ------------------------------------------------------------

// Strictly ascending: kinds in their order, and within each kind by payload.
// Every pair is checked, so each value is compared with its own kind and with
// every other kind in both directions.
// Short texts are hashed from overlapping words: texts that share those
// words (a repeated pattern, a zero byte, one byte changed in the middle)
// must still spread, or a catalog's buckets would pile up.
TEST(TextHashTest, ShortTextsThatShareWordsHashApart) {
  // The texts must differ from one another, since two equal ones would count as a collision below.
  // The first three differ only in length or in zero bytes, which a hash that pads short input
  // with zeros could confuse.
  std::vector<std::string> texts = {"", std::string(1, '\0'), std::string(2, '\0'), "a", "ab", "abab", "abababab",
                                    "ababababab", "abcdefgh", "abcdefghabcdefgh", "abcdefgXabcdefgh"};
  for (int k = 0; k < 2000; ++k) texts.push_back("S" + std::to_string(k));
  // Lengths 1 to 17 cross the 8 and 16 byte marks, where a hash that reads whole words changes how
  // it covers the text. At n = 1 the changed byte is the whole text, giving x and y.
  for (std::size_t n = 1; n <= 17; ++n) {
    std::string t(n, 'x');
    texts.push_back(t);
    t[n / 2] = 'y';  // one byte in the middle
    texts.push_back(t);
  }
  std::vector<std::uint64_t> hashes;
  for (const std::string& t : texts) hashes.push_back(text_hash(t));
  // Sorting brings equal hashes side by side, so one pass over neighbours finds any collision
  // among all the texts.
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());
  // Equal texts, built apart, hash alike (the index depends on it).
  EXPECT_EQ(index_hash(str("S1234")), index_hash(TypedValue::str(std::string("S12") + "34")));
}

TEST(TypedValueTest, TotalOrderAcrossAndWithinKinds) {
  // Kinds rank as number, string, duration, date-time, reference. References go by name and then
  // by id, so the largest id under a still comes before id 0 under ab; that id would sort first if
  // ids were compared as signed.
  const std::vector<TypedValue> ascending = {
      num(-kInf), num(-1e300), num(-1.0), num(0.0), num(0.5), num(1e300), num(kInf),
      str(""), str("1"), str("Z"), str("a"), str("ab"), str("abc"), str("abd"), str("z"),
      str("\xc3\xa9"),  // U+00E9: its lead byte is above every ASCII byte
      str("\xf0\x9f\x98\x80"),  // U+1F600 sorts after U+FFFF, as in code-point order
      dur(-1, 0), dur(0, -1000), dur(0, 0), dur(0, 1000), dur(86'400, 5'000),
      when(1, 1, 1), when(1970, 1, 1), when(2024, 2, 29), when(9999, 12, 31),
      ref("", 0), ref("a", 1), ref("a", 2), ref("a", UINT64_MAX), ref("ab", 0), ref("b", 1),
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const TypedValue& a = ascending[i];
      const TypedValue& b = ascending[j];
      EXPECT_EQ(a <=> b, i <=> j) << i << " vs " << j;
      // The operators are checked one by one, so that none can disagree with the three-way result.
      EXPECT_EQ(a == b, i == j) << i << " vs " << j;
      EXPECT_EQ(a < b, i < j) << i << " vs " << j;
      EXPECT_EQ(a <= b, i <= j) << i << " vs " << j;
    }
  }
}

TEST(TypedValueTest, NumbersCompareTotalized) {
  struct Case {
    double a, b;
    std::weak_ordering expected;
  };
  // NaN is equivalent to every number, which keeps comparisons total but not transitive: 1 equals
  // NaN and NaN equals 2, yet 1 is less than 2. Code that sorts or searches numbers must not rely
  // on transitivity when a NaN may be present.
  const Case cases[] = {
      {kNaN, 3.0, std::weak_ordering::equivalent},  {3.0, kNaN, std::weak_ordering::equivalent},
      {kNaN, kNaN, std::weak_ordering::equivalent}, {kNaN, -kInf, std::weak_ordering::equivalent},
      {-0.0, 0.0, std::weak_ordering::equivalent},  {1.0, 2.0, std::weak_ordering::less},
      {2.0, 1.0, std::weak_ordering::greater},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(num(c.a) <=> num(c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(num(c.a) == num(c.b), c.expected == 0) << c.a << " vs " << c.b;
    EXPECT_EQ(num(c.a) < num(c.b), c.expected < 0) << c.a << " vs " << c.b;
    EXPECT_EQ(num(c.a) <= num(c.b), c.expected <= 0) << c.a << " vs " << c.b;
  }
}

TEST(TypedValueTest, NaNIsStillOrderedAgainstOtherKinds) {
  // The kind decides before the payload is looked at, so a NaN ranks below a string as any other
  // number does.
  EXPECT_LT(num(kNaN), str(""));
  EXPECT_NE(num(kNaN), str(""));
  EXPECT_GT(ref("a", 0), num(kNaN));
}

TEST(TypedValueTest, SeparatelyBuiltValuesAreEqualAndCopiesAreDeep) {
  EXPECT_EQ(ref("a", 1), ref("a", 1));
  EXPECT_EQ(str("abc"), TypedValue::str(std::string("ab") + "c"));
  EXPECT_EQ(when(2024, 2, 29), when(2024, 2, 29));
  // The text is long enough to need heap storage, so a copy that shared its buffer with the
  // original would show when the original is reassigned.
  TypedValue original = str("a long enough text to live outside the small-string buffer");
  const TypedValue copy = original;
  original = str("other");
  EXPECT_EQ(copy.as_str(), "a long enough text to live outside the small-string buffer");
}

TEST(TypedValueTest, OnlyNumbersHaveANumberView) {
  EXPECT_EQ(to_f64(num(2.5)), 2.5);
  // A NaN is still a number, so the optional must hold it; an empty optional is kept for values of
  // other kinds.
  EXPECT_TRUE(std::isnan(*to_f64(num(kNaN))));
  // The string 1 is among them because text is not parsed as a number.
  const TypedValue others[] = {str("1"), dur(1, 0), when(1970, 1, 1), ref("a", 1)};
  for (const TypedValue& v : others) {
    EXPECT_EQ(to_f64(v), std::nullopt) << static_cast<int>(v.kind());
  }
}

// --- the types bundle ------------------------------------------------------------

TEST(VaskelPyTypesTest, VariableNamesAreKeptAsWritten) {
  // Case, surrounding spaces, non-ASCII bytes and the empty name must all come through without
  // folding or trimming.
  for (const char* name : {"x", "Nights", " spaced ", "\xc3\xa9t\xc3\xa9", ""}) {
    EXPECT_EQ(VaskelPyTypes::resolve_variable_name(name), name);
  }
}

TEST(AttrNamesTest, InterningIsStableAndNamesComeBack) {
  const AttrKey a = VaskelPyTypes::attr_key("values_test.alpha");
  const AttrKey b = VaskelPyTypes::attr_key("values_test.beta");
  EXPECT_NE(a, b);
  // The name is put together in a fresh buffer, so the key has to depend on the characters and not
  // on the address.
  EXPECT_EQ(VaskelPyTypes::attr_key(std::string("values_test.") + "alpha"), a);
  EXPECT_EQ(AttrNames::name(a), "values_test.alpha");
  EXPECT_EQ(AttrNames::name(b), "values_test.beta");
  EXPECT_NE(VaskelPyTypes::attr_key("values_test.Alpha"), a);
}

TEST(AttrNamesTest, FindDoesNotIntern) {
  EXPECT_EQ(AttrNames::find("values_test.never_interned"), std::nullopt);
  // Asked twice because a find that interned would still miss the first time and be caught by the
  // second call.
  EXPECT_EQ(AttrNames::find("values_test.never_interned"), std::nullopt);
  const AttrKey k = AttrNames::intern("values_test.interned_later");
  EXPECT_EQ(AttrNames::find("values_test.interned_later"), k);
}

// Threads racing to intern the same fresh names must all get the same keys.
TEST(AttrNamesTest, ConcurrentInterningAgrees) {
  constexpr int kThreads = 8;
  constexpr int kNames = 200;
  std::vector<std::vector<AttrKey>> seen(kThreads, std::vector<AttrKey>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kNames; ++i) {
        // Each thread covers all 200 names once but starts 37 places after the one before it:
        // thread 1 begins at name 37 and thread 7 at 59, since 259 wraps past 200. New names are
        // thus met in different orders.
        const int n = (i + t * 37) % kNames;  // each thread in its own order
        // No lock is needed around seen: it has its full size before the threads start, and each
        // thread writes only to its own row.
        seen[t][n] = AttrNames::intern("values_test.race." + std::to_string(n));
      }
    });
  }
  // All threads must have ended before seen is read below.
  for (std::thread& th : threads) th.join();
  for (int n = 0; n < kNames; ++n) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][n], seen[0][n]) << n;
    EXPECT_EQ(AttrNames::name(seen[0][n]), "values_test.race." + std::to_string(n));
  }
}

}  // namespace
}  // namespace vaskel::ext
