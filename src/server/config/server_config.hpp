#pragma once
// The server's configuration store: where per-user state lives (data root, config directory), the
// local API token, and the YAML server configuration with its defaults and ANPR_ overrides.
// Nothing is cached: every call reads the environment and the files afresh.
#include <filesystem>
#include <optional>
#include <string>

#include "common/pyform.hpp"

namespace tolvane::server_config {

// --- data root, config directory, API token -------------------------------------------------------

// TOLVANE_ANPR_HOME when set and not empty (used as given), else ~/.tolvane/anpr.
std::filesystem::path get_anpr_home();
// get_anpr_home() / "server".
std::filesystem::path get_config_dir();
// get_config_dir() / "api_token".
std::filesystem::path get_api_token_path();

// The server-side token: the stored one when the file holds a usable token (32+ characters after
// trimming) and `rotate` is false; otherwise a new random 43-character URL-safe token, written
// atomically to the token file with owner-only permissions. TOLVANE_ANPR_API_TOKEN is not consulted.
// A token file that is not valid UTF-8 gives ValueError; failures writing the new token, OSError.
std::string ensure_api_token(bool rotate = false);

// The client-side token: TOLVANE_ANPR_API_TOKEN trimmed when not empty, else the token file's
// trimmed content (any length), else "" when the file cannot be read. Never creates anything.
std::string local_api_token();

// --- server configuration ----------------------------------------------------------------------------

// An ordered tree of sections (plain data: mappings, lists, texts, numbers, booleans, null).
using ServerConfig = Json;

// get_config_dir() / "server_config.yaml".
std::filesystem::path default_config_path();

// A fresh tree of the built-in defaults (the two path defaults follow the current data root).
ServerConfig get_default_config();

// Defaults, deep-merged with the YAML file (`config_path`, else default_config_path()) when it
// exists, then the thirteen ANPR_ overrides. A file that cannot be read or parsed prints one line
// "Warning: Could not load <path>: <message>" on standard output and is left out. An override that
// does not convert (ANPR_PORT, ANPR_THREADS, ANPR_CONFIDENCE) throws ValueError; one whose section
// the file replaced by a non-mapping throws TypeError.
ServerConfig load_config(const std::optional<std::filesystem::path>& config_path = std::nullopt);

// Writes the whole tree as block-style YAML (key order kept) to `config_path`, else
// default_config_path(), creating missing directories. The file is replaced atomically and kept
// owner-only (0600), since it may hold the cloud service's secret. Returns the path written.
std::filesystem::path save_config(const ServerConfig& config,
                                  const std::optional<std::filesystem::path>& config_path = std::nullopt);

// Sets `mmc.backend` to `backend` and `mmc.enabled` to true in the configuration file at `path` (else
// default_config_path()) as written on disk: every other key of the file is kept, and neither the
// defaults, nor the ANPR_ overrides, nor the settings of a server started from another file are added
// to it. An absent or empty file becomes one holding the two keys. A file that cannot be read (OSError)
// or holds no mapping (ValueError) is left unchanged; the message says so. Returns the path written.
std::filesystem::path save_mmc_backend(const std::string& backend,
                                       const std::optional<std::filesystem::path>& path = std::nullopt);

// Writes the defaults to default_config_path() unless something already exists there (an existing
// file is never changed). Returns that path.
std::filesystem::path save_default_config();

// `override` merged into `base` in place: nested mappings merge, anything else replaces; new keys
// are appended, existing keys keep their place.
void deep_merge(Json& base, const Json& override);

// The thirteen ANPR_ environment overrides applied to `config` in place.
void apply_env_overrides(ServerConfig& config);

// The setting `key` of `section` (the section named `section_name` in messages) as a T: `fallback`
// when the section lacks it. A value of another kind, or a whole number beyond T's range, is a
// ValueError naming the setting and what it holds. T: int, std::int64_t, double or std::string.
template <class T>
T setting(const Json& section, const char* section_name, const char* key, const T& fallback);

}  // namespace tolvane::server_config
