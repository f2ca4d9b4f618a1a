#include "support/pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vaskel::ext {
namespace {

std::uint64_t value_at(std::size_t i, std::uint64_t salt) { return i * 2654435761u + salt; }

// Runs one parallel_for over n indexes and checks that every index was
// visited exactly once, by valid chunks, with its result in its own slot.
// Returns an empty string on success, else what went wrong.
std::string run_and_check(WorkerPool& pool, std::size_t n, std::uint64_t salt) {
  std::vector<std::atomic<int>> visits(n);
  std::vector<std::uint64_t> out(n);
  std::atomic<bool> bad_chunk{false};
  pool.parallel_for(n, [&](std::size_t begin, std::size_t end) {
    if (begin >= end || end > n) {
      bad_chunk = true;
      return;
    }
    for (std::size_t i = begin; i < end; ++i) {
      visits[i].fetch_add(1, std::memory_order_relaxed);
      out[i] = value_at(i, salt);
    }
  });
  if (bad_chunk) return "empty or out-of-range chunk for n = " + std::to_string(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (visits[i].load() != 1) {
      return "index " + std::to_string(i) + " visited " + std::to_string(visits[i].load()) + " times, n = " +
             std::to_string(n);
    }
    if (out[i] != value_at(i, salt)) return "wrong result at " + std::to_string(i) + ", n = " + std::to_string(n);
  }
  return "";
}

TEST(WorkerPoolTest, EveryIndexOnceInOrder) {
  WorkerPool& pool = WorkerPool::instance();
  const std::size_t t = pool.size();
  const std::size_t sizes[] = {0, 1, 2, t > 1 ? t - 1 : 1, t, t + 1, 8 * t - 1, 8 * t + 1, 7919, 200000};
  for (const std::size_t n : sizes) EXPECT_EQ(run_and_check(pool, n, n), "");
}

TEST(WorkerPoolTest, InstanceIsShared) {
  WorkerPool* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &WorkerPool::instance(); });
  for (auto& th : threads) th.join();
  for (WorkerPool* p : seen) EXPECT_EQ(p, &WorkerPool::instance());
  EXPECT_GE(WorkerPool::instance().size(), 1u);
}

// Chunks run on the workers, never on the caller, and on a large stack.
TEST(WorkerPoolTest, ChunksRunOnLargeWorkerStacks) {
  WorkerPool& pool = WorkerPool::instance();
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  std::atomic<std::size_t> smallest_stack{~std::size_t{0}};
  pool.parallel_for(4 * pool.size(), [&](std::size_t, std::size_t) {
    if (std::this_thread::get_id() == caller) on_caller = true;
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    std::size_t prev = smallest_stack.load();
    while (stack < prev && !smallest_stack.compare_exchange_weak(prev, stack)) {
    }
  });
  EXPECT_FALSE(on_caller);
  EXPECT_GE(smallest_stack.load(), kWorkerStackBytes);
}

TEST(WorkerPoolTest, ConcurrentCallers) {
  WorkerPool& pool = WorkerPool::instance();
  constexpr int kCallers = 8;
  std::vector<std::string> failures(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (std::size_t round = 0; round < 20 && failures[c].empty(); ++round) {
        failures[c] = run_and_check(pool, 1 + (round * 977 + static_cast<std::size_t>(c) * 131) % 5000,
                                    static_cast<std::uint64_t>(c));
      }
    });
  }
  for (auto& th : callers) th.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(failures[c], "") << "caller " << c;
}

// A poll that answers true cancels the job: no chunk starts afterwards, the
// call returns false once no worker runs a chunk, and the pool serves the
// next job whole.
TEST(WorkerPoolTest, PollCancels) {
  WorkerPool& pool = WorkerPool::instance();
  constexpr std::size_t kN = 1'000'000;
  std::atomic<std::size_t> done{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> ran_after_return{false};
  int polls = 0;
  const bool complete = pool.parallel_for(
      kN,
      [&](std::size_t begin, std::size_t end) {
        if (returned.load()) ran_after_return = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        done.fetch_add(end - begin);
      },
      [&] { return ++polls == 2; });
  returned = true;
  EXPECT_FALSE(complete);
  EXPECT_EQ(polls, 2);
  EXPECT_LT(done.load(), kN);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran_after_return.load());
  EXPECT_EQ(run_and_check(pool, 100000, 7), "");
}

