/*
 * Drives a request through the web application's layers and registers its documentation routes.
 * After admit has let a request pass, handle enters call_layer at index 0; the Next given to a
 * middleware carries the following index, and once the index passes the stack the router runs
 * inside the exception layer. These request methods only read members filled during set-up, so
 * guard, middlewares and routes belong in place before requests are served.
 */
#include "server/http/application.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "build_config.hpp"
#include "common/install_paths.hpp"

namespace tolvane::server::http {

boost::asio::awaitable<Response> Next::operator()(Request& request) const { return app_->call_layer(layer_, request); }

Application::Application(AppSettings settings) : settings_(std::move(settings)) { add_documentation_routes(); }

// Inserting at the front keeps index 0 outermost: adding A and then B gives [B, A], so
// call_layer(0) runs B, its Next carries 1 and runs A, and A's Next carries 2 and reaches the
// exception layer.
void Application::add_middleware(std::shared_ptr<Middleware> middleware) {
  middlewares_.insert(middlewares_.begin(), std::move(middleware));
}

void Application::run_startup() const {
  for (const auto& hook : startup_) hook();
}

void Application::run_shutdown() const {
  for (const auto& hook : shutdown_) hook();
}

std::optional<Response> Application::admit(Request& request) const {
  // Without a guard every request is admitted and request.authed is left as it was, so is_authed
  // stays false unless something else sets it.
  if (!guard_) return std::nullopt;
  return guard_->check(request);
}

boost::asio::awaitable<Response> Application::handle(Request& request) const {
  if (request.websocket) {
    // No route takes websockets: the handshake is refused.
    Response refused = empty_response(403);
    refused.close_connection = true;
    co_return refused;
  }
  co_return co_await call_layer(0, request);
}

boost::asio::awaitable<Response> Application::call_layer(std::size_t layer, Request& request) const {
  if (layer < middlewares_.size()) co_return co_await middlewares_[layer]->handle(request, Next(*this, layer + 1));
  co_return co_await exception_layer(request);
}

// Only HttpError and its subclasses, such as ValidationError with its 422, become replies here.
// The middlewares therefore see a router's HttpError as an ordinary response, while other
// exceptions, and any HttpError a middleware throws itself, pass outwards.
boost::asio::awaitable<Response> Application::exception_layer(Request& request) const {
  std::optional<Response> failure;
  try {
    co_return co_await router_.dispatch(request);
  } catch (const HttpError& error) {
    failure = error_response(error.status(), error.detail(), error.headers());
  }
  co_return std::move(*failure);
}

// Returns the first candidate that holds the Swagger UI bundle, so a configured folder without it
// falls through to the later ones. ReDoc is not probed: a folder holding only redoc/ is passed
// over.
std::string find_web_assets_dir(const std::string& configured) {
  namespace fs = std::filesystem;
  std::vector<std::string> candidates;
  if (!configured.empty()) candidates.push_back(configured);
  if (const char* env = std::getenv("TOLVANE_WEB_ASSETS"); env && *env) candidates.emplace_back(env);
  for (const auto& data : installed_data_folders()) candidates.push_back((data / "web").string());
  candidates.push_back(std::string(build::source_dir) + "/node_modules");
  for (const auto& dir : candidates) {
    std::error_code ec;
    // The error_code overload reports a failed lookup without throwing, so the search goes on to
    // the next folder.
    if (fs::exists(fs::path(dir) / "swagger-ui-dist" / "swagger-ui-bundle.js", ec)) return dir;
  }
  return {};
}

namespace {

// Binary mode keeps the bytes unchanged. An empty file gives an empty string, distinct from the
// nullopt of a file that cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Single quotes stay as they are, so the result fits element text and double-quoted attributes,
// not single-quoted ones.
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The ReDoc page stays offline: its bundle's footer would otherwise fetch the vendor's logo from the
// internet whenever the page is opened.
constexpr const char* kLocalImagesOnly =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"img-src 'self' data: blob:\">\n";

// The handlers registered here hold this and read settings_ on each request, so the Application
// must stay at one address while its router is in use. The assets folder is looked up once, at
// construction.
void Application::add_documentation_routes() {
  const std::string assets_dir = find_web_assets_dir(settings_.web_assets_dir);
  auto asset_route = [this, assets_dir](const std::string& url, const std::string& relative, const std::string& type) {
    RouteInfo info;
    info.name = "asset";
    info.include_in_schema = false;
    // A missing folder or file does not stop construction; it becomes a 404 when the asset is
    // requested. The file is read again for each request, and clients may cache it for 86400
    // seconds, one day.
    router_.add("GET", url, info, SyncHandler([assets_dir, relative, type](Request&) -> Response {
                  if (assets_dir.empty()) throw HttpError(404, "Not Found");
                  auto content = read_file(std::filesystem::path(assets_dir) / relative);
                  if (!content) throw HttpError(404, "Not Found");
                  Response response = text_response(std::move(*content), 200, type);
                  response.add_header("cache-control", "public, max-age=86400");
                  return response;
                }));
  };
  // A documentation page: an HTML document built from the page's own base URL.
  auto page_route = [this](const std::string& base, const char* name, std::string (*page)(const AppSettings&, const std::string&)) {
    RouteInfo info;
    info.name = name;
    info.include_in_schema = false;
    info.response_media_type = "text/html";
    router_.add("GET", base, info, SyncHandler([this, base, page](Request&) -> Response {
                  return html_response(page(settings_, base));
                }));
  };

  // An empty URL leaves the route out; the same holds for the two pages below, together with their
  // assets.
  if (!settings_.openapi_url.empty()) {
    RouteInfo info;
    info.name = "openapi";
    info.include_in_schema = false;
    router_.add("GET", settings_.openapi_url, info, SyncHandler([this](Request&) -> Response { return openapi(); }));
  }
  if (!settings_.docs_url.empty()) {
    // With the default /docs the script is served at /docs/assets/swagger-ui-bundle.js. The page
    // builds the same address from base, so route and page must change together.
    const std::string base = settings_.docs_url;
    asset_route(base + "/assets/swagger-ui-bundle.js", "swagger-ui-dist/swagger-ui-bundle.js", "text/javascript; charset=utf-8");
    asset_route(base + "/assets/swagger-ui.css", "swagger-ui-dist/swagger-ui.css", "text/css; charset=utf-8");
    page_route(base, "swagger_ui_html", [](const AppSettings& settings, const std::string& base) {
      const std::string title = html_escape(settings.title + " - Swagger UI");
      return "<!DOCTYPE html>\n<html>\n<head>\n"
             "<link type=\"text/css\" rel=\"stylesheet\" href=\"" + base + "/assets/swagger-ui.css\">\n"
             "<title>" + title + "</title>\n</head>\n<body>\n<div id=\"swagger-ui\">\n</div>\n"
             "<script src=\"" + base + "/assets/swagger-ui-bundle.js\"></script>\n<script>\n"
             "const ui = SwaggerUIBundle({\n  url: '" + settings.openapi_url + "',\n"
             "  dom_id: '#swagger-ui',\n  layout: 'BaseLayout',\n  deepLinking: true,\n"
             "  showExtensions: true,\n  showCommonExtensions: true,\n"
             "  presets: [SwaggerUIBundle.presets.apis, SwaggerUIBundle.SwaggerUIStandalonePreset],\n"
             "})\n</script>\n</body>\n</html>\n";
    });
  }
  if (!settings_.redoc_url.empty()) {
    const std::string base = settings_.redoc_url;
    asset_route(base + "/assets/redoc.standalone.js", "redoc/bundles/redoc.standalone.js", "text/javascript; charset=utf-8");
    page_route(base, "redoc_html", [](const AppSettings& settings, const std::string& base) {
      const std::string title = html_escape(settings.title + " - ReDoc");
      return "<!DOCTYPE html>\n<html>\n<head>\n" + std::string(kLocalImagesOnly) + "<title>" + title + "</title>\n"
             "<meta charset=\"utf-8\"/>\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
             "<style>\nbody {\n  margin: 0;\n  padding: 0;\n}\n</style>\n</head>\n<body>\n"
             "<noscript>\nReDoc requires Javascript to function. Please enable it to browse the documentation.\n</noscript>\n"
             "<redoc spec-url=\"" + settings.openapi_url + "\"></redoc>\n"
             "<script src=\"" + base + "/assets/redoc.standalone.js\"> </script>\n</body>\n</html>\n";
    });
  }
}

}  // namespace tolvane::server::http
