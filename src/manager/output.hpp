#pragma once
// The process manager talks to a person at a terminal: every message goes to standard output at once.
#include <string_view>

namespace tolvane::manager {

void say(std::string_view line = {});  // one line
void say_part(std::string_view text);  // without a line end, flushed at once

// Called between the steps of long waits, so that the tool can end a wait the user interrupted
// (the hook raises). No hook: nothing happens.
void set_interrupt_check(void (*check)());
void checkpoint();

}  // namespace tolvane::manager
