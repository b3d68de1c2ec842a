#pragma once
// The process-wide pool that runs image work off the I/O threads, with the
// executor semantics the routes rely on: fixed threads, an unbounded FIFO
// queue, shutdown(wait=false) still running what was queued, and a refusal of
// later submissions.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/errors.hpp"

namespace tolvane::server::http {

class WorkerPool {
public:
  static constexpr int min_workers = 1;
  static constexpr int max_workers = 32;

  // ValueError "max_workers must be greater than 0" below 1 (the size is not
  // capped here).
  explicit WorkerPool(int workers);
  ~WorkerPool(); // shutdown(wait=true)
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  int size() const noexcept { return workers_; }
  // Jobs submitted and not yet started.
  std::size_t queued() const;

  // RuntimeError "cannot schedule new futures after shutdown" once shut down.
  void post(std::function<void()> job);

  template <class F> auto submit(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  // Stops taking jobs; the queued ones still run. wait=true joins the threads.
  void shutdown(bool wait);
  bool is_shut_down() const;

private:
  void run();

  int workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool shut_down_ = false;
  std::vector<std::thread> threads_;
};

// The slot that names the pool in force; a resize shuts the old pool down
// (waiting for every job it holds) before the new one takes over, so each
// request uses whichever pool the slot names when it arrives.
class WorkerPoolSlot {
public:
  explicit WorkerPoolSlot(int workers);
  std::shared_ptr<WorkerPool> current() const;
  // Returns the previous size.
  int replace(int workers);
  void shutdown(bool wait);

private:
  mutable std::mutex mutex_;
  std::mutex replace_mutex_;
  std::shared_ptr<WorkerPool> pool_;
};

namespace detail {
// Hands `job` to the pool; the awaiting coroutine resumes on its own executor
// when the job is done. Deliberately not a coroutine itself: the operation is
// built outside any co_await expression.
template <class Job>
boost::asio::awaitable<void> pool_operation(WorkerPool &pool, Job job) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                     void(std::exception_ptr)>(
      [&pool](auto handler, Job work) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        try {
          pool.post([shared, executor, work = std::move(work)]() mutable {
            std::exception_ptr error;
            try {
              work();
            } catch (...) {
              error = std::current_exception();
            }
            boost::asio::post(executor,
                              [shared, error]() mutable { (*shared)(error); });
          });
        } catch (...) {
          // A pool shut down meanwhile (a resize): the awaiting request gets
          // the error, the process goes on.
          boost::asio::post(
              executor, [shared, error = std::current_exception()]() mutable {
                (*shared)(error);
              });
        }
      },
      boost::asio::use_awaitable, std::move(job));
}
} // namespace detail

// Runs fn on the pool and resumes the awaiting coroutine on its own executor
// with the result (or the exception fn threw). The I/O thread stays free
// meanwhile. Name the job in a statement of its own
// (`auto job = [..] {..}; co_await run_in_pool(pool, std::move(job));`): GCC 12
// destroys a lambda temporary written inside the co_await expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_in_pool(WorkerPool &pool,
                                                            F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto operation = detail::pool_operation(pool, std::move(fn));
    co_await std::move(operation);
  } else {
    auto result = std::make_shared<std::optional<R>>();
    auto job = [result, work = std::move(fn)]() mutable {
      result->emplace(work());
    };
    auto operation = detail::pool_operation(pool, std::move(job));
    co_await std::move(operation);
    co_return std::move(**result);
  }
}

} // namespace tolvane::server::http
