// The route table of the test application: one route of every kind the server's own routes use.
#include "routes.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/access_guard.hpp"

namespace tolvane::test_app {

using namespace server::http;
namespace asio = boost::asio;

std::shared_ptr<AppState> make_state(int workers) { return std::make_shared<AppState>(workers); }

namespace {

// An MCP server with fixed answers. "fail" is listed but has no branch in call_tool, so it ends at
// the same throw as a name that is not listed.
class TestTools : public McpToolServer {
 public:
  std::string server_name() const override { return "tolvane-anpr"; }
  std::string server_version() const override { return "0.1.0"; }
  Json list_tools() override {
    return Json::array(
        {Json{{"name", "echo"},
              {"description", "Echo the given text back."},
              {"inputSchema", Json{{"type", "object"},
                                   {"properties", Json{{"text", Json{{"type", "string"}}}}},
                                   {"required", Json::array({"text"})}}}},
         Json{{"name", "fail"},
              {"description", "Always fails."},
              {"inputSchema", Json{{"type", "object"}, {"properties", Json::object()}}}}});
  }
  asio::awaitable<Json> call_tool(const std::string& name, const Json& arguments) override {
    if (name == "echo") {
      // The result is a list of MCP content items, here a single text item. A call without "text"
      // echoes an empty string.
      co_return Json::array({Json{{"type", "text"}, {"text", arguments.value("text", "")}}});
    }
    throw std::runtime_error("Unknown tool: " + name);
  }
};

// Describes the body of /api/base64, whose handler reads the fields without checks of its own and
// so leans on this model.
BodyModel base64_model() {
  return BodyModel{"Base64ImageRequest",
                   {ModelField{"image", ParamType::string, true, nullptr, false},
                    ModelField{"region", ParamType::string, false, nullptr, true}}};
}

// An empty optional becomes JSON null, while an empty string stays an empty string, so a reply
// shows which of the two the handler got.
Json text_or_none(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::shared_ptr<McpToolServer> make_test_tools() { return std::make_shared<TestTools>(); }

// The handlers capture state and mcp as shared pointers, so both live at least as long as the
// routes. A handler that answers at once is wrapped in SyncHandler; one that has to await
// something is a coroutine in a Handler. A coroutine lambda reads its captures from the lambda
// object and not from its own frame, so the stored handler has to outlive the calls in progress.
void register_routes(Application& app, std::shared_ptr<AppState> state, std::shared_ptr<McpTransport> mcp) {
  Router& r = app.router();

  // Two different pages, so a test can see from the body whether the request counted as signed in.
  r.add("GET", "/", RouteInfo{.name = "dashboard", .response_media_type = "text/html"},
        SyncHandler([](Request& request) {
          return html_response(is_authed(request) ? "<h1>dashboard</h1>" : "<h1>sign in</h1>");
        }));

  r.add("POST", "/api/login", RouteInfo{.name = "login", .include_in_schema = false}, SyncHandler([](Request&) {
          Response response = json_response(Json{{"success", true}});
          // The cookie is made for the default token of the program, so it fits a run without
          // --token. Its age is in seconds: 2592000 / 86400 = 30 days.
          set_cookie(response, session_cookie_name, session_value("test-token"),
                     CookieOptions{.max_age = 2592000, .path = "/", .http_only = true, .same_site = "strict"});
          return response;
        }));

  r.mount("/mcp", [mcp](Request& request) -> asio::awaitable<Response> { co_return co_await mcp->handle(request); });

  r.add("GET", "/api/health", RouteInfo{.name = "health", .tags = {"Health"}, .params = {query("detailed", ParamType::boolean, false)}},
        SyncHandler([](Request& request) {
          return Json{{"status", "ok"}, {"authed", is_authed(request)}, {"detailed", request.args.boolean("detailed")}};
        }));

  // This path also fits the pattern /api/items/{item_id}, where "search" would have to pass as an
  // integer, so the reply shows which of the two routes the router chose.
  r.add("GET", "/api/items/search",
        RouteInfo{.name = "item_search",
                  .tags = {"Items"},
                  .params = {query("q", ParamType::string, ""), query("limit", ParamType::integer, 100),
                             query("min_confidence", ParamType::number, 0), query("date_from", ParamType::string)}},
        SyncHandler([](Request& request) {
          // q is read without a check because its declaration gives it a default. date_from has no
          // default, so it goes through text_or_none.
          return Json{{"q", *request.args.text("q")},
                      {"limit", request.args.integer("limit")},
                      {"min_confidence", request.args.number("min_confidence")},
                      {"date_from", text_or_none(request.args.text("date_from"))}};
        }));

  r.add("GET", "/api/items/{item_id}",
        RouteInfo{.name = "item_detail", .tags = {"Items"}, .params = {path_param("item_id", ParamType::integer)}},
        SyncHandler([](Request& request) -> Response {
          auto id = request.args.integer("item_id");
          // Id 404 plays the item that does not exist; other ids are echoed back.
          if (id == 404) throw HttpError(404, "Item not found");
          return Json{{"item_id", id}};
        }));

  // Shares its path with item_detail, so the method alone tells the two apart.
  r.add("DELETE", "/api/items/{item_id}",
        RouteInfo{.name = "item_delete", .tags = {"Items"}, .params = {path_param("item_id", ParamType::integer)}},
        SyncHandler([](Request& request) { return Json{{"deleted", request.args.integer("item_id")}}; }));

  // Replies with its own name, which shows that the request came here and not to a route with an
  // id in the path. The size is that of the raw body in bytes.
  r.add("POST", "/api/items/batch-delete", RouteInfo{.name = "item_batch_delete", .tags = {"Items"}},
        SyncHandler([](Request& request) { return Json{{"route", "batch-delete"}, {"size", request.body.size()}}; }));

  r.add("GET", "/api/threads", RouteInfo{.name = "get_threads", .tags = {"System"}}, SyncHandler([state](Request&) {
          // Taken once, so that the null test and queued() concern the same pool even if a PUT
          // replaces it in between.
          auto pool = state->pool.current();
          return Json{{"threads", state->threads.load()}, {"active", pool ? pool->queued() : 0}};
        }));

  r.add("PUT", "/api/threads",
        RouteInfo{.name = "set_threads", .tags = {"System"}, .params = {required_query("count", ParamType::integer)}},
        SyncHandler([state](Request& request) -> Response {
          auto count = request.args.integer("count");
          // The range is checked before the casts to int below, so a count too large for an int is
          // refused and not cut down to some other number.
          if (count < WorkerPool::min_workers || count > WorkerPool::max_workers)
            throw HttpError(400, "Thread count must be between 1 and 32");
          // Read before the change, because the reply reports the old count too. The counter is
          // set after replace() has returned, so it keeps the old value if replace() throws.
          int previous = state->threads.load();
          state->pool.replace(static_cast<int>(count));
          state->threads = static_cast<int>(count);
          return Json{{"threads", count}, {"previous", previous}};
        }));

  r.add("POST", "/api/upload",
        RouteInfo{.name = "upload_file",
                  .tags = {"Detection"},
                  .params = {file_param("image"), form("region"), query("store", ParamType::boolean, true),
                             query("source", ParamType::string)}},
        Handler([state](Request& request) -> asio::awaitable<Response> {
          const FormPart& image = request.args.file("image");
          // The job gets its own copy of the bytes, so the worker thread does not reach into the
          // request.
          std::string bytes = image.value;
          // Image work runs on the worker pool, never on the I/O thread.
          auto job = [bytes] {
            std::uint64_t sum = 0;
            // Unsigned arithmetic wraps at 64 bits, so a large file is no problem. The bytes "AB"
            // give 65 * 31 + 66 = 2081, and an empty file gives 0. Order counts: "BA" gives 66 *
            // 31 + 65 = 2111.
            for (unsigned char c : bytes) sum = sum * 31 + c;
            return sum;
          };
          // The coroutine is suspended until the sum is there. image still refers into the request
          // afterwards, so the request has to outlive the whole coroutine.
          auto checksum = co_await run_in_pool(state->pool, std::move(job));
          co_return Json{{"filename", *image.filename},
                         {"content_type", image.content_type},
                         {"size", image.value.size()},
                         {"checksum", checksum},
                         {"region", text_or_none(request.args.text("region"))},
                         {"store", request.args.boolean("store")},
                         {"source", text_or_none(request.args.text("source"))}};
        }));

  r.add("POST", "/api/upload/batch",
        RouteInfo{.name = "upload_batch", .tags = {"Detection"}, .params = {files_param("images"), form("region")}},
        SyncHandler([](Request& request) {
          Json sizes = Json::array();
          // Two files with the same name give two entries, since the sizes are a list and not a
          // map by name.
          for (const auto& part : request.args.files("images")) sizes.push_back(Json{{"filename", *part.filename}, {"size", part.value.size()}});
          return Json{{"files", sizes}, {"region", text_or_none(request.args.text("region"))}};
        }));

  r.add("POST", "/api/base64",
        RouteInfo{.name = "upload_base64",
                  .tags = {"Detection"},
                  .description = "Detect plates from a base64-encoded image (local only, no MMC).",
                  .params = {body_param("data", base64_model()), query("store", ParamType::boolean, true)}},
        SyncHandler([](Request& request) {
          // Both fields must be present by now: indexing a const Json does not add a missing key.
          const Json& data = request.args.body("data");
          return Json{{"image_length", data["image"].get<std::string>().size()}, {"region", data["region"]}};
        }));

  r.add("POST", "/api/binary", RouteInfo{.name = "upload_binary", .tags = {"Detection"}},
        Handler([state](Request& request) -> asio::awaitable<Response> {
          // Unlike the upload job, this one borrows the request. That works because the coroutine
          // waits for the job before it returns; a job left running on its own would read a
          // request that is gone.
          auto job = [&request] { return request.body.size(); };
          std::size_t size = co_await run_in_pool(state->pool, std::move(job));
          co_return Json{{"size", size}};
        }));

  r.add("GET", "/api/events", RouteInfo{.name = "sse_events", .tags = {"System"}}, SyncHandler([state](Request&) {
          // Runs for one client: joins the subscriber list, sends a greeting, then empties its
          // queue again and again until the writer closes or a write fails.
          auto producer = [state](StreamWriter& writer) -> asio::awaitable<void> {
            auto subscriber = std::make_shared<AppState::Subscriber>();
            // Set before the subscriber joins the list, since publish() may call it from another
            // thread as soon as it is there.
            subscriber->wake = writer.waker();
            {
              std::lock_guard lock(state->subscribers_mutex);
              state->subscribers.push_back(subscriber);
            }
            // Takes the subscriber off the list however the producer ends: by co_return, by an
            // exception or by destruction of the suspended coroutine. Without it publish() would
            // go on filling a queue that nobody reads. The plain state pointer is enough because
            // the producer's own capture keeps the state alive.
            struct Unregister {
              AppState* state;
              std::shared_ptr<AppState::Subscriber> subscriber;
              ~Unregister() {
                std::lock_guard lock(state->subscribers_mutex);
                std::erase(state->subscribers, subscriber);
              }
            } unregister{state.get(), subscriber};
            // Sent after joining the list, so a client that has read it is already one that
            // publish() reaches.
            const std::string connected = "event: connected\ndata: {}\n\n";
            if (!co_await writer.write(connected)) co_return;
            while (writer.open()) {
              std::deque<std::string> pending;
              {
                // The swap takes the whole queue in one step, and the lock is gone before the
                // first write. A slow client therefore cannot hold up publish(), and no mutex
                // stays locked across a co_await.
                std::lock_guard lock(subscriber->mutex);
                pending.swap(subscriber->queue);
              }
              for (const auto& text : pending) {
                const std::string frame = sse_frame(json_dumps(Json{{"message", text}}));
                if (!co_await writer.write(frame)) co_return;
              }
              // The time limit makes the loop look at the queue and at writer.open() again even
              // when nothing is published.
              co_await writer.wait(std::chrono::milliseconds(500));
            }
          };
          // The x-accel-buffering header tells an nginx proxy to pass events on at once instead of
          // collecting them.
          return stream_response(producer, "text/event-stream", {{"cache-control", "no-cache"}, {"x-accel-buffering", "no"}});
        }));

  r.add("POST", "/api/events/emit",
        RouteInfo{.name = "emit_event", .tags = {"System"}, .params = {required_query("text", ParamType::string)}},
        SyncHandler([state](Request& request) {
          // The count in the reply is taken under a second lock, after the publish, so a stream
          // that comes or goes in between makes it differ from the number of streams reached.
          state->publish(*request.args.text("text"));
          return Json{{"subscribers", state->subscriber_count()}};
        }));

  // Falls once a closed stream has run its Unregister, so a test can poll it to see that the
  // stream was cleaned up.
  r.add("GET", "/api/events/count", RouteInfo{.name = "event_subscribers", .tags = {"System"}},
        SyncHandler([state](Request&) { return Json{{"subscribers", state->subscriber_count()}}; }));

  r.add("GET", "/api/export/{fmt}",
        RouteInfo{.name = "export",
                  .tags = {"Stats"},
                  .description = "Export rows. limit=0 (default) exports all records.",
                  .params = {path_param("fmt"), query("limit", ParamType::integer, 0)}},
        SyncHandler([](Request& request) -> Response {
          auto limit = request.args.integer("limit");
          // A limit of 0 or less stands for all records, and the pretend table has three: limit=0
          // gives ids 0, 1 and 2, while limit=5 gives five rows.
          std::int64_t rows = limit > 0 ? limit : 3;
          // Any format other than "csv" gets the JSON list; no format is refused.
          if (*request.args.text("fmt") != "csv") {
            Json list = Json::array();
            for (std::int64_t i = 0; i < rows; ++i) list.push_back(Json{{"id", i}});
            return list;
          }
          // rows is captured by value because the producer is handed on in the response and
          // outlives the handler's local variables.
          auto producer = [rows](StreamWriter& writer) -> asio::awaitable<void> {
            const std::string header = "id,plate\r\n";
            if (!co_await writer.write(header)) co_return;
            for (std::int64_t i = 0; i < rows; ++i) {
              // Row 2 reads "2,AB2". A failed write ends the export early, so no more rows are
              // made for a client that has left.
              if (!co_await writer.write(std::to_string(i) + ",AB" + std::to_string(i) + "\r\n")) co_return;
            }
          };
          return stream_response(producer, "text/csv; charset=utf-8",
                                 {{"content-disposition", "attachment; filename=export.csv"}});
        }));

  // A JSON feed that never ends by itself: one array element per 10 ms until the client leaves.
  r.add("GET", "/api/stream/json", RouteInfo{.name = "json_feed", .tags = {"System"}}, SyncHandler([state](Request&) {
          auto producer = [state](StreamWriter& writer) -> asio::awaitable<void> {
            // Counted in the producer and not in the handler, so the number covers feeds that
            // really started.
            ++state->streams_running;
            // Lowers the count on each way out, including the destruction of a suspended
            // coroutine, so it cannot stay too high.
            struct Done {
              AppState* state;
              ~Done() { --state->streams_running; }
            } done{state.get()};
            // Starting with an element lets each later one bring its own comma: "[0", ",1", ",2".
            // The closing bracket is not sent, so the body stays incomplete JSON.
            const std::string open = "[0";
            if (!co_await writer.write(open)) co_return;
            for (int i = 1; writer.open(); ++i) {
              if (!co_await writer.write("," + std::to_string(i))) co_return;
              co_await writer.wait(std::chrono::milliseconds(10));
            }
          };
          return stream_response(producer, "application/json");
        }));

  // Back at 0 when the feeds have ended, which is how a test sees that a departed client's
  // producer stopped.
  r.add("GET", "/api/stream/running", RouteInfo{.name = "json_feeds_running", .tags = {"System"}},
        SyncHandler([state](Request&) { return Json{{"running", state->streams_running.load()}}; }));

  // The plate is UTF-8 written as byte escapes, so it does not depend on the encoding of this
  // source. The fraction and the empty array add two more forms that JSON writers can print
  // differently.
  r.add("GET", "/api/unicode", RouteInfo{.name = "unicode", .tags = {"Info"}},
        SyncHandler([](Request&) { return Json{{"plate", "\xEC\x84\x9C\xEC\x9A\xB8 12\xEA\xB0\x80 3456"}, {"score", 0.5}, {"empty", Json::array()}}; }));

  r.add("GET", "/api/not-json", RouteInfo{.name = "not_json", .tags = {"Info"}}, SyncHandler([](Request&) {
          // The content type promises JSON but the body does not parse, so middleware that
          // reformats JSON has to cope with it.
          return text_response("{not json", 200, "application/json; charset=utf-8");
        }));

  r.add("GET", "/api/slow",
        RouteInfo{.name = "slow", .tags = {"Info"}, .params = {query("ms", ParamType::integer, 500)}},
        Handler([](Request& request) -> asio::awaitable<Response> {
          // A timer on the coroutine's own executor holds no thread while it runs, so other
          // requests go on meanwhile. A negative time expires at once.
          asio::steady_timer timer(co_await asio::this_coro::executor);
          timer.expires_after(std::chrono::milliseconds(request.args.integer("ms")));
          co_await timer.async_wait(asio::use_awaitable);
          Json done = Json{{"slept_ms", request.args.integer("ms")}};
          co_return done;
        }));

  // Throws something other than HttpError, to show what the server makes of an unexpected
  // exception. The return type is spelled out because a body that only throws would be deduced as
  // void.
  r.add("GET", "/api/crash", RouteInfo{.name = "crash", .tags = {"Info"}},
        SyncHandler([](Request&) -> Response { throw std::runtime_error("handler blew up"); }));
}

}  // namespace tolvane::test_app
