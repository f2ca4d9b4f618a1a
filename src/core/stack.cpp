#include "core/stack.hpp"

#include <pthread.h>

#include "core/internal_failure.hpp"

namespace vaskel::detail {

namespace {

std::uintptr_t find_stack_limit() noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  const bool ok = pthread_attr_getstack(&attr, &low, &size) == 0;
  if (pthread_attr_getguardsize(&attr, &guard) != 0) guard = 0;
  pthread_attr_destroy(&attr);
  if (!ok || low == nullptr || size <= guard) return 0;
  // pthread_attr_getstack reports the lowest address of the whole mapping;
  // glibc places the guard area at its bottom. A stack too small for the
  // full reserve keeps half of what it has.
  const std::size_t usable = size - guard;
  const std::size_t reserve = usable / 2 < kStackReserve ? usable / 2 : kStackReserve;
  return reinterpret_cast<std::uintptr_t>(low) + guard + reserve;
}

}  // namespace

std::uintptr_t stack_limit() noexcept {
  // Constant-initialised, so reading it needs no guard for a first use; 1 is
  // no limit find_stack_limit can answer (it is 0 or above the guard area).
  constexpr std::uintptr_t kUnknown = 1;
  thread_local std::uintptr_t limit = kUnknown;
  if (limit == kUnknown) [[unlikely]]
    limit = find_stack_limit();
  return limit;
}

void throw_stack_exhausted() {
  throw InternalFailure("The pricing program is nested too deeply for the thread's stack");
}

}  // namespace vaskel::detail
