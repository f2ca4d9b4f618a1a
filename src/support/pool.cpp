// The worker pool.
//
// Callers post jobs to a FIFO list; idle workers take the job at its head and
// claim its chunks one at a time from an atomic counter, so a slow chunk does
// not hold up the others and several callers' jobs share the threads. A job
// lives on its caller's stack, or in the caller's group of jobs: the caller
// waits until every chunk is done, or cancels the job, and no worker still
// refers to it before the job goes. Workers count their chunks and report
// once per job, under the pool's mutex, which also publishes the chunks'
// writes to the caller. The caller wakes one worker; each worker that finds
// chunks to spare wakes up to two more.
#include "support/pool.hpp"

#include "core/stack.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace vaskel::ext {

namespace {

// Enough chunks per thread to even out chunks of uneven cost, few enough that
// claiming them costs nothing next to pricing.
constexpr std::size_t kChunksPerWorker = 8;

std::optional<long long> parse_integer(std::string_view text) {
  long long v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return v;
}

// The first line of a small kernel file, without its line feed; empty when it
// cannot be read. C stdio, not <fstream>: iostreams would bring much of the
// C++ runtime into a module that links it statically, and with it symbols of
// a newer glibc than the module needs.
std::optional<std::string> read_line(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "re");
  if (in == nullptr) return std::nullopt;
  std::string line;
  int c = 0;
  while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  const bool read = std::ferror(in) == 0 && (c == '\n' || !line.empty());
  std::fclose(in);
  if (!read) return std::nullopt;
  return line;
}

std::optional<std::size_t> quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const long long cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::max(cpus, 1LL));
}

// cgroup v2: "max 100000" (no limit) or "<quota> <period>".
std::optional<std::size_t> cgroup_v2_limit(const std::string& root) {
  const std::optional<std::string> line = read_line(root + "/cpu.max");
  if (!line) return std::nullopt;
  const std::string_view text = *line;
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<long long> quota = parse_integer(text.substr(0, space));
  const std::optional<long long> period = parse_integer(text.substr(space + 1));
  if (!quota || !period) return std::nullopt;  // "max", or something odd
  return quota_cpus(*quota, *period);
}

// cgroup v1: a quota of -1 means no limit.
std::optional<std::size_t> cgroup_v1_limit(const std::string& root) {
  const std::optional<std::string> quota_line = read_line(root + "/cpu/cpu.cfs_quota_us");
  const std::optional<std::string> period_line = read_line(root + "/cpu/cpu.cfs_period_us");
  if (!quota_line || !period_line) return std::nullopt;
  const std::optional<long long> quota = parse_integer(*quota_line);
  const std::optional<long long> period = parse_integer(*period_line);
  if (!quota || !period) return std::nullopt;
  return quota_cpus(*quota, *period);
}

