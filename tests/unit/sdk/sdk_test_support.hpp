/*
 * Scoped helpers that keep a test's changes to process-wide state and to the disk from reaching
 * the next test. Console hooks, provider and model file overrides and the TensorRT platform are
 * global, so cleanup sits in destructors, which also run when an ASSERT returns early. A helper
 * must therefore live as long as the test needs the state it guards.
 */
#pragma once
// Shared by the detector and reader tests: captured console output, fixture paths, provider lists.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/onnx_runtime.hpp"
#include "sdk/console.hpp"
#include "sdk/model_source.hpp"
#include "sdk/tensorrt_platform.hpp"

namespace tolvane::sdk::testing {

inline std::string fixture(const std::string& name) { return std::string(TOLVANE_TEST_DATA_DIR) + "/sdk/" + name; }

// Collects progress lines and warnings instead of printing them.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    ConsoleHooks hooks;
    hooks.write = [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      // Only one newline is removed: "a\n" is stored as "a", while "a\n\n" keeps one.
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      lines_.emplace_back(text);
    };
    hooks.warn = [this](const std::string& message) {
      std::lock_guard lock(mutex_);
      warnings_.push_back(message);
    };
    set_console_hooks(std::move(hooks));
  }
  // The hooks hold a pointer to this object, so they must be replaced before it goes away.
  ~ConsoleCapture() { set_console_hooks({}); }
  // Returns a copy made under the lock, so a caller can read it while other threads still write.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> warnings_;
};

// Restores everything a test may have changed in the process-wide seams.
class SeamReset {
 public:
  ~SeamReset() {
    ort::override_available_providers_for_testing({});
    ort::fail_provider_listing_for_testing(false);
    override_detector_model_files_for_testing({});
    override_reader_model_files_for_testing({});
    tensorrt::install_platform(nullptr);
    ::unsetenv("TOLVANE_VERBOSE");
  }
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tolvane-sdk-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string write(const std::string& name, const std::string& content) const {
    std::string full = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned. An existing file of that name is replaced.
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tolvane::sdk::testing
