/*
 * Upgrades the package through an external installer and, when the configured server is running,
 * replaces that server with one started from the new package. Server state, addresses and the
 * recorded configuration path are read first, because the later steps compare against them and
 * reuse them. A new server must then pass a health check on the next port before the old one is
 * killed and a fresh one is started on the real port. Failures before that kill return false with
 * the old process still running. The start lock is held from the temporary start until the
 * function returns.
 */
#include "manager/upgrade.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "common/pyform.hpp"
#include "manager/host_tools.hpp"
#include "manager/output.hpp"
#include "manager/probes.hpp"
#include "manager/process_control.hpp"
#include "manager/server_files.hpp"
#include "manager/settings.hpp"
#include "manager/start.hpp"
#include "manager/status.hpp"

namespace tolvane::manager {

namespace {

const std::string kRule(60, '=');

// Splits at runs of white space, so blank text gives an empty list. Quotes have no meaning here:
// the text "a b" in quotes still becomes two words.
std::vector<std::string> words(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> result;
  std::string word;
  while (stream >> word) result.push_back(word);
  return result;
}

// The installer has no time limit of its own: a package download takes as long as it takes.
ToolRun run_installer(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = installer_command();
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return system_host_tools(7.0 * 24 * 3600)->run(argv);
}

// Finds which accelerated onnxruntime package is present before the upgrade, so that it can be put
// back afterwards. The plain package, or a list command that fails, gives nullopt, and then no
// restore is attempted.
std::optional<std::string> installed_gpu_variant() {
  const ToolRun run = run_installer({"list", "--format=freeze"});
  if (!run.started || run.exit_status != 0) return std::nullopt;
  std::set<std::string> names;
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Cuts at the first separator: "onnxruntime-gpu==X" and "onnxruntime-gpu @ file" both leave
    // "onnxruntime-gpu". A line without a separator is taken whole.
    std::string name = line.substr(0, line.find_first_of("=@ \r"));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.rfind("onnxruntime", 0) == 0) names.insert(name);
  }
  // Tested after all lines are read, so the order of the listing does not matter; with both
  // variants installed, the gpu one wins.
  if (names.count("onnxruntime-gpu")) return "onnxruntime-gpu";
  if (names.count("onnxruntime-directml")) return "onnxruntime-directml";
  return std::nullopt;
}

std::string shown(const Json& value) { return value.is_string() ? value.get<std::string>() : py_str(value); }

