/*
 * Fetches a model file over HTTPS into a temporary file beside its target and moves it into place
 * once size and digest match. fetch_model checks the address, then gives the transport two
 * callbacks into a Transfer, which gathers the body, passes it on in pieces and moves the progress
 * line. An exception inside a callback is stored rather than thrown through the transport, and
 * fetch_model turns the outcome into one message afterwards. Store settings and the interruption
 * check are process-wide, each behind its own mutex, and are copied out before use.
 */
#include "sdk/model_download.hpp"
#include "common/c_locale.hpp"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/pending_file.hpp"
#include "model_store_config.hpp"
#include "sdk/console.hpp"
#include "sdk/model_cache.hpp"

namespace tolvane::sdk {

namespace {

constexpr std::size_t kPieceBytes = 1 << 20;
constexpr double kTimeoutSec = 60.0;

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Hands out a reference to shared state, so callers hold settings_mutex() while they use it.
ModelStoreSettings& current_settings() {
  static ModelStoreSettings settings = default_model_store_settings();
  return settings;
}

std::mutex& hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& interruption_check() {
  static std::function<void()> check;
  return check;
}

std::int64_t integer_field(const Json& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key)) throw KeyError(std::string("'") + key + "'");
  const Json& value = entry[key];
  if (!value.is_number_integer()) throw TypeError(std::string("model entry field '") + key + "' is not an integer");
  // An unsigned value above INT64_MAX would turn negative in the conversion below:
  // 9223372036854775808 would become -9223372036854775808.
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

// The state of one transfer as the transport's callbacks advance it.
class Transfer {
 public:
  Transfer(const std::string& file_name, std::int64_t expected_size, PendingFile& temp)
      : file_name_(file_name), expected_size_(expected_size), temp_(temp), body_(temp) {}

