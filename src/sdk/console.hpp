#pragma once
// Progress lines and user warnings of the model modules. Native programs write them to standard
// output and standard error; the Python modules install hooks so that lines go through sys.stdout
// and warnings become real UserWarnings in the calling thread.
#include <functional>
#include <string>

namespace tolvane::sdk {

// TOLVANE_VERBOSE as an integer ("abc" and unset give 0). Text outside the 32-bit range is an
// OverflowError in the original; here it is a ValueError with that wording.
int verbose_level();

// One line of progress text (the caller adds colour and prefix).
void print_line(const std::string& line);
// A UserWarning with this text; never stops the caller unless a hook throws.
void warn(const std::string& message);

struct ConsoleHooks {
  std::function<void(const std::string&)> print_line;  // receives the line without its line end
  std::function<void(const std::string&)> warn;
};
// Installs hooks for the whole process (empty members restore the native behaviour).
void set_console_hooks(ConsoleHooks hooks);

}  // namespace tolvane::sdk
