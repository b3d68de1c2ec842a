/*
 * Gives a test its own folder on disk and points the process-wide settings at it until the
 * TempHome goes out of scope.
 */
#pragma once
// A temporary folder per test and a settings set rooted in it.
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "mmc/local_settings.hpp"

namespace tolvane::mmc::testing {

struct TempHome {
  std::filesystem::path root;
  // Filled before the constructor body runs, so it holds the settings from before the switch.
  LocalSettings saved = local_settings();
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mmc-test-XXXXXX").string();
    // mkdtemp writes the final name into its argument, hence the local, writable string.
    root = mkdtemp(pattern.data());
    LocalSettings settings = settings_for_home(root.string());
    settings.dev_dir.clear();
    set_local_settings(settings);
  }
  ~TempHome() {
    set_local_settings(saved);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
};

inline void write_text(const std::filesystem::path& path, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on file before a
  // script is started.
  std::ofstream(path, std::ios::binary) << text;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms(0755));
}

inline std::string stand_in(const std::string& name) {
  return std::string(TOLVANE_SOURCE_DIR) + "/tests/stand_ins/" + name;
}

}  // namespace tolvane::mmc::testing
