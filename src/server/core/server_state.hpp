#pragma once
// The one process-wide server state: the loaded models and enrichment client,
// the history store, the API token, the counters and the quota figures. It
// lives as long as the process (threads that outlive shut-down may still read
// it), and every field is safe to read and write from any thread: counters are
// atomics, the model and client slots hand out shared_ptr snapshots, texts sit
// behind a mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/pyform.hpp"

namespace tolvane::sdk {
class tl_anpr_detector_v17_base;
class tl_anpr_ocr_v17_base;
class EnrichmentApi;
} // namespace tolvane::sdk

namespace tolvane::server_db {
class ANPRDatabase;
}

namespace tolvane::server::core {

// A value read and replaced whole under its own lock.
template <class T> class Guarded {
public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Replaces the value and returns the previous one, in one step.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }

private:
  mutable std::mutex mutex_;
  T value_{};
};

using Detector = std::shared_ptr<sdk::tl_anpr_detector_v17_base>;
using Reader = std::shared_ptr<sdk::tl_anpr_ocr_v17_base>;
using Enrichment = std::shared_ptr<sdk::EnrichmentApi>;

struct ServerState {
  Guarded<Detector> detector;
  Guarded<Reader> ocr;
  Guarded<std::string> default_region{"univ"};
  Guarded<Enrichment> mmc;
  Guarded<std::string> mmc_backend{"cloud"};
  std::atomic<std::int64_t> mmc_calls_today{0};
  std::atomic<std::int64_t> mmc_daily_limit{0};
  Guarded<std::string> mmc_usage_url;
  Guarded<std::string> mmc_user_id;
  Guarded<std::string> mmc_signature;
  Guarded<std::string> mmc_key;
  Guarded<std::string> api_token;
  const double start_time;
  std::atomic<std::int64_t> request_count{0};
  std::atomic<std::int64_t> error_count{0};
  std::atomic<bool> credentials_valid{false};
  // Held around every model reload (health monitor, model switch); may be held
  // for minutes.
  std::recursive_mutex model_reload_lock;
  std::atomic<bool> model_reload_in_progress{false};
  // Serialises building and releasing the enrichment backend, so that two
  // on-device servers are never started side by side and none is left without
  // an owner.
  std::recursive_mutex mmc_lock;
  Guarded<Json> config{Json::object()};
  Guarded<std::shared_ptr<const server_db::ANPRDatabase>> db;
  Guarded<std::optional<std::filesystem::path>> results_dir;

  // The daily quota flag: set by an enrichment error about the quota, it holds
  // for the rest of that local day only, since the service's quota resets
  // daily.
  bool mmc_quota_exhausted() const;
  void set_mmc_quota_exhausted(bool exhausted);

  ServerState();

private:
  std::atomic<std::int64_t> quota_exhausted_day_{
      0}; // local yyyymmdd; 0: not exhausted
};

// The state of this process; created on first use and never destroyed.
ServerState &state();

// Seconds since the epoch, fractional (the clock of start_time).
double now_seconds();

// Replaces the local-day clock (yyyymmdd) behind the quota flag; null restores
// it.
void set_today_for_testing(std::int64_t (*clock)());

} // namespace tolvane::server::core
