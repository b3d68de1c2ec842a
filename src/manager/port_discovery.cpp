/*
 * Turns the text listings of the host's socket tools into (port, PID, address) records and answers
 * lookups on them. One function picks the tool by operating system and hands its output to the
 * matching parser; the list and lookup functions then filter or de-duplicate that result. Each
 * lookup runs the tools anew, so two calls in a row may see different listeners. Lines that yield
 * no port or PID are dropped.
 */
#include "manager/port_discovery.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "common/pyform.hpp"
#include "manager/host_tools.hpp"

namespace tolvane::manager {

namespace {

const std::vector<std::string> kLsofCommand = {"lsof", "-nP", "-iTCP", "-sTCP:LISTEN"};

// Splits at \n, \r or \r\n. A final line end adds no empty line, but "a\n\nb" gives an empty one
// in the middle. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
    // Without this step a \r\n pair would count as two line ends.
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    if (pos >= line.size()) break;
    std::size_t end = pos;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// A conversion that throws becomes "no value", so the parsers can skip a field instead of failing
// the whole listing.
std::optional<long> as_integer(std::string_view text) {
  try {
    return static_cast<long>(py_int_of_text(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The port of an address field: what follows its last ":" (0.0.0.0:80, [::]:80, :::80, *:80).
std::optional<long> port_of_address(std::string_view field) {
  const auto colon = field.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return as_integer(field.substr(colon + 1));
}

bool blank(std::string_view text) { return split_fields(text).empty(); }

std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// A host as listings name it: without brackets or interface.
std::string plain_host(std::string_view host) {
  host = unbracketed(host);
  return std::string(host.substr(0, host.find('%')));
}

// The address of an address field, without its port, brackets or interface: 127.0.0.1, ::1, 0.0.0.0,
// :: or *.
std::string address_of(std::string_view field) { return plain_host(field.substr(0, field.rfind(':'))); }

bool wildcard(std::string_view address) {
  return address.empty() || address == "*" || address == "0.0.0.0" || address == "::";
}

// Every pair of the host, in tool order, before any de-duplication.
std::vector<Listener> all_listeners() {
  auto tools = host_tools();
  const std::string kind = tools->os_kind();
  std::vector<Listener> collected;
  if (kind == "Windows") {
    const ToolRun run = tools->run({"netstat", "-ano"});
    if (run.started) collected = parse_windows_listeners(run.output);
  } else if (kind == "Darwin") {
    collected = lsof_listeners();
  } else {
    // Both tools print a line per socket with the state in it, so whichever listing is kept goes
    // through parse_ss_listeners. lsof follows when the second one also fails or prints nothing.
    ToolRun run = tools->run({"ss", "-tlnp"});
    // A tool that is not installed ends the search: the host offers no usable listing.
    if (run.started && (run.exit_status != 0 || blank(run.output))) run = tools->run({"netstat", "-tlnp"});
    if (run.started) {
      if (run.exit_status == 0 && !blank(run.output))
        collected = parse_ss_listeners(run.output);
      else
        collected = lsof_listeners();
    }
  }
  return collected;
}

// The first listener of each group that `same` puts together, in tool order.
template <class Same>
std::vector<Listener> first_of_each(Same same) {
  std::vector<Listener> kept;
  // Keeping the first match preserves tool order, which decides who represents a port or process.
  for (const auto& pair : all_listeners()) {
    bool seen = false;
    for (const auto& earlier : kept) seen = seen || same(earlier, pair);
    if (!seen) kept.push_back(pair);
  }
  return kept;
}

}  // namespace

std::optional<long> extract_pid_from_ss_line(std::string_view line) {
  // ss: users:(("name",pid=N,fd=M),...). The name is the process's own choice (any text but ")"), so
  // the PID is read only after the name: the last `",pid=` of the first entry, which ends at its ")".
  if (const auto users = line.find("users:(("); users != std::string_view::npos) {
    // Skipping 7 characters leaves the entry's own "(" in front. From users:(("a
    // b",pid=1234,fd=3)) this takes ("a b",pid=1234,fd=3 and the number then reads as 1234.
    const std::string_view first = line.substr(users + 7, line.find(')', users + 7) - (users + 7));
    const auto marker = first.rfind("\",pid=");
    if (marker == std::string_view::npos) return std::nullopt;
    const std::string_view number = first.substr(marker + 6);
    // When digits run to the end the search gives npos, which min() turns into the full length.
    const auto digits = std::min(number.find_first_not_of("0123456789"), number.size());
    if (digits == 0) return std::nullopt;
    return as_integer(number.substr(0, digits));
  }
  // netstat -tlnp: the "PID/program" column follows the state. A program name with spaces leaves more
  // fields after it; such a line names no PID that can be told apart from the name's text.
  const auto fields = split_fields(line);
  if (fields.empty()) return std::nullopt;
  std::string_view last = fields.back();
  // The column before the last must be the state, or the last field may be a piece of a program
  // name. A lone field passes without this test.
  if (fields.size() >= 2 && fields[fields.size() - 2] != "LISTEN") return std::nullopt;
  // "812/name" gives 812; without a slash the whole field is tried as a number.
  return as_integer(last.substr(0, last.find('/')));
}

std::vector<Listener> parse_ss_listeners(std::string_view output) {
  std::vector<Listener> pairs;
  for (auto line : split_lines(output)) {
    if (line.find("LISTEN") == std::string_view::npos) continue;
    for (auto field : split_fields(line)) {
      if (field.find(':') == std::string_view::npos || field.front() == '(') continue;
      const auto port = port_of_address(field);
      if (port && *port > 0) {
        const auto pid = extract_pid_from_ss_line(line);
        if (pid && *pid != 0) pairs.push_back({static_cast<int>(*port), *pid, address_of(field)});
      }
      // Stopping here keeps the peer column from being read as a second listener.
      break;
    }
  }
  return pairs;
}

std::vector<Listener> parse_lsof_listeners(std::string_view output) {
  std::vector<Listener> pairs;
  const auto lines = split_lines(output);
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const auto fields = split_fields(lines[index]);
    // The PID is the second column and the address the ninth, so shorter lines can't be read.
    if (fields.size() < 9) continue;
    const auto pid = as_integer(fields[1]);
    if (!pid) continue;
    if (fields[8].find(':') == std::string_view::npos) continue;
    const auto port = port_of_address(fields[8]);
    if (!port) continue;
    if (*port > 0) pairs.push_back({static_cast<int>(*port), *pid, address_of(fields[8])});
  }
  return pairs;
}

std::vector<Listener> parse_windows_listeners(std::string_view output) {
  std::vector<Listener> pairs;
  for (auto line : split_lines(output)) {
    // The state word selects the rows; the PID is the last column and the local address the first
    // field with a colon.
    if (line.find("LISTENING") == std::string_view::npos) continue;
    const auto fields = split_fields(line);
    for (auto field : fields) {
      if (field.find(':') == std::string_view::npos) continue;
      const auto port = port_of_address(field);
      const auto pid = as_integer(fields.back());
      if (port && pid && *port > 0) pairs.push_back({static_cast<int>(*port), *pid, address_of(field)});
      break;
    }
  }
  return pairs;
}

std::vector<Listener> lsof_listeners() {
  const ToolRun run = host_tools()->run(kLsofCommand);
  // A failed run counts as no listeners, whatever it printed.
  if (!run.started || run.exit_status != 0) return {};
  return parse_lsof_listeners(run.output);
}

// Two processes sharing port 80 at different addresses appear here as one entry, the first listed;
// list_listening_processes() keeps both.
std::vector<Listener> list_listening_ports() {
  return first_of_each([](const Listener& a, const Listener& b) { return a.port == b.port; });
}

std::vector<Listener> list_listening_processes() {
  return first_of_each([](const Listener& a, const Listener& b) { return a.port == b.port && a.pid == b.pid; });
}

std::string reachable_host(std::string_view host) {
  host = unbracketed(host);
  // Tested before the general wildcard case, which would send an IPv6 client to 127.0.0.1.
  if (host == "::") return "::1";
  if (wildcard(host)) return "127.0.0.1";
  return std::string(host);
}

std::string reachable_address(const Listener& listener) { return reachable_host(listener.address); }

std::optional<Listener> listener_on_port(int port, const std::string& host) {
  const std::string wanted = plain_host(host);
  std::optional<Listener> first, covering;
  for (const auto& pair : all_listeners()) {
    if (pair.port != port) continue;
    if (pair.address == wanted || reachable_address(pair) == wanted) return pair;
    if (!covering && wildcard(pair.address)) covering = pair;
    if (!first) first = pair;
  }
  return covering ? covering : first;
}

// Follows listener_on_port()'s choice, so where several processes share the port, `host` decides
// whose PID comes back.
std::optional<long> find_pid_on_port(int port, const std::string& host) {
  const auto listener = listener_on_port(port, host);
  if (!listener) return std::nullopt;
  return listener->pid;
}

// A process listening on several ports is represented by whichever the tool lists first.
std::optional<Listener> listener_of_pid(long pid) {
  for (const auto& pair : all_listeners())
    if (pair.pid == pid) return pair;
  return std::nullopt;
}

std::optional<int> port_for_pid(long pid) {
  const auto listener = listener_of_pid(pid);
  if (!listener) return std::nullopt;
  return listener->port;
}

}  // namespace tolvane::manager
