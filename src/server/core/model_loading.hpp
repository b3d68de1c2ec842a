#pragma once
// Loading the detector, the reader and the make/model/colour backend into the
// server state, and releasing the backend. Building or releasing the backend
// runs under state().mmc_lock, so two on-device servers never run side by side
// and none is left without an owner.
#include <string>

#include "common/pyform.hpp"

namespace tolvane::server::core {

// The cloud service account. It is never compiled in: TOLVANE_MMC_USER,
// TOLVANE_MMC_SIGNATURE and TOLVANE_MMC_KEY of the server's environment; empty
// texts when unset (no usage query is then sent).
struct CloudAccount {
  std::string user_id;
  std::string signature;
  std::string key;
  const std::string &credential() const {
    return signature.empty() ? key : signature;
  }
};
CloudAccount cloud_account();

// True when detector and reader were built and installed. Logs and answers
// false for a failed load; a configuration without a models section or its
// required keys throws.
bool init_models(const Json &config);
void init_mmc(const Json &config, const CloudAccount &creds);
void release_mmc();

} // namespace tolvane::server::core
