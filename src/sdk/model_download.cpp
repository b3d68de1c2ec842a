#include "sdk/model_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "model_store_config.hpp"
#include "sdk/model_cache.hpp"

namespace tolvane::sdk {

namespace {

constexpr std::size_t kPieceBytes = 1 << 20;
constexpr double kTimeoutSec = 60.0;

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}
ModelStoreSettings& current_settings() {
  static ModelStoreSettings settings = default_model_store_settings();
  return settings;
}

std::mutex& hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(std::string_view)>& console_writer() {
  static std::function<void(std::string_view)> writer;
  return writer;
}
std::function<void()>& interruption_check() {
  static std::function<void()> check;
  return check;
}

void check_interruption() {
  std::function<void()> check;
  {
    std::lock_guard lock(hooks_mutex());
    check = interruption_check();
  }
  if (check) check();
}

std::string os_error_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

std::int64_t integer_field(const Json& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key)) throw KeyError(std::string("'") + key + "'");
  const Json& value = entry[key];
  if (!value.is_number_integer()) throw TypeError(std::string("model entry field '") + key + "' is not an integer");
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw ValueError(std::string("model entry field '") + key + "' is out of range");
  }
  return value.get<std::int64_t>();
}

http::Request store_request(const std::string& url, const ModelStoreSettings& settings) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.connect_timeout_sec = kTimeoutSec;
  request.read_timeout_sec = kTimeoutSec;
  request.follow_redirects = true;
  request.max_redirects = 10;
  // Model files come over HTTPS only, redirects included: a plain-HTTP hop could swap the file.
  request.protocols = "https";
  request.redirect_protocols = "https";
  request.ca_file = settings.ca_file;
  return request;
}

std::shared_ptr<http::Transport> transport_of(const ModelStoreSettings& settings) {
  std::shared_ptr<http::Transport> transport = settings.transport ? settings.transport : http::default_transport();
  if (!transport) throw RuntimeError("no HTTP transport");
  return transport;
}

// The temporary file of one transfer; removed on every way out unless handed over by rename.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    close_quietly();
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0) ::unlink(path_.c_str());
  }

  void open() {
    // A leftover of an earlier process with the same id is overwritten from the start.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw OSError(os_error_text(errno, path_));
  }
  bool is_open() const { return fd_ >= 0; }

  void write(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        throw OSError(os_error_text(errno, path_));
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  void close() {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw OSError(os_error_text(errno, path_));
  }

  void replace(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) throw OSError(os_error_text(errno, target));
  }

 private:
  void close_quietly() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
};

// The state of one transfer as the transport's callbacks advance it.
class Transfer {
 public:
  Transfer(const std::string& file_name, std::int64_t expected_size, TemporaryFile& temp)
      : file_name_(file_name), expected_size_(expected_size), temp_(temp), digest_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) throw RuntimeError("SHA-256 unavailable");
  }

  bool on_headers(int status) {
    if (status < 200 || status > 299 || answered_) return true;
    return guarded([&] {
      answered_ = true;
      bar_.emplace(expected_size_, file_name_);
      temp_.open();
    });
  }

  bool on_body(std::string_view chunk) {
    if (!answered_) return true;  // body of a redirect or of an error reply
    return guarded([&] {
      check_interruption();
      raw_received_ += static_cast<std::int64_t>(chunk.size());
      if (raw_received_ > expected_size_) {
        // Cut as soon as the body passes the expected size; nothing beyond it is kept.
        overflow_ = true;
        return false;
      }
      pending_.append(chunk);
      while (pending_.size() >= kPieceBytes) take_piece(kPieceBytes);
      return true;
    });
  }

  // After a complete transfer: the last short piece.
  void finish() {
    if (!pending_.empty()) take_piece(pending_.size());
  }

  void close_bar() {
    if (bar_) {
      bar_->close();
      bar_.reset();
    }
  }

  std::string digest_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest_.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text.push_back(kHex[digest[i] >> 4]);
      text.push_back(kHex[digest[i] & 0x0f]);
    }
    return text;
  }

  std::int64_t received() const { return received_; }
  bool overflow() const { return overflow_; }
  bool answered() const { return answered_; }
  std::exception_ptr failure() const { return failure_; }

 private:
  template <typename Step>
  bool guarded(Step step) {
    try {
      if constexpr (std::is_same_v<decltype(step()), bool>) {
        return step();
      } else {
        step();
        return true;
      }
    } catch (...) {
      failure_ = std::current_exception();
      return false;
    }
  }

  void take_piece(std::size_t size) {
    received_ += static_cast<std::int64_t>(size);
    EVP_DigestUpdate(digest_.get(), pending_.data(), size);
    temp_.write(pending_.data(), size);
    pending_.erase(0, size);
    bar_->update(static_cast<std::int64_t>(size));
  }

  const std::string& file_name_;
  std::int64_t expected_size_;
  TemporaryFile& temp_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
  std::optional<ProgressBar> bar_;
  std::string pending_;
  std::int64_t raw_received_ = 0;
  std::int64_t received_ = 0;
  bool answered_ = false;
  bool overflow_ = false;
  std::exception_ptr failure_;
};

bool is_interruption(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    return error.kind() == ErrorKind::KeyboardInterrupt;
  } catch (...) {
    return false;
  }
}

}  // namespace

ModelStoreSettings default_model_store_settings() {
  return ModelStoreSettings{{build::model_store_base_cdn, build::model_store_base_storage}, "", nullptr};
}

ModelStoreSettings model_store_settings() {
  std::lock_guard lock(settings_mutex());
  return current_settings();
}

