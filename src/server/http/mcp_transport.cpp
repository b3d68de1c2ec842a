/*
 * Serves a tool server as JSON-RPC over HTTP, with sessions kept in memory and named by a header.
 * A POST of initialize without a session id opens a session, and later calls must present its id;
 * a JSON-RPC request is answered as one event on a stream, while notifications and responses get
 * an empty 202. A GET holds a long-lived stream open, one per session, and a DELETE ends the
 * session. start must run before handle. mutex_ is taken around changes to the session map and
 * session fields, and released before tools run or streams are woken.
 */
#include "server/http/mcp_transport.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "common/errors.hpp"
#include "common/sha256.hpp"

namespace tolvane::server::http {

// Shared by the map, the handlers and the running streams, so a session erased from the map lives
// on until the last of them lets go; terminated tells those holders that it has ended.
struct McpTransport::Session {
  std::string id;
  std::string protocol_version;
  std::chrono::steady_clock::time_point last_used;
  bool stream_open = false;
  bool terminated = false;
  int active_requests = 0;
  // Empty until handle_get opens a stream, so callers test it before calling.
  std::function<void()> wake_stream;
};

namespace {

constexpr const char* session_header = "mcp-session-id";
constexpr const char* default_protocol_version = "2025-03-26";

// The id is all a client presents here to reach its session, so it comes from the cryptographic
// generator, and a failure there throws before any session is stored. Sixteen bytes give 32 hex
// digits.
std::string new_session_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("no secure random bytes for a session id");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// For faults found before dispatch, sent with an HTTP error status and a fixed id. Faults found in
// dispatch use rpc_error instead, which carries the caller's id inside the event stream.
Response rpc_error_reply(int status, const std::string& message, int code, const std::string& session_id = {},
                         Headers extra = {}) {
  Json body = Json{{"jsonrpc", "2.0"}, {"id", "server-error"}, {"error", Json{{"code", code}, {"message", message}}}};
  if (!session_id.empty()) extra.emplace_back(session_header, session_id);
  return json_response(body, status, std::move(extra));
}

// Splits at commas, drops parameters and lower-cases: "Application/JSON; q=0.9, text/event-stream"
// gives "application/json" and "text/event-stream", so weights are ignored. An empty header gives
// one empty entry, not an empty list.
std::vector<std::string> media_types(const std::string& header) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(',', start);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(start, end - start);
    part = part.substr(0, part.find(';'));
    std::size_t first = part.find_first_not_of(" \t");
    std::size_t last = part.find_last_not_of(" \t");
    out.push_back(first == std::string::npos ? std::string() : ascii_lower(part.substr(first, last - first + 1)));
    start = end + 1;
  }
  return out;
}

bool accepts(const std::string& accept, std::string_view media) {
  for (const auto& type : media_types(accept)) {
    if (type == media || type == "*/*") return true;
  }
  return false;
}

Json rpc_result(const Json& id, Json result) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }
Json rpc_error(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

// A well-formed JSON-RPC 2.0 message: a request, a notification, a result or an error.
std::string invalid_message_reason(const Json& message) {
  // The result is the first rule broken, or an empty string for a valid message. An array is
  // refused here, so batches are not taken.
  if (!message.is_object()) return "message must be a JSON object";
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return "jsonrpc must be \"2.0\"";
  auto id = message.find("id");
  // An absent id passes at this point, since notifications have none; null and fractions such as
  // 1.5 are refused.
  if (id != message.end() && !id->is_string() && !id->is_number_integer()) return "id must be a string or an integer";
  if (auto method = message.find("method"); method != message.end()) {
    if (!method->is_string()) return "method must be a string";
    auto params = message.find("params");
    if (params != message.end() && !params->is_object()) return "params must be an object";
    if (*method == "initialize" && params != message.end()) {
      // text or a whole number (answered with the newest version, as any version not supported)
      if (auto requested = params->find("protocolVersion");
          requested != params->end() && !requested->is_string() && !requested->is_number_integer())
        return "protocolVersion must be a string or an integer";
    }
    return {};
  }
  if (id == message.end()) return "message has neither method nor id";
  if (!message.contains("result") && !message.contains("error")) return "response has neither result nor error";
  return {};
}

}  // namespace