// An exception from the poll cancels the job the same way and comes out.
TEST(WorkerPoolTest, PollThrows) {
  WorkerPool& pool = WorkerPool::instance();
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  EXPECT_THROW(pool.parallel_for(
                   1'000'000,
                   [&](std::size_t, std::size_t) {
                     ++running;
                     std::this_thread::sleep_for(std::chrono::milliseconds(2));
                     --running;
                   },
                   []() -> bool { throw std::runtime_error("poll"); }),
               std::runtime_error);
  EXPECT_EQ(running.load(), 0);  // every worker left the job before the throw came out
  EXPECT_EQ(run_and_check(pool, 100000, 8), "");
}

// A job posted while a long one occupies every worker runs at the next chunk
// boundary, not after the long job.
TEST(WorkerPoolTest, LaterJobIsServedWhileAnEarlierOneRuns) {
  WorkerPool& pool = WorkerPool::instance();
  std::atomic<bool> long_done{false};
  std::atomic<bool> started{false};
  std::thread long_caller([&] {
    // Chunks of at most 2,048 indexes, each sleeping 5 ms: 800 of them
    // keep every worker busy for 4 s / workers.
    pool.parallel_for(2048 * 800, [&](std::size_t, std::size_t) {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    long_done = true;
  });
  while (!started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run_and_check(pool, 1 + i, static_cast<std::uint64_t>(i)), "");
  EXPECT_FALSE(long_done.load());
  long_caller.join();
}

// A group's jobs, started one after another while the caller writes to
// memory the running jobs do not read, each cover their indexes exactly
// once; wait() publishes every job's writes.
TEST(WorkerPoolTest, GroupRunsEveryJobWhileTheCallerWorks) {
  WorkerPool& pool = WorkerPool::instance();
  const std::size_t t = pool.size();
  const std::size_t sizes[] = {0, 1, t, 8 * t + 1, 7919, 100000, 3};
  std::vector<std::vector<std::atomic<int>>> visits;
  std::vector<std::vector<std::uint64_t>> out;
  visits.reserve(std::size(sizes));
  out.reserve(std::size(sizes));
  struct Fill {
    std::vector<std::atomic<int>>* visits;
    std::vector<std::uint64_t>* out;
    std::uint64_t salt;
    void operator()(std::size_t begin, std::size_t end) const {
      for (std::size_t i = begin; i < end; ++i) {
        (*visits)[i].fetch_add(1, std::memory_order_relaxed);
        (*out)[i] = value_at(i, salt);
      }
    }
  };
  std::vector<Fill> fills;
  fills.reserve(std::size(sizes));
  {
    WorkerPool::Group group(pool);
    for (std::size_t j = 0; j < std::size(sizes); ++j) {
      // Laid out by the caller while the earlier jobs run.
      visits.emplace_back(sizes[j]);
      out.emplace_back(sizes[j], 0);
      fills.push_back({&visits.back(), &out.back(), j});
      group.start(sizes[j], fills.back());
    }
    EXPECT_TRUE(group.wait());
  }
  for (std::size_t j = 0; j < std::size(sizes); ++j) {
    for (std::size_t i = 0; i < sizes[j]; ++i) {
      ASSERT_EQ(visits[j][i].load(), 1) << "job " << j << ", index " << i;
      ASSERT_EQ(out[j][i], value_at(i, j)) << "job " << j << ", index " << i;
    }
  }
}

// done(i) comes in the order the jobs were started, once job i and every
// job before it have covered all their indexes.
TEST(WorkerPoolTest, GroupJobsKeepTheirGrain) {
  WorkerPool& pool = WorkerPool::instance();
  struct Case {
    std::size_t n, grain;
  };
  // A grain above the pool's own chunk, some below it (by little or by
  // much, whatever the number of workers), one above n.
  const Case cases[] = {{10000, 3000}, {10000, 2}, {2125, 256}, {100000, 96}, {500, 4096}, {1, 7}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> visits(c.n);
    std::mutex m;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    const auto job = [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) visits[i].fetch_add(1, std::memory_order_relaxed);
      const std::lock_guard lock(m);
      chunks.emplace_back(begin, end);
    };
    {
      WorkerPool::Group group(pool);
      group.start(c.n, job, c.grain);
      ASSERT_TRUE(group.wait(nullptr, nullptr));
    }
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(visits[i].load(), 1) << c.n << " " << i;
    for (const auto& [begin, end] : chunks) {  // only the last chunk may be shorter, or no whole number of grains
      if (end != c.n) {
        EXPECT_GE(end - begin, std::min(c.grain, c.n)) << c.n << " " << c.grain;
        EXPECT_EQ((end - begin) % c.grain, 0u) << c.n << " " << c.grain << " " << end - begin;
      }
    }
  }
}

TEST(WorkerPoolTest, GroupSaysWhenEachJobIsDone) {
  WorkerPool& pool = WorkerPool::instance();
  const std::size_t sizes[] = {50000, 3, 0, 20000, 1};
  std::vector<std::vector<std::atomic<int>>> visits;
  visits.reserve(std::size(sizes));
  for (const std::size_t n : sizes) visits.emplace_back(n);
  struct Visit {
    std::vector<std::atomic<int>>* visits;
    void operator()(std::size_t begin, std::size_t end) const {
      for (std::size_t i = begin; i < end; ++i) (*visits)[i].fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::vector<Visit> jobs;
  for (auto& v : visits) jobs.push_back({&v});
  std::vector<std::size_t> order;
  std::string problem;
  const auto done = [&](std::size_t job) {
    order.push_back(job);
    for (std::size_t j = 0; j <= job && j < std::size(sizes); ++j)
      for (std::size_t i = 0; i < sizes[j]; ++i)
        if (visits[j][i].load(std::memory_order_relaxed) != 1 && problem.empty())
          problem = "job " + std::to_string(j) + " unfinished when job " + std::to_string(job) + " was done";
  };
  const FunctionRef<void(std::size_t)> done_ref = done;
  WorkerPool::Group group(pool);
  for (std::size_t j = 0; j < std::size(sizes); ++j) group.start(sizes[j], jobs[j]);
  EXPECT_TRUE(group.wait(nullptr, &done_ref));
  EXPECT_EQ(problem, "");
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

// How a group's wait ends, and what runs after it: a poll that answers true
// or throws, or a group left without waiting, cancels every job of the
// group; no chunk runs once the call (or the destructor) is over.
TEST(WorkerPoolTest, GroupCancels) {
  enum class End { PollTrue, PollThrows, NoWait };
  for (const End how : {End::PollTrue, End::PollThrows, End::NoWait}) {
    WorkerPool& pool = WorkerPool::instance();
    constexpr std::size_t kN = 1'000'000;
    std::atomic<std::size_t> done{0};
    std::atomic<int> running{0};
    std::atomic<bool> over{false};
    std::atomic<bool> ran_after{false};
    int polls = 0;
    const auto slow = [&](std::size_t begin, std::size_t end) {
      ++running;
      if (over.load()) ran_after = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      done.fetch_add(end - begin);
      --running;
    };
    {
      WorkerPool::Group group(pool);
      for (int j = 0; j < 3; ++j) group.start(kN, slow);
      switch (how) {
        case End::PollTrue:
          EXPECT_FALSE(group.wait([&] { return ++polls == 2; }));
          EXPECT_EQ(polls, 2);
          EXPECT_EQ(running.load(), 0);
          break;
        case End::PollThrows:
          EXPECT_THROW(group.wait([]() -> bool { throw std::runtime_error("poll"); }), std::runtime_error);
          EXPECT_EQ(running.load(), 0);
          break;
        case End::NoWait:
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          break;
      }
    }
    over = true;
    EXPECT_EQ(running.load(), 0) << static_cast<int>(how);
    EXPECT_LT(done.load(), 3 * kN) << static_cast<int>(how);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ran_after.load()) << static_cast<int>(how);
    EXPECT_EQ(run_and_check(pool, 100000, 9), "") << static_cast<int>(how);
  }
}

#if defined(__SANITIZE_THREAD__)
#define VASKEL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VASKEL_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VASKEL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VASKEL_UNDER_ASAN 1
#endif
#endif

// ThreadSanitizer kills a child that starts threads after its parent had
// several, unless told otherwise; the fork tests need exactly that.
[[maybe_unused]] bool fork_children_may_start_threads() {
#ifdef VASKEL_UNDER_TSAN
  const char* options = std::getenv("TSAN_OPTIONS");
  return options != nullptr && std::string_view{options}.find("die_after_fork=0") != std::string_view::npos;
#else
  return true;
#endif
}

// AddressSanitizer's allocator takes no lock around fork(): a child forked
// while another thread allocates inherits that lock held and hangs. The fork
// tests therefore run in the plain and the ThreadSanitizer builds only.
#ifdef VASKEL_UNDER_ASAN
#define SKIP_UNLESS_FORK_CHILDREN_MAY_START_THREADS() \
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe in a threaded process"
#else
#define SKIP_UNLESS_FORK_CHILDREN_MAY_START_THREADS()                                       \
  if (!fork_children_may_start_threads()) {                                                   \
    GTEST_SKIP() << "under ThreadSanitizer this needs TSAN_OPTIONS=die_after_fork=0";        \
  }
#endif

// Child exit statuses of the fork tests.
enum ChildStatus { kOk = 0, kSamePool = 1, kWrongResults = 2, kWrongSize = 3 };

int child_uses_pool(const WorkerPool* parent_pool, std::optional<std::size_t> want_size) {
  WorkerPool& pool = WorkerPool::instance();
  // The parent's pool has no threads here; using it would hang.
  if (&pool == parent_pool) return kSamePool;
  if (want_size && pool.size() != *want_size) return kWrongSize;
  for (const std::size_t n : {std::size_t{1}, std::size_t{100}, std::size_t{50000}}) {
    if (!run_and_check(pool, n, 7).empty()) return kWrongResults;
  }
  return kOk;
}

int wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A fork while another thread is inside parallel_for: the pool's mutex and
// workers are busy in the parent, and the child must still get a pool.
TEST(WorkerPoolTest, ForkWhileBusy) {
  SKIP_UNLESS_FORK_CHILDREN_MAY_START_THREADS();
  WorkerPool& pool = WorkerPool::instance();
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::thread busy([&] {
    pool.parallel_for(pool.size(), [&](std::size_t, std::size_t) {
      entered = true;
      entered.notify_all();
      release.wait(false);
    });
  });
  entered.wait(false);

  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) _exit(child_uses_pool(&pool, std::nullopt));
  const int status = wait_child(pid);

  release = true;
  release.notify_all();
  busy.join();
  EXPECT_EQ(status, kOk);
  EXPECT_EQ(run_and_check(pool, 1000, 3), "");
}

// A child of a child builds its own pool again.
TEST(WorkerPoolTest, ForkTwice) {
  SKIP_UNLESS_FORK_CHILDREN_MAY_START_THREADS();
  WorkerPool& pool = WorkerPool::instance();
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    const int first = child_uses_pool(&pool, std::nullopt);
    if (first != kOk) _exit(first);
    WorkerPool* child_pool = &WorkerPool::instance();
    const pid_t grandchild = fork();
    if (grandchild == -1) _exit(100);
    if (grandchild == 0) _exit(child_uses_pool(child_pool, std::nullopt));
    _exit(wait_child(grandchild));
  }
  EXPECT_EQ(wait_child(pid), kOk);
}

// The environment variable sizes a pool built in a fresh child.
TEST(WorkerPoolTest, EnvironmentOverridesSize) {
  SKIP_UNLESS_FORK_CHILDREN_MAY_START_THREADS();
  struct Case {
    const char* value;
    std::size_t want;
  };
  const Case cases[] = {{"3", 3}, {"1", 1}, {"0", available_cpus()}, {"many", available_cpus()}};
  WorkerPool& pool = WorkerPool::instance();
  for (const Case& c : cases) {
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      setenv(kWorkersEnvVar, c.value, 1);
      _exit(child_uses_pool(&pool, c.want));
    }
    EXPECT_EQ(wait_child(pid), kOk) << kWorkersEnvVar << "=" << c.value;
  }
}

