#include "sdk/console.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/c_locale.hpp"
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
  const std::string raw = std::getenv("TOLVANE_VERBOSE") ? std::getenv("TOLVANE_VERBOSE") : "0";
  std::int64_t value = 0;
  try {
    value = py_int_of_text(raw);
  } catch (const Error& error) {
    // An integer of any size is an integer: only its sign matters beyond the int range.
    if (std::string(error.what()).rfind("Python int too large", 0) != 0) return 0;
    return py_strip(raw).rfind('-', 0) == 0 ? INT_MIN : INT_MAX;
  }
  return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

std::string seconds_since(std::chrono::steady_clock::time_point since) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  char text[64];
  const CNumberLocale c_numbers;
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

void print_line(const std::string& line) {
  // One write per line so that lines of concurrent threads do not interleave.
  console_write(line + "\n");
}

void console_write(std::string_view text) {
  auto hooks = current_hooks();
  if (hooks->write) {
    hooks->write(text);
    return;
  }
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw OSError("could not write to standard output");
  }
}

void warn(const std::string& message) {
  auto hooks = current_hooks();
  if (hooks->warn) {
    hooks->warn(message);
    return;
  }
  // Each distinct warning is shown once per process, as Python's default warning filter shows it; a
  // long-running server would otherwise repeat one line per request.
  static std::mutex shown_mutex;
  static auto* shown = new std::unordered_set<std::string>();  // immortal, as the hooks
  {
    std::lock_guard lock(shown_mutex);
    if (shown->count(message)) return;
    constexpr std::size_t kRemembered = 1024;
    if (shown->size() < kRemembered) shown->insert(message);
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
