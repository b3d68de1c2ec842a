#pragma once
// The server's detection history store: detections, the watchlist and alerts in one SQLite file.
// Every operation opens its own connection and closes it when it ends; the object never changes
// after construction, so one instance is shared freely between threads. Records come back as
// ordered JSON maps in column order (JSON columns of detections decoded).
//
// The file runs in write-ahead-log mode with synchronous=FULL, and the log is bounded: past 16 MiB
// a checkpoint waits for the readers and cuts it back to zero bytes. Every commit that has returned
// is on the disk, as with the rollback journal. The log was chosen over that journal by measurement
// (bench/bench_history_journal.cpp, on a busy shared disk): one writer, median 13 ms per write with
// the log against 24 ms with the journal (one flush instead of the journal's and the database's);
// eight writer threads, median 11 ms against 247 ms; and while the journal commits it shuts readers
// out, so dashboard reads waited up to 2.4-4.7 s, and past the 5-second busy timeout in the
// concurrent-writer test, where the log kept every read under 50 ms. With writers in eight processes
// the journal let a write fail after the busy timeout outright. The log's cost is two files beside
// the database while it is open, and a bound it needs from us: without one, eight writer processes
// grew it to 33 MiB in four seconds (165 MiB with synchronous=NORMAL) and it never shrank.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/pyform.hpp"

namespace tolvane::server_db {

// A failure reported by SQLite (busy after the wait, missing table, disk full, ...). The message is
// SQLite's own text; `code` is its primary result code.
class DatabaseError : public RuntimeError {
 public:
  DatabaseError(int code, const std::string& message) : RuntimeError(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

using DetectionRecord = Json;   // one detections row, keys in column order
using WatchlistEntry = Json;    // {"id", "plate", "label", "note", "created_at"}
using WatchlistMatch = Json;    // {"detected_plate", "watchlist_plate", "label", "watchlist_id"}
using AlertRecord = Json;       // one alerts row, keys in column order
using DetectionStatistics = Json;
using HourlyCount = Json;       // {"hour", "count", "plates"}
using PlateCount = Json;        // {"plate", "count"}

// What add_detection stores; the first six fields are what every caller fills.
struct NewDetection {
  Json plates = Json::array();       // plate texts
  Json confidences = Json::array();  // reader confidences, one per plate
  Json bboxes = Json::array();       // [left, top, right, bottom] per plate
  double processing_time = 0;
  double detector_time = 0;
  double ocr_time = 0;
  std::optional<std::string> image_path;
  std::optional<std::string> thumbnail_path;
  bool success = true;
  std::optional<Json> detection_confidences;  // stored as NULL when absent or empty
  std::optional<std::string> source;          // stored as NULL when absent or empty
};

// The filters of search_plates; a text filter applies when not empty, min_confidence when > 0.
struct SearchQuery {
  std::string query;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  double min_confidence = 0;
  std::string mmc_make;
  std::string mmc_model;
  std::string mmc_color;
  std::string mmc_type;
  std::string mmc_nation;
  std::string mmc_side;
  std::int64_t limit = 100;
  std::int64_t offset = 0;
  std::string source;
};

// The alerts of one detection, as get_alerts_for_detections groups them.
struct DetectionAlerts {
  Json detection_id;
  std::vector<AlertRecord> alerts;
};

class ANPRDatabase {
 public:
  // Creates the file's directory and sets up or migrates the schema. Throws on failure.
  explicit ANPRDatabase(std::filesystem::path db_path);

  const std::filesystem::path& db_path() const noexcept { return db_path_; }

  // --- detections ---
  std::int64_t add_detection(const NewDetection& detection) const;
  std::vector<DetectionRecord> get_history(std::int64_t limit = 100, std::int64_t offset = 0,
                                           const std::optional<std::string>& date_from = std::nullopt,
                                           const std::optional<std::string>& date_to = std::nullopt) const;
  // Detections newest first (by timestamp, then id), the next `limit` after the detection `after`
  // (from the first when null): the pages of one long read, which detections stored or deleted
  // meanwhile cannot shift.
  std::vector<DetectionRecord> get_history_after(std::int64_t limit, const DetectionRecord* after) const;
  std::optional<DetectionRecord> get_detection(std::int64_t detection_id) const;
  bool delete_detection(std::int64_t detection_id) const;
  std::int64_t delete_detections(const std::vector<std::int64_t>& ids) const;
  void update_image_paths(std::int64_t detection_id, const std::string& image_path,
                          const std::string& thumbnail_path) const;
  void update_mmc_data(std::int64_t detection_id, const Json& mmc_data) const;

  // --- search and statistics ---
  std::vector<DetectionRecord> search_plates(const SearchQuery& query = {}) const;
  DetectionStatistics get_statistics() const;
  std::vector<HourlyCount> get_hourly_stats(double hours = 24) const;
  std::vector<PlateCount> get_top_plates(std::int64_t limit = 5) const;
  void cleanup_old(std::int64_t max_entries = 1000) const;

  // --- watchlist ---
  std::vector<WatchlistEntry> get_watchlist() const;
  std::int64_t add_watchlist(const std::string& plate, const std::string& label = "") const;
  bool remove_watchlist(std::int64_t watchlist_id) const;
  // `plates` is a list of texts; any other element kind gives TypeError.
  std::vector<WatchlistMatch> check_watchlist(const Json& plates) const;

  // --- alerts ---
  std::int64_t add_alert(const std::string& plate, const std::string& label, const Json& detection_id,
                         const Json& confidence) const;
  std::vector<AlertRecord> get_alerts(std::int64_t limit = 50) const;
  std::int64_t get_alert_count(bool unread_only = true) const;
  std::int64_t mark_alerts_read() const;
  std::vector<DetectionAlerts> get_alerts_for_detections(const std::vector<std::int64_t>& detection_ids) const;

  // A detections row (any subset of its columns) as a record, JSON columns decoded where they
  // decode; other values unchanged.
  static DetectionRecord row_to_dict(Json row);

  // For a stop, once nothing writes any more: lets go of the connection that keeps the log's index
  // between operations. When no other connection is open, closing it copies the log into the
  // database file and removes the log, so the file alone holds every record (a copy or backup of it
  // misses nothing). Operations after it still work, each at the cost of opening the log afresh.
  void release_log_index() const;

 private:
  void init_schema() const;
  std::filesystem::path db_path_;
  // Queues this process's writers on a mutex: under a burst from many threads SQLite's polling
  // busy wait can starve one writer past its 5-second timeout, and its row would be lost. Other
  // processes still meet the file lock and its timeout.
  std::shared_ptr<std::mutex> write_lock_ = std::make_shared<std::mutex>();
  // Never used for statements: it keeps the write-ahead log's index alive between operations. Only
  // release_log_index() and the destructor touch it.
  mutable std::shared_ptr<void> log_index_keeper_;
};

// The form in which watchlist plates are compared: full Unicode upper case, spaces and hyphens
// removed.
std::string normalise_plate(const std::string& plate);

}  // namespace tolvane::server_db
