// What a history write costs under each journal the store could run: the rollback journal
// (SQLite's default, synchronous FULL), write-ahead logging with synchronous FULL, and write-ahead
// logging with synchronous NORMAL. Each write is what the store does for add_detection: open a
// connection, BEGIN IMMEDIATE, one INSERT, COMMIT, close. The measured writer runs alone or with
// seven other writers hammering the same file: threads of one process queued on a mutex (the
// server's worker pool), or separate processes that meet only SQLite's file lock. A reader thread
// runs the dashboard's kind of query meanwhile. With a log, one idle connection stays open for the
// whole run, as the store keeps one (otherwise every close of the last connection checkpoints and
// deletes the log). The figures are the writer's latency per write, the writes and reads that failed
// (busy after the 5-second wait), the reads' worst latency and, for the log modes, how large the
// -wal file has grown by the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum Journal { rollback_full = 0, wal_full = 1, wal_normal = 2 };

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS detections (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL,"
    " num_plates INTEGER DEFAULT 0, plates TEXT, confidences TEXT, bboxes TEXT, processing_time REAL,"
    " detector_time REAL, ocr_time REAL, image_path TEXT, thumbnail_path TEXT, success INTEGER DEFAULT 1,"
    " mmc_data TEXT, detection_confidences TEXT, source TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_timestamp ON detections(timestamp DESC);";

bool read_one(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  bool ok = sqlite3_exec(db, "SELECT COUNT(*), SUM(num_plates) FROM detections", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

bool write_one(const fs::path& path, Journal journal) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  if (journal == wal_normal) sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  bool ok = sqlite3_exec(db,
                         "BEGIN IMMEDIATE;"
                         "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time,"
                         " detector_time, ocr_time, success, source) VALUES ('2025-03-01T14:05:09.123456', 1,"
                         " '[\"AB123CD\"]', '[93.5]', '[[10, 20, 110, 50]]', 0.05, 0.02, 0.01, 1, 'bench');"
                         "COMMIT;",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return ok;
}

void BM_HistoryWrite(benchmark::State& state) {
  const auto journal = static_cast<Journal>(state.range(0));
  const int writers = static_cast<int>(state.range(1));
  const bool processes = state.range(2) == 1;
  std::string pattern = (fs::temp_directory_path() / "tolvane-bench-journal-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const fs::path path = dir / "history.db";
  {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    if (journal != rollback_full) sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::mutex queue;
  std::atomic<bool> stop{false};
  auto queued_write = [&] {
    if (!processes) {
      std::lock_guard lock(queue);
      return write_one(path, journal);
    }
    return write_one(path, journal);
  };
  sqlite3* keeper = nullptr;
  if (journal != rollback_full) {
    sqlite3_open(path.c_str(), &keeper);
    sqlite3_exec(keeper, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  }
  std::vector<pid_t> others;
  std::vector<std::thread> threads;
  std::vector<double> read_latencies;
  std::int64_t read_failures = 0;
  threads.emplace_back([&] {
    while (!stop) {
      const auto start = std::chrono::steady_clock::now();
      if (!read_one(path)) ++read_failures;
      read_latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int i = 1; i < writers; ++i) {
    if (!processes) {
      threads.emplace_back([&] {
        while (!stop) queued_write();
      });
      continue;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) write_one(path, journal);
    }
    others.push_back(pid);
  }
  std::vector<double> latencies;
  std::int64_t failures = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!queued_write()) ++failures;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    latencies.push_back(took.count());
    state.SetIterationTime(took.count());
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  for (pid_t pid : others) ::kill(pid, SIGKILL);
  for (pid_t pid : others) ::waitpid(pid, nullptr, 0);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_ms"] = latencies[latencies.size() / 2] * 1000;
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100] * 1000;
    state.counters["max_ms"] = latencies.back() * 1000;
  }
  state.counters["failed"] = static_cast<double>(failures);
  std::sort(read_latencies.begin(), read_latencies.end());
  if (!read_latencies.empty()) state.counters["read_max_ms"] = read_latencies.back() * 1000;
  state.counters["reads_failed"] = static_cast<double>(read_failures);
  std::error_code ec;
  const auto wal_size = fs::file_size(path.string() + "-wal", ec);
  state.counters["wal_MiB"] = ec ? 0.0 : static_cast<double>(wal_size) / (1 << 20);
  sqlite3_close(keeper);
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_HistoryWrite)
    ->ArgNames({"journal", "writers", "processes"})
    ->ArgsProduct({{rollback_full, wal_full, wal_normal}, {1, 8}, {0, 1}})
    ->UseManualTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