// Splits the stripped text at newlines and drops lines from the front: "a\nb\nc" with a count of 2
// gives "b" and "c". Empty text gives one empty line, not an empty list.
std::vector<std::string> last_lines(const std::string& text, std::size_t count) {
  std::vector<std::string> lines;
  std::string stripped = py_strip(text);
  std::size_t start = 0;
  while (true) {
    const auto end = stripped.find('\n', start);
    lines.push_back(stripped.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

}  // namespace

std::vector<std::string> installer_command() {
  const char* setting = std::getenv("TOLVANE_ANPR_INSTALLER");
  // A setting of white space alone counts as unset. The result is therefore never empty, which the
  // call to front() in upgrade_server relies on.
  if (setting && !words(setting).empty()) return words(setting);
  return {"python3", "-m", "pip"};
}

// Returns true once the package is upgraded and, if a server was running, its replacement has been
// started. A replacement that does not answer in time or reports another version is only mentioned
// in the messages.
bool upgrade_server(const UpgradeOptions& options) {
  const std::string installed = get_installed_version();
  const ServerStatus status = get_status();
  const bool running = status.running;
  const std::optional<long> old_pid = status.pid;
  const ServerAddress configured = configured_address();
  // An empty host or a port of 0 in the options counts as not given, and the configured value is
  // used.
  const std::string host = options.host && !options.host->empty() ? *options.host : configured.host;
  const int port = options.port && *options.port != 0 ? *options.port : configured.port;
  // With the server on port 8000, the trial server gets 8001.
  const int temp_port = port + 1;
  const auto config_path = recorded_started_config();

  say(kRule);
  say("  Tolvane ANPR Server \u2014 Seamless Upgrade");
  say(kRule);
  say("  Installed version:  " + installed);
  if (running) {
    say("  Running version:    " + shown(get_running_version()) + " (PID: " + std::to_string(old_pid.value_or(0)) + ")");
    say("  Old server stays live during upgrade");
  } else {
    say("  Running version:    (not running)");
  }
  const auto gpu_variant = installed_gpu_variant();
  if (gpu_variant) say("  GPU backend:        " + *gpu_variant + " (will restore after upgrade)");

  say();
  say("[1/5] Upgrading package (old server still serving)...");
  std::vector<std::string> install = {"install", "--upgrade", "tolvane-anpr"};
  if (options.pip_args)
    for (auto& word : words(*options.pip_args)) install.push_back(word);
  const ToolRun upgraded = run_installer(install);
  if (!upgraded.started || upgraded.exit_status != 0) {
    say("  pip upgrade FAILED (exit code " + std::to_string(upgraded.exit_status) + ")");
    if (!upgraded.error_output.empty())
      for (const auto& line : last_lines(upgraded.error_output, 5)) say("    " + line);
    if (!upgraded.started) say("    could not run: " + installer_command().front());
    say("  Old server unchanged \u2014 no downtime.");
    return false;
  }
  // The plain and the accelerated onnxruntime packages install into the same module directory.
  // Removing the plain one can take shared files with it, so the variant is reinstalled by force
  // even if the installer still lists it. The uninstall result is ignored, since the plain package
  // may not be there at all.
  if (gpu_variant) {
    say("  Restoring GPU backend (" + *gpu_variant + ")...");
    run_installer({"uninstall", "onnxruntime", "-y"});
    const ToolRun restored = run_installer({"install", "--force-reinstall", *gpu_variant});
    if (restored.started && restored.exit_status == 0)
      say("  \u2705 " + *gpu_variant + " restored");
    else
      say("  \u26a0\ufe0f  Failed to restore " + *gpu_variant + ". Run: tl-anpr gpu-setup cuda");
  }
  const std::string new_version = read_installed_version_again();
  if (new_version != installed)
    say("  Upgraded: " + installed + " -> " + new_version);
  else
    say("  Already at latest version (" + new_version + ")");

  if (!running) {
    say();
    say("[2/5] Server was not running \u2014 skip seamless swap");
    say("[3/5] Skip");
    say("[4/5] Skip");
    say("[5/5] Package upgraded to " + new_version);
    say("  Start with: tl-anpr server start --daemon");
    say(kRule);
    return true;
  }

  // Held to the end of the function, so that no other start comes between the kill and the
  // restart. start_daemon accepts a lock its caller already holds.
  StartLock lock;
  say("[2/5] Starting new server on temp port " + std::to_string(temp_port) + " (old still on " + std::to_string(port) +
      ")...");
  std::optional<long> temp_pid;
  // A foreign listener on the trial port could answer in place of the new server, so nothing is
  // started there and the empty temp_pid takes the failure path below.
  if (port_in_use(host, temp_port))
    say("  Port " + std::to_string(temp_port) + " is already in use.");
  else
    temp_pid = start_daemon_raw(host, temp_port, config_path);
  if (!temp_pid) {
    say("  Failed to start new server on temp port.");
    say("  Old server unchanged \u2014 no downtime.");
    return false;
  }
  say("[3/5] Waiting for new server to load models...");
  const long temp_child = *temp_pid;
  // The callback ties the port to the child just started, so that a healthy answer from some other
  // process is not taken as proof.
  if (!wait_for_health(host, temp_port, 120.0, [&] { return port_owned_by(temp_port, temp_child, true, host); })) {
    say("  New server failed health check. Killing it.");
    kill_pid(temp_pid);
    say("  Old server unchanged \u2014 no downtime.");
    return false;
  }
  say("  New server healthy! (version: " + shown(query_version(host, temp_port)) + ")");

  say("[4/5] Swapping: kill old (PID " + std::to_string(old_pid.value_or(0)) + "), restart new on port " +
      std::to_string(port) + "...");
  // The trial server has served its purpose and does not move to the real port; start_daemon
  // launches another one there.
  kill_pid(temp_pid);
  kill_pid(old_pid);
  remove_pid_file();
  // Gives the old process up to 10 checks of 300 ms, about 3 seconds, to disappear and release the
  // port before the new server needs it.
  for (int check = 0; check < 10 && old_pid; ++check) {
    if (!is_process_alive(*old_pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  if (!start_daemon(host, port, config_path)) {
    say("  CRITICAL: Failed to start on real port after swap!");
    say("  Try manually: tl-anpr server start --daemon");
    return false;
  }
  say("[5/5] Verifying on port " + std::to_string(port) + "...");
  if (wait_for_health(host, port, 120.0)) {
    const Json reported = query_version(host, port);
    say("  Server live! Version: " + shown(reported));
    if (reported == Json(new_version))
      say("  Upgrade verified \u2014 zero downtime!");
    else
      say("  Version mismatch (expected " + new_version + ", got " + shown(reported) + ")");
  } else {
    say("  Server not responding yet (may still be loading models).");
    say("  Check: tl-anpr server status");
  }
  say(kRule);
  return true;
}

}  // namespace tolvane::manager