// With too little address space for a single worker stack, the pool starts
// no thread and runs the work on the caller instead of failing.
TEST(WorkerPoolTest, NoThreadsRunsOnCaller) {
  SKIP_UNLESS_FORK_CHILDREN_MAY_START_THREADS();
  WorkerPool& pool = WorkerPool::instance();
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    if (!(statm >> pages)) _exit(101);
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + kWorkerStackBytes / 2;
    const rlimit r{limit, limit};
    if (setrlimit(RLIMIT_AS, &r) != 0) _exit(102);
    // The parent's worker stacks are mapped in the child and glibc hands them
    // out again without asking the kernel; take them all first.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    for (int i = 0; i < 4096; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, &attr, [](void*) -> void* { for (;;) pause(); }, nullptr) != 0) break;
    }
    pthread_attr_destroy(&attr);
    WorkerPool& fresh = WorkerPool::instance();
    if (&fresh == &pool) _exit(kSamePool);
    if (fresh.size() != 1) _exit(kWrongSize);
    const std::thread::id caller = std::this_thread::get_id();
    bool elsewhere = false;
    fresh.parallel_for(10, [&](std::size_t, std::size_t) { elsewhere |= std::this_thread::get_id() != caller; });
    if (elsewhere || !run_and_check(fresh, 1000, 5).empty()) _exit(kWrongResults);
    // A group's jobs wait for wait(), then run there in order.
    std::vector<std::size_t> order;
    const auto note = [&](std::size_t begin, std::size_t end) { order.push_back(end - begin); };
    WorkerPool::Group group(fresh);
    group.start(3, note);
    group.start(5, note);
    if (!order.empty() || !group.wait() || order != std::vector<std::size_t>{3, 5}) _exit(kWrongResults);
    _exit(kOk);
  }
  EXPECT_EQ(wait_child(pid), kOk);
}

