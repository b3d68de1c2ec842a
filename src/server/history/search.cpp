/*
 * Answers the read-side questions about stored detections: filtered search, overall totals, counts
 * per hour and the most frequent plates. SQL does the selecting and aggregating where it can; what
 * depends on JSON held in text columns, such as the confidence test and the plate counts, is
 * finished in C++ on the fetched rows. Where stored JSON may have an unexpected shape, the helpers
 * copy Python's results and error texts. Timestamps are compared as text, so a computed cutoff
 * must have the same form as the stored ones.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <unordered_map>

#include "common/pyform.hpp"
#include "server/history/sqlite.hpp"
#include "server/history/store.hpp"

namespace tolvane::server_db {

using detail::Connection;
using detail::Params;

namespace {


// any(c >= minimum for c in confidences), failing as Python does on values it cannot compare.
bool has_confidence_at_least(const Json& confidences, double minimum) {
  auto compare = [&](const Json& value) {
    if (value.is_number() || value.is_boolean()) {
      double number = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
      return number >= minimum;
    }
    throw TypeError(std::string("'>=' not supported between instances of '") + py_type_name(value) +
                    "' and 'float'");
  };
  if (confidences.is_array()) {
    // Stops at the first match, so a bad value matters only if it is reached: with a minimum of
    // 0.9, [0.95, "x"] is true while ["x", 0.95] throws.
    for (const auto& value : confidences)
      if (compare(value)) return true;
    return false;
  }
  // Walking a Python string or dict yields strings, so the failure is the comparison error; this
  // call throws and the line below is left to numbers, booleans and null.
  if (confidences.is_string() || confidences.is_object()) compare(Json("text"));
  throw TypeError(std::string("'") + py_type_name(confidences) + "' object is not iterable");
}

// datetime.now() - timedelta(hours=hours) in the store's timestamp form. Python subtracts on the
// naive local fields, so a daylight-saving change inside the window shifts nothing.
std::string local_time_hours_ago(double hours) {
  if (!std::isfinite(hours)) throw ValueError("cannot convert float NaN to integer");
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(system_clock::now()).time_since_epoch().count();
  // Rounds down rather than toward zero, which keeps micros within 0 to 999999 for a clock before
  // the epoch as well: -1 microsecond becomes second -1 plus 999999.
  const std::time_t seconds = static_cast<std::time_t>(now / 1000000 - (now % 1000000 < 0 ? 1 : 0));
  const long long micros = now - static_cast<long long>(seconds) * 1000000;
  std::tm local{};
  localtime_r(&seconds, &local);
  // Reads the local clock fields as if they were UTC; gmtime_r below reverses exactly that, so no
  // zone rule touches the subtraction. At 12:00 local time, 24 hours back is 12:00 on the previous
  // day even if the clocks changed in between.
  const long double naive_micros = static_cast<long double>(timegm(&local)) * 1000000.0L + micros;
  const long double delta = std::nearbyint(static_cast<long double>(hours) * 3600.0L * 1000000.0L);
  const long double cutoff = naive_micros - delta;
  // A coarse bound, some 12,000 years either side of the epoch, that keeps the conversion to long
  // long in range; the year check below applies the exact limits.
  if (std::fabs(cutoff) > 4.0e17L) throw ValueError("date value out of range");
  auto cutoff_micros = static_cast<long long>(cutoff);
  long long cutoff_seconds = cutoff_micros / 1000000;
  long long fraction = cutoff_micros % 1000000;
  // Division truncates toward zero, so a cutoff before the epoch needs a borrow: -1500000 splits
  // into -1 and -500000, then becomes second -2 with fraction 500000.
  if (fraction < 0) {
    fraction += 1000000;
    cutoff_seconds -= 1;
  }
  const auto as_time = static_cast<std::time_t>(cutoff_seconds);
  std::tm fields{};
  gmtime_r(&as_time, &fields);
  if (fields.tm_year + 1900 < 1 || fields.tm_year + 1900 > 9999) throw ValueError("date value out of range");
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
                fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  std::string result = text;
  // A zero fraction is left out, as Python's isoformat does, because the text is compared with
  // stored timestamps character by character.
  if (fraction != 0) {
    std::snprintf(text, sizeof text, ".%06lld", fraction);
    result += text;
  }
  return result;
}

}  // namespace

// Each condition adds its "?" and its parameter together, so that both lists stay in the same
// order; limit and offset come last. Values travel only as bound parameters, and the SQL text is
// built from fixed pieces. Empty filters add nothing, and the rest are joined with AND.
std::vector<DetectionRecord> ANPRDatabase::search_plates(const SearchQuery& search) const {
  std::vector<std::string> conditions;
  Params params;
  if (!search.query.empty()) {
    conditions.push_back("plates LIKE ?");
    params.push_back("%" + search.query + "%");
  }
  if (search.date_from && !search.date_from->empty()) {
    conditions.push_back("timestamp >= ?");
    params.push_back(*search.date_from);
  }
  if (search.date_to && !search.date_to->empty()) {
    conditions.push_back("timestamp <= ?");
    params.push_back(*search.date_to);
  }
  const bool confidence_filter = search.min_confidence > 0;
  // SQL can only rule out rows without plates; the confidences themselves are tested after the
  // fetch. As LIMIT and OFFSET have been applied by then, a page may hold fewer records than the
  // limit although later pages still have matches.
  if (confidence_filter) conditions.push_back("num_plates > 0");
  if (!search.source.empty()) {
    conditions.push_back("source = ?");
    params.push_back(search.source);
  }
  // Pairs each search field with its key in the stored JSON; the names differ for nation and side.
  const std::pair<const std::string*, const char*> enrichment_filters[] = {
      {&search.mmc_make, "mmc_make"},           {&search.mmc_model, "mmc_model"},
      {&search.mmc_color, "mmc_color"},         {&search.mmc_type, "mmc_type"},
      {&search.mmc_nation, "mmc_plate_nation"}, {&search.mmc_side, "mmc_vehicle_side"},
  };
  for (const auto& [value, key] : enrichment_filters) {
    if (value->empty()) continue;
    conditions.push_back("mmc_data LIKE ?");
    // For the colour "red" the pattern is %"mmc_color"%red%, which matches the value anywhere
    // after the quoted key in the JSON text.
    params.push_back(std::string("%\"") + key + "\"%" + *value + "%");
  }
  std::string sql = "SELECT * FROM detections";
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  sql += " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
  params.push_back(search.limit);
  params.push_back(search.offset);

  std::vector<Json> rows;
  {
    Connection connection(db_path_, *write_lock_);
    rows = connection.query(sql, params);
  }
  std::vector<DetectionRecord> records;
  for (auto& row : rows) {
    DetectionRecord record = row_to_dict(std::move(row));
    if (confidence_filter) {
      auto confidences = record.find("confidences");
      // Drops records whose confidences are missing, null or empty, so the check below does not
      // throw "not iterable" for a null.
      if (confidences == record.end() || !truthy(*confidences)) continue;
      if (!has_confidence_at_least(*confidences, search.min_confidence)) continue;
    }
    records.push_back(std::move(record));
  }
  return records;
}

// A detection that succeeded but found no plates counts as failed, not as successful.
DetectionStatistics ANPRDatabase::get_statistics() const {
  Connection connection(db_path_, *write_lock_);
  auto rows = connection.query(
      "SELECT "
      "COUNT(*) as total, "
      "SUM(CASE WHEN success = 1 AND num_plates > 0 THEN 1 ELSE 0 END) as successful, "
      "SUM(CASE WHEN success = 0 OR num_plates = 0 THEN 1 ELSE 0 END) as failed, "
      "SUM(num_plates) as total_plates, "
      "AVG(processing_time) as avg_time "
      "FROM detections");
  const Json& row = rows.front();
  // SUM and AVG give NULL on an empty table; the figures are then reported as 0.
  auto or_zero = [](const Json& value) { return truthy(value) ? value : Json(0); };
  Json average = or_zero(row["avg_time"]);
  if (average.is_number_float()) average = py_round(average.get<double>(), 4);
  DetectionStatistics statistics = Json::object();
  statistics["total_detections"] = or_zero(row["total"]);
  statistics["successful_detections"] = or_zero(row["successful"]);
  statistics["failed_detections"] = or_zero(row["failed"]);
  statistics["total_plates_found"] = or_zero(row["total_plates"]);
  statistics["avg_processing_sec"] = average;
  return statistics;
}

// The cutoff is not rounded to the hour, so the oldest bucket can be partial: with a cutoff of
// 09:40, the 09:00 entry counts from 09:40 on. Hours without detections have no entry.
std::vector<HourlyCount> ANPRDatabase::get_hourly_stats(double hours) const {
  const std::string cutoff = local_time_hours_ago(hours);
  Connection connection(db_path_, *write_lock_);
  auto rows = connection.query(
      "SELECT strftime('%Y-%m-%dT%H:00:00', timestamp) as hour, "
      "COUNT(*) as count, "
      "SUM(num_plates) as plates "
      "FROM detections "
      "WHERE timestamp >= ? "
      "GROUP BY hour "
      "ORDER BY hour",
      {cutoff});
  std::vector<HourlyCount> counts;
  for (auto& row : rows) {
    HourlyCount count = Json::object();
    count["hour"] = row["hour"];
    count["count"] = row["count"];
    count["plates"] = row["plates"];
    counts.push_back(std::move(count));
  }
  return counts;
}

// Ranks plates within the newest 500 detections that found some, not over the whole history. A row
// whose text is not valid JSON is skipped.
std::vector<PlateCount> ANPRDatabase::get_top_plates(std::int64_t limit) const {
  std::vector<Json> rows;
  {
    Connection connection(db_path_, *write_lock_);
    rows = connection.query("SELECT plates FROM detections WHERE num_plates > 0 ORDER BY timestamp DESC LIMIT 500");
  }
  // Counts in first-seen order; texts are looked up by hash, other scalar plates (a list holding
  // numbers) by equality.
  std::vector<std::pair<Json, std::int64_t>> counts;
  std::unordered_map<std::string, std::size_t> text_index;
  auto count_plate = [&](const Json& plate) {
    if (plate.is_string()) {
      // The map stores a position in counts rather than a pointer, since the vector may reallocate
      // as it grows. For a new text that position is the current size, filled by the append on the
      // next line.
      auto [it, inserted] = text_index.emplace(plate.get<std::string>(), counts.size());
      if (inserted) counts.emplace_back(plate, 0);
      ++counts[it->second].second;
      return;
    }
    for (auto& entry : counts)
      if (!entry.first.is_string() && entry.first == plate) {
        ++entry.second;
        return;
      }
    counts.emplace_back(plate, 1);
  };
  for (const auto& row : rows) {
    const Json& raw = row["plates"];
    if (!raw.is_string()) continue;
    Json plates;
    try {
      plates = json_loads(raw.get_ref<const std::string&>());
    } catch (const std::exception&) {
      continue;
    }
    if (plates.is_array()) {
      for (const auto& plate : plates) {
        if (plate.is_array() || plate.is_object()) break;  // cannot be counted: the rest of the row is skipped
        count_plate(plate);
      }
    } else if (plates.is_object()) {
      // Walking a Python dict walks its keys, so the values are ignored.
      for (const auto& [key, value] : plates.items()) count_plate(Json(key));
    } else if (plates.is_string()) {
      // Walking a text walks its characters.
      const std::string& text = plates.get_ref<const std::string&>();
      // Each step takes a lead byte and the UTF-8 continuation bytes (10xxxxxx) after it, so a
      // two-byte letter is counted as one character.
      for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) ++length;
        count_plate(Json(text.substr(i, length)));
        i += length;
      }
    }
  }
  // Stability keeps ties in first-seen order, and as rows arrive newest first, the more recently
  // seen plate leads.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // A Python slice [:limit]: a negative limit drops that many from the end.
  const auto size = static_cast<std::int64_t>(counts.size());
  // With 5 plates, a limit of 10 gives 5 entries, -2 gives 3 and -7 gives none.
  const std::int64_t end = limit >= 0 ? std::min(limit, size) : std::max<std::int64_t>(0, size + limit);
  std::vector<PlateCount> top;
  for (std::int64_t i = 0; i < end; ++i) {
    PlateCount entry = Json::object();
    entry["plate"] = counts[static_cast<std::size_t>(i)].first;
    entry["count"] = counts[static_cast<std::size_t>(i)].second;
    top.push_back(std::move(entry));
  }
  return top;
}

}  // namespace tolvane::server_db
