#pragma once
// The MCP tools bound to this process's server: detections on the worker pool
// through the processing road, image addresses through the guarded URL fetcher,
// history from the store, status from the server state and the health monitor.
#include <memory>

#include "server/http/mcp_transport.hpp"
#include "server/mcp/tool_dispatch.hpp"

namespace tolvane::server::mcp {

ToolHooks server_tool_hooks();

// The tool server that the application mounts at /mcp.
std::shared_ptr<http::McpToolServer> create_server_tools();

} // namespace tolvane::server::mcp
