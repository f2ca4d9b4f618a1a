// Stopping one long execution from outside.
//
// A small program may take exponentially many steps for one demand (sixty
// formulas, each adding the one before to itself). Only a procedure that
// runs several others (a formula, a backtracking branching) can make one
// demand's work outgrow its program, so an execution counts those runs and,
// every kCancelInterval of them, asks its thread's canceller whether to stop: on a batch's worker, whether the batch has
// failed or been interrupted (a flag); on a thread that holds the
// interpreter lock, whether a signal handler raised (a poll). Stopping
// throws Cancelled, which the caller turns back into what stopped it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

namespace vaskel {

struct Cancelled : std::exception {
  const char* what() const noexcept override { return "the execution was cancelled"; }
};

// What a thread's executions ask; either part may be absent.
struct Canceller {
  const std::atomic<bool>* flag = nullptr;  // stop once it is set
  bool (*poll)() = nullptr;                 // stop when it answers true
};

// Installs a canceller on the calling thread for its lifetime.
class CancelScope {
 public:
  explicit CancelScope(Canceller c) noexcept;
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  Canceller previous_;
};

// The poll of threads with no canceller installed, set once by the layer
// above the engine (the Python layer: whether a signal handler raised,
// which it asks only with the interpreter lock held; every thread that
// prices without the lock installs a canceller of its own).
void set_default_cancel_poll(bool (*poll)()) noexcept;

namespace detail {

// Counted runs between two questions: a few microseconds of work.
inline constexpr std::uint32_t kCancelInterval = 1024;

// Throws Cancelled when the calling thread's canceller says to stop.
[[gnu::cold, gnu::noinline]] void poll_cancel();
// Whether it says to stop.
bool cancel_requested() noexcept;

}  // namespace detail

}  // namespace vaskel
