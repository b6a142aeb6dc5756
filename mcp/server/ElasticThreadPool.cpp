#include "mcp/server/ElasticThreadPool.hpp"

#include "mcp/server/AddressSpace.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace varn::mcp {
namespace {

void* runBody(void* body) noexcept {
  const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
  (*owned)();
  return nullptr;
}

}  // namespace

PoolThread::PoolThread(std::size_t stackBytes, std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attributes;
  int error = ::pthread_attr_init(&attributes);
  if (error == 0) {
    error = ::pthread_attr_setstacksize(&attributes, stackBytes);
    if (error == 0) error = ::pthread_create(&handle_, &attributes, runBody, owned.get());
    ::pthread_attr_destroy(&attributes);
  }
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
  (void)owned.release();  // the thread owns it now
  joinable_ = true;
}

PoolThread::PoolThread(PoolThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

PoolThread& PoolThread::operator=(PoolThread&& other) noexcept {
  if (joinable_) std::terminate();
  handle_ = other.handle_;
  joinable_ = std::exchange(other.joinable_, false);
  return *this;
}

PoolThread::~PoolThread() {
  if (joinable_) std::terminate();
}

void PoolThread::join() {
  if (!joinable_) throw std::system_error(EINVAL, std::generic_category(), "pthread_join");
  const int error = ::pthread_join(handle_, nullptr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_join");
  joinable_ = false;
}

ElasticThreadPool::ElasticThreadPool(std::size_t eagerThreads, Clock::duration growDelay,
                                     Clock::duration idleLimit, std::size_t maxThreads,
                                     ThreadStarter startThread)
    : eagerThreads_(eagerThreads),
      growDelay_(growDelay),
      idleLimit_(idleLimit),
      maxThreads_(maxThreads),
      startThread_(std::move(startThread)) {}

ElasticThreadPool::ThreadStarter ElasticThreadPool::defaultThreadStarter() {
  return [](std::function<void()> body) { return PoolThread(kStackBytes, std::move(body)); };
}

std::size_t ElasticThreadPool::maxThreadsWithinLimit() {
  const std::optional<std::size_t> limit = addressSpaceLimit();
  if (!limit) return kMaxThreads;
  // Each stack has a guard page below it.
  const auto perThread = kStackBytes + static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return std::clamp<std::size_t>(*limit / 4 / perThread, 1, kMaxThreads);
}

ElasticThreadPool::~ElasticThreadPool() {
  PoolThread supervisor;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    supervisor = std::move(supervisor_);
  }
  wake_.notify_all();
  overflow_.notify_all();
  // The supervisor stays until every queued task has a thread; workers drain the queue before
  // they end, so every submitted task runs.
  if (supervisor.joinable()) supervisor.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  // Tasks that never got a thread (none could be started) run here, so that none is lost.
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) break;
      task = std::move(tasks_.front().task);
      tasks_.pop_front();
    }
    task();
  }
}

void ElasticThreadPool::submit(std::function<void()> task) {
  if (finishedCount_.load(std::memory_order_relaxed) > 0) reapFinished();
  std::unique_lock lock(mutex_);
  tasks_.push_back(Queued{std::move(task), Clock::now()});
  if (unservedLocked() == 0) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  const std::size_t alive = aliveLocked();
  if (alive < eagerThreads_ && alive < maxThreads_ && spawnLocked()) return;
  // Beyond the eager threads, at the cap, or after a failed start: the supervisor adds threads
  // over time, and meanwhile the task waits for a thread that frees up.
  superviseLocked();
  lock.unlock();
  overflow_.notify_one();
}

std::size_t ElasticThreadPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return aliveLocked();
}

std::size_t ElasticThreadPool::aliveLocked() const {
  return workers_.size() - finishedCount_.load(std::memory_order_relaxed);
}

std::size_t ElasticThreadPool::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::size_t ElasticThreadPool::unservedLocked() const {
  const std::size_t coming = idle_ + starting_;
  return tasks_.size() > coming ? tasks_.size() - coming : 0;
}

bool ElasticThreadPool::spawnLocked() {
  // The worker's entry, the thread's start and its body's wrapper all allocate: a failure of any
  // is undone here, so that the pool is as before the attempt and the task waits in the queue.
  std::list<Worker> entry;
  try {
    entry.emplace_back();
    const auto self = entry.begin();
    self->thread = startThread_([this, self] { work(self); });
  } catch (...) {
    return false;
  }
  // The worker waits for mutex_, held here, before it touches anything of the pool.
  workers_.splice(workers_.end(), entry);
  ++starting_;
  return true;
}

void ElasticThreadPool::superviseLocked() {
  if (supervisor_.joinable()) return;
  try {
    supervisor_ = startThread_([this] { supervise(); });
  } catch (...) {
    // Tried again by the next submit; the queue is also drained by the workers that exist, and
    // at the latest by the destructor.
  }
}

void ElasticThreadPool::work(std::list<Worker>::iterator self) {
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front().task);
      tasks_.pop_front();
      if (closing_ && tasks_.empty()) overflow_.notify_all();
      lock.unlock();
      task();
      task = nullptr;  // the task's captures go before the thread reports for more work
      lock.lock();
      continue;
    }
    if (closing_) break;
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, idleLimit_, [this] { return !tasks_.empty() || closing_; });
    --idle_;
    if (!woken) break;
  }
  self->finished = true;
  finishedCount_.fetch_add(1, std::memory_order_relaxed);
  // Below the cap again: the supervisor may start a thread for a waiting task.
  overflow_.notify_all();
}

void ElasticThreadPool::supervise() {
  std::unique_lock lock(mutex_);
  Clock::time_point nextSpawn = Clock::now();
  for (;;) {
    if (closing_ && tasks_.empty()) return;
    const std::size_t unserved = unservedLocked();
    if (unserved == 0 || aliveLocked() >= maxThreads_) {
      // Nothing to add, or at the cap: a new task, an ended worker or closing wakes this up; a
      // worker that frees up takes the next task itself.
      overflow_.wait(lock);
      continue;
    }
    // The oldest task that no thread will take: idle and starting threads take the ones before it.
    // Threads are added one per period, so a backlog behind blocked tasks grows the pool steadily
    // rather than by one thread per queued task at once.
    const Clock::time_point due =
        std::max(tasks_[tasks_.size() - unserved].since + growDelay_, nextSpawn);
    const Clock::time_point now = Clock::now();
    if (now >= due) {
      // A failed start is tried again one period later; once closing, the destructor runs what
      // no thread takes.
      if (!spawnLocked() && closing_) return;
      nextSpawn = now + growDelay_;
    } else {
      overflow_.wait_until(lock, due);
    }
  }
}

void ElasticThreadPool::reapFinished() {
  // The entries move over as they are (nothing allocates, so nothing can fail with a thread
  // left unjoined).
  std::list<Worker> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      const auto next = std::next(it);
      if (it->finished) {
        ended.splice(ended.end(), workers_, it);
        finishedCount_.fetch_sub(1, std::memory_order_relaxed);
      }
      it = next;
    }
  }
  for (Worker& worker : ended) worker.thread.join();
}

}  // namespace varn::mcp
