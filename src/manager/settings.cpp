/*
 * Picks the server's host and port out of a configuration, each checked separately, so an unusable
 * value leaves only its own default.
 */
#include "manager/settings.hpp"

#include "server/config/server_config.hpp"

namespace tolvane::manager {

ServerAddress address_of(const Json& config) {
  ServerAddress address;
  const auto server = config.find("server");
  if (server == config.end() || !server->is_object()) return address;
  const auto host = server->find("host");
  if (host != server->end() && host->is_string()) address.host = host->get<std::string>();
  const auto port = server->find("port");
  // A port written as the text "9000" is no integer and leaves 8000.
  if (port != server->end() && port->is_number_integer()) address.port = port->get<int>();
  return address;
}

ServerAddress configured_address() { return address_of(server_config::load_config()); }

}  // namespace tolvane::manager
