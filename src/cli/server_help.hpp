#pragma once
#include <string>

namespace tolvane::cli {

// The usage text of the `server` family: printed whole by `server` without a sub-command, and from
// its second line on as the closing text of `server -h`.
const std::string& server_help_text();

}  // namespace tolvane::cli
