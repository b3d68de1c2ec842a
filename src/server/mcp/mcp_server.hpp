#pragma once
// The MCP tool server "tolvane-anpr" that the /mcp endpoint serves: the tool
// catalogue, and tool calls whose result is always one text item of JSON, a
// failure being {"error": text} rather than a protocol error. It writes its own
// log lines, apart from the server's log ring and live events.
#include <functional>
#include <memory>
#include <string>

#include "server/http/mcp_transport.hpp"
#include "server/mcp/tool_dispatch.hpp"

namespace tolvane::server::mcp {

enum class LogLevel { debug, info, error };

// One line of the tool server's log; `detail` carries the error kind and text
// of a failure.
using LogSink = std::function<void(LogLevel level, const std::string &message,
                                   const std::string &detail)>;

// Errors only, to standard error, as a host logger without configuration writes
// them.
LogSink standard_error_log();

std::shared_ptr<http::McpToolServer>
create_mcp_server(ToolHooks hooks, LogSink log = standard_error_log());

} // namespace tolvane::server::mcp
