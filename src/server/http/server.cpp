#include "server/http/server.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tolvane::server::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Kept out of the coroutines: GCC 12 mis-compiles braced string literals inside coroutine frames.
std::string too_large_body() { return json_compact(Json{{"detail", "Request body too large"}}); }
std::string body_timeout_body() { return json_compact(Json{{"detail", "Request body not received in time"}}); }
std::string busy_body() { return json_compact(Json{{"detail", "Server busy: too many request bodies in progress"}}); }

std::string too_many_connections_reply() {
  const std::string body = json_compact(Json{{"detail", "Too many connections"}});
  return "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\nretry-after: 5\r\nconnection: close\r\n\r\n" + body;
}

// The framing a request's Transfer-Encoding asks for (RFC 9112, 6.1): 0 when it is absent or just
// "chunked"; 400 when chunked is not the final coding (the length would be unknown, and reading the
// rest as the next request lets a body smuggle requests past the guard) or comes twice; 501 for
// another coding before it, which this server does not decode.
int transfer_encoding_fault(const bhttp::fields& head) {
  std::vector<std::string> codings;
  for (const auto& field : head) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    std::string_view value = field.value();
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = std::min(value.find(',', start), value.size());
      std::string_view coding = value.substr(start, end - start);
      coding = coding.substr(0, coding.find(';'));
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(ascii_lower(coding));
      start = end + 1;
    }
  }
  if (codings.empty()) return 0;
  if (codings.back() != "chunked") return 400;
  if (std::count(codings.begin(), codings.end(), "chunked") > 1) return 400;
  return codings.size() == 1 ? 0 : 501;
}

// A body is read with this much room ahead of what has arrived.
constexpr std::size_t body_read_room = std::size_t{256} << 10;

bool is_malformed_message(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Answers a connection over the cap and closes it. What the client already sent is read and dropped
// first, so that the close does not reset the connection before the reply is read.
asio::awaitable<void> refuse_connection(tcp::socket socket, std::shared_ptr<std::atomic<int>> refusing) {
  beast::tcp_stream stream(std::move(socket));
  const std::string reply = too_many_connections_reply();
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(5));
  co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    char scratch[4096];
    std::size_t drained = 0;
    stream.expires_after(std::chrono::seconds(1));
    while (drained < 65536) {
      std::size_t n = co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      drained += n;
    }
  }
  stream.socket().close(ec);
  --*refusing;
}

bool has_token_ci(const std::string& value, std::string_view token) {
  std::string lowered = ascii_lower(value);
  return lowered.find(token) != std::string::npos;
}

}  // namespace

class Connection;

struct Server::Impl {
  const Application& app;
  ServerOptions options;
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> control;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::signal_set> signals;
  std::atomic<bool> stopping{false};
  std::mutex connections_mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  std::atomic<std::size_t> buffered_body_bytes{0};
  std::shared_ptr<std::atomic<int>> refusing = std::make_shared<std::atomic<int>>(0);

  Impl(const Application& application, ServerOptions opts)
      : app(application), options(std::move(opts)), ioc(std::max(1, options.io_threads)),
        control(asio::make_strand(ioc)) {
    if (!options.error_log) options.error_log = [](const std::string& text) { std::cerr << text << std::endl; };
  }

  void log_error(const std::string& text) {
    try {
      options.error_log(text);
    } catch (...) {
    }
  }

  std::size_t connection_count() {
    std::lock_guard lock(connections_mutex);
    return connections.size();
  }

