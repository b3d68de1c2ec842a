#pragma once
// Measuring and deleting the on-device backend's two folders (installed programs, model files).
#include <cstdint>
#include <string>

#include "common/pyform.hpp"

namespace tolvane::mmc {

// Sum of the file lengths under `root` (links to files count with their target; links to folders
// are not entered; what cannot be measured is skipped). Never throws.
std::uint64_t dir_size(const std::string& root);

// Deletes a file or link (not its target), or a whole tree passing over what cannot be deleted.
// True when something was deleted. Never throws.
bool rm_path(const std::string& path);

// {"removed": [dir] or [], "freed_bytes": size measured before, "dir": dir}.
Json remove_server_bin();
Json remove_models();

}  // namespace tolvane::mmc