// Keep the newest version last: dispatch answers with the last entry when the client asks for a
// version not listed.
const std::vector<std::string>& McpTransport::supported_protocol_versions() {
  static const std::vector<std::string> versions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
  return versions;
}

McpTransport::McpTransport(std::shared_ptr<McpToolServer> tools, McpTransportOptions options)
    : tools_(std::move(tools)), options_(options) {}

void McpTransport::start() {
  std::lock_guard lock(mutex_);
  running_ = true;
}

// Sessions are marked terminated before their streams are woken, so that the loop in handle_get
// sees the flag and ends. The wake calls come after the lock is released because that loop takes
// mutex_ itself.
void McpTransport::stop() {
  std::vector<std::shared_ptr<Session>> ended;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    for (auto& [id, session] : sessions_) {
      session->terminated = true;
      ended.push_back(session);
    }
    sessions_.clear();
  }
  for (auto& session : ended) {
    if (session->wake_stream) session->wake_stream();
  }
}

bool McpTransport::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t McpTransport::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// The caller must hold mutex_. Expiry happens when find_session or create_session runs, so
// session_count can include sessions already past their timeout.
void McpTransport::purge_expired_locked(std::chrono::steady_clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto& session = it->second;
    if (!session->stream_open && session->active_requests == 0 && now - session->last_used > options_.session_idle_timeout) {
      session->terminated = true;
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// Purging first keeps an expired id from being revived by the lookup; a hit restarts the idle
// clock.
std::shared_ptr<McpTransport::Session> McpTransport::find_session(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  purge_expired_locked(now);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second->last_used = now;
  return it->second;
}

std::shared_ptr<McpTransport::Session> McpTransport::create_session(std::string& refusal) {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  purge_expired_locked(now);
  if (sessions_.size() >= options_.max_sessions) {
    // Make room by ending the least recently used session, when nobody is using it and it has been
    // idle long enough to count as abandoned.
    auto victim = sessions_.end();
    // With evict_after_idle at 8 minutes and three unused sessions idle for 5, 9 and 20 minutes,
    // the first is skipped and the 20-minute one is chosen.
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second->stream_open || it->second->active_requests > 0) continue;
      if (now - it->second->last_used < options_.evict_after_idle) continue;
      if (victim == sessions_.end() || it->second->last_used < victim->second->last_used) victim = it;
    }
    if (victim == sessions_.end()) {
      refusal = "Service Unavailable: too many MCP sessions";
      return nullptr;
    }
    victim->second->terminated = true;
    sessions_.erase(victim);
  }
  auto session = std::make_shared<Session>();
  session->id = new_session_id();
  session->protocol_version = default_protocol_version;
  session->last_used = now;
  sessions_[session->id] = session;
  return session;
}

boost::asio::awaitable<Response> McpTransport::handle(Request& request) {
  if (!running()) throw RuntimeError("MCP session manager is not running");
  if (request.method == "POST") co_return handle_post(request);
  if (request.method == "GET") co_return handle_get(request);
  if (request.method == "DELETE") co_return handle_delete(request);
  co_return rpc_error_reply(405, "Method Not Allowed", -32600, {}, {{"allow", "GET, POST, DELETE"}});
}

