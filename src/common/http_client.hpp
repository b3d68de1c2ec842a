#pragma once
// One HTTP client for every outgoing request (model downloads, cloud service, URL input, the local
// llama-server, the CLI's REST client), on libcurl. Tests replace the transport with a fake.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;

  // Python-style timeouts: bound the connect (TCP and TLS) and each wait for data once connected, never
  // the whole transfer. Zero or infinity: no stall limit (and libcurl's 300 s default for the connect).
  double connect_timeout_sec = 30.0;
  double read_timeout_sec = 30.0;

  bool follow_redirects = false;
  int max_redirects = 10;
  // Protocols allowed for the first request and for redirects (libcurl lists, e.g. "http,https").
  std::string protocols = "http,https";
  std::string redirect_protocols = "http,https";
  std::string ca_file;  // empty: system default
  bool verify_tls = true;

  // When set, the body is streamed here instead of kept in Response::body; return false to abort.
  std::function<bool(std::string_view chunk)> on_body;
  // Called once the status line and headers are in (before any body chunk); return false to abort.
  std::function<bool(int status, const Headers& headers)> on_headers;
};

struct Response {
  int status = 0;
  std::string reason;  // reason phrase from the status line
  Headers headers;     // of the final response; names as sent
  std::string body;
  std::string effective_url;

  // Case-insensitive lookup of a header; empty when absent.
  std::string header(std::string_view name) const;
};

// Failures before a complete response arrives. Status codes (4xx/5xx) are not errors here.
enum class FailureKind {
  NoReply,   // refused, DNS, TLS, connect timeout, or the request could not be sent whole
  Timeout,   // a read stalled past read_timeout_sec
  Aborted,   // a callback returned false
  Protocol,  // redirect to a forbidden protocol, too many redirects, malformed reply
  Other,
};
class TransportError : public std::runtime_error {
 public:
  TransportError(FailureKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  FailureKind kind() const noexcept { return kind_; }

 private:
  FailureKind kind_;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Response perform(const Request& request) = 0;
};

// The libcurl transport.
std::shared_ptr<Transport> curl_transport();

// The process-wide transport; tests swap it and restore it.
std::shared_ptr<Transport> default_transport();
void set_default_transport(std::shared_ptr<Transport> transport);

inline Response perform(const Request& request) { return default_transport()->perform(request); }

// urllib.parse.quote(text, safe=""): keeps only A-Za-z0-9-._~.
std::string quote(std::string_view text);

}  // namespace tolvane::http
