/*
 * Keeps one canceller per thread and one process-wide fallback poll, and turns a yes into a thrown
 * Cancelled.
 */
#include "core/cancel.hpp"

namespace vaskel {

namespace {
thread_local Canceller t_canceller;
std::atomic<bool (*)()> g_default_poll{nullptr};
}  // namespace

void set_default_cancel_poll(bool (*poll)()) noexcept { g_default_poll.store(poll, std::memory_order_relaxed); }

// Scopes nest, so they must end in reverse order on the thread that opened them.
CancelScope::CancelScope(Canceller c) noexcept : previous_(t_canceller) { t_canceller = c; }
CancelScope::~CancelScope() { t_canceller = previous_; }

namespace detail {

bool cancel_requested() noexcept {
  const Canceller& c = t_canceller;
  // Either part being set hides the default poll: a clear flag alone answers false without asking
  // it.
  if (c.flag == nullptr && c.poll == nullptr) {
    bool (*poll)() = g_default_poll.load(std::memory_order_relaxed);
    return poll != nullptr && poll();
  }
  return (c.flag != nullptr && c.flag->load(std::memory_order_relaxed)) || (c.poll != nullptr && c.poll());
}

void poll_cancel() {
  if (cancel_requested()) throw Cancelled{};
}

}  // namespace detail

}  // namespace vaskel
