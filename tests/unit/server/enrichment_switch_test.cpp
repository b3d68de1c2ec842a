// Concurrent switches of the enrichment backend: however they interleave, one
// on-device server at most runs at any moment, the one left is owned by the
// server state, and releasing it leaves none.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mmc/local_client.hpp"
#include "server/core/model_loading.hpp"
#include "server/core/server_state.hpp"

namespace core = tolvane::server::core;
using tolvane::Json;

namespace {

// Children of this process that are still running (zombies excluded).
int running_children() {
  // The count comes from /proc, where each running process has a numbered folder with a one-line
  // stat file.
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries without a stat file are skipped here, as is a process that ends between the listing
    // and the read.
    if (!stat || !std::getline(stat, line))
      continue;
    // The command name stands in parentheses and may itself hold spaces or a ')', so parsing
    // starts after the last one. For "12 (a) b) S 7", that leaves state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        parent == getpid() && state != 'Z') {
      ++count;
    }
  }
  return count;
}

} // namespace

TEST(EnrichmentSwitch, ConcurrentSwitchesLeaveOneOwnedServer) {
  const std::string fake =
      std::string(TOLVANE_SOURCE_DIR) + "/tests/stand_ins/fake_llama_server.py";
  setenv("TOLVANE_LLAMA_SERVER", fake.c_str(), 1);
  setenv("FAKE_LLAMA_MODE", "slow=0.3", 1);
  Json config = Json::object();
  config["mmc"] = Json{{"enabled", true},
                       {"backend", "LOCAL"},
                       {"local", Json{{"model_path", "/m/llm.gguf"},
                                      {"mmproj_path", "/m/proj.gguf"}}}};
  testing::internal::CaptureStdout();
  std::atomic<bool> switching{true};
  // A plain int is enough: the sampler thread alone writes it, and it is read here only after that
  // thread has been joined.
  int most_at_once = 0;
  std::thread sampler([&] {
    while (switching)
      most_at_once = std::max(most_at_once, running_children());
  });
  std::vector<std::thread> switches;
  for (int i = 0; i < 4; ++i)
    switches.emplace_back(
        [&] { core::init_mmc(config, core::CloudAccount{}); });
  for (auto &thread : switches)
    thread.join();
  // Lowered only once the last switch has returned, so the sampler watches the whole contest.
  switching = false;
  sampler.join();
  const std::string console = testing::internal::GetCapturedStdout();

  // Exactly 1 also rules out 0, which would mean that the sampler never saw a server run.
  EXPECT_EQ(most_at_once,
            1); // each switch stops the previous server before starting its own
  EXPECT_EQ(core::state().mmc_backend.get(), "local");
  // The cast gives null for a backend of another type, and the assertion then ends the test before
  // client is used, printing the captured console.
  auto *client = dynamic_cast<tolvane::mmc::tl_anpr_mmc_local *>(
      core::state().mmc.get().get());
  ASSERT_NE(client, nullptr) << console;
  EXPECT_TRUE(client->child_pid().has_value());
  EXPECT_EQ(running_children(), 1);
  core::release_mmc();
  EXPECT_EQ(core::state().mmc.get(), nullptr);
  // The child may take a moment to disappear, so the count is polled for up to ten seconds.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running_children() != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(running_children(), 0);
  unsetenv("FAKE_LLAMA_MODE");
  unsetenv("TOLVANE_LLAMA_SERVER");
}
