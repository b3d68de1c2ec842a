/*
 * Keeps the watchlist and compares detected plates with it. Entries are stored trimmed and in
 * upper case but with their inner spaces and hyphens; only for comparison does normalise_plate()
 * remove those, from the entry and the detected plate alike. check_watchlist() reads the whole
 * table and then matches in memory, so its cost grows with plates times entries.
 */
#include "common/pyform.hpp"
#include "common/unicode_case.hpp"
#include "server/history/sqlite.hpp"
#include "server/history/store.hpp"

namespace tolvane::server_db {

using detail::Connection;

std::string normalise_plate(const std::string& plate) {
  std::string normalised;
  // Working on bytes is enough here: every byte of a multi-byte UTF-8 character is 0x80 or above,
  // so none can be mistaken for a space or hyphen.
  for (char c : py_upper(plate))
    if (c != ' ' && c != '-') normalised += c;
  return normalised;
}

std::vector<WatchlistEntry> ANPRDatabase::get_watchlist() const {
  Connection connection(db_path_, *write_lock_);
  return connection.query("SELECT * FROM watchlist ORDER BY created_at DESC");
}

std::int64_t ANPRDatabase::add_watchlist(const std::string& plate, const std::string& label) const {
  const std::string stored_plate = py_strip(py_upper(plate));
  const std::string stored_label = py_strip(label);
  const std::string created_at = iso_timestamp_local();
  Connection connection(db_path_, *write_lock_);
  return connection.write([&] {
    connection.execute("INSERT INTO watchlist (plate, label, created_at) VALUES (?, ?, ?)",
                       {stored_plate, stored_label, created_at});
    return connection.last_insert_rowid();
  });
}

bool ANPRDatabase::remove_watchlist(std::int64_t watchlist_id) const {
  Connection connection(db_path_, *write_lock_);
  return connection.write([&] { return connection.execute("DELETE FROM watchlist WHERE id = ?", {watchlist_id}); }) > 0;
}

std::vector<WatchlistMatch> ANPRDatabase::check_watchlist(const Json& plates) const {
  if (plates.is_null() || plates.empty()) return {};
  if (!plates.is_array()) throw TypeError("plates must be a list of texts");
  // Every element is checked before the database is opened, so one wrong element fails the whole
  // call.
  for (const auto& plate : plates)
    if (!plate.is_string())
      throw TypeError("a detected plate must be text, not " + std::string(plate.type_name()));

  std::vector<Json> entries;
  {
    Connection connection(db_path_, *write_lock_);
    entries = connection.query("SELECT * FROM watchlist");
  }
  std::vector<std::string> entry_forms;
  entry_forms.reserve(entries.size());
  for (const auto& entry : entries) {
    const Json& plate = entry["plate"];
    // Kept in step with entries by index and computed once per entry. A plate that is not text
    // gets an empty form, which the matching loop passes over.
    entry_forms.push_back(plate.is_string() ? normalise_plate(plate.get<std::string>()) : std::string());
  }

  std::vector<WatchlistMatch> matches;
  for (const auto& detected : plates) {
    const std::string detected_form = normalise_plate(detected.get<std::string>());
    // An empty form (an empty read, or only blanks and hyphens) occurs inside every text; letting it
    // take part would raise an alert for every entry, or make such an entry match every plate.
    if (detected_form.empty()) continue;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& entry_form = entry_forms[i];
      if (entry_form.empty()) continue;
      // Either text may contain the other: entry AB12 matches a read of XAB123, and a read of AB1
      // matches entry AB12. One plate can thus yield several matches.
      if (entry_form == detected_form || detected_form.find(entry_form) != std::string::npos ||
          entry_form.find(detected_form) != std::string::npos) {
        WatchlistMatch match = Json::object();
        match["detected_plate"] = detected;
        match["watchlist_plate"] = entries[i]["plate"];
        match["label"] = entries[i]["label"];
        match["watchlist_id"] = entries[i]["id"];
        matches.push_back(std::move(match));
      }
    }
  }
  return matches;
}

}  // namespace tolvane::server_db
