#pragma once
// The host's socket and process tools (ss, netstat, lsof, tasklist, taskkill), run without a shell and
// with a time limit. Tests swap the runner for one that answers from fixtures.
#include <memory>
#include <string>
#include <vector>

namespace tolvane::manager {

struct ToolRun {
  bool started = false;    // false: the program could not be executed (not installed)
  bool timed_out = false;  // killed after the time limit
  int exit_status = -1;
  std::string output;        // standard output
  std::string error_output;  // standard error (the socket tools' is never read)
};

class HostTools {
 public:
  virtual ~HostTools() = default;
  virtual ToolRun run(const std::vector<std::string>& argv) = 0;
  // "Windows", "Darwin", "Linux", ...: the operating system's name as the platform reports it.
  virtual std::string os_kind() = 0;
};

// The real host: tools that outlive `timeout_sec` are killed and count as failed runs.
std::shared_ptr<HostTools> system_host_tools(double timeout_sec = 10.0);

std::shared_ptr<HostTools> host_tools();
void set_host_tools(std::shared_ptr<HostTools> tools);

}  // namespace tolvane::manager
