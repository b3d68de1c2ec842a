#pragma once
// The host and port of the stored configuration, as every operation of the process manager reads them.
#include <string>

#include "common/pyform.hpp"

namespace tolvane::manager {

struct ServerAddress {
  std::string host = "127.0.0.1";
  int port = 8000;
};

// server.host and server.port of `config` ("127.0.0.1" and 8000 when missing).
ServerAddress address_of(const Json& config);
// Of the stored configuration (defaults, server_config.yaml, ANPR_ overrides).
ServerAddress configured_address();

}  // namespace tolvane::manager
