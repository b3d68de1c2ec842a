#pragma once
// The MCP streamable-HTTP transport: JSON-RPC 2.0 over POST (a request is answered by one
// server-sent event, notifications by 202), a standing GET stream per session, DELETE to end a
// session. Sessions travel in the Mcp-Session-Id header, expire after an idle time and are capped in
// number. The tools themselves plug in through McpToolServer.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/pyform.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace tolvane::server::http {

class McpToolServer {
 public:
  virtual ~McpToolServer() = default;
  virtual std::string server_name() const = 0;
  virtual std::string server_version() const = 0;
  // The tool catalogue: [{"name", "description", "inputSchema"}, ...].
  virtual Json list_tools() = 0;
  // The content list of one call, e.g. [{"type": "text", "text": "..."}]. An exception becomes a
  // result with isError true carrying its text.
  virtual boost::asio::awaitable<Json> call_tool(const std::string& name, const Json& arguments) = 0;
};

struct McpTransportOptions {
  std::chrono::milliseconds session_idle_timeout{std::chrono::minutes(30)};
  std::size_t max_sessions = 256;
  // With every place taken, a new session may end the longest-idle one only when that one has been
  // idle this long; otherwise the newcomer is refused (503) and nobody loses a live session.
  std::chrono::milliseconds evict_after_idle{std::chrono::minutes(10)};
};

class McpTransport {
 public:
  static const std::vector<std::string>& supported_protocol_versions();

  McpTransport(std::shared_ptr<McpToolServer> tools, McpTransportOptions options = {});

  // The running span of the session manager; requests outside it fail (RuntimeError).
  void start();
  void stop();  // ends every session and its stream
  bool running() const;

  // The handler mounted at /mcp.
  boost::asio::awaitable<Response> handle(Request& request);

  std::size_t session_count() const;

 private:
  struct Session;
  std::shared_ptr<Session> find_session(const std::string& id);
  std::shared_ptr<Session> create_session(std::string& refusal);
  void purge_expired_locked(std::chrono::steady_clock::time_point now);
  boost::asio::awaitable<Json> dispatch(std::shared_ptr<Session> session, const Json& message);

  Response handle_post(Request& request);
  Response handle_get(Request& request);
  Response handle_delete(Request& request);

  std::shared_ptr<McpToolServer> tools_;
  McpTransportOptions options_;
  mutable std::mutex mutex_;
  bool running_ = false;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace tolvane::server::http
