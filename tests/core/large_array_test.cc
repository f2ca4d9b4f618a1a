#include "core/large_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

namespace vaskel {
namespace {

// Small arrays come from the heap, large ones from aligned mappings; either
// way a vector grows, copies and keeps its elements.
TEST(LargeArrayTest, GrowsAcrossTheThresholdAndKeepsItsElements) {
  LargeArray<std::uint64_t> a;
  const std::size_t n = 3 * large_array::kFromBytes / sizeof(std::uint64_t);
  for (std::size_t i = 0; i < n; ++i) a.push_back(i * 7);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % large_array::kLargePage, 0u);
  LargeArray<std::uint64_t> copy = a;
  for (std::size_t i = 0; i < n; i += 4093) ASSERT_EQ(copy[i], i * 7);
  EXPECT_EQ(std::accumulate(a.begin(), a.end(), std::uint64_t{0}), 7 * (n * (n - 1) / 2));
}

// Giving back the spare capacity keeps every element, and the array still
// grows into it.
TEST(LargeArrayTest, ReleasingTheSpareKeepsTheElements) {
  LargeArray<std::uint32_t> a;
  a.reserve(2 * large_array::kFromBytes / sizeof(std::uint32_t));
  const std::size_t n = large_array::kFromBytes / sizeof(std::uint32_t) + 12345;  // ends inside a large page
  for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<std::uint32_t>(i));
  release_spare(a);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(a[i], i);
  for (std::size_t i = 0; i < 100000; ++i) a.push_back(7);
  EXPECT_EQ(a[n - 1], n - 1);
  EXPECT_EQ(a.back(), 7u);
  LargeArray<std::uint32_t> small(10, 3);
  release_spare(small);  // from the heap: nothing to do
  EXPECT_EQ(small[9], 3u);
}

}  // namespace
}  // namespace vaskel