void set_model_store_settings(ModelStoreSettings settings) {
  std::lock_guard lock(settings_mutex());
  current_settings() = std::move(settings);
}

void set_console_writer(std::function<void(std::string_view)> writer) {
  std::lock_guard lock(hooks_mutex());
  console_writer() = std::move(writer);
}

void console_write(std::string_view text) {
  std::function<void(std::string_view)> writer;
  {
    std::lock_guard lock(hooks_mutex());
    writer = console_writer();
  }
  if (writer) {
    writer(text);
    return;
  }
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw OSError("could not write to standard output");
  }
}

void set_interruption_check(std::function<void()> check) {
  std::lock_guard lock(hooks_mutex());
  interruption_check() = std::move(check);
}

std::string ProgressBar::line() const {
  constexpr double kMiB = 1048576.0;
  char buffer[128];
  const double mb = static_cast<double>(current_) / kMiB;
  if (total_ > 0) {
    // Python's floor division of (current * 100) by total, without overflow.
    __int128 scaled = static_cast<__int128>(current_) * 100;
    __int128 pct = scaled / total_;
    if ((scaled % total_ != 0) && (scaled < 0)) --pct;
    std::snprintf(buffer, sizeof buffer, ": %.1f/%.1f MB (%" PRId64 "%%)", mb, static_cast<double>(total_) / kMiB,
                  static_cast<std::int64_t>(pct));
  } else {
    std::snprintf(buffer, sizeof buffer, ": %.1f MB", mb);
  }
  return "\r" + desc_ + buffer;
}

void ProgressBar::update(std::int64_t bytes) {
  current_ += bytes;
  console_write(line());
}

void ProgressBar::close() { console_write("\n"); }

bool download_address_acceptable(const std::string& address, const std::string& file_name, std::int64_t generation,
                                 const ModelStoreSettings& settings) {
  const std::string tail = "g" + std::to_string(generation) + "/" + file_name + "?";
  for (const std::string& base : settings.base_addresses) {
    if (base.empty()) continue;
    const std::string prefix = base + tail;
    if (address.size() >= prefix.size() && address.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

void fetch_model(const std::string& file_name, const Json& entry, const std::optional<std::string>& address) {
  const ModelStoreSettings settings = model_store_settings();
  const std::string target = v17_model_path(file_name);
  const std::string temp_path = target + ".part" + std::to_string(::getpid());
  const std::int64_t expected_size = integer_field(entry, "size");
  const std::int64_t generation = integer_field(entry, "gen");
  if (!address || !download_address_acceptable(*address, file_name, generation, settings)) {
    throw V17ModelError("No usable download address was received for " + file_name + ". Run again.");
  }
  {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), error);
    if (error) throw OSError("[Errno " + std::to_string(error.value()) + "] " + error.message() + ": '" +
                             std::filesystem::path(target).parent_path().string() + "'");
  }

  const std::string check_connection = "Could not download " + file_name + ". Check the internet connection and run again.";
  const std::string altered = "The download of " + file_name + " was incomplete or altered. Run again.";

  TemporaryFile temp(temp_path);
  Transfer transfer(file_name, expected_size, temp);
  http::Request request = store_request(*address, settings);
  request.on_headers = [&transfer](int status, const http::Headers&) { return transfer.on_headers(status); };
  request.on_body = [&transfer](std::string_view chunk) { return transfer.on_body(chunk); };

  // The first failure decides the message; the bar is closed and the temporary file removed on every way out.
  std::exception_ptr failure;
  http::Response response;
  bool transport_failed = false;
  try {
    response = transport_of(settings)->perform(request);
  } catch (const Error& error) {
    if (error.kind() == ErrorKind::KeyboardInterrupt) failure = std::current_exception();
    transport_failed = true;
  } catch (...) {
    transport_failed = true;
  }
  if (!failure && transfer.failure()) failure = transfer.failure();

  std::string message;
  if (failure && is_interruption(failure)) {
    // passes through below
  } else if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const V17ModelError& error) {
      message = error.what();
    } catch (...) {
      message = check_connection;
    }
    failure = nullptr;
  } else if (transfer.overflow()) {
    message = altered;
  } else if (transport_failed) {
    message = check_connection;
  } else if (response.status == 403) {
    message = "The download address for " + file_name + " was already used or has expired. Run again for a new one.";
  } else if (response.status < 200 || response.status > 299) {
    message = "Could not download " + file_name + " (HTTP " + std::to_string(response.status) + "). Run again.";
  } else if (!transfer.answered()) {
    message = check_connection;
  } else {
    try {
      transfer.finish();
      temp.close();
    } catch (...) {
      message = check_connection;
    }
  }
  try {
    transfer.close_bar();
  } catch (...) {
    if (message.empty() && !failure) message = check_connection;
  }
  if (failure) std::rethrow_exception(failure);
  if (!message.empty()) throw V17ModelError(message);

  if (transfer.received() != expected_size) throw V17ModelError(altered);
  const Json& expected_digest = entry.contains("sha256") ? entry["sha256"] : throw KeyError("'sha256'");
  if (!expected_digest.is_string() || !constant_time_equal(transfer.digest_hex(), expected_digest.get<std::string>())) {
    throw V17ModelError(altered);
  }
  try {
    temp.replace(target);
  } catch (...) {
    throw V17ModelError(check_connection);
  }
}

http::Response model_store_get(const std::string& url) {
  const ModelStoreSettings settings = model_store_settings();
  return transport_of(settings)->perform(store_request(url, settings));
}

void write_atomic(const std::string& path, std::string_view data) {
  const std::filesystem::path target(path);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  write_file_atomic(target, data, 0600);
}

}  // namespace tolvane::sdk
