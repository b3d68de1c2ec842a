#pragma once
// The `tl-anpr` program: bare-image rewrite, parsing, one command, and the exit status.
#include <string>
#include <vector>

namespace tolvane::cli {

// `tl-anpr car.jpg ...` reads as `tl-anpr read car.jpg ...`. `args` excludes the program name.
void apply_bare_image_rewrite(std::vector<std::string>& args);

// Runs the tool with the arguments after the program name; returns the process exit status.
int run_tool(std::vector<std::string> args);

}  // namespace tolvane::cli
