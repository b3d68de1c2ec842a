/*
 * Runs one invocation from arguments to exit status. The arguments are rewritten first, then
 * parsed, and only a record that names a command reaches run_command(). Every way out of the
 * command, by return or by a caught exception, becomes a status here.
 */
#include "cli/entry.hpp"

#include <sys/stat.h>

#include <array>
#include <csignal>
#include <cstdio>

#include "cli/command_table.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "common/errors.hpp"
#include "sdk/model_download.hpp"

namespace tolvane::cli {

void apply_bare_image_rewrite(std::vector<std::string>& args) {
  static const std::array<const char*, 9> command_words = {
      "gpu-info", "gpu-setup", "model-info", "version", "mmc-setup", "mmc-backend", "mmc-uninstall", "read", "server"};
  if (args.empty()) return;
  const std::string& first = args.front();
  if (!first.empty() && first[0] == '-') return;
  for (const char* word : command_words)
    if (first == word) return;
  // "car.jpg" qualifies by its dot even if no such file exists, so `read` gets to report it. A
  // bare "photos" qualifies only if it exists. Other words stay, and the parser judges them as
  // commands.
  bool looks_like_path = first.find_first_of("./*\\") != std::string::npos;
  struct stat info {};
  if (looks_like_path || ::stat(first.c_str(), &info) == 0) args.insert(args.begin(), "read");
}

int run_tool(std::vector<std::string> args) {
  // Python ignores SIGPIPE: a write to a closed pipe is an ordinary error.
  std::signal(SIGPIPE, SIG_IGN);
  apply_bare_image_rewrite(args);
  auto parser = build_command_table();
  ArgRecord record;
  try {
    record = parser->parse(args);
  } catch (const ParserExit& exit) {
    std::fputs(exit.out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(exit.err.c_str(), stderr);
    return exit.status;
  }
  if (record["command"].is_null()) {
    std::fputs(parser->format_help().c_str(), stdout);
    return 0;
  }
  install_interrupt_handler();
  // Ctrl+C during a download (models, on-device files) stops the transfer cleanly.
  sdk::set_interruption_check(check_interrupted);
  try {
    int status = run_command(record);
    // Catches a Ctrl+C that came after the command's own last check, so the run still ends as
    // cancelled with status 1.
    check_interrupted();
    return status;
  } catch (const CommandExit& exit) {
    return exit.status;
  } catch (const KeyboardInterrupt&) {
    std::fflush(stdout);
    std::fputs("\nOperation cancelled.\n", stdout);
    return 1;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stdout, "Error: %s\n", error.what());
    return 1;
  }
}

}  // namespace tolvane::cli
