// `tl-anpr mmc-setup` and `tl-anpr mmc-uninstall`: fetch or remove the on-device model files and the
// llama-server program through the on-device client's verified installs.
#include "cli/mmc_setup.hpp"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "common/errors.hpp"
#include "mmc/local_settings.hpp"
#include "mmc/model_files.hpp"
#include "mmc/removal.hpp"
#include "mmc/server_bin.hpp"

namespace tolvane::cli {

namespace fs = std::filesystem;

namespace {

// Installs and removes the two parts of the on-device backend: the model files and the
// llama-server program. cmd_mmc_setup gets the model first and ends at once if that fails; a
// failed program install is only remembered, so that the manual steps and closing hints are
// printed before the command ends with an error. cmd_mmc_uninstall lists the folders that exist,
// asks for consent, removes, and lets the state of the folders afterwards decide the outcome.
const char* const kReleasesPage = "https://github.com/ggml-org/llama.cpp/releases";

// Missing, non-text and empty fields all give nullopt, so value_or("auto") in cmd_mmc_setup also
// replaces an empty variant.
std::optional<std::string> text_field(const ArgRecord& args, const char* name) {
  if (!args.contains(name) || !args[name].is_string() || args[name].get<std::string>().empty()) return std::nullopt;
  return args[name].get<std::string>();
}

// A field that is absent or not a boolean counts as off.
bool switch_field(const ArgRecord& args, const char* name) {
  return args.contains(name) && args[name].is_boolean() && args[name].get<bool>();
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : py_str(value); }

// One line of standard input without its line end; "" at end of input or on Ctrl+C. The wait is in
// short polls: the Ctrl+C handler may run on another thread, which would not interrupt a read here.
std::string read_answer() {
  std::string line;
  while (true) {
    try {
      // Checked before each wait, so Ctrl+C is noticed after about 100 ms even when no key is
      // pressed.
      check_interrupted();
    } catch (const KeyboardInterrupt&) {
      return "";
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&input, 1, 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    char c;
    // Reads one byte at a time so that nothing after the newline is taken from standard input. A
    // failed poll is treated like a failed read.
    ssize_t got = ready > 0 ? ::read(STDIN_FILENO, &c, 1) : -1;
    if (got == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (!(got < 0 && errno == EINTR)) {
      // End of input keeps what was typed, so "y" without a newline still counts as "y"; a read
      // error drops it, which the caller takes as no consent.
      return got == 0 ? line : std::string();
    }
  }
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Looks at the path itself without following a link, so a dangling link still counts as present. A
// path that cannot be examined counts as absent.
bool exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Serves the listing and the presence check; the removal calls find their own folders.
struct Target {
  std::string label;
  std::string dir;
};

// Runs one removal and reports it; the folder is looked at again afterwards, so a partial removal
// is reported with what is left instead of as done. True when nothing is left.
bool remove_and_report(const char* what, const Json& result, const std::string& dir) {
  // The removal has already run when this function is entered, since its result is an argument.
  // This flag only tells "removed" from "nothing to remove"; a folder that still exists outranks
  // it.
  const bool removed = result.contains("removed") && result["removed"].is_array() && !result["removed"].empty();
  if (exists(dir)) {
    print_line(std::string("   ⚠️  ") + what + ": could not remove everything — " + fmt_size(mmc::dir_size(dir)) +
               " left in " + dir);
    return false;
  }
  if (removed) {
    print_line(std::string("   ✓ Removed ") + what + " (" + fmt_size(result.value("freed_bytes", std::uint64_t{0})) +
               " freed)");
  } else {
    print_line(std::string("   • ") + what + ": nothing to remove");
  }
  return true;
}

}  // namespace

std::string fmt_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  const char* units[] = {"B", "KB", "MB", "GB"};
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

void cmd_mmc_setup(const ArgRecord& args) {
  print_line();
  print_line("Tolvane ANPR — Local MMC Setup (on-device VLM)");
  print_line(std::string(50, '='));
  const std::optional<std::string> hf_endpoint = text_field(args, "hf_endpoint");
  const bool no_download = switch_field(args, "no_download");

  // The model hub client is part of this build; nothing to install for it.
  print_line();
  print_line("📦 huggingface_hub already installed.");

  print_line();
  if (no_download) {
    print_line("📁 Looking for the Qwen3-VL-2B GGUF model (downloads disabled, cache: ~/.tolvane/models/vlm)...");
  } else {
    print_line("⬇️  Downloading Qwen3-VL-2B GGUF model (~1.5 GB, cached in ~/.tolvane/models/vlm)...");
  }
  Json models;
  try {
    models = mmc::ensure_models(hf_endpoint, !no_download);
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const std::exception& error) {
    print_line();
    print_line(std::string("✗ Model download failed: ") + error.what());
    print_line("   Retry later or set --hf-endpoint " + mmc::local_settings().hub_mirror);
    throw CommandExit{1};
  }
  print_line("   ✓ LLM    : " + text_of(models["llm"]));
  print_line("   ✓ mmproj : " + text_of(models["mmproj"]));

  print_line();
  print_line("🔎 Setting up llama.cpp `llama-server` binary...");
  std::string variant = text_field(args, "llama_variant").value_or("auto");
  bool ready = false;
  bool install_failed = false;
  if (switch_field(args, "skip_llama")) {
    const std::string found = mmc::find_server_bin(text_field(args, "server_bin"));
    // The bare name "llama-server" is taken to mean that no program was located. A located one
    // counts as ready only if it also runs.
    if (found != "llama-server") ready = mmc::server_bin_runs(found);
    print_line(ready ? "   ✓ Found: " + found : std::string("   ✗ not installed (skipped by --skip-llama)"));
  } else {
    try {
      Json installed = mmc::download_server_bin(variant, text_field(args, "llama_tag"));
      ready = true;
      print_line("   ✓ llama-server ready (" + text_of(installed["variant"]) + "): " + text_of(installed["path"]));
      if (installed.contains("note") && truthy(installed["note"])) print_line("     note: " + text_of(installed["note"]));
    } catch (const KeyboardInterrupt&) {
      throw;
    } catch (const std::exception& error) {
      // Remembered instead of thrown, so the manual steps and the closing hints still appear; the
      // error exit follows at the end.
      install_failed = true;
      print_line(std::string("   ✗ auto-install failed: ") + error.what());
      print_line();
      print_line("   Manual install:");
      print_line(std::string("     • prebuilt: ") + kReleasesPage);
      print_line("     • or build: cmake -B build -DGGML_CUDA=ON && cmake --build build -j");
      print_line("     Then:  export TOLVANE_LLAMA_SERVER=/path/to/llama-server");
    }
  }

  print_line();
  if (ready) {
    print_line("✅ Local MMC ready. Switch backend with:");
  } else {
    print_line("⚠️  Model is ready but llama-server is not — install it (above), then:");
  }
  print_line("   tl-anpr mmc-backend local");
  print_line();
  print_line("   To remove later: tl-anpr mmc-uninstall [--all]");
  // A program missing under --skip-llama is no error: only an install that was tried and failed
  // ends the command with status 1.
  if (install_failed) throw CommandExit{1};
}

void cmd_mmc_uninstall(const ArgRecord& args) {
  print_line();
  print_line("Tolvane ANPR — Local MMC Uninstall");
  print_line(std::string(50, '='));
  const bool models_only = switch_field(args, "models_only");
  // --models-only implies removing the model and wins over --all for the program: with both given,
  // llama-server stays.
  const bool remove_model = switch_field(args, "all") || models_only;
  const mmc::LocalSettings& settings = mmc::local_settings();

  std::vector<Target> targets;
  if (!models_only) targets.push_back({"llama-server binary", settings.bin_dir});
  if (remove_model) targets.push_back({"on-device VLM model", settings.model_dir});
  std::vector<Target> present;
  // Only decides what is listed and whether there is anything to do. The removals below run for
  // each requested target, and an absent one reports "nothing to remove".
  for (const auto& target : targets)
    if (exists(target.dir)) present.push_back(target);

  if (present.empty()) {
    print_line();
    print_line("Nothing to remove — targets do not exist:");
    for (const auto& target : targets) print_line("   • " + target.label + ": " + target.dir);
    if (!switch_field(args, "all") && !models_only) {
      print_line();
      print_line("(Use --all to also remove the downloaded model, or --models-only to remove just the model.)");
    }
    return;
  }

  print_line();
  print_line("Will remove:");
  std::uint64_t total = 0;
  for (const auto& target : present) {
    std::uint64_t size = mmc::dir_size(target.dir);
    // Measured before the removal; the freed size printed later comes from the removal's own
    // result.
    total += size;
    print_line("   • " + target.label + ": " + target.dir + "  (" + fmt_size(size) + ")");
  }
  print_line("   Total to free: " + fmt_size(total));

  if (!switch_field(args, "yes")) {
    print_line();
    print_text("Proceed? [y/N] ");
    std::string answer = lower_ascii(py_strip(read_answer()));
    try {
      check_interrupted();  // Ctrl+C that landed while the input ended
    } catch (const KeyboardInterrupt&) {
      answer.clear();
    }
    // Anything but "y" or "yes" aborts, including an empty line, end of input and Ctrl+C. Case and
    // surrounding blanks do not matter, so " YES " is accepted.
    if (answer != "y" && answer != "yes") {
      print_line("Aborted. Nothing was removed.");
      return;
    }
  }
  print_line();

  bool complete = true;
  // &= does not skip its right side, so the model is still removed when part of the program folder
  // is left; one incomplete removal makes the whole command end with an error.
  if (!models_only) complete &= remove_and_report("llama-server binary", mmc::remove_server_bin(), settings.bin_dir);
  if (remove_model) complete &= remove_and_report("VLM model", mmc::remove_models(), settings.model_dir);

  print_line();
  if (!complete) {
    print_line("⚠️  Not everything could be removed (see above); delete what is left by hand.");
    throw CommandExit{1};
  }
  print_line("✅ Done.");
  if (!remove_model) print_line("   (Model kept in ~/.tolvane/models/vlm — use --all to remove it too.)");
  print_line("   Python deps (e.g. huggingface_hub) were left intact.");
  print_line("   Reinstall anytime with: tl-anpr mmc-setup");
}

}  // namespace tolvane::cli
