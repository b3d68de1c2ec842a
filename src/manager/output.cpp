/*
 * Writes text to standard output and flushes it, and keeps one replaceable hook that long waits
 * call through checkpoint().
 */
#include "manager/output.hpp"

#include <cstdio>
#include <string>

namespace tolvane::manager {

namespace {
void (*interrupt_check)() = nullptr;
}

void say(std::string_view line) {
  // The line end is appended first, so one fwrite carries the whole line.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void say_part(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void set_interrupt_check(void (*check)()) { interrupt_check = check; }

void checkpoint() {
  if (interrupt_check) interrupt_check();
}

}  // namespace tolvane::manager
