/*
 * Creates and migrates the SQLite schema, and stores, pages, updates and deletes detection rows.
 * Construction makes the directory, builds the tables and last opens the connection that keeps the
 * log index. Row changes run inside Connection::write, so they hold the store's mutex and a write
 * transaction, while reads call query() directly and take neither. Lists and JSON values are
 * written as text by json_text() and decoded again by row_to_dict().
 */
#include "server/history/store.hpp"

#include <cstring>
#include <system_error>

#include "server/history/sqlite.hpp"

namespace tolvane::server_db {

namespace fs = std::filesystem;
using detail::Connection;
using detail::Params;

namespace {

// Result codes of failures that the column migrations tolerate ("duplicate column name" is the
// expected one; the others leave a column missing, which later statements then report).
bool is_operational(int code) {
  switch (code) {
    case SQLITE_ERROR: case SQLITE_PERM: case SQLITE_ABORT: case SQLITE_BUSY: case SQLITE_LOCKED:
    case SQLITE_READONLY: case SQLITE_INTERRUPT: case SQLITE_IOERR: case SQLITE_FULL: case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL: case SQLITE_EMPTY: case SQLITE_SCHEMA:
      return true;
    // Codes such as SQLITE_CORRUPT or SQLITE_NOTADB end up here, so migrate() rethrows them and
    // construction fails.
    default:
      return false;
  }
}

// SQLite's ADD COLUMN has no IF NOT EXISTS form, so the ALTER statements run at each start and the
// failure on a column that is already there is swallowed here.
void migrate(Connection& connection, const char* sql) {
  try {
    connection.execute_script(sql);
  } catch (const DatabaseError& error) {
    if (!is_operational(error.code())) throw;
  }
}

// The detections columns that hold JSON text. row_to_dict() decodes just these, so a new JSON
// column missing from the list would reach callers as a raw string.
const char* const kJsonColumns[] = {"plates", "confidences", "bboxes", "mmc_data", "detection_confidences"};

std::string json_text(const Json& value) { return json_dumps(value); }

std::vector<DetectionRecord> to_records(std::vector<Json> rows) {
  std::vector<DetectionRecord> records;
  records.reserve(rows.size());
  for (auto& row : rows) records.push_back(ANPRDatabase::row_to_dict(std::move(row)));
  return records;
}

}  // namespace

ANPRDatabase::ANPRDatabase(fs::path db_path) : db_path_(std::move(db_path)) {
  // A bare file name such as history.db has an empty parent, and then there is no directory to
  // make.
  const fs::path parent = db_path_.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      const std::string text =
          "[Errno " + std::to_string(ec.value()) + "] " + std::strerror(ec.value()) + ": '" + parent.string() + "'";
      if (ec.value() == EACCES || ec.value() == EPERM) throw PermissionError(text);
      if (ec.value() == ENOENT) throw FileNotFoundError(text);
      throw OSError(text);
    }
  }
  init_schema();
  // Comes after init_schema(), so the file exists and has been asked for WAL mode by the time this
  // connection attaches.
  log_index_keeper_ = detail::keep_log_index(db_path_);
}

// The connection closes when the last copy of the pointer goes, so a copied store that still holds
// one keeps it open. A second call does nothing.
void ANPRDatabase::release_log_index() const { log_index_keeper_.reset(); }

