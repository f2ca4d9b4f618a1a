// The process-wide worker pool that prices batches in parallel.
//
// One pool per process, built on first use and never shut down: its threads
// are detached and outlive every static destructor, so nothing can pull the
// pool from under a thread still using it at exit. After fork() the child
// builds a fresh pool on its next use (the parent's threads do not exist in
// the child; the old pool object is leaked untouched).
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vaskel::ext {

// Worker stacks: an execution too deep for one moves to a thread with a
// deep stack of its own (core/stack.hpp), so they need not be large.
inline constexpr std::size_t kWorkerStackBytes = std::size_t{16} << 20;
// What else a worker maps: glibc gives each thread that allocates an arena
// of its own, which reserves 64 MiB of address space.
inline constexpr std::size_t kWorkerArenaBytes = std::size_t{64} << 20;
// Under an address-space limit (RLIMIT_AS), the pool starts only as many
// workers as take a quarter of what the process may still map, at most:
// the rest is the application's.
std::size_t workers_fitting_address_space(std::size_t threads) noexcept;

// Overrides the pool size when set to a positive integer.
inline constexpr const char* kWorkersEnvVar = "VASKEL_WORKERS";
// The largest pool: each worker reserves a large stack, and more threads
// than this only contend for the processors.
inline constexpr std::size_t kMaxWorkers = 256;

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

// The pool size the environment asks for, or available_cpus(). `problem` is
// set to a sentence when the override is present but refused (not a
// positive integer: the default is used) or above kMaxWorkers (capped).
std::size_t configured_workers(std::string* problem = nullptr);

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
  // created afresh). Sized by configured_workers().
  static WorkerPool& instance();

  // What configured_workers() refused when this pool was sized, once: the
  // first caller gets the sentence (to warn), later callers an empty string.
  std::string take_configuration_problem();

  // Threads that could not be started (address-space or thread limits):
  // the pool runs with those that did.
  std::size_t missing_workers() const noexcept { return planned_ - workers_; }

  // The number of threads that run work: the workers started, or 1 when none
  // could be started and work runs on the calling thread.
  std::size_t size() const noexcept;

  // Calls fn(begin, end) over chunks that cover [0, n) exactly once, on the
  // pool's threads, and returns true when every chunk is done. The caller
  // only waits: its stack may be too small for deep programs. Any number of
  // threads may call this at once; their jobs share the workers fairly (a
  // job that arrives while others run gets its share at the next chunk
  // boundary). fn must not throw (callers catch their own exceptions) and
  // must not call parallel_for itself.
  //
  // While it waits longer than kPollInterval, the caller calls poll() once
  // per interval; when poll answers true, or throws, the job is cancelled:
  // no chunk starts any more, the call waits until no worker runs one, then
  // answers false (or lets the exception through). Chunks that did not run
  // leave their indexes untouched.
  bool parallel_for(std::size_t n, FunctionRef<void(std::size_t begin, std::size_t end)> fn);
  bool parallel_for(std::size_t n, FunctionRef<void(std::size_t begin, std::size_t end)> fn,
                    FunctionRef<bool()> poll);

  static constexpr std::chrono::milliseconds kPollInterval{20};

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  struct State;  // defined with the workers, which need its name
  struct Job;

  // Jobs that one caller starts one after another while it goes on with
  // work of its own (reading the next rows), then waits for together. Each
  // job runs as a parallel_for does, and the rules for fn are the same; fn
  // must outlive the group. Jobs run in the order they were started, as far
  // as the workers allow. Without worker threads, the jobs run on the caller
  // in wait().
  class Group {
   public:
    explicit Group(WorkerPool& pool) noexcept;
    // Cancels what has not run and waits until no worker is inside a chunk
    // of the group's jobs.
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Calls fn(begin, end) over chunks that cover [0, n) exactly once, on
    // the pool's threads, and returns at once (an empty job is done at
    // once). A chunk has at least `grain` indexes, or all of them: work
    // that goes faster by longer chunks asks for them; a longer chunk is a
    // whole number of grains (but the last), so that work done a grain or
    // two at a time is not left with a sliver at each chunk's end. Throws
    // std::bad_alloc.
    void start(std::size_t n, FunctionRef<void(std::size_t begin, std::size_t end)> fn, std::size_t grain = 1);

    // Waits until every job started is done, polling as parallel_for does:
    // when poll answers true, or throws, every job of the group is cancelled
    // and the call answers false (or lets the exception through) once no
    // worker runs one of their chunks. With `done` (either may be null),
    // calls done(i) once job i (in the order started) and every job before
    // it are done, while the later ones run; an exception from it cancels
    // them as poll's does.
    bool wait() { return wait(nullptr, nullptr); }
    bool wait(FunctionRef<bool()> poll) { return wait(&poll, nullptr); }
    bool wait(const FunctionRef<bool()>* poll, const FunctionRef<void(std::size_t job)>* done);

   private:
    void cancel_all() noexcept;

    WorkerPool& pool_;
    std::list<Job> jobs_;  // a list: the workers refer to each job where it is
  };

 private:
  WorkerPool(std::size_t threads, std::string configuration_problem);
  ~WorkerPool() = default;

  bool run(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> fn, const FunctionRef<bool()>* poll);

  State* state_;  // never freed: workers may run until the process ends
  std::size_t planned_ = 0;
  std::size_t workers_ = 0;
  std::string configuration_problem_;  // under the pool's mutex
};

}  // namespace vaskel::ext
