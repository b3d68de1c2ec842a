/*
 * Starts a child with posix_spawn or posix_spawnp from the words, environment and descriptor
 * set-up of a SpawnRequest.
 */
#include "manager/spawn.hpp"

#include "common/spawn_attributes.hpp"

extern char** environ;

namespace tolvane::manager {

pid_t spawn_process(const SpawnRequest& request) {
  FileActions actions;
  if (request.files) request.files(actions.get());
  const SpawnAttributes attributes(request.new_session);

  std::vector<char*> args;
  // These pointers lead into the request's own strings, which must stay unchanged until the spawn
  // call returns.
  for (const auto& word : request.argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (request.environment) {
    for (const auto& entry : *request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  char** environment = request.environment ? envp.data() : environ;
  pid_t pid = -1;
  const int failure =
      request.search_path
          ? ::posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environment)
          : ::posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), environment);
  // The spawn functions return the error number; negated, it cannot be mistaken for a PID: 2
  // becomes -2.
  return failure == 0 ? pid : -failure;
}

}  // namespace tolvane::manager
