// Running a test body on a thread with a small stack, where a walk that
// recursed once per operator of a long formula chain would overflow.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

namespace vaskel::testing {

// Sanitizers make every frame several times larger. A walk that recursed once
// per operator of a million-term chain would still need far more than the
// enlarged stack.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kSanitizerStackFactor = 8;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr std::size_t kSanitizerStackFactor = 8;
#else
inline constexpr std::size_t kSanitizerStackFactor = 1;
#endif
#else
inline constexpr std::size_t kSanitizerStackFactor = 1;
#endif

template <class Body>
void OnSmallStack(std::size_t stack_bytes, Body body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes * kSanitizerStackFactor), 0);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<Body*>(arg))();
        return nullptr;
      },
      &body);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(created, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace vaskel::testing
