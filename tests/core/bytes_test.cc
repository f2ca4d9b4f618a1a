#include "core/bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vaskel {
namespace {

// Every length across the inline cases and past them, with one byte changed
// at every position in turn: the overlapping loads must see each byte.
TEST(SameStringTest, OneDifferentByteAnywhere) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a;
    for (std::size_t i = 0; i < n; ++i) a += static_cast<char>('a' + i % 26);
    EXPECT_TRUE(same_string(a, std::string(a))) << "length " << n;
    for (std::size_t i = 0; i < n; ++i) {
      for (const char c : {'A', '\0', '\xff'}) {
        std::string b = a;
        b[i] = c;
        EXPECT_FALSE(same_string(a, b)) << "length " << n << ", byte " << i << " changed";
      }
    }
  }
}

TEST(SameStringTest, DifferentLengths) {
  struct Case {
    const char* a;
    const char* b;
  };
  const Case cases[] = {{"", "a"}, {"abc", "abcd"}, {"single", "singles"}, {"0123456789abcdef", "0123456789abcde"}};
  for (const Case& c : cases) {
    EXPECT_FALSE(same_string(c.a, c.b)) << c.a << " / " << c.b;
    EXPECT_FALSE(same_string(c.b, c.a)) << c.b << " / " << c.a;
  }
  // Bytes past the shorter one's end are never read as equal padding.
  EXPECT_FALSE(same_string(std::string_view("ab\0", 3), std::string_view("ab", 2)));
}

}  // namespace
}  // namespace vaskel
