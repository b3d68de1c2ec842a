/*
 * Starts the server in the foreground or in the background. start_server lays the options over the
 * loaded configuration and, under the start lock, asks get_status whether a server is running.
 * start_foreground runs with that lock released and lasts as long as the server, passing signals
 * on to it. start_daemon works under the lock: it launches the child, writes the PID file, then
 * polls the health endpoint until the models are loaded, the child dies or the time is up. The
 * configuration record comes last because it stores the PID found in the PID file.
 */
#include "manager/start.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/errors.hpp"
#include "manager/output.hpp"
#include "manager/port_discovery.hpp"
#include "manager/probes.hpp"
#include "manager/process_control.hpp"
#include "manager/server_files.hpp"
#include "manager/settings.hpp"
#include "manager/spawn.hpp"
#include "manager/status.hpp"
#include "server/config/server_config.hpp"

namespace tolvane::manager {

namespace fs = std::filesystem;

namespace {

// The pause before the child is first looked at, the wait for its models and the pause between probes.
constexpr double kSettleSec = 2.0;
constexpr double kReadyTimeoutSec = 120.0;
constexpr double kProbePauseSec = 2.0;
const std::string kRule(60, '=');

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void pause_for(double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Sleeps in steps of at most 0.1 s so that checkpoint() gets its turn throughout the pause, not
  // just at its end.
  while (std::chrono::steady_clock::now() < until) {
    checkpoint();
    std::this_thread::sleep_for(std::min(std::chrono::duration<double>(0.1),
                                         std::chrono::duration<double>(until - std::chrono::steady_clock::now())));
  }
  checkpoint();
}

bool program_missing(const fs::path& program) {
  // A file that exists but may not be executed is reported as missing too.
  if (::access(program.c_str(), X_OK) == 0) return false;
  say("Error: Server program not found: " + program.string());
  return true;
}

bool set_in(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && truthy(*found);
}

bool connects(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(reachable_host(host).c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  // Tries the resolved addresses in turn until one accepts. The sockets do not block, so an
  // address that stays silent costs at most the 1 s poll below.
  for (addrinfo* entry = found; entry && !connected; entry = entry->ai_next) {
    const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd waiting{fd, POLLOUT, 0};
      if (::poll(&waiting, 1, 1000) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        // A writable socket only shows that the attempt has ended; SO_ERROR tells whether it
        // succeeded (0) or failed, for instance because it was refused.
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return connected;
}

// Shared with the signal handler, hence atomic; 0 means that there is no child to pass a signal
// to.
std::atomic<pid_t> foreground_child{0};

void forward_to_child(int signal_number) {
  const pid_t child = foreground_child.load();
  // The test matters because kill with PID 0 would signal our whole process group.
  if (child > 0) ::kill(child, signal_number);
}

bool is_secret_key(std::string key) {
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matches anywhere in the key and in either case, so "API_Token" and "db_password_file" both
  // count.
  return key.find("secret") != std::string::npos || key.find("token") != std::string::npos ||
         key.find("password") != std::string::npos || key.find("api_key") != std::string::npos;
}

// A secret is masked whatever its type (a number is as secret as a text); only a value that holds
// nothing (null, "", an empty list or mapping) is left as it is.
bool holds_something(const Json& item) {
  if (item.is_null()) return false;
  if (item.is_string()) return !item.get<std::string>().empty();
  if (item.is_object() || item.is_array()) return !item.empty();
  return true;
}

// Works in place and at every depth. A filled list or mapping under a secret key is replaced as a
// whole: {"token": {"a": 1}} becomes {"token": "***"}.
void mask_secrets(Json& value) {
  if (value.is_array()) {
    for (auto& item : value) mask_secrets(item);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, item] : value.items()) {
    if (is_secret_key(key) && holds_something(item))
      item = "***";
    else
      mask_secrets(item);
  }
}

}  // namespace

std::string config_text_without_secrets(const Json& config) {
  // Masking changes its argument, so it works on a copy and the caller's configuration keeps its
  // values.
  Json copy = config;
  mask_secrets(copy);
  return json_dumps(copy);
}

// The connection attempt finds a listener whose PID cannot be determined.
bool port_in_use(const std::string& host, int port) { return find_pid_on_port(port).has_value() || connects(host, port); }

bool port_owned_by(int port, long child_pid, bool unknown_owner_counts, const std::string& host) {
  const auto owner = find_pid_on_port(port, reachable_host(host));
  if (!owner) return unknown_owner_counts;
  // A server launched in a new session has a session ID equal to its PID, so processes it starts
  // there are recognised as well: for child 500, an owner 507 in session 500 counts.
  return *owner == child_pid || ::getsid(static_cast<pid_t>(*owner)) == child_pid;
}

bool start_server(const StartOptions& options) {
  std::optional<fs::path> path;
  if (options.config_path && !options.config_path->empty()) path = fs::path(*options.config_path);
  Json config = server_config::load_config(path);
  // Gives the options below a mapping to go into when the section is missing or of another type.
  // An empty host, port 0 and threads 0 count as not given.
  if (!config.contains("server") || !config["server"].is_object()) config["server"] = Json::object();
  if (options.host && !options.host->empty()) config["server"]["host"] = *options.host;
  if (options.port && *options.port != 0) config["server"]["port"] = *options.port;
  if (options.threads && *options.threads != 0) config["server"]["threads"] = *options.threads;
  const ServerAddress address = address_of(config);

  // Taken before the status check; otherwise two starts at the same time could both find no server
  // and both go on.
  StartLock lock;
  const ServerStatus status = get_status();
  if (status.running) {
    say("Server already running (PID: " + std::to_string(status.pid.value_or(0)) + ")");
    say("URL: " + base_url(address.host, address.port));
    return false;
  }
  if (options.daemon) return start_daemon(address.host, address.port, options.config_path);
  // A foreground server runs until it is stopped, and holding the lock that long would block every
  // other start.
  lock.release();
  std::optional<int> threads;
  // Only a count asked for in the options is handed on, since start_foreground lets it replace
  // ANPR_THREADS; a count from the configuration leaves that variable alone.
  if (options.threads && *options.threads != 0) threads = options.threads;
  return start_foreground(address.host, address.port, config, options.config_path, threads);
}

bool start_foreground(const std::string& host, int port, const Json& config,
                      const std::optional<std::string>& config_path, const std::optional<int>& threads) {
  const fs::path program = server_program();
  if (program_missing(program)) return false;
  const std::string url = base_url(host, port);
  Json thread_count = "?";
  if (config.contains("server") && config["server"].contains("threads")) thread_count = config["server"]["threads"];
  say(kRule);
  say("  Tolvane ANPR Server");
  say(kRule);
  say("  Dashboard: " + url);
  say("  API Docs:  " + url + "/docs");
  say("  Threads:   " + (thread_count.is_string() ? thread_count.get<std::string>() : py_str(thread_count)));
  say(kRule);
  say("  Press Ctrl+C to stop\n");

  ::setenv("_ANPR_SERVER_CONFIG", config_text_without_secrets(config).c_str(), 1);
  ::setenv("TOLVANE_ANPR_STARTED_BY", "sdk-cli", 0);
  // Has to follow the two setenv calls, because launcher_env copies the environment as it stands
  // at this point.
  std::vector<std::string> environment = launcher_env();
  if (threads) {
    // the pool size asked for here wins over one in this process's environment
    std::erase_if(environment, [](const std::string& entry) { return entry.rfind("ANPR_THREADS=", 0) == 0; });
    environment.push_back("ANPR_THREADS=" + std::to_string(*threads));
  }
  const std::vector<std::string> command = launcher_command(host, port, config_path);

  // An interrupt or termination request sent to this process is passed on to the server, and this
  // process waits for it to finish its stop. Ctrl+C in the terminal reaches the server directly as
  // well; the server takes the two deliveries as one request.
  struct sigaction forward {}, old_interrupt {}, old_terminate {};
  forward.sa_handler = forward_to_child;
  sigemptyset(&forward.sa_mask);
  SpawnRequest request;
  request.argv = command;
  request.environment = &environment;
  // Descriptors 0, 1 and 2 are left alone, so the server shares this process's input and output.
  request.files = [](posix_spawn_file_actions_t* actions) { posix_spawn_file_actions_addclosefrom_np(actions, 3); };
  ::sigaction(SIGINT, &forward, &old_interrupt);
  ::sigaction(SIGTERM, &forward, &old_terminate);
  const pid_t pid = spawn_process(request);
  int wait_status = 0;
  if (pid > 0) {
    foreground_child = pid;
    // The handler is installed without SA_RESTART, so a forwarded signal interrupts waitpid with
    // EINTR; the loop goes on waiting until the child has really ended.
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // Once the child is reaped its PID may be given to another process, which a late signal must
    // not reach.
    foreground_child = 0;
  }
  ::sigaction(SIGINT, &old_interrupt, nullptr);
  ::sigaction(SIGTERM, &old_terminate, nullptr);
  if (pid < 0)
    throw OSError("[Errno " + std::to_string(-pid) + "] " + std::strerror(-pid) + ": '" + command.front() + "'");
  // A server that could not run (a port it could not bind, a failed start) ends with a non-zero status;
  // one stopped by Ctrl+C or a termination request has done its job.
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status) == 0;
  return WIFSIGNALED(wait_status) && (WTERMSIG(wait_status) == SIGINT || WTERMSIG(wait_status) == SIGTERM);
}

// Launches without the start lock, a port check or a PID file; those are left to the caller. A
// child that ends within the 2 s pause gives no PID.
std::optional<long> start_daemon_raw(const std::string& host, int port, const std::optional<std::string>& config_path) {
  const long pid = launch_server_child(launcher_command(host, port, config_path));
  pause_for(kSettleSec);
  if (is_process_alive(pid)) return pid;
  return std::nullopt;
}

bool start_daemon(const std::string& host, int port, const std::optional<std::string>& config_path) {
  std::optional<StartLock> lock;
  // start_server already holds the lock when it calls this. A second StartLock in the same process
  // would conflict with the first and fail after its 300 s wait.
  if (!StartLock::held_here()) lock.emplace();
  const fs::path program = server_program();
  if (program_missing(program)) return false;
  const std::vector<std::string> command = launcher_command(host, port, config_path);
  const std::string log = server_log_path().string();
  // Checked before the launch, while a listener found here cannot yet be the new server.
  if (port_in_use(host, port)) {
    const auto owner = find_pid_on_port(port);
    say("Error: Port " + std::to_string(port) + " is already in use" +
        (owner ? " (PID " + std::to_string(*owner) + ")" : std::string()) + ".");
    return false;
  }

  const long pid = launch_server_child(command);
  try {
    write_pid_file(pid);
  } catch (...) {
    // A server nobody could find again would hold the port: it goes with the failed start.
    kill_pid(pid);
    throw;
  }
  pause_for(kSettleSec);
  // This also reaps a child that ended during the pause. The PID file is then removed so that it
  // does not name a process that is gone.
  if (!is_process_alive(pid)) {
    remove_pid_file();
    say("Error: Server failed to start. Check logs:");
    say("  " + log);
    return false;
  }
  say("Starting server (PID: " + std::to_string(pid) + ")...");
  say_part("  Loading models");

  const std::string url = base_url(host, port);
  const double deadline = wall_seconds() + kReadyTimeoutSec;
  for (;;) {
    // Running out of time is not a failure: the child was alive at the last look, so its PID file
    // stays, the configuration is recorded and the start counts as successful.
    if (wall_seconds() >= deadline) {
      say("\n  Timeout waiting for models (server may still be loading).");
      say("  Check: tl-anpr server status");
      say("  Logs:  " + log);
      record_started_config(config_path);
      return true;
    }
    if (!is_process_alive(pid)) {
      say("\nError: Server process died during startup. Check logs:");
      say("  " + log);
      remove_pid_file();
      return false;
    }
    const Json reply = fetch_json(url + "/api/health", 3.0);
    // A failed probe gives null and simply leads to another round. When the port's owner cannot be
    // determined, the true passed to port_owned_by lets the server_id in the reply decide.
    if (reply.is_object() && set_in(reply, "models_loaded") && reply.value("server_id", Json()) == kServerIdentity &&
        port_owned_by(port, pid, true, host)) {
      const auto owner = find_pid_on_port(port, reachable_host(host));
      // The port may be held by another process of the child's session; the PID file then names
      // that one, for example 507 instead of the launched 500.
      if (owner && *owner != pid) write_pid_file(*owner);
      // When mmc_available is present it decides even if it is false; mmc_enabled counts only in
      // its absence.
      const bool mmc = reply.contains("mmc_available") ? truthy(reply["mmc_available"]) : set_in(reply, "mmc_enabled");
      say(std::string(" done!") + (mmc ? " \u00b7 MMC On" : ""));
      say("  Dashboard: " + url);
      say("  API Docs:  " + url + "/docs");
      say("  Logs:      " + log);
      // Must follow the possible rewrite of the PID file: a record made with 500 would not match a
      // file that now says 507, and the configuration path would be ignored.
      record_started_config(config_path);
      return true;
    }
    say_part(".");
    pause_for(kProbePauseSec);
  }
}

}  // namespace tolvane::manager