TEST(WorkerPoolTest, ParseWorkerCount) {
  struct Case {
    const char* text;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"1", 1},          {"16", 16},         {"007", 7},      {"0", std::nullopt},   {"-2", std::nullopt},
      {"+2", std::nullopt}, {" 4", std::nullopt}, {"4 ", std::nullopt}, {"4x", std::nullopt}, {"", std::nullopt},
      {nullptr, std::nullopt}, {"99999999999999999999999", std::nullopt}, {"2.5", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::parse_worker_count(c.text), c.want) << (c.text != nullptr ? c.text : "(unset)");
  }
}

TEST(WorkerPoolTest, AvailableCpus) {
  const std::size_t cpus = available_cpus();
  EXPECT_GE(cpus, 1u);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_LE(cpus, static_cast<std::size_t>(CPU_COUNT(&set)));
}

// Quota files laid out under a scratch directory standing in for /sys/fs/cgroup.
class CgroupLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "cgroupXXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  std::filesystem::path root_;
};

TEST_F(CgroupLimitTest, Quotas) {
  struct Case {
    const char* v2;  // cpu.max, or null for no file
    const char* v1_quota;
    const char* v1_period;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, std::nullopt},
      {"max 100000\n", nullptr, nullptr, std::nullopt},
      {"200000 100000\n", nullptr, nullptr, 2},
      {"150000 100000\n", nullptr, nullptr, 2},  // a part of a processor counts as one
      {"50000 100000\n", nullptr, nullptr, 1},
      {"100000\n", nullptr, nullptr, std::nullopt},
      {"", nullptr, nullptr, std::nullopt},
      {"lots of cpus\n", nullptr, nullptr, std::nullopt},
      {"200000 0\n", nullptr, nullptr, std::nullopt},
      {nullptr, "-1\n", "100000\n", std::nullopt},
      {nullptr, "300000\n", "100000\n", 3},
      {nullptr, "250000\n", "100000\n", 3},
      {nullptr, "1000\n", "100000\n", 1},
      {nullptr, "300000\n", nullptr, std::nullopt},
      {nullptr, "x\n", "100000\n", std::nullopt},
      {"max 100000\n", "200000\n", "100000\n", 2},  // hybrid layout: v1 holds the quota
      {"400000 100000\n", "200000\n", "100000\n", 4},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    if (c.v2 != nullptr) write("cpu.max", c.v2);
    if (c.v1_quota != nullptr) write("cpu/cpu.cfs_quota_us", c.v1_quota);
    if (c.v1_period != nullptr) write("cpu/cpu.cfs_period_us", c.v1_period);
    EXPECT_EQ(detail::cgroup_cpu_limit(root_.string()), c.want)
        << "cpu.max=" << (c.v2 ? c.v2 : "-") << " quota=" << (c.v1_quota ? c.v1_quota : "-")
        << " period=" << (c.v1_period ? c.v1_period : "-");
  }
}

}  // namespace
}  // namespace vaskel::ext