  // Takes `bytes` more of the shared body allowance; false when they do not fit.
  bool reserve_body_bytes(std::size_t bytes) {
    std::size_t used = buffered_body_bytes.load();
    do {
      if (bytes > options.max_buffered_body_bytes || used > options.max_buffered_body_bytes - bytes) return false;
    } while (!buffered_body_bytes.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void release_body_bytes(std::size_t bytes) { buffered_body_bytes -= bytes; }

  void begin_stop();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> drain();
  void for_each_connection(const std::function<void(const std::shared_ptr<Connection>&)>& fn);
};

// The part of the shared body allowance one request holds; given back when the request is done.
class BodyReservation {
 public:
  explicit BodyReservation(Server::Impl& server) : server_(server) {}
  ~BodyReservation() { server_.release_body_bytes(bytes_); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  // Grows the reservation to at least `total` bytes; false when the allowance is used up.
  bool cover(std::size_t total) {
    if (total <= bytes_) return true;
    if (!server_.reserve_body_bytes(total - bytes_)) return false;
    bytes_ = total;
    return true;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  Server::Impl& server_;
  std::size_t bytes_ = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), wait_timer_(stream_.get_executor()),
        body_timer_(stream_.get_executor()) {
    // What the parser has not taken yet stays in the buffer: a head, or a chunk-size line or trailer
    // still without its end. Body bytes are taken as they arrive, so beyond a head and one read's room
    // the buffer never grows, and a line that would make it grow is refused as malformed.
    buffer_.max_size(server_.options.max_header_bytes + body_read_room);
    beast::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      client_host_ = remote.address().to_string();
      client_port_ = remote.port();
    }
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  asio::awaitable<void> run();

  // On the connection's strand.
  void on_server_stop() {
    if (phase_ == Phase::idle) {
      beast::error_code ec;
      stream_.socket().close(ec);
    } else if (phase_ == Phase::streaming) {
      wait_timer_.cancel();
    }
  }
  void force_close() {
    beast::error_code ec;
    stream_.socket().close(ec);
    wait_timer_.cancel();
  }

 private:
  friend class ConnectionWriter;
  enum class Phase { idle, busy, streaming };

  asio::awaitable<bool> send(Response& response, const Request& request, bool keep_alive, unsigned version);
  asio::awaitable<void> send_stream(Response& response, unsigned version);
  asio::awaitable<void> watch_disconnect(std::shared_ptr<Connection> self);
  asio::awaitable<void> send_simple(int status, std::string body, std::string content_type, unsigned version);
  asio::awaitable<void> linger();

  // The body's deadline: when it passes, the pending read is cancelled and body_timed_out_ is set,
  // so that the request can still be answered (the stream's own timeout would close the socket).
  void arm_body_deadline(std::chrono::steady_clock::time_point deadline) {
    const unsigned generation = ++body_timer_generation_;
    body_timer_.expires_at(deadline);
    body_timer_.async_wait([self = shared_from_this(), generation](const beast::error_code& ec) {
      if (ec || generation != self->body_timer_generation_) return;
      self->body_timed_out_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }
  void disarm_body_deadline() {
    ++body_timer_generation_;
    body_timer_.cancel();
  }

  Server::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  asio::steady_timer wait_timer_;
  asio::steady_timer body_timer_;
  unsigned body_timer_generation_ = 0;
  bool body_timed_out_ = false;
  Phase phase_ = Phase::idle;
  bool disconnected_ = false;  // a write failed or the connection broke: nothing more reaches the client
  bool read_closed_ = false;   // the client sent its last byte: gone, or only done sending (a half-close)
  bool woken_ = false;
  bool chunked_ = true;  // a streamed body in chunks (HTTP/1.1), else bare until the close
  std::string client_host_;
  std::uint16_t client_port_ = 0;
};

class ConnectionWriter : public StreamWriter {
 public:
  explicit ConnectionWriter(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  // A reply under way is written to its end while the server stops (within the graceful stop's time):
  // streams that only wait for news end at the stop through open().
  asio::awaitable<bool> write(std::string_view chunk) override {
    // A client that only ended its sending side still reads: the reply goes on until a write fails.
    if (connection_->disconnected_) co_return false;
    if (chunk.empty()) co_return true;  // an empty chunk would end the body
    beast::error_code ec;
    connection_->stream_.expires_after(connection_->server_.options.write_timeout);
    const asio::const_buffer bytes(chunk.data(), chunk.size());
    if (connection_->chunked_)
      co_await asio::async_write(connection_->stream_, bhttp::make_chunk(bytes),
                                 asio::redirect_error(asio::use_awaitable, ec));
    else
      co_await asio::async_write(connection_->stream_, bytes, asio::redirect_error(asio::use_awaitable, ec));
    connection_->stream_.expires_never();
    if (ec) {
      connection_->disconnected_ = true;
      co_return false;
    }
    co_return true;
  }
  bool client_disconnected() const override { return connection_->disconnected_ || connection_->read_closed_; }
  bool server_stopping() const override { return connection_->server_.stopping.load(); }
  asio::awaitable<void> wait(std::chrono::milliseconds duration) override {
    if (connection_->woken_) {
      connection_->woken_ = false;
      co_return;
    }
    if (!open()) co_return;
    beast::error_code ec;
    connection_->wait_timer_.expires_after(duration);
    co_await connection_->wait_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    connection_->woken_ = false;
  }
  std::function<void()> waker() override {
    std::weak_ptr<Connection> weak = connection_;
    auto executor = connection_->executor();
    return [weak, executor] {
      asio::post(executor, [weak] {
        if (auto connection = weak.lock()) {
          connection->woken_ = true;
          connection->wait_timer_.cancel();
        }
      });
    };
  }

 private:
  std::shared_ptr<Connection> connection_;
};

asio::awaitable<void> Connection::send_simple(int status, std::string body, std::string content_type, unsigned version) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(status), version};
  out.set(bhttp::field::date, http_date());
  out.set(bhttp::field::content_type, content_type);
  out.set(bhttp::field::content_length, std::to_string(body.size()));
  out.set(bhttp::field::connection, "close");
  out.body() = std::move(body);
  beast::error_code ec;
  stream_.expires_after(server_.options.write_timeout);
  co_await bhttp::async_write(stream_, out, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<bool> Connection::send(Response& response, const Request& request, bool keep_alive, unsigned version) {
  if (response.stream) {
    co_await send_stream(response, version);
    co_return false;
  }
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(response.status));
  out.set(bhttp::field::date, http_date());
  bool bodyless = response.status < 200 || response.status == 204 || response.status == 304;
  bool length_placed = false;
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "content-length")) {
      if (!bodyless && !length_placed) out.insert(name, std::to_string(response.body.size()));
      length_placed = true;
    } else if (!iequals(name, "transfer-encoding") && !iequals(name, "connection")) {
      out.insert(name, value);
    }
  }
  if (!length_placed && !bodyless) out.insert(bhttp::field::content_length, std::to_string(response.body.size()));
  if (!keep_alive) out.insert(bhttp::field::connection, "close");
  if (request.method != "HEAD" && !bodyless) out.body() = std::move(response.body);
  beast::error_code ec;
  stream_.expires_after(server_.options.write_timeout);
  co_await bhttp::async_write(stream_, out, asio::redirect_error(asio::use_awaitable, ec));
  stream_.expires_never();
  co_return !ec;
}

asio::awaitable<void> Connection::watch_disconnect(std::shared_ptr<Connection> keep_alive) {
  (void)keep_alive;  // holds the connection while the watch is pending
  char scratch[1024];
  for (;;) {
    beast::error_code ec;
    co_await stream_.socket().async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::eof) read_closed_ = true;
      else disconnected_ = true;
      break;
    }
  }
  wait_timer_.cancel();
}

