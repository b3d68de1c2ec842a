#pragma once
// The health-monitor thread: every `interval` seconds it checks that the models
// are loaded and, after `max_failures` failed checks in a row, reloads them
// under the model-reload lock. No error ends the thread; stop() waits at most 5
// s and leaves a thread busy in a long reload to end on its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/pyform.hpp"

namespace tolvane::server::core {

// {"model_loaded", "credentials_valid", "consecutive_failures", "uptime",
// "requests_served", "errors", "pid", "memory_mb", "healthy"}.
using HealthCheckResult = Json;

class HealthMonitor {
public:
  // `config` is copied at each reload from the live configuration in the server
  // state.
  explicit HealthMonitor(double interval = 30, std::int64_t max_failures = 3);
  ~HealthMonitor();
  HealthMonitor(const HealthMonitor &) = delete;
  HealthMonitor &operator=(const HealthMonitor &) = delete;

  void start();
  void stop();
  HealthCheckResult check() const;
  std::int64_t consecutive_failures() const;

private:
  struct Shared;
  static void run(const std::shared_ptr<Shared> &shared);
  static void reload_models(Shared &shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

} // namespace tolvane::server::core
