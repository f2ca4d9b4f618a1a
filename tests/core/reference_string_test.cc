// Tests of the reference-string matcher: texts and their parts (or no match)
// side by side, each checked against the matcher and against the direct
// reading of the rule in reference_string_model.hpp, then random texts on
// which both must agree, and on which ICU's search for the rule's regular
// expression must find the same.
#include "core/reference_string.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "reference_string_model.hpp"

namespace vaskel {
namespace {

using testing::icu_reference_string;
using testing::model_reference_string;

std::string Show(const std::optional<ReferenceParts>& p) {
  return p ? "(" + p->name + ", " + std::to_string(p->id) + ")" : "no match";
}

struct Case {
  std::string_view text;
  std::optional<ReferenceParts> parts;
};

const Case kCases[] = {
    {"(catalog.item, 12)", ReferenceParts{"catalog.item", 12}},
    {"catalog.item ,  12", ReferenceParts{"catalog.item", 12}},
    {"(catalog.item, 12", ReferenceParts{"catalog.item", 12}},
    {"x: catalog.item, 12 y", ReferenceParts{"catalog.item", 12}},
    {"a b, 3", ReferenceParts{"b", 3}},
    {"a, 3, 4", ReferenceParts{"a", 3}},
    {"a, 3b", ReferenceParts{"a", 3}},
    {"((a, 3))", ReferenceParts{"a", 3}},
    {"res-partner_2.x, 0", ReferenceParts{"res-partner_2.x", 0}},
    {"a, 18446744073709551615", ReferenceParts{"a", UINT64_MAX}},
    {"a, 007", ReferenceParts{"a", 7}},
    {"caf\u00e9, 1", ReferenceParts{"caf\u00e9", 1}},
    {"e\u0301\u203f, 3", ReferenceParts{"e\u0301\u203f", 3}},     // a mark, connector punctuation
    {"\u0663a, 4", ReferenceParts{"\u0663a", 4}},                 // an Arabic-Indic digit in the name
    {"a\u200d\u200cb, 5", ReferenceParts{"a\u200d\u200cb", 5}},   // the two join controls
    {"a\v,\u00855", ReferenceParts{"a", 5}},                      // White_Space, not ICU's \s
    {"a\u3000,\u20286", ReferenceParts{"a", 6}},
    {"a+b, 8", ReferenceParts{"b", 8}},
    {"x,y, 9", ReferenceParts{"y", 9}},  // "x," is followed by no digit: the next run matches
    {"()", std::nullopt},
    {"", std::nullopt},
    {"name 5", std::nullopt},
    {"name,", std::nullopt},
    {", 5", std::nullopt},
    {"a;1", std::nullopt},
    {"a, 18446744073709551616", std::nullopt},  // \d accepts it, 64 bits do not
    {"a, \u0661\u0662", std::nullopt},          // digits of another script are refused
    {"a, 1\u0662", std::nullopt},               // even after ASCII ones: the group is refused whole
    {"a, \u0661, b, 2", std::nullopt},          // the leftmost match decides; no later one is tried
    // Ill-formed UTF-8 (which Python never passes) separates like any other character.
    {"a\xff, 1", std::nullopt},
    {"\xff" "a, 1", ReferenceParts{"a", 1}},
    {"a\xe2\x80, 2", std::nullopt},
    {"a, 3\xc3", ReferenceParts{"a", 3}},
    {"(\xc3)a, 4", ReferenceParts{"a", 4}},
};

TEST(ReferenceString, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(Show(match_reference_string(c.text)), Show(c.parts));
    EXPECT_EQ(Show(model_reference_string(c.text)), Show(c.parts));
  }
}

// Up to 12 pieces drawn at random.
std::string random_text(std::mt19937& rng, std::span<const std::string_view> pieces) {
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::string text;
  for (int n = std::uniform_int_distribution<int>(0, 12)(rng); n > 0; --n) text += pieces[piece(rng)];
  return text;
}

TEST(ReferenceString, AgreesWithTheModelOnRandomTexts) {
  // Pieces chosen so that matches, near misses and every class occur often.
  const std::string_view pieces[] = {"a", "Z", "7", "0", ".", "_", "-", ",", ", ", " ", "\t", "(", ")", ";",
                                     "\u00e9", "\u0301", "\u0663", "\u00a0", "\u2028", "\u200d", "\u3000",
                                     "\xff", "1844674407370955161", "9"};
  std::mt19937 rng(12);
  int matched = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_text(rng, pieces);
    const std::optional<ReferenceParts> got = match_reference_string(text);
    ASSERT_EQ(Show(got), Show(model_reference_string(text))) << "text: " << text;
    matched += got ? 1 : 0;
  }
  EXPECT_GT(matched, 500);  // the texts are not all misses (about one in twenty-five matches)
}

TEST(ReferenceString, AgreesWithTheRegularExpressionOnRandomTexts) {
  // The pieces of the model test, and more of the classes' edges: U+000B and
  // U+0085 (White_Space), a circled letter (Alphabetic, not a letter), U+203F
  // (Pc), U+200C, a mathematical digit beyond the BMP (Nd), a symbol, and
  // ill-formed UTF-8 (a truncated sequence, an encoded surrogate).
  const std::string_view pieces[] = {"a", "7", ".", "_", "-", ",", ", ", " ", "(", ")", ";", "\u00e9", "\u0301",
                                     "\u0663", "\u00a0", "\u2028", "\u3000", "\v", "\u0085", "\u24b6", "\u203f",
                                     "\u200c", "\U0001d7ce", "\u20ac", "\xff", "\xe2\x80", "\xed\xa0\x80",
                                     "18446744073709551616", "9"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(Show(icu_reference_string(c.text)), Show(c.parts));
  }
  std::mt19937 rng(31);
  int matched = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_text(rng, pieces);
    const std::optional<ReferenceParts> got = match_reference_string(text);
    ASSERT_EQ(Show(got), Show(icu_reference_string(text))) << "text: " << text;
    matched += got ? 1 : 0;
  }
  EXPECT_GT(matched, 200);  // about one in eighty matches
}

}  // namespace
}  // namespace vaskel