asio::awaitable<void> Connection::send_stream(Response& response, unsigned version) {
  bhttp::response<bhttp::empty_body> head;
  head.version(version);
  head.result(static_cast<unsigned>(response.status));
  head.set(bhttp::field::date, http_date());
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
    head.insert(name, value);
  }
  // A stream runs until its producer ends; the connection closes after it.
  head.insert(bhttp::field::connection, "close");
  // An HTTP/1.0 client knows no chunks: its body is the bare bytes, ended by the close.
  chunked_ = version >= 11;
  head.chunked(chunked_);
  bhttp::response_serializer<bhttp::empty_body> serializer{head};
  beast::error_code ec;
  stream_.expires_after(server_.options.write_timeout);
  co_await bhttp::async_write_header(stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
  stream_.expires_never();
  if (ec) co_return;

  phase_ = Phase::streaming;
  auto self = shared_from_this();
  asio::co_spawn(executor(), watch_disconnect(self), asio::detached);
  ConnectionWriter writer(self);
  std::string failure;
  try {
    co_await (*response.stream)(writer);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) server_.log_error("Error in streamed reply: " + failure);
  if (!disconnected_ && failure.empty() && chunked_) {
    stream_.expires_after(server_.options.write_timeout);
    co_await asio::async_write(stream_, bhttp::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
    stream_.expires_never();
  }
}

asio::awaitable<void> Connection::linger() {
  // Our side ends first, then what the client still sends (the rest of a refused body) is read and
  // dropped for a moment: closing with unread input would reset the connection, and the reset can
  // destroy the reply before the client has read it.
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec && !server_.stopping) {
    buffer_.clear();
    stream_.expires_after(std::chrono::seconds(2));
    std::size_t drained = 0;
    while (drained < (std::size_t{1} << 20)) {
      std::size_t n = co_await stream_.async_read_some(buffer_.prepare(64 << 10), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      drained += n;
    }
    stream_.expires_never();
  }
  stream_.socket().close(ec);
}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  const auto& options = server_.options;
  bool first = true;
  try {
    for (;;) {
      if (server_.stopping) break;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
      // The body limit is applied after the access guard has seen the head (a refusal comes first).
      parser.body_limit(boost::none);
      phase_ = Phase::idle;
      stream_.expires_after(first || buffer_.size() > 0 ? options.header_timeout : options.keep_alive_timeout);
      beast::error_code ec;
      co_await bhttp::async_read_header(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
      first = false;
      if (ec) {
        phase_ = Phase::busy;
        if (ec == bhttp::error::header_limit) {
          co_await send_simple(431, "Request Header Fields Too Large", "text/plain; charset=utf-8", 11);
        } else if (is_malformed_message(ec)) {
          co_await send_simple(400, "Invalid HTTP request received.", "text/plain; charset=utf-8", 11);
        }
        break;
      }
      phase_ = Phase::busy;
      stream_.expires_never();
      auto& head = parser.get();
      const unsigned version = head.version();
      Request request;
      request.method = std::string(head.method_string());
      parse_target(request, head.target());
      for (const auto& field : head) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.client_host = client_host_;
      request.client_port = client_port_;
      auto upgrade = request.header("upgrade");
      request.websocket = upgrade && has_token_ci(*upgrade, "websocket");
      const bool has_body = !parser.is_done();

      if (int fault = transfer_encoding_fault(head)) {
        co_await send_simple(fault, fault == 400 ? "Invalid HTTP request received." : "Not Implemented",
                             "text/plain; charset=utf-8", version);
        break;
      }

      if (auto refusal = server_.app.admit(request)) {
        bool keep_alive = head.keep_alive() && !has_body && !refusal->close_connection && !server_.stopping;
        bool sent = co_await send(*refusal, request, keep_alive, version);
        if (!sent || !keep_alive) break;
        continue;
      }
      BodyReservation reservation(server_);
      if (has_body) {
        const bool anonymous = server_.app.has_access_guard() && !is_authed(request);
        const std::size_t body_cap =
            anonymous ? std::min(options.anonymous_max_body_bytes, options.max_body_bytes) : options.max_body_bytes;
        const auto length = parser.content_length();
        if (length && *length > body_cap) {
          co_await send_simple(413, too_large_body(), "application/json", version);
          break;
        }
        // A body is reserved as it arrives, one read's worth of room ahead, up to its declared length:
        // a client that declares much and sends little holds little of the allowance.
        const std::size_t body_end = length ? static_cast<std::size_t>(*length) : body_cap;
        if (!reservation.cover(std::min(body_end, body_read_room))) {
          co_await send_simple(503, busy_body(), "application/json", version);
          break;
        }
        // An HTTP/1.0 client knows no interim reply: its expectation is passed over.
        if (auto expect = request.header("expect"); version >= 11 && expect && iequals(*expect, "100-continue")) {
          bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, version};
          stream_.expires_after(options.write_timeout);
          co_await bhttp::async_write(stream_, proceed, asio::redirect_error(asio::use_awaitable, ec));
          stream_.expires_never();
          if (ec) break;
        }
        parser.body_limit(static_cast<std::uint64_t>(body_cap));
        // Reads are as large as the buffer's spare room: give an upload room for big reads. The room
        // stays with the connection (giving it back per request costs more than it saves); an idle
        // connection is closed after the keep-alive time anyway.
        buffer_.reserve(body_read_room);
        const auto body_start = std::chrono::steady_clock::now();
        body_timed_out_ = false;
        bool over_budget = false;
        while (!parser.is_done()) {
          const std::size_t received = parser.get().body().size();
          if (!reservation.cover(std::min(body_end, received + body_read_room))) {
            over_budget = true;
            break;
          }
          auto deadline = std::chrono::steady_clock::now() + options.body_idle_timeout;
          if (options.body_min_rate > 0) {
            const auto allowed = body_start + options.body_grace +
                                 std::chrono::milliseconds(received * 1000 / options.body_min_rate);
            deadline = std::min(deadline, allowed);
          }
          arm_body_deadline(deadline);
          co_await bhttp::async_read_some(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
          disarm_body_deadline();
          if (ec) break;
        }
        if (over_budget) {
          co_await send_simple(503, busy_body(), "application/json", version);
          break;
        }
        if (ec && body_timed_out_) {
          co_await send_simple(408, body_timeout_body(), "application/json", version);
          break;
        }
        if (ec == bhttp::error::body_limit) {
          co_await send_simple(413, too_large_body(), "application/json", version);
          break;
        }
        if (ec && is_malformed_message(ec)) {
          co_await send_simple(400, "Invalid HTTP request received.", "text/plain; charset=utf-8", version);
          break;
        }
        if (ec) break;
        request.body = std::move(parser.get().body());
      }

      Response response;
      bool failed = false;
      try {
        response = co_await server_.app.handle(request);
      } catch (const std::exception& error) {
        server_.log_error("Unhandled error on " + request.method + " " + request.path + ": " + error.what());
        failed = true;
      } catch (...) {
        server_.log_error("Unhandled error on " + request.method + " " + request.path);
        failed = true;
      }
      if (failed) response = text_response("Internal Server Error", 500);
      bool keep_alive = parser.get().keep_alive() && !response.close_connection && !server_.stopping && !request.websocket;
      bool sent = co_await send(response, request, keep_alive, version);
      if (!sent || !keep_alive) break;
    }
  } catch (const std::exception& error) {
    server_.log_error(std::string("Connection error: ") + error.what());
  }
  co_await linger();
  wait_timer_.cancel();
  std::lock_guard lock(server_.connections_mutex);
  server_.connections.erase(this);
}

void Server::Impl::for_each_connection(const std::function<void(const std::shared_ptr<Connection>&)>& fn) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(connections_mutex);
    for (auto& [key, weak] : connections) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
  }
  for (const auto& connection : live) fn(connection);
}

