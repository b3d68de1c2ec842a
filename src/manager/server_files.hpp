#pragma once
// What every operation shares about a background server: its PID file, its log, the record of the
// configuration file it was started with, the start lock, and how its program is launched.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::manager {

std::filesystem::path get_pid_file();         // <config dir>/server.pid
std::filesystem::path server_log_path();      // <config dir>/logs/server.log
std::filesystem::path started_config_file();  // <config dir>/server.config: the --config of the last start

// The PID file read by the shared rule (whole file, trimmed, a decimal integer); none when it is absent
// or unreadable.
std::optional<long> read_pid_file();
bool pid_file_exists();
// Digits only, no line end; replaced atomically so that no reader sees a half-written file.
void write_pid_file(long pid);
void remove_pid_file();  // a missing file is no error

// The configuration file a background start was given (absolute), kept for restarts with the PID of the
// PID file; read back only while the PID file names that process and the file is still there.
void record_started_config(const std::optional<std::string>& config_path);
std::optional<std::string> recorded_started_config();

// The server program: tl-anpr-server beside the running tool (tests may name another program).
std::filesystem::path server_program();
void set_server_program(std::optional<std::filesystem::path> program);
// The tl-anpr program beside the running process, empty when there is none.
std::filesystem::path tool_program();

// [<server program>, --host, H, --port, P, (--config, C)]
std::vector<std::string> launcher_command(const std::string& host, int port,
                                          const std::optional<std::string>& config_path = std::nullopt);
// Our environment plus TOLVANE_ANPR_STARTED_BY=sdk-cli when that is not set at all.
std::vector<std::string> launcher_env();

// Starts the launcher command as the leader of a new session, output appended to the server log
// (created with its folders when missing). OSError when the program cannot be started.
long launch_server_child(const std::vector<std::string>& command);

// Starts are exclusive: the lock file in the config directory is held from the "already running"
// check until the new server is ready or given up on. Waiting for another start is bounded.
class StartLock {
 public:
  // Waits up to `wait_sec` for a start in another process to finish; RuntimeError when it does not.
  explicit StartLock(double wait_sec = 300.0);
  ~StartLock();
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  void release();

  // True while this process holds the lock, or while no process does (nothing is starting).
  static bool no_other_start_running();
  static bool held_here();

 private:
  int fd_ = -1;
};

}  // namespace tolvane::manager
