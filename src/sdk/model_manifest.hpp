#pragma once
// The model manifest: the expected size, SHA-256 and generation of every model file. The manifest
// shipped with the models is built into the library; entries fetched later from the model store are
// kept under the data root and take precedence.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/pyform.hpp"

namespace tolvane::sdk {

// Path of the kept records: <data root>/models/v17/manifest.json.
std::string manifest_records_path();

// The entry kept for `file_name` (records under the data root first, then the shipped manifest), or
// nothing. Never touches the network.
std::optional<Json> manifest_lookup(const std::string& file_name);

struct ManifestAnswer {
  std::map<std::string, Json> entries;                  // fresh "size"/"sha256"/"gen" per file
  std::map<std::string, std::string> download_address;  // per file, when the store gave one
};

// One exchange with the model store for the listed files: its published manifest
// (<first base>manifest.json). The fresh entries are kept under the data root. Store failures are
// V17ModelError with a message for the user.
ManifestAnswer manifest_request(const std::vector<std::string>& file_names);

// Keeps `entries` ("size"/"sha256"/"gen" per file) under the data root, where manifest_lookup finds
// them first.
void keep_manifest_entries(const std::map<std::string, Json>& entries);

// The manifest built into the library (models/manifest.json at build time).
const Json& shipped_manifest();

}  // namespace tolvane::sdk
