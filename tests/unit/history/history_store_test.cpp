/*
 * Tests the history database from two sides: through the operations of the store and through a
 * plain SQLite connection to the same file. The fixture gives each test a fresh folder and opens
 * the store on first use. Most tests add rows, move their timestamps to known values with direct
 * SQL, and compare what the store returns, including its order. The last group puts threads,
 * killed processes and a long-lived reader on one file to check that rows survive and that the
 * write-ahead log stays bounded.
 */
#include "server/history/store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using tolvane::Json;
using tolvane::server_db::ANPRDatabase;
using tolvane::server_db::NewDetection;
using tolvane::server_db::SearchQuery;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-history-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a local
    // string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error code overload is used because a destructor must not throw; a folder that cannot be
    // removed is left behind.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Direct access to the file, for fixtures the store's own operations cannot make (older schemas,
// chosen timestamps, damaged JSON).
class RawDb {
 public:
  // Each object is a connection of its own beside the store's. When used as a temporary, it closes
  // at the end of the statement and so holds no lock afterwards.
  explicit RawDb(const fs::path& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "?";
      // SQLite allocated the message, so it is copied into a string first and then released with
      // sqlite3_free before the throw.
      sqlite3_free(error);
      throw std::runtime_error(message + " in " + sql);
    }
  }
  std::vector<std::string> column_names(const std::string& table) {
    std::vector<std::string> names;
    sqlite3_stmt* statement = nullptr;
    // Column 1 of each table_info row is the column name, and rows come in table order, so callers
    // can compare the order too.
    sqlite3_prepare_v2(db_, ("PRAGMA table_info(" + table + ")").c_str(), -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    sqlite3_finalize(statement);
    return names;
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
    std::string out = "<none>";
    if (sqlite3_step(statement) == SQLITE_ROW)
      out = sqlite3_column_type(statement, 0) == SQLITE_NULL
                ? "NULL"
                : reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Without confidences each plate gets 90.0. An explicit empty array is kept as it is, which allows
// a record with plates but no confidences.
NewDetection detection(Json plates, Json confidences = nullptr) {
  NewDetection d;
  d.plates = plates;
  if (confidences.is_null()) {
    confidences = Json::array();
    for (std::size_t i = 0; i < plates.size(); ++i) confidences.push_back(90.0);
  }
  d.confidences = confidences;
  d.bboxes = Json::array();
  for (std::size_t i = 0; i < plates.size(); ++i) d.bboxes.push_back(Json::array({1, 2, 3, 4}));
  d.processing_time = 0.5;
  d.detector_time = 0.1;
  d.ocr_time = 0.2;
  return d;
}

// Keeps the order of the records, so a comparison with a list of ids checks sorting as well as
// content.
std::vector<std::int64_t> ids_of(const std::vector<Json>& records) {
  std::vector<std::int64_t> ids;
  for (const auto& r : records) ids.push_back(r["id"].get<std::int64_t>());
  return ids;
}

class HistoryStore : public ::testing::Test {
 protected:
  // The two folders do not exist at first, so opening the store also tests that it creates them.
  fs::path path() const { return scratch.path() / "nested" / "dir" / "history.db"; }
  // Opening is delayed so that a test can do without the store. The check is not synchronised: a
  // test with threads must call this once before it starts them.
  ANPRDatabase& db() {
    if (!store) store = std::make_unique<ANPRDatabase>(path());
    return *store;
  }
  // The store stamps new rows with the current time, so tests that depend on order or date ranges
  // overwrite the stamp afterwards.
  void set_timestamp(std::int64_t id, const std::string& timestamp, const char* table = "detections") {
    RawDb(path()).exec(std::string("UPDATE ") + table + " SET timestamp = '" + timestamp +
                       "' WHERE id = " + std::to_string(id));
  }
  ScratchDir scratch;
  // Declared after the folder, and therefore destroyed before it: the store is gone by the time
  // its files are deleted.
  std::unique_ptr<ANPRDatabase> store;
};

// --- schema ----------------------------------------------------------------------------------------------

TEST_F(HistoryStore, NewFileHasTheFullSchemaAndReopensUnchanged) {
  db();
  ANPRDatabase again(path());  // second set-up changes nothing and raises nothing
  RawDb raw(path());
  EXPECT_EQ(raw.column_names("detections"),
            (std::vector<std::string>{"id", "timestamp", "num_plates", "plates", "confidences", "bboxes",
                                      "processing_time", "detector_time", "ocr_time", "image_path",
                                      "thumbnail_path", "success", "mmc_data", "detection_confidences", "source"}));
  EXPECT_EQ(raw.column_names("watchlist"), (std::vector<std::string>{"id", "plate", "label", "note", "created_at"}));
  EXPECT_EQ(raw.column_names("alerts"), (std::vector<std::string>{"id", "timestamp", "plate", "watchlist_label",
                                                                   "note", "detection_id", "confidence", "is_read"}));
  EXPECT_EQ(raw.text("SELECT name FROM sqlite_master WHERE name = 'idx_timestamp'"), "idx_timestamp");
  EXPECT_EQ(raw.text("SELECT name FROM sqlite_master WHERE name = 'idx_alerts_ts'"), "idx_alerts_ts");
  // The journal mode is recorded in the file, so this separate connection sees the mode the store
  // chose.
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
}

// --- detections --------------------------------------------------------------------------------------------

TEST_F(HistoryStore, AddDetectionStoresPythonJsonTextAndDefaults) {
  // The string literal is split because B would otherwise be read as a further hex digit of the
  // escape. The pair of 95.0 and 87 checks that a float keeps its decimal point and an integer
  // gains none.
  const auto first = db().add_detection(detection(Json::array({"\xC3\x84" "B1", "X\"Y"}), Json::array({95.0, 87})));
  NewDetection empty = detection(Json::array());
  empty.success = false;
  // An empty list of detection confidences and an empty source are both expected to read back as
  // null, as if they had not been given.
  empty.detection_confidences = Json::array();
  empty.source = "";
  empty.processing_time = 2;
  const auto second = db().add_detection(empty);
  EXPECT_GT(second, first);

  RawDb raw(path());
  EXPECT_EQ(raw.text("SELECT plates FROM detections WHERE id = 1"), "[\"\\u00c4B1\", \"X\\\"Y\"]");
  EXPECT_EQ(raw.text("SELECT confidences FROM detections WHERE id = 1"), "[95.0, 87]");
  EXPECT_EQ(raw.text("SELECT bboxes FROM detections WHERE id = 1"), "[[1, 2, 3, 4], [1, 2, 3, 4]]");
  // Joining with || gives null as soon as one operand is null, so this one query proves that all
  // three columns hold the text of an empty list.
  EXPECT_EQ(raw.text("SELECT plates || confidences || bboxes FROM detections WHERE id = 2"), "[][][]");

  const Json one = *db().get_detection(first);
  EXPECT_EQ(one["plates"], Json::array({"\xC3\x84" "B1", "X\"Y"}));
  EXPECT_EQ(one["num_plates"], 2);
  EXPECT_EQ(one["success"], 1);
  EXPECT_TRUE(one["image_path"].is_null());
  EXPECT_TRUE(one["detection_confidences"].is_null());
  EXPECT_TRUE(one["source"].is_null());
  EXPECT_TRUE(one["mmc_data"].is_null());
  const Json two = *db().get_detection(second);
  EXPECT_EQ(two["success"], 0);
  EXPECT_EQ(two["num_plates"], 0);
  EXPECT_TRUE(two["processing_time"].is_number_float());
  EXPECT_TRUE(two["detection_confidences"].is_null());
  EXPECT_TRUE(two["source"].is_null());
  // Callers see the keys in column order, from id to source, so the order is checked along with
  // the number.
  std::vector<std::string> keys;
  for (const auto& [key, value] : one.items()) keys.push_back(key);
  EXPECT_EQ(keys.size(), 15u);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "source");

  // A timestamp at a whole second has no fraction.
  const std::string stamp = one["timestamp"].get<std::string>();
  EXPECT_EQ(stamp[10], 'T');
  // 19 characters are the date and time to the second; 26 add a dot and six digits of
  // microseconds.
  EXPECT_TRUE(stamp.size() == 19 || stamp.size() == 26) << stamp;
}

TEST_F(HistoryStore, HistoryPagesAndDateBounds) {
  for (int i = 0; i < 250; ++i) db().add_detection(detection(Json::array({"P" + std::to_string(i)})));
  RawDb raw(path());
  // The day depends on the id modulo 3, and the microseconds are the id itself, so no two rows
  // share a timestamp. Of 250 ids, 83 fall on the 1st, 84 on the 2nd and 83 on the 3rd.
  raw.exec("UPDATE detections SET timestamp = printf('2025-03-%02dT12:00:00.%06d', 1 + id % 3, id)");
  EXPECT_EQ(db().get_history().size(), 100u);
  EXPECT_EQ(db().get_history(100, 100).size(), 100u);
  EXPECT_EQ(db().get_history(100, 200).size(), 50u);
  EXPECT_EQ(db().get_history(0).size(), 0u);
  // A limit of -1 means no limit, and a negative offset counts as 0.
  EXPECT_EQ(db().get_history(-1).size(), 250u);
  EXPECT_EQ(db().get_history(-1, -5).size(), 250u);
  const auto newest = db().get_history(3);
  EXPECT_GE(newest[0]["timestamp"].get<std::string>(), newest[1]["timestamp"].get<std::string>());

  // Ids 3, 6, ... fall on 2025-03-01; 1, 4, ... on the 2nd; 2, 5, ... on the 3rd.
  EXPECT_EQ(db().get_history(-1, 0, "2025-03-02").size(), 167u);
  EXPECT_EQ(db().get_history(-1, 0, std::nullopt, "2025-03-02").size(), 83u);  // the bare date precedes the day
  EXPECT_EQ(db().get_history(-1, 0, std::nullopt, "2025-03-02T23:59:59.999999").size(), 167u);
  // Empty bounds behave like missing ones. Compared as text, an empty upper bound would exclude
  // all rows.
  EXPECT_EQ(db().get_history(-1, 0, "", "").size(), 250u);
}

// Pages of one long read (the export): detections stored or deleted between two pages shift none
// of the rest, and detections sharing a timestamp are split between pages by id.
TEST_F(HistoryStore, HistoryAfterPagesThroughChangesWithoutRepeatsOrGaps) {
  for (int i = 0; i < 6; ++i) db().add_detection(detection(Json::array({"P" + std::to_string(i)})));
  RawDb raw(path());
  // Ids 1 and 2 get second 1, ids 3 and 4 second 2, ids 5 and 6 second 3. A first page of three
  // therefore ends between 4 and 3, which share a timestamp.
  raw.exec("UPDATE detections SET timestamp = printf('2025-03-01T12:00:0%d', (id + 1) / 2)");  // pairs share one
  const auto first = db().get_history_after(3, nullptr);
  EXPECT_EQ(ids_of(first), (std::vector<std::int64_t>{6, 5, 4}));
  const auto newer = db().add_detection(detection(Json::array({"NEW"})));
  EXPECT_TRUE(db().delete_detection(6));
  // The last record of the page is the cursor for the next one. The new row is later than the
  // cursor and the deleted one was already read, so neither affects what follows.
  const auto rest = db().get_history_after(10, &first.back());
  EXPECT_EQ(ids_of(rest), (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(ids_of(db().get_history_after(2, &rest.back())), std::vector<std::int64_t>{});
  // A read without a cursor starts again at the newest row, so it shows the new row and no longer
  // shows 6.
  EXPECT_EQ(ids_of(db().get_history_after(2, nullptr)), (std::vector<std::int64_t>{newer, 5}));
}

TEST_F(HistoryStore, UpdatesAndDeletion) {
  const auto a = db().add_detection(detection(Json::array({"AAA1"})));
  const auto b = db().add_detection(detection(Json::array({"BBB2"})));
  const auto c = db().add_detection(detection(Json::array({"CCC3"})));
  db().update_image_paths(a, "1.jpg", "1_t.jpg");
  db().update_image_paths(9999, "x", "y");  // no row: no error
  const Json mmc1 = Json::object({{"meta", Json::object({{"mmc_error", "x"}})}, {"per_plate", Json::array()}});
  const Json mmc2 = Json::object({{"meta", Json::object({{"mmc_model_sec", 0.5}})},
                                  {"per_plate", Json::array({Json::object({{"mmc_make", "Ford"}})})}});
  db().update_mmc_data(a, mmc1);
  // The second update replaces the whole value; nothing of the first, such as its mmc_error, may
  // remain.
  db().update_mmc_data(a, mmc2);
  db().update_mmc_data(9999, mmc1);
  const Json record = *db().get_detection(a);
  EXPECT_EQ(record["image_path"], "1.jpg");
  EXPECT_EQ(record["thumbnail_path"], "1_t.jpg");
  EXPECT_EQ(record["mmc_data"], mmc2);
  // With the newest first the order is c, b, a, so an offset of 2 reaches the updated row through
  // the list query.
  EXPECT_EQ(db().get_history(1, 2).front()["mmc_data"], mmc2);

  const auto alert = db().add_alert("CCC3", "watch", c, 90);
  EXPECT_TRUE(db().delete_detection(c));
  EXPECT_FALSE(db().delete_detection(c));
  EXPECT_FALSE(db().get_detection(c));
  EXPECT_EQ(db().get_alerts().front()["id"], alert);  // alerts stay, naming the deleted id
  EXPECT_EQ(db().get_alerts().front()["detection_id"], c);
  const auto d = db().add_detection(detection(Json::array({"DDD4"})));
  EXPECT_GT(d, c);  // a deleted id is never given out again

  EXPECT_EQ(db().delete_detections({}), 0);
  // The result counts rows removed, not ids passed, so a repeated id counts once.
  EXPECT_EQ(db().delete_detections({b, b}), 1);
  EXPECT_EQ(db().delete_detections({777, 778}), 0);
  EXPECT_EQ(db().delete_detections({a, d}), 2);
  EXPECT_TRUE(db().get_history().empty());
}

// --- search and statistics -------------------------------------------------------------------------------

class SearchFixture : public HistoryStore {
 protected:
  void SetUp() override {
    // The vehicle data is written by a second call after the insert, and the timestamp is then
    // replaced by a fixed one.
    auto add = [&](Json plates, Json confidences, std::optional<std::string> source, Json mmc, const char* ts) {
      NewDetection d = detection(plates, confidences);
      d.source = source;
      const auto id = db().add_detection(d);
      if (!mmc.is_null()) db().update_mmc_data(id, mmc);
      set_timestamp(id, ts);
      return id;
    };
    // The order of the keys matters to the search cases: the side comes after the nation, so the
    // "front" of the side can be found by a search that starts at the nation key.
    auto per_plate = [](const char* make, const char* color, const char* nation) {
      return Json::object({{"meta", Json::object()},
                           {"per_plate", Json::array({Json::object({{"mmc_make", make},
                                                                    {"mmc_color", color},
                                                                    {"mmc_type", "car"},
                                                                    {"mmc_plate_nation", nation},
                                                                    {"mmc_vehicle_side", "front"}})})}});
    };
    // id 1..6, timestamps in this order (6 is the newest).
    add(Json::array({"ABC123", "XY12"}), Json::array({85.0, 40.0}), "gate-1", per_plate("Ford", "Red", "DE"),
        "2024-05-01T08:00:00");
    add(Json::array({"ZZZ999"}), Json::array({70.0}), "gate-2", per_plate("Toyota", "Blue", "FR"),
        "2024-05-01T23:59:59.5");
    add(Json::array(), Json::array(), std::nullopt, nullptr, "2024-05-02T09:00:00");
    add(Json::array({"\xC3\x84" "BC1"}), Json::array({99.0}), "Gate-1", nullptr, "2024-05-02T10:00:00");
    add(Json::array({"QQ_1"}), Json::array({80.0}), "gate-1", per_plate("Audi", "reddish", "PL"),
        "2024-05-03T07:00:00");
    add(Json::array({"MM77"}), Json::array(), "gate-1", nullptr, "2024-05-03T08:00:00");
  }
  std::vector<std::int64_t> search(const SearchQuery& q) { return ids_of(db().search_plates(q)); }
};

TEST_F(SearchFixture, EveryFilter) {
  using Ids = std::vector<std::int64_t>;
  struct Case {
    const char* name;
    SearchQuery query;
    Ids expected;
  };
  // Each case starts from a fresh query, so no filter carries over to the next case.
  auto q = [] { return SearchQuery{}; };
  std::vector<Case> cases;
  // Results are expected newest first. A minimum confidence of 80 keeps a row if one of its plates
  // reaches it: id 1 has 85 and 40, id 5 exactly 80, while id 6 has no confidences and drops out.
  // With a limit of 2 the page is 6 and 5 before that filter, which leaves only 5. The nation "fr"
  // matches FR in id 2 and the start of "front" in ids 1 and 5.
  cases.push_back({"none", q(), {6, 5, 4, 3, 2, 1}});
  { auto s = q(); s.query = "abc"; cases.push_back({"query folds ASCII case over the whole list", s, {1}}); }
  { auto s = q(); s.query = "xy1"; cases.push_back({"query hits a later plate", s, {1}}); }
  { auto s = q(); s.query = "\xC3\x84" "BC"; cases.push_back({"non-ASCII query finds nothing", s, {}}); }
  { auto s = q(); s.query = "_"; cases.push_back({"underscore is a wildcard", s, {6, 5, 4, 3, 2, 1}}); }
  { auto s = q(); s.query = "' OR 1=1 --"; cases.push_back({"query text is bound, not spliced", s, {}}); }
  { auto s = q(); s.date_from = "2024-05-02"; cases.push_back({"date_from", s, {6, 5, 4, 3}}); }
  { auto s = q(); s.date_to = "2024-05-01"; cases.push_back({"bare date_to excludes the day", s, {}}); }
  { auto s = q(); s.date_to = "2024-05-01T23:59:59.999999"; cases.push_back({"date_to whole day", s, {2, 1}}); }
  { auto s = q(); s.date_from = ""; s.date_to = ""; cases.push_back({"empty dates", s, {6, 5, 4, 3, 2, 1}}); }
  { auto s = q(); s.min_confidence = 80; cases.push_back({"min_confidence", s, {5, 4, 1}}); }
  { auto s = q(); s.min_confidence = 80; s.limit = 2; cases.push_back({"confidence after paging", s, {5}}); }
  { auto s = q(); s.min_confidence = -1; cases.push_back({"min_confidence <= 0 is off", s, {6, 5, 4, 3, 2, 1}}); }
  { auto s = q(); s.source = "gate-1"; cases.push_back({"source is exact", s, {6, 5, 1}}); }
  { auto s = q(); s.mmc_make = "ford"; cases.push_back({"make", s, {1}}); }
  { auto s = q(); s.mmc_color = "red"; cases.push_back({"colour", s, {5, 1}}); }
  { auto s = q(); s.mmc_model = "x"; cases.push_back({"model key absent", s, {}}); }
  { auto s = q(); s.mmc_type = "car"; cases.push_back({"type", s, {5, 2, 1}}); }
  { auto s = q(); s.mmc_nation = "pl"; cases.push_back({"nation", s, {5}}); }
  { auto s = q(); s.mmc_nation = "fr"; cases.push_back({"value anywhere after the key", s, {5, 2, 1}}); }
  { auto s = q(); s.mmc_side = "FRONT"; cases.push_back({"side", s, {5, 2, 1}}); }
  { auto s = q(); s.mmc_make = "Audi"; s.mmc_color = "red"; cases.push_back({"filters combine", s, {5}}); }
  { auto s = q(); s.limit = 2; s.offset = 1; cases.push_back({"paging", s, {5, 4}}); }
  { auto s = q(); s.limit = -1; s.offset = 4; cases.push_back({"negative limit", s, {2, 1}}); }
  for (const auto& c : cases) EXPECT_EQ(search(c.query), c.expected) << c.name;

  SearchQuery abc;
  abc.query = "ABC";
  const auto records = db().search_plates(abc);
  EXPECT_EQ(records.front()["plates"], Json::array({"ABC123", "XY12"}));  // full decoded records
  EXPECT_EQ(records.front()["mmc_data"]["per_plate"][0]["mmc_make"], "Ford");
}

TEST_F(SearchFixture, StatisticsHourlyAndTopPlates) {
  // The other five rows keep 0.5, so the average is (0.123456 + 2.5) / 6 = 0.43724, reported with
  // four decimals as 0.4372.
  RawDb(path()).exec("UPDATE detections SET processing_time = 0.123456 WHERE id = 1");
  const Json stats = db().get_statistics();
  // Five of six found plates; id 3 has none and counts as failed.
  EXPECT_EQ(stats.dump(),
            R"({"total_detections":6,"successful_detections":5,"failed_detections":1,"total_plates_found":6,)"
            R"("avg_processing_sec":0.4372})");

  EXPECT_TRUE(db().get_hourly_stats().empty());  // all rows are old

  // Same-hour rows stored "now"; an old one stays out of the window.
  const auto x = db().add_detection(detection(Json::array({"NEW1"})));
  const auto y = db().add_detection(detection(Json::array({"NEW2", "NEW3"})));
  const std::string now = db().get_detection(x)->at("timestamp").get<std::string>();
  // Giving the second row the timestamp of the first keeps both in one bucket even if the hour
  // changes between the two inserts.
  set_timestamp(y, now);
  const auto hourly = db().get_hourly_stats(24);
  ASSERT_EQ(hourly.size(), 1u);
  // The first 13 characters of a timestamp run up to the hour, so the bucket name is that prefix
  // with zero minutes and seconds.
  EXPECT_EQ(hourly[0].dump(), R"({"hour":")" + now.substr(0, 13) + R"(:00:00","count":2,"plates":3})");
  // 100000 hours are more than eleven years, enough to reach the fixture's rows. Their six
  // timestamps lie in six different hours, and the current hour makes seven; the row without
  // plates has a bucket too.
  EXPECT_EQ(db().get_hourly_stats(100000).size(), 7u);

  RawDb raw(path());
  raw.exec("UPDATE detections SET plates = '[\"AB 1\", \"AB1\", \"AB1\"]' WHERE id = 1");
  raw.exec("UPDATE detections SET plates = 'broken' WHERE id = 2");
  // The nested list ends the reading of this row, so LOST is not counted. If it were, it would
  // have been seen before NEW1 and would take the third place.
  raw.exec("UPDATE detections SET plates = '[\"AB 1\", [\"nested\"], \"LOST\"]' WHERE id = " + std::to_string(y));
  // Newest first: y (AB 1), x (NEW1), 6 (MM77), 5 (QQ_1), 4 (ÄBC1), 2 skipped, 1 (AB 1, AB1, AB1).
  const auto top = db().get_top_plates(3);
  // Spelling is kept, so "AB 1" and "AB1" are counted apart. Both reach 2, and the one seen first
  // while reading from the newest row leads.
  EXPECT_EQ(Json(top).dump(), R"([{"plate":"AB 1","count":2},{"plate":"AB1","count":2},{"plate":"NEW1","count":1}])");
  EXPECT_EQ(db().get_top_plates(0).size(), 0u);
  EXPECT_EQ(db().get_top_plates(-5).size(), 1u);  // six plates, the last five left out
}

TEST_F(HistoryStore, EmptyTableStatistics) {
  // Without rows the average has to be 0, not null.
  EXPECT_EQ(db().get_statistics().dump(),
            R"({"total_detections":0,"successful_detections":0,"failed_detections":0,"total_plates_found":0,)"
            R"("avg_processing_sec":0})");
  EXPECT_TRUE(db().get_hourly_stats().empty());
  EXPECT_TRUE(db().get_top_plates().empty());
}

TEST_F(HistoryStore, CleanupKeepsTheNewestAndAllAlerts) {
  for (int i = 1; i <= 5; ++i) {
    const auto id = db().add_detection(detection(Json::array({"C" + std::to_string(i)})));
    set_timestamp(id, "2024-01-0" + std::to_string(i) + "T00:00:00");
    db().add_alert("C" + std::to_string(i), "", id, 50.0);
  }
  // A negative number of rows to keep deletes nothing, whereas 0 further down deletes all
  // detections.
  db().cleanup_old(-1);
  EXPECT_EQ(db().get_history(-1).size(), 5u);
  db().cleanup_old(2);
  // The newest are chosen by the timestamps set above; the alerts of the three deleted rows
  // remain, as the count of 5 shows.
  EXPECT_EQ(ids_of(db().get_history()), (std::vector<std::int64_t>{5, 4}));
  EXPECT_EQ(db().get_alert_count(false), 5);
  db().cleanup_old(0);
  EXPECT_TRUE(db().get_history().empty());
}

// --- watchlist -----------------------------------------------------------------------------------------------

TEST_F(HistoryStore, WatchlistAddListRemove) {
  // Blanks around plate and label are trimmed and the plate is upper-cased, but its hyphen stays
  // in the stored form. Hyphens are ignored only when plates are matched.
  const auto first = db().add_watchlist("  ab-123 ", " stolen ");
  const Json entry = db().get_watchlist().front();
  EXPECT_EQ(entry["plate"], "AB-123");
  EXPECT_EQ(entry["label"], "stolen");
  EXPECT_EQ(entry["note"], "");
  EXPECT_EQ(entry["id"], first);
  const auto second = db().add_watchlist("stra\xC3\x9F" "e1");  // ß upper-cases to SS
  // The first entry is moved far back so that the newest-first order does not rest on two stamps
  // taken almost at the same moment.
  RawDb(path()).exec("UPDATE watchlist SET created_at = '2000-01-01T00:00:00' WHERE id = 1");
  EXPECT_EQ(ids_of(db().get_watchlist()), (std::vector<std::int64_t>{second, first}));
  EXPECT_EQ(db().get_watchlist().front()["plate"], "STRASSE1");
  EXPECT_TRUE(db().remove_watchlist(first));
  EXPECT_FALSE(db().remove_watchlist(first));
  EXPECT_FALSE(db().remove_watchlist(4242));
}

// Both sides are compared in upper case without blanks and hyphens, and an entry matches if either
// text contains the other. "B12" is thus found inside both AB123 and AB12.
TEST_F(HistoryStore, WatchlistMatching) {
  EXPECT_TRUE(db().check_watchlist(Json::array({"AB123"})).empty());  // empty watchlist
  const auto ab123 = db().add_watchlist("AB123", "one");
  const auto ab12 = db().add_watchlist("AB12", "two");
  const auto dashed = db().add_watchlist("ZX-9 9", "");
  const auto dup = db().add_watchlist("zx99", "dup");
  // This entry and the next are empty once normalised. An empty text is contained in any other, so
  // they must be skipped or they would match all detected plates.
  db().add_watchlist("-", "lone hyphen");
  db().add_watchlist(" - ", "blanks and hyphen");

  struct Case {
    std::string detected;
    std::vector<std::int64_t> entries;
  };
  // Matches are expected in the order in which the entries were added, so the lists check order as
  // well as membership.
  const std::vector<Case> cases = {
      {"AB123", {ab123, ab12}},
      {"ab 123", {ab123, ab12}},
      {"XAB1234", {ab123, ab12}},  // entry inside the detected text
      {"B12", {ab123, ab12}},      // a partial read inside the entry
      {"AB.123", {}},              // dots count
      {"zx-99", {dashed, dup}},
      {"", {}},                    // an empty read matches nothing
      {" - -", {}},
      {"QQQ", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> got;
    for (const auto& m : db().check_watchlist(Json::array({c.detected}))) got.push_back(m["watchlist_id"].get<std::int64_t>());
    EXPECT_EQ(got, c.entries) << "'" << c.detected << "'";
  }
  const auto matches = db().check_watchlist(Json::array({"ab 123", "AB123"}));
  // Two detected plates match two entries each, and the results are grouped by detected plate. The
  // first keeps the text as it was read, blank included.
  ASSERT_EQ(matches.size(), 4u);
  EXPECT_EQ(matches[0].dump(), R"({"detected_plate":"ab 123","watchlist_plate":"AB123","label":"one","watchlist_id":)" +
                                   std::to_string(ab123) + "}");
  EXPECT_EQ(matches[2]["detected_plate"], "AB123");
  EXPECT_TRUE(db().check_watchlist(Json::array()).empty());
  // An element that is not text is an error for the whole call, even after a plate that would have
  // matched.
  EXPECT_THROW(db().check_watchlist(Json::array({"AB123", 5})), tolvane::TypeError);
  EXPECT_EQ(tolvane::server_db::normalise_plate("stra\xC3\x9F" "e 1-a"), "STRASSE1A");
}

TEST_F(HistoryStore, WatchlistCheckDoesNotOpenTheFileForNoPlates) {
  db();
  // With the folder gone, a call that still opened the database would either fail or bring the
  // file back, and the checks below catch both.
  fs::remove_all(path().parent_path());
  EXPECT_TRUE(db().check_watchlist(Json::array()).empty());
  EXPECT_TRUE(db().get_alerts_for_detections({}).empty());
  EXPECT_EQ(db().delete_detections({}), 0);
  EXPECT_FALSE(fs::exists(path()));
}

// --- alerts ------------------------------------------------------------------------------------------------------

TEST_F(HistoryStore, AlertsCountReadAndGroup) {
  EXPECT_TRUE(db().get_alerts().empty());
  EXPECT_EQ(db().get_alert_count(), 0);
  EXPECT_EQ(db().get_alert_count(false), 0);
  EXPECT_EQ(db().mark_alerts_read(), 0);

  // No detection 9 was stored in this test: an alert only records the id and does not need the
  // row.
  const auto a1 = db().add_alert("AB123", "one", 9, 87);
  const auto a2 = db().add_alert("AB12", "two", 9, 55.5);
  EXPECT_GT(a2, a1);
  // Moving the first alert back makes the order certain even if both were stamped at the same
  // instant.
  set_timestamp(a1, "2024-01-01T00:00:00", "alerts");
  const Json newest = db().get_alerts(1).front();
  EXPECT_EQ(newest["id"], a2);
  const Json oldest = db().get_alerts().back();
  EXPECT_EQ(oldest.dump(), R"({"id":1,"timestamp":"2024-01-01T00:00:00","plate":"AB123","watchlist_label":"one",)"
                           R"("note":"","detection_id":9,"confidence":87.0,"is_read":0})");
  EXPECT_TRUE(db().get_alerts(0).empty());
  EXPECT_EQ(db().get_alerts(-1).size(), 2u);

  // The default counts unread alerts only; false counts all of them, so that figure stays at 2
  // after they are marked as read.
  EXPECT_EQ(db().get_alert_count(), 2);
  EXPECT_EQ(db().mark_alerts_read(), 2);
  EXPECT_EQ(db().get_alert_count(), 0);
  EXPECT_EQ(db().get_alert_count(false), 2);
  EXPECT_EQ(db().mark_alerts_read(), 0);

  db().add_alert("CC1", "", 12, nullptr);
  // Detection 5 has no alert and gets no group, and the repeated 9 gives one group, not two.
  const auto groups = db().get_alerts_for_detections({5, 9, 12, 9});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].detection_id, 9);
  EXPECT_EQ(groups[0].alerts.size(), 2u);
  EXPECT_EQ(groups[1].detection_id, 12);
  EXPECT_TRUE(groups[1].alerts[0]["confidence"].is_null());
}

// --- concurrency -------------------------------------------------------------------------------------------------

TEST_F(HistoryStore, ConcurrentWritersLoseNoRow) {
  // The store is created here, before the threads start, because the fixture's delayed opening is
  // not protected against several first callers.
  db();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  // Each thread writes only its own element of the two vectors, so they need no lock, and the main
  // thread reads them after the joins.
  std::vector<std::set<std::int64_t>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // An exception that left the thread function would end the whole test program, so its text
      // is kept and checked later.
      try {
        for (int i = 0; i < kPerThread; ++i) {
          ids[t].insert(db().add_detection(detection(Json::array({"T" + std::to_string(t) + "-" + std::to_string(i)}))));
          if (i % 50 == 0) db().get_history(10);  // readers in between
        }
      } catch (const std::exception& error) {
        failures[t] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  std::set<std::int64_t> all;
  for (const auto& set : ids) all.insert(set.begin(), set.end());
  // 8 x 200 = 1600 distinct ids are expected; an id handed out twice would make the set smaller.
  // The statistics then confirm the same number of rows in the table.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(db().get_statistics()["total_detections"], kThreads * kPerThread);
}

// Writer processes killed at random moments (in the middle of a commit, too) while a reader process
// keeps reading: the file stays intact, every write a writer saw confirmed is there, and the log
// beside the file stays bounded although its readers never let it restart on its own.
TEST_F(HistoryStore, WriterProcessesKilledMidWriteLoseNoConfirmedRowAndTheLogStaysBounded) {
  // The file and its schema exist before the first fork, so no child can be killed while creating
  // them.
  db();
  int reports[2];
  ASSERT_EQ(::pipe(reports), 0);
  ::fcntl(reports[0], F_SETFL, O_NONBLOCK);
  // Large rows, so that the log would pass its limit within the run.
  NewDetection row = detection(Json::array({"K1"}));
  // 256 KiB per row means that about 64 rows fill 16 MiB of log.
  row.source = std::string(256 << 10, 's');
  // The child loops until it is killed and so never returns into the test framework, where it
  // would run the remaining tests a second time.
  auto spawn = [&]() -> pid_t {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(reports[0]);
      for (;;) {
        try {
          // The id is reported only after the insert has returned. A kill between the two loses a
          // report but cannot produce a false one, so rows missing from the reports are allowed
          // and reported rows missing from the file are not.
          const std::int64_t id = db().add_detection(row);
          (void)!::write(reports[1], &id, sizeof id);  // one pipe write up to PIPE_BUF is atomic
        } catch (const std::exception&) {
        }
      }
    }
    return pid;
  };
  const pid_t reader = ::fork();
  if (reader == 0) {
    for (;;) {
      try {
        db().get_statistics();
      } catch (const std::exception&) {
      }
    }
  }
  std::vector<std::int64_t> confirmed;
  // The read end does not block, so this takes what is in the pipe and stops when it is empty or
  // all write ends are closed.
  auto collect = [&] {
    std::int64_t id;
    while (::read(reports[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) confirmed.push_back(id);
  };
  const fs::path log = path().string() + "-wal";
  std::uintmax_t largest_log = 0;
  constexpr int kWriters = 8;
  std::vector<pid_t> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(spawn());
  // The fixed seed repeats the same pauses and victims, though what a writer is doing when it is
  // killed still varies from run to run.
  std::mt19937 rng(22);
  int kills = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4000);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 70));
    // A reference, so that the replacement started below takes the victim's slot and the number of
    // writers stays at eight.
    pid_t& victim = writers[rng() % kWriters];
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    ++kills;
    victim = spawn();
    // Draining the pipe in each round keeps it from filling up, which would block the writers in
    // their reports.
    collect();
    std::error_code ec;
    largest_log = std::max<std::uintmax_t>(largest_log, fs::file_size(log, ec));
  }
  for (pid_t pid : writers) ::kill(pid, SIGKILL);
  ::kill(reader, SIGKILL);
  for (pid_t pid : writers) ::waitpid(pid, nullptr, 0);
  ::waitpid(reader, nullptr, 0);
  ::close(reports[1]);
  // By now the writers are dead and the last write end is closed, so this collects the remaining
  // reports before the comparison.
  collect();
  ::close(reports[0]);

  RawDb raw(path());
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
  // Guards against a run that passes because hardly any writer was killed.
  EXPECT_GT(kills, 10);
  ASSERT_FALSE(confirmed.empty());
  std::set<std::int64_t> stored;
  for (const auto& record : db().get_history(-1)) stored.insert(record["id"].get<std::int64_t>());
  // The comparison goes one way only: rows that were committed but not reported may be in the file
  // as well.
  for (std::int64_t id : confirmed) EXPECT_TRUE(stored.count(id)) << "confirmed row " << id << " is missing";
  // The limit is 16 MiB; a few writes may land between passing it and the checkpoint.
  EXPECT_LT(largest_log, std::uintmax_t{24} << 20);
  std::cout << "[ figures  ] " << confirmed.size() << " confirmed writes, " << kills << " kills, largest log "
            << (largest_log >> 20) << " MiB" << std::endl;
  // And the store goes on working on the file.
  EXPECT_GT(db().add_detection(detection(Json::array({"AFTER"}))), *std::max_element(confirmed.begin(), confirmed.end()));
}

