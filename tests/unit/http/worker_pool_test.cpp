/*
 * Exercises a fixed-size worker pool, the slot that holds the current pool, and the coroutine
 * bridge that awaits a job's result. Jobs that spin on an atomic flag pin a worker in place, so a
 * test can look at queue length or pool size at a known moment and then let the job go. Shutdown
 * and replacement are checked for the same promise: accepted jobs still run, while later ones are
 * refused with a RuntimeError. The coroutine tests drive an io_context on the test's own thread
 * and keep results in locals that outlive io.run().
 */
#include "server/http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tolvane::server::http {
namespace {

TEST(WorkerPool, SubmitReturnsResultsAndErrors) {
  WorkerPool pool(2);
  EXPECT_EQ(pool.submit([] { return 6 * 7; }).get(), 42);
  // The exception is thrown on a worker thread and kept in the future, so submit itself returns
  // normally and get() rethrows it here.
  auto failing = pool.submit([]() -> int { throw ValueError("bad"); });
  EXPECT_THROW(failing.get(), ValueError);
}

TEST(WorkerPool, ShutdownWithoutWaitStillRunsQueuedJobsAndRefusesNewOnes) {
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  {
    // With one worker, the first job occupies the whole pool until release is set, so whatever is
    // posted after it has to stay queued.
    WorkerPool pool(1);
    std::atomic<bool> started{false};
    pool.post([&] {
      started = true;
      while (!release) std::this_thread::yield();
      ++done;
    });
    while (!started) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) pool.post([&] { ++done; });
    // The job being run is not counted: six were posted, one is running, five wait.
    EXPECT_EQ(pool.queued(), 5u);
    pool.shutdown(false);
    try {
      pool.post([] {});
      FAIL() << "submit after shutdown was accepted";
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), "cannot schedule new futures after shutdown");
    }
    // Must come before the end of the scope, because the destructor joins a worker that spins
    // until this flag is set. The blocked job and the five queued ones then make 6.
    release = true;
  }  // the destructor joins
  EXPECT_EQ(done, 6);
}

TEST(WorkerPool, SizeBelowOneIsRefused) { EXPECT_THROW(WorkerPool(0), ValueError); }

TEST(WorkerPoolSlot, ReplaceWaitsForTheOldPoolsJobs) {
  WorkerPoolSlot slot(2);
  std::atomic<int> done{0};
  auto old = slot.current();
  for (int i = 0; i < 4; ++i) {
    old->post([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ++done;
    });
  }
  // Four 10 ms jobs on two workers are still pending here. The call returns the previous size, 2,
  // and only after those jobs are finished, which the count of 4 confirms.
  EXPECT_EQ(slot.replace(3), 2);
  EXPECT_EQ(done, 4);
  EXPECT_TRUE(old->is_shut_down());
  EXPECT_EQ(slot.current()->size(), 3);
}

TEST(WorkerPoolSlot, ReplacePublishesTheNewPoolBeforeDrainingTheOld) {
  WorkerPoolSlot slot(1);
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  slot.current()->post([&] {
    started = true;
    while (!release) std::this_thread::yield();
  });
  while (!started) std::this_thread::yield();
  // Runs on its own thread because replace blocks until the old pool's job ends, and that job
  // waits for release, which this thread sets further down.
  std::thread resize([&] { slot.replace(3); });
  // While the old pool still holds its job, requests already find the new one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (slot.current()->size() != 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(slot.current()->size(), 3);
  // Shows that the new pool became visible while the old job was still held, not after it had
  // drained.
  EXPECT_FALSE(release);
  release = true;
  resize.join();
}

TEST(WorkerPool, RefusalReachesTheAwaitingCoroutineNotTheEventLoop) {
  boost::asio::io_context io;
  WorkerPool pool(1);
  pool.shutdown(true);
  WorkerPoolSlot slot(1);
  slot.shutdown(true);
  std::vector<std::string> refusals;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto job = [] { return 1; };
        try {
          // The pool is already shut down, so the refusal has to surface at this co_await, where
          // the coroutine can catch it.
          co_await run_in_pool(pool, job);
        } catch (const RuntimeError& e) {
          refusals.emplace_back(e.what());
        }
        try {
          co_await run_in_pool(slot, job);
        } catch (const RuntimeError& e) {
          refusals.emplace_back(e.what());
        }
      },
      boost::asio::detached);
  EXPECT_NO_THROW(io.run());
  EXPECT_EQ(refusals, std::vector<std::string>(2, "cannot schedule new futures after shutdown"));
}

TEST(WorkerPoolSlot, JobsSentThroughTheSlotMoveOnToTheReplacement) {
  boost::asio::io_context io;
  WorkerPoolSlot slot(2);
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::thread resizer([&] {
    // Cycles through sizes 1, 2, 3, 4 so that pools are swapped continually while the coroutines
    // send jobs.
    for (int i = 0; !stop; ++i) slot.replace(1 + i % 4);
  });
  for (int c = 0; c < 4; ++c) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < 200; ++i) {
            auto job = [] { return 1; };
            done += co_await run_in_pool(slot, job);
          }
        },
        boost::asio::detached);
  }
  EXPECT_NO_THROW(io.run());
  stop = true;
  resizer.join();
  // Four coroutines times 200 jobs, each returning 1. A refused job would end its coroutine, and
  // detached discards that exception, so a short count is what would reveal it.
  EXPECT_EQ(done, 800);
}

TEST(WorkerPool, RunInPoolResumesTheCoroutineWithTheResult) {
  boost::asio::io_context io;
  WorkerPool pool(2);
  int result = 0;
  std::string error;
  std::thread::id io_thread;
  std::thread::id job_thread;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        io_thread = std::this_thread::get_id();
        auto job = [&] {
          job_thread = std::this_thread::get_id();
          return 41 + 1;
        };
        result = co_await run_in_pool(pool, std::move(job));
        // The job runs on a worker, but the coroutine must continue on the thread that called
        // io.run().
        EXPECT_EQ(std::this_thread::get_id(), io_thread);
        auto failing = []() -> int { throw ValueError("no image"); };
        try {
          co_await run_in_pool(pool, std::move(failing));
        } catch (const ValueError& e) {
          error = e.what();
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(error, "no image");
  EXPECT_NE(job_thread, io_thread);
}

}  // namespace
}  // namespace tolvane::server::http
