#pragma once
// The `server` sub-commands that talk to a running server (each ends the tool with status 1 when it
// fails), and text helpers they share.
#include <string>
#include <vector>

#include "cli/arg_parser.hpp"

namespace tolvane::cli {

void cmd_server_detect(const ArgRecord& args);
void cmd_server_health(const ArgRecord& args);
void cmd_server_mmc(const ArgRecord& args);
void cmd_server_region(const ArgRecord& args);

// str.splitlines(): every Python line boundary, the boundaries dropped.
std::vector<std::string> python_splitlines(const std::string& text);
// tail -f of the log until the user presses Ctrl+C.
void follow_log(const std::string& path);

}  // namespace tolvane::cli
