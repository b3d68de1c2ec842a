// The test application: prints "listening on <port>" once it serves, "startup" and "shutdown" from
// its hooks, and stops on SIGINT/SIGTERM.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "routes.hpp"
#include "server/http/server.hpp"

using namespace tolvane::server::http;

// Turns the options into settings, builds the application around them and hands over to the
// server, whose run() gives the exit status. An unknown option ends the program with status 2
// before any of that is built.
int main(int argc, char** argv) {
  ServerOptions options;
  // Port 0 makes the system pick a free port, so several runs can go side by side; the listening
  // line tells which one it was.
  options.port = 0;
  std::string guard_host;
  std::string token = "test-token";
  std::vector<std::string> origins;
  int workers = 4;
  bool fail_startup = false;
  McpTransportOptions mcp_options;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i past the value it returns, so the loop does not take that value for an option. In
    // "--token --x" the text "--x" is therefore the token.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--host") options.host = value();
    else if (arg == "--port") options.port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (arg == "--guard-host") guard_host = value();
    else if (arg == "--token") token = value();
    else if (arg == "--cors") {
      std::string list = value();
      std::size_t start = 0;
      // Splits at commas and drops empty pieces: "a,,b" gives "a" and "b". After the last piece
      // end is list.size(), so start lands one past it and the loop ends.
      while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) origins.push_back(list.substr(start, end - start));
        start = end + 1;
      }
    } else if (arg == "--io-threads") options.io_threads = std::stoi(value());
    else if (arg == "--workers") workers = std::stoi(value());
    else if (arg == "--max-body") options.max_body_bytes = std::stoull(value());
    else if (arg == "--max-header") options.max_header_bytes = std::stoull(value());
    else if (arg == "--anonymous-max-body") options.anonymous_max_body_bytes = std::stoull(value());
    else if (arg == "--max-buffered") options.max_buffered_body_bytes = std::stoull(value());
    else if (arg == "--max-connections") options.max_connections = std::stoull(value());
    else if (arg == "--body-grace-ms") options.body_grace = std::chrono::milliseconds(std::stoll(value()));
    else if (arg == "--body-min-rate") options.body_min_rate = std::stoull(value());
    else if (arg == "--header-timeout-ms") options.header_timeout = std::chrono::milliseconds(std::stoll(value()));
    else if (arg == "--keep-alive-ms") options.keep_alive_timeout = std::chrono::milliseconds(std::stoll(value()));
    else if (arg == "--graceful-ms") options.graceful_timeout = std::chrono::milliseconds(std::stoll(value()));
    else if (arg == "--mcp-idle-ms") mcp_options.session_idle_timeout = std::chrono::milliseconds(std::stoll(value()));
    else if (arg == "--mcp-max-sessions") mcp_options.max_sessions = std::stoull(value());
    else if (arg == "--mcp-evict-idle-ms") mcp_options.evict_after_idle = std::chrono::milliseconds(std::stoll(value()));
    else if (arg == "--fail-startup") fail_startup = true;
    else {
      std::cerr << "unknown option " << arg << std::endl;
      return 2;
    }
  }
  // Filled in after the loop, so --host counts wherever it stands on the command line.
  if (guard_host.empty()) guard_host = options.host;

  Application app(AppSettings{.title = "Tolvane ANPR Server",
                              .description = "License Plate Detection and Recognition API with REST, MCP, and Web Dashboard interfaces.",
                              .version = "0.1.0"});
  auto state = tolvane::test_app::make_state(workers);
  auto mcp = std::make_shared<McpTransport>(tolvane::test_app::make_test_tools(), mcp_options);

  // Browsers hide most response headers from scripts of another origin unless they are exposed,
  // and an MCP client needs to read its session id.
  app.add_middleware(std::make_shared<CorsMiddleware>(CorsMiddleware::Options{.allow_origins = origins,
                                                                               .expose_headers = {"Mcp-Session-Id"}}));
  app.add_middleware(std::make_shared<PrettyJsonMiddleware>());
  // The guard gets the same origins as the CORS middleware, so one --cors option sets both.
  app.set_access_guard(std::make_shared<AccessGuard>(guard_host, token, origins));
  tolvane::test_app::register_routes(app, state, mcp);

  // With --fail-startup the hook throws before the MCP transport starts and before "startup" is
  // printed.
  app.on_startup([fail_startup, mcp] {
    if (fail_startup) throw std::runtime_error("storage section missing");
    mcp->start();
    std::cout << "startup" << std::endl;
  });
  // The transport stops before the pool does. The hook holds shared pointers, so both objects
  // still exist when it runs.
  app.on_shutdown([mcp, state] {
    mcp->stop();
    state->pool.shutdown(false);
    std::cout << "shutdown" << std::endl;
  });

  // std::endl flushes at once, so a parent process reading through a pipe sees the port without
  // delay.
  options.on_listening = [](std::uint16_t port) { std::cout << "listening on " << port << std::endl; };
  Server server(app, options);
  return server.run();
}
