// Every endpoint of the server in one place, in the order in which requests are
// matched.
#include "server/app/route_table.hpp"

#include "server/core/module_globals.hpp"
#include "server/routes/control_routes.hpp"
#include "server/routes/detection_routes.hpp"
#include "server/routes/history_export.hpp"
#include "server/routes/history_routes.hpp"
#include "server/routes/watchlist_routes.hpp"

namespace tolvane::server::app {

namespace {

namespace asio = boost::asio;
using http::ParamType;
using http::Request;
using http::Response;
using http::RouteInfo;
using http::SyncHandler;

// Request body for adding a watchlist entry: plate has to be given, while label falls back to an
// empty string.
http::BodyModel watchlist_item() {
  return http::BodyModel{
      "WatchlistItem",
      {http::ModelField{"plate", ParamType::string, true, nullptr, false},
       http::ModelField{"label", ParamType::string, false, "", false}}};
}

} // namespace

// Fills the router in one pass. Matching follows the order of these calls, so a fixed path must
// come before a pattern of the same method that would also accept it. The threads reader is stored
// in the health route and must stay callable for as long as the router serves.
void register_route_table(http::Router &r, bool mount_mcp,
                          routes::ThreadsReader threads) {
  // The sign-in page and its POST counterpart are both kept out of the published schema.
  r.add("GET", "/login",
        RouteInfo{.name = "login_page",
                  .include_in_schema = false,
                  .response_media_type = "text/html"},
        SyncHandler(routes::login_page));
  r.add("POST", "/api/login",
        RouteInfo{.name = "login", .include_in_schema = false},
        SyncHandler(routes::login));
  // create_app passes false when the MCP transport could not be built; /mcp is then not mounted at
  // all, and the rest of the table stays the same.
  if (mount_mcp) {
    // Looked up per request, so a later application of this process serves
    // through its own transport.
    r.mount("/mcp", [](Request &request) -> asio::awaitable<Response> {
      // This local shared pointer keeps the transport alive across the co_await, even if the
      // global slot is replaced meanwhile. The lambda captures nothing on purpose of lifetime:
      // captures of a coroutine lambda live in the lambda object, not in the coroutine frame.
      auto transport = core::globals().mcp.get();
      // The mount can outlast the transport in the global slot; an empty slot answers 404, as if
      // the path did not exist.
      if (!transport)
        throw http::HttpError(404, "Not Found");
      co_return co_await transport->handle(request);
    });
  }
  r.add("GET", "/",
        RouteInfo{.name = "dashboard", .response_media_type = "text/html"},
        SyncHandler(routes::dashboard));
  r.add("GET", "/api/images/{filename}",
        RouteInfo{.name = "serve_image",
                  .tags = {"Images"},
                  .params = {http::path_param("filename")}},
        SyncHandler(routes::serve_image));
  // The reader is captured by value because the handler outlives this function. The inner lambda
  // only refers to that copy, so it must not be kept beyond the handler. It calls threads() when
  // it is run, not at registration.
  r.add(
      "GET", "/api/health",
      RouteInfo{.name = "health",
                .tags = {"Health"},
                .params = {http::query("detailed", ParamType::boolean, false)}},
      SyncHandler([threads](Request &request) {
        return routes::health(request, [&threads] {
          return routes::pool_size_in_force(threads());
        });
      }));
  r.add("GET", "/api/regions", RouteInfo{.name = "regions", .tags = {"Info"}},
        SyncHandler(routes::regions));
  r.add("GET", "/api/region", RouteInfo{.name = "get_region", .tags = {"Info"}},
        SyncHandler(routes::get_region));
  // Shares its path with the GET above and differs only by method. The JSON body shown in the
  // description is not declared as a body parameter here, unlike the one of the watchlist POST.
  r.add("PUT", "/api/region",
        RouteInfo{.name = "set_region",
                  .tags = {"Info"},
                  .description = "Change the server's default OCR region "
                                 "without a restart. Uses set_region() on the "
                                 "loaded model, so it is instant.\n\n    curl "
                                 "-X PUT http://localhost:8000/api/region "
                                 "-H 'Content-Type: application/json' -d "
                                 "'{\"region\": \"korea\"}'"},
        SyncHandler(routes::set_region));
  // Passed as http::Handler, as is set_mmc_backend further down, while the other entries added in
  // this function go through SyncHandler. The wrapper has to fit the signature of the route
  // function.
  r.add(
      "PUT", "/api/models",
      RouteInfo{
          .name = "change_models",
          .tags = {"Info"},
          .description =
              "Change the detector/OCR model at runtime. Reloading may take a "
              "few seconds.\n\n    "
              "curl -X PUT http://localhost:8000/api/models -H 'Content-Type: "
              "application/json' -d "
              "'{\"detector_model\": \"640p_fp32\", \"ocr_model\": \"fp32\"}'"},
      http::Handler(routes::change_models));
  // The detection endpoints take their place in the matching order here: after the model and
  // region routes, before statistics and history. A pattern added there can therefore hide a later
  // path of this table.
  routes::register_detection_routes(r);
  r.add("GET", "/api/stats", RouteInfo{.name = "stats", .tags = {"Stats"}},
        SyncHandler(routes::stats));
  // A request without period is handled as period=24.
  r.add("GET", "/api/stats/chart",
        RouteInfo{.name = "stats_chart",
                  .tags = {"Stats"},
                  .params = {http::query("period", ParamType::integer, 24)}},
        SyncHandler(routes::stats_chart));
  // Pages by row count: with limit=100, the third page starts at offset=200.
  r.add("GET", "/api/history",
        RouteInfo{.name = "history",
                  .tags = {"Stats"},
                  .params = {http::query("limit", ParamType::integer, 100),
                             http::query("offset", ParamType::integer, 0)}},
        SyncHandler(routes::history));
  // Must stay ahead of the GET on /api/history/{detection_id}, which has the same shape:
  // registered later, "search" would be taken for a detection id. The two date bounds are declared
  // without a default, while the other text filters default to an empty string.
  r.add(
      "GET", "/api/history/search",
      RouteInfo{.name = "history_search",
                .tags = {"Stats"},
                .params = {http::query("q", ParamType::string, ""),
                           http::query("date_from", ParamType::string),
                           http::query("date_to", ParamType::string),
                           http::query("min_confidence", ParamType::number, 0),
                           http::query("mmc_make", ParamType::string, ""),
                           http::query("mmc_model", ParamType::string, ""),
                           http::query("mmc_color", ParamType::string, ""),
                           http::query("mmc_type", ParamType::string, ""),
                           http::query("mmc_nation", ParamType::string, ""),
                           http::query("mmc_side", ParamType::string, ""),
                           http::query("limit", ParamType::integer, 100),
                           http::query("offset", ParamType::integer, 0),
                           http::query("source", ParamType::string, "")}},
      SyncHandler(routes::history_search));
  // The limit defaults to 0 here, against 100 for the plain listing, so a bare export is not cut
  // down to one page.
  r.add("GET", "/api/history/export/{fmt}",
        RouteInfo{.name = "history_export",
                  .tags = {"Stats"},
                  .description = "Export detection history. limit=0 (default) "
                                 "exports all records.",
                  .params = {http::path_param("fmt"),
                             http::query("limit", ParamType::integer, 0)}},
        SyncHandler(routes::history_export));
  // The id is declared as an integer. Any further fixed GET path directly below /api/history
  // belongs above this entry, as search does.
  r.add("GET", "/api/history/{detection_id}",
        RouteInfo{
            .name = "history_detail",
            .tags = {"Stats"},
            .params = {http::path_param("detection_id", ParamType::integer)}},
        SyncHandler(routes::history_detail));
  // Same pattern as the detail route; the method alone decides between reading and deleting a
  // record.
  r.add("DELETE", "/api/history/{detection_id}",
        RouteInfo{
            .name = "history_delete",
            .tags = {"Stats"},
            .params = {http::path_param("detection_id", ParamType::integer)}},
        SyncHandler(routes::history_delete));
  // Has the shape of the {detection_id} pattern, but that one is registered here only for GET and
  // DELETE, so the position of this POST is not critical. Adding a POST on the pattern would
  // change that.
  r.add("POST", "/api/history/batch-delete",
        RouteInfo{.name = "history_batch_delete", .tags = {"Stats"}},
        SyncHandler(routes::history_batch_delete));
  r.add("GET", "/api/watchlist",
        RouteInfo{.name = "watchlist_list", .tags = {"Watchlist"}},
        SyncHandler(routes::watchlist_list));
  // The body is described by watchlist_item() under the parameter name "item"; the model is built
  // once, at registration.
  r.add("POST", "/api/watchlist",
        RouteInfo{.name = "watchlist_add",
                  .tags = {"Watchlist"},
                  .params = {http::body_param("item", watchlist_item())}},
        SyncHandler(routes::watchlist_add));
  // Takes the id of the watchlist entry, not the plate text that was posted.
  r.add("DELETE", "/api/watchlist/{watchlist_id}",
        RouteInfo{
            .name = "watchlist_remove",
            .tags = {"Watchlist"},
            .params = {http::path_param("watchlist_id", ParamType::integer)}},
        SyncHandler(routes::watchlist_remove));
  // Returns to a smaller default than history and logs: 50 rather than 100.
  r.add("GET", "/api/alerts",
        RouteInfo{.name = "alerts_list",
                  .tags = {"Watchlist"},
                  .params = {http::query("limit", ParamType::integer, 50)}},
        SyncHandler(routes::alerts_list));
  // No pattern is registered below /api/alerts in this function, so count and read need no special
  // position.
  r.add("GET", "/api/alerts/count",
        RouteInfo{.name = "alerts_count", .tags = {"Watchlist"}},
        SyncHandler(routes::alerts_count));
  r.add("POST", "/api/alerts/read",
        RouteInfo{.name = "alerts_mark_read", .tags = {"Watchlist"}},
        SyncHandler(routes::alerts_mark_read));
  r.add("GET", "/api/mmc/status",
        RouteInfo{.name = "mmc_status", .tags = {"MMC"}},
        SyncHandler(routes::mmc_status));
  // The second entry passed as http::Handler. It changes the backend of the running process, while
  // the status route above only has a GET.
  r.add("PUT", "/api/mmc/backend",
        RouteInfo{.name = "set_mmc_backend",
                  .tags = {"MMC"},
                  .description = "Switch the MMC backend at runtime between "
                                 "cloud and local. Releases the current "
                                 "backend before loading the new one, then "
                                 "remembers the choice.\n\n    curl -X PUT "
                                 "http://localhost:8000/api/mmc/backend -H "
                                 "'Content-Type: application/json' -d "
                                 "'{\"backend\": \"local\"}'"},
        http::Handler(routes::set_mmc_backend));
  r.add("GET", "/api/logs",
        RouteInfo{.name = "logs",
                  .tags = {"System"},
                  .params = {http::query("limit", ParamType::integer, 100)}},
        SyncHandler(routes::logs));
  r.add("GET", "/api/events",
        RouteInfo{.name = "sse_events", .tags = {"System"}},
        SyncHandler(routes::sse_events));
  // Unlike the health route, this handler is not given the threads reader.
  r.add("GET", "/api/threads",
        RouteInfo{.name = "get_threads", .tags = {"System"}},
        SyncHandler(routes::get_threads));
  // The count travels in the query string, as in PUT /api/threads?count=8, and has no default,
  // whereas the region, model and MMC changes describe a JSON body.
  r.add(
      "PUT", "/api/threads",
      RouteInfo{.name = "set_threads",
                .tags = {"System"},
                .params = {http::required_query("count", ParamType::integer)}},
      SyncHandler(routes::set_threads));
  // A separate path from /api/health, with its own handler and no detailed switch.
  r.add("GET", "/api/health/check",
        RouteInfo{.name = "health_check", .tags = {"Health"}},
        SyncHandler(routes::health_check));
  // Last in the matching order: a route appended after this one is reached only by requests that
  // nothing above has matched.
  r.add("GET", "/api/config",
        RouteInfo{.name = "get_config", .tags = {"System"}},
        SyncHandler(routes::get_config));
}

} // namespace tolvane::server::app
