/*
 * Answers requests about stored detections: statistics, listing, search, detail, deletion and the
 * saved pictures. The database handlers take the shared database pointer first and hold it for the
 * whole request; without a database some reply with empty data and others with 404. Rows returned
 * by listing, search and detail then pass through enrich_image_urls, which looks for picture files
 * on disk, and enrich_watchlist_data, which adds alerts to a whole list with one watchlist read.
 * Both change the rows in place.
 */
#include "server/routes/history_routes.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/image_io.hpp"
#include "server/core/process_image.hpp"
#include "server/core/server_state.hpp"
#include "server/history/store.hpp"

namespace tolvane::server::routes {

namespace {

using http::HttpError;
using http::Request;
using http::Response;
namespace fs = std::filesystem;

std::shared_ptr<const server_db::ANPRDatabase> database() {
  return core::state().db.get();
}

// With bounds 1 and 1000, a limit of 0 becomes 1 and 5000 becomes 1000, so a request out of range
// is adjusted instead of refused.
std::int64_t clamp(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value < low ? low : (value > high ? high : value);
}

Json rows_to_json(std::vector<server_db::DetectionRecord> rows) {
  Json list = Json::array();
  for (auto &row : rows)
    list.push_back(std::move(row));
  return list;
}

// Pictures are looked up row by row, but the watchlist step gets the complete list so that it can
// ask the store once.
Json enriched(std::vector<server_db::DetectionRecord> rows) {
  Json list = rows_to_json(std::move(rows));
  for (Json &row : list)
    enrich_image_urls(row);
  enrich_watchlist_data(list);
  return list;
}

// The error_code form does not throw on a file system error, so a folder that cannot be read
// counts as a missing file.
bool file_exists(const fs::path &path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::string id_text(const Json &id) {
  return id.is_string() ? id.get<std::string>() : py_str(id);
}

// A picture name as stored by the detection road: one plain file name, nothing
// that could name a folder, a parent or another place.
bool plain_file_name(const std::string &name) {
  if (name.empty() || name == "." || name == "..")
    return false;
  // The zero character matters because the path later goes to lstat as a C string, which would end
  // there and name a different file from the one checked.
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0')
      return false;
  }
  return true;
}

// Python's int() of a list element, without the forms a request should never
// mean as an id: true/false, and digit groups written with "_".
std::int64_t id_of(const Json &element) {
  if (element.is_boolean())
    throw TypeError("ids must hold whole numbers, not " + py_str(element));
  // Has to come before the signed read below: 9223372036854775808 does not fit and would wrap to a
  // negative id.
  if (element.is_number_unsigned() &&
      element.get<std::uint64_t>() >
          static_cast<std::uint64_t>(INT64_MAX))
    throw ValueError("Python int too large to convert to SQLite INTEGER");
  if (element.is_number_integer() || element.is_number_unsigned())
    return element.get<std::int64_t>();
  if (element.is_number_float())
    return py_int_of_float(element.get<double>());
  if (element.is_string()) {
    const std::string text = element.get<std::string>();
    // Python's int() reads "1_000" as 1000, so such text is turned away before the conversion gets
    // it.
    if (text.find('_') != std::string::npos)
      throw ValueError("invalid literal for int() with base 10: " +
                       py_repr(text));
    return py_int_of_text(text);
  }
  throw TypeError(
      std::string("int() argument must be a string or a real number, not '") +
      py_type_name(element) + "'");
}

} // namespace

// Reads a column that may hold JSON text or an already decoded value. Empty values and broken text
// give the fallback, but the text "null" decodes to null, so callers still have to check the type
// they get.
Json decoded_column(const Json &value, Json fallback) {
  if (!truthy(value))
    return fallback;
  if (!value.is_string())
    return value;
  try {
    return json_loads(value.get<std::string>());
  } catch (const std::exception &) {
    return fallback;
  }
}

void enrich_image_urls(Json &row) {
  // Rows may carry their key under either name; detection_id is tried when id is missing, null,
  // zero or empty.
  Json id = row.value("id", Json(nullptr));
  if (!truthy(id))
    id = row.value("detection_id", Json(nullptr));
  const Json thumbnail = row.value("thumbnail_path", Json(nullptr));
  row["thumbnail_url"] = truthy(thumbnail)
                             ? Json("/api/images/" + id_text(thumbnail))
                             : Json(nullptr);
  Json full = nullptr;
  Json crops = Json::array();
  const auto results_dir = core::state().results_dir.get();
  // Without an id or a results folder the disk is not touched, and the row still gets a null
  // full_image_url and an empty crop_urls.
  if (truthy(id) && results_dir) {
    const fs::path images = *results_dir / "images";
    const std::string stem = id_text(id);
    const std::string full_name = stem + "_full.jpg";
    if (file_exists(images / full_name))
      full = "/api/images/" + full_name;
    // Crops are numbered from 0 without gaps, and the first missing number ends the search. With
    // files 0, 1 and 3 present, just 0 and 1 are listed.
    for (int i = 0;; ++i) {
      const std::string crop = stem + "_crop_" + std::to_string(i) + ".jpg";
      if (!file_exists(images / crop))
        break;
      crops.push_back("/api/images/" + crop);
    }
  }
  row["full_image_url"] = full;
  row["crop_urls"] = crops;
  const std::pair<const char *, const char *> timings[] = {
      {"processing_time", "processing_sec"},
      {"detector_time", "detector_sec"},
      {"ocr_time", "ocr_sec"}};
  for (const auto &[source, target] : timings) {
    auto found = row.find(source);
    // A column the row does not have adds no rounded twin either.
    if (found == row.end())
      continue;
    // Null, zero and non-numbers become 0, and 0.12345 becomes 0.123. The right side is evaluated
    // before row[target] can insert a key, which could otherwise invalidate found.
    row[target] = found->is_number() && truthy(*found)
                      ? Json(py_round(found->get<double>(), 3))
                      : Json(0);
  }
}

// Works in three steps: collect the plates of each row, ask the store once about the distinct
// ones, then hand the matches back by plate. With no database or no rows it returns early, and no
// watchlist_alerts field is added.
void enrich_watchlist_data(Json &rows) {
  const auto db = database();
  if (!db || rows.empty())
    return;
  std::vector<Json> plate_lists;
  plate_lists.reserve(rows.size());
  // Every plate of every row in one watchlist read: the store answers plate
  // by plate, so each row's matches are those of its own plates, in order.
  Json every_plate = Json::array();
  std::map<std::string, bool> listed;
  for (const Json &row : rows) {
    Json plates = Json::array();
    // Plates may be JSON text or an array. Text that cannot be parsed counts as no plates, so one
    // damaged row does not fail the whole list.
    try {
      const Json value = row.value("plates", Json(nullptr));
      if (value.is_string()) {
        plates = json_loads(value.get<std::string>());
      } else if (value.is_array()) {
        plates = value;
      }
    } catch (const std::exception &) {
      plates = Json::array();
    }
    if (truthy(plates) && !plates.is_array())
      db->check_watchlist(plates); // refuses it as the store does
    if (plates.is_array()) {
      for (const Json &plate : plates) {
        if (!plate.is_string()) {
          db->check_watchlist(plates); // refuses it as the store does
          continue;
        }
        // The insertion succeeds the first time a plate is seen, so a plate shared by several rows
        // is asked about once. Asking twice would gather its matches twice and repeat its alerts.
        if (listed.emplace(plate.get<std::string>(), true).second)
          every_plate.push_back(plate);
      }
    }
    // Pushed for each row, even when empty, because the last loop pairs plate_lists[i] with
    // rows[i].
    plate_lists.push_back(std::move(plates));
  }
  // Keyed by the plate as it was detected, which is the text the rows are looked up by below. One
  // plate can gather several watchlist entries.
  std::map<std::string, std::vector<Json>> matches_of;
  for (Json &match : db->check_watchlist(every_plate)) {
    Json alert = Json::object();
    alert["plate"] = match.value("detected_plate", Json(nullptr));
    alert["label"] = match.value("label", Json(nullptr));
    matches_of[alert["plate"].get<std::string>()].push_back(std::move(alert));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Json alerts = Json::array();
    if (plate_lists[i].is_array()) {
      // Goes through the row's own plates in order, repeats included: a row holding the same plate
      // twice with one match gets two alerts.
      for (const Json &plate : plate_lists[i]) {
        auto found = matches_of.find(plate.get<std::string>());
        if (found == matches_of.end())
          continue;
        for (const Json &alert : found->second)
          alerts.push_back(alert);
      }
    }
    rows[i]["watchlist_alerts"] = std::move(alerts);
  }
}

Response stats(Request &) {
  const auto db = database();
  // A missing database is reported inside a normal reply here, not as a 404.
  if (!db) {
    Json reply = Json::object();
    reply["error"] = no_database_detail;
    return reply;
  }
  Json reply = db->get_statistics();
  reply["uptime"] = py_round(core::now_seconds() - core::state().start_time, 2);
  reply["requests_served"] = core::state().request_count.load();
  return reply;
}

Response stats_chart(Request &request) {
  Json reply = Json::object();
  const auto db = database();
  // Returns the same three keys as the full reply, so a chart can draw an empty state without a
  // special case.
  if (!db) {
    reply["hourly"] = Json::array();
    reply["top_plates"] = Json::array();
    reply["success_rate"] = 0;
    return reply;
  }
  Json hourly = rows_to_json(db->get_hourly_stats(
      static_cast<double>(request.args.integer("period"))));
  Json top = rows_to_json(db->get_top_plates(5));
  const Json totals = db->get_statistics();
  const double total = totals.value("total_detections", Json(0)).get<double>();
  const double successful =
      totals.value("successful_detections", Json(0)).get<double>();
  reply["hourly"] = std::move(hourly);
  reply["top_plates"] = std::move(top);
  // A percentage with one decimal: 46 successes out of 60 give 76.7. With no detections the
  // division is skipped and the rate is 0.
  reply["success_rate"] =
      total > 0 ? Json(py_round(successful / total * 100, 1)) : Json(0);
  return reply;
}

Response history(Request &request) {
  const auto db = database();
  if (!db)
    return Json::array();
  const std::int64_t limit = clamp(request.args.integer("limit"), 1, 1000);
  const std::int64_t offset =
      std::max<std::int64_t>(request.args.integer("offset"), 0);
  return enriched(db->get_history(limit, offset));
}

Response history_search(Request &request) {
  const auto db = database();
  if (!db)
    return Json::array();
  const http::Arguments &args = request.args;
  server_db::SearchQuery query;
  // Absent text filters become empty strings, while the two dates are passed on as optional
  // values, so an absent date stays distinct from an empty one.
  query.query = args.text("q").value_or("");
  query.date_from = args.text("date_from");
  query.date_to = args.text("date_to");
  query.min_confidence = args.number("min_confidence");
  query.mmc_make = args.text("mmc_make").value_or("");
  query.mmc_model = args.text("mmc_model").value_or("");
  query.mmc_color = args.text("mmc_color").value_or("");
  query.mmc_type = args.text("mmc_type").value_or("");
  query.mmc_nation = args.text("mmc_nation").value_or("");
  query.mmc_side = args.text("mmc_side").value_or("");
  query.limit = clamp(args.integer("limit"), 1, 1000);
  query.offset = std::max<std::int64_t>(args.integer("offset"), 0);
  query.source = core::clean_source(args.text("source")).value_or("");
  return enriched(db->search_plates(query));
}

Response history_detail(Request &request) {
  const auto db = database();
  if (!db)
    throw HttpError(404, no_database_detail);
  auto row = db->get_detection(request.args.integer("detection_id"));
  if (!row)
    throw HttpError(404, "Detection not found");
  // The single row is put in a list because the watchlist step takes a list; both steps change it
  // there before it is returned.
  Json rows = Json::array();
  rows.push_back(std::move(*row));
  enrich_image_urls(rows[0]);
  enrich_watchlist_data(rows);
  return rows[0];
}

Response history_delete(Request &request) {
  const auto db = database();
  if (!db)
    throw HttpError(404, no_database_detail);
  if (!db->delete_detection(request.args.integer("detection_id")))
    throw HttpError(404, "Detection not found");
  Json reply = Json::object();
  reply["deleted"] = true;
  return reply;
}

Response history_batch_delete(Request &request) {
  const auto db = database();
  if (!db)
    throw HttpError(404, no_database_detail);
  const Json body = json_loads_body(request.body);
  if (!body.is_object())
    throw TypeError("the request body must be a JSON object");
  // A missing ids field becomes an empty list and so gets the same 400 as an empty one.
  const Json ids = body.value("ids", Json::array());
  if (!ids.is_array() || ids.empty())
    throw HttpError(400, "ids must be a non-empty list");
  std::vector<std::int64_t> converted;
  converted.reserve(ids.size());
  // All ids are converted before the store is called, so one bad element raises an error while
  // nothing has been deleted yet.
  for (const Json &element : ids)
    converted.push_back(id_of(element));
  Json reply = Json::object();
  reply["deleted"] = db->delete_detections(converted);
  return reply;
}

Response serve_image(Request &request) {
  const auto results_dir = core::state().results_dir.get();
  if (!results_dir)
    throw HttpError(404, "Image storage not configured");
  const std::string name = request.args.text("filename").value_or("");
  // A refused name gets the same answer as a file that does not exist, so the reply does not tell
  // the two apart.
  if (!plain_file_name(name))
    throw HttpError(404, "Image not found");
  const fs::path path = *results_dir / "images" / name;
  // lstat: a link is refused even when it points at a picture, so nothing
  // outside the folder is served.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    throw HttpError(404, "Image not found");
  std::string bytes;
  // The file can disappear or become unreadable between the lstat and this read, which is answered
  // as not found too.
  try {
    bytes = read_file_bytes(path);
  } catch (const std::exception &) {
    throw HttpError(404, "Image not found");
  }
  Response response;
  response.body = std::move(bytes);
  // Sent as JPEG whatever the name's ending, so files in this folder are expected to be JPEG
  // pictures.
  response.set_header("content-type", "image/jpeg");
  return response;
}

} // namespace tolvane::server::routes
