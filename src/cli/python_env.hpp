#pragma once
// The Python interpreter whose packages `gpu-setup` and `mmc-setup` manage, run as a child: the
// package installer ("-m pip") and short check scripts ("-c"). TOLVANE_PYTHON names it; without it
// "python3" is looked up on PATH.
#include <string>
#include <vector>

namespace tolvane::cli {

struct ChildResult {
  int status = 0;  // exit code; minus the signal number when a signal ended it
  std::string out;
  std::string err;
};

// The interpreter's path as it is started (PATH resolved). OSError when it cannot be found.
std::string python_executable();

// Runs [python, args...] with standard output and error captured, standard input and the
// environment inherited, and no time limit. OSError when the child cannot be started.
ChildResult run_python(const std::vector<std::string>& args);

// Runs the package installer: prints "  → <command>", and on a non-zero exit "  ✗ Failed: " with
// its error output. True when it exited with status 0.
bool pip_run(const std::vector<std::string>& args);

// The first `count` code points of UTF-8 `text`.
std::string first_code_points(const std::string& text, std::size_t count);
// The last line of `text` (after stripping blanks at both ends).
std::string last_line(const std::string& text);

}  // namespace tolvane::cli
