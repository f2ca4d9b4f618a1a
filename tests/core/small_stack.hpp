// Running a test body on a thread with a small stack, where a walk that
// recursed once per operator of a long formula chain would overflow.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

namespace vaskel::testing {

template <class Body>
void OnSmallStack(std::size_t stack_bytes, Body body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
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
