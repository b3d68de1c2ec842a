#pragma once
// Bringing one model file from the model store into the model cache over HTTPS: address check,
// streamed transfer into a temporary file, size and SHA-256 verification, atomic replace.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "common/pyform.hpp"

namespace tolvane::sdk {

// Where model files come from. The base addresses are build settings; tests point them at a
// loopback stand-in (with its own CA) or swap the transport for a fake.
struct ModelStoreSettings {
  std::array<std::string, 2> base_addresses;
  std::string ca_file;                         // extra trust anchor for tests; empty: system default
  std::shared_ptr<http::Transport> transport;  // null: the process-wide HTTP transport
};
ModelStoreSettings model_store_settings();
void set_model_store_settings(ModelStoreSettings settings);
// The build's own settings (what a fresh process starts with).
ModelStoreSettings default_model_store_settings();

// Called between pieces of a transfer; throws tolvane::KeyboardInterrupt when the user asked to stop
// (the Python module checks for pending signals here). Default: never interrupts.
void set_interruption_check(std::function<void()> check);
// Runs that check (downloads of other files call it between pieces too).
void check_interruption();

// The download progress line: "\r<desc>: 3.0/10.0 MB (30%)", rewritten in place, ended by close().
class ProgressBar {
 public:
  explicit ProgressBar(std::int64_t total = 0, std::string desc = "") : total_(total), desc_(std::move(desc)) {}
  void update(std::int64_t bytes);
  void close();
  std::int64_t total() const { return total_; }
  std::int64_t current() const { return current_; }
  const std::string& desc() const { return desc_; }
  void set_total(std::int64_t total) { total_ = total; }
  void set_current(std::int64_t current) { current_ = current; }
  void set_desc(std::string desc) { desc_ = std::move(desc); }
  // The text update() writes for the present state.
  std::string line() const;

 private:
  std::int64_t total_;
  std::int64_t current_ = 0;
  std::string desc_;
};

// A model file failure whose cause provisioning can name; the message is a sentence for the user.
class V17ModelError : public ValueError {
 public:
  using ValueError::ValueError;
};

// True when `address` is <base>g<gen>/<file>? ... for one of the two base addresses (case-sensitive).
bool download_address_acceptable(const std::string& address, const std::string& file_name, std::int64_t generation,
                                 const ModelStoreSettings& settings);

// Downloads `file_name` into the model cache and verifies it against `entry` ("size", "gen", "sha256").
// Throws V17ModelError with the user's message for every ordinary failure; a missing or malformed
// "size"/"gen" is a KeyError/TypeError; an interruption passes through unchanged.
void fetch_model(const std::string& file_name, const Json& entry, const std::optional<std::string>& address);

// One HTTPS-only GET against the model store (redirects only to https); the whole body in memory.
http::Response model_store_get(const std::string& url);

// Writes `data` to `path` atomically through an owner-only temporary file; creates missing folders.
void write_atomic(const std::string& path, std::string_view data);

}  // namespace tolvane::sdk
