#pragma once
// The server application: create_app builds the web application of this process
// from a configuration (worker pool, middlewares, access guard, MCP mount,
// route table) with its start-up and shut-down sequence. Start-up that fails
// part-way undoes what it started; shut-down stops taking work, joins the
// workers and releases the enrichment backend, and may run more than once.
#include <memory>
#include <optional>

#include "common/pyform.hpp"
#include "server/http/application.hpp"

namespace tolvane::server::app {

struct AppCaptures {
  int threads = 4;
  bool health_enabled = true;
  double health_interval = 30;
  std::int64_t health_max_failures = 3;
};

class ServerApp {
public:
  http::Application &application() { return *application_; }
  const AppCaptures &captures() const { return captures_; }
  // Runs the shut-down steps that have not run yet; safe to call again.
  void stop();

private:
  friend std::unique_ptr<ServerApp> create_app(std::optional<Json> config);
  void start();
  std::unique_ptr<http::Application> application_;
  AppCaptures captures_;
  bool started_ = false;
  bool stopped_ = false;
};

// `config`: used as given; none loads the stored configuration.
std::unique_ptr<ServerApp>
create_app(std::optional<Json> config = std::nullopt);

} // namespace tolvane::server::app
