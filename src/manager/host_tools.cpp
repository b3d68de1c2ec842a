/*
 * Runs a host program directly, without a shell, and gathers what it writes to its two output
 * streams until a deadline passes. A run spawns the child, drains both pipes, then reaps it, and
 * one time limit spans the reading and the waiting. The process also shares one current runner,
 * guarded by a mutex, which can be swapped for another.
 */
#include "manager/host_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "manager/spawn.hpp"

namespace tolvane::manager {

namespace {

class SystemHostTools : public HostTools {
 public:
  explicit SystemHostTools(double timeout_sec) : timeout_sec_(timeout_sec) {}

  ToolRun run(const std::vector<std::string>& argv) override {
    ToolRun result;
    if (argv.empty()) return result;
    int out_fds[2];
    int err_fds[2];
    // Close-on-exec keeps these descriptors out of the child; the dup2 copies at 1 and 2 lack the
    // flag and stay open.
    if (::pipe2(out_fds, O_CLOEXEC) != 0) return result;
    if (::pipe2(err_fds, O_CLOEXEC) != 0) {
      ::close(out_fds[0]);
      ::close(out_fds[1]);
      return result;
    }
    SpawnRequest request;
    request.argv = argv;
    request.search_path = true;
    request.files = [&](posix_spawn_file_actions_t* actions) {
      posix_spawn_file_actions_adddup2(actions, out_fds[1], 1);
      posix_spawn_file_actions_adddup2(actions, err_fds[1], 2);
      posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    };
    // The write ends are closed here right after the spawn: while the parent held one, reading
    // would never meet end of file.
    const pid_t pid = spawn_process(request);
    ::close(out_fds[1]);
    ::close(err_fds[1]);
    if (pid < 0) {
      ::close(out_fds[0]);
      ::close(err_fds[0]);
      return result;
    }
    result.started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec_);
    // Both pipes are polled together, since a child blocked on one full pipe would never finish
    // the other.
    pollfd streams[2] = {{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.error_output};
    char buffer[8192];
    int open_streams = 2;
    while (open_streams > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      // The one-hour cap keeps the count within an int; an early wake-up just goes round and
      // computes the time left again.
      const int ready = ::poll(streams, 2, static_cast<int>(std::min<long long>(left.count(), 1000 * 3600)));
      if (ready <= 0) continue;
      for (int index = 0; index < 2; ++index) {
        // A hang-up also sets revents, so the read below gets to see end of file.
        if (streams[index].fd < 0 || streams[index].revents == 0) continue;
        const ssize_t got = ::read(streams[index].fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          ::close(streams[index].fd);
          // poll() skips negative descriptors, and the closing loop after the reads does too.
          streams[index].fd = -1;
          --open_streams;
          continue;
        }
        sinks[index]->append(buffer, static_cast<std::size_t>(got));
      }
    }
    for (auto& stream : streams)
      if (stream.fd >= 0) ::close(stream.fd);
    int status = 0;
    // A tool that closed its output may still linger: it gets the rest of the time limit, no more.
    while (!result.timed_out) {
      const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
      if (reaped == pid || (reaped < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        break;
      }
      ::usleep(5000);
    }
    if (result.timed_out) {
      ::kill(pid, SIGKILL);
      // SIGKILL alone leaves a zombie, so the child is still waited for.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Partial output is dropped, so a caller can't parse half a listing.
    if (result.timed_out) {
      result.exit_status = -1;
      result.output.clear();
      result.error_output.clear();
    } else if (WIFEXITED(status)) {
      result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // Death by signal becomes a negative status: SIGTERM (15) gives -15.
      result.exit_status = -WTERMSIG(status);
    }
    return result;
  }

  std::string os_kind() override {
    utsname name{};
    if (::uname(&name) != 0) return "Linux";
    return name.sysname;
  }

 private:
  double timeout_sec_;
};

std::mutex tools_mutex;
// Built on first use; callers hold tools_mutex while they use the reference.
std::shared_ptr<HostTools>& current_tools() {
  static std::shared_ptr<HostTools> tools = system_host_tools();
  return tools;
}

}  // namespace

std::shared_ptr<HostTools> system_host_tools(double timeout_sec) {
  return std::make_shared<SystemHostTools>(timeout_sec);
}

// The caller gets its own shared pointer, so a runner swapped out meanwhile lives until its run
// ends.
std::shared_ptr<HostTools> host_tools() {
  std::lock_guard lock(tools_mutex);
  return current_tools();
}

void set_host_tools(std::shared_ptr<HostTools> tools) {
  std::lock_guard lock(tools_mutex);
  current_tools() = std::move(tools);
}

}  // namespace tolvane::manager
