#pragma once
// Which TCP ports of this host are listening, and which process owns each, read from the host's socket
// tools (Linux: ss, then netstat, then lsof; macOS: lsof; Windows: netstat -ano). Nothing is cached.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::manager {

struct Listener {
  int port = 0;
  long pid = 0;
  // The local address the socket is bound to, as the tool names it without port, brackets or
  // interface: "127.0.0.1", "::1", or a wildcard ("0.0.0.0", "::", "*").
  std::string address;
  bool operator==(const Listener&) const = default;
};

// Parsers of one tool's whole output, every pair in output order (no de-duplication).
std::vector<Listener> parse_ss_listeners(std::string_view output);  // ss -tlnp and netstat -tlnp
std::vector<Listener> parse_lsof_listeners(std::string_view output);
std::vector<Listener> parse_windows_listeners(std::string_view output);  // netstat -ano
// The PID named on one line of ss ("pid=N") or netstat -tlnp ("N/program"); none when absent.
std::optional<long> extract_pid_from_ss_line(std::string_view line);

// lsof -nP -iTCP -sTCP:LISTEN read into pairs; empty when lsof is missing or fails.
std::vector<Listener> lsof_listeners();
// Every listener of the host, the first pair of each port only.
std::vector<Listener> list_listening_ports();
// Every listening process of the host: the first pair of each (port, PID), so that several processes
// listening on one port at different addresses are each listed.
std::vector<Listener> list_listening_processes();
// The address at which a client reaches a server bound to `host`: the host without brackets, or
// loopback for a wildcard address ("", "*", "0.0.0.0", "::").
std::string reachable_host(std::string_view host);
// The same for a listener's own address.
std::string reachable_address(const Listener& listener);
// The listener of a port that a client of `host` reaches: the one bound to that very address, else one
// bound to a wildcard address, else the first listed. Only a probe of its reachable_address() tells
// what it is.
std::optional<Listener> listener_on_port(int port, const std::string& host = "127.0.0.1");
std::optional<long> find_pid_on_port(int port, const std::string& host = "127.0.0.1");
// The first listener of a process, wherever it is listed.
std::optional<Listener> listener_of_pid(long pid);
std::optional<int> port_for_pid(long pid);

}  // namespace tolvane::manager
