/*
 * Finds how far the calling thread's stack may grow, and runs work that needs more on a thread
 * with a larger one. The limit is computed on a thread's first query and kept thread-local. A deep
 * run shares one DeepCall on the caller's stack: the new thread runs the function, stores any
 * exception and sets done, while the caller polls for cancellation, joins and rethrows.
 */
#include "core/stack.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>

#include "core/cancel.hpp"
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
  // With 8 MiB usable the full 256 KiB is kept; with 300 KiB usable, half is less, so 150 KiB is.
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
  throw StackExhausted("The pricing program is nested too deeply for the thread's stack");
}

std::size_t address_space_left() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const auto mapped = static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const auto cap = static_cast<std::size_t>(limit.rlim_cur);
  // The subtraction is unsigned: a process mapped beyond its cap must get 0, not a wrapped huge
  // value. If statm could not be read, pages is 0 and the whole cap counts as left.
  return cap > mapped ? cap - mapped : 0;
}

namespace {

thread_local bool t_on_deep_stack = false;

struct DeepCall {
  void (*fn)(void*);
  void* arg;
  std::exception_ptr error;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

void* deep_main(void* p) {
  auto* call = static_cast<DeepCall*>(p);
  t_on_deep_stack = true;
  {
    const CancelScope cancel(Canceller{&call->stop, nullptr});
    try {
      call->fn(call->arg);
    } catch (...) {
      // An exception leaving a thread's start function would terminate the process, so it is
      // carried to the caller.
      call->error = std::current_exception();
    }
  }
  {
    const std::lock_guard lock(call->mutex);
    call->done = true;
  }
  call->cv.notify_one();
  return nullptr;
}

}  // namespace

void on_deep_stack(void (*fn)(void*), void* arg) {
  if (t_on_deep_stack) throw_stack_exhausted();
  // With 512 MiB left this gives 128 MiB; from 1 GiB up, the full 256 MiB.
  const std::size_t bytes = std::min(kDeepStackBytes, address_space_left() / 4);
  DeepCall call{fn, arg, {}, {}, {}, {}, false};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw_stack_exhausted();
  pthread_attr_setstacksize(&attr, bytes);
  // Signals go to the application's own threads, as with the workers.
  sigset_t all, previous;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so signals are blocked before creation and restored
  // straight after, even if creation failed.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, deep_main, &call);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
  if (created != 0) throw_stack_exhausted();
  {
    std::unique_lock lock(call.mutex);
    while (!call.cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return call.done; })) {
      // Released while asking, so that the deep thread can set done meanwhile.
      lock.unlock();
      if (cancel_requested()) call.stop.store(true, std::memory_order_relaxed);
      lock.lock();
    }
  }
  // The wait can time out and see done before notify_one has run; joining keeps call alive until
  // the deep thread has finished with it.
  pthread_join(thread, nullptr);
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace vaskel::detail
