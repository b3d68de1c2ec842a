#include "manager/status.hpp"

#include "manager/port_discovery.hpp"
#include "manager/probes.hpp"
#include "manager/process_control.hpp"
#include "manager/server_files.hpp"
#include "manager/settings.hpp"

namespace tolvane::manager {

namespace {

void clear_pid_file_unless_starting() {
  if (StartLock::no_other_start_running()) remove_pid_file();
}

}  // namespace

Json ServerStatus::to_json() const {
  Json record = Json::object();
  record["running"] = running;
  record["pid"] = pid ? Json(*pid) : Json(nullptr);
  record["host"] = host;
  record["port"] = port;
  record["url"] = url;
  return record;
}

ServerStatus get_status() {
  const ServerAddress address = configured_address();
  ServerStatus status;
  status.host = address.host;
  status.port = address.port;
  status.url = base_url(address.host, address.port);

  std::optional<long> file_pid;
  if (pid_file_exists()) {
    file_pid = read_pid_file();
    if (!file_pid) clear_pid_file_unless_starting();
  }
  // the listener that answers at the configured address, not another process on the same port
  std::optional<long> chosen = find_pid_on_port(address.port, address.host);
  if (!chosen || *chosen == 0) chosen = file_pid;
  if (chosen && *chosen != 0 && is_process_alive(*chosen) && is_anpr_server(address.port, address.host)) {
    status.running = true;
    status.pid = chosen;
    return status;
  }
  // The file stays while its process lives: that may be a server started on another port or from
  // another configuration file, which stop and restart still find through it.
  if (!file_pid || !is_process_alive(*file_pid)) clear_pid_file_unless_starting();
  return status;
}

std::optional<long> read_our_pid() { return read_pid_file(); }

Json get_running_version() {
  const ServerStatus status = get_status();
  if (!status.running) return nullptr;
  const Json reply = fetch_json(status.url + "/api/health", 5.0);
  if (!reply.is_object()) return nullptr;
  const auto found = reply.find("version");
  return found == reply.end() ? Json("unknown") : *found;
}

}  // namespace tolvane::manager
