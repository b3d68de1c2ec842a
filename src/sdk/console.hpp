#pragma once
// Progress lines, the download progress bar and user warnings of the model modules. Native programs
// write them to standard output and standard error; the Python modules install hooks so that text
// goes through sys.stdout and warnings become real UserWarnings in the calling thread.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tolvane::sdk {

// TOLVANE_VERBOSE as an integer ("abc" and unset give 0); an integer beyond the int range counts as
// the nearest int, so only its sign matters there.
int verbose_level();

// Text as it is ("\r..." rewrites a progress line), flushed. OSError when standard output fails.
void console_write(std::string_view text);
// One line of progress text (the caller adds colour and prefix), written as one piece.
void print_line(const std::string& line);
// Seconds since `since` with two decimals ("1.25"), whatever the locale; for "... in N seconds" lines.
std::string seconds_since(std::chrono::steady_clock::time_point since);
// A UserWarning with this text; never stops the caller unless a hook throws.
void warn(const std::string& message);

struct ConsoleHooks {
  std::function<void(std::string_view)> write;  // receives text as console_write gets it
  std::function<void(const std::string&)> warn;
};
// Installs hooks for the whole process (empty members restore the native behaviour).
void set_console_hooks(ConsoleHooks hooks);

}  // namespace tolvane::sdk
