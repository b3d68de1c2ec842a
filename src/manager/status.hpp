#pragma once
// Is the server of the stored configuration running, under which PID, and which version does it run.
#include <optional>
#include <string>

#include "common/pyform.hpp"

namespace tolvane::manager {

struct ServerStatus {
  bool running = false;
  std::optional<long> pid;
  std::string host;
  int port = 0;
  std::string url;
  Json to_json() const;  // {"running", "pid", "host", "port", "url"}
};

// Clears a PID file that no longer describes a running server, unless a start in another process is
// under way (its child may simply not answer yet).
ServerStatus get_status();
// The PID file's PID without any check.
std::optional<long> read_our_pid();
// null when not running or the request fails; "unknown" when the reply has no version.
Json get_running_version();

}  // namespace tolvane::manager
