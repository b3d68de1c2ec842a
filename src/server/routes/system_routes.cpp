/*
 * Serves the server's own pages, its health reports, recent log entries and a live event stream.
 * Signing in runs from the script in login_page_html to login, which checks the token and answers
 * with a session cookie; dashboard and health then ask http::is_authed how much to show.
 * health_report gathers the full picture from the shared core::state(), and health cuts it down
 * for callers who are not signed in. The handlers keep no state of their own, except that each
 * event stream owns a queue subscribed for as long as its connection lasts.
 */
#include "server/routes/system_routes.hpp"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "build_config.hpp"
#include "common/image_io.hpp"
#include "common/install_paths.hpp"
#include "common/utf8.hpp"
#include "sdk/detector.hpp"
#include "server/config/server_config.hpp"
#include "server/core/module_globals.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"
#include "server/http/access_guard.hpp"

namespace tolvane::server::routes {

namespace asio = boost::asio;
using http::Request;
using http::Response;

// The token travels in the URL fragment, which browsers do not send to the server. The script
// reads it before replaceState drops it from the address bar, then posts it with the X-TL-ANPR
// header that login requires.
const char *const login_page_html = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><title>Tolvane ANPR</title>
<style>body{font-family:sans-serif;padding:2em}</style></head>
<body><p id="msg" role="status">Signing in...</p>
<script>
(function () {
  var t = new URLSearchParams(location.hash.slice(1)).get("t") || "";
  history.replaceState(null, "", location.pathname);
  fetch("/api/login", {method: "POST", headers: {"Content-Type": "application/json", "X-TL-ANPR": "1"},
                       body: JSON.stringify({token: t})})
    .then(function (r) {
      if (r.ok) { location.replace("/"); return; }
      document.getElementById("msg").textContent = "Sign-in failed. On the server run: tl-anpr server token";
    })
    .catch(function () {});
})();
</script></body></html>
)HTML";

// Shown to visitors who are not signed in, so it must hold nothing private.
const char *const sign_in_hint_html = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><title>Tolvane ANPR</title>
<style>body{font-family:sans-serif;padding:2em}</style></head>
<body><h1>Tolvane ANPR Server</h1>
<p>This server is reachable from the network, so the dashboard needs a sign-in link.</p>
<p>On the server, run <code>tl-anpr server token</code> and open the link it prints.</p>
</body></html>
)HTML";

namespace {

// The keys a caller who is not signed in may see. A key added to health_report stays hidden from
// them until it is listed here.
const char *const public_health_keys[] = {
    "server_id",        "status",        "version",
    "sdk_version",      "models_loaded", "started_by",
    "detector_version", "ocr_version",   "uptime"};

// A missing section, or one that is not an object, becomes {}, so the defaults given to value()
// apply.
Json section_of(const Json &config, const char *name) {
  auto found = config.find(name);
  return found != config.end() && found->is_object() ? *found : Json::object();
}

} // namespace

Json health_report(bool detailed, int threads) {
  core::ServerState &s = core::state();
  const Json config = s.config.get();
  // Refers into the local config, which must live as long as models is used. This section and its
  // two version keys are read with at(), so unlike server and storage they are required.
  const Json &models = config.at("models");
  const Json server = section_of(config, "server");
  const Json storage = section_of(config, "storage");
  const std::filesystem::path config_dir = server_config::get_config_dir();
  // Fetched once, so models_loaded and backend_active describe the same detector.
  const auto detector = s.detector.get();
  const char *started_by = std::getenv("TOLVANE_ANPR_STARTED_BY");
  // Limit and calls are each loaded once, so the calls, limit and remaining figures in one report
  // agree.
  const std::int64_t limit = s.mmc_daily_limit.load();
  const std::int64_t calls = s.mmc_calls_today.load();

  Json report = Json::object();
  report["server_id"] = "tolvane-anpr";
  report["status"] = s.credentials_valid ? "ok" : "degraded";
  report["version"] = build::version;
  report["sdk_version"] = build::version;
  report["models_loaded"] = detector != nullptr;
  report["uptime"] = py_round(core::now_seconds() - s.start_time, 2);
  report["host"] = server.value("host", Json("127.0.0.1"));
  report["port"] = server.value("port", Json(8000));
  // Paths of the file system need not be UTF-8; the reply must be.
  report["config_dir"] = utf8_decode_replace(config_dir.string());
  // Without a configured path, the report shows server_history.db in the config folder. A value
  // that is not a string is passed through unchanged.
  const Json db_path = storage.value(
      "database", Json((config_dir / "server_history.db").string()));
  report["db_path"] = db_path.is_string()
                          ? Json(utf8_decode_replace(db_path.get<std::string>()))
                          : db_path;
  report["started_by"] = started_by != nullptr ? started_by : "unknown";
  report["detector_version"] = models.at("detector_version");
  report["ocr_version"] = models.at("ocr_version");
  report["backend_requested"] = models.value("backend", Json("cpu"));
  // Null both when no detector is loaded and when the detector names no active backend.
  report["backend_active"] = detector && detector->active_backend()
                                 ? Json(*detector->active_backend())
                                 : Json(nullptr);
  report["region"] = s.default_region.get();
  report["requests_served"] = s.request_count.load();
  report["errors"] = s.error_count.load();
  report["threads"] = threads;
  report["mmc_available"] = s.mmc.get() != nullptr;
  report["mmc_quota_exhausted"] = s.mmc_quota_exhausted();
  report["mmc_calls_today"] = calls;
  report["mmc_daily_limit"] = limit;
  // Calls can pass the limit: 100 allowed and 103 made would give -3, which is reported as 0.
  report["mmc_remaining"] = limit - calls > 0 ? limit - calls : 0;
  // Without a monitor the key is left out rather than set to null.
  if (detailed) {
    if (auto monitor = core::globals().health_monitor.get())
      report["health_check"] = monitor->check();
  }
  return report;
}

