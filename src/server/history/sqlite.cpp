#include "server/history/sqlite.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tolvane::server_db::detail {

namespace {

// SQLite's own automatic checkpoint threshold, and the size past which the log is cut back.
constexpr int kPassiveCheckpointPages = 1000;
constexpr int kLogLimitPages = 4096;
constexpr long long kLogLimitBytes = 16LL << 20;
// How long an operation waits on a lock another connection holds, and how long the truncating
// checkpoint waits for the log's readers.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kTruncateWaitMs = 50;

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementCloser>;

const char* type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::binary: return "bytes";
    default: return "object";
  }
}

Json column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return Json(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return Json(sqlite3_column_double(statement, column));
    case SQLITE_NULL:
      return Json(nullptr);
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      int size = sqlite3_column_bytes(statement, column);
      return Json(std::string(text ? text : "", static_cast<std::size_t>(size)));
    }
  }
}

// Runs after every commit in log mode, in place of SQLite's own automatic checkpoint. A passive
// checkpoint copies what it can without waiting. It cannot restart the log while other connections
// read from it, so under steady traffic from several processes the log would only ever grow; once it
// holds more than the limit, a truncating checkpoint waits briefly for the readers to move on and
// starts the log afresh at zero bytes. The wait is short because the checkpoint holds the write lock
// while it waits: a reader that keeps its snapshot open (a long query, a database browser) would
// otherwise stall this commit and make writers in other processes give up. When the readers stay,
// the next commit tries again.
int checkpoint_after_commit(void*, sqlite3* db, const char* schema, int pages_in_log) {
  if (pages_in_log >= kLogLimitPages) {
    sqlite3_busy_timeout(db, kTruncateWaitMs);
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
  } else if (pages_in_log >= kPassiveCheckpointPages) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

}  // namespace

Connection::Connection(const std::filesystem::path& path, std::mutex& write_lock) : write_lock_(write_lock) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw DatabaseError(rc & 0xFF, message);
  }
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // A commit that has returned is on the disk (the log is flushed at every commit), and a log that
  // was reset is cut back to a bounded size.
  sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  sqlite3_exec(db_, ("PRAGMA journal_size_limit=" + std::to_string(kLogLimitBytes)).c_str(), nullptr, nullptr, nullptr);
  sqlite3_wal_hook(db_, &checkpoint_after_commit, nullptr);
}

Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::fail(int code) const { throw DatabaseError(code & 0xFF, sqlite3_errmsg(db_)); }

void Connection::rollback() noexcept {
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Connection::execute_script(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

std::vector<Json> Connection::query(const std::string& sql, const Params& params) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  StatementHandle statement(raw);
  if (rc != SQLITE_OK) fail(rc);
  const int expected = sqlite3_bind_parameter_count(raw);
  if (expected != static_cast<int>(params.size()))
    throw DatabaseError(SQLITE_RANGE, "Incorrect number of bindings supplied. The current statement uses " +
                                          std::to_string(expected) + ", and there are " +
                                          std::to_string(params.size()) + " supplied.");
  for (int i = 0; i < expected; ++i) {
    const Json& value = params[static_cast<std::size_t>(i)];
    switch (value.type()) {
      case Json::value_t::null: rc = sqlite3_bind_null(raw, i + 1); break;
      case Json::value_t::boolean: rc = sqlite3_bind_int64(raw, i + 1, value.get<bool>() ? 1 : 0); break;
      case Json::value_t::number_integer: rc = sqlite3_bind_int64(raw, i + 1, value.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) throw ValueError("Python int too large to convert to SQLite INTEGER");
        rc = sqlite3_bind_int64(raw, i + 1, static_cast<sqlite3_int64>(u));
        break;
      }
      case Json::value_t::number_float: rc = sqlite3_bind_double(raw, i + 1, value.get<double>()); break;
      case Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(raw, i + 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default:
        throw TypeError("Error binding parameter " + std::to_string(i + 1) + ": type '" + type_name(value) +
                        "' is not supported");
    }
    if (rc != SQLITE_OK) fail(rc);
  }
  std::vector<Json> rows;
  const int columns = sqlite3_column_count(raw);
  while (true) {
    rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc);
    Json row = Json::object();
    for (int c = 0; c < columns; ++c) row[sqlite3_column_name(raw, c)] = column_value(raw, c);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::int64_t Connection::execute(const std::string& sql, const Params& params) {
  query(sql, params);
  return sqlite3_changes64(db_);
}

std::shared_ptr<void> keep_log_index(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // A connection attaches to the log only with its first read.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return std::shared_ptr<void>(db, [](void* handle) { sqlite3_close_v2(static_cast<sqlite3*>(handle)); });
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace tolvane::server_db::detail
