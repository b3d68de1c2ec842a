/*
 * Asks a server about itself over HTTP and reads back its identity, version and readiness. The
 * health probes build their URL from host and port and go through one fetch function, which turns
 * failures into null, so callers test the reply's shape instead of catching errors. Separately,
 * the installed version comes either from the build or from running the program on disk.
 */
#include "manager/probes.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "build_config.hpp"
#include "common/http_client.hpp"
#include "manager/host_tools.hpp"
#include "manager/output.hpp"
#include "manager/server_files.hpp"

namespace tolvane::manager {

namespace {

std::string health_url(const std::string& host, int port) { return base_url(host, port) + "/api/health"; }

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string host_in_url(const std::string& host) {
  // front() is reached only after a colon was found, so the host isn't empty there. "::1" becomes
  // "[::1]"; a bracketed host stays as it is.
  const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return ipv6 ? "[" + host + "]" : host;
}

std::string base_url(const std::string& host, int port) {
  return "http://" + host_in_url(host) + ":" + std::to_string(port);
}

Json fetch_json(const std::string& url, double timeout_sec,
                const std::vector<std::pair<std::string, std::string>>& headers) {
  try {
    http::Request request;
    request.url = url;
    request.connect_timeout_sec = timeout_sec;
    request.read_timeout_sec = timeout_sec;
    request.protocols = "http";
    for (const auto& header : headers) request.headers.push_back(header);
    const http::Response response = http::perform(request);
    // A status outside 200-299 looks the same to callers as a refused connection or a malformed
    // body.
    if (response.status < 200 || response.status >= 300) return nullptr;
    return json_loads(response.body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool is_anpr_server(int port, const std::string& host) {
  const Json reply = fetch_json(health_url(host, port), 3.0);
  if (!reply.is_object()) return false;
  const auto found = reply.find("server_id");
  return found != reply.end() && found->is_string() && found->get<std::string>() == kServerIdentity;
}

Json query_health(int port, const std::string& host) { return fetch_json(health_url(host, port), 3.0); }

Json query_version(const std::string& host, int port) {
  const Json reply = fetch_json(health_url(host, port), 5.0);
  if (!reply.is_object()) return "unknown";
  const auto found = reply.find("version");
  return found == reply.end() ? Json("unknown") : *found;
}

// Success needs the expected identity, a truthy models_loaded and, when `owned` is given, its
// consent in the same round. The deadline is tested before each probe, so the call can return
// somewhat later than timeout_sec.
bool wait_for_health(const std::string& host, int port, double timeout_sec, const std::function<bool()>& owned) {
  const std::string url = health_url(host, port);
  const double deadline = wall_seconds() + timeout_sec;
  while (wall_seconds() < deadline) {
    const Json reply = fetch_json(url, 5.0);
    if (reply.is_object()) {
      const auto identity = reply.find("server_id");
      const bool ours = identity != reply.end() && identity->is_string() &&
                        identity->get<std::string>() == kServerIdentity && (!owned || owned());
      const auto loaded = reply.find("models_loaded");
      if (ours && loaded != reply.end() && truthy(*loaded)) return true;
      // Equals the time since the start: with a limit of 60 and 48 seconds left, it shows 12.
      const double elapsed = timeout_sec - (deadline - wall_seconds());
      char text[64];
      std::snprintf(text, sizeof text, "    ... models loading (%.0fs)", elapsed);
      say(text);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  return false;
}

std::string get_installed_version() { return build::version; }

std::string read_installed_version_again() {
  const auto program = tool_program();
  if (program.empty()) return "unknown";
  // A runner of its own gives the program 30 seconds and bypasses one set by set_host_tools().
  const ToolRun run = system_host_tools(30.0)->run({program.string(), "--version"});
  if (!run.started || run.exit_status != 0) return "unknown";
  // The last " v" counts: "name v1.2.3\n" leaves "1.2.3\n", and the loop below trims the line end.
  const auto marker = run.output.rfind(" v");
  if (marker == std::string::npos) return "unknown";
  std::string version = run.output.substr(marker + 2);
  while (!version.empty() && (version.back() == '\n' || version.back() == '\r' || version.back() == ' '))
    version.pop_back();
  return version.empty() ? "unknown" : version;
}

}  // namespace tolvane::manager
