// For allocators of arrays sized ahead of what is written into them: an
// element made without a value is default-initialised, not zeroed, so that
// sizing costs no pass over the memory and pages never reached are never
// touched.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace vaskel {

struct DefaultInitConstruct {
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace vaskel
