#pragma once
// Starting a server: in the foreground (the server program runs attached to this terminal until it is
// stopped) or in the background (a detached child, its PID file, and a wait until its models are loaded).
#include <optional>
#include <string>

#include "common/pyform.hpp"

namespace tolvane::manager {

struct StartOptions {
  std::optional<std::string> host;
  std::optional<int> port;
  bool daemon = false;
  std::optional<int> threads;
  std::optional<std::string> config_path;
};

bool start_server(const StartOptions& options);
bool start_foreground(const std::string& host, int port, const Json& config,
                      const std::optional<std::string>& config_path = std::nullopt,
                      const std::optional<int>& threads = std::nullopt);
// Takes the start lock itself unless the caller holds it already.
bool start_daemon(const std::string& host, int port, const std::optional<std::string>& config_path = std::nullopt);
// The bare child of the upgrade's proving step: no PID file, no messages, no wait for models.
std::optional<long> start_daemon_raw(const std::string& host, int port,
                                     const std::optional<std::string>& config_path = std::nullopt);

// Is something already accepting connections on this port (at the address the server would bind)?
bool port_in_use(const std::string& host, int port);
// Does the process listening on `port` belong to the child we started (itself or its session)?
bool port_owned_by(int port, long child_pid, bool unknown_owner_counts, const std::string& host = "127.0.0.1");

// The configuration as text for _ANPR_SERVER_CONFIG, with every secret value masked.
std::string config_text_without_secrets(const Json& config);

}  // namespace tolvane::manager
