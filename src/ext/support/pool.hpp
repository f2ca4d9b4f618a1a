// The process-wide worker pool that prices batches in parallel.
//
// One pool per process, built on first use and never shut down: its threads
// are detached and outlive every static destructor, so nothing can pull the
// pool from under a thread still using it at exit. After fork() the child
// builds a fresh pool on its next use (the parent's threads do not exist in
// the child; the old pool object is leaked untouched).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vaskel::ext {

// Worker stacks are reserved large because deep pricing programs recurse
// deeply; the pages are committed only as a thread touches them.
inline constexpr std::size_t kWorkerStackBytes = std::size_t{256} << 20;

// Overrides the pool size when set to a positive integer.
inline constexpr const char* kWorkersEnvVar = "VASKEL_WORKERS";

// Processors this process may run on: the affinity mask, capped by the cgroup
// CPU quota. At least 1.
std::size_t available_cpus();

namespace detail {
// The CPU cap of a cgroup quota found under `root` (normally /sys/fs/cgroup):
// v2 cpu.max first, then v1 cpu/cpu.cfs_quota_us over cpu/cpu.cfs_period_us,
// rounded up and at least 1. Empty when there is no quota or no readable file.
std::optional<std::size_t> cgroup_cpu_limit(const std::string& root);
// The value of the size override: digits only, at least 1; empty otherwise.
std::optional<std::size_t> parse_worker_count(const char* text);
}  // namespace detail

// A non-owning reference to a callable; the callable must outlive the call
// that receives the reference. Nothing is allocated.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_object_v<std::remove_reference_t<F>> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design, like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

class WorkerPool {
 public:
  // The process's pool, created on first use (thread-safe; in a forked child,
  // created afresh). Sized by VASKEL_WORKERS when valid, else available_cpus().
  static WorkerPool& instance();

  // The number of threads that run work: the workers started, or 1 when none
  // could be started and work runs on the calling thread.
  std::size_t size() const noexcept;

  // Calls fn(begin, end) over chunks that cover [0, n) exactly once, on the
  // pool's threads, and returns when every chunk is done. The caller only
  // waits: its stack may be too small for deep programs. Any number of
  // threads may call this at once; their jobs share the workers. fn must not
  // throw (callers catch their own exceptions) and must not call
  // parallel_for itself.
  void parallel_for(std::size_t n, FunctionRef<void(std::size_t begin, std::size_t end)> fn);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  struct State;  // defined with the workers, which need its name

 private:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool() = default;

  State* state_;  // never freed: workers may run until the process ends
  std::size_t workers_ = 0;
};

}  // namespace vaskel::ext
