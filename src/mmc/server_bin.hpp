#pragma once
// Where the llama-server program comes from: the lookup (override, TOLVANE_LLAMA_SERVER, the marker
// file of our install directory, PATH) and the installation of a prebuilt llama.cpp release.
#include <optional>
#include <string>
#include <utility>

#include "common/pyform.hpp"

namespace tolvane::mmc {

// Path or bare name of the llama-server to run; "llama-server" when nothing is found. Never throws.
std::string find_server_bin(const std::optional<std::string>& override_path = std::nullopt);

// True when `path --version` exits 0 or prints "version" (any case) within 30 s. Never throws.
bool server_bin_runs(const std::string& path, double timeout_sec = 30.0);

// (OS name, architecture), e.g. ("linux", "x64").
std::pair<std::string, std::string> os_arch();
bool gpu_present();

// (archive name or nullopt, note) for a release tag, OS name, architecture and variant.
std::pair<std::optional<std::string>, std::string> llama_asset(const std::string& tag, const std::string& os_name,
                                                               const std::string& arch, const std::string& variant);

// Depth-first search for `name` (or name + ".exe") below root; nullopt when absent.
std::optional<std::string> find_in_tree(const std::string& root, const std::string& name);

// Installs a prebuilt llama-server (or reuses a working one): {"path", "variant", "tag", "note"}.
// Archives are installed only when their SHA-256 matches a digest known for that asset.
Json download_server_bin(const std::string& variant = "auto", const std::optional<std::string>& tag = std::nullopt,
                         bool force = false);

// The tag of the latest release and the SHA-256 digests the release host publishes for its assets.
struct ReleaseInfo {
  std::string tag;
  Json asset_digests = Json::object();  // archive name -> lower-case hex digest
};
ReleaseInfo resolve_latest_llama_release();

// The release of a given tag, with its published digests.
ReleaseInfo llama_release_by_tag(const std::string& tag);

// A release tag or variant that may become part of a path: [A-Za-z0-9._-]+, not "." or "..".
bool is_safe_path_word(const std::string& word);

}  // namespace tolvane::mmc
