#include "common/pyform.hpp"
#include "server/config/server_config.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <system_error>
#include <type_traits>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/user_home.hpp"
#include "common/yaml_compat.hpp"

namespace tolvane::server_config {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err, const fs::path& path) { return tolvane::os_error_text(err, path.string()); }

[[noreturn]] void throw_os_error(int err, const fs::path& path) {
  const std::string text = os_error_text(err, path);
  if (err == ENOENT) throw FileNotFoundError(text);
  if (err == EACCES || err == EPERM) throw PermissionError(text);
  throw OSError(text);
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The whole file, or the errno of the first failing system call.
struct FileRead {
  std::string data;
  int error = 0;
};

FileRead read_file(const fs::path& path) {
  FileRead result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      break;
    }
    if (n == 0) break;
    result.data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

// Python's UTF-8 decoder refuses the same byte sequences; its message names the first bad byte.
void check_utf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  auto fail = [&](const char* reason) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", bytes[i]);
    throw ValueError(std::string("'utf-8' codec can't decode byte ") + hex + " in position " + std::to_string(i) +
                     ": " + reason);
  };
  while (i < size) {
    unsigned char c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      fail("invalid start byte");
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= size) fail("unexpected end of data");
      unsigned char next = bytes[i + k];
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) fail("invalid continuation byte");
    }
    i += length;
  }
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }


std::string new_token() {
  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) throw OSError("the system's random source failed");
  unsigned char encoded[64] = {};
  int length = EVP_EncodeBlock(encoded, random, sizeof random);
  std::string token;
  for (int i = 0; i < length; ++i) {
    char c = static_cast<char>(encoded[i]);
    if (c == '=') break;
    token += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return token;
}

void make_directories(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw_os_error(ec.value(), dir);
}

// Where a replacement must land: a symbolic link is followed, so the file it names is replaced
// and the link stays, as a write through the link would have done.
fs::path replacement_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path target = fs::weakly_canonical(path, ec);
  return ec ? path : target;
}


// The usable token on file: 32 or more characters once trimmed. A file that cannot be read counts
// as none; one that is not UTF-8 text throws ValueError.
std::optional<std::string> stored_token(const fs::path& path) {
  FileRead file = read_file(path);
  if (file.error != 0) return std::nullopt;
  check_utf8(file.data);
  std::string stored = py_strip(file.data);
  // Python counts characters, not bytes.
  std::size_t characters = 0;
  for (unsigned char c : stored)
    if (!is_continuation(c)) ++characters;
  if (characters < 32) return std::nullopt;
  return stored;
}

// An exclusive lock on a directory, held while the object lives; shared by every process that
// takes it on the same directory. Without a lock (the directory cannot be opened) work goes on
// unserialised rather than failing.
class DirectoryLock {
 public:
  explicit DirectoryLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) break;
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_;
};

Json convert_integer(const std::string& text) { return Json(py_int_of_text(text)); }
Json convert_float(const std::string& text) { return Json(py_float_of_text(text)); }
Json convert_text(const std::string& text) { return Json(text); }
Json convert_boolean_word(const std::string& text) {
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Json(lower == "1" || lower == "true" || lower == "yes");
}

struct EnvOverride {
  const char* variable;
  const char* section;
  const char* key;
  Json (*convert)(const std::string&);
};

constexpr EnvOverride kEnvOverrides[] = {
    {"ANPR_HOST", "server", "host", convert_text},
    {"ANPR_PORT", "server", "port", convert_integer},
    {"ANPR_THREADS", "server", "threads", convert_integer},
    {"ANPR_DETECTOR_VERSION", "models", "detector_version", convert_text},
    {"ANPR_DETECTOR", "models", "detector_model", convert_text},
    {"ANPR_OCR_VERSION", "models", "ocr_version", convert_text},
    {"ANPR_OCR", "models", "ocr_model", convert_text},
    {"ANPR_REGION", "models", "region", convert_text},
    {"ANPR_BACKEND", "models", "backend", convert_text},
    {"ANPR_CONFIDENCE", "models", "confidence", convert_float},
    {"ANPR_MMC_ENABLED", "mmc", "enabled", convert_boolean_word},
    {"ANPR_MMC_BACKEND", "mmc", "backend", convert_text},
    {"ANPR_MMC_SECRET", "mmc", "api_secret", convert_text},
};

// Reads and parses the configuration file; throws with the message the warning shows.
Json read_config_file(const fs::path& path) {
  FileRead file = read_file(path);
  if (file.error != 0) throw_os_error(file.error, path);
  check_utf8(file.data);
  Json parsed = yaml::load(file.data);
  if (!truthy(parsed)) return Json::object();
  if (!parsed.is_object())
    throw TypeError(std::string("'") + py_type_name(parsed) + "' object has no attribute 'items'");
  return parsed;
}

}  // namespace

