#include "core/large_array.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace vaskel::large_array {
namespace {

std::uintptr_t round_up(std::uintptr_t x, std::uintptr_t to) noexcept { return (x + to - 1) / to * to; }

std::uintptr_t page_size() noexcept {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

void* map(std::size_t bytes) {
  const std::uintptr_t length = round_up(bytes, page_size());
  // One large page more than needed, so that the start can be aligned to
  // one; both ends are then given back.
  void* raw = mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(start, kLargePage);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = start + length + kLargePage;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  // A request, not a condition: a system without large pages ignores it.
  (void)madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap(void* p, std::size_t bytes) noexcept { munmap(p, round_up(bytes, page_size())); }

void release(const void* data, std::size_t used, std::size_t capacity) noexcept {
  const auto base = reinterpret_cast<std::uintptr_t>(data);
  if (base % kLargePage != 0) return;  // not from map
  const std::uintptr_t from = round_up(base + used, page_size());
  // In an array that only grew, only the large page holding the end of the
  // elements can be resident beyond them: nothing past it was touched.
  const std::uintptr_t to = std::min(round_up(base + used, kLargePage), round_up(base + capacity, page_size()));
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace vaskel::large_array