// Checks run from headers to body to session, so a malformed initialize is refused before it can
// take a session slot or evict another session.
Response McpTransport::handle_post(Request& request) {
  std::string accept = request.header("accept").value_or("");
  if (!accepts(accept, "application/json") || !accepts(accept, "text/event-stream"))
    return rpc_error_reply(406, "Not Acceptable: Client must accept both application/json and text/event-stream", -32600);
  auto types = media_types(request.header("content-type").value_or(""));
  if (types.empty() || types.front() != "application/json")
    return rpc_error_reply(415, "Unsupported Media Type: Content-Type must be application/json", -32600);

  Json message;
  try {
    message = json_loads_body(request.body);
  } catch (const std::exception& error) {
    return rpc_error_reply(400, std::string("Parse error: ") + error.what(), -32700);
  }
  if (std::string reason = invalid_message_reason(message); !reason.empty())
    return rpc_error_reply(400, "Validation error: " + reason, -32602);

  // A message with an id but no method is the client's response to a request, so it takes the 202
  // path below.
  const bool is_request = message.contains("method") && message.contains("id");
  const bool is_initialize = is_request && message["method"] == "initialize";
  auto presented = request.header(session_header);
  std::shared_ptr<Session> session;
  // A presented id is used even for initialize, which then renegotiates on the existing session
  // and opens no new one.
  if (presented) {
    session = find_session(*presented);
    if (!session) return rpc_error_reply(404, "Not Found: Session not found", -32600);
  } else if (is_initialize) {
    std::string refusal;
    session = create_session(refusal);
    if (!session) return rpc_error_reply(503, refusal, -32600);
  } else {
    return rpc_error_reply(400, "Bad Request: Missing session ID", -32600);
  }
  // An initialize is exempt because its version is negotiated in the body. For other messages a
  // missing header is accepted.
  if (!is_initialize) {
    if (auto version = request.header("mcp-protocol-version")) {
      const auto& supported = supported_protocol_versions();
      if (std::find(supported.begin(), supported.end(), *version) == supported.end()) {
        std::string list;
        for (const auto& v : supported) list += (list.empty() ? "" : ", ") + v;
        return rpc_error_reply(400, "Bad Request: Unsupported protocol version: " + *version + ". Supported versions: " + list,
                               -32600, session->id);
      }
    }
  }

  if (!is_request) {
    Response accepted = empty_response(202, {{"content-type", "application/json"}, {session_header, session->id}});
    return accepted;
  }

  // The producer can run after handle_post has returned, so session and message are captured by
  // value. Captures live in the closure, not in the coroutine frame, so the stored producer must
  // outlive the coroutine it starts.
  auto producer = [this, session, message](StreamWriter& writer) -> boost::asio::awaitable<void> {
    {
      std::lock_guard lock(mutex_);
      ++session->active_requests;
    }
    // The destructor lowers the count on every way out, including an exception from dispatch or
    // write; a count left above zero would keep the session from ever expiring. Refreshing
    // last_used starts the idle time at the end of the call.
    struct Release {
      McpTransport* transport;
      std::shared_ptr<Session> session;
      ~Release() {
        std::lock_guard lock(transport->mutex_);
        --session->active_requests;
        session->last_used = std::chrono::steady_clock::now();
      }
    } release{this, session};
    // mutex_ is not held here, so a slow tool does not block other sessions.
    Json reply = co_await dispatch(session, message);
    co_await writer.write(sse_frame(json_compact(reply), "message", "\r\n"));
  };
  return stream_response(producer, "text/event-stream",
                         {{"cache-control", "no-cache, no-transform"}, {session_header, session->id}});
}

Response McpTransport::handle_get(Request& request) {
  if (!accepts(request.header("accept").value_or(""), "text/event-stream"))
    return rpc_error_reply(406, "Not Acceptable: Client must accept text/event-stream", -32600);
  auto presented = request.header(session_header);
  if (!presented) return rpc_error_reply(400, "Bad Request: Missing session ID", -32600);
  auto session = find_session(*presented);
  if (!session) return rpc_error_reply(404, "Not Found: Session not found", -32600);
  {
    std::lock_guard lock(mutex_);
    // Checking here gives the client a proper 409. The lock is released before the producer
    // starts, so the producer checks again, and a GET that loses there ends with an empty stream.
    if (session->stream_open)
      return rpc_error_reply(409, "Conflict: Only one SSE stream is allowed per session", -32600, session->id);
  }
  auto producer = [this, session](StreamWriter& writer) -> boost::asio::awaitable<void> {
    {
      std::lock_guard lock(mutex_);
      if (session->stream_open) co_return;  // another GET won the race
      session->stream_open = true;
      session->wake_stream = writer.waker();
    }
    // Nothing is pushed unprompted yet; the stream stays open until the client, the session or the
    // server ends it.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (session->terminated) break;
      }
      if (!writer.open()) break;
      co_await writer.wait(std::chrono::seconds(15));
    }
    // The waker was taken from this stream's writer, so it is dropped as the stream ends. Clearing
    // stream_open admits a new GET and lets the session expire again.
    std::lock_guard lock(mutex_);
    session->stream_open = false;
    session->wake_stream = nullptr;
    session->last_used = std::chrono::steady_clock::now();
  };
  return stream_response(producer, "text/event-stream",
                         {{"cache-control", "no-cache, no-transform"}, {session_header, session->id}});
}

