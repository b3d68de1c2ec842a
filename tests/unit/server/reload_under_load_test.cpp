// Detections while the health monitor reloads the models again and again, with
// the shipped models: every request either reads plates or is refused with 503;
// none finds itself without a model.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/image_io.hpp"
#include "server/config/server_config.hpp"
#include "server/core/health_monitor.hpp"
#include "server/core/model_loading.hpp"
#include "server/core/process_image.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"
#include "server/http/http_error.hpp"

namespace core = tolvane::server::core;
using tolvane::Json;

TEST(ReloadUnderLoad, EveryRequestGetsPlatesOr503) {
  const std::filesystem::path source = TOLVANE_SOURCE_DIR;
  if (!std::filesystem::exists(source / "models" / "manifest.json"))
    GTEST_SKIP() << "shipped models not present";
  const auto home = std::filesystem::temp_directory_path() /
                    ("reload_home_" + std::to_string(::getpid()));
  const std::string install =
      "bash '" + (source / "scripts" / "install-models.sh").string() + "' '" +
      (source / "models").string() + "' '" + home.string() + "' >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0);
  setenv("TOLVANE_ANPR_HOME", home.c_str(), 1);

  Json config = tolvane::server_config::get_default_config();
  config["models"]["detector_model"] = "320p_fp32";
  config["mmc"]["enabled"] = false;
  core::state().config.set(config);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(core::init_models(config));
  const std::string photo =
      tolvane::read_file_bytes(source / "samples" / "car_dzvg49.jpg");

  core::HealthMonitor monitor(0.01, 1);
  monitor.start();
  std::atomic<bool> done{false};
  std::atomic<int> reloads_asked{0};
  std::thread spoiler([&] {
    // An unhealthy check makes the monitor reload (max_failures 1).
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      if (core::state().credentials_valid) {
        core::state().credentials_valid = false;
        ++reloads_asked;
      }
    }
  });

  std::atomic<int> read{0}, refused{0}, other{0}, sent{0};
  // Each client sends 100 requests, and goes on until the monitor has been
  // asked for a second reload (so the first one has finished): on a fast
  // machine 800 requests can end before that.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 100 || (reloads_asked < 2 &&
                                  std::chrono::steady_clock::now() < deadline);
           ++i) {
        ++sent;
        try {
          core::ImageJob job;
          job.image_bytes = photo;
          job.store = false;
          const Json result = core::process_image(job);
          if (!result["results"].empty())
            ++read;
          else
            ++other;
        } catch (const tolvane::server::http::HttpError &error) {
          if (error.status() == 503) {
            ++refused;
            std::this_thread::sleep_for(
                std::chrono::milliseconds(20)); // a client backing off
          } else {
            ++other;
          }
        } catch (...) {
          ++other;
        }
      }
    });
  }
  for (auto &client : clients)
    client.join();
  done = true;
  spoiler.join();
  monitor.stop();
  testing::internal::GetCapturedStdout();

  std::fprintf(
      stderr,
      "reload under load: %d read, %d refused with 503, %d reloads asked\n",
      read.load(), refused.load(), reloads_asked.load());
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(read.load() + refused.load(), sent.load());
  EXPECT_GE(sent.load(), 800);
  EXPECT_GT(read.load(), 0);
  EXPECT_GT(reloads_asked.load(), 1);
  bool reloaded = false;
  for (const Json &entry : core::recent_log_entries())
    reloaded |= entry["message"] == "Model reload successful";
  EXPECT_TRUE(reloaded);
  std::filesystem::remove_all(home);
}
