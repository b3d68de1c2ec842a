#pragma once
// One web application: its settings, the ordered route table, the access guard, the middleware
// stack, start-up and shut-down hooks, and the API document with its two documentation pages.
//
// A request passes, outermost first: the server-error layer (in the server), the access guard (on
// the request head, before the body is read), the middlewares (the last added is the outermost),
// the exception layer (HttpError -> {"detail": ...}), then the router.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http/access_guard.hpp"
#include "server/http/middleware.hpp"
#include "server/http/router.hpp"

namespace tolvane::server::http {

struct AppSettings {
  std::string title{};
  std::string description{};
  std::string version{};
  std::string openapi_url = "/openapi.json";
  std::string docs_url = "/docs";
  std::string redoc_url = "/redoc";
  // Where swagger-ui-dist/ and redoc/bundles/ are found; empty: looked up at run time
  // (TOLVANE_WEB_ASSETS, the installed data folder, the source tree's node_modules).
  std::string web_assets_dir{};
};

class Application {
 public:
  explicit Application(AppSettings settings);

  Router& router() { return router_; }
  const Router& router() const { return router_; }
  const AppSettings& settings() const { return settings_; }

  // Places the middleware outside every middleware added before it.
  void add_middleware(std::shared_ptr<Middleware> middleware);
  void set_access_guard(std::shared_ptr<const AccessGuard> guard) { guard_ = std::move(guard); }
  bool has_access_guard() const { return guard_ != nullptr; }

  // Start-up hooks run in order before the server listens; an error ends start-up. Shut-down hooks
  // run in order after serving ended; an error skips the later ones.
  void on_startup(std::function<void()> hook) { startup_.push_back(std::move(hook)); }
  void on_shutdown(std::function<void()> hook) { shutdown_.push_back(std::move(hook)); }
  void run_startup() const;
  void run_shutdown() const;

  // The request-head gate (access guard): a refusal to send, or nullopt to go on.
  std::optional<Response> admit(Request& request) const;
  // Everything after the gate: middlewares, exception layer, router.
  boost::asio::awaitable<Response> handle(Request& request) const;

  // OpenAPI 3.1 document of the routes listed in it.
  Json openapi() const;

 private:
  friend class Next;
  boost::asio::awaitable<Response> call_layer(std::size_t layer, Request& request) const;
  boost::asio::awaitable<Response> exception_layer(Request& request) const;
  void add_documentation_routes();

  AppSettings settings_;
  Router router_;
  std::shared_ptr<const AccessGuard> guard_;
  std::vector<std::shared_ptr<Middleware>> middlewares_;  // outermost first
  std::vector<std::function<void()>> startup_;
  std::vector<std::function<void()>> shutdown_;
};

// The folder holding swagger-ui-dist/ and redoc/, or empty when none is found.
std::string find_web_assets_dir(const std::string& configured);

}  // namespace tolvane::server::http
