// The `tl-anpr server` family: the lifecycle commands drive the process manager in this process; status,
// list, logs and token inspect the servers of this machine. Failures end the tool with status 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/rest_client.hpp"
#include "cli/server_commands.hpp"
#include "cli/server_help.hpp"
#include "common/errors.hpp"
#include "common/pyform.hpp"
#include "common/image_io.hpp"
#include "manager/discovery.hpp"
#include "manager/output.hpp"
#include "manager/probes.hpp"
#include "manager/start.hpp"
#include "manager/status.hpp"
#include "manager/stop.hpp"
#include "manager/upgrade.hpp"
#include "common/utf8.hpp"
#include "server/config/server_config.hpp"

namespace tolvane::cli {

namespace {

// Throws instead of exiting, so that destructors on the way out still run.
[[noreturn]] void fail() { throw CommandExit{1}; }

// A missing field and one of another type both come back empty, so callers have a single "not
// given" case to handle.
std::optional<std::string> text_field(const ArgRecord& args, const char* name) {
  if (!args.contains(name) || !args[name].is_string()) return std::nullopt;
  return args[name].get<std::string>();
}

// A whole number as typed; one beyond 64 bits stands at the end of that range, never wrapped.
std::optional<long long> integer_field(const ArgRecord& args, const char* name) {
  if (!args.contains(name) || !args[name].is_number_integer()) return std::nullopt;
  return saturated_int64(args[name]);
}

// A port or a pool size: a number beyond what an int holds stands at the end of the int range (a port
// there is refused as out of range), never wrapped round to another number.
std::optional<int> int_field(const ArgRecord& args, const char* name) {
  const auto value = integer_field(args, name);
  if (!value) return std::nullopt;
  // 5000000000 becomes 2147483647, where a plain cast would typically wrap it to 705032704.
  return static_cast<int>(std::clamp<long long>(*value, INT_MIN, INT_MAX));
}

bool switch_field(const ArgRecord& args, const char* name) {
  return args.contains(name) && args[name].is_boolean() && args[name].get<bool>();
}

// A --host that is all digits was meant as a port.
bool port_like(const std::optional<std::string>& host) {
  if (!host) return false;
  const std::string stripped = py_strip(*host);
  if (stripped.empty()) return false;
  for (unsigned char c : stripped)
    if (c < '0' || c > '9') return false;
  return true;
}

void succeed_or_fail(bool ok) {
  if (!ok) fail();
}

void server_start(const ArgRecord& args) {
  const auto host = text_field(args, "host");
  // Checked before any option is filled in, so a mistyped command never reaches the manager.
  if (port_like(host)) {
    print_line("\n\u2717 Invalid --host value: " + py_repr(*host));
    print_line("   '" + *host + "' looks like a port number, not a hostname.");
    print_line("   Did you mean: tl-anpr server start --port " + *host + " ?");
    print_line("   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10");
    fail();
  }
  manager::StartOptions options;
  options.host = host;
  options.port = int_field(args, "port");
  options.daemon = switch_field(args, "daemon");
  options.threads = int_field(args, "threads");
  options.config_path = text_field(args, "config");
  succeed_or_fail(manager::start_server(options));
}

// Prints the hint and leaves the ending to the caller, which has to call fail() when this returns
// true. Restart and upgrade use it before they touch a server; start prints a longer hint of its
// own.
bool refuse_port_like(const std::optional<std::string>& host) {
  if (!port_like(host)) return false;
  print_line("\n\u2717 Invalid --host: " + py_repr(*host) + ". Did you mean --port " + *host + "?");
  return true;
}

void server_stop(const ArgRecord& args) {
  manager::StopOptions options;
  options.force = switch_field(args, "force");
  options.target_port = integer_field(args, "target_port");
  // Assigned only when given, so that otherwise the option keeps its default.
  if (auto pid = integer_field(args, "target_pid")) options.target_pid = *pid;
  options.stop_all = switch_field(args, "stop_all");
  succeed_or_fail(manager::stop_server(options));
}

void server_restart(const ArgRecord& args) {
  const auto host = text_field(args, "host");
  if (refuse_port_like(host)) fail();
  succeed_or_fail(manager::restart_server(host, int_field(args, "port"), int_field(args, "threads")));
}

void server_upgrade(const ArgRecord& args) {
  const auto host = text_field(args, "host");
  if (refuse_port_like(host)) fail();
  manager::UpgradeOptions options;
  options.host = host;
  options.port = int_field(args, "port");
  options.pip_args = text_field(args, "pip_args");
  succeed_or_fail(manager::upgrade_server(options));
}

// A stopped server is a valid answer and returns normally. For a running one the PID and URL are
// printed first, so they are on screen even if the health request then fails and ends the command
// with status 1.
void server_status() {
  const manager::ServerStatus status = manager::get_status();
  if (!status.running) {
    print_line("Server is not running");
    print_line("  Installed version: " + manager::get_installed_version());
    print_line("  Start with: tl-anpr server start --daemon");
    return;
  }
  print_line("Server running (PID: " + std::to_string(status.pid.value_or(0)) + ")");
  print_line("  URL: " + status.url);
  try {
    // Five seconds instead of the default thirty, so that a hanging server does not hold up the
    // status display for long.
    const Json info = server_api(status.url + "/api/health?detailed=true", "GET", nullptr, {}, 5.0);
    // The "?" fallback is also the mark by which the version comparison below knows that the
    // server named none.
    const Json running_version = reply_value(info, "version", "?");
    print_line("  Version:  " + py_str(running_version));
    print_line("  Detector: " + py_str(reply_value(info, "detector_version", "?")) + " (" +
               py_str(reply_value(info, "sdk_version", "?")) + ")");
    print_line("  OCR:      " + py_str(reply_value(info, "ocr_version", "?")));
    print_line("  Region:   " + py_str(reply_value(info, "region", "?")));
    print_line("  Threads:  " + py_str(reply_value(info, "threads", "?")));
    print_line("  Requests: " + py_str(reply_value(info, "requests_served", 0)));
    print_line("  Errors:   " + py_str(reply_value(info, "errors", 0)));
    // An uptime that is not a number makes reply_number throw, which lands in the outer handler
    // and ends the command as a health failure.
    print_line("  Uptime:   " + short_uptime(reply_number(reply_value(info, "uptime", 0))));
    const Json health_check = reply_value(info, "health_check", Json::object());
    // An empty or absent health_check leaves out both the health and the memory line; a memory
    // value of 0 leaves out only the latter.
    if (truthy(health_check)) {
      print_line(std::string("  Health:   ") + (truthy(reply_value(health_check, "healthy", false)) ? "OK" : "UNHEALTHY"));
      const Json memory = reply_value(health_check, "memory_mb", 0);
      if (truthy(memory)) print_line("  Memory:   " + py_format_fixed(reply_number(memory), 0) + " MB");
    }
    // mmc_available decides whenever it is present, even if it is false; mmc_enabled is consulted
    // only in its absence. Indexing is fine here because the reply_value calls above have already
    // refused a reply that is not an object.
    const Json flag = info.contains("mmc_available") ? info["mmc_available"] : reply_value(info, "mmc_enabled", false);
    if (!truthy(flag)) {
      print_line("  MMC:      Unavailable");
    } else {
      // Has its own handler so that a failed quota request changes just this line and the version
      // check below still runs.
      try {
        const Json mmc = server_api(status.url + "/api/mmc/status", "GET", nullptr, {}, 5.0);
        print_line("  MMC:      Available (" + py_str(reply_value(mmc, "mmc_calls_today", 0)) + "/" +
                   py_str(reply_value(mmc, "mmc_daily_limit", 0)) + " today, " +
                   py_str(reply_value(mmc, "mmc_remaining", 0)) + " remaining)");
      } catch (const std::exception&) {
        print_line("  MMC:      Available (quota unknown)");
      }
    }
    const std::string installed = manager::get_installed_version();
    // Warns only if both versions are known. The installed version is wrapped in Json so that the
    // comparison also works when the server reports something other than a string.
    if (running_version != Json("?") && installed != "unknown" && running_version != Json(installed)) {
      print_line();
      print_line("  WARNING: Version mismatch!");
      print_line("    Running server:    " + py_str(running_version));
      print_line("    Installed package: " + installed);
      print_line("    Run: tl-anpr server upgrade");
    }
  } catch (const CommandExit&) {
    // An exit already decided on keeps its own status instead of being reported below as a health
    // failure.
    throw;
  } catch (const std::exception& error) {
    print_line("  Could not read the server's health: " + std::string(error.what()));
    fail();
  }
}

// Finding no server is an ordinary result here, not a failure.
void server_list() {
  const auto servers = manager::find_all_servers();
  if (servers.empty()) {
    print_line("\nNo ANPR servers running.");
    return;
  }
  manager::print_server_table(servers);
}

void server_logs(const ArgRecord& args) {
  const auto path = server_config::get_config_dir() / "logs" / "server.log";
  std::error_code missing;
  // With the error_code argument exists does not throw; a path that cannot be examined is treated
  // as a missing log.
  if (!std::filesystem::exists(path, missing)) {
    print_line("No log file found");
    fail();
  }
  // Following hands over to tail and returns when that ends, so the lines option plays no part in
  // it.
  if (switch_field(args, "follow")) {
    follow_log(path.string());
    return;
  }
  // The whole file is read and decoded before splitting, because lines are counted from the end
  // and some of the separators are multi-byte characters.
  const auto lines = python_splitlines(utf8_decode_replace(read_file_bytes(path)));
  const long count = static_cast<long>(lines.size());
  // LLONG_MIN has no positive counterpart, so it is raised by one to let the negation below stay
  // in range.
  const long long wanted = std::max(integer_field(args, "lines").value_or(50), -LLONG_MAX);
  // lines[-N:] as Python slices it: N = 0 keeps everything, a negative N drops the first -N lines.
  long long first = -wanted;
  // With 200 lines, N = 50 gives -50 and then 150, so the last 50 are printed; N = 500 gives -300,
  // which is raised to 0 and prints the whole file.
  if (first < 0) first = std::max(0LL, count + first);
  // Dropping more lines than there are leaves first equal to count, and the loop prints nothing.
  first = std::min<long long>(first, count);
  for (long long index = first; index < count; ++index) print_line(lines[static_cast<std::size_t>(index)]);
}

void server_token(const ArgRecord& args) {
  const bool rotate = switch_field(args, "rotate");
  const std::string token = server_config::ensure_api_token(rotate);
  const Json config = server_config::load_config();
  const Json server = reply_value(config, "server", Json::object());
  std::string host = py_str(reply_value(server, "host", "127.0.0.1"));
  // The wildcard addresses mean "listen on every interface" and are no destination for a browser,
  // so the link uses loopback instead.
  if (host == "0.0.0.0" || host == "::" || host.empty()) host = "127.0.0.1";
  const std::string port = py_str(reply_value(server, "port", 8000));
  print_line("API token: " + token);
  // The token stands after the #, a part of the address that browsers keep to themselves and do
  // not send with the page request.
  print_line("Dashboard sign-in: http://" + manager::host_in_url(host) + ":" + port + "/login#t=" + token);
  print_line("Scripts from other machines send it as:  Authorization: Bearer <token>");
  if (rotate) print_line("New token written. Restart the server to use it: tl-anpr server restart");
}

}  // namespace

// The fallback covers only an absent key; a key that is present with null returns null. A reply
// that is not an object throws, so server_status reports it as an error instead of printing a page
// of defaults.
Json reply_value(const Json& reply, const char* key, const Json& fallback) {
  if (!reply.is_object()) throw TypeError("the reply is not a JSON object");
  const auto found = reply.find(key);
  return found == reply.end() ? fallback : *found;
}

// Text such as "12" is refused, not parsed.
double reply_number(const Json& value) {
  if (!value.is_number()) throw TypeError("must be real number, not " + std::string(py_type_name(value)));
  return value.get<double>();
}

// 45 gives "45s", 300 gives "5m" and 5400 gives "1.5h". The unit is chosen before rounding, so
// 59.7 is shown as "60s".
std::string short_uptime(double seconds) {
  if (seconds < 60) return py_format_fixed(seconds, 0) + "s";
  if (seconds < 3600) return py_format_fixed(seconds / 60, 0) + "m";
  return py_format_fixed(seconds / 3600, 1) + "h";
}

// Separators are not kept, and one at the very end adds no empty line: "a\n" gives one line,
// "a\n\nb" gives "a", "" and "b".
std::vector<std::string> python_splitlines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t pos = 0;
  // True while characters have been read since the last separator; it decides whether a final line
  // without a separator is added.
  bool open = false;
  while (pos < text.size()) {
    // next_code_point moves pos past the character, so its start is kept to cut the line before a
    // separator of any byte length.
    const std::size_t at = pos;
    const char32_t cp = next_code_point(text, pos);
    open = true;
    const bool breaks = cp == U'\n' || cp == U'\r' || cp == U'\v' || cp == U'\f' || cp == 0x1c || cp == 0x1d ||
                        cp == 0x1e || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (!breaks) continue;
    lines.push_back(text.substr(start, at - start));
    // "\r\n" is one break; without this step it would produce an additional empty line.
    if (cp == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
    start = pos;
    open = false;
  }
  if (open) lines.push_back(text.substr(start));
  return lines;
}

// Runs tail as a child process and blocks until it ends. The child either becomes tail or reports
// through the pipe why it could not, so a missing program is told apart from one that ran and
// stopped.
void follow_log(const std::string& path) {
  // Ctrl+C ends tail and returns here quietly; the tool itself ignores it meanwhile.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // A pipe closed on exec tells whether tail could be started: a failed exec writes its errno there.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw OSError("could not start tail");
  ::sigaction(SIGINT, &ignore, &previous);
  // SIGINT is already ignored at this point, which leaves no moment after the fork when Ctrl+C
  // could end the tool. The child inherits that setting and it would survive the exec, so the
  // child restores the default first; otherwise tail itself could not be interrupted.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::close(report[0]);
    ::execlp("tail", "tail", "-f", "--", path.c_str(), static_cast<char*>(nullptr));
    // Saved at once, because the calls that follow may change errno.
    const int failure = errno;
    [[maybe_unused]] const ssize_t written = ::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  int exec_error = 0;
  if (child > 0) {
    ssize_t got;
    // Blocks until the exec succeeds and closes the child's end, which reads as 0 bytes, or until
    // an errno arrives. The parent has to close its own write end first, or the end of the pipe
    // would never be seen. A read broken off by a signal is repeated.
    while ((got = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    // Anything but a complete int means that no failure was reported.
    if (got != static_cast<ssize_t>(sizeof exec_error)) exec_error = 0;
    int status = 0;
    // Waits for tail to finish and also collects the child, so no zombie is left; its exit status
    // is not looked at.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(report[0]);
  ::sigaction(SIGINT, &previous, nullptr);
  // Errors are thrown only now, after the pipe is closed and the previous SIGINT handling is back,
  // so the failure paths leave nothing changed behind them.
  if (child < 0) throw OSError("could not start tail");
  if (exec_error != 0)
    throw OSError("[Errno " + std::to_string(exec_error) + "] " + std::strerror(exec_error) + ": 'tail'");
}

void cmd_server(const ArgRecord& args) {
  // The field has to exist, as at() throws for an absent one; null or an empty text means that no
  // subcommand was typed and brings up the help.
  const Json& sub = args.at("server_command");
  if (sub.is_null() || sub.get<std::string>().empty()) {
    print_line(server_help_text());
    return;
  }
  // Installed before the dispatch, so it is in place for whichever subcommand goes on to call the
  // manager.
  manager::set_interrupt_check(check_interrupted);
  const std::string word = sub.get<std::string>();
  if (word == "start") return server_start(args);
  if (word == "token") return server_token(args);
  if (word == "stop") return server_stop(args);
  if (word == "restart") return server_restart(args);
  if (word == "upgrade") return server_upgrade(args);
  if (word == "status") return server_status();
  if (word == "list") return server_list();
  if (word == "detect") return cmd_server_detect(args);
  if (word == "health") return cmd_server_health(args);
  if (word == "mmc") return cmd_server_mmc(args);
  if (word == "region") return cmd_server_region(args);
  if (word == "logs") return server_logs(args);
}

}  // namespace tolvane::cli
