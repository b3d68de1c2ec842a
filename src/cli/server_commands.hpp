#pragma once
// The `server` sub-commands that talk to a running server (each ends the tool with status 1 when it
// fails), and text helpers they share.
#include <string>
#include <vector>

#include "cli/arg_parser.hpp"
#include "common/pyform.hpp"

namespace tolvane::cli {

void cmd_server_detect(const ArgRecord& args);
void cmd_server_health(const ArgRecord& args);
void cmd_server_mmc(const ArgRecord& args);
void cmd_server_region(const ArgRecord& args);

// Reading and printing replies: the value under `key`, or `fallback` when the reply lacks it (TypeError
// when the reply is no JSON object); a number (TypeError otherwise); and uptime as "42s", "2m" or
// "1.0h".
Json reply_value(const Json& reply, const char* key, const Json& fallback);
double reply_number(const Json& value);
std::string short_uptime(double seconds);

// str.splitlines(): every Python line boundary, the boundaries dropped.
std::vector<std::string> python_splitlines(const std::string& text);
// tail -f of the log until the user presses Ctrl+C.
void follow_log(const std::string& path);

}  // namespace tolvane::cli
