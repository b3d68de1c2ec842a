/*
 * Keeps routes in the order they were added and sends a request to the first one whose pattern and
 * method both fit. Adding a route checks its declared path parameters against the pattern, and
 * plain functions are wrapped as coroutines so that dispatch awaits one kind of handler. Dispatch
 * walks the table once for a full match, then falls back to 405, a slash redirect or 404, in that
 * order.
 */
#include "server/http/router.hpp"

#include "common/errors.hpp"

namespace tolvane::server::http {
namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  // The bound includes path.size() so that a trailing slash yields a last empty segment: "/a/"
  // gives "", "a", "", while "/a" gives "", "a". The views point into the caller's text.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

bool pattern_matches(std::string_view pattern, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) {
  auto want = split_segments(pattern);
  auto have = split_segments(path);
  if (want.size() != have.size()) return false;
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::string_view segment = want[i];
    if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
      // A placeholder needs some text, so "/items/{id}" does not match "/items/".
      if (have[i].empty()) return false;
      found.emplace_back(std::string(segment.substr(1, segment.size() - 2)), std::string(have[i]));
    } else if (segment != have[i]) {
      return false;
    }
  }
  // Written only once every segment has matched, so a failed match leaves the caller's list
  // untouched.
  if (params) *params = std::move(found);
  return true;
}

}  // namespace

void Router::add(std::string method, std::string path, RouteInfo info, Handler handler) {
  for (const auto& param : info.params) {
    if (param.source == ParamSource::path && path.find("{" + param.name + "}") == std::string::npos)
      throw ValueError("path parameter '" + param.name + "' is not in " + path);
  }
  routes_.push_back(Route{std::move(method), std::move(path), std::move(info), std::move(handler), false});
}

void Router::add(std::string method, std::string path, RouteInfo info, SyncHandler handler) {
  // Naming Handler explicitly picks the coroutine overload, which also checks the parameters. The
  // wrapped function runs to its end without suspending, so a slow one holds up the thread that
  // dispatches it.
  add(std::move(method), std::move(path), std::move(info),
      Handler([fn = std::move(handler)](Request& request) -> boost::asio::awaitable<Response> {
        co_return fn(request);
      }));
}

void Router::mount(std::string prefix, Handler handler) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  RouteInfo info;
  info.include_in_schema = false;
  // The prefix is stored without trailing slashes because match() looks for the slash right after
  // it: "/static" takes "/static/a" but neither "/staticx" nor "/static". A prefix of "/" becomes
  // empty and takes every path that starts with a slash.
  routes_.push_back(Route{"*", std::move(prefix), std::move(info), std::move(handler), true});
}

Router::MatchKind Router::match(const Route& route, const std::string& method, const std::string& path,
                                std::vector<std::pair<std::string, std::string>>* params) const {
  if (route.is_mount) {
    if (path.size() > route.path.size() && path.compare(0, route.path.size(), route.path) == 0 &&
        path[route.path.size()] == '/')
      return MatchKind::full;
    return MatchKind::none;
  }
  if (!pattern_matches(route.path, path, params)) return MatchKind::none;
  return route.method == method ? MatchKind::full : MatchKind::partial;
}

boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
  std::string allow;
  for (const auto& route : routes_) {
    std::vector<std::pair<std::string, std::string>> params;
    MatchKind kind = match(route, request.method, request.path, &params);
    if (kind == MatchKind::full) {
      request.path_params = std::move(params);
      request.route_name = route.info.name;
      if (!route.is_mount) validate_request(request, route.info.params);
      co_return co_await route.handler(request);
    }
    if (kind == MatchKind::partial && allow.find(route.method) == std::string::npos)
      allow += (allow.empty() ? "" : ", ") + route.method;
  }
  // Reached only when no route matched in full, so a later route with the right method wins over
  // an earlier partial match.
  if (!allow.empty()) throw HttpError(405, "Method Not Allowed", {{"allow", allow}});

  if (request.path != "/" && !request.websocket) {
    std::string toggled = request.path.back() == '/' ? request.path.substr(0, request.path.size() - 1) : request.path + "/";
    for (const auto& route : routes_) {
      // A partial match counts too. For a mount at "/static", a request for "/static" is
      // redirected to "/static/".
      if (match(route, request.method, toggled, nullptr) != MatchKind::none) {
        // The slash is toggled on the raw path as well, so the redirect keeps the client's own
        // encoding.
        std::string raw = request.raw_path.back() == '/' ? request.raw_path.substr(0, request.raw_path.size() - 1)
                                                         : request.raw_path + "/";
        std::string location = request.base_url() + raw;
        if (!request.raw_query.empty()) location += "?" + request.raw_query;
        co_return redirect_response(std::move(location));
      }
    }
  }
  throw HttpError(404, "Not Found");
}

}  // namespace tolvane::server::http
