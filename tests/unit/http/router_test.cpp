/*
 * Pins how Router picks a handler and what it answers when none fits, and how PrettyJsonMiddleware
 * rewrites a JSON reply. Requests are built by make and driven through the asynchronous dispatch
 * by run, which hands back the response or throws what the handler or router threw. Most routing
 * cases share the routes from table, whose handlers echo their own name so the body shows which
 * one ran.
 */
#include "server/http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/http/middleware.hpp"

namespace tolvane::server::http {
namespace {

// Drives one dispatch to its end on a private io_context, so tests can stay synchronous. An
// exception from the coroutine arrives in the completion handler, is kept and rethrown here, which
// is what lets EXPECT_THROW and the catch blocks see it. The result is filled only when there was
// no error, so the rethrow must come before the dereference.
Response run(const Router& router, Request& request) {
  boost::asio::io_context io;
  std::optional<Response> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, router.dispatch(request), [&](std::exception_ptr e, Response r) {
    error = e;
    if (!e) out = std::move(r);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return *out;
}

Request make(const std::string& method, const std::string& target) {
  Request request;
  request.method = method;
  parse_target(request, target);
  // The router builds the absolute redirect address from this host.
  request.headers = {{"Host", "example:8000"}};
  return request;
}

Router table() {
  Router router;
  // Builds a handler that returns its route name and the path parameters it received, as JSON.
  auto named = [](std::string name) {
    return SyncHandler([name](Request& request) {
      Json params = Json::object();
      for (const auto& [key, value] : request.path_params) params[key] = value;
      return Json{{"route", name}, {"params", params}};
    });
  };
  // Must be registered before the "{id}" route. That one also matches "search", and would then
  // fail because the id has to be an integer.
  router.add("GET", "/api/history/search", RouteInfo{.name = "search"}, named("search"));
  router.add("GET", "/api/history/{id}", RouteInfo{.name = "detail", .params = {path_param("id", ParamType::integer)}},
             named("detail"));
  router.add("DELETE", "/api/history/{id}", RouteInfo{.name = "delete", .params = {path_param("id", ParamType::integer)}},
             named("delete"));
  router.add("POST", "/api/history/batch-delete", RouteInfo{.name = "batch"}, named("batch"));
  router.mount("/mcp", [](Request&) -> boost::asio::awaitable<Response> { co_return Json("mcp"); });
  return router;
}

TEST(Router, RegistrationOrderDecides) {
  Router router = table();
  // A null body marks a request that must throw: "caf%C3%A9" matches the "{id}" pattern but is no
  // integer. Accepted ids still reach the handler as text, hence "7" in quotes. The mount takes
  // different methods and deeper paths.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"GET", "/api/history/search", "{\"route\":\"search\",\"params\":{}}"},
      {"GET", "/api/history/7", "{\"route\":\"detail\",\"params\":{\"id\":\"7\"}}"},
      {"DELETE", "/api/history/7", "{\"route\":\"delete\",\"params\":{\"id\":\"7\"}}"},
      {"POST", "/api/history/batch-delete", "{\"route\":\"batch\",\"params\":{}}"},
      {"GET", "/api/history/caf%C3%A9", nullptr},
      {"POST", "/mcp/", "\"mcp\""},
      {"DELETE", "/mcp/a/b", "\"mcp\""},
  };
  for (const auto& [method, target, body] : cases) {
    auto request = make(method, target);
    if (!body) {
      EXPECT_THROW(run(router, request), ValidationError) << target;
      continue;
    }
    EXPECT_EQ(run(router, request).body, body) << target;
  }
}

TEST(Router, MethodMismatchAndMisses) {
  Router router = table();
  auto put = make("PUT", "/api/history/7");
  try {
    run(router, put);
    FAIL();
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 405);
    // The header lists the methods of the routes whose path matches, in the order they were added.
    EXPECT_EQ(error.headers(), (Headers{{"allow", "GET, DELETE"}}));
  }
  // The path exists for POST, but the GET route with "{id}" matches it too, so the outcome is a
  // failed integer check and not a 405.
  auto batch_get = make("GET", "/api/history/batch-delete");
  EXPECT_THROW(run(router, batch_get), ValidationError);
  auto missing = make("GET", "/nothing/here");
  try {
    run(router, missing);
    FAIL();
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.detail(), "Not Found");
  }
  // The mount point without its trailing slash is redirected, with the query kept. Status 307
  // makes the client repeat the same method and body.
  auto mcp = make("POST", "/mcp?x=1");
  auto redirect = run(router, mcp);
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("location"), "http://example:8000/mcp/?x=1");
}

TEST(Router, TakesPlainAndCoroutineCallables) {
  Router router;
  // A plain callable returning Json and a coroutine returning Response are both accepted by add,
  // with no explicit SyncHandler wrapper.
  router.add("GET", "/plain", RouteInfo{.name = "plain"}, [](Request&) { return Json{{"kind", "plain"}}; });
  router.add("GET", "/coroutine", RouteInfo{.name = "coroutine"}, [](Request&) -> boost::asio::awaitable<Response> {
    Json reply = Json{{"kind", "coroutine"}};
    co_return reply;
  });
  auto plain = make("GET", "/plain");
  EXPECT_EQ(run(router, plain).body, "{\"kind\":\"plain\"}");
  auto coroutine = make("GET", "/coroutine");
  EXPECT_EQ(run(router, coroutine).body, "{\"kind\":\"coroutine\"}");
}

TEST(PrettyJson, ReindentsWithHeadersFirstAndFallsBackOnBadJson) {
  // The repeated cookie header checks that duplicates survive, and the Korean letter that it stays
  // raw UTF-8 and is not escaped.
  Response reply = json_response(Json{{"a", Json::array()}, {"b", Json{{"c", "\xED\x95\x9C"}}}}, 201,
                                 {{"set-cookie", "x=1"}, {"set-cookie", "y=2"}});
  reply.set_header("content-type", "application/json; charset=utf-8");
  Response pretty = PrettyJsonMiddleware::reindent(reply);
  EXPECT_EQ(pretty.status, 201);
  EXPECT_EQ(pretty.body, "{\n  \"a\": [],\n  \"b\": {\n    \"c\": \"\xED\x95\x9C\"\n  }\n}");
  // Length and type are written anew and come first, so the charset set above is gone. The
  // remaining headers follow in their old order.
  EXPECT_EQ(pretty.headers, (Headers{{"content-length", std::to_string(pretty.body.size())},
                                     {"content-type", "application/json"},
                                     {"set-cookie", "x=1"},
                                     {"set-cookie", "y=2"}}));
  // An empty body is not valid JSON, so the headers must come back unchanged.
  Response broken = text_response("", 200, "application/json");
  EXPECT_EQ(PrettyJsonMiddleware::reindent(broken).headers, broken.headers);
}

}  // namespace
}  // namespace tolvane::server::http
