#pragma once
// The REST API's route table, in registration order (matching follows it), with
// the MCP mount after the two sign-in routes.
#include "server/http/router.hpp"
#include "server/routes/system_routes.hpp"

namespace tolvane::server::app {

void register_route_table(http::Router &router, bool mount_mcp,
                          routes::ThreadsReader threads);

} // namespace tolvane::server::app
