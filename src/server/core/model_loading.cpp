/*
 * Builds the detector, the reader and the MMC client from the configuration and puts them into the
 * shared server state, where requests pick them up. init_models installs detector and reader
 * first, marks the state as ready, copies the account taken from the environment and then hands on
 * to init_mmc. init_mmc and release_mmc both take mmc_lock and empty the client slot through
 * release_locked, which gives requests time to finish with an on-device client before closing it.
 * A failed client build is logged and leaves the slot empty, so recognition can go on without MMC.
 */
#include "server/core/model_loading.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/errors.hpp"
#include "common/session_threads.hpp"
#include "mmc/cloud_client.hpp"
#include "mmc/local_client.hpp"
#include "sdk/detector_factory.hpp"
#include "sdk/reader_factory.hpp"
#include "server/config/server_config.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"

namespace tolvane::server::core {

namespace {

// An unset variable gives a null pointer, which must not reach the std::string constructor, so it
// becomes an empty text.
std::string environment(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string text_of(const Json &value) {
  return value.is_string() ? value.get<std::string>() : py_str(value);
}

// The result refers into `config` or to one static empty object, so `config` must outlive it and
// must not be a temporary. A missing section and one that is not an object look alike: both give
// the empty object, and lookups in it fall back to their defaults.
const Json &section(const Json &config, const char *name) {
  static const Json empty = Json::object();
  auto found = config.find(name);
  return found != config.end() && found->is_object() ? *found : empty;
}

// The request workers the configuration asks for (the pool's size at start).
int configured_workers(const Json &config) {
  const Json &server = section(config, "server");
  const Json threads = server.value("threads", Json(4));
  // Counts below one are raised to one, so 0 and -3 both give 1. A value that is not an integer,
  // such as 2.5 or a quoted "8", gives 4.
  return threads.is_number_integer() ? std::max(1, threads.get<int>()) : 4;
}

std::optional<std::string> optional_text(const Json &local, const char *key) {
  auto found = local.find(key);
  // A null or otherwise falsy value counts as not set, the same as a missing key.
  if (found == local.end() || !truthy(*found))
    return std::nullopt;
  return text_of(*found);
}

std::shared_ptr<mmc::tl_anpr_mmc_local> build_local(const Json &mmc) {
  const Json &local = section(mmc, "local");
  mmc::LocalClientOptions options;
  options.model_path = optional_text(local, "model_path");
  options.mmproj_path = optional_text(local, "mmproj_path");
  options.server_url = optional_text(local, "server_url");
  options.hf_endpoint = optional_text(local, "hf_endpoint");
  options.n_gpu_layers = server_config::setting(local, "mmc.local", "n_gpu_layers",
                                                std::int64_t{99});
  options.ctx =
      server_config::setting(local, "mmc.local", "ctx", std::int64_t{4096});
  options.mmc_expand =
      server_config::setting(local, "mmc.local", "mmc_expand", 12.0);
  options.target_long = server_config::setting(local, "mmc.local",
                                               "target_long", std::int64_t{1280});
  options.allow_download = truthy(local.value("allow_download", Json(true)));
  return std::make_shared<mmc::tl_anpr_mmc_local>(options);
}

// Requests take their own reference to the client before using it; once the
// slot is empty no new one can, so the client is closed only after the last
// request still holding it has let go.
void wait_for_last_user(const Enrichment &client) {
  // A count of 1 means that only the caller's own reference is left. The loop polls every 20 ms
  // and ends after five minutes at the latest, so a stuck request cannot keep it running forever.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (client.use_count() > 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The caller must hold mmc_lock; it is not taken here because init_mmc keeps it for the build that
// follows. Only the on-device client is closed: for a cloud client or an empty slot the cast gives
// null, and dropping the reference is enough.
void release_locked() {
  Enrichment current = state().mmc.exchange(nullptr);
  if (auto *local = dynamic_cast<mmc::tl_anpr_mmc_local *>(current.get())) {
    wait_for_last_user(current);
    try {
      local->close();
    } catch (...) { // NOLINT(bugprone-empty-catch): the slot ends empty
                    // whatever close did
    }
  }
}

} // namespace

CloudAccount cloud_account() {
  return CloudAccount{environment("TOLVANE_MMC_USER"),
                      environment("TOLVANE_MMC_SIGNATURE"),
                      environment("TOLVANE_MMC_KEY")};
}

void release_mmc() {
  std::lock_guard lock(state().mmc_lock);
  release_locked();
}

void init_mmc(const Json &config, const CloudAccount &creds) {
  ServerState &s = state();
  std::lock_guard lock(s.mmc_lock);
  // The old client goes before the new one is built and before the enabled check, so a
  // configuration that turns MMC off also empties the slot.
  release_locked();
  const Json &mmc = section(config, "mmc");
  if (!truthy(mmc.value("enabled", Json(true)))) {
    add_log("MMC disabled by config", "info");
    return;
  }
  const Json backend_value = mmc.value("backend", Json(nullptr));
  // A missing or falsy backend means cloud. The name is then lower-cased, so "Local" picks the
  // on-device branch; every name other than "local" ends in the cloud branch.
  std::string backend =
      truthy(backend_value)
          ? server_config::setting(mmc, "mmc", "backend", std::string())
          : "cloud";
  for (char &c : backend)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  s.mmc_backend.set(backend);

  if (backend == "local") {
    try {
      add_log("Loading local MMC model (Qwen3-VL)... this may take a moment",
              "info");
      s.mmc.set(build_local(mmc));
      add_log("MMC local (on-device VLM) enrichment enabled", "success");
    } catch (const std::exception &error) {
      s.mmc.set(nullptr);
      add_log(std::string("Local MMC init failed: ") + error.what(), "error");
    }
    return;
  }
  try {
    const Json secret = mmc.value("api_secret", Json(""));
    auto client = std::make_shared<mmc::tl_anpr_mmc>(
        creds.user_id, creds.credential(),
        secret.is_string() ? secret.get<std::string>() : "");
    if (!client->url().empty())
      s.mmc_usage_url.set(mmc::usage_address(client->url()));
    s.mmc.set(std::move(client));
    add_log("MMC cloud enrichment enabled", "success");
  } catch (const std::exception &error) {
    s.mmc.set(nullptr);
    add_log(std::string("MMC client init failed: ") + error.what(), "warning");
  }
}

bool init_models(const Json &config) {
  ServerState &s = state();
  const Json &models = config.at("models");
  const Json &detector_version = models.at("detector_version");
  const Json &ocr_version = models.at("ocr_version");
  const Json &detector_model = models.at("detector_model");
  const Json &ocr_model = models.at("ocr_model");
  const Json &region = models.at("region");
  const std::string shown_backend =
      text_of(models.value("backend", Json("cpu")));
  add_log("Loading detector " + text_of(detector_version) + " (" +
          text_of(detector_model) + ", backend=" + shown_backend + ")...");
  add_log("Loading OCR " + text_of(ocr_version) + " (" + text_of(ocr_model) +
          ", region=" + text_of(region) + ", backend=" + shown_backend +
          ")...");
  try {
    // This check runs before anything is installed, so a configuration that asks for another
    // version leaves the models in use as they are.
    if (detector_version != Json("v17") || ocr_version != Json("v17")) {
      throw RuntimeError(
          "Removed in tolvane-anpr 4.0: " + text_of(detector_version) + "/" +
          text_of(ocr_version) +
          " models. Set detector_version and ocr_version to v17.");
    }
    const std::string backend = server_config::setting(
        models, "models", "backend", std::string("auto"));
    const double confidence =
        server_config::setting(models, "models", "confidence", 0.25);
    const std::string detector_name = server_config::setting(
        models, "models", "detector_model", std::string());
    const std::string ocr_name =
        server_config::setting(models, "models", "ocr_model", std::string());
    const std::string region_name =
        server_config::setting(models, "models", "region", std::string());
    // Request workers share these sessions; each worker's share of the CPUs
    // keeps N workers from running N full-size runtime pools side by side.
    const ort::SessionThreads threads =
        ort::threads_per_worker(configured_workers(config));
    // Each set replaces one slot; a request that already took its own reference keeps working with
    // the old model until it ends.
    s.detector.set(sdk::tl_anpr_detector_v17(detector_name, backend,
                                             confidence, 0.5, "", "", threads));
    s.ocr.set(sdk::tl_anpr_ocr_v17(ocr_name, region_name, backend, threads));
    // Set after both models are in place, because process_image refuses requests while this is
    // false.
    s.credentials_valid = true;
    s.default_region.set(region_name);
    add_log("Models loaded successfully!", "success");
    const CloudAccount creds = cloud_account();
    s.mmc_user_id.set(creds.user_id);
    s.mmc_signature.set(creds.signature);
    s.mmc_key.set(creds.key);
    // A client that cannot be built does not turn the result into false: init_mmc logs that
    // failure itself and returns.
    init_mmc(config, creds);
    return true;
  } catch (const std::exception &error) {
    add_log(std::string("Failed to load models: ") + error.what(), "error");
    return false;
  }
}

} // namespace tolvane::server::core