// Each step can be repeated on an existing file. CREATE TABLE IF NOT EXISTS leaves an older table
// as it is, so later columns come from the ALTER statements, which must follow their table. Even a
// new file gets mmc_data, detection_confidences and source that way, after success in column
// order.
void ANPRDatabase::init_schema() const {
  Connection connection(db_path_, *write_lock_);
  // Write-ahead logging lets the server's readers and its many writers proceed without blocking
  // each other (see store.hpp for why this and not the rollback journal). The mode is stored in the
  // file; a file system that cannot host it keeps its journal.
  try {
    connection.query("PRAGMA journal_mode=WAL");
  } catch (const DatabaseError&) {
  }
  connection.execute_script(
      "CREATE TABLE IF NOT EXISTS detections ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " timestamp TEXT NOT NULL,"
      " num_plates INTEGER DEFAULT 0,"
      " plates TEXT,"
      " confidences TEXT,"
      " bboxes TEXT,"
      " processing_time REAL,"
      " detector_time REAL,"
      " ocr_time REAL,"
      " image_path TEXT,"
      " thumbnail_path TEXT,"
      " success INTEGER DEFAULT 1"
      ")");
  connection.execute_script("CREATE INDEX IF NOT EXISTS idx_timestamp ON detections(timestamp DESC)");
  for (const char* column : {"mmc_data", "detection_confidences", "source"}) {
    const std::string sql = std::string("ALTER TABLE detections ADD COLUMN ") + column + " TEXT";
    migrate(connection, sql.c_str());
  }
  connection.execute_script(
      "CREATE TABLE IF NOT EXISTS watchlist ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " plate TEXT NOT NULL,"
      " label TEXT DEFAULT '',"
      " note TEXT DEFAULT '',"
      " created_at TEXT NOT NULL"
      ")");
  migrate(connection, "ALTER TABLE watchlist ADD COLUMN note TEXT DEFAULT ''");
  connection.execute_script(
      "CREATE TABLE IF NOT EXISTS alerts ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " timestamp TEXT NOT NULL,"
      " plate TEXT NOT NULL,"
      " watchlist_label TEXT DEFAULT '',"
      " note TEXT DEFAULT '',"
      " detection_id INTEGER,"
      " confidence REAL,"
      " FOREIGN KEY (detection_id) REFERENCES detections(id)"
      ")");
  migrate(connection, "ALTER TABLE alerts ADD COLUMN note TEXT DEFAULT ''");
  migrate(connection, "ALTER TABLE alerts ADD COLUMN is_read INTEGER DEFAULT 0");
  connection.execute_script("CREATE INDEX IF NOT EXISTS idx_alerts_ts ON alerts(timestamp DESC)");
}

DetectionRecord ANPRDatabase::row_to_dict(Json row) {
  for (const char* column : kJsonColumns) {
    auto found = row.find(column);
    if (found == row.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) continue;
    try {
      *found = json_loads(found->get_ref<const std::string&>());
    } catch (const std::exception&) {
      // Undecodable text stays as stored.
    }
  }
  return row;
}

