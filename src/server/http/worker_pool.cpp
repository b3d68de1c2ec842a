#include "server/http/worker_pool.hpp"

#include <utility>

namespace tolvane::server::http {

WorkerPool::WorkerPool(int workers) : workers_(workers) {
  if (workers <= 0)
    throw ValueError("max_workers must be greater than 0");
  threads_.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i)
    threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { shutdown(true); }

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_)
      throw RuntimeError("cannot schedule new futures after shutdown");
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::shutdown(bool wait) {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  wake_.notify_all();
  if (!wait)
    return;
  for (auto &thread : threads_) {
    if (!thread.joinable())
      continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach(); // the last owner let go from inside a job; the thread
                       // ends on its own
    } else {
      thread.join();
    }
  }
}

bool WorkerPool::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return shut_down_ || !jobs_.empty(); });
      if (jobs_.empty())
        return; // shut down and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Jobs report their own failures (packaged_task, run_in_pool); one that
    // throws anyway must not take the process down with it.
    try {
      job();
    } catch (...) {
    }
  }
}

WorkerPoolSlot::WorkerPoolSlot(int workers)
    : pool_(std::make_shared<WorkerPool>(workers)) {}

std::shared_ptr<WorkerPool> WorkerPoolSlot::current() const {
  std::lock_guard lock(mutex_);
  return pool_;
}

int WorkerPoolSlot::replace(int workers) {
  std::lock_guard serial(replace_mutex_);
  auto fresh = std::make_shared<WorkerPool>(workers);
  std::shared_ptr<WorkerPool> old;
  {
    // The new pool is named first, so a request arriving during the wait below
    // never meets a pool that has stopped taking jobs.
    std::lock_guard lock(mutex_);
    old = std::exchange(pool_, std::move(fresh));
  }
  int previous = old ? old->size() : 0;
  if (old)
    old->shutdown(true);
  return previous;
}

void WorkerPoolSlot::shutdown(bool wait) {
  if (auto pool = current())
    pool->shutdown(wait);
}

} // namespace tolvane::server::http
