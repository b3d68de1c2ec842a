/*
 * Writes the tool's output through stdout and turns Ctrl+C into an exception at points the
 * commands choose. The signal handler and check_interrupted() share one atomic flag: the handler
 * sets it, the check clears it and throws.
 */
#include "cli/console.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/errors.hpp"

namespace tolvane::cli {

namespace {

std::atomic<bool> interrupt_requested{false};

void on_interrupt(int) {
  // exchange() returns the old value, so the first signal only sets the flag and the second enters
  // the branch. write() and _exit() are used because stdio is not allowed in a signal handler.
  if (interrupt_requested.exchange(true)) {
    static const char message[] = "\nOperation cancelled.\n";
    [[maybe_unused]] auto written = ::write(STDOUT_FILENO, message, sizeof message - 1);
    ::_exit(1);
  }
}

void write_out(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    // Saved first, since later library calls may change errno.
    int error = errno;
    std::clearerr(stdout);
    throw OSError("[Errno " + std::to_string(error) + "] " + std::strerror(error));
  }
  if (std::fflush(stdout) != 0) {
    int error = errno;
    std::clearerr(stdout);
    throw OSError("[Errno " + std::to_string(error) + "] " + std::strerror(error));
  }
}

}  // namespace

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_out(line);
}

void print_text(std::string_view text) { write_out(text); }

void install_interrupt_handler() {
  // Like Python, leave an ignored SIGINT ignored (a job started in the background without job control).
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

void check_interrupted() {
  // Clearing the flag makes one request raise one exception.
  if (interrupt_requested.exchange(false)) throw KeyboardInterrupt("");
}

}  // namespace tolvane::cli
