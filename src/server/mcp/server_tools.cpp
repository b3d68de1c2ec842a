/*
 * Binds the tool hooks to the process-wide state. Image work and downloads are coroutines that
 * hand a blocking job to a pool and resume with its result, while history and status are plain
 * calls that answer directly. create_server_tools passes the four hooks to the tool server, which
 * logs through its default sink.
 */
#include "server/mcp/server_tools.hpp"

#include "server/core/module_globals.hpp"
#include "server/core/process_image.hpp"
#include "server/core/server_state.hpp"
#include "server/history/store.hpp"
#include "server/http/worker_pool.hpp"
#include "server/mcp/mcp_server.hpp"
#include "server/routes/detection_routes.hpp"
#include "server/routes/image_url_fetch.hpp"

namespace tolvane::server::mcp {

namespace {

// Fills client_ip for images sent through the tools, as the hook receives only bytes and a region.
constexpr const char *agent_client_ip = "mcp-agent";

boost::asio::awaitable<Json>
process_on_pool(std::string image_bytes, std::optional<std::string> region) {
  // run_in_pool takes the pool by reference, so slot stays in the coroutine frame until the job
  // has finished. If the pool has stopped taking jobs, the error surfaces at the co_await.
  auto slot = core::worker_slot();
  auto job = [image_bytes = std::move(image_bytes),
              region = std::move(region)] {
    core::ImageJob image_job;
    image_job.image_bytes = image_bytes;
    image_job.client_ip = agent_client_ip;
    image_job.region = region;
    return core::process_image(image_job);
  };
  co_return co_await http::run_in_pool(*slot, std::move(job));
}

// Only the size limit is set here; the other fetch limits keep their defaults.
boost::asio::awaitable<std::string> fetch_off_loop(std::string url) {
  auto download = [url = std::move(url)] {
    return routes::fetch_image_url(
        url, routes::FetchLimits{.max_bytes = routes::max_image_bytes});
  };
  co_return co_await http::run_in_pool(routes::url_fetch_pool(),
                                       std::move(download));
}

// No store gives nullopt, while a store without rows gives an empty array, so the caller can tell
// the two apart.
std::optional<Json> recent_detections(std::int64_t limit) {
  auto db = core::state().db.get();
  if (!db)
    return std::nullopt;
  Json rows = Json::array();
  for (auto &row : db->get_history(limit))
    rows.push_back(std::move(row));
  return rows;
}

// The values are read one after another, not as one snapshot, so a request finishing meanwhile may
// show in some of them only.
StatusFacts server_facts() {
  auto &state = core::state();
  StatusFacts facts;
  facts.credentials_valid = state.credentials_valid.load();
  facts.models_loaded = state.detector.get() != nullptr;
  facts.uptime_seconds = core::now_seconds() - state.start_time;
  facts.requests_served = state.request_count.load();
  facts.errors = state.error_count.load();
  // Held in a local because the iterator below points into it. A models entry that is missing or
  // not an object leaves facts.models at its default.
  Json config = state.config.get();
  if (auto models = config.find("models");
      models != config.end() && models->is_object())
    facts.models = *models;
  if (auto monitor = core::globals().health_monitor.get())
    facts.health = monitor->check();
  return facts;
}

} // namespace

ToolHooks server_tool_hooks() {
  ToolHooks hooks;
  hooks.process_image = process_on_pool;
  hooks.fetch_image = fetch_off_loop;
  hooks.history = recent_detections;
  hooks.status = server_facts;
  return hooks;
}

std::shared_ptr<http::McpToolServer> create_server_tools() {
  return create_mcp_server(server_tool_hooks());
}

} // namespace tolvane::server::mcp
