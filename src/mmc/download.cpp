#include "mmc/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "mmc/local_settings.hpp"

namespace tolvane::mmc {
namespace {

std::string os_error_text(int error_number, const std::string& path) {
  return "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": '" + path + "'";
}

std::string hex(const unsigned char* bytes, unsigned length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool write(std::string_view chunk) {
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ < 0) {
        error_ = errno;
        return false;
      }
    }
    while (!chunk.empty()) {
      const ssize_t written = ::write(fd_, chunk.data(), chunk.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }
  void commit(const std::string& destination) {
    if (fd_ < 0 && !write({})) throw OSError(os_error_text(error_, path_));
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      throw OSError(os_error_text(errno, destination));
    }
    fd_ = -1;
    if (::rename(path_.c_str(), destination.c_str()) != 0) throw OSError(os_error_text(errno, destination));
    kept_ = true;
  }
  int error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  int error_ = 0;
  bool kept_ = false;
};

}  // namespace

std::string download_to_file(const DownloadRequest& spec) {
  TempFile temp(unique_temp_path(spec.destination).string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  std::uint64_t received = 0;
  bool write_failed = false;

  http::Request request;
  request.url = spec.url;
  request.headers = spec.headers;
  request.connect_timeout_sec = spec.timeout_sec;
  request.read_timeout_sec = spec.timeout_sec;
  request.follow_redirects = true;
  request.protocols = allowed_protocols(spec.url, spec.allow_plain_http);
  request.redirect_protocols = spec.allow_plain_http ? "http,https" : "https";
  int status = 0;
  request.on_headers = [&](int code, const http::Headers&) {
    status = code;
    return code < 400;  // an error page is never written anywhere
  };
  request.on_body = [&](std::string_view chunk) {
    if (status != 0 && (status < 200 || status > 299)) return true;  // a redirect's own body
    if (!temp.write(chunk)) {
      write_failed = true;
      return false;
    }
    EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    received += chunk.size();
    return true;
  };

  http::Response response;
  try {
    response = http::perform(request);
  } catch (const http::TransportError& error) {
    if (write_failed) throw OSError(os_error_text(temp.error(), spec.destination));
    if (status != 0 && (status < 200 || status > 299)) {
      throw RuntimeError("HTTP Error " + std::to_string(status) + " for " + spec.url);
    }
    throw RuntimeError(error.what());
  }
  if (response.status < 200 || response.status > 299) {
    throw RuntimeError("HTTP Error " + std::to_string(response.status) + " for " + spec.url);
  }
  const std::string length = response.header("Content-Length");
  if (!length.empty() && response.header("Content-Encoding").empty()) {
    try {
      if (std::stoull(length) != received) {
        throw RuntimeError("incomplete download of " + spec.url + ": " + std::to_string(received) + " of " + length +
                           " bytes");
      }
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
  }
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned raw_length = 0;
  EVP_DigestFinal_ex(digest.get(), raw, &raw_length);
  const std::string sha256 = hex(raw, raw_length);
  if (spec.expected_sha256 && !spec.expected_sha256->empty() && *spec.expected_sha256 != sha256) {
    throw RuntimeError("SHA-256 mismatch for " + spec.url);
  }
  temp.commit(spec.destination);
  return sha256;
}

}  // namespace tolvane::mmc
