/*
 * Stores watchlist alerts and reads them back, singly counted, listed, marked as read or grouped
 * by detection. Each method opens its own connection for the length of the call and passes it the
 * store's shared write lock; the two that change rows do so through the connection's write().
 */
#include <algorithm>

#include "server/history/sqlite.hpp"
#include "server/history/store.hpp"

namespace tolvane::server_db {

using detail::Connection;
using detail::Params;

// The row id is read on the inserting connection, inside the same write, because SQLite keeps that
// id per connection. A null detection_id or confidence is stored as NULL; an array or object makes
// the binding throw TypeError.
std::int64_t ANPRDatabase::add_alert(const std::string& plate, const std::string& label, const Json& detection_id,
                                     const Json& confidence) const {
  const std::string timestamp = iso_timestamp_local();
  Connection connection(db_path_, *write_lock_);
  return connection.write([&] {
    connection.execute(
        "INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence) VALUES (?, ?, ?, ?, ?)",
        {timestamp, plate, label, detection_id, confidence});
    return connection.last_insert_rowid();
  });
}

std::vector<AlertRecord> ANPRDatabase::get_alerts(std::int64_t limit) const {
  Connection connection(db_path_, *write_lock_);
  return connection.query("SELECT * FROM alerts ORDER BY timestamp DESC LIMIT ?", {limit});
}

std::int64_t ANPRDatabase::get_alert_count(bool unread_only) const {
  Connection connection(db_path_, *write_lock_);
  auto rows = connection.query(unread_only ? "SELECT COUNT(*) as cnt FROM alerts WHERE is_read = 0"
                                           : "SELECT COUNT(*) as cnt FROM alerts");
  // COUNT(*) without GROUP BY yields one row even for an empty table, so front() has a row to
  // refer to.
  const Json& count = rows.front()["cnt"];
  return count.is_number_integer() ? count.get<std::int64_t>() : 0;
}

std::int64_t ANPRDatabase::mark_alerts_read() const {
  Connection connection(db_path_, *write_lock_);
  // The WHERE clause limits the returned count to alerts that were still unread; a repeated call
  // with no new alerts returns 0.
  return connection.write([&] { return connection.execute("UPDATE alerts SET is_read = 1 WHERE is_read = 0"); });
}

std::vector<DetectionAlerts> ANPRDatabase::get_alerts_for_detections(
    const std::vector<std::int64_t>& detection_ids) const {
  if (detection_ids.empty()) return {};
  std::string placeholders;
  Params params;
  for (std::size_t i = 0; i < detection_ids.size(); ++i) {
    // Three ids give "?,?,?", one placeholder per bound value, as the connection rejects a
    // mismatch.
    placeholders += i == 0 ? "?" : ",?";
    params.push_back(detection_ids[i]);
  }
  std::vector<Json> rows;
  {
    Connection connection(db_path_, *write_lock_);
    rows = connection.query("SELECT * FROM alerts WHERE detection_id IN (" + placeholders + ")", params);
  }
  std::vector<DetectionAlerts> groups;
  for (auto& row : rows) {
    // Copied before the row is moved into its group below. Groups appear in the order their first
    // row was met, and an id without alerts gets no group.
    Json detection_id = row.contains("detection_id") ? row["detection_id"] : Json(nullptr);
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const DetectionAlerts& g) { return g.detection_id == detection_id; });
    if (group == groups.end()) group = groups.insert(groups.end(), DetectionAlerts{detection_id, {}});
    group->alerts.push_back(std::move(row));
  }
  return groups;
}

}  // namespace tolvane::server_db
