#pragma once
// The process-wide objects beside the server state: the worker pool that runs
// image work, the health monitor and the MCP transport. Filled by the
// application factory and start-up; never destroyed.
#include <memory>

#include "server/core/health_monitor.hpp"
#include "server/core/server_state.hpp"
#include "server/http/mcp_transport.hpp"
#include "server/http/worker_pool.hpp"

namespace tolvane::server::core {

struct ModuleGlobals {
  Guarded<std::shared_ptr<http::WorkerPoolSlot>> executor;
  Guarded<std::shared_ptr<HealthMonitor>> health_monitor;
  Guarded<std::shared_ptr<http::McpTransport>> mcp;
};

ModuleGlobals &globals();

// The slot that names the pool in force (a resize replaces the pool): image
// work goes through it, so a job submitted while a resize swaps the pools runs
// on the new one; RuntimeError when no application made one.
std::shared_ptr<http::WorkerPoolSlot> worker_slot();

} // namespace tolvane::server::core
