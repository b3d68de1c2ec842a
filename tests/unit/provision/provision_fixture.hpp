/*
 * Puts an in-memory HTTPS store and a temporary data folder in place of the network and the user's
 * files, so that provisioning runs end to end inside one process. A test loads the store with
 * publish(), may lay down an older manifest with keep_entries(), runs the provisioning code, then
 * looks at the recorded requests, the console text and the files in cache(). The store, the
 * console writer and the environment variable are process-wide settings, so what SetUp installs
 * TearDown has to take out again.
 */
#pragma once
// A fresh data root per test, model files of a few bytes with their manifest entries, and a fake
// model store behind the HTTP transport seam.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "common/pyform.hpp"
#include "common/sha256.hpp"
#include "sdk/console.hpp"
#include "sdk/model_cache.hpp"
#include "sdk/model_download.hpp"
#include "sdk/shipped_models.hpp"

namespace tolvane::sdk::testing {

// Console text of provisioning (the progress bar) goes to `writer`; nullptr restores standard output.
inline void set_console_writer(std::function<void(std::string_view)> writer) {
  ConsoleHooks hooks;
  hooks.write = std::move(writer);
  set_console_hooks(std::move(hooks));
}

// Size and digest come from `data` itself, so the entry matches whenever the same bytes are
// served; a mismatch needs another body in the store.
inline Json entry_for(const std::string& data, int gen = 3) {
  return Json{{"size", data.size()}, {"sha256", sha256_hex(data)}, {"gen", gen}};
}

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_all(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

struct FakeReply {
  int status = 200;
  std::string body;
  // Must be above zero, since perform() advances by it.
  std::size_t chunk = 4096;
  bool transport_failure = false;  // e.g. a refused redirect or a dropped connection
  std::function<void()> before_each_chunk;
};

// A model store in memory: replies by address (the part before "?"), every request recorded.
class FakeStore : public http::Transport {
 public:
  // The reply is copied under the lock and played back after it is released, so before_each_chunk
  // and the callbacks may call serve() or requests() without deadlock.
  http::Response perform(const http::Request& request) override {
    FakeReply reply;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, query included, so 404s and transport failures count as
      // requests too.
      requests_.push_back(request.url);
      const std::string key = request.url.substr(0, request.url.find('?'));
      auto found = replies_.find(key);
      if (found == replies_.end()) {
        reply.status = 404;
        reply.body = "not here";
      } else {
        reply = found->second;
      }
    }
    EXPECT_EQ(request.protocols, "https");
    EXPECT_EQ(request.redirect_protocols, "https");
    if (reply.transport_failure) throw http::TransportError(http::FailureKind::Protocol, "redirect refused");
    http::Response response;
    response.status = reply.status;
    response.effective_url = request.url;
    if (request.on_headers && !request.on_headers(reply.status, {})) {
      throw http::TransportError(http::FailureKind::Aborted, "aborted");
    }
    // A body of 10000 bytes with the default chunk arrives as 4096, 4096 and 1808 bytes; an empty
    // body delivers no piece.
    for (std::size_t at = 0; at < reply.body.size(); at += reply.chunk) {
      if (reply.before_each_chunk) reply.before_each_chunk();
      std::string_view piece = std::string_view(reply.body).substr(at, reply.chunk);
      // With a body callback the returned response.body stays empty, and a false result ends the
      // transfer as aborted.
      if (request.on_body) {
        if (!request.on_body(piece)) throw http::TransportError(http::FailureKind::Aborted, "aborted");
      } else {
        response.body.append(piece);
      }
    }
    return response;
  }

  void serve(const std::string& url_without_query, FakeReply reply) {
    std::lock_guard lock(mutex_);
    replies_[url_without_query] = std::move(reply);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Goes through requests(), which takes the lock; locking here as well would deadlock on the
  // plain mutex.
  std::size_t count_of(const std::string& needle) {
    std::size_t n = 0;
    for (const auto& url : requests()) n += url.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, FakeReply> replies_;
  std::vector<std::string> requests_;
};

inline constexpr const char* kBase = "https://store.test/m/data/v17/";
inline constexpr const char* kOtherBase = "https://cdn.test/data/v17/";

class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and counter keep parallel test processes and successive tests in separate
    // folders.
    root_ = std::filesystem::temp_directory_path() /
            ("provision-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ::setenv("TOLVANE_ANPR_HOME", root_.c_str(), 1);
    store_ = std::make_shared<FakeStore>();
    set_model_store_settings(ModelStoreSettings{{kBase, kOtherBase}, "", store_});
    // The spelled-out type passes a list with no folders; a bare {} would mean no value, as in
    // TearDown.
    set_shipped_model_folders(std::vector<std::filesystem::path>{});
    set_console_writer([this](std::string_view text) {
      std::lock_guard lock(console_mutex_);
      console_.append(text);
    });
  }
  void TearDown() override {
    // The writer captures this fixture, so it has to go before the object does.
    set_console_writer(nullptr);
    set_interruption_check(nullptr);
    set_model_store_settings(default_model_store_settings());
    set_shipped_model_folders(std::nullopt);
    ::unsetenv("TOLVANE_ANPR_HOME");
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path cache() const { return root_ / "models" / "v17"; }

  // The store publishes `files` (name -> content) in its manifest and serves them.
  void publish(const std::map<std::string, std::string>& files, int gen = 3) {
    Json manifest = Json::object();
    for (const auto& [name, data] : files) {
      manifest[name] = entry_for(data, gen);
      FakeReply reply;
      reply.body = data;
      // With gen 3, a file "a.dat" is served at kBase followed by "g3/a.dat"; nothing is served
      // under kOtherBase.
      store_->serve(std::string(kBase) + "g" + std::to_string(gen) + "/" + name, reply);
    }
    FakeReply listing;
    listing.body = manifest.dump();
    // A second publish() replaces the manifest, while files served earlier stay reachable.
    store_->serve(std::string(kBase) + "manifest.json", listing);
  }

  // The entries kept under the data root, as a previous manifest request leaves them.
  void keep_entries(const std::map<std::string, std::string>& files, int gen = 3) {
    // Writes just the manifest, so the model files it describes may be absent from the cache.
    Json records = Json::object();
    for (const auto& [name, data] : files) records[name] = entry_for(data, gen);
    write_all(cache() / "manifest.json", records.dump());
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // SetUp does not create cache(), and iterating a missing folder would throw.
    if (!std::filesystem::exists(cache())) return names;
    for (const auto& item : std::filesystem::directory_iterator(cache())) {
      const std::string name = item.path().filename().string();
      if (name.find(".part") != std::string::npos || name.find(".tmp") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  std::string console() {
    std::lock_guard lock(console_mutex_);
    return console_;
  }

  std::filesystem::path root_;
  std::shared_ptr<FakeStore> store_;
  std::mutex console_mutex_;
  std::string console_;
  static inline std::atomic<int> counter_{0};
};

}  // namespace tolvane::sdk::testing
