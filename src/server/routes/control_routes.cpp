/*
 * Answers the requests that inspect or change the running server: regions, models, worker threads,
 * configuration and the enrichment backend. The handlers share core::state() and change its
 * configuration by taking a copy, editing it and setting it back. Quick handlers do their work in
 * place. Model changes and backend switches are checked first, then queued on a one-thread pool,
 * where they hold model_reload_lock from reading the configuration until the rebuild is done.
 * Configuration leaves through masked_config, which hides secrets by the names of their keys.
 */
#include "server/routes/control_routes.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "common/errors.hpp"
#include "common/utf8.hpp"
#include "mmc/local_client.hpp"
#include "sdk/reader.hpp"
#include "sdk/reader_regions.hpp"
#include "server/config/server_config.hpp"
#include "server/core/model_loading.hpp"
#include "server/core/module_globals.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"
#include "server/core/usage_query.hpp"
#include "server/http/worker_pool.hpp"

namespace tolvane::server::routes {

namespace {

namespace asio = boost::asio;
using http::HttpError;
using http::Request;
using http::Response;

const char *const internal_groups[] = {"univ",  "euplus", "eu",      "exussr",
                                       "asia",  "africa", "oceania", "na",
                                       "korea", "china",  "japan"};

Json request_object(const Request &request) {
  Json body = json_loads_body(request.body);
  if (!body.is_object())
    throw TypeError("the request body must be a JSON object");
  return body;
}

std::string text_of(const Json &value) {
  return value.is_string() ? value.get<std::string>() : py_str(value);
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a char above 0x7F can be.
  for (char &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Matches the words anywhere in the name and in any case, so "API_Key" is hidden, and so is a
// harmless "keyboard".
bool secret_name(const std::string &key) {
  const std::string name = lower(key);
  for (const char *word : {"secret", "key", "token", "password"}) {
    if (name.find(word) != std::string::npos)
      return true;
  }
  return false;
}

// Builds a masked copy and leaves the original alone. A secret name hides its whole value, even an
// object or array, without descending into it. Array elements have no name of their own, so they
// are judged only by the keys inside them.
Json masked(const Json &value) {
  if (value.is_object()) {
    Json copy = Json::object();
    for (const auto &[key, inner] : value.items())
      copy[key] = secret_name(key) ? Json("***") : masked(inner);
    return copy;
  }
  if (value.is_array()) {
    Json copy = Json::array();
    for (const Json &inner : value)
      copy.push_back(masked(inner));
    return copy;
  }
  // a path of the file system need not be UTF-8; the reply must be
  if (value.is_string())
    return utf8_decode_replace(value.get_ref<const std::string &>());
  return value;
}

// The loaded reader's own region comes first; the configured default stands in when no reader is
// loaded or it reports an empty name.
std::string active_region(const core::Reader &reader) {
  if (reader) {
    const std::string current = reader->current_region();
    if (!current.empty())
      return current;
  }
  return core::state().default_region.get();
}

// Runs the slow backend switches and model changes off the I/O threads, one
// at a time.
http::WorkerPool &switch_pool() {
  // release() gives up ownership on purpose of lifetime: the pool is never destroyed, so no
  // destructor has to deal with its thread at exit. One worker is what keeps two switches from
  // running at once.
  static auto *const pool = std::make_unique<http::WorkerPool>(1).release();
  return *pool;
}

// Swaps the loaded models for those the configuration names. The caller must hold
// model_reload_lock, and must also put the old configuration back on failure, since nothing is
// restored here.
void reload(const Json &config) {
  core::ServerState &s = core::state();
  s.model_reload_in_progress = true;
  // Clears the flag on every way out, including an exception from init_models.
  struct Clear {
    ~Clear() { core::state().model_reload_in_progress = false; }
  } clear;
  // The state lets go of the old models before the new ones load, so until init_models succeeds
  // other requests find no reader and set_region answers 503.
  s.detector.set(nullptr);
  s.ocr.set(nullptr);
  if (!core::init_models(config))
    throw HttpError(500, "Model reload failed -- reverted to previous models");
}

} // namespace

Json masked_config(const Json &config) {
  Json copy = Json::object();
  for (const auto &[key, value] : config.items()) {
    if (key == "credentials")
      continue;
    copy[key] = secret_name(key) ? Json("***") : masked(value);
  }
  return copy;
}

// The size is asked of the pool itself, so a resize shows at once; created_with serves only while
// there is no slot or no pool in it.
int pool_size_in_force(int created_with) {
  if (auto slot = core::globals().executor.get()) {
    if (auto pool = slot->current())
      return pool->size();
  }
  return created_with;
}

Response regions(Request &) {
  Json reply = Json::object();
  Json groups = Json::array();
  for (const char *group : internal_groups)
    groups.push_back(group);
  // Stays an empty list while no OCR model is loaded; the other two parts of the reply do not
  // depend on a model.
  Json model_regions = Json::array();
  if (auto reader = core::state().ocr.get()) {
    for (const auto &region : reader->available_regions())
      model_regions.push_back(region);
  }
  Json codes = Json::object();
  for (const auto &[token, key] : sdk::region_mapping())
    codes[token] = key;
  reply["internal_groups"] = std::move(groups);
  reply["model_regions"] = std::move(model_regions);
  reply["country_codes"] = std::move(codes);
  return reply;
}

Response get_region(Request &) {
  Json reply = Json::object();
  reply["default_region"] = core::state().default_region.get();
  reply["active_region"] = active_region(core::state().ocr.get());
  return reply;
}

Response set_region(Request &request) {
  const Json body = request_object(request);
  const Json region = body.value("region", Json(nullptr));
  if (!truthy(region))
    throw HttpError(400, "Missing 'region' field");
  core::ServerState &s = core::state();
  // No lock: this runs on a thread that serves requests, and a model reload or
  // an enrichment switch may hold the reload lock for minutes. A reader that a
  // reload put in place meanwhile is retargeted too.
  core::Reader reader = s.ocr.get();
  if (!reader)
    throw HttpError(503, "OCR model not loaded");
  const std::string previous = s.default_region.get();
  const std::string requested = text_of(region);
  try {
    reader->set_region(requested);
    // Repeats until the reader in the state is the one last retargeted, or there is none. If a
    // reload replaces reader A with B during the first call, B gets the region too, and the next
    // look finds B unchanged and stops.
    for (core::Reader now = s.ocr.get(); now && now != reader;
         now = s.ocr.get()) {
      now->set_region(requested);
      reader = now;
    }
  } catch (const std::exception &error) {
    throw HttpError(400, "Failed to set region '" + requested +
                             "': " + error.what());
  }
  // What the reader reports wins over the text that was asked for. The default is written only
  // after set_region succeeded, so a refused region leaves it as it was.
  const std::string current = reader->current_region();
  const std::string now = current.empty() ? requested : current;
  s.default_region.set(now);
  core::add_log("Default region changed: " + previous + " -> " + now,
                "success");
  Json reply = Json::object();
  reply["success"] = true;
  reply["previous_region"] = previous;
  reply["current_region"] = now;
  return reply;
}

namespace {

// The model change itself: waits for the reload lock (a backend switch or a
// health reload may hold it for long) and reloads. Runs on the switch thread.
Json apply_models(const Json &detector, const Json &ocr) {
  core::ServerState &s = core::state();
  // Held to the end of the function, so a failed load and the return to the old models happen
  // under the same lock.
  std::lock_guard lock(s.model_reload_lock);
  Json config = s.config.get();
  if (!config.contains("models") || !config["models"].is_object())
    config["models"] = Json::object();
  // Remembered before the edits below, because restore needs the names that were in force.
  const Json previous_detector =
      config["models"].value("detector_model", Json(nullptr));
  const Json previous_ocr = config["models"].value("ocr_model", Json(nullptr));
  // A choice that was not given keeps its configured value, so a request with only "ocr_model"
  // still reloads both models but changes one name.
  if (truthy(detector))
    config["models"]["detector_model"] = detector;
  if (truthy(ocr))
    config["models"]["ocr_model"] = ocr;
  s.config.set(config);
  core::add_log(
      "Reloading models: det=" +
          text_of(config["models"].value("detector_model", Json(nullptr))) +
          ", ocr=" +
          text_of(config["models"].value("ocr_model", Json(nullptr))) + "...",
      "info");
  // Starts from the configuration as it is now and puts back only the two model names. set_threads
  // does not take the reload lock, so a thread count it stored meanwhile survives.
  auto restore = [&] {
    Json reverted = s.config.get();
    reverted["models"]["detector_model"] = previous_detector;
    reverted["models"]["ocr_model"] = previous_ocr;
    s.config.set(reverted);
    return reverted;
  };
  try {
    // An HttpError goes on to the caller unchanged, while any other exception becomes a 500 with
    // its text. Either way the previous models are loaded again first.
    reload(config);
  } catch (const HttpError &) {
    try {
      reload(restore());
    } catch (const std::exception &) { // NOLINT(bugprone-empty-catch): the
                                       // first failure is what the caller hears
    }
    throw;
  } catch (const std::exception &error) {
    const std::string first = error.what();
    try {
      reload(restore());
    } catch (const std::exception &) { // NOLINT(bugprone-empty-catch): the
                                       // first failure is what the caller hears
    }
    throw HttpError(500, "Model reload error: " + first);
  }
  const Json models = s.config.get()["models"];
  Json reply = Json::object();
  reply["success"] = true;
  reply["detector_model"] = models.value("detector_model", Json(nullptr));
  reply["ocr_model"] = models.value("ocr_model", Json(nullptr));
  return reply;
}

} // namespace

asio::awaitable<Response> change_models(Request &request) {
  const Json body = request_object(request);
  const Json detector = body.value("detector_model", Json(nullptr));
  const Json ocr = body.value("ocr_model", Json(nullptr));
  // Refused before anything is queued, so a bad request never waits behind a running switch.
  if (!truthy(detector) && !truthy(ocr))
    throw HttpError(400, "Provide 'detector_model' and/or 'ocr_model'");
  // Off the I/O threads, on the thread of the backend switches: the wait for
  // the lock and the reload hold up no other request.
  auto job = [detector, ocr] { return apply_models(detector, ocr); };
  const Json reply = co_await http::run_in_pool(switch_pool(), std::move(job));
  co_return reply;
}

Response get_threads(Request &) {
  Json reply = Json::object();
  auto slot = core::globals().executor.get();
  // The shared pointer keeps this pool alive for both reads below, even if a resize puts another
  // in the slot.
  auto pool = slot ? slot->current() : nullptr;
  reply["threads"] = pool ? pool->size() : 0;
  reply["active"] = pool ? static_cast<std::int64_t>(pool->queued()) : 0;
  return reply;
}

Response set_threads(Request &request) {
  const std::int64_t count = request.args.integer("count");
  // Checked while the count still has 64 bits: narrowed to int first, 4294967297 would typically
  // become 1 and pass.
  if (count < http::WorkerPool::min_workers ||
      count > http::WorkerPool::max_workers)
    throw HttpError(400, "Thread count must be between 1 and 32");
  auto slot = core::globals().executor.get();
  if (!slot)
    throw RuntimeError("no worker pool");
  // The pool is resized before the configuration is touched, so a resize that throws leaves the
  // stored thread count unchanged.
  const int previous = slot->replace(static_cast<int>(count));
  core::ServerState &s = core::state();
  Json config = s.config.get();
  if (!config.contains("server") || !config["server"].is_object())
    config["server"] = Json::object();
  config["server"]["threads"] = count;
  s.config.set(config);
  core::add_log("Thread pool resized: " + std::to_string(previous) + " -> " +
                    std::to_string(count),
                "info");
  Json reply = Json::object();
  reply["threads"] = count;
  reply["previous"] = previous;
  return reply;
}

Response get_config(Request &) {
  return masked_config(core::state().config.get());
}

Response mmc_status(Request &) {
  core::ServerState &s = core::state();
  const auto client = s.mmc.get();
  const std::string backend = s.mmc_backend.get();
  Json reply = Json::object();
  reply["available"] = client != nullptr;
  reply["backend"] = backend;
  reply["usage"] = "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr "
                   "for local-only detection.";
  if (backend == "local") {
    // The cast gives null when there is no client or it is of another type, and the address is
    // then reported as empty. The local backend returns early, without quota figures.
    const auto *local =
        dynamic_cast<const mmc::tl_anpr_mmc_local *>(client.get());
    reply["local_server_url"] = local != nullptr ? local->server_url() : "";
    reply["local_model"] = "qwen3-vl-2b";
    return reply;
  }
  // Must come before the counters are read, so that the reply shows them as the query left them.
  core::query_mmc_usage();
  const std::int64_t calls = s.mmc_calls_today.load();
  const std::int64_t limit = s.mmc_daily_limit.load();
  const bool exhausted = s.mmc_quota_exhausted();
  reply["quota_exhausted"] = exhausted;
  reply["mmc_calls_today"] = calls;
  reply["mmc_daily_limit"] = limit;
  // Never below zero: 120 calls against a limit of 100 leave 0, not -20.
  reply["mmc_remaining"] = limit - calls > 0 ? limit - calls : 0;
  if (exhausted)
    reply["message"] = "MMC daily quota exhausted. Quota resets daily.";
  return reply;
}

asio::awaitable<Response> set_mmc_backend(Request &request) {
  const Json body = request_object(request);
  // An absent backend becomes an empty string and fails the check below; "Cloud" and "LOCAL" pass
  // because case is dropped.
  const std::string backend = lower(text_of(body.value("backend", Json(""))));
  if (backend != "cloud" && backend != "local")
    throw HttpError(400, "backend must be 'cloud' or 'local'");
  auto job = [backend]() -> Json {
    core::ServerState &state = core::state();
    // One switch at a time (a single switching thread), and never inside a
    // model reload: a reload rebuilds the backend from the configuration it
    // read, so a switch landing in between would be undone by it.
    std::lock_guard lock(state.model_reload_lock);
    Json config = state.config.get();
    if (!config.is_object())
      config = Json::object();
    if (!config.contains("mmc") || !config["mmc"].is_object())
      config["mmc"] = Json::object();
    config["mmc"]["backend"] = backend;
    // Choosing a backend also turns enrichment on, whatever the setting was before.
    config["mmc"]["enabled"] = true;
    state.config.set(config);
    core::init_mmc(config, core::cloud_account());
    Json outcome = Json::object();
    // Success means that a client exists after the start. Without one the choice is not saved to
    // the file, though the live configuration keeps it.
    outcome["success"] = state.mmc.get() != nullptr;
    outcome["save_error"] = nullptr;
    if (outcome["success"].get<bool>()) {
      try {
        // The switch alone becomes permanent, in the default file: what else the server runs with
        // (its command line, ANPR_ overrides, another --config file) stays out of it.
        server_config::save_mmc_backend(backend);
      } catch (const std::exception &error) {
        // A failed save does not undo the switch: success stays true, and the error travels in the
        // outcome for the reply.
        outcome["save_error"] = std::string(error.what());
        core::add_log(std::string("Could not save the configuration: ") +
                          error.what(),
                      "error");
      }
    }
    // the backend as this switch left it, before a later switch can change it
    outcome["held"] = state.mmc_backend.get();
    return outcome;
  };
  const Json outcome =
      co_await http::run_in_pool(switch_pool(), std::move(job));
  const std::string held = outcome["held"].get<std::string>();
  Json reply = Json::object();
  reply["success"] = outcome["success"];
  // The name in force is reported, and the requested one only when the state holds none. "saved"
  // appears in the reply only as false, after a failed save.
  reply["backend"] = held.empty() ? backend : held;
  reply["available"] = outcome["success"];
  if (!outcome["save_error"].is_null()) {
    reply["saved"] = false;
    reply["save_error"] = outcome["save_error"];
  }
  co_return reply;
}

} // namespace tolvane::server::routes
