#pragma once
// What each MCP tool does: reads its arguments, works through the server's
// hooks and returns the plain value that the tool result carries. Every failure
// is thrown; the tool server turns it into
// {"error": text}.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/pyform.hpp"

namespace tolvane::server::mcp {

// The server's figures that server_status reports, read afresh at each call.
struct StatusFacts {
  bool credentials_valid = false; // set by every successful model load
  bool models_loaded = false;     // a detector is held
  double uptime_seconds = 0.0;    // now minus the state's start time
  Json requests_served = 0;
  Json errors = 0;
  Json models = Json::object(); // the live configuration's "models" section
  std::optional<Json>
      health; // the health monitor's check, only while a monitor runs
};

// How the tools reach the running server.
struct ToolHooks {
  // One image through the server's processing road as client "mcp-agent"
  // (stored, counted, logged, checked against the watchlist, no enrichment),
  // off the I/O threads; `region` none means the server's default region.
  // Returns the processing result.
  std::function<boost::asio::awaitable<Json>(std::string image_bytes,
                                             std::optional<std::string> region)>
      process_image;
  // The body of an image address, through the server's guarded fetcher (web
  // schemes only, internal addresses refused, size capped, no redirects).
  std::function<boost::asio::awaitable<std::string>(std::string url)>
      fetch_image;
  // Up to `limit` detections, newest first; none when the server has no history
  // store.
  std::function<std::optional<Json>(std::int64_t limit)> history;
  std::function<StatusFacts()> status;
};

inline constexpr std::int64_t default_history_limit = 20;
inline constexpr std::int64_t max_history_limit = 1000;

// The compact summary of one processing result that the detection tools return:
// {"plates": [{"plate_text", "confidence", "detection_confidence", "bbox"}],
// "count",
//  "processing_time_ms", "detector_time_ms", "ocr_time_ms"}.
Json format_detection(const Json &result);

// {"status", "sdk_version", "models_loaded", "uptime_seconds",
// "requests_served", "errors",
//  "detector_version", "ocr_version", "region"[, "health"]}.
Json format_status(const StatusFacts &facts);

// Runs the tool `name`; ValueError "Unknown tool: <name>" for a name outside
// the catalogue.
boost::asio::awaitable<Json> dispatch_tool(const ToolHooks &hooks,
                                           const std::string &name,
                                           const Json &arguments);

// The text an agent sees for a failure: the error's message, a missing key
// quoted as Python shows it
// ('image_base64'), an HTTP error as "<status>: <detail>".
std::string tool_error_text(const std::exception &error);

} // namespace tolvane::server::mcp
