#pragma once
// Every command and `server` sub-command of `tl-anpr` with its options, and the function it runs.
#include <memory>
#include <string>

#include "cli/arg_parser.hpp"

namespace tolvane::cli {

// "Tolvane ANPR CLI v" + the package version.
std::string version_line();

std::unique_ptr<ArgumentParser> build_command_table();

// Runs the command the record names. Returns the exit status the command asks for (0 normally).
int run_command(const ArgRecord& args);

}  // namespace tolvane::cli
