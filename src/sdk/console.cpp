#include "sdk/console.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "common/errors.hpp"
#include "common/pyform.hpp"

namespace tolvane::sdk {

namespace {

struct HookState {
  std::mutex mutex;
  std::shared_ptr<const ConsoleHooks> hooks = std::make_shared<const ConsoleHooks>();
};

HookState& hook_state() {
  static auto* state = new HookState();  // immortal: warnings may come during shutdown
  return *state;
}

std::shared_ptr<const ConsoleHooks> current_hooks() {
  auto& state = hook_state();
  std::lock_guard lock(state.mutex);
  return state.hooks;
}

}  // namespace

int verbose_level() {
  const char* raw = std::getenv("TOLVANE_VERBOSE");
  std::int64_t value = 0;
  try {
    value = py_int_of_text(raw ? raw : "0");
  } catch (const Error&) {
    return 0;
  }
  if (value > INT_MAX || value < INT_MIN) throw ValueError("Python int too large to convert to C int");
  return static_cast<int>(value);
}

void print_line(const std::string& line) {
  auto hooks = current_hooks();
  if (hooks->print_line) {
    hooks->print_line(line);
    return;
  }
  // One write per line so that lines of concurrent threads do not interleave.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void warn(const std::string& message) {
  auto hooks = current_hooks();
  if (hooks->warn) {
    hooks->warn(message);
    return;
  }
  std::string text = "UserWarning: " + message + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void set_console_hooks(ConsoleHooks hooks) {
  auto& state = hook_state();
  std::lock_guard lock(state.mutex);
  state.hooks = std::make_shared<const ConsoleHooks>(std::move(hooks));
}

}  // namespace tolvane::sdk
