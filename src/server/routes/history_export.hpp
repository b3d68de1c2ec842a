#pragma once
// The detection history as a flat table, one row per plate: a CSV download
// (streamed page by page) or a JSON array.
#include "common/pyform.hpp"
#include "server/http/router.hpp"

namespace tolvane::server::routes {

http::Response history_export(http::Request &request);

// One CSV cell: text quoted only when it holds a comma, a double quote, CR or
// LF; a text that a spreadsheet would run as a formula (first character = + -
// @) gets a leading apostrophe.
std::string csv_cell(const Json &value);

} // namespace tolvane::server::routes