// The timestamp and the JSON texts are made before the connection opens, so the write lock covers
// only the insert. Threads queueing for the lock can therefore get ids in another order than their
// timestamps.
std::int64_t ANPRDatabase::add_detection(const NewDetection& detection) const {
  const std::string timestamp = iso_timestamp_local();
  const auto num_plates = static_cast<std::int64_t>(detection.plates.size());
  Json detection_confidences = nullptr;
  if (detection.detection_confidences && truthy(*detection.detection_confidences))
    detection_confidences = json_text(*detection.detection_confidences);
  Json source = nullptr;
  if (detection.source && !detection.source->empty()) source = *detection.source;
  // The values must keep the order of the column list in the INSERT below, 13 of each. mmc_data is
  // not among them and stays NULL until update_mmc_data().
  Params params{timestamp,
                num_plates,
                json_text(detection.plates),
                json_text(detection.confidences),
                json_text(detection.bboxes),
                detection.processing_time,
                detection.detector_time,
                detection.ocr_time,
                detection.image_path ? Json(*detection.image_path) : Json(nullptr),
                detection.thumbnail_path ? Json(*detection.thumbnail_path) : Json(nullptr),
                detection.success ? 1 : 0,
                detection_confidences,
                source};
  Connection connection(db_path_, *write_lock_);
  return connection.write([&] {
    connection.execute(
        "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time, "
        "detector_time, ocr_time, image_path, thumbnail_path, success, detection_confidences, source) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        params);
    // Read on the inserting connection inside the transaction, so an insert by another connection
    // cannot change the answer.
    return connection.last_insert_rowid();
  });
}

// Values are pushed in the order their placeholders appear: date_from, date_to, limit, offset.
// With date_to alone, the text holds one condition and three values are bound.
std::vector<DetectionRecord> ANPRDatabase::get_history(std::int64_t limit, std::int64_t offset,
                                                       const std::optional<std::string>& date_from,
                                                       const std::optional<std::string>& date_to) const {
  std::string sql = "SELECT * FROM detections";
  std::vector<std::string> conditions;
  Params params;
  // Both bounds are inclusive and compare as text, so they need the form of the stored timestamps;
  // a bare day sorts before every timestamp that begins with it.
  if (date_from && !date_from->empty()) {
    conditions.push_back("timestamp >= ?");
    params.push_back(*date_from);
  }
  if (date_to && !date_to->empty()) {
    conditions.push_back("timestamp <= ?");
    params.push_back(*date_to);
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  sql += " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
  params.push_back(limit);
  params.push_back(offset);
  Connection connection(db_path_, *write_lock_);
  return to_records(connection.query(sql, params));
}

std::vector<DetectionRecord> ANPRDatabase::get_history_after(std::int64_t limit,
                                                             const DetectionRecord* after) const {
  std::string sql = "SELECT * FROM detections";
  Params params;
  if (after) {
    // One range on the timestamp index: each page starts where the last one ended instead of
    // reading every newer row again.
    sql += " WHERE (timestamp, id) < (?, ?)";
    // The record must hold both keys. After a row with timestamp T and id 7, a row at T with id 6
    // still comes, one at T with id 8 does not, and an earlier timestamp comes whatever its id.
    params = {(*after)["timestamp"], (*after)["id"]};
  }
  sql += " ORDER BY timestamp DESC, id DESC LIMIT ?";
  params.push_back(limit);
  Connection connection(db_path_, *write_lock_);
  return to_records(connection.query(sql, params));
}

std::optional<DetectionRecord> ANPRDatabase::get_detection(std::int64_t detection_id) const {
  Connection connection(db_path_, *write_lock_);
  auto rows = connection.query("SELECT * FROM detections WHERE id = ?", {detection_id});
  if (rows.empty()) return std::nullopt;
  return row_to_dict(std::move(rows.front()));
}

bool ANPRDatabase::delete_detection(std::int64_t detection_id) const {
  Connection connection(db_path_, *write_lock_);
  return connection.write([&] { return connection.execute("DELETE FROM detections WHERE id = ?", {detection_id}); }) > 0;
}

// Binds one placeholder per id: three ids give IN (?,?,?). An id listed twice counts once in the
// result, and an empty list returns before a connection is opened.
std::int64_t ANPRDatabase::delete_detections(const std::vector<std::int64_t>& ids) const {
  if (ids.empty()) return 0;
  std::string placeholders;
  Params params;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    placeholders += i == 0 ? "?" : ",?";
    params.push_back(ids[i]);
  }
  Connection connection(db_path_, *write_lock_);
  return connection.write(
      [&] { return connection.execute("DELETE FROM detections WHERE id IN (" + placeholders + ")", params); });
}

void ANPRDatabase::update_image_paths(std::int64_t detection_id, const std::string& image_path,
                                      const std::string& thumbnail_path) const {
  Connection connection(db_path_, *write_lock_);
  connection.write([&] {
    connection.execute("UPDATE detections SET image_path = ?, thumbnail_path = ? WHERE id = ?",
                       {image_path, thumbnail_path, detection_id});
  });
}

void ANPRDatabase::update_mmc_data(std::int64_t detection_id, const Json& mmc_data) const {
  const std::string text = json_text(mmc_data);
  Connection connection(db_path_, *write_lock_);
  connection.write(
      [&] { connection.execute("UPDATE detections SET mmc_data = ? WHERE id = ?", {text, detection_id}); });
}

// Keeps the max_entries rows with the latest timestamps: with 1200 rows and 1000 allowed, 200 go.
// Zero empties the table, since the inner SELECT is then empty; a negative number deletes nothing,
// because SQLite reads a negative LIMIT as no limit.
void ANPRDatabase::cleanup_old(std::int64_t max_entries) const {
  Connection connection(db_path_, *write_lock_);
  connection.write([&] {
    connection.execute(
        "DELETE FROM detections WHERE id NOT IN "
        "(SELECT id FROM detections ORDER BY timestamp DESC LIMIT ?)",
        {max_entries});
  });
}

}  // namespace tolvane::server_db
