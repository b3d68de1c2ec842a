/*
 * Checks and ends processes by PID, with signals on POSIX hosts and with tasklist and taskkill,
 * run through host_tools(), on Windows. The two kill functions first ask refused_kill_target, then
 * send their request, poll is_process_alive through wait_until_gone and turn to force for what is
 * left; kill_pid on Windows goes straight to force. Kill signals pass through the replaceable
 * signal_sender, while the existence tests with signal 0 call ::kill directly.
 */
#include "manager/process_control.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "manager/host_tools.hpp"

namespace tolvane::manager {

namespace {

SignalSender signal_sender = ::kill;

bool on_windows() { return host_tools()->os_kind() == "Windows"; }

void pause_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The fields of /proc/<pid>/stat after the command name: the state letter first ('Z' for a zombie),
// then the parent's PID; empty when it cannot be read.
std::string proc_stat_fields(long pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!file || !std::getline(file, text)) return {};
  // The command name may itself hold spaces and ')', so the last ')' ends it: "42 (a) b) S 7"
  // gives "S 7".
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return {};
  return text.substr(close + 2);
}

char proc_state(long pid) {
  const std::string fields = proc_stat_fields(pid);
  return fields.empty() ? 0 : fields[0];
}

// Whether `pid` is the parent of this process, or its parent's parent, and so on up to init.
bool is_ancestor(long pid) {
  long at = ::getppid();
  for (int depth = 0; at > 1 && depth < 4096; ++depth) {
    if (at == pid) return true;
    std::istringstream fields(proc_stat_fields(at));
    char state = 0;
    long parent = 0;
    if (!(fields >> state >> parent)) return false;
    at = parent;
  }
  return false;
}

bool windows_alive(long pid) {
  const ToolRun run = host_tools()->run(tasklist_command(pid));
  return run.output.find(std::to_string(pid)) != std::string::npos;
}

// Signals a process; false when it is gone or may not be signalled (the kill ends quietly then).
bool send(long pid, int signal_number, bool whole_group = false) {
  if (pid <= 1) return false;
  // A negative PID addresses a whole group, which fits only when pid leads it; our own group is
  // left out because the signal would reach this process too. A failed group signal falls through
  // to the single process.
  if (whole_group && ::getpgid(static_cast<pid_t>(pid)) == pid && pid != ::getpgrp()) {
    if (signal_sender(-static_cast<pid_t>(pid), signal_number) == 0) return true;
  }
  return signal_sender(static_cast<pid_t>(pid), signal_number) == 0;
}

bool wait_until_gone(long pid, int checks, double pause) {
  // Looks before it pauses, so a process already gone costs no wait; 10 checks at 0.3 s give about
  // 3 s of grace.
  for (int check = 0; check < checks; ++check) {
    if (!is_process_alive(pid)) return true;
    pause_for(pause);
  }
  return false;
}

}  // namespace

void set_signal_sender(SignalSender sender) { signal_sender = sender ? sender : ::kill; }

std::vector<std::string> tasklist_command(long pid) {
  return {"tasklist", "/FI", "PID eq " + std::to_string(pid)};
}

std::vector<std::string> taskkill_command(long pid, bool forced) {
  if (forced) return {"taskkill", "/F", "/PID", std::to_string(pid)};
  return {"taskkill", "/PID", std::to_string(pid)};
}

bool is_process_alive(long pid) {
  if (on_windows()) return windows_alive(pid);
  if (pid <= 0) return false;
  int status = 0;
  // Reaps an ended child of ours, which would otherwise stay a zombie; its exit status is consumed
  // here. For a process that is not our child waitpid fails, and the tests below decide.
  const pid_t reaped = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  if (reaped == pid) return false;
  // EPERM: the process exists, it just belongs to someone this user may not signal
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // An unreadable stat gives 0, which is not 'Z', so the process counts as alive.
  return proc_state(pid) != 'Z';
}

bool may_signal(long pid) {
  if (on_windows() || pid <= 0) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != EPERM;
}

void kill_pid_with_signal(long pid, bool force) {
  if (!refused_kill_target(pid).empty()) return;
  if (on_windows()) {
    auto tools = host_tools();
    if (force) {
      tools->run(taskkill_command(pid, true));
      return;
    }
    tools->run(taskkill_command(pid, false));
    if (wait_until_gone(pid, 10, 0.5)) return;
    tools->run(taskkill_command(pid, true));
    return;
  }
  if (!send(pid, force ? SIGKILL : SIGTERM)) return;
  if (wait_until_gone(pid, 10, 0.5)) return;
  // A forced call has already sent SIGKILL above, so there is nothing stronger left to send.
  if (!force) send(pid, SIGKILL);
}

void kill_pid(std::optional<long> pid) {
  if (!pid || !refused_kill_target(*pid).empty()) return;
  if (on_windows()) {
    host_tools()->run(taskkill_command(*pid, true));
    return;
  }
  if (!send(*pid, SIGTERM, true)) return;
  if (wait_until_gone(*pid, 10, 0.3)) return;
  send(*pid, SIGKILL, true);
}

std::string refused_kill_target(long pid) {
  if (pid <= 1) return "PID " + std::to_string(pid) + " addresses more than one process";
  if (pid == ::getpid()) return "PID " + std::to_string(pid) + " is this command itself";
  if (pid == ::getpgrp() || is_ancestor(pid))
    return "PID " + std::to_string(pid) + " is a process that this command runs under";
  return {};
}

std::optional<unsigned> process_owner(long pid) {
  struct stat info {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return std::nullopt;
  return info.st_uid;
}

}  // namespace tolvane::manager