// Looks in sessions_ directly, not through find_session, so an expired session not yet purged can
// still be deleted with 200. A repeated DELETE gets 404.
Response McpTransport::handle_delete(Request& request) {
  auto presented = request.header(session_header);
  if (!presented) return rpc_error_reply(400, "Bad Request: Missing session ID", -32600);
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(*presented);
    if (it == sessions_.end()) return rpc_error_reply(404, "Not Found: Session not found", -32600);
    session = it->second;
    session->terminated = true;
    sessions_.erase(it);
  }
  if (session->wake_stream) session->wake_stream();
  return empty_response(200, {{"content-type", "application/json"}, {session_header, session->id}});
}

// The message must have passed invalid_message_reason and hold both method and id, because the
// const lookups below require the keys to exist. It is taken by reference and must live until the
// coroutine ends, which the copy captured by the producer provides.
boost::asio::awaitable<Json> McpTransport::dispatch(std::shared_ptr<Session> session, const Json& message) {
  const Json id = message["id"];
  const std::string method = message["method"].get<std::string>();
  const Json params = message.value("params", Json::object());

  if (method == "initialize") {
    // An integer is treated like an unknown version: "2025-06-18" is echoed back, while 7 or
    // "2023-01-01" is answered with "2025-11-25".
    const Json asked = params.value("protocolVersion", Json(""));
    const std::string requested = asked.is_string() ? asked.get<std::string>() : std::string();
    const auto& supported = supported_protocol_versions();
    std::string negotiated =
        std::find(supported.begin(), supported.end(), requested) != supported.end() ? requested : supported.back();
    {
      std::lock_guard lock(mutex_);
      session->protocol_version = negotiated;
    }
    co_return rpc_result(id, Json{{"protocolVersion", negotiated},
                                  {"capabilities", Json{{"experimental", Json::object()}, {"tools", Json{{"listChanged", false}}}}},
                                  {"serverInfo", Json{{"name", tools_->server_name()}, {"version", tools_->server_version()}}}});
  }
  if (method == "ping") co_return rpc_result(id, Json::object());
  if (method == "tools/list") co_return rpc_result(id, Json{{"tools", tools_->list_tools()}});
  if (method == "tools/call") {
    auto name = params.find("name");
    // Bad parameters are JSON-RPC errors, whereas a tool's exception becomes a normal result with
    // isError true and the exception text as content.
    if (name == params.end() || !name->is_string()) co_return rpc_error(id, -32602, "Invalid params: tool name missing");
    Json arguments = params.value("arguments", Json::object());
    if (!arguments.is_object()) co_return rpc_error(id, -32602, "Invalid params: arguments must be an object");
    Json content;
    std::string failure;
    try {
      content = co_await tools_->call_tool(name->get<std::string>(), arguments);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (!failure.empty())
      co_return rpc_result(id, Json{{"content", Json::array({Json{{"type", "text"}, {"text", failure}}})}, {"isError", true}});
    co_return rpc_result(id, Json{{"content", std::move(content)}, {"isError", false}});
  }
  co_return rpc_error(id, -32601, "Method not found");
}

}  // namespace tolvane::server::http
