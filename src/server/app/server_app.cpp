/*
 * Builds the web application from a configuration and ties its life to the process-wide state and
 * globals. create_app fills the shared slots (configuration, worker pool, token, MCP transport)
 * and registers start and stop as callbacks of the application. start then opens the history
 * database, loads the models and launches the monitor and the MCP transport, reading the
 * configuration back from the shared state. stop takes the same parts from the globals and shuts
 * them down, users before the things they use.
 */
#include "server/app/server_app.hpp"

#include <filesystem>

#include "build_config.hpp"
#include "server/app/route_table.hpp"
#include "server/config/server_config.hpp"
#include "server/core/health_monitor.hpp"
#include "server/core/model_loading.hpp"
#include "server/core/module_globals.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"
#include "server/history/store.hpp"
#include "server/http/access_guard.hpp"
#include "server/http/mcp_transport.hpp"
#include "server/http/middleware.hpp"
#include "server/mcp/server_tools.hpp"

namespace tolvane::server::app {

namespace {

// A section that is missing or not an object, such as "health": null, becomes an empty object, so
// callers can ask for values with defaults.
Json section_of(const Json &config, const char *name) {
  auto found = config.find(name);
  return found != config.end() && found->is_object() ? *found : Json::object();
}

} // namespace

std::unique_ptr<ServerApp> create_app(std::optional<Json> config) {
  core::ServerState &s = core::state();
  core::ModuleGlobals &g = core::globals();
  if (!config)
    config = server_config::load_config();
  // Has to be published here because start() reads the configuration from the state, not from this
  // argument.
  s.config.set(*config);

  auto app = std::make_unique<ServerApp>();
  // The server section is mandatory: at() throws without it, while a missing health section just
  // yields the defaults.
  const Json &server = config->at("server");
  app->captures_.threads = server_config::setting(server, "server", "threads", 4);
  g.executor.set(
      std::make_shared<http::WorkerPoolSlot>(app->captures_.threads));
  const Json health = section_of(*config, "health");
  app->captures_.health_enabled = truthy(health.value("enabled", Json(true)));
  app->captures_.health_interval =
      server_config::setting(health, "health", "interval", 30.0);
  app->captures_.health_max_failures = server_config::setting(
      health, "health", "max_failures", std::int64_t{3});

  app->application_ = std::make_unique<http::Application>(http::AppSettings{
      .title = "Tolvane ANPR Server",
      .description = "License Plate Detection and Recognition API with REST, "
                     "MCP, and Web Dashboard interfaces.",
      .version = build::version});
  http::Application &application = *app->application_;

  // Anything but an array leaves the list empty. The same list goes to the CORS middleware and the
  // access guard, so both work from the same origins.
  std::vector<std::string> origins;
  const Json cors = server.value("cors_origins", Json(nullptr));
  if (cors.is_array()) {
    for (const Json &origin : cors)
      origins.push_back(origin.is_string() ? origin.get<std::string>()
                                           : py_str(origin));
  }
  application.add_middleware(
      std::make_shared<http::CorsMiddleware>(http::CorsMiddleware::Options{
          .allow_origins = origins, .expose_headers = {"Mcp-Session-Id"}}));
  application.add_middleware(std::make_shared<http::PrettyJsonMiddleware>());
  const Json host = server.value("host", Json("127.0.0.1"));
  const std::string bind_host =
      host.is_string() ? host.get<std::string>() : py_str(host);
  // Must come before the guard is built, which is handed the token's value.
  s.api_token.set(server_config::ensure_api_token());
  application.set_access_guard(std::make_shared<http::AccessGuard>(
      bind_host, s.api_token.get(), origins));
  if (!http::is_loopback_host(bind_host)) {
    core::add_log("Bound beyond this machine: requests need the API token "
                  "(tl-anpr server token)",
                  "warning");
  }

  // A failure here costs only the MCP endpoint: the pointer stays null, the mount is left out and
  // the REST routes are still registered.
  std::shared_ptr<http::McpTransport> mcp;
  try {
    mcp = std::make_shared<http::McpTransport>(mcp::create_server_tools());
  } catch (const std::exception &error) {
    core::add_log(std::string("MCP mount skipped: ") + error.what(), "warning");
  }
  if (mcp)
    g.mcp.set(mcp);
  // Copied into the lambda so that the reader does not depend on the lifetime of the ServerApp. It
  // keeps reporting the count set at creation.
  const int captured_threads = app->captures_.threads;
  register_route_table(application.router(), mcp != nullptr,
                       [captured_threads] { return captured_threads; });
  if (mcp)
    core::add_log("MCP endpoint mounted at /mcp/", "info");

  // A raw pointer is enough: the callbacks are held by the application that this object owns, and
  // the object stays at its heap address when the unique_ptr is moved.
  ServerApp *self = app.get();
  application.on_startup([self] { self->start(); });
  application.on_shutdown([self] { self->stop(); });
  return app;
}

void ServerApp::start() {
  core::ServerState &s = core::state();
  core::ModuleGlobals &g = core::globals();
  // Set before the first step, since stop() returns at once on an application that was not started
  // and the catch below would then undo nothing.
  started_ = true;
  // Anything started here is stopped again when a later step fails: an
  // on-device enrichment server or a monitor thread must not outlive a start-up
  // that never served.
  try {
    const std::filesystem::path config_dir = server_config::get_config_dir();
    std::filesystem::create_directories(config_dir);
    std::filesystem::create_directory(config_dir / "logs");
    const Json config = s.config.get();
    const Json &storage = config.at("storage");
    // Without a configured path the history goes to server_history.db in the configuration folder.
    const Json database = storage.value(
        "database", Json((config_dir / "server_history.db").string()));
    s.db.set(std::make_shared<const server_db::ANPRDatabase>(
        database.get<std::string>()));
    s.results_dir.set(config_dir / "results");
    std::filesystem::create_directory(config_dir / "results");
    core::init_models(config);
    const Json &server = config.at("server");
    const Json backend =
        section_of(config, "models").value("backend", Json("cpu"));
    core::add_log("Server ready on " + py_str(server.at("host")) + ":" +
                      py_str(server.at("port")) +
                      " (threads=" + std::to_string(captures_.threads) +
                      ", backend=" + py_str(backend) + ")",
                  "success");
    if (captures_.health_enabled) {
      auto monitor = std::make_shared<core::HealthMonitor>(
          captures_.health_interval, captures_.health_max_failures);
      // Published before it is started, so that stop() finds the monitor even if start() throws.
      g.health_monitor.set(monitor);
      monitor->start();
    }
    if (auto mcp = g.mcp.get())
      mcp->start();
  } catch (...) {
    stop();
    throw;
  }
}

// The flag is set before the work, so a second call returns at once, for example the shutdown
// callback after a failed start. It is not reset: one ServerApp goes through a single start and
// stop.
void ServerApp::stop() {
  if (stopped_ || !started_)
    return;
  stopped_ = true;
  core::ModuleGlobals &g = core::globals();
  // The order matters: the MCP transport and the monitor stop first, then the pool is joined, and
  // only then are the enrichment backend and the database log released, which running jobs may
  // still need. Slots that were never filled are skipped, as after a start that failed early.
  if (auto mcp = g.mcp.get())
    mcp->stop();
  if (auto monitor = g.health_monitor.get())
    monitor->stop();
  // Joined, not abandoned: queued and running detections finish before what
  // they use goes away.
  if (auto pool = g.executor.get())
    pool->shutdown(true);
  core::release_mmc();
  // Nothing writes any more: the history file is left whole, its log folded in.
  if (auto db = core::state().db.get())
    db->release_log_index();
  core::add_log("Server shutting down", "info");
}

} // namespace tolvane::server::app