  bool on_headers(int status) {
    // The first 2xx reply opens the temporary file and the bar. Returning true for other statuses
    // lets the transport carry on, so a 302 followed by a 200 starts the file at the 200.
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
      // A throw from here is stored by guarded(), which answers the transport with false;
      // fetch_model rethrows an interruption once the transport has returned.
      check_interruption();
      raw_received_ += static_cast<std::int64_t>(chunk.size());
      // The chunk that crosses the limit is dropped whole: with 10 bytes expected and 8 received,
      // a chunk of 5 makes 13, and none of its bytes reach pending_.
      if (raw_received_ > expected_size_) {
        // Cut as soon as the body passes the expected size; nothing beyond it is kept.
        overflow_ = true;
        return false;
      }
      // Chunks of any size are regrouped into pieces of kPieceBytes: 1.5 MiB pending yields one
      // piece of 1 MiB and leaves 0.5 MiB for the next chunk or for finish().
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

  std::string digest_hex() { return body_.hex_digest(); }

  std::int64_t received() const { return body_.size(); }
  bool overflow() const { return overflow_; }
  bool answered() const { return answered_; }
  std::exception_ptr failure() const { return failure_; }

 private:
  template <typename Step>
  bool guarded(Step step) {
    try {
      // A step that returns nothing counts as success, while one that returns bool decides for
      // itself whether the transfer goes on.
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
    // The view points into pending_, so these bytes must be handed over before erase() shifts
    // them.
    body_.append(std::string_view(pending_).substr(0, size));
    pending_.erase(0, size);
    // Dereferences bar_, so no piece may be taken before on_headers has created it or after
    // close_bar() has reset it.
    bar_->update(static_cast<std::int64_t>(size));
  }

  // Held by reference, like temp_; both must outlive the Transfer, as they do in fetch_model.
  const std::string& file_name_;
  std::int64_t expected_size_;
  PendingFile& temp_;
  StreamedBody body_;
  std::optional<ProgressBar> bar_;
  std::string pending_;
  std::int64_t raw_received_ = 0;
  bool answered_ = false;
  bool overflow_ = false;
  std::exception_ptr failure_;
};

// Rethrowing is how the type behind an exception_ptr is found out. The pointer must not be null,
// so callers test it first.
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

void set_interruption_check(std::function<void()> check) {
  std::lock_guard lock(hooks_mutex());
  interruption_check() = std::move(check);
}

void check_interruption() {
  std::function<void()> check;
  {
    // The function is copied under the lock and called after its release, so a check that runs
    // long, throws or sets a new check does not hold up or deadlock other users of the mutex.
    std::lock_guard lock(hooks_mutex());
    check = interruption_check();
  }
  if (check) check();
}

std::string ProgressBar::line() const {
  constexpr double kMiB = 1048576.0;
  char buffer[128];
  const CNumberLocale c_numbers;
  const double mb = static_cast<double>(current_) / kMiB;
  if (total_ > 0) {
    // Python's floor division of (current * 100) by total, without overflow.
    __int128 scaled = static_cast<__int128>(current_) * 100;
    __int128 pct = scaled / total_;
    // C++ division truncates toward zero, so a negative count needs one step down: current -1 of
    // total 3 gives scaled -100, quotient -33 with a remainder, hence -34.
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
  // The closing "?" makes the query start right after the file name: generation 3 and a.onnx give
  // "g3/a.onnx?", which "g3/a.onnx2?" does not match.
  const std::string tail = "g" + std::to_string(generation) + "/" + file_name + "?";
  for (const std::string& base : settings.base_addresses) {
    // An empty base would shrink the prefix to the tail alone, with no scheme or host in it.
    if (base.empty()) continue;
    const std::string prefix = base + tail;
    if (address.size() >= prefix.size() && address.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

void fetch_model(const std::string& file_name, const Json& entry, const std::optional<std::string>& address) {
  // One copy serves both the address check and the transfer, so a change of settings from another
  // thread cannot come between them.
  const ModelStoreSettings settings = model_store_settings();
  const std::string target = v17_model_path(file_name);
  // The process id keeps two processes that fetch the same model from writing to one temporary
  // file.
  const std::string temp_path = target + ".part" + std::to_string(::getpid());
  const std::int64_t expected_size = integer_field(entry, "size");
  const std::int64_t generation = integer_field(entry, "gen");
  if (!address || !download_address_acceptable(*address, file_name, generation, settings)) {
    throw V17ModelError("No usable download address was received for " + file_name + ". Run again.");
  }
  {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), error);
    if (error) throw OSError(os_error_text(error.value(), std::filesystem::path(target).parent_path().string()));
  }

  const std::string check_connection = "Could not download " + file_name + ". Check the internet connection and run again.";
  const std::string altered = "The download of " + file_name + " was incomplete or altered. Run again.";

  PendingFile temp(temp_path);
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
  // An interruption thrown by the transport wins; otherwise the exception a callback stored tells
  // more than the transport's own error.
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
    // Cleared because the message now stands for it; a failure still set below is rethrown in its
    // original type.
    failure = nullptr;
  } else if (transfer.overflow()) {
    // Ranks above transport_failed, because cutting off the body may itself make the transport
    // report an error.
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
    } catch (...) {
      message = check_connection;
    }
  }
  try {
    transfer.close_bar();
  } catch (...) {
    // Failing to end the progress line counts only when nothing else went wrong, so it cannot
    // replace an earlier cause.
    if (message.empty() && !failure) message = check_connection;
  }
  if (failure) std::rethrow_exception(failure);
  if (!message.empty()) throw V17ModelError(message);

  // A longer body was already cut off during the transfer, so a mismatch here means that it ended
  // short.
  if (transfer.received() != expected_size) throw V17ModelError(altered);
  const Json& expected_digest = entry.contains("sha256") ? entry["sha256"] : throw KeyError("'sha256'");
  if (!expected_digest.is_string() || !constant_time_equal(transfer.digest_hex(), expected_digest.get<std::string>())) {
    throw V17ModelError(altered);
  }
  try {
    temp.commit(target);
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
