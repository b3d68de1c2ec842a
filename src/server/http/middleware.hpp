#pragma once
// Layers between the server and the router. Each layer gets the request and the rest of the chain.
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace tolvane::server::http {

class Application;

// The rest of the chain below a layer.
class Next {
 public:
  Next(const Application& app, std::size_t layer) : app_(&app), layer_(layer) {}
  boost::asio::awaitable<Response> operator()(Request& request) const;

 private:
  const Application* app_;
  std::size_t layer_;
};

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual boost::asio::awaitable<Response> handle(Request& request, Next next) const = 0;
};

// Re-indents every whole JSON reply (two spaces, raw UTF-8) unless the last "pretty" query value is
// exactly "false"; other replies, and every streamed reply, pass untouched.
class PrettyJsonMiddleware : public Middleware {
 public:
  boost::asio::awaitable<Response> handle(Request& request, Next next) const override;
  // The rewrite of one reply; returns it unchanged when its body is not JSON.
  static Response reindent(Response response);
  // Whether a request leaves its replies re-indented (a streamed JSON reply lays itself out so).
  static bool wanted(const Request& request);
  // The layout of a re-indented reply.
  static JsonDumpOptions layout();
};

// Cross-origin headers for the configured origins: answers pre-flights itself and marks other
// replies. Acts only on requests that send Origin, and not at all when no origin is configured.
class CorsMiddleware : public Middleware {
 public:
  struct Options {
    std::vector<std::string> allow_origins{};
    std::vector<std::string> allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
    std::vector<std::string> allow_headers = {"*"};
    std::vector<std::string> expose_headers{};
    int max_age = 600;
  };
  explicit CorsMiddleware(Options options);
  boost::asio::awaitable<Response> handle(Request& request, Next next) const override;

 private:
  bool origin_allowed(const std::string& origin) const;
  Options options_;
  bool allow_all_origins_;
  bool allow_all_headers_;
};

}  // namespace tolvane::server::http
