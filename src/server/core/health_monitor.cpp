/*
 * Runs a background thread that waits one interval, checks that both models and the credentials
 * are present, and reloads the models once enough checks in a row have failed. The owner and the
 * thread communicate through one Shared block: stop() raises a flag there and wakes the thread,
 * which reports back when its loop has ended. Models, credentials and counters come from the
 * global server state. check() builds the same record on demand without touching the failure
 * count.
 */
#include "server/core/health_monitor.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

#include "server/core/model_loading.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"

namespace tolvane::server::core {

// Held by shared_ptr from both the monitor and its thread, so it outlives whichever ends first.
// The interval and the limit are set before the thread exists and only read afterwards, so they
// need no lock. The one condition variable carries both signals, the stop request and the finished
// notice.
struct HealthMonitor::Shared {
  double interval;
  std::int64_t max_failures;
  // Atomic because check() and consecutive_failures() may read it from other threads while the
  // loop changes it.
  std::atomic<std::int64_t> consecutive_failures{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool stop_requested = false; // guarded by mutex
  bool finished = false;       // guarded by mutex
};

namespace {

// Only the models and credentials decide "healthy"; the failure, request and error counts are
// informative.
Json check_record(std::int64_t failures) {
  ServerState &s = state();
  const bool model_loaded =
      s.detector.get() != nullptr && s.ocr.get() != nullptr;
  const bool credentials = s.credentials_valid.load();
  Json record = Json::object();
  record["model_loaded"] = model_loaded;
  record["credentials_valid"] = credentials;
  record["consecutive_failures"] = failures;
  record["uptime"] = py_round(now_seconds() - s.start_time, 2);
  record["requests_served"] = s.request_count.load();
  record["errors"] = s.error_count.load();
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    record["pid"] = static_cast<std::int64_t>(getpid());
    // On Linux ru_maxrss is the peak resident size in KiB, so this shows the high-water mark, not
    // current use: 204800 becomes 200.0. When getrusage fails, both pid and memory_mb are absent.
    record["memory_mb"] =
        py_round(static_cast<double>(usage.ru_maxrss) / 1024.0, 1);
  }
  record["healthy"] = model_loaded && credentials;
  return record;
}

} // namespace

HealthMonitor::HealthMonitor(double interval, std::int64_t max_failures)
    : shared_(std::make_shared<Shared>()) {
  shared_->interval = interval;
  shared_->max_failures = max_failures;
}

// Destroying a std::thread that is still joinable terminates the process, hence the last check
// after stop().
HealthMonitor::~HealthMonitor() {
  stop();
  if (thread_.joinable())
    thread_.detach();
}

// The thread captures the shared block and not `this`, so it can outlive the monitor. Call this
// once per object: assigning over a running thread terminates the process, and stop_requested is
// never cleared, so a thread started after stop() would leave at its first wait.
void HealthMonitor::start() {
  thread_ = std::thread([shared = shared_] { run(shared); });
  pthread_setname_np(thread_.native_handle(), "health-monitor");
  // A whole interval is logged without a decimal point: 30.0 reads "30", 2.5 stays "2.5".
  add_log("Health monitor started (interval=" +
          py_str(Json(shared_->interval == std::floor(shared_->interval)
                          ? Json(static_cast<std::int64_t>(shared_->interval))
                          : Json(shared_->interval))) +
          "s, max_failures=" + std::to_string(shared_->max_failures) + ")");
}

// Waits at most five seconds for the loop to end. A repeated call, or one without a started
// thread, returns early because nothing is joinable.
void HealthMonitor::stop() {
  std::unique_lock lock(shared_->mutex);
  shared_->stop_requested = true;
  shared_->wake.notify_all();
  if (!thread_.joinable())
    return;
  const bool ended = shared_->wake.wait_for(
      lock, std::chrono::seconds(5), [this] { return shared_->finished; });
  lock.unlock();
  // A thread still inside a long reload keeps what it uses alive through
  // `shared`; it ends at its next wait.
  if (ended)
    thread_.join();
  else
    thread_.detach();
}

HealthCheckResult HealthMonitor::check() const {
  return check_record(shared_->consecutive_failures.load());
}

std::int64_t HealthMonitor::consecutive_failures() const {
  return shared_->consecutive_failures.load();
}

void HealthMonitor::run(const std::shared_ptr<Shared> &shared) {
  ServerState &s = state();
  // The clock counts in nanoseconds: an interval beyond a century (or not a
  // number) waits a century, where the converted deadline would overflow and
  // every wait would return at once.
  constexpr double longest_wait = 100.0 * 365 * 24 * 3600;
  // A NaN interval fails the comparison and so takes the century as well.
  const auto interval = std::chrono::duration<double>(
      shared->interval < longest_wait ? shared->interval : longest_wait);
  for (;;) {
    {
      std::unique_lock lock(shared->mutex);
      // True only on a stop request; a timeout gives false and lets the cycle run, so the first
      // check comes one full interval after the start. The lock is released before the check,
      // otherwise stop() would block for the length of a reload.
      if (shared->wake.wait_for(lock, interval,
                                [&] { return shared->stop_requested; }))
        break;
    }
    // A failed cycle is logged and the monitor goes on: it is the server's only
    // way back to a working model.
    try {
      // During a reload the models are deliberately empty, which would otherwise count as a
      // failure.
      if (s.model_reload_in_progress)
        continue;
      const Json result = check_record(shared->consecutive_failures.load());
      if (result["healthy"].get<bool>()) {
        if (shared->consecutive_failures > 0)
          add_log("Health recovered", "success");
        shared->consecutive_failures = 0;
        continue;
      }
      const std::int64_t failures = ++shared->consecutive_failures;
      add_log("Health check failed (" + std::to_string(failures) + "/" +
                  std::to_string(shared->max_failures) + "): model=" +
                  (result["model_loaded"].get<bool>() ? "OK" : "MISSING") +
                  ", creds=" +
                  (result["credentials_valid"].get<bool>() ? "OK" : "MISSING"),
              "warning");
      // The count is kept after a failed reload, so with a limit of 3 the third failure triggers a
      // reload and so does the fourth, one interval later.
      if (failures >= shared->max_failures) {
        add_log("Max failures reached -- attempting model reload...", "error");
        reload_models(*shared);
      }
    } catch (const std::exception &error) {
      try {
        add_log(std::string("Health monitor cycle failed: ") + error.what(),
                "error");
      } catch (
          ...) { // NOLINT(bugprone-empty-catch): nothing left to report through
      }
    }
  }
  std::lock_guard lock(shared->mutex);
  shared->finished = true;
  shared->wake.notify_all();
}

void HealthMonitor::reload_models(Shared &shared) {
  ServerState &s = state();
  try {
    std::lock_guard lock(s.model_reload_lock);
    // Set only once the lock is held. ClearFlag is destroyed before the lock guard, so the flag
    // drops on every way out while the lock still excludes another reload.
    s.model_reload_in_progress = true;
    struct ClearFlag {
      ServerState &s;
      ~ClearFlag() { s.model_reload_in_progress = false; }
    } clear_flag{s};
    try {
      // The old models are let go before loading starts, and nothing here puts them back if
      // init_models fails.
      s.detector.set(nullptr);
      s.ocr.set(nullptr);
      s.credentials_valid = false;
      if (init_models(s.config.get())) {
        // With the count already at zero, the next healthy check does not log a recovery as well.
        shared.consecutive_failures = 0;
        add_log("Model reload successful", "success");
      } else {
        add_log("Model reload failed -- will retry next interval", "error");
      }
    } catch (const std::exception &error) {
      add_log(std::string("Model reload exception: ") + error.what(), "error");
    }
  } catch (const std::exception &error) {
    add_log(std::string("Model reload error: ") + error.what(), "error");
  }
}

} // namespace tolvane::server::core
