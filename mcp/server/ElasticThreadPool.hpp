#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

namespace varn::mcp {

// A thread with a stack of a chosen size: std::thread takes the system's default (8 MiB of
// address space each on Linux), which a thousand threads turn into 8 GiB. Joinable until joined;
// like std::thread, destroying or overwriting a joinable one ends the process. Not thread-safe.
class PoolThread final {
 public:
  PoolThread() noexcept = default;
  // Starts `body` on a new thread with a stack of `stackBytes`. Throws std::system_error when
  // the thread cannot start, std::bad_alloc when memory runs out first; the body must not throw.
  PoolThread(std::size_t stackBytes, std::function<void()> body);
  PoolThread(PoolThread&& other) noexcept;
  PoolThread& operator=(PoolThread&& other) noexcept;
  ~PoolThread();

  [[nodiscard]] bool joinable() const noexcept { return joinable_; }
  // Waits for the thread to end.
  void join();

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

// Runs every submitted task on a thread of its own: an idle thread is reused when one is free,
// otherwise a new thread is started, up to `maxThreads`. A task may block for minutes (a human
// approval, the vault, a child process), so a fixed small pool would let blocked tasks hold back
// the next ones; the cap only keeps a flood from exhausting the process's threads and memory. A
// task beyond the cap waits in the queue until a thread is free.
//
// Up to `eagerThreads` threads are started the moment they are needed. Beyond that, while tasks
// wait with no thread to take them, one thread is added per `growDelay` (the first once the oldest
// waiting task has waited that long), so a burst of quick tasks is served by the threads that exist
// instead of one new thread each, and tasks queued behind blocked ones still start, at a pace of
// one per `growDelay` at worst. A thread that stays idle for `idleLimit` ends.
//
// A thread that cannot be started (a process or memory limit) is no error: the start is undone and
// the task waits for a thread that frees up or for a later start, tried once per `growDelay`.
// Thread-safe. The destructor waits for every submitted task, running any that no thread could
// take on its own thread.
class ElasticThreadPool final {
 public:
  using Clock = std::chrono::steady_clock;
  // Starts a thread running the given body, or throws (std::system_error) when it cannot.
  using ThreadStarter = std::function<PoolThread(std::function<void()>)>;

  static constexpr std::size_t kMaxThreads = 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's instrumented frames are several times larger.
  static constexpr std::size_t kStackBytes = std::size_t{4} << 20;
#else
  // The stack of a pool thread: several times what the deepest tool call takes (copying or
  // writing a value nested as deep as a line may be).
  static constexpr std::size_t kStackBytes = std::size_t{512} << 10;
#endif

  // The cap for a pool in this process: kMaxThreads, or under an address-space limit
  // (RLIMIT_AS) as many threads as have their stacks in a quarter of it, so that the stacks leave
  // room for what the calls and the lines in flight hold.
  [[nodiscard]] static std::size_t maxThreadsWithinLimit();

  explicit ElasticThreadPool(std::size_t eagerThreads = 64,
                             Clock::duration growDelay = std::chrono::milliseconds(2),
                             Clock::duration idleLimit = std::chrono::seconds(10),
                             std::size_t maxThreads = maxThreadsWithinLimit(),
                             ThreadStarter startThread = defaultThreadStarter());
  ~ElasticThreadPool();

  ElasticThreadPool(const ElasticThreadPool&) = delete;
  ElasticThreadPool& operator=(const ElasticThreadPool&) = delete;

  // A PoolThread with a stack of kStackBytes.
  [[nodiscard]] static ThreadStarter defaultThreadStarter();

  // Queues `task` to start as described above; never fails for want of a thread. Throws only
  // when memory runs out before `task` is queued (std::bad_alloc), and then nothing was queued.
  // The task must not throw; an escaping exception ends the process.
  void submit(std::function<void()> task);

  // Worker threads alive now, busy or idle.
  [[nodiscard]] std::size_t threadCount() const;
  // Worker threads waiting for a task now.
  [[nodiscard]] std::size_t idleCount() const;

 private:
  struct Worker {
    PoolThread thread;
    bool finished = false;  // guarded by mutex_; set by the worker as its last step
  };
  struct Queued {
    std::function<void()> task;
    Clock::time_point since;
  };

  // Queued tasks that no idle or starting thread will take. Requires mutex_.
  [[nodiscard]] std::size_t unservedLocked() const;
  // Workers alive now. Requires mutex_.
  [[nodiscard]] std::size_t aliveLocked() const;
  // Starts one worker; false (with nothing changed) when the thread could not start. Requires
  // mutex_.
  bool spawnLocked();
  // Starts the supervisor unless it runs; a failed start is tried again by the next submit.
  // Requires mutex_.
  void superviseLocked();
  void work(std::list<Worker>::iterator self);
  // Adds threads for tasks that waited too long; runs while tasks may be left without one.
  void supervise();
  // Joins the threads that have ended. Called without the lock held.
  void reapFinished();

  const std::size_t eagerThreads_;
  const Clock::duration growDelay_;
  const Clock::duration idleLimit_;
  const std::size_t maxThreads_;
  const ThreadStarter startThread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // workers: a task was queued, or the pool is closing
  // supervisor: a task is waiting for a thread, a worker ended, or the pool is closing
  std::condition_variable overflow_;
  std::deque<Queued> tasks_;   // guarded by mutex_
  std::list<Worker> workers_;  // guarded by mutex_
  PoolThread supervisor_;      // started on first need; guarded by mutex_
  std::size_t idle_ = 0;       // guarded by mutex_: workers waiting for a task
  std::size_t starting_ = 0;   // guarded by mutex_: workers started, not yet looking
  std::atomic<std::size_t> finishedCount_{0};  // written under mutex_; read without it
  bool closing_ = false;                       // guarded by mutex_
};

}  // namespace varn::mcp
