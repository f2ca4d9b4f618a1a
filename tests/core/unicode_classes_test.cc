// The Unicode classes of the engine against ICU, the oracle, for every code
// point: each class must give ICU's answer, as the property or general
// category when the engine asks that, as ICU's regular expressions when the
// engine stands in for one (\w and \d of the reference strings).
#include "core/unicode_classes.hpp"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace vaskel {
namespace {

constexpr std::int32_t kMaxCodePoint = 0x10FFFF;

// Whether the one-character string `c` matches `pattern` whole, in ICU.
std::function<bool(std::int32_t)> icu_regex(const char16_t* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  std::shared_ptr<icu::RegexMatcher> matcher(new icu::RegexMatcher(icu::UnicodeString(pattern), 0, status));
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  return [matcher](std::int32_t c) {
    UErrorCode s = U_ZERO_ERROR;
    matcher->reset(icu::UnicodeString(static_cast<UChar32>(c)));
    const bool matched = matcher->matches(s) != 0;
    EXPECT_TRUE(U_SUCCESS(s)) << u_errorName(s);
    return matched;
  };
}

bool icu_category(std::int32_t c, std::uint32_t mask) { return (U_GET_GC_MASK(c) & mask) != 0; }

struct Oracle {
  const char* name;
  bool (*engine)(std::int32_t) noexcept;
  std::function<bool(std::int32_t)> icu;
};

TEST(UnicodeClasses, SameVersionAsIcu) {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  // ICU writes 15.0 for 15.0.0: compare the first two numbers and the third when given.
  std::string icu = text;
  if (std::count(icu.begin(), icu.end(), '.') == 1) icu += ".0";
  EXPECT_EQ(std::string(unicode::tables::kVersion), icu)
      << "the tables and ICU are of different Unicode versions: regenerate the tables from the UCD files "
         "of ICU's version";
}

TEST(UnicodeClasses, EveryCodePointAsIcu) {
  const Oracle oracles[] = {
      {"White_Space", unicode::is_white_space,
       [](std::int32_t c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }},
      {"White_Space (u_isUWhiteSpace)", unicode::is_white_space,
       [](std::int32_t c) { return u_isUWhiteSpace(c) != 0; }},
      {"Nd", unicode::is_decimal_digit,
       [](std::int32_t c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }},
      {"regex \\d", unicode::is_decimal_digit, icu_regex(u"\\d")},
      {"regex \\w", unicode::is_word, icu_regex(u"\\w")},
      {"general categories C and Z", unicode::is_other_or_separator,
       [](std::int32_t c) { return icu_category(c, U_GC_C_MASK | U_GC_Z_MASK); }},
      {"Grapheme_Extend", unicode::is_grapheme_extend,
       [](std::int32_t c) { return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0; }},
  };
  for (const Oracle& o : oracles) {
    std::string differ;  // the first code points where the two disagree
    std::size_t count = 0;
    std::size_t members = 0;
    for (std::int32_t c = 0; c <= kMaxCodePoint; ++c) {
      const bool engine = o.engine(c);
      members += engine ? 1 : 0;
      if (engine == o.icu(c)) continue;
      if (++count <= 10) {
        char line[48];
        std::snprintf(line, sizeof line, " U+%04X (engine %s)", static_cast<unsigned>(c), engine ? "in" : "out");
        differ += line;
      }
    }
    EXPECT_EQ(count, 0u) << o.name << " differs from ICU at " << count << " code points:" << differ;
    EXPECT_GT(members, 0u) << o.name;
  }
}

TEST(UnicodeClasses, NoClassHoldsWhatIsNoCodePoint) {
  // The decoders report an ill-formed sequence as -1.
  for (const std::int32_t c : {-1, INT32_MIN, kMaxCodePoint + 1, INT32_MAX}) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(unicode::is_white_space(c));
    EXPECT_FALSE(unicode::is_decimal_digit(c));
    EXPECT_FALSE(unicode::is_word(c));
    EXPECT_FALSE(unicode::is_other_or_separator(c));
    EXPECT_FALSE(unicode::is_grapheme_extend(c));
  }
}

}  // namespace
}  // namespace vaskel
