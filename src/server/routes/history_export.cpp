#include "server/routes/history_export.hpp"

#include <memory>
#include <string>
#include <vector>

#include "server/core/server_state.hpp"
#include "server/history/store.hpp"
#include "server/http/middleware.hpp"
#include "server/routes/history_routes.hpp"

namespace tolvane::server::routes {

namespace {

namespace asio = boost::asio;
using http::HttpError;
using http::Request;
using http::Response;

constexpr std::int64_t all_records = 999999999;
constexpr std::int64_t page_size = 500;

Json at_or(const Json &list, std::size_t i, Json fallback) {
  return list.is_array() && i < list.size() ? list[i] : fallback;
}

double seconds(const Json &row, const char *key) {
  const Json value = row.value(key, Json(0));
  return value.is_number() ? py_round(value.get<double>(), 3) : 0.0;
}

// The export rows of one detection (after enrich_watchlist_data).
void append_rows(const Json &d, Json &out) {
  const Json plates =
      decoded_column(d.value("plates", Json(nullptr)), Json::array());
  const Json confidences =
      decoded_column(d.value("confidences", Json(nullptr)), Json::array());
  const Json boxes =
      truthy(d.value("bboxes", Json(nullptr))) ? d["bboxes"] : Json::array();
  Json enrichment =
      decoded_column(d.value("mmc_data", Json(nullptr)), Json::object());
  if (!enrichment.is_object())
    enrichment = Json::object();
  const Json per_plate = enrichment.value("per_plate", Json::array());
  const Json alerts = d.value("watchlist_alerts", Json::array());
  const std::size_t n =
      std::max<std::size_t>(plates.is_array() ? plates.size() : 0, 1);
  for (std::size_t i = 0; i < n; ++i) {
    Json row = Json::object();
    const Json plate = at_or(plates, i, Json(""));
    Json record = at_or(per_plate, i, Json::object());
    if (!record.is_object())
      record = Json::object();
    row["detection_id"] = d.value("id", Json(nullptr));
    row["timestamp"] = d.value("timestamp", Json(""));
    row["plate"] = plate;
    row["confidence"] = at_or(confidences, i, Json(0));
    row["bbox"] = at_or(boxes, i, Json::array());
    row["processing_sec"] = seconds(d, "processing_time");
    row["detector_sec"] = seconds(d, "detector_time");
    row["ocr_sec"] = seconds(d, "ocr_time");
    for (const char *key : {"mmc_make", "mmc_model", "mmc_color", "mmc_type",
                            "mmc_plate_nation", "mmc_vehicle_side"}) {
      row[key] = record.value(key, Json(""));
    }
    Json label = "";
    for (const Json &alert : alerts) {
      if (alert.value("plate", Json(nullptr)) == plate) {
        label = alert.value("label", Json(""));
        break;
      }
    }
    row["watchlist_label"] = label;
    out.push_back(std::move(row));
  }
}

// The export rows of the next page of detections, newest first, after the
// detection `last` (from the first when it is null); `last` becomes the page's
// last detection and `fetched` tells how many detections the page held.
Json export_page(const server_db::ANPRDatabase &db, std::int64_t limit,
                 Json &last, std::int64_t &fetched) {
  Json detections = Json::array();
  const Json *after = last.is_null() ? nullptr : &last;
  for (auto &row : db.get_history_after(limit, after))
    detections.push_back(std::move(row));
  fetched = static_cast<std::int64_t>(detections.size());
  if (!detections.empty())
    last = detections.back();
  enrich_watchlist_data(detections);
  Json rows = Json::array();
  for (const Json &d : detections)
    append_rows(d, rows);
  return rows;
}

std::string csv_line(const Json &row) {
  std::string line;
  bool first = true;
  for (const auto &[key, value] : row.items()) {
    if (!first)
      line += ',';
    first = false;
    if (key == "bbox") {
      std::string joined;
      if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (i != 0)
            joined += '|';
          joined += value[i].is_string() ? value[i].get<std::string>()
                                         : py_str(value[i]);
        }
      }
      line += csv_cell(Json(joined));
    } else {
      line += csv_cell(value);
    }
  }
  return line + "\r\n";
}

