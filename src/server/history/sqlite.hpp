#pragma once
// The history store's thin SQLite layer (internal to the store): one connection per operation,
// values always bound, rows as ordered maps by column name.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/pyform.hpp"
#include "server/history/store.hpp"

namespace tolvane::server_db::detail {

using Params = std::vector<Json>;

class Connection {
 public:
  // Opens (creating the file if missing) with a 5-second wait on a lock held by another process.
  // `write_lock` serialises this process's write transactions on the file.
  Connection(const std::filesystem::path& path, std::mutex& write_lock);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with its values bound; returns every row it produced.
  std::vector<Json> query(const std::string& sql, const Params& params = {});
  // Runs one data-changing statement with its values bound; returns the rows it changed.
  std::int64_t execute(const std::string& sql, const Params& params = {});
  // A statement without values (schema, pragmas).
  void execute_script(const char* sql);

  std::int64_t last_insert_rowid() const;

  // Runs `body` in a write transaction: BEGIN IMMEDIATE takes the write lock up front (waiting as
  // the busy timeout allows), COMMIT when `body` returns, ROLLBACK when it throws.
  template <typename Body>
  auto write(Body&& body) {
    std::lock_guard<std::mutex> serialised(write_lock_);
    execute_script("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        execute_script("COMMIT");
      } else {
        auto result = body();
        execute_script("COMMIT");
        return result;
      }
    } catch (...) {
      rollback();
      throw;
    }
  }

  [[noreturn]] void fail(int code) const;

 private:
  void rollback() noexcept;
  sqlite3* db_ = nullptr;
  std::mutex& write_lock_;
};

// An idle connection that lives as long as the store. While any connection is open, the log's
// shared index stays valid, so each operation's new connection attaches to it at once instead of
// rebuilding it from the whole log (and closing it does not checkpoint). Null when the file cannot
// be opened; the store then works, only slower.
std::shared_ptr<void> keep_log_index(const std::filesystem::path& path);

}  // namespace tolvane::server_db::detail
