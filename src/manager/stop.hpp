#pragma once
// Stopping servers of this system: by port, by PID, all of them, or the one of the current
// configuration; and restarting the latter in the background.
#include <optional>
#include <string>

namespace tolvane::manager {

struct StopOptions {
  bool force = false;
  std::optional<long long> target_port;
  std::optional<long> target_pid;
  bool stop_all = false;
};

// True when a server was stopped (and is gone).
bool stop_server(const StopOptions& options = {});
bool stop_by_port(long long port, bool force = false);
bool stop_by_pid(long pid, bool force = false);
bool stop_all_servers(bool force = false);

// Stops the configured server, waits 1 s and starts it again in the background with the same
// configuration file it was last started with.
bool restart_server(const std::optional<std::string>& host = std::nullopt, const std::optional<int>& port = std::nullopt,
                    const std::optional<int>& threads = std::nullopt);

}  // namespace tolvane::manager
