#pragma once
// The ordered route table. Routes match in registration order; a pattern that matches with another
// method lets the search go on. {name} matches one decoded path segment as text; conversion and
// validation happen after the route is chosen. A mount serves its prefix and everything below it.
#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http/params.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace tolvane::server::http {

// Coroutine handlers: GCC 12 mis-compiles a braced string literal (Json{{"key", ...}}) or a bare
// literal argument inside the same full-expression as a co_await ("array used as initializer");
// build such values in a statement of their own.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using SyncHandler = std::function<Response(Request&)>;

// The JSON reply a route declares in the API document: the component schema of that name, given with
// every component schema it refers to ({name: schema}).
struct ResponseModel {
  std::string name{};
  Json schemas = Json::object();
};

struct RouteInfo {
  std::string name{};  // handler name: operationId and summary in the API document
  std::vector<std::string> tags{};
  std::string description{};
  std::vector<Param> params{};
  bool include_in_schema = true;
  std::string response_media_type = "application/json";  // "text/html" for pages
  std::optional<ResponseModel> response_model{};           // none: any JSON
};

// A field of an object schema in the API document: the schema of its value, whether it must be
// present, and the default when it may be left out (null: none, and the field may hold null).
struct SchemaField {
  std::string name{};
  Json type{};
  bool required = true;
  Json default_value{};
};

// An object schema as the web framework writes a model: "properties" (each titled after its name,
// "detection_id" -> "Detection Id"), "type", "required" when any field is, and "title".
Json object_schema(const std::string& title, const std::vector<SchemaField>& fields);

struct Route {
  std::string method;
  std::string path;  // pattern, e.g. "/api/history/{detection_id}"
  RouteInfo info;
  Handler handler;
  bool is_mount = false;
};

class Router {
 public:
  void add(std::string method, std::string path, RouteInfo info, Handler handler);
  void add(std::string method, std::string path, RouteInfo info, SyncHandler handler);
  // Any callable taking Request&: a coroutine returning awaitable<Response>, or a plain function
  // returning Response (or a value that converts to one, such as Json).
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Handler> &&
                                              !std::is_same_v<std::decay_t<F>, SyncHandler>>>
  void add(std::string method, std::string path, RouteInfo info, F&& handler) {
    using Result = std::invoke_result_t<F&, Request&>;
    if constexpr (std::is_same_v<Result, boost::asio::awaitable<Response>>) {
      add(std::move(method), std::move(path), std::move(info), Handler(std::forward<F>(handler)));
    } else {
      add(std::move(method), std::move(path), std::move(info), SyncHandler(std::forward<F>(handler)));
    }
  }
  // Serves `prefix` + "/" and every path below it, any method. The mounted handler sees the full path.
  void mount(std::string prefix, Handler handler);

  const std::vector<Route>& routes() const { return routes_; }

  // Finds the route, validates its parameters and runs its handler. Throws HttpError 404/405 (with
  // Allow) or answers 307 to the slash-toggled URL when only that one matches.
  boost::asio::awaitable<Response> dispatch(Request& request) const;

  // For tests and the API document: the index of the matching route, or nullopt.
  enum class MatchKind { none, partial, full };
  MatchKind match(const Route& route, const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>>* params) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace tolvane::server::http
