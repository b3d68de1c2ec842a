#pragma once
// The five tools agents see at /mcp, in the order they are listed.
#include "common/pyform.hpp"

namespace tolvane::server::mcp {

// [{"name", "description", "inputSchema"}, ...]: detect_plate,
// detect_plate_url, list_regions, server_status, get_history. Schema keys in
// the order "type", "properties", "required"; property keys in the order
// "type", "description", "default".
Json tool_catalogue();

} // namespace tolvane::server::mcp
