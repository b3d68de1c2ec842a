// Commands whose behaviour arrives with later work. They parse fully already; running one says so
// plainly instead of pretending to succeed.
#include <string>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/server_help.hpp"
#include "common/errors.hpp"

namespace tolvane::cli {

namespace {

[[noreturn]] void not_available(const std::string& command) {
  throw RuntimeError("'tl-anpr " + command + "' is not available in this build yet");
}

}  // namespace

void cmd_server(const ArgRecord& args) {
  const Json& sub = args.at("server_command");
  if (sub.is_null() || sub.get<std::string>().empty()) {
    print_line(server_help_text());
    return;
  }
  not_available("server " + sub.get<std::string>());
}

}  // namespace tolvane::cli
