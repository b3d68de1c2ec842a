/*
 * Runs third-party programs in two ways: as long-lived children in their own session with their
 * output discarded, and as short probes whose output is captured under a time limit. Both go
 * through one spawn helper, which hands over a filtered environment and turns spawn failures into
 * typed exceptions. A long-lived child is reaped through poll, on which waiting and stopping are
 * built. Children registered with stop_at_exit are stopped by a process exit hook if they are
 * still referenced then. Lookup of programs on PATH and the choice of a local port complete the
 * set.
 */
#include "mmc/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/errors.hpp"
#include "common/pyform.hpp"
#include "common/spawn_attributes.hpp"

extern char** environ;

namespace tolvane::mmc {
namespace {

// Secrets of this system that a third-party program has no business seeing.
constexpr const char* kWithheldVariables[] = {"TOLVANE_ANPR_API_TOKEN", "ANPR_MMC_SECRET"};

// Folds a wait status into one number: exit code 3 gives 3, and death by SIGKILL gives -9. The
// negative range keeps signals apart from exit codes, which are 0 to 255.
int decode_status(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// The null-terminated pointer array that posix_spawn expects. It borrows the strings' memory, so
// the vector passed in must outlive it and stay unchanged; spawn keeps the environment in a local
// variable for this reason.
struct CStringArray {
  explicit CStringArray(const std::vector<std::string>& items) {
    for (const auto& item : items) pointers.push_back(const_cast<char*>(item.c_str()));
    pointers.push_back(nullptr);
  }
  std::vector<char*> pointers;
};

pid_t spawn(const std::vector<std::string>& argv, FileActions& actions, bool new_session) {
  if (argv.empty()) throw ValueError("empty command");
  const SpawnAttributes attributes(new_session);
  const std::vector<std::string> environment = child_environment();
  CStringArray args(argv);
  CStringArray envp(environment);
  pid_t pid = -1;
  // The error comes back as the return value, not through errno. A name without a slash is
  // searched for on PATH.
  const int failure = posix_spawnp(&pid, argv[0].c_str(), actions.get(), attributes.get(), args.pointers.data(),
                                   envp.pointers.data());
  if (failure != 0) {
    if (failure == ENOENT) throw FileNotFoundError(os_error_text(failure, argv[0]));
    if (failure == EACCES || failure == EPERM) throw PermissionError(os_error_text(failure, argv[0]));
    throw OSError(os_error_text(failure, argv[0]));
  }
  return pid;
}

// Holds weak references, so registration does not keep a ChildProcess object alive.
struct ExitRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<ChildProcess>> children;
};

ExitRegistry& exit_registry() {
  // Immortal, so that it outlives every static destructor that might run before the exit hook.
  static ExitRegistry* registry = [] {
    auto* created = new ExitRegistry();
    std::atexit([] {
      std::vector<std::weak_ptr<ChildProcess>> children;
      {
        // The list is taken out under the lock and worked through without it, because stopping a
        // child may last for both grace periods.
        std::lock_guard lock(exit_registry().mutex);
        children.swap(exit_registry().children);
      }
      for (const auto& weak : children) {
        if (auto child = weak.lock()) {
          try {
            child->stop(StopTimings{});
          } catch (...) {
            // One child that will not stop must not keep the others running.
          }
        }
      }
    });
    return created;
  }();
  return *registry;
}

}  // namespace

ChildStopTimeout::ChildStopTimeout(std::string command, double seconds)
    : TimeoutError("Command '" + command + "' timed out after " + py_float_repr(seconds) + " seconds"),
      command_(std::move(command)),
      seconds_(seconds) {}

std::vector<std::string> child_environment() {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    bool withheld = false;
    for (const char* name : kWithheldVariables) {
      // The "=" makes the match exact: a variable whose name merely begins with a withheld name is
      // still passed on.
      const std::string prefix = std::string(name) + "=";
      if (text.substr(0, prefix.size()) == prefix) withheld = true;
    }
    if (!withheld) result.emplace_back(text);
  }
  return result;
}

std::shared_ptr<ChildProcess> ChildProcess::start_in_new_session(const std::vector<std::string>& argv) {
  FileActions actions;
  // The order matters: descriptor 1 is opened on /dev/null first, then copied to 2, and everything
  // from 3 up is closed. Standard input stays inherited.
  posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  const pid_t pid = spawn(argv, actions, true);
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, argv.front()));
}

