/*
 * Builds the backend's folder paths from a home directory and the environment, and decides which
 * URLs may use plain HTTP. One settings object serves the whole process behind a mutex: the first
 * read fills it unless a set was stored beforehand, and later reads reuse it.
 */
#include "mmc/local_settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>

#include "common/user_home.hpp"

namespace tolvane::mmc {
namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<LocalSettings>& settings_slot() {
  static std::optional<LocalSettings> slot;
  return slot;
}

}  // namespace

LocalSettings settings_for_home(const std::string& home) {
  namespace fs = std::filesystem;
  LocalSettings settings;
  settings.model_dir = (fs::path(home) / ".tolvane" / "models" / "vlm").string();
  settings.bin_dir = (fs::path(home) / ".tolvane" / "bin").string();
  settings.bin_marker = (fs::path(settings.bin_dir) / kMarkerName).string();
  // A variable set to empty text counts as unset, and resolve_file then skips the developer
  // directory.
  settings.dev_dir = env_or("TOLVANE_VLM_DIR", "");
  return settings;
}

const LocalSettings& local_settings() {
  std::lock_guard lock(settings_mutex());
  auto& slot = settings_slot();
  if (!slot) slot = settings_for_home(user_home_folder());
  return *slot;
}

void set_local_settings(const LocalSettings& settings) {
  std::lock_guard lock(settings_mutex());
  // Once the slot is filled this assigns into the same object, so references handed out earlier by
  // local_settings() show the new values.
  settings_slot() = settings;
}

bool is_loopback_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  // Text that does not parse as an absolute URI counts as remote, which leaves only https.
  if (!parsed) return false;
  const auto host_type = parsed->host_type();
  if (host_type == boost::urls::host_type::ipv4) {
    // Testing the first octet alone accepts the whole 127 block.
    return parsed->host_ipv4_address().to_bytes()[0] == 127;
  }
  if (host_type == boost::urls::host_type::ipv6) return parsed->host_ipv6_address().is_loopback();
  return parsed->encoded_host() == "localhost";
}

std::string allowed_protocols(const std::string& url) { return is_loopback_url(url) ? "http,https" : "https"; }

}  // namespace tolvane::mmc
