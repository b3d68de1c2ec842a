#pragma once
// The command functions of `tl-anpr`. Each takes the parsed command line as its only argument.
#include "cli/arg_parser.hpp"

namespace tolvane::cli {

// Thrown by a command that ends the process with a status of its own (not an error).
struct CommandExit {
  int status = 0;
};

void cmd_gpu_info(const ArgRecord& args);
bool cmd_gpu_setup(const ArgRecord& args);  // false: the setup failed (exit status 1)
void cmd_model_info(const ArgRecord& args);
void cmd_version(const ArgRecord& args);
void cmd_mmc_setup(const ArgRecord& args);
void cmd_mmc_backend(const ArgRecord& args);
void cmd_mmc_uninstall(const ArgRecord& args);
void cmd_read(const ArgRecord& args);
void cmd_server(const ArgRecord& args);

}  // namespace tolvane::cli