ChildProcess::~ChildProcess() = default;

// Returns true once the child has ended. The result is kept, and waitpid is not called again after
// that, because the system may give a reaped PID to another process.
bool ChildProcess::poll() {
  if (return_code_) return true;
  int status = 0;
  const pid_t result = waitpid(pid_, &status, WNOHANG);
  if (result == pid_) {
    return_code_ = decode_status(status);
    return true;
  }
  if (result < 0 && errno == ECHILD) {
    // Reaped elsewhere (a SIGCHLD handler of the host program): it is gone all the same.
    return_code_ = 0;
    return true;
  }
  return false;
}

// Checks before looking at the clock, so even a wait of 0 seconds notices a child that has already
// ended.
bool ChildProcess::wait_for(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!poll()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Signals the child's whole process group, so that helpers it started there are reached too. If
// the group is gone or may not be signalled, the child alone is tried; a child that no longer
// exists is not an error.
void ChildProcess::signal_group(int signal_number) {
  const pid_t group = getpgid(pid_);
  if (group >= 0 && killpg(group, signal_number) == 0) return;
  if (errno != ESRCH && errno != EPERM) throw OSError(os_error_text(errno, "killpg"));
  if (kill(pid_, signal_number) != 0 && errno != ESRCH) throw OSError(os_error_text(errno, "kill"));
}

// Asks with SIGTERM, then forces with SIGKILL, waiting one grace period after each. With periods
// of 5 and 2 seconds it throws after about 7, and the exception reports the 2.
void ChildProcess::stop(const StopTimings& timings) {
  if (poll()) return;
  signal_group(SIGTERM);
  if (wait_for(timings.term_grace_sec)) return;
  signal_group(SIGKILL);
  if (wait_for(timings.kill_grace_sec)) return;
  throw ChildStopTimeout(command_, timings.kill_grace_sec);
}

// The caller must keep its shared_ptr until exit, since the hook skips expired entries. Those are
// also dropped here, which keeps the list from growing with each restart.
void stop_at_exit(const std::weak_ptr<ChildProcess>& child) {
  auto& registry = exit_registry();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.children, [](const auto& weak) { return weak.expired(); });
  registry.children.push_back(child);
}

// Does not throw when the program cannot be started: started stays false. After a timeout, output
// and return code are left unset, even if something had been read.
ProbeRun run_probe(const std::vector<std::string>& argv, double timeout_sec) {
  ProbeRun run;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return run;
  }
  pid_t pid = -1;
  try {
    FileActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(actions.get(), err_pipe[1], 2);
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    pid = spawn(argv, actions, false);
  } catch (const std::exception&) {
    pid = -1;
  }
  // The parent's write ends must be closed, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return run;
  }
  run.started = true;

  std::string out;
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  // Both pipes are served together, because a program blocked on a full error pipe would never
  // finish its output. The loop ends when both are closed, which a helper that inherited them can
  // delay up to the deadline.
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the closed pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& entry : fds) {
    if (entry.fd >= 0) close(entry.fd);
  }
  int status = 0;
  if (run.timed_out) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return run;
  }
  // Output is complete; the program itself may still be finishing.
  while (true) {
    const pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) break;
    if (result < 0 && errno != EINTR) return run;
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.return_code = decode_status(status);
  // Standard output comes first and error output after it, whatever order they were written in.
  run.output = out + err;
  return run;
}

std::optional<std::string> which(const std::string& name) {
  auto executable_file = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  // A name containing a slash is taken as a path and not searched for.
  if (name.find('/') != std::string::npos) {
    if (executable_file(name)) return name;
    return std::nullopt;
  }
  const char* path_variable = std::getenv("PATH");
  const std::string path = path_variable ? path_variable : "/bin:/usr/bin";
  std::size_t start = 0;
  // The comparison includes the end of the text so that a trailing colon counts: "/bin:" yields
  // "/bin" and then an empty entry, which means the current directory.
  while (start <= path.size()) {
    const auto end = path.find(':', start);
    std::string directory = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (directory.empty()) directory = ".";
    const std::string candidate = directory + "/" + name;
    if (executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Binds to port 0 on loopback, which makes the system pick an unused port, and reads the choice
// back. The socket is closed before returning, so the port is not reserved for the caller.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw OSError(os_error_text(errno, "socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    close(fd);
    throw OSError(os_error_text(error, "bind"));
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tolvane::mmc
