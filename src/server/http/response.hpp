#pragma once
// A reply: status, headers in the order they leave (repeats kept), and either a whole body or a
// producer that streams chunks (server-sent events, exports) until it returns or the client leaves.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/pyform.hpp"
#include "server/http/http_error.hpp"

namespace tolvane::server::http {

// What a streaming producer writes through. Every call happens on the connection's own strand.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends one chunk; false once a write failed or the connection broke (stop producing then).
  virtual boost::asio::awaitable<bool> write(std::string_view chunk) = 0;
  // The client has gone, or has at least ended its sending side: streams that only wait for news end.
  // A reply with an end of its own is written on regardless; write() says when nobody reads it.
  virtual bool client_disconnected() const = 0;
  // The server is stopping: streams that only wait for news end (open() turns false) so that shut-down
  // can go on; a reply under way may still be written to its end.
  virtual bool server_stopping() const = 0;
  bool open() const { return !client_disconnected() && !server_stopping(); }
  // Sleeps for at most `duration`; returns early when the stream closes or wake() is called.
  virtual boost::asio::awaitable<void> wait(std::chrono::milliseconds duration) = 0;
  // Thread-safe: ends the current wait() early (producers on other threads signal new data).
  virtual std::function<void()> waker() = 0;
};

using StreamProducer = std::function<boost::asio::awaitable<void>(StreamWriter&)>;

struct Response {
  int status = 200;
  Headers headers;  // "content-length" is filled in by the server; its position is kept when present
  std::string body;
  // When set, the body is streamed with chunked transfer coding and `body` is ignored. Kept in place
  // (never moved) while it runs.
  std::shared_ptr<StreamProducer> stream;
  // Ends the connection after this reply.
  bool close_connection = false;

  Response() = default;
  // The framework's ordinary JSON reply: compact text (json_compact), 200.
  Response(const Json& value);  // NOLINT(google-explicit-constructor): handlers return values directly

  std::optional<std::string> header(std::string_view name) const;
  // Replaces every header of that name (keeping the first one's position) or appends it.
  void set_header(std::string_view name, std::string value);
  void add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  bool is_streaming() const { return static_cast<bool>(stream); }
};

Response json_response(const Json& value, int status = 200, Headers extra = {});
Response text_response(std::string text, int status = 200, std::string content_type = "text/plain; charset=utf-8");
Response html_response(std::string html, int status = 200);
Response error_response(int status, const Json& detail, Headers extra = {});
Response redirect_response(std::string location, int status = 307);
Response empty_response(int status, Headers extra = {});
// A streamed reply; server-sent events use media type "text/event-stream".
Response stream_response(StreamProducer producer, std::string content_type, Headers extra = {});

// Set-Cookie value: name=value; HttpOnly; Max-Age=...; Path=...; SameSite=...
struct CookieOptions {
  std::optional<long long> max_age{};
  std::string path = "/";
  bool http_only = false;
  bool secure = false;
  std::string same_site = "lax";
};
void set_cookie(Response& response, const std::string& name, const std::string& value, const CookieOptions& options);

// One server-sent-events frame: optional "event:" line, "data:" lines, blank line.
std::string sse_frame(std::string_view data, std::string_view event = {}, std::string_view newline = "\n");

}  // namespace tolvane::server::http
