/*
 * Supplies image tests with reference data: make_pillow_reference() has a Python script fill a new
 * folder, which the caller must delete, and slurp() reads files as raw bytes.
 */
#pragma once
// Runs pillow_reference.py with Debian's Python (which carries Pillow) into a fresh temporary folder.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tolvane::testing {

inline std::filesystem::path make_pillow_reference(const std::string& mode) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-pillow-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so from here on pattern holds the real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const std::string command = "/usr/bin/python3 '" TOLVANE_SOURCE_DIR "/tests/unit/common/pillow_reference.py' " +
                              mode + " '" + pattern + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("pillow_reference.py failed: " + command);
  return pattern;
}

// A file that cannot be opened gives an empty string, not an error.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tolvane::testing
