/*
 * Answers the watchlist and alert requests with JSON taken from the shared database. A handler
 * first takes hold of the database and keeps it until it returns. When there is none, listing,
 * counting and marking answer with an empty list or zero, while adding and removing fail with 503.
 * Listed alerts pick up vehicle details from the stored detection they refer to before they go
 * out.
 */
#include "server/routes/watchlist_routes.hpp"

#include <cstdio>
#include <memory>

#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"
#include "server/history/store.hpp"
#include "common/unicode_case.hpp"
#include "server/routes/history_routes.hpp"

namespace tolvane::server::routes {

namespace {

using http::HttpError;
using http::Request;
using http::Response;

// The result may be null, so callers test it before use; holding the shared pointer keeps the
// database alive while the handler works.
std::shared_ptr<const server_db::ANPRDatabase> database() {
  return core::state().db.get();
}

// Adds make, model and colour of the alert's plate when its detection was
// enriched with a make.
void add_enrichment(const server_db::ANPRDatabase &db, Json &alert) {
  const Json detection_id = alert.value("detection_id", Json(nullptr));
  // A null id, or one that is not an integer, leaves the alert unchanged.
  if (!truthy(detection_id) || !detection_id.is_number_integer())
    return;
  const auto detection = db.get_detection(detection_id.get<std::int64_t>());
  if (!detection)
    return;
  Json mmc = decoded_column(detection->value("mmc_data", Json(nullptr)),
                            Json::object());
  if (!mmc.is_object())
    return;
  const Json per_plate = mmc.value("per_plate", Json::array());
  const Json plates =
      decoded_column(detection->value("plates", Json(nullptr)), Json::array());
  // The records in per_plate are matched to plates by position: with plates ["A", "B"] and an
  // alert for "B", index is 1. The first match wins, and index stays 0 when nothing matches.
  std::size_t index = 0;
  if (plates.is_array()) {
    for (std::size_t i = 0; i < plates.size(); ++i) {
      if (plates[i] == alert.value("plate", Json(nullptr))) {
        index = i;
        break;
      }
    }
  }
  // There can be fewer records than plates, so the bound is checked before indexing.
  if (!per_plate.is_array() || index >= per_plate.size() ||
      !per_plate[index].is_object())
    return;
  const Json &record = per_plate[index];
  if (!truthy(record.value("mmc_make", Json(nullptr))))
    return;
  // A key the record lacks becomes an empty string, so an alert gains all three fields or none.
  for (const char *key : {"mmc_color", "mmc_make", "mmc_model"})
    alert[key] = record.value(key, Json(""));
}

} // namespace

Response watchlist_list(Request &) {
  const auto db = database();
  Json list = Json::array();
  if (!db)
    return list;
  for (auto &entry : db->get_watchlist())
    list.push_back(std::move(entry));
  return list;
}

Response watchlist_add(Request &request) {
  const auto db = database();
  if (!db)
    throw HttpError(503, no_database_detail);
  const Json &item = request.args.body("item");
  const std::string plate = item.value("plate", Json("")).get<std::string>();
  // A label that is null or of another type counts as empty instead of failing the request.
  const Json label_value = item.value("label", Json(""));
  const std::string label =
      label_value.is_string() ? label_value.get<std::string>() : "";
  // Blanks alone count as no plate. The test strips a copy, so the database call gets the text as
  // it was sent.
  if (py_strip(plate).empty())
    throw HttpError(400, "Plate text is required");
  const std::int64_t id = db->add_watchlist(plate, label);
  core::add_log("Watchlist: added '" + core::one_line(plate) + "' [" +
                    core::one_line(label) + "]",
                "info");
  Json reply = Json::object();
  reply["id"] = id;
  // The reply shows " ab12 " as "AB12".
  reply["plate"] = py_strip(py_upper(plate));
  reply["label"] = label;
  return reply;
}

Response watchlist_remove(Request &request) {
  const auto db = database();
  if (!db)
    throw HttpError(503, no_database_detail);
  const std::int64_t id = request.args.integer("watchlist_id");
  if (!db->remove_watchlist(id))
    throw HttpError(404, "Watchlist entry not found");
  core::add_log("Watchlist: removed entry #" + std::to_string(id), "info");
  Json reply = Json::object();
  reply["deleted"] = true;
  return reply;
}

Response alerts_list(Request &request) {
  const auto db = database();
  Json list = Json::array();
  if (!db)
    return list;
  std::int64_t limit = request.args.integer("limit");
  // Clamped to 1..500: 0 becomes 1 and 9000 becomes 500.
  limit = limit < 1 ? 1 : (limit > 500 ? 500 : limit);
  for (auto &alert : db->get_alerts(limit)) {
    // Enrichment has to come before the move, which leaves alert without its content.
    add_enrichment(*db, alert);
    list.push_back(std::move(alert));
  }
  return list;
}

Response alerts_count(Request &) {
  const auto db = database();
  Json reply = Json::object();
  reply["count"] = db ? db->get_alert_count(true) : 0;
  return reply;
}

Response alerts_mark_read(Request &) {
  const auto db = database();
  Json reply = Json::object();
  reply["marked"] = db ? db->mark_alerts_read() : 0;
  return reply;
}

} // namespace tolvane::server::routes
