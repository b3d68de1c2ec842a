#include "sdk/model_cache.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/errors.hpp"

namespace tolvane::sdk {

namespace {

constexpr std::size_t kPieceBytes = 1 << 20;

std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "~";
}

std::string os_error_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

const Json& required_key(const Json& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key)) throw KeyError(std::string("'") + key + "'");
  return entry[key];
}

struct FileCloser {
  void operator()(int* fd) const {
    if (fd != nullptr) ::close(*fd);
    delete fd;
  }
};

}  // namespace

std::string anpr_home() {
  if (const char* value = std::getenv("TOLVANE_ANPR_HOME"); value != nullptr && *value != '\0') return value;
  return (std::filesystem::path(home_folder()) / ".tolvane" / "anpr").string();
}

std::string v17_model_path(const std::string& name) {
  return (std::filesystem::path(anpr_home()) / "models" / "v17" / name).string();
}

std::string sha256_file_hex(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw OSError(os_error_text(errno, path));
  std::unique_ptr<int, FileCloser> fd(new int(raw));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw RuntimeError("SHA-256 unavailable");
  std::vector<unsigned char> piece(kPieceBytes);
  for (;;) {
    ssize_t got = ::read(*fd, piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw OSError(os_error_text(errno, path));
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0f]);
  }
  return text;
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
