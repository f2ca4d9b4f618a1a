#include "core/cancel.hpp"

namespace vaskel {

namespace {
thread_local Canceller t_canceller;
}

CancelScope::CancelScope(Canceller c) noexcept : previous_(t_canceller) { t_canceller = c; }
CancelScope::~CancelScope() { t_canceller = previous_; }

namespace detail {

bool cancel_requested() noexcept {
  const Canceller& c = t_canceller;
  return (c.flag != nullptr && c.flag->load(std::memory_order_relaxed)) || (c.poll != nullptr && c.poll());
}

void poll_cancel() {
  if (cancel_requested()) throw Cancelled{};
}

}  // namespace detail

}  // namespace vaskel
