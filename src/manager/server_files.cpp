/*
 * Keeps the state of a background server in the config directory and launches its program. The
 * start record depends on the PID file: record_started_config stores the PID it finds there, so
 * write_pid_file has to come first, and recorded_started_config accepts the record only while both
 * PIDs agree. launch_server_child sends the output to the log but leaves the PID file to its
 * caller. StartLock keeps starts in different processes apart with flock on a lock file, and a
 * process-wide flag tells other code here that this process already holds it.
 */
#include "manager/server_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/pyform.hpp"
#include "manager/spawn.hpp"
#include "server/config/server_config.hpp"

extern char** environ;

namespace tolvane::manager {

namespace fs = std::filesystem;

namespace {

std::mutex program_mutex;
std::optional<fs::path> program_override;
bool lock_held_here = false;

fs::path own_executable_dir() {
  std::error_code error;
  // The link leads to the running binary, so sibling programs are found whatever the working
  // directory or PATH. If it cannot be read, the path is empty and a name joined to it becomes
  // relative to the working directory.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : self.parent_path();
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return content.str();
}

std::string errno_text(int error_number, const std::string& subject) {
  return "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": '" + subject + "'";
}

fs::path start_lock_path() { return server_config::get_config_dir() / "server.lock"; }

}  // namespace

fs::path get_pid_file() { return server_config::get_config_dir() / "server.pid"; }
fs::path server_log_path() { return server_config::get_config_dir() / "logs" / "server.log"; }
fs::path started_config_file() { return server_config::get_config_dir() / "server.config"; }

std::optional<long> read_pid_file() {
  const auto text = read_text(get_pid_file());
  if (!text) return std::nullopt;
  try {
    // Text that makes the conversion throw is treated like a missing file.
    return static_cast<long>(py_int_of_text(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool pid_file_exists() {
  std::error_code error;
  return fs::exists(get_pid_file(), error);
}

void write_pid_file(long pid) {
  fs::create_directories(get_pid_file().parent_path());
  write_file_atomic(get_pid_file(), std::to_string(pid));
}

void remove_pid_file() {
  std::error_code error;
  fs::remove(get_pid_file(), error);
  if (error && error != std::errc::no_such_file_or_directory)
    throw OSError(errno_text(error.value(), get_pid_file().string()));
}

void record_started_config(const std::optional<std::string>& config_path) {
  const auto pid = read_pid_file();
  // With no configuration file, or no PID to tie it to, an older record is removed so that a
  // restart does not pick up the file of an earlier server.
  if (!config_path || config_path->empty() || !pid) {
    std::error_code ignored;
    fs::remove(started_config_file(), ignored);
    return;
  }
  fs::create_directories(started_config_file().parent_path());
  // The path is made absolute because a restart may run from another directory: "../b/c.yaml"
  // given in /srv/a is stored as /srv/b/c.yaml.
  write_file_atomic(started_config_file(),
                    std::to_string(*pid) + "\n" + fs::absolute(*config_path).lexically_normal().string());
}

std::optional<std::string> recorded_started_config() {
  // "PID\npath": the file belongs to the server of the PID file only while that file names the same
  // process; a record of a server since stopped, or of a file since removed, gives the default file
  const auto text = read_text(started_config_file());
  const auto pid = read_pid_file();
  if (!text || !pid) return std::nullopt;
  const auto newline = text->find('\n');
  if (newline == std::string::npos || text->substr(0, newline) != std::to_string(*pid)) return std::nullopt;
  std::string path = text->substr(newline + 1);
  std::error_code error;
  if (path.empty() || !fs::is_regular_file(path, error)) return std::nullopt;
  return path;
}

fs::path server_program() {
  {
    std::lock_guard lock(program_mutex);
    if (program_override) return *program_override;
  }
  return own_executable_dir() / "tl-anpr-server";
}

void set_server_program(std::optional<fs::path> program) {
  std::lock_guard lock(program_mutex);
  program_override = std::move(program);
}

fs::path tool_program() {
  const fs::path candidate = own_executable_dir() / "tl-anpr";
  std::error_code error;
  return fs::exists(candidate, error) ? candidate : fs::path();
}

std::vector<std::string> launcher_command(const std::string& host, int port,
                                          const std::optional<std::string>& config_path) {
  std::vector<std::string> command = {server_program().string(), "--host", host, "--port", std::to_string(port)};
  if (config_path && !config_path->empty()) {
    command.push_back("--config");
    command.push_back(*config_path);
  }
  return command;
}

std::vector<std::string> launcher_env() {
  std::vector<std::string> environment;
  bool started_by_set = false;
  for (char** entry = environ; entry && *entry; ++entry) {
    environment.emplace_back(*entry);
    // The 24 characters include the '=', so a longer name with the same beginning does not match,
    // while a variable set to an empty value does and is kept.
    if (std::strncmp(*entry, "TOLVANE_ANPR_STARTED_BY=", 24) == 0) started_by_set = true;
  }
  if (!started_by_set) environment.emplace_back("TOLVANE_ANPR_STARTED_BY=sdk-cli");
  return environment;
}

long launch_server_child(const std::vector<std::string>& command) {
  const fs::path log = server_log_path();
  fs::create_directories(log.parent_path());
  // O_APPEND puts each write at the end of the log, so output of earlier starts is kept.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) throw OSError(errno_text(errno, log.string()));

  const std::vector<std::string> environment = launcher_env();
  SpawnRequest request;
  request.argv = command;
  request.environment = &environment;
  request.new_session = true;
  request.files = [log_fd](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_adddup2(actions, log_fd, 1);
    posix_spawn_file_actions_adddup2(actions, log_fd, 2);
    // Actions run in the order they were added: log_fd must be copied to 1 and 2 before this
    // closes it together with the other descriptors from 3 up.
    posix_spawn_file_actions_addclosefrom_np(actions, 3);
  };
  const pid_t pid = spawn_process(request);
  ::close(log_fd);
  // spawn_process returns minus the error number, so -13 is reported as errno 13; a missing
  // program gets an exception type of its own.
  if (pid == -ENOENT) throw FileNotFoundError(errno_text(ENOENT, command.front()));
  if (pid < 0) throw OSError(errno_text(-pid, command.front()));
  return pid;
}

StartLock::StartLock(double wait_sec) {
  const fs::path path = start_lock_path();
  fs::create_directories(path.parent_path());
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw OSError(errno_text(errno, path.string()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_sec);
  // Trying without blocking every 100 ms keeps the wait bounded, which a blocking flock would not.
  // The first try comes before the deadline test, so even a wait of 0 tries once.
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // Saved first, because close may change errno.
      const int error = errno;
      ::close(fd_);
      throw OSError(errno_text(error, path.string()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      throw RuntimeError("Another server start is still in progress (" + path.string() + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  lock_held_here = true;
}

StartLock::~StartLock() { release(); }

void StartLock::release() {
  // Makes a second call harmless, as when the destructor runs after an explicit release. Closing
  // the descriptor is what drops the lock; the file itself stays.
  if (fd_ < 0) return;
  lock_held_here = false;
  ::close(fd_);
  fd_ = -1;
}

bool StartLock::held_here() { return lock_held_here; }

bool StartLock::no_other_start_running() {
  // Has to come first: flock through a second descriptor conflicts even within one process, so our
  // own lock would look like another start.
  if (lock_held_here) return true;
  const int fd = ::open(start_lock_path().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  // The trial lock ends with the close below, so the answer holds only for this moment.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace tolvane::manager