// --- data root, config directory, API token -------------------------------------------------------

fs::path get_anpr_home() {
  auto home = env_value("TOLVANE_ANPR_HOME");
  if (home && !home->empty()) return fs::path(*home);
  // The same home folder as the model cache's, so both live under one data root.
  return fs::path(user_home_folder()) / ".tolvane" / "anpr";
}

fs::path get_config_dir() { return get_anpr_home() / "server"; }

fs::path get_api_token_path() { return get_config_dir() / "api_token"; }

std::string ensure_api_token(bool rotate) {
  const fs::path path = get_api_token_path();
  if (!rotate) {
    if (auto stored = stored_token(path)) return *stored;
  }
  make_directories(path.parent_path());
  // Token makers take turns, and each looks again once it has its turn: of several processes that
  // found no token at the same moment (two servers starting, a server and `server token`), one
  // makes it and the others return that same token instead of replacing it with their own.
  DirectoryLock turn(path.parent_path());
  if (!rotate) {
    if (auto stored = stored_token(path)) return *stored;
  }
  std::string token = new_token();
  // Written beside the target and renamed over it, already 0600: no reader ever sees a truncated
  // token or a file with wider permissions.
  write_file_atomic(replacement_target(path), token + "\n", 0600);
  return token;
}

std::string local_api_token() {
  // The environment is taken as it comes (Python decodes it leniently); only the file is checked.
  if (auto value = env_value("TOLVANE_ANPR_API_TOKEN")) {
    std::string trimmed = py_strip(*value);
    if (!trimmed.empty()) return trimmed;
  }
  FileRead file = read_file(get_api_token_path());
  if (file.error != 0) return "";
  check_utf8(file.data);
  return py_strip(file.data);
}

// --- server configuration ----------------------------------------------------------------------------

fs::path default_config_path() { return get_config_dir() / "server_config.yaml"; }

ServerConfig get_default_config() {
  const fs::path config_dir = get_config_dir();
  Json config = Json::object();
  config["server"] = Json::object();
  config["server"]["host"] = "127.0.0.1";
  config["server"]["port"] = 8000;
  config["server"]["cors_origins"] = Json::array();
  config["server"]["threads"] = 4;
  config["models"] = Json::object();
  config["models"]["detector_version"] = "v17";
  config["models"]["detector_model"] = "640p_fp32";
  config["models"]["ocr_version"] = "v17";
  config["models"]["ocr_model"] = "fp32";
  config["models"]["region"] = "univ";
  config["models"]["backend"] = "cpu";
  config["models"]["confidence"] = 0.25;
  config["storage"] = Json::object();
  config["storage"]["save_images"] = true;
  config["storage"]["max_history"] = 1000;
  config["storage"]["max_logs"] = 500;
  config["storage"]["database"] = (config_dir / "server_history.db").string();
  config["health"] = Json::object();
  config["health"]["enabled"] = true;
  config["health"]["interval"] = 30;
  config["health"]["max_failures"] = 3;
  config["mmc"] = Json::object();
  config["mmc"]["enabled"] = true;
  config["mmc"]["backend"] = "cloud";
  config["mmc"]["api_secret"] = "";
  Json local = Json::object();
  local["model_path"] = "";
  local["mmproj_path"] = "";
  local["server_url"] = "";
  local["n_gpu_layers"] = 99;
  local["ctx"] = 4096;
  local["mmc_expand"] = 12.0;
  local["target_long"] = 1280;
  local["hf_endpoint"] = "";
  local["allow_download"] = true;
  config["mmc"]["local"] = std::move(local);
  config["logging"] = Json::object();
  config["logging"]["level"] = "info";
  config["logging"]["file"] = (config_dir / "logs" / "server.log").string();
  return config;
}

void deep_merge(Json& base, const Json& override) {
  for (const auto& [key, value] : override.items()) {
    auto found = base.find(key);
    if (found != base.end() && found->is_object() && value.is_object()) {
      deep_merge(*found, value);
    } else {
      base[key] = value;
    }
  }
}

void apply_env_overrides(ServerConfig& config) {
  for (const auto& entry : kEnvOverrides) {
    auto text = env_value(entry.variable);
    if (!text) continue;
    Json value = entry.convert(*text);
    auto section = config.find(entry.section);
    if (section == config.end()) throw KeyError(std::string("'") + entry.section + "'");
    if (section->is_array()) throw TypeError("list indices must be integers or slices, not str");
    if (!section->is_object())
      throw TypeError(std::string("'") + py_type_name(*section) + "' object does not support item assignment");
    (*section)[entry.key] = std::move(value);
  }
}

