// tl-anpr-server: loads the configuration, builds the server application and
// serves it on the given host and port until SIGINT or SIGTERM. Exit status 0
// after a clean stop, 2 for a bad command line, 3 when start-up fails, 1 when
// the address cannot be bound.
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/pyform.hpp"
#include "manager/probes.hpp"
#include "server/app/server_app.hpp"
#include "server/config/server_config.hpp"
#include "server/http/server.hpp"
#include "server/routes/detection_routes.hpp"
#include "server/routes/image_url_fetch.hpp"

namespace {

constexpr const char *usage = "usage: tl-anpr-server [-h] [--host HOST] "
                              "[--port PORT] [--config CONFIG]\n";
// Whole request bodies (a batch included) above this are refused before they
// are read.
constexpr std::size_t max_request_body = std::size_t{64} << 20;

struct Options {
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<std::string> config;
};

int fail_usage(const std::string &message) {
  std::cerr << usage << "tl-anpr-server: error: " << message << "\n";
  return 2;
}

std::optional<int> parse_port(const std::string &text) {
  int value = 0;
  const char *start = text.data() + (text.starts_with('+') ? 1 : 0);
  const auto [end, error] =
      std::from_chars(start, text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > 65535)
    return std::nullopt;
  return value;
}

// A whole number in decimal digits, with an optional sign, of any size.
bool is_whole_number(const std::string &text) {
  const std::size_t digits = text.find_first_not_of("+-") == 1 ? 1 : 0;
  return text.size() > digits &&
         text.find_first_not_of("0123456789", digits) == std::string::npos;
}

} // namespace

int main(int argc, char **argv) {
  using namespace tolvane;
  // A console write to a closed pipe (the server's output piped into a pager
  // or `head`) fails like any other write instead of ending the server.
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << usage;
      return 0;
    }
    std::string value;
    const auto equals = arg.find('=');
    const std::string name =
        arg.rfind("--", 0) == 0 && equals != std::string::npos
            ? arg.substr(0, equals)
            : arg;
    if (name != "--host" && name != "--port" && name != "--config")
      return fail_usage("unrecognized arguments: " + arg);
    if (equals != std::string::npos && name != arg) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return fail_usage("argument " + name + ": expected one argument");
    }
    if (name == "--host")
      options.host = value;
    else if (name == "--config")
      options.config = value;
    else if (auto port = parse_port(value))
      options.port = *port;
    else if (is_whole_number(value))
      return fail_usage("argument --port: port must be 0-65535, not " + value);
    else
      return fail_usage("argument --port: invalid int value: '" + value + "'");
  }

  if (const char *port = std::getenv("TOLVANE_URL_INPUT_LOOPBACK_PORT");
      port != nullptr && *port != '\0') {
    if (auto parsed = parse_port(port))
      server::routes::allow_loopback_port(static_cast<std::uint16_t>(*parsed));
  }

  std::unique_ptr<server::app::ServerApp> app;
  server::http::ServerOptions server_options;
  try {
    std::optional<std::filesystem::path> path;
    if (options.config && !options.config->empty())
      path = *options.config;
    Json config = server_config::load_config(path);
    if (!config.contains("server") || !config["server"].is_object())
      config["server"] = Json::object();
    if (options.host)
      config["server"]["host"] = *options.host;
    if (options.port)
      config["server"]["port"] = *options.port;
    const Json host = config["server"].value("host", Json("127.0.0.1"));
    const Json port = config["server"].value("port", Json(8000));
    server_options.host = host.get<std::string>();
    if (!port.is_number_integer())
      throw std::runtime_error("server port must be an integer, not " +
                               port.dump());
    server_options.port = saturated_int64(port);
    app = server::app::create_app(config);
  } catch (const std::exception &error) {
    std::cerr << "Application startup failed: " << error.what()
              << "\nApplication startup failed. Exiting.\n";
    return 3;
  }
  server_options.max_body_bytes = max_request_body;
  server_options.graceful_timeout = std::chrono::seconds(30);
  server_options.io_threads = 2;
  server_options.on_listening = [host =
                                     server_options.host](std::uint16_t port) {
    std::cout << "Listening on " << manager::base_url(host, port) << std::endl;
  };
  int status = 0;
  {
    server::http::Server server(app->application(), server_options);
    status = server.run();
  }
  if (status == 3) // start-up steps failed, as a failure to build the app does
    std::cerr << "Application startup failed. Exiting." << std::endl;
  // A bind failure ends serving without the shut-down sequence; whatever
  // start-up began stops here.
  app->stop();
  return status;
}
