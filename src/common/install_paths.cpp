/*
 * Looks for data folders relative to the loaded library first, then at the path fixed at build
 * time. Both candidates pass through one filter that resolves links and drops what is missing or
 * repeated. Nothing is cached, so each call asks the disk again.
 */
#include "common/install_paths.hpp"

#include <dlfcn.h>

#include <optional>

#include "build_config.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// The folder of the shared library this code runs in (an installed tree: <prefix>/lib).
std::optional<fs::path> library_folder() {
  Dl_info info{};
  // The address of a function in this library leads dladdr to the library's own file.
  if (::dladdr(reinterpret_cast<void*>(&installed_data_folders), &info) == 0 || info.dli_fname == nullptr) {
    return std::nullopt;
  }
  std::error_code error;
  fs::path library = fs::canonical(info.dli_fname, error);
  if (error) return std::nullopt;
  return library.parent_path();
}

}  // namespace

std::vector<fs::path> installed_data_folders() {
  std::vector<fs::path> candidates;
  if (auto folder = library_folder()) candidates.push_back(*folder / build::library_to_datadir);
  candidates.push_back(fs::path(build::install_datadir));
  return existing_folders(candidates);
}

std::vector<fs::path> existing_folders(const std::vector<fs::path>& candidates) {
  std::vector<fs::path> folders;
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    fs::path resolved = fs::canonical(candidate, error);
    if (error || !fs::is_directory(resolved, error)) continue;
    bool seen = false;
    // Compared after resolving, so a link and its target count once, at the earlier place.
    for (const fs::path& folder : folders) seen = seen || folder == resolved;
    if (!seen) folders.push_back(resolved);
  }
  return folders;
}

}  // namespace tolvane
