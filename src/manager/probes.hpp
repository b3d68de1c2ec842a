#pragma once
// Questions asked of a server's public health endpoint: is this a server of ours, what does it report,
// which version does it run, are its models loaded yet. Every failure becomes a fixed answer.
#include <functional>
#include <string>

#include "common/pyform.hpp"

namespace tolvane::manager {

inline constexpr const char* kServerIdentity = "tolvane-anpr";

// A host as it stands in a URL: an IPv6 literal in brackets, anything else as it is.
std::string host_in_url(const std::string& host);

// "http://host:port", the host as host_in_url writes it.
std::string base_url(const std::string& host, int port);

// One GET of <base>/api/health; the decoded JSON, or null on any failure. `headers` are extra request
// headers (the probes send none; `status` sends the API token).
Json fetch_json(const std::string& url, double timeout_sec,
                const std::vector<std::pair<std::string, std::string>>& headers = {});

bool is_anpr_server(int port, const std::string& host = "127.0.0.1");
// The decoded reply, or null.
Json query_health(int port, const std::string& host = "127.0.0.1");
// The reported "version" ("unknown" when absent or on failure; a JSON null stays null).
Json query_version(const std::string& host, int port);

// Waits until a reply has its models loaded, printing "    ... models loading (Ns)" for each reply that
// is not ready yet. A reply counts only when it names this system as its server and `owned` (when
// given) confirms that the port belongs to the process we started.
bool wait_for_health(const std::string& host, int port, double timeout_sec = 120.0,
                     const std::function<bool()>& owned = {});

// The version of the installed package: this build's, or what `tl-anpr --version` of the installed
// program reports now ("unknown" when it cannot be read).
std::string get_installed_version();
std::string read_installed_version_again();

}  // namespace tolvane::manager