asio::awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::make_strand(ioc), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopping || !acceptor->is_open()) break;
      // Out of descriptors and the like: wait a moment rather than spin.
      asio::steady_timer pause(control, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (connection_count() >= options.max_connections) {
      // Answered with 503 on the side; a flood beyond what those answers can cover is just closed.
      if (refusing->load() >= 64) continue;
      ++*refusing;
      auto executor = socket.get_executor();
      asio::co_spawn(executor, refuse_connection(std::move(socket), refusing), asio::detached);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    {
      std::lock_guard lock(connections_mutex);
      connections[connection.get()] = connection;
    }
    asio::co_spawn(connection->executor(), connection->run(), asio::detached);
  }
}

void Server::Impl::begin_stop() {
  if (stopping.exchange(true)) return;
  asio::post(control, [this] {
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
  });
  for_each_connection([](const std::shared_ptr<Connection>& connection) {
    asio::post(connection->executor(), [connection] { connection->on_server_stop(); });
  });
  asio::co_spawn(control, drain(), asio::detached);
}

asio::awaitable<void> Server::Impl::drain() {
  asio::steady_timer timer(control);
  auto deadline = std::chrono::steady_clock::now() + options.graceful_timeout;
  beast::error_code ec;
  while (connection_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (connection_count() > 0) {
    log_error("Graceful stop timed out: closing " + std::to_string(connection_count()) + " connection(s)");
    for_each_connection([](const std::shared_ptr<Connection>& connection) {
      asio::post(connection->executor(), [connection] { connection->force_close(); });
    });
    auto cut = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (connection_count() > 0 && std::chrono::steady_clock::now() < cut) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (signals) signals->cancel(ec);
  ioc.stop();
}

Server::Server(const Application& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() = default;

void Server::stop() { impl_->begin_stop(); }

int Server::run() {
  auto& impl = *impl_;
  // Taken from here on: a stop asked for during start-up is held until the server listens, and then
  // ends it as any stop does (the shut-down steps run).
  if (impl.options.handle_signals) impl.signals.emplace(impl.control, SIGINT, SIGTERM);
  try {
    impl.app.run_startup();
  } catch (const std::exception& error) {
    impl.log_error(std::string("Application startup failed: ") + error.what());
    return 3;
  }

  try {
    if (impl.options.port < 0 || impl.options.port > 65535) throw std::out_of_range("port must be 0-65535");
    tcp::resolver resolver(impl.ioc);
    const auto flags = tcp::resolver::passive | tcp::resolver::numeric_service;
    const std::string service = std::to_string(impl.options.port);
    // A name (not an IPv6 literal) is listened on at its IPv4 address when it has one: "localhost"
    // may resolve to ::1 first, and the tools reach a server at 127.0.0.1 by default.
    tcp::resolver::results_type endpoints;
    if (impl.options.host.find(':') == std::string::npos) {
      boost::system::error_code v4_error;
      endpoints = resolver.resolve(tcp::v4(), impl.options.host, service, flags, v4_error);
      if (v4_error) endpoints = {};
    }
    if (endpoints.empty()) endpoints = resolver.resolve(impl.options.host, service, flags);
    const tcp::endpoint endpoint = *endpoints.begin();
    impl.acceptor.emplace(impl.control);
    impl.acceptor->open(endpoint.protocol());
    impl.acceptor->set_option(asio::socket_base::reuse_address(true));
    impl.acceptor->bind(endpoint);
    impl.acceptor->listen(asio::socket_base::max_listen_connections);
    port_ = impl.acceptor->local_endpoint().port();
  } catch (const boost::system::system_error& error) {
    // the system's reason alone: the exception's own text also carries the library's source location
    impl.log_error("Could not listen on " + impl.options.host + ":" + std::to_string(impl.options.port) + ": " +
                   error.code().message());
    return 1;
  } catch (const std::exception& error) {
    impl.log_error("Could not listen on " + impl.options.host + ":" + std::to_string(impl.options.port) + ": " +
                   error.what());
    return 1;
  }
  if (impl.options.on_listening) impl.options.on_listening(port_.load());

  if (impl.options.handle_signals) {
    std::function<void(const beast::error_code&, int)> on_signal;
    std::chrono::steady_clock::time_point first_signal{};
    on_signal = [&impl, &on_signal, &first_signal](const beast::error_code& ec, int) {
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      // A second signal stops at once; one within a second of the first is the same request
      // delivered twice (Ctrl+C reaches both this process and a parent that passes it on).
      if (impl.stopping && now - first_signal >= std::chrono::seconds(1)) {
        impl.ioc.stop();
        return;
      }
      if (!impl.stopping) first_signal = now;
      impl.begin_stop();
      impl.signals->async_wait(on_signal);
    };
    impl.signals->async_wait(on_signal);
    asio::co_spawn(impl.control, impl.accept_loop(), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 1; i < impl.options.io_threads; ++i) threads.emplace_back([&impl] { impl.ioc.run(); });
    impl.ioc.run();
    for (auto& thread : threads) thread.join();
  } else {
    asio::co_spawn(impl.control, impl.accept_loop(), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 1; i < impl.options.io_threads; ++i) threads.emplace_back([&impl] { impl.ioc.run(); });
    impl.ioc.run();
    for (auto& thread : threads) thread.join();
  }
  if (impl.stopping.load() == false) impl.stopping = true;

  try {
    impl.app.run_shutdown();
  } catch (const std::exception& error) {
    impl.log_error(std::string("Application shutdown failed: ") + error.what());
    return 1;
  }
  return 0;
}

}  // namespace tolvane::server::http
