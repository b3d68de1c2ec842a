// The health monitor's cycle: failed checks counted and logged, a reload at the
// limit, a reload that throws is logged and the thread goes on; stop() ends a
// wait at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/core/health_monitor.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"

namespace core = tolvane::server::core;
using tolvane::Json;

TEST(HealthMonitor, SurvivesAFailingReloadAndKeepsCounting) {
  // The state is shared by the whole process, so the test first clears both models and the
  // credentials flag to make the checks fail whatever ran earlier.
  core::ServerState &s = core::state();
  s.detector.set(nullptr);
  s.ocr.set(nullptr);
  s.credentials_valid = false;
  s.config.set(Json::object()); // no models section: every reload throws
  testing::internal::CaptureStdout();
  core::HealthMonitor monitor(0.02, 2);
  // The record still shows zero failures although the model is already missing: a direct check
  // before start() has not raised the count.
  EXPECT_EQ(monitor.check()["consecutive_failures"], 0);
  monitor.start();
  // Four failures against a limit of 2 show that the thread outlived the reload attempt and that a
  // failed reload does not reset the count.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (monitor.consecutive_failures() < 4 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The clock covers stop() alone, which has to end the wait and finish with the thread.
  const auto started = std::chrono::steady_clock::now();
  monitor.stop();
  const auto stopping = std::chrono::steady_clock::now() - started;
  // The console text is dropped; the assertions read the messages from the log ring instead.
  testing::internal::GetCapturedStdout();

  EXPECT_GE(monitor.consecutive_failures(), 4);
  EXPECT_LT(stopping, std::chrono::seconds(2));
  std::vector<std::string> messages;
  for (const Json &entry : core::recent_log_entries())
    messages.push_back(entry["message"]);
  auto logged = [&](const std::string &text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
  };
  EXPECT_TRUE(
      logged("Health monitor started (interval=0.02s, max_failures=2)"));
  EXPECT_TRUE(
      logged("Health check failed (1/2): model=MISSING, creds=MISSING"));
  EXPECT_TRUE(
      logged("Health check failed (3/2): model=MISSING, creds=MISSING"));
  EXPECT_TRUE(logged("Max failures reached -- attempting model reload..."));
  bool exception_logged = false;
  // Only the start is compared, since the rest of the message depends on the exception thrown.
  for (const auto &message : messages)
    exception_logged |= message.rfind("Model reload exception: ", 0) == 0;
  EXPECT_TRUE(exception_logged);
  // The flag must come down on the throwing path too, not just after a successful reload.
  EXPECT_FALSE(s.model_reload_in_progress.load());

  const Json record = monitor.check();
  std::vector<std::string> keys;
  for (const auto &item : record.items())
    keys.push_back(item.key());
  // The keys are compared in order. The list is not alphabetical, so Json has to keep the order of
  // insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"model_loaded", "credentials_valid",
                                            "consecutive_failures", "uptime",
                                            "requests_served", "errors", "pid",
                                            "memory_mb", "healthy"}));
  EXPECT_EQ(record["healthy"], false);
}
