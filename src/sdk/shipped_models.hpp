#pragma once
// The model files shipped with this build or installation (the models folder of the source tree, or
// <prefix>/share/tolvane_anpr/models). A cached file that is missing or damaged is restored from
// there, verified against the manifest, before provisioning turns to the model store.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/pyform.hpp"

namespace tolvane::sdk {

// The folders looked in, in order: beside the installed library (../share/tolvane_anpr/models), the
// install prefix's, then the source tree's models folder. Only existing folders are listed.
std::vector<std::filesystem::path> shipped_model_folders();

// Test seam: look only in `folders` (an empty list: no shipped models); nullopt restores the default.
void set_shipped_model_folders(std::optional<std::vector<std::filesystem::path>> folders);

// Puts the shipped copy of `name` into the model cache when it is whole for `entry` (size and
// SHA-256) and returns true; false when no shipped copy matches. Files are copied through a
// temporary file and verified again before they replace anything. OSError when the cache cannot be
// written.
bool restore_shipped_model(const std::string& name, const Json& entry);

// The shipped entry for `name` when a shipped copy should stand in for `kept` (the entry provisioning
// found: records under the data root, else the built-in manifest): when there is none, or it is of the
// same or an earlier generation (records left by an earlier version).
std::optional<Json> shipped_entry_for(const std::string& name, const std::optional<Json>& kept);

}  // namespace tolvane::sdk
