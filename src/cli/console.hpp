#pragma once
// The tool's standard output: every piece is flushed at once, so progress shows while a command
// runs and nothing is lost when the process ends early. A failed write raises OSError.
#include <string_view>

namespace tolvane::cli {

void print_line(std::string_view text = {});
// Without a line end (the read command continues the line after the image's result).
void print_text(std::string_view text);

// Ctrl+C: the handler only records the request; commands call check_interrupted() between steps,
// which raises KeyboardInterrupt. A second Ctrl+C before that ends the process at once.
void install_interrupt_handler();
void check_interrupted();

}  // namespace tolvane::cli
