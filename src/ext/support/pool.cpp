// The worker pool.
//
// Callers post jobs to a FIFO list; idle workers take the job at its head and
// claim its chunks one at a time from an atomic counter, so a slow chunk does
// not hold up the others and several callers' jobs share the threads. A job
// lives on its caller's stack: the caller waits until every chunk is done and
// no worker still refers to the job. Workers count their chunks and report
// once per job, under the pool's mutex, which also publishes the chunks'
// writes to the caller. The caller wakes one worker; each worker that finds
// chunks to spare wakes up to two more.
#include "ext/support/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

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
// cannot be read.
std::optional<std::string> read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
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

namespace {

struct Job {
  Job(FunctionRef<void(std::size_t, std::size_t)> f, std::size_t size, std::size_t chunk_size)
      : fn(f), n(size), chunk(chunk_size), chunks((size + chunk_size - 1) / chunk_size) {}

  FunctionRef<void(std::size_t, std::size_t)> fn;
  const std::size_t n;
  const std::size_t chunk;
  const std::size_t chunks;
  std::atomic<std::size_t> claimed{0};

  // Under the pool's mutex.
  std::size_t completed = 0;
  std::size_t workers = 0;  // workers that may still touch this job
  Job* next = nullptr;
  bool queued = false;
  std::condition_variable done;

  bool finished() const { return completed == chunks && workers == 0; }
};

// Runs chunks until none is left to claim; returns how many it ran.
std::size_t run_chunks(Job& job) noexcept {
  std::size_t ran = 0;
  for (;;) {
    const std::size_t i = job.claimed.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.chunks) return ran;
    const std::size_t begin = i * job.chunk;
    job.fn(begin, std::min(job.n, begin + job.chunk));
    ++ran;
  }
}

}  // namespace

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable work;
  Job* head = nullptr;  // jobs that may have chunks left, oldest first
  Job* tail = nullptr;

  void push(Job& job) {
    job.queued = true;
    (tail != nullptr ? tail->next : head) = &job;
    tail = &job;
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
  }
};

namespace {

void* worker_main(void* arg) noexcept {
  auto& state = *static_cast<WorkerPool::State*>(arg);
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.work.wait(lock, [&] { return state.head != nullptr; });
    Job& job = *state.head;
    ++job.workers;
    const std::size_t spare = job.chunks - std::min(job.chunks, job.workers);
    lock.unlock();
    // Wake up to two more workers from here, while this one keeps its
    // processor busy, so the scheduler places them on idle processors: woken
    // all at once by a caller still running, several land on one processor
    // and wait there for the load balancer. Two at a time, the last worker
    // of eight starts after three wake-ups, not seven.
    if (spare > 0) state.work.notify_one();
    if (spare > 1) state.work.notify_one();
    const std::size_t ran = run_chunks(job);
    lock.lock();
    // Every chunk is claimed: nobody else needs to find this job.
    if (job.queued) state.remove(job);
    job.completed += ran;
    --job.workers;
    if (job.finished()) job.done.notify_one();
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

std::size_t configured_size() {
  if (const std::optional<std::size_t> n = detail::parse_worker_count(std::getenv(kWorkersEnvVar))) return *n;
  return available_cpus();
}

struct CreateLock {
  CreateLock() { pthread_mutex_lock(&g_create); }
  ~CreateLock() { pthread_mutex_unlock(&g_create); }
  CreateLock(const CreateLock&) = delete;
  CreateLock& operator=(const CreateLock&) = delete;
};

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) : state_(new State) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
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

WorkerPool& WorkerPool::instance() {
  if (WorkerPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  CreateLock hold;
  WorkerPool* pool = g_pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    if (!g_atfork_registered) {
      pthread_atfork(nullptr, nullptr, reset_after_fork_in_child);
      g_atfork_registered = true;
    }
    pool = new WorkerPool(configured_size());
    g_pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

std::size_t WorkerPool::size() const noexcept { return std::max<std::size_t>(workers_, 1); }

void WorkerPool::parallel_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> fn) {
  if (n == 0) return;
  if (workers_ == 0) {  // no thread could be started
    fn(0, n);
    return;
  }
  const std::size_t target_chunks = std::min(n, workers_ * kChunksPerWorker);
  Job job(fn, n, (n + target_chunks - 1) / target_chunks);
  std::unique_lock lock(state_->mutex);
  state_->push(job);
  state_->work.notify_one();  // the workers wake the others
  job.done.wait(lock, [&] { return job.finished(); });
}

}  // namespace vaskel::ext
