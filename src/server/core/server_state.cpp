#include "server/core/server_state.hpp"

#include <ctime>

namespace tolvane::server::core {

namespace {

std::int64_t local_day_now() {
  const std::time_t now =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return (local.tm_year + 1900) * 10000LL + (local.tm_mon + 1) * 100LL +
         local.tm_mday;
}

std::int64_t (*today)() = local_day_now;

} // namespace

void set_today_for_testing(std::int64_t (*clock)()) {
  today = clock != nullptr ? clock : local_day_now;
}

double now_seconds() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ServerState::ServerState() : start_time(now_seconds()) {}

bool ServerState::mmc_quota_exhausted() const {
  const std::int64_t day = quota_exhausted_day_.load();
  return day != 0 && day == today();
}

void ServerState::set_mmc_quota_exhausted(bool exhausted) {
  quota_exhausted_day_ = exhausted ? today() : 0;
}

ServerState &state() {
  // Never destroyed: a health-monitor thread that missed its join deadline, or
  // a worker finishing a job, may still read it while the process exits.
  static ServerState *const instance =
      std::make_unique<ServerState>().release();
  return *instance;
}

} // namespace tolvane::server::core
