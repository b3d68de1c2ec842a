#include "manager/discovery.hpp"

#include <cmath>
#include <cstdio>

#include "common/pyform.hpp"
#include "common/utf8.hpp"
#include "manager/output.hpp"
#include "manager/port_discovery.hpp"
#include "manager/probes.hpp"
#include "manager/settings.hpp"
#include "manager/status.hpp"

namespace tolvane::manager {

namespace {

std::string fixed0(double value) { return py_format_fixed(value, 0); }

std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// A value that another program reported, shown on one line: control characters are written as
// escapes, so that no reply can move the cursor, recolour or end the line.
std::string cell(const Json& value) {
  return escape_control_characters(value.is_string() ? value.get<std::string>() : py_str(value));
}

}  // namespace

std::string fmt_uptime(double seconds) {
  // a reply may carry any number: one that is not finite is shown as an uptime that is not known
  if (!std::isfinite(seconds)) return fmt_uptime(0);
  if (seconds < 60) return fixed0(seconds) + "s";
  if (seconds < 3600) return fixed0(seconds / 60) + "m";
  if (seconds < 86400) {
    const long hours = static_cast<long>(std::floor(seconds / 3600));
    const long minutes = static_cast<long>(std::floor(std::fmod(seconds, 3600) / 60));
    return std::to_string(hours) + "h" + (minutes ? " " + std::to_string(minutes) + "m" : "");
  }
  // the days as a whole number of any size (a peer may report any uptime)
  const std::string days = fixed0(std::floor(seconds / 86400));
  const long hours = static_cast<long>(std::floor(std::fmod(seconds, 86400) / 3600));
  return days + "d" + (hours ? " " + std::to_string(hours) + "h" : "");
}

std::vector<ServerRecord> find_all_servers() {
  const std::optional<long> our_pid = read_our_pid();
  const int configured_port = configured_address().port;
  std::vector<ServerRecord> servers;
  // Each process is asked at the address it listens on: several processes may share a port at
  // different addresses, and a server may be bound to an address other than 127.0.0.1.
  for (const auto& listener : list_listening_processes()) {
    const Json reply = query_health(listener.port, reachable_address(listener));
    if (!reply.is_object() || reply.empty()) continue;
    const auto identity = reply.find("server_id");
    if (identity == reply.end() || !identity->is_string() || identity->get<std::string>() != kServerIdentity) continue;
    ServerRecord record;
    record.pid = listener.pid;
    record.port = listener.port;
    if (auto found = reply.find("version"); found != reply.end()) record.version = *found;
    if (auto found = reply.find("uptime");
        found != reply.end() && found->is_number() && std::isfinite(found->get<double>()))
      record.uptime = *found;
    record.uptime_str = fmt_uptime(record.uptime.get<double>());
    record.ours = (our_pid && *our_pid != 0) ? listener.pid == *our_pid : listener.port == configured_port;
    servers.push_back(record);
  }
  return servers;
}

void print_server_table(const std::vector<ServerRecord>& servers) {
  say("\n  " + padded("#", 3) + " " + padded("PID", 8) + " " + padded("Port", 7) + " " + padded("Version", 10) + " " +
      padded("Uptime", 10));
  bool any_ours = false;
  int number = 0;
  for (const auto& server : servers) {
    ++number;
    any_ours = any_ours || server.ours;
    say("  " + padded(std::to_string(number), 3) + " " + padded(std::to_string(server.pid), 8) + " " +
        padded(std::to_string(server.port), 7) + " " + padded(cell(server.version), 10) + " " +
        padded(server.uptime_str, 10) + " " + (server.ours ? "* (current)" : ""));
  }
  say("\n" + std::to_string(servers.size()) + " ANPR server(s) running." +
      (any_ours ? " * = matches current config." : ""));
}

}  // namespace tolvane::manager
