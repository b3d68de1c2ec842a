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

bool cmd_gpu_setup(const ArgRecord&) { not_available("gpu-setup"); }
void cmd_mmc_setup(const ArgRecord&) { not_available("mmc-setup"); }
void cmd_mmc_backend(const ArgRecord&) { not_available("mmc-backend"); }
void cmd_mmc_uninstall(const ArgRecord&) { not_available("mmc-uninstall"); }

}  // namespace tolvane::cli
