// The arrays of catalog-sized matrices, on 2 MiB pages where the system
// gives them.
//
// A demand priced against a matrix of a million rows follows a few dependent
// loads through arrays of tens of megabytes (the index's buckets, the row,
// its conditions, the value compared). On 4 KiB pages each of them also
// misses the address translation cache, and under a hypervisor the page walk
// that follows costs as much as the load; on 2 MiB pages the same arrays fit
// the translation cache. The allocator asks for such pages (an anonymous
// mapping marked for them) for arrays of 4 MiB and more; smaller arrays come
// from the heap as usual. A system that gives no large pages gives ordinary
// ones: the answers are the same either way.
//
// A large page is resident as soon as one byte of it is touched: the page
// that holds the end of an array's elements may be mostly spare capacity.
// release_spare() gives that part back once an array is built.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace vaskel {

namespace large_array {

inline constexpr std::size_t kLargePage = std::size_t{2} << 20;
inline constexpr std::size_t kFromBytes = 2 * kLargePage;

// `bytes` (at least kFromBytes) of zeroed memory aligned to a large page;
// throws std::bad_alloc.
void* map(std::size_t bytes);
void unmap(void* p, std::size_t bytes) noexcept;
// Gives back the pages of [data + used, data + capacity) that a large page
// made resident (no-op for memory that map did not give).
void release(const void* data, std::size_t used, std::size_t capacity) noexcept;

}  // namespace large_array

template <class T>
struct LargeArrayAllocator {
  using value_type = T;

  LargeArrayAllocator() noexcept = default;
  template <class U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) noexcept {}  // NOLINT: rebinding, as std::allocator

  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < large_array::kFromBytes) return std::allocator<T>().allocate(n);
    return static_cast<T*>(large_array::map(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < large_array::kFromBytes) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    large_array::unmap(p, n * sizeof(T));
  }

  template <class U>
  friend bool operator==(const LargeArrayAllocator&, const LargeArrayAllocator<U>&) noexcept {
    return true;
  }
};

template <class T>
using LargeArray = std::vector<T, LargeArrayAllocator<T>>;

// Once an array is built: its spare capacity, if on a large page, no longer
// resident (it is faulted in again, zeroed, if the array grows into it).
template <class T>
void release_spare(const LargeArray<T>& a) noexcept {
  if (a.capacity() * sizeof(T) >= large_array::kFromBytes)
    large_array::release(a.data(), a.size() * sizeof(T), a.capacity() * sizeof(T));
}

}  // namespace vaskel
