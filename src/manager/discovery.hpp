#pragma once
// Every server of this system on the host, found by probing each listening port, and the table that
// shows them.
#include <string>
#include <vector>

#include "common/pyform.hpp"

namespace tolvane::manager {

struct ServerRecord {
  long pid = 0;
  int port = 0;
  Json version = "?";
  Json uptime = 0;
  std::string uptime_str;
  bool ours = false;
};

std::vector<ServerRecord> find_all_servers();
void print_server_table(const std::vector<ServerRecord>& servers);
std::string fmt_uptime(double seconds);

}  // namespace tolvane::manager
