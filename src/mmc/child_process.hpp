#pragma once
// Child processes of the on-device backend: the llama-server child (own session, output discarded,
// stopped as a whole process group) and short probe runs with captured output.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace tolvane::mmc {

// How long the stop sequence waits (SIGTERM, then SIGKILL). Tests shorten them.
struct StopTimings {
  double term_grace_sec = 15.0;
  double kill_grace_sec = 5.0;
};

// The child outlived SIGKILL and its grace period (Python's subprocess.TimeoutExpired).
class ChildStopTimeout : public TimeoutError {
 public:
  ChildStopTimeout(std::string command, double seconds);
  const std::string& command() const { return command_; }
  double seconds() const { return seconds_; }

 private:
  std::string command_;
  double seconds_;
};

class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH when it has no "/") as the leader of a new session and process
  // group: standard output and error to /dev/null, no other descriptor of ours, an empty signal mask
  // and default dispositions, and our environment minus the system's secrets. OSError when the
  // program cannot be executed.
  static std::shared_ptr<ChildProcess> start_in_new_session(const std::vector<std::string>& argv);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reaps the child when it has ended; true once it has.
  bool poll();
  // Exit status once ended: the code, or minus the signal number.
  std::optional<int> return_code() const { return return_code_; }
  // Waits up to `seconds`; true when the child has ended (and is reaped).
  bool wait_for(double seconds);
  // SIGTERM to the group, wait, SIGKILL to the group, wait. TimeoutError when it survives SIGKILL; the
  // child stays owned so that a later stop tries again.
  void stop(const StopTimings& timings);

 private:
  ChildProcess(pid_t pid, std::string command) : pid_(pid), command_(std::move(command)) {}
  void signal_group(int signal_number);

  pid_t pid_;
  std::string command_;
  std::optional<int> return_code_;
};

// Stops every registered child that still runs when the process exits normally.
void stop_at_exit(const std::weak_ptr<ChildProcess>& child);

// What a probe run produced.
struct ProbeRun {
  bool started = false;
  bool timed_out = false;
  int return_code = -1;
  std::string output;  // standard output followed by standard error
};
// Runs argv with captured output, killing it after `timeout_sec`. Never throws.
ProbeRun run_probe(const std::vector<std::string>& argv, double timeout_sec);

// Environment for children we start: ours without the API token and the cloud secret.
std::vector<std::string> child_environment();

// shutil.which(name): the first executable regular file on PATH (a name with "/" is checked as is).
std::optional<std::string> which(const std::string& name);

// A TCP port free on 127.0.0.1 at the moment of the call.
int free_port();

}  // namespace tolvane::mmc
