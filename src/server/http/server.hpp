#pragma once
// The HTTP/1.1 server under an Application: Beast on Asio, I/O threads separate from the worker
// pool, request limits, slow-client timeouts, streaming with client-disconnect detection, and a
// graceful stop on SIGINT/SIGTERM (stop accepting, end streams, finish requests in flight, then run
// the shut-down hooks).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/http/application.hpp"

namespace tolvane::server::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  // 0: any free port (see on_listening); a port outside 0-65535 fails to listen, as a taken one does.
  std::int64_t port = 8000;
  int io_threads = 1;
  std::size_t max_body_bytes = std::size_t{256} << 20;  // 413 above
  // The cap for requests the access guard admitted without a credential (public paths, pre-flights):
  // the sign-in body is tiny, and nobody anonymous gets to park large bodies in memory.
  std::size_t anonymous_max_body_bytes = std::size_t{64} << 10;
  // All request bodies being read or handled at one time; a body that does not fit gets 503.
  std::size_t max_buffered_body_bytes = std::size_t{1} << 30;
  // Open connections; the next one gets 503 and is closed.
  std::size_t max_connections = 1000;
  std::size_t max_header_bytes = std::size_t{64} << 10;  // 431 above
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};  // whole request head
  std::chrono::milliseconds body_idle_timeout{std::chrono::seconds(60)};  // between body reads
  // A body must arrive at body_min_rate bytes per second on average once body_grace has passed
  // (408 otherwise), so a client trickling a byte now and then cannot hold a connection for ever.
  std::chrono::milliseconds body_grace{std::chrono::seconds(10)};
  std::size_t body_min_rate = 1024;
  std::chrono::milliseconds keep_alive_timeout{std::chrono::seconds(5)};  // idle between requests
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};  // per write
  std::chrono::milliseconds graceful_timeout{std::chrono::seconds(10)};  // then connections are cut
  bool handle_signals = true;  // SIGINT/SIGTERM stop the server
  // Called once the server listens, with the bound port.
  std::function<void(std::uint16_t)> on_listening;
  // Receives the text of errors that escaped the application (default: standard error).
  std::function<void(const std::string&)> error_log;
};

class Server {
 public:
  Server(const Application& app, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the start-up hooks, listens, serves until stop() or a signal, stops gracefully and runs the
  // shut-down hooks. Returns the exit status: 0, 3 when start-up failed, 1 when binding failed.
  int run();
  // Thread-safe; returns at once.
  void stop();
  std::uint16_t port() const { return port_.load(); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint16_t> port_{0};
};

}  // namespace tolvane::server::http
