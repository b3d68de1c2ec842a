#include "manager/stop.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>

#include "manager/discovery.hpp"
#include "manager/output.hpp"
#include "manager/port_discovery.hpp"
#include "manager/probes.hpp"
#include "manager/process_control.hpp"
#include "manager/server_files.hpp"
#include "manager/settings.hpp"
#include "manager/start.hpp"
#include "manager/status.hpp"

namespace tolvane::manager {

namespace {

std::string text(long long value) { return std::to_string(value); }

// Another user's process exists but cannot be signalled by this one: said here, and a failure.
bool unsignallable(long pid) {
  if (may_signal(pid)) return false;
  say("Could not stop PID " + text(pid) + ": it belongs to another user and cannot be signalled.");
  return true;
}

// Ends the process and says whether it is gone; a survivor is reported here and counts as a failure.
bool kill_and_confirm(long pid, bool force) {
  if (unsignallable(pid)) return false;
  kill_pid_with_signal(pid, force);
  // The last SIGKILL is not waited for by the kill itself; it takes effect within moments.
  for (int check = 0; check < 20; ++check) {
    if (!is_process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!is_process_alive(pid)) return true;
  say("Could not stop PID " + text(pid) + ": it is still running.");
  return false;
}

void remove_pid_file_if(long pid) {
  const auto ours = read_our_pid();
  if (ours && *ours == pid) remove_pid_file();
}

bool refused(long pid) {
  const std::string reason = refused_kill_target(pid);
  if (reason.empty()) return false;
  say("Refusing to stop PID " + text(pid) + ": " + reason + ".");
  return true;
}

bool several_servers_road(const std::vector<ServerRecord>& servers, bool force) {
  print_server_table(servers);
  say();
  const ServerRecord* current = nullptr;
  for (const auto& server : servers)
    if (server.ours) {
      current = &server;
      break;
    }
  if (!current) {
    say("None marked as current config. Use --port, --pid, or --all.");
    return false;
  }
  say("Stopping current config server (PID " + text(current->pid) + ", port " + text(current->port) + ")...");
  if (refused(current->pid) || !kill_and_confirm(current->pid, force)) return false;
  remove_pid_file();
  say("Server stopped (PID: " + text(current->pid) + ")");
  say("\nTip: use --all to stop all, or --port/--pid to target a specific one.");
  return true;
}

}  // namespace

bool stop_server(const StopOptions& options) {
  // A start under way in another process is let finish first: until its server listens, its PID file
  // would look stale and be cleared, leaving a server that no stop finds. (Nothing is created when no
  // start runs: a stop needs no writable configuration folder.)
  std::optional<StartLock> start_finished;
  if (!StartLock::no_other_start_running()) start_finished.emplace();
  if (options.stop_all) return stop_all_servers(options.force);
  if (options.target_port && *options.target_port != 0) return stop_by_port(*options.target_port, options.force);
  if (options.target_pid && *options.target_pid != 0) return stop_by_pid(*options.target_pid, options.force);

  const auto servers = find_all_servers();
  if (servers.size() >= 2) return several_servers_road(servers, options.force);

  // The PID file's server, when it is alive and answers as ours.
  if (pid_file_exists()) {
    const auto pid = read_pid_file();
    if (pid && *pid != 0 && is_process_alive(*pid)) {
      const auto listener = listener_of_pid(*pid);
      if (listener && is_anpr_server(listener->port, reachable_address(*listener))) {
        if (refused(*pid) || !kill_and_confirm(*pid, options.force)) return false;
        remove_pid_file();
        say("Server stopped (PID: " + text(*pid) + ", port " + text(listener->port) + ")");
        return true;
      }
      say("Stale pid-file (PID " + text(*pid) + " is not an ANPR server) \u2014 clearing it.");
    }
    remove_pid_file();
  }

  // The configured port.
  const ServerAddress configured = configured_address();
  const int port = configured.port;
  const auto listener = listener_on_port(port, configured.host);
  if (!listener) {
    say("Server is not running");
    return false;
  }
  const long pid = listener->pid;
  if (!is_anpr_server(port, reachable_address(*listener))) {
    say("Port " + text(port) + " is in use by another application (PID " + text(pid) + ").");
    say("Refusing to kill a non-ANPR process.");
    say("(If you're sure, use: tl-anpr server stop --pid " + text(pid) + " --force)");
    return false;
  }
  if (refused(pid) || !kill_and_confirm(pid, options.force)) return false;
  say("Server stopped (PID: " + text(pid) + ", found on port " + text(port) + ")");
  return true;
}

bool stop_by_port(long long port, bool force) {
  const auto listener = port > 0 && port <= 65535 ? listener_on_port(static_cast<int>(port)) : std::nullopt;
  if (!listener) {
    say("No server found on port " + text(port) + ".");
    return false;
  }
  // the process is identified at the address it listens on, which a probe there reaches
  const long pid = listener->pid;
  if (!is_anpr_server(static_cast<int>(port), reachable_address(*listener))) {
    say("No ANPR server found on port " + text(port) + ".");
    say("(Port " + text(port) + " is in use by another application \u2014 refusing to kill PID " + text(pid) + ")");
    return false;
  }
  if (refused(pid) || !kill_and_confirm(pid, force)) return false;
  remove_pid_file_if(pid);
  say("Server stopped (PID: " + text(pid) + ", port " + text(port) + ")");
  return true;
}

bool stop_by_pid(long pid, bool force) {
  if (refused(pid)) return false;
  // a number beyond what a PID can be names no process (and is never cut down to one that does)
  if (pid > std::numeric_limits<pid_t>::max() || !is_process_alive(pid)) {
    say("No process found with PID " + text(pid) + ".");
    return false;
  }
  if (unsignallable(pid)) return false;
  const auto listener = listener_of_pid(pid);
  const int port = listener ? listener->port : 0;
  const bool identified = listener && is_anpr_server(listener->port, reachable_address(*listener));
  if (!identified && !force) {
    say("PID " + text(pid) + " is not an ANPR server \u2014 refusing to kill.");
    say("(Use --force to override, but double-check the PID first:");
    say("   ps -p " + text(pid) + " -o pid,user,command )");
    return false;
  }
  if (!identified) say("\u26a0\ufe0f  PID " + text(pid) + " is not a known ANPR server, killing anyway (--force).");
  if (!kill_and_confirm(pid, force)) return false;
  remove_pid_file_if(pid);
  if (port != 0)
    say("Server stopped (PID: " + text(pid) + ", port " + text(port) + ")");
  else
    say("Server stopped (PID: " + text(pid) + ")");
  return true;
}

bool stop_all_servers(bool force) {
  const auto found = find_all_servers();
  if (found.empty()) {
    say("No ANPR servers running.");
    return false;
  }
  // Another user's server is theirs to stop, even for a user who could signal it.
  std::vector<ServerRecord> servers;
  for (const auto& server : found) {
    const auto owner = process_owner(server.pid);
    if (owner && *owner == ::getuid())
      servers.push_back(server);
    else
      say("  Skipped PID " + text(server.pid) + " (port " + text(server.port) + "): not a server of this user");
  }
  if (servers.empty()) {
    say("No ANPR servers of this user running.");
    return false;
  }
  say("Stopping " + text(static_cast<long>(servers.size())) + " server(s)...");
  bool all_gone = true;
  for (const auto& server : servers) {
    if (refused(server.pid) || !kill_and_confirm(server.pid, force)) {
      all_gone = false;
      continue;
    }
    say("  Stopped PID " + text(server.pid) + " (port " + text(server.port) + ")");
  }
  remove_pid_file();
  if (!all_gone) return false;
  say("All " + text(static_cast<long>(servers.size())) + " server(s) stopped.");
  return true;
}

bool restart_server(const std::optional<std::string>& host, const std::optional<int>& port,
                    const std::optional<int>& threads) {
  const auto config_path = recorded_started_config();
  stop_server();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  StartOptions options;
  options.host = host;
  options.port = port;
  options.daemon = true;
  options.threads = threads;
  options.config_path = config_path;
  return start_server(options);
}

}  // namespace tolvane::manager