Response login_page(Request &) { return http::html_response(login_page_html); }

Response login(Request &request) {
  // A body that does not decode, or decodes to an empty value such as null or [], counts as {} and
  // so as an empty token. A non-empty value that is not an object, such as [1], throws instead.
  Json body = Json::object();
  try {
    body = json_loads_body(request.body);
  } catch (const std::exception &) {
    body = Json::object();
  }
  if (!truthy(body))
    body = Json::object();
  if (!body.is_object())
    throw std::runtime_error("sign-in body must be a JSON object");
  const Json token_value = body.value("token", Json(""));
  // A token sent as a JSON number is compared as text, so 123 matches "123".
  const std::string token = token_value.is_string()
                                ? token_value.get<std::string>()
                                : py_str(token_value);
  // Read once, so the token that was compared is also the one the cookie is made from.
  const std::string api_token = core::state().api_token.get();
  // A plain HTML form cannot add a custom header, so a form on another site cannot sign a browser
  // in. Both failures give the same 401, which does not tell the caller which test failed.
  if (request.header("x-tl-anpr").value_or("") != "1" ||
      !http::same(token, api_token)) {
    throw http::HttpError(401, "Sign-in failed");
  }
  Json ok = Json::object();
  ok["success"] = true;
  Response response = http::json_response(ok);
  // The cookie lasts 2592000 seconds, which is 30 days. Page scripts cannot read it, and browsers
  // leave it out of cross-site requests.
  http::set_cookie(response, http::session_cookie_name,
                   http::session_value(api_token),
                   http::CookieOptions{.max_age = 2592000,
                                       .path = "/",
                                       .http_only = true,
                                       .same_site = "strict"});
  return response;
}

Response dashboard(Request &request) {
  if (!http::is_authed(request))
    return http::html_response(sign_in_hint_html);
  // Installed data folders come before the source tree, and the first regular file wins.
  std::vector<std::filesystem::path> candidates;
  for (const auto &data : installed_data_folders())
    candidates.push_back(data / "templates" / "dashboard.html");
  candidates.push_back(std::filesystem::path(build::source_dir) / "src" /
                       "server" / "templates" / "dashboard.html");
  for (const auto &path : candidates) {
    // With an error_code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error))
      return http::html_response(read_file_bytes(path));
  }
  return http::html_response(
      "<h1>Tolvane ANPR Server</h1><p>Dashboard template not found. API "
      "available at <a href='/docs'>/docs</a></p>");
}

Response health(Request &request, const ThreadsReader &threads) {
  Json report = health_report(request.args.boolean("detailed"), threads());
  if (http::is_authed(request))
    return report;
  Json reply = Json::object();
  // Each listed key is present in the reply, null if the report lacks it. Since "health_check" is
  // not listed, "detailed" adds nothing here.
  for (const char *key : public_health_keys)
    reply[key] = report.value(key, Json(nullptr));
  return reply;
}

Response health_check(Request &) {
  if (auto monitor = core::globals().health_monitor.get())
    return Response(monitor->check());
  // Without a monitor a smaller record is built here; it is healthy only with both a loaded
  // detector and valid credentials.
  core::ServerState &s = core::state();
  const bool model_loaded = s.detector.get() != nullptr;
  Json record = Json::object();
  record["healthy"] = model_loaded && s.credentials_valid.load();
  record["model_loaded"] = model_loaded;
  record["credentials_valid"] = s.credentials_valid.load();
  record["uptime"] = py_round(core::now_seconds() - s.start_time, 2);
  return record;
}

Response logs(Request &request) {
  std::int64_t limit = request.args.integer("limit");
  // Clamped before the cast to size_t, where a negative limit would turn into a huge one: -5
  // becomes 1.
  if (limit < 1)
    limit = 1;
  if (limit > static_cast<std::int64_t>(core::log_ring_capacity))
    limit = core::log_ring_capacity;
  Json entries = Json::array();
  for (const Json &entry :
       core::recent_log_entries(static_cast<std::size_t>(limit)))
    entries.push_back(entry);
  return entries;
}

Response sse_events(Request &) {
  // The coroutine can outlive this call, so it captures nothing, least of all the request.
  auto producer = [](http::StreamWriter &writer) -> asio::awaitable<void> {
    auto queue = std::make_shared<core::SubscriberQueue>();
    // The waker is set before subscribing, so an event published right after has something to
    // wake. Subscribing before the "connected" frame means events sent during that write are
    // queued.
    queue->set_waker(writer.waker());
    core::live_events().subscribe(queue);
    // Removes the queue on every way out: a failed write, a closed connection or an exception.
    struct Unsubscribe {
      std::shared_ptr<core::SubscriberQueue> queue;
      ~Unsubscribe() { core::live_events().unsubscribe(queue); }
    } unsubscribe{queue};
    const std::string connected = "event: connected\ndata: {}\n\n";
    if (!co_await writer.write(connected))
      co_return;
    while (writer.open()) {
      for (const auto &entry : queue->drain()) {
        // The blank line ends the event; without it the browser would keep waiting for more of it.
        const std::string frame = "data: " + json_dumps(*entry) + "\n\n";
        if (!co_await writer.write(frame))
          co_return;
      }
      // The wait is bounded, so a quiet stream still checks writer.open() about twice a second.
      co_await writer.wait(std::chrono::milliseconds(500));
    }
  };
  // The second header asks proxies that honour it not to buffer, which would hold events back.
  return http::stream_response(
      producer, "text/event-stream",
      {{"cache-control", "no-cache"}, {"x-accel-buffering", "no"}});
}

} // namespace tolvane::server::routes
