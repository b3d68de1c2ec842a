/*
 * Runs a Python interpreter as a child process and collects its output, exit status or failure to
 * start. pip_run builds an installer command and hands it to run_python, which resolves the
 * interpreter, forks, and lets drain gather both streams before it reaps the child. A third pipe
 * tells a failed exec apart from a program that ran and returned an error.
 */
#include "cli/python_env.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/console.hpp"
#include "common/errors.hpp"
#include "common/pyform.hpp"
#include "mmc/child_process.hpp"

extern char** environ;

namespace tolvane::cli {

namespace {

std::string errno_text(int error, const std::string& name) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + name + "'";
}

// Owns both ends of a pipe; -1 marks a closed end, so the destructor skips it. Close-on-exec keeps
// these descriptors out of the started program; the copies dup2 makes do not carry that flag.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) throw OSError(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno));
  }
  ~Pipe() {
    for (int& end : fd)
      if (end >= 0) ::close(end);
  }
  void close_end(int index) {
    if (fd[index] >= 0) ::close(fd[index]);
    fd[index] = -1;
  }
};

// Reads both pipes until they close, so neither child stream can fill up and stall the other.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll ignores a negative descriptor, so a finished stream keeps its slot while the other
        // is still read.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

std::string python_executable() {
  const char* configured = std::getenv("TOLVANE_PYTHON");
  // An empty TOLVANE_PYTHON counts as unset.
  std::string name = configured && *configured ? configured : "python3";
  auto found = mmc::which(name);
  if (!found) throw OSError(errno_text(ENOENT, name) + " (set TOLVANE_PYTHON to the Python interpreter to use)");
  return *found;
}

ChildResult run_python(const std::vector<std::string>& args) {
  std::vector<std::string> argv{python_executable()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  // execve needs a null terminator; the pointers refer into argv, which must stay unchanged from
  // here on.
  pointers.push_back(nullptr);

  Pipe out, err, exec_error;
  pid_t pid = ::fork();
  if (pid < 0) throw OSError(errno_text(errno, argv[0]));
  if (pid == 0) {
    ::dup2(out.fd[1], STDOUT_FILENO);
    ::dup2(err.fd[1], STDERR_FILENO);
    ::execve(pointers[0], pointers.data(), environ);
    // Reached only when execve failed. On success the write end closes by itself and the parent
    // reads zero bytes.
    int error = errno;
    [[maybe_unused]] auto written = ::write(exec_error.fd[1], &error, sizeof error);
    ::_exit(127);
  }
  // The parent must drop its write ends, or drain and the read below would wait for an end-of-file
  // that never comes.
  out.close_end(1);
  err.close_end(1);
  exec_error.close_end(1);

  ChildResult result;
  drain(out.fd[0], err.fd[0], result.out, result.err);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_error.fd[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  // Thrown only after waitpid, so a child that could not start is still reaped.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) throw OSError(errno_text(exec_errno, argv[0]));
  // Exit code 3 gives 3; death by SIGKILL gives -9.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -WTERMSIG(wait_status);
  // Ctrl+C reaches the child too; the command stops once the child has ended.
  check_interrupted();
  return result;
}

bool pip_run(const std::vector<std::string>& args) {
  std::string shown = python_executable() + " -m pip";
  for (const auto& arg : args) shown += " " + arg;
  print_line("  → " + shown);
  std::vector<std::string> child_args{"-m", "pip"};
  child_args.insert(child_args.end(), args.begin(), args.end());
  ChildResult result = run_python(child_args);
  if (result.status != 0) {
    std::string error = py_strip(result.err);
    // Standard output serves as the message when standard error is blank.
    if (error.empty()) error = py_strip(result.out);
    print_line("  ✗ Failed: " + error);
    return false;
  }
  return true;
}

std::string first_code_points(const std::string& text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) next_code_point(text, pos);
  return text.substr(0, pos);
}

std::string last_line(const std::string& text) {
  // Stripping first keeps a trailing newline from producing an empty last line: "a\nb\n" gives
  // "b".
  std::string stripped = py_strip(text);
  auto newline = stripped.find_last_of('\n');
  return newline == std::string::npos ? stripped : stripped.substr(newline + 1);
}

}  // namespace tolvane::cli
