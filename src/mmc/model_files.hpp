#pragma once
// The two model files of the on-device backend: found in the cache or the developer directory, or
// downloaded (hub, hub mirror, custom hub endpoint, object store) into the cache.
#include <optional>
#include <string>

#include "common/pyform.hpp"

namespace tolvane::mmc {

// Path of a usable copy of `file_name`. FileNotFoundError "<name> not found and downloads disabled";
// RuntimeError "could not obtain <name>; place it in <cache>".
std::string resolve_file(const std::string& file_name, const std::optional<std::string>& expected_sha256,
                         const std::optional<std::string>& hub_endpoint, bool allow_download);

// {"llm", "mmproj", "dir", "llm_file", "mmproj_file"}.
Json ensure_models(const std::optional<std::string>& hub_endpoint = std::nullopt, bool allow_download = true);

// Exists, is not empty and, when a digest is given, has exactly that lower-case SHA-256.
bool file_ok(const std::string& path, const std::optional<std::string>& expected_sha256);

// One download attempt from the model hub at `endpoint` (absent: HF_ENDPOINT, else the hub's own
// address); true when the destination then holds the file.
bool download_from_hub(const std::string& file_name, const std::string& destination,
                       const std::optional<std::string>& endpoint, const std::optional<std::string>& expected_sha256);
// One download attempt from the object store.
bool download_from_object_store(const std::string& file_name, const std::string& destination,
                                const std::optional<std::string>& expected_sha256);

}  // namespace tolvane::mmc
