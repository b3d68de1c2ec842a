/*
 * Gives tests a temporary folder and environment edits that destructors undo, plus helpers to
 * write and read whole files. A guard restores its variables when it leaves scope, so nested
 * guards unwind from the inside out.
 */
#pragma once
// Scratch directories and environment changes that undo themselves.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace config_test {

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the X's in this buffer, so it must be writable.
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-config-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    // Only the first change records the old value; later ones would save the test's own.
    if (saved_.count(name)) return;
    const char* old = ::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  // nullopt marks a variable that was not set before.
  std::map<std::string, std::optional<std::string>> saved_;
};

inline const char* const kOverrideVariables[] = {
    "ANPR_HOST",   "ANPR_PORT",   "ANPR_THREADS",       "ANPR_DETECTOR_VERSION", "ANPR_DETECTOR",
    "ANPR_OCR_VERSION", "ANPR_OCR", "ANPR_REGION",      "ANPR_BACKEND",          "ANPR_CONFIDENCE",
    "ANPR_MMC_ENABLED", "ANPR_MMC_BACKEND", "ANPR_MMC_SECRET"};

// The parent folder must exist: a failed open writes nothing and reports nothing.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A missing file reads as empty text.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace config_test
