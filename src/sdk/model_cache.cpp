/*
 * Works out where cached model files lie and checks one against its manifest entry. Each path
 * function builds on the one before, from the data root down to a single file. The check runs from
 * cheap to costly: file type, then size, then a hash of the whole content.
 */
#include "sdk/model_cache.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <openssl/crypto.h>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "common/user_home.hpp"

namespace tolvane::sdk {

namespace {

const Json& required_key(const Json& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key)) throw KeyError(std::string("'") + key + "'");
  return entry[key];
}

}  // namespace

std::string anpr_home() {
  if (const char* value = std::getenv("TOLVANE_ANPR_HOME"); value != nullptr && *value != '\0') return value;
  return (std::filesystem::path(user_home_folder()) / ".tolvane" / "anpr").string();
}

std::string v17_model_path(const std::string& name) {
  return (std::filesystem::path(anpr_home()) / "models" / "v17" / name).string();
}

bool constant_time_equal(const std::string& left, const std::string& right) {
  // Like hmac.compare_digest: unequal lengths are simply unequal; equal lengths compare in full.
  if (left.size() != right.size()) return false;
  return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

bool v17_model_matches(const std::string& path, const Json& entry) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const Json& size = required_key(entry, "size");
  if (!size.is_number_integer()) return false;
  // Parsed non-negative integers are stored as unsigned by the JSON library, so each signedness is
  // compared in its own 64-bit type. A negative size such as -1 takes the signed branch and cannot
  // match a real st_size.
  if (size.is_number_unsigned() ? size.get<std::uint64_t>() != static_cast<std::uint64_t>(info.st_size)
                                : size.get<std::int64_t>() != static_cast<std::int64_t>(info.st_size)) {
    return false;
  }
  const std::string digest = sha256_file_hex(path);
  const Json& expected = required_key(entry, "sha256");
  if (!expected.is_string()) return false;
  return constant_time_equal(digest, expected.get<std::string>());
}

}  // namespace tolvane::sdk