// A reader that keeps its snapshot (a long query, a database browser) while the log passes its
// limit: writes go on without waiting out the busy timeout (which held the write lock long enough for
// writers in other processes to give up), and the log is cut back once the reader is gone.
TEST_F(HistoryStore, AReaderHoldingItsSnapshotDoesNotStallWritesAndTheLogIsCutBackAfterIt) {
  db();
  NewDetection row = detection(Json::array({"K1"}));
  row.source = std::string(256 << 10, 's');
  RawDb reader(path());
  // A plain BEGIN takes no snapshot yet. It is the count below, the first read in the transaction,
  // that fixes the reader's view and holds back the log.
  reader.exec("BEGIN");
  ASSERT_NE(reader.text("SELECT count(*) FROM detections"), "<none>");
  const fs::path log = path().string() + "-wal";
  using Clock = std::chrono::steady_clock;
  std::error_code ec;
  int past_limit = 0;
  // 120 rows of 256 KiB come to 30 MiB, enough to pass the limit. The loop ends after four writes
  // beyond it, each of which meets the reader's snapshot.
  for (int i = 0; i < 120 && past_limit < 4; ++i) {
    const auto start = Clock::now();
    db().add_detection(row);
    const auto took = Clock::now() - start;
    ASSERT_LT(took, std::chrono::milliseconds(2500)) << "write " << i << " waited on the reader";
    // 17 MiB lies clearly above the 16 MiB limit, so only writes made with the log past it are
    // counted.
    if (fs::file_size(log, ec) > (std::uintmax_t{17} << 20)) ++past_limit;
  }
  ASSERT_EQ(past_limit, 4) << "the log never passed its limit";
  reader.exec("COMMIT");
  // The log is cut back in the course of a write, so one more is needed after the reader has let
  // go. The row is small, so the file should end up well below 1 MiB.
  db().add_detection(detection(Json::array({"AFTER"})));
  EXPECT_LT(fs::file_size(log), std::uintmax_t{1} << 20);
}

TEST_F(HistoryStore, ConstructionFailsWhenTheDirectoryCannotBeMade) {
  // A regular file stands where a parent folder would be needed, so creating the folder fails
  // whatever rights the test runs with. The fixture's own store is not opened here.
  const fs::path blocker = scratch.path() / "file";
  { std::ofstream(blocker) << "x"; }
  EXPECT_THROW(ANPRDatabase(blocker / "sub" / "h.db"), tolvane::OSError);
}

}  // namespace