// The next export rows as a piece of one JSON array: "[" before the first
// row, "," before the others. Pretty, the array is laid out as the pretty
// replies are (two spaces an indent level, raw UTF-8); else compact.
std::string json_rows(const Json &rows, bool pretty, bool &first) {
  std::string chunk;
  JsonDumpOptions options = http::PrettyJsonMiddleware::layout();
  options.allow_nan = false; // as the compact form refuses it
  for (const Json &row : rows) {
    chunk += first ? "[" : ",";
    first = false;
    if (!pretty) {
      chunk += json_compact(row);
      continue;
    }
    // one level in: every line of the row moves two spaces right (text
    // values hold no raw line breaks)
    chunk += "\n  ";
    for (char c : json_dumps(row, options)) {
      chunk += c;
      if (c == '\n')
        chunk += "  ";
    }
  }
  return chunk;
}

// The JSON export read page by page: each next() is the following piece of
// the array; `done` once the rows or the limit have run out.
struct JsonExportPages {
  std::shared_ptr<const server_db::ANPRDatabase> db;
  std::int64_t limit;
  bool pretty;
  std::int64_t taken = 0;
  bool first = true;
  bool done = false;
  Json last;

  std::string next() {
    const std::int64_t want = std::min(page_size, limit - taken);
    std::int64_t fetched = 0;
    const Json rows = export_page(*db, want, last, fetched);
    taken += want;
    done = fetched < want || taken >= limit;
    return json_rows(rows, pretty, first);
  }
};

std::string json_array_end(bool pretty, bool first) {
  if (first)
    return "[]";
  return pretty ? "\n]" : "]";
}

} // namespace

std::string csv_cell(const Json &value) {
  if (value.is_null())
    return "";
  if (!value.is_string())
    return py_str(value);
  std::string text = value.get<std::string>();
  if (!text.empty() &&
      (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@'))
    text.insert(0, "'");
  if (text.find_first_of(",\"\r\n") == std::string::npos)
    return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"')
      quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

Response history_export(Request &request) {
  const auto db = core::state().db.get();
  if (!db)
    throw HttpError(404, no_database_detail);
  std::int64_t limit = request.args.integer("limit");
  if (limit <= 0)
    limit = all_records;
  // Page by page: a large history never sits in memory whole, and the first
  // rows leave at once.
  if (request.args.text("fmt").value_or("") != "csv") {
    // A stream passes the pretty layer untouched: the rows are laid out here,
    // as that layer would lay out the whole array.
    JsonExportPages pages{db, limit, http::PrettyJsonMiddleware::wanted(request)};
    // The first page is read and laid out before the reply starts: a store
    // that cannot be read, or a row that cannot be written, still gets an
    // error status. A later page that fails leaves the array unended.
    std::string opening = pages.next();
    auto producer = [pages = std::move(pages), opening = std::move(opening)](
                        http::StreamWriter &writer) mutable
        -> asio::awaitable<void> {
      for (std::string chunk = opening;; chunk = pages.next()) {
        if (!chunk.empty() && !co_await writer.write(chunk))
          co_return;
        if (pages.done)
          break;
      }
      const std::string end = json_array_end(pages.pretty, pages.first);
      co_await writer.write(end);
    };
    return http::stream_response(producer, "application/json");
  }
  auto producer = [db,
                   limit](http::StreamWriter &writer) -> asio::awaitable<void> {
    bool header_sent = false;
    Json last;
    // a stop lets the export run to its end; a client that hung up ends it
    for (std::int64_t taken = 0; taken < limit;
         taken += page_size) {
      const std::int64_t want = std::min(page_size, limit - taken);
      std::int64_t fetched = 0;
      const Json rows = export_page(*db, want, last, fetched);
      std::string chunk;
      if (!header_sent && !rows.empty()) {
        bool first = true;
        for (const auto &[key, value] : rows[0].items()) {
          chunk += first ? "" : ",";
          chunk += key;
          first = false;
        }
        chunk += "\r\n";
        header_sent = true;
      }
      for (const Json &row : rows)
        chunk += csv_line(row);
      if (!chunk.empty() && !co_await writer.write(chunk))
        co_return;
      if (fetched < want)
        break;
    }
    if (!header_sent) {
      const std::string empty = "detection_id,timestamp,plate,confidence\n";
      co_await writer.write(empty);
    }
  };
  return http::stream_response(
      producer, "text/csv",
      {{"content-disposition", "attachment; filename=anpr_history.csv"}});
}

} // namespace tolvane::server::routes