ServerConfig load_config(const std::optional<fs::path>& config_path) {
  ServerConfig config = get_default_config();
  const fs::path path = config_path ? *config_path : default_config_path();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    try {
      Json file_config = read_config_file(path);
      deep_merge(config, file_config);
    } catch (const std::exception& error) {
      std::cout << "Warning: Could not load " << path.string() << ": " << error.what() << std::endl;
    }
  }
  apply_env_overrides(config);
  return config;
}

fs::path save_config(const ServerConfig& config, const std::optional<fs::path>& config_path) {
  const fs::path path = config_path ? *config_path : default_config_path();
  make_directories(path.parent_path());
  const std::string text = yaml::dump(config);
  // Owner-only: the tree may carry the cloud service's secret (also one taken from ANPR_MMC_SECRET).
  write_file_atomic(replacement_target(path), text, 0600);
  return path;
}

fs::path save_mmc_backend(const std::string& backend, const std::optional<fs::path>& config_path) {
  const fs::path path = config_path ? *config_path : default_config_path();
  Json tree = Json::object();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    FileRead file = read_file(path);
    if (file.error != 0)
      throw OSError("cannot read " + path.string() + ": " + std::strerror(file.error) + "; the file was left unchanged");
    Json parsed;
    try {
      check_utf8(file.data);
      parsed = yaml::load(file.data);
    } catch (const std::exception& problem) {
      throw ValueError("cannot update " + path.string() + ": " + problem.what() + "; the file was left unchanged");
    }
    if (!parsed.is_null()) {
      if (!parsed.is_object())
        throw ValueError("cannot update " + path.string() + ": it does not hold a mapping; the file was left unchanged");
      tree = std::move(parsed);
    }
  }
  if (!tree.contains("mmc") || !tree["mmc"].is_object()) tree["mmc"] = Json::object();
  tree["mmc"]["backend"] = backend;
  tree["mmc"]["enabled"] = true;
  return save_config(tree, path);
}

fs::path save_default_config() {
  const fs::path config_dir = get_config_dir();
  make_directories(config_dir);
  const fs::path path = default_config_path();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return path;
  // Write aside, then link into place: link() refuses an existing name, so a file that another
  // process created meanwhile is never replaced, and nobody sees a half-written file.
  const fs::path temp = unique_temp_path(path);
  write_file_atomic(temp, yaml::dump(get_default_config()), 0600);
  if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    int err = errno;
    // A file system without hard links: rename instead, still never over an existing file.
    if ((err == EPERM || err == EOPNOTSUPP) && !fs::exists(fs::symlink_status(path, ec)) &&
        ::rename(temp.c_str(), path.c_str()) == 0)
      return path;
    ::unlink(temp.c_str());
    throw_os_error(err, path);
  }
  ::unlink(temp.c_str());
  return path;
}

namespace {

[[noreturn]] void bad_setting(const char* section_name, const char* key, const char* wanted, const Json& value) {
  throw ValueError(std::string(section_name) + "." + key + " must be " + wanted + ", not " + py_type_name(value) +
                   " " + py_str(value));
}

}  // namespace

template <class T>
T setting(const Json& section, const char* section_name, const char* key, const T& fallback) {
  const auto found = section.is_object() ? section.find(key) : section.end();
  if (!section.is_object() || found == section.end()) return fallback;
  const Json& value = *found;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) bad_setting(section_name, key, "text", value);
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) bad_setting(section_name, key, "a number", value);
    return value.get<double>();
  } else {
    if (!value.is_number() || value.is_boolean()) bad_setting(section_name, key, "a whole number", value);
    constexpr T low = std::numeric_limits<T>::min(), high = std::numeric_limits<T>::max();
    bool fits;
    if (value.is_number_float()) {
      // a fraction is cut to its whole part, as the setting was always read
      const double number = value.get<double>();
      fits = number > static_cast<double>(low) - 1.0 && number < static_cast<double>(high) + 1.0;
    } else if (value.is_number_unsigned()) {
      fits = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high);
    } else {
      fits = value.get<std::int64_t>() >= low && value.get<std::int64_t>() <= high;
    }
    if (!fits) {
      throw ValueError(std::string(section_name) + "." + key + " is out of range: " + py_str(value) + " (from " +
                       std::to_string(low) + " to " + std::to_string(high) + ")");
    }
    return value.is_number_float() ? static_cast<T>(value.get<double>()) : value.get<T>();
  }
}

template int setting<int>(const Json&, const char*, const char*, const int&);
template std::int64_t setting<std::int64_t>(const Json&, const char*, const char*, const std::int64_t&);
template double setting<double>(const Json&, const char*, const char*, const double&);
template std::string setting<std::string>(const Json&, const char*, const char*, const std::string&);

}  // namespace tolvane::server_config
