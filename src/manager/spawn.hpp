#pragma once
// Starting the process manager's children: an empty signal mask and default signal dispositions (our
// own Ctrl+C handling must not be inherited), and only the descriptors the caller hands over.
#include <spawn.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvane::manager {

struct SpawnRequest {
  std::vector<std::string> argv;
  const std::vector<std::string>* environment = nullptr;  // null: ours
  bool search_path = false;                               // look argv[0] up on PATH
  bool new_session = false;
  std::function<void(posix_spawn_file_actions_t*)> files;  // descriptor set-up
};

// The child's PID, or minus the error number when it could not be started.
pid_t spawn_process(const SpawnRequest& request);

}  // namespace tolvane::manager