std::size_t affinity_cpus() {
  // Masks grow past CPU_SETSIZE on machines with more than 1024 processors:
  // the kernel answers EINVAL while the mask is too small.
  for (std::size_t n = CPU_SETSIZE; n <= (std::size_t{1} << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(n);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
    if (error != EINVAL) break;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

}  // namespace

namespace detail {

std::optional<std::size_t> cgroup_cpu_limit(const std::string& root) {
  if (std::optional<std::size_t> v2 = cgroup_v2_limit(root)) return v2;
  return cgroup_v1_limit(root);
}

std::optional<std::size_t> parse_worker_count(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view view{text};
  if (!std::all_of(view.begin(), view.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::size_t v = 0;
  const auto [ptr, ec] = std::from_chars(view.data(), view.data() + view.size(), v);
  if (ec != std::errc{} || ptr != view.data() + view.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace detail

std::size_t available_cpus() {
  std::size_t cpus = affinity_cpus();
  if (const std::optional<std::size_t> limit = detail::cgroup_cpu_limit("/sys/fs/cgroup")) {
    cpus = std::min(cpus, *limit);
  }
  return std::max<std::size_t>(cpus, 1);
}

std::size_t configured_workers(std::string* problem) {
  const char* text = std::getenv(kWorkersEnvVar);
  const std::size_t cpus = std::min(available_cpus(), kMaxWorkers);
  if (text == nullptr || *text == '\0') return cpus;
  const auto say = [&](std::string sentence) {
    if (problem != nullptr) *problem = std::move(sentence);
  };
  const std::optional<std::size_t> n = detail::parse_worker_count(text);
  if (!n) {
    say(std::string(kWorkersEnvVar) + " must be a positive integer, got '" + std::string(text).substr(0, 40) +
        "'; using " + std::to_string(cpus) + " workers");
    return cpus;
  }
  if (*n > kMaxWorkers) {
    say(std::string(kWorkersEnvVar) + "=" + text + " is above the limit of " + std::to_string(kMaxWorkers) +
        " workers; using " + std::to_string(kMaxWorkers));
    return kMaxWorkers;
  }
  return *n;
}

namespace {

// At most this many indexes per chunk, so that a worker reaches a chunk
// boundary (where it may move to a job that arrived later, or stop a
// cancelled one) well within a millisecond for the programs we see, and
// the workers of a large job run out of chunks within a fraction of one
// (an index of a table's job is a group of 8 rows: 4,096 rows a chunk).
constexpr std::size_t kMaxChunk = 512;

// The chunk size of a job of n indexes.
std::size_t chunk_size(std::size_t n, std::size_t workers) noexcept {
  const std::size_t target_chunks = std::max(std::min(n, workers * kChunksPerWorker), (n + kMaxChunk - 1) / kMaxChunk);
  return (n + target_chunks - 1) / target_chunks;
}

}  // namespace

struct WorkerPool::Job {
  Job(FunctionRef<void(std::size_t, std::size_t)> f, std::size_t size, std::size_t chunk_size)
      : fn(f), n(size), chunk(chunk_size), chunks((size + chunk_size - 1) / chunk_size) {}

  FunctionRef<void(std::size_t, std::size_t)> fn;
  const std::size_t n;
  const std::size_t chunk;
  const std::size_t chunks;
  std::atomic<std::size_t> claimed{0};
  std::atomic<bool> cancelled{false};  // written under the pool's mutex

  // Under the pool's mutex.
  std::size_t completed = 0;
  std::size_t workers = 0;  // workers that may still touch this job
  Job* next = nullptr;
  bool queued = false;
  std::condition_variable done;

  bool exhausted() const { return claimed.load(std::memory_order_relaxed) >= chunks || cancelled.load(); }
  bool finished() const { return workers == 0 && (completed == chunks || cancelled.load()); }
};

namespace {
using Job = WorkerPool::Job;
}  // namespace

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable work;
  Job* head = nullptr;  // jobs that may have chunks left, oldest first
  Job* tail = nullptr;
  // How many jobs are queued; read without the mutex by running workers,
  // which look for a job to share with only when there are several.
  std::atomic<std::size_t> queued{0};

  void push(Job& job) {
    job.queued = true;
    (tail != nullptr ? tail->next : head) = &job;
    tail = &job;
    queued.fetch_add(1, std::memory_order_relaxed);
  }

  void remove(Job& job) {
    Job** link = &head;
    Job* previous = nullptr;
    while (*link != &job) {
      previous = *link;
      link = &previous->next;
    }
    *link = job.next;
    if (tail == &job) tail = previous;
    job.next = nullptr;
    job.queued = false;
    queued.fetch_sub(1, std::memory_order_relaxed);
  }

  // The queued job with the fewest workers, the oldest of those. Null when
  // nothing is queued.
  Job* least_served() const {
    Job* best = head;
    for (Job* j = head; j != nullptr; j = j->next)
      if (j->workers < best->workers) best = j;
    return best;
  }
};

namespace {

// Runs chunks of `job` until none is left to claim, the job is cancelled,
// or (after one chunk at least) another job is queued, which this worker may
// have to share with. Returns how many it ran.
std::size_t run_chunks(Job& job, const WorkerPool::State& state) noexcept {
  std::size_t ran = 0;
  for (;;) {
    if (job.cancelled.load(std::memory_order_relaxed)) return ran;
    if (ran > 0 && state.queued.load(std::memory_order_relaxed) > 1) return ran;
    const std::size_t i = job.claimed.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.chunks) return ran;
    const std::size_t begin = i * job.chunk;
    job.fn(begin, std::min(job.n, begin + job.chunk));
    ++ran;
  }
}

void* worker_main(void* arg) noexcept {
  auto& state = *static_cast<WorkerPool::State*>(arg);
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.work.wait(lock, [&] { return state.head != nullptr; });
    Job* job = state.least_served();
    ++job->workers;
    const std::size_t spare = job->chunks - std::min(job->chunks, job->workers);
    lock.unlock();
    // Wake up to two more workers from here, while this one keeps its
    // processor busy, so the scheduler places them on idle processors: woken
    // all at once by a caller still running, several land on one processor
    // and wait there for the load balancer. Two at a time, the last worker
    // of eight starts after three wake-ups, not seven.
    if (spare > 0) state.work.notify_one();
    if (spare > 1) state.work.notify_one();
    for (;;) {
      const std::size_t ran = run_chunks(*job, state);
      lock.lock();
      job->completed += ran;
      Job* move_to = nullptr;
      if (job->exhausted()) {
        // Nobody else needs to find this job.
        if (job->queued) state.remove(*job);
      } else {
        // Another job is queued: move to it when it has fewer workers than
        // this one would have without this worker.
        Job* least = state.least_served();
        if (least == job || least->workers + 1 >= job->workers) {
          lock.unlock();
          continue;
        }
        move_to = least;
      }
      --job->workers;
      if (job->finished()) job->done.notify_one();
      if (move_to == nullptr) break;  // back to waiting, lock held
      job = move_to;
      ++job->workers;
      lock.unlock();
    }
  }
}

// The pool of this process; reset in a forked child, whose copy of the old
// pool refers to threads that do not exist there.
std::atomic<WorkerPool*> g_pool{nullptr};
pthread_mutex_t g_create = PTHREAD_MUTEX_INITIALIZER;
bool g_atfork_registered = false;  // under g_create; inherited by children

void reset_after_fork_in_child() {
  g_pool.store(nullptr, std::memory_order_relaxed);
  // A parent thread may have held the mutex at the fork; that thread is gone.
  pthread_mutex_init(&g_create, nullptr);
}

struct CreateLock {
  CreateLock() { pthread_mutex_lock(&g_create); }
  ~CreateLock() { pthread_mutex_unlock(&g_create); }
  CreateLock(const CreateLock&) = delete;
  CreateLock& operator=(const CreateLock&) = delete;
};

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::string configuration_problem)
    : state_(new State), planned_(threads), configuration_problem_(std::move(configuration_problem)) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  threads = workers_fitting_address_space(threads);
  // Workers block every signal, so that signals go to the application's own
  // threads (Python handles them on its main thread).
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  for (std::size_t i = 0; i < threads; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, worker_main, state_) != 0) break;
    pthread_setname_np(thread, "vaskel-worker");
    ++workers_;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
}

std::size_t workers_fitting_address_space(std::size_t threads) noexcept {
  const std::size_t left = vaskel::detail::address_space_left();
  if (left == std::numeric_limits<std::size_t>::max()) return threads;
  return std::min(threads, left / 4 / (kWorkerStackBytes + kWorkerArenaBytes));
}

WorkerPool& WorkerPool::instance() {
  if (WorkerPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  CreateLock hold;
  WorkerPool* pool = g_pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    if (!g_atfork_registered) {
      pthread_atfork(nullptr, nullptr, reset_after_fork_in_child);
      g_atfork_registered = true;
    }
    std::string problem;
    const std::size_t size = configured_workers(&problem);
    pool = new WorkerPool(size, std::move(problem));
    g_pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

std::size_t WorkerPool::size() const noexcept { return std::max<std::size_t>(workers_, 1); }

std::string WorkerPool::take_configuration_problem() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(configuration_problem_, std::string());
}

bool WorkerPool::parallel_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> fn) {
  return run(n, fn, nullptr);
}

bool WorkerPool::parallel_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> fn,
                              FunctionRef<bool()> poll) {
  return run(n, fn, &poll);
}

namespace {

// Under the pool's mutex: no chunk of `job` starts any more; answers once
// no worker refers to it.
void cancel_job(WorkerPool::State& state, Job& job, std::unique_lock<std::mutex>& lock) noexcept {
  job.cancelled.store(true);
  if (job.queued) state.remove(job);
  job.done.wait(lock, [&] { return job.workers == 0; });
}

// Under the pool's mutex: waits until `job` is finished, calling poll (with
// the mutex released) each time `next_poll` passes. False when poll answered
// true; an exception from poll comes out with the mutex held again.
bool wait_job(Job& job, std::unique_lock<std::mutex>& lock, const FunctionRef<bool()>* poll,
              std::chrono::steady_clock::time_point& next_poll) {
  const auto finished = [&] { return job.finished(); };
  if (poll == nullptr) {
    job.done.wait(lock, finished);
    return true;
  }
  for (;;) {
    if (job.done.wait_until(lock, next_poll, finished)) return true;
    lock.unlock();
    bool stop;
    try {
      stop = (*poll)();
    } catch (...) {  // a forced unwind too: the caller cancels before its jobs go
      lock.lock();
      throw;
    }
    lock.lock();
    next_poll = std::chrono::steady_clock::now() + WorkerPool::kPollInterval;
    if (stop) return false;
  }
}

}  // namespace

bool WorkerPool::run(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> fn,
                     const FunctionRef<bool()>* poll) {
  if (n == 0) return true;
  if (workers_ == 0) {  // no thread could be started
    fn(0, n);
    return true;
  }
  Job job(fn, n, chunk_size(n, workers_));
  std::unique_lock lock(state_->mutex);
  state_->push(job);
  state_->work.notify_one();  // the workers wake the others
  // The job lives on this stack: it is cancelled, and no worker refers to
  // it any more, before this frame is left.
  auto next_poll = std::chrono::steady_clock::now() + kPollInterval;
  bool complete;
  try {
    complete = wait_job(job, lock, poll, next_poll);
  } catch (...) {
    cancel_job(*state_, job, lock);
    throw;
  }
  if (!complete) cancel_job(*state_, job, lock);
  return complete;
}

WorkerPool::Group::Group(WorkerPool& pool) noexcept : pool_(pool) {}

WorkerPool::Group::~Group() { cancel_all(); }

void WorkerPool::Group::start(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> fn, std::size_t grain) {
  const std::size_t workers = pool_.workers_;
  std::size_t chunk = n == 0 || workers == 0 ? std::max<std::size_t>(n, 1) : chunk_size(n, workers);
  if (grain > 1 && chunk < n) chunk = std::min(n, std::max(grain, (chunk + grain / 2) / grain * grain));
  // An empty job is done as soon as it is started.
  Job& job = jobs_.emplace_back(fn, n, chunk);
  if (n == 0 || workers == 0) return;  // wait() runs it
  std::lock_guard lock(pool_.state_->mutex);
  pool_.state_->push(job);
  pool_.state_->work.notify_one();
}

bool WorkerPool::Group::wait(const FunctionRef<bool()>* poll, const FunctionRef<void(std::size_t)>* done) {
  if (pool_.workers_ == 0) {
    for (std::size_t i = 0; !jobs_.empty(); ++i) {
      const Job& job = jobs_.front();
      if (job.n > 0) job.fn(0, job.n);
      jobs_.pop_front();
      if (done != nullptr) (*done)(i);
    }
    return true;
  }
  State& state = *pool_.state_;
  std::unique_lock lock(state.mutex);
  auto next_poll = std::chrono::steady_clock::now() + kPollInterval;
  bool complete = true;
  try {
    std::size_t i = 0;
    for (Job& job : jobs_) {
      if (!(complete = wait_job(job, lock, poll, next_poll))) break;
      if (done == nullptr) continue;
      lock.unlock();
      try {
        (*done)(i++);
      } catch (...) {
        lock.lock();
        throw;
      }
      lock.lock();
    }
  } catch (...) {
    for (Job& job : jobs_) cancel_job(state, job, lock);
    lock.unlock();
    jobs_.clear();
    throw;
  }
  // Finished or cancelled: afterwards no worker refers to them.
  if (!complete)
    for (Job& job : jobs_) cancel_job(state, job, lock);
  lock.unlock();
  jobs_.clear();
  return complete;
}

void WorkerPool::Group::cancel_all() noexcept {
  if (jobs_.empty()) return;
  if (pool_.workers_ != 0) {
    std::unique_lock lock(pool_.state_->mutex);
    for (Job& job : jobs_) cancel_job(*pool_.state_, job, lock);
  }
  jobs_.clear();
}

}  // namespace vaskel::ext
