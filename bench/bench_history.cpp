// Throughput of the detection history store on a file holding 100k detections: storing a
// detection (one thread and eight), and the reads the records endpoints make (history page, every
// kind of search, statistics, hourly counts, top plates, watchlist check, and the export's walk
// over every row).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "common/pyform.hpp"
#include "server/history/store.hpp"

namespace {

namespace fs = std::filesystem;
using tolvane::Json;
using tolvane::server_db::ANPRDatabase;
using tolvane::server_db::NewDetection;
using tolvane::server_db::SearchQuery;

// The seed loop's row count, which also sets how far back the timestamps reach and is what
// export_walk reports as items per iteration.
constexpr int kRows = 100000;

// Three letters, then four digits. The modulus 23 must equal the length of `letters`, which leaves
// out I, O and Q; the plate_text_rare search relies on there being no Q.
std::string random_plate(std::mt19937& rng) {
  static const char letters[] = "ABCDEFGHJKLMNPRSTUVWXYZ";
  static const char digits[] = "0123456789";
  std::string plate;
  for (int i = 0; i < 3; ++i) plate += letters[rng() % 23];
  for (int i = 0; i < 4; ++i) plate += digits[rng() % 10];
  return plate;
}

// Only make and colour vary. The result holds one per_plate entry even for a row with two plates.
Json random_enrichment(std::mt19937& rng) {
  static const char* makes[] = {"Ford", "Toyota", "Volkswagen", "Audi", "Skoda", "Renault"};
  static const char* colors[] = {"white", "black", "silver", "red", "blue"};
  Json plate = Json::object({{"mmc_make", makes[rng() % 6]}, {"mmc_make_conf", 0.9},
                             {"mmc_model", "Model"},        {"mmc_model_conf", 0.8},
                             {"mmc_color", colors[rng() % 5]}, {"mmc_color_conf", 0.95},
                             {"mmc_type", "car"},           {"mmc_type_conf", 0.9},
                             {"mmc_plate", ""},             {"mmc_plate_conf", 0.0},
                             {"mmc_plate_nation", "DE"},    {"mmc_plate_nation_conf", 0.7},
                             {"mmc_vehicle_side", "front"}, {"mmc_vehicle_side_conf", 0.9}});
  return Json::object({{"meta", Json::object({{"mmc_model_sec", 0.42}})}, {"per_plate", Json::array({plate})}});
}

// One store with kRows detections spread over the last 30 days; built once per process with a
// single transaction (the store's own insert is measured below).
ANPRDatabase& store() {
  // The static's initialisation runs once even when the eight add_detection threads arrive
  // together: one builds the store and the others wait for it.
  static std::unique_ptr<ANPRDatabase> db = [] {
    std::string pattern = (fs::temp_directory_path() / "tolvane-bench-history-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    const fs::path path = dir / "history.db";
    // Built before the raw connection is used, because the INSERT below needs a detections table
    // and nothing here creates one.
    auto created = std::make_unique<ANPRDatabase>(path);
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    // Without an explicit transaction SQLite would commit each of the 100000 inserts on its own.
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time,"
                       " detector_time, ocr_time, success, detection_confidences, source, mmc_data)"
                       " VALUES (?, ?, ?, ?, ?, 0.05, 0.02, 0.01, ?, ?, 'bench', ?)",
                       -1, &insert, nullptr);
    // The fixed seed gives the same plates, scores and enrichment in every run; only the
    // timestamps move with the clock.
    std::mt19937 rng(7);
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kRows; ++i) {
      // 0, 1 or 2 plates, so about a third of the rows have none and are stored with success 0.
      const int plates_found = static_cast<int>(rng() % 3);
      Json plates = Json::array(), confidences = Json::array(), boxes = Json::array(), detector = Json::array();
      for (int p = 0; p < plates_found; ++p) {
        plates.push_back(random_plate(rng));
        // Ranges from 50.0 to 99.9 in steps of 0.1. The min_confidence search at 90 therefore fits
        // about one plate in five.
        confidences.push_back(50.0 + static_cast<double>(rng() % 500) / 10.0);
        boxes.push_back(Json::array({10, 20, 110, 50}));
        detector.push_back(0.9);
      }
      // Rows lie 26 seconds apart, oldest first: row 0 is 2,600,000 seconds (about 30 days) old
      // and the last one 26 seconds, so ids and timestamps rise together.
      const std::string timestamp = tolvane::iso_timestamp_local(now - std::chrono::seconds(26LL * (kRows - i)));
      const std::string texts[] = {timestamp, tolvane::json_dumps(plates), tolvane::json_dumps(confidences),
                                   tolvane::json_dumps(boxes), tolvane::json_dumps(detector)};
      sqlite3_bind_text(insert, 1, texts[0].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 2, plates_found);
      sqlite3_bind_text(insert, 3, texts[1].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, texts[2].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, texts[3].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 6, plates_found > 0 ? 1 : 0);
      // Bindings survive sqlite3_reset, so the empty case has to bind NULL explicitly or the row
      // would repeat the previous row's value. The same holds for parameter 8.
      if (plates_found > 0) sqlite3_bind_text(insert, 7, texts[4].c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(insert, 7);
      // About 2/3 x 1/5, or 13%, of the rows get enrichment. SQLITE_TRANSIENT makes SQLite copy
      // the text, which is needed because the json_dumps temporary is gone before sqlite3_step
      // runs.
      if (plates_found > 0 && rng() % 5 == 0)
        sqlite3_bind_text(insert, 8, tolvane::json_dumps(random_enrichment(rng)).c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(insert, 8);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    // The statement must be finalized before the close, since sqlite3_close refuses a connection
    // that still has one.
    sqlite3_finalize(insert);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    // Entries run from W1000X to W1049X. With one letter in front and one behind, they can't equal
    // a plate from random_plate.
    for (int i = 0; i < 50; ++i) created->add_watchlist("W" + std::to_string(1000 + i) + "X", "bench");
    return created;
  }();
  return *db;
}

// The lists run in parallel: index 0 of each describes ABC1234 and index 1 XYZ9876.
NewDetection sample_detection() {
  NewDetection d;
  d.plates = Json::array({"ABC1234", "XYZ9876"});
  d.confidences = Json::array({91.5, 88.25});
  d.bboxes = Json::array({Json::array({10, 20, 110, 50}), Json::array({200, 40, 300, 70})});
  d.processing_time = 0.052;
  d.detector_time = 0.021;
  d.ocr_time = 0.013;
  d.detection_confidences = Json::array({0.91, 0.87});
  d.source = "bench";
  return d;
}

void add_detection(benchmark::State& state) {
  ANPRDatabase& db = store();
  const NewDetection d = sample_detection();
  // These rows stay in the shared store, so benchmarks that run later in the same process read
  // them too.
  for (auto _ : state) benchmark::DoNotOptimize(db.add_detection(d));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(add_detection)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void get_history_page(benchmark::State& state) {
  ANPRDatabase& db = store();
  for (auto _ : state) benchmark::DoNotOptimize(db.get_history(100, 0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(get_history_page)->Unit(benchmark::kMicrosecond);

// The whole history in pages of 500, as the export reads it.
void export_walk(benchmark::State& state) {
  ANPRDatabase& db = store();
  for (auto _ : state) {
    std::vector<tolvane::server_db::DetectionRecord> page = db.get_history_after(500, nullptr);
    std::size_t rows = 0;
    while (!page.empty()) {
      rows += page.size();
      // The last record of one page is the cursor for the next. The pointer into `page` stays
      // valid during the call, as the assignment replaces the contents only afterwards. The walk
      // ends on an empty page, not a short one: 100000 rows take 200 full pages and one empty
      // read.
      page = db.get_history_after(500, &page.back());
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(export_walk)->Unit(benchmark::kMillisecond);

void search(benchmark::State& state, SearchQuery query) {
  ANPRDatabase& db = store();
  for (auto _ : state) benchmark::DoNotOptimize(db.search_plates(query));
  state.SetItemsProcessed(state.iterations());
}
// Lets a filled query be written as a single expression inside BENCHMARK_CAPTURE. `fill` is a
// plain function pointer, so the lambdas passed in can't capture anything.
SearchQuery query_of(void (*fill)(SearchQuery&)) {
  SearchQuery query;
  fill(query);
  return query;
}
BENCHMARK_CAPTURE(search, no_filter, SearchQuery{})->Unit(benchmark::kMicrosecond);
// Lower case, while the stored plates are upper case. Ignoring case, it fits a random plate only
// as second letter, third letter and first digit, a chance of 1 in 23 x 23 x 10 = 5290.
BENCHMARK_CAPTURE(search, plate_text, query_of([](SearchQuery& q) { q.query = "ab1"; }))
    ->Unit(benchmark::kMicrosecond);
// No seeded or added plate contains a Q, so this is the search that finds nothing.
BENCHMARK_CAPTURE(search, plate_text_rare, query_of([](SearchQuery& q) { q.query = "QQQ"; }))
    ->Unit(benchmark::kMicrosecond);
// Only enriched rows carry these fields, and about 1 in 6 x 5 = 30 of them has this pair.
BENCHMARK_CAPTURE(search, make_and_colour, query_of([](SearchQuery& q) {
                    q.mmc_make = "audi";
                    q.mmc_color = "red";
                  }))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(search, min_confidence, query_of([](SearchQuery& q) { q.min_confidence = 90; }))
    ->Unit(benchmark::kMicrosecond);
// The range spans every stored timestamp, so the filter is applied without excluding rows.
BENCHMARK_CAPTURE(search, date_range, query_of([](SearchQuery& q) {
                    q.date_from = "2000-01-01";
                    q.date_to = "2100-01-01";
                  }))->Unit(benchmark::kMicrosecond);
// Both the seeded rows and those from add_detection have this source, so it matches the whole
// table.
BENCHMARK_CAPTURE(search, source, query_of([](SearchQuery& q) { q.source = "bench"; }))
    ->Unit(benchmark::kMicrosecond);

void get_statistics(benchmark::State& state) {
  ANPRDatabase& db = store();
  for (auto _ : state) benchmark::DoNotOptimize(db.get_statistics());
}
BENCHMARK(get_statistics)->Unit(benchmark::kMillisecond);

void get_hourly_stats(benchmark::State& state) {
  ANPRDatabase& db = store();
  for (auto _ : state) benchmark::DoNotOptimize(db.get_hourly_stats(24));
}
BENCHMARK(get_hourly_stats)->Unit(benchmark::kMillisecond);

void get_top_plates(benchmark::State& state) {
  ANPRDatabase& db = store();
  // Random plates have 23^3 x 10^4, about 122 million, forms, so among some 100000 seeded plates
  // nearly all are distinct and counting them yields almost as many groups as plates.
  for (auto _ : state) benchmark::DoNotOptimize(db.get_top_plates(5));
}
BENCHMARK(get_top_plates)->Unit(benchmark::kMillisecond);

void check_watchlist(benchmark::State& state) {
  ANPRDatabase& db = store();
  // One miss and one hit: ABC1234 is not on the watchlist, W1010X is its eleventh entry.
  const Json plates = Json::array({"ABC1234", "W1010X"});
  for (auto _ : state) benchmark::DoNotOptimize(db.check_watchlist(plates));
}
BENCHMARK(check_watchlist)->Unit(benchmark::kMicrosecond);

}  // namespace
