/*
 * Passes the arguments after the program name to run_tool and returns its result as the exit
 * status.
 */
#include <string>
#include <vector>

#include "cli/entry.hpp"
#include "common/program_allocator.hpp"

int main(int argc, char** argv) {
  return tolvane::cli::run_tool(std::vector<std::string>(argv + 1, argv + argc));
}
