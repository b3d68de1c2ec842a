/*
 * Runs one image job from encoded bytes to the JSON answer in a single pass. process_image takes
 * its own references to the models, the MMC client and the database, so a concurrent reload cannot
 * swap them halfway. The detection row is written first because its id links what follows: picture
 * paths, alerts and MMC data are attached to it. Quota figures and error text in the output feed
 * back into the server state, which decides whether later jobs use MMC. With `store` off the job
 * is still recognised and counted, but no row, picture or alert is made.
 */
#include "server/core/process_image.hpp"

#include <cstdio>

#include "common/image_io.hpp"
#include "common/pyform.hpp"
#include "sdk/detector.hpp"
#include "sdk/pipeline.hpp"
#include "server/core/detection_images.hpp"
#include "server/core/region_binding.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"
#include "server/history/store.hpp"
#include "server/http/http_error.hpp"

namespace tolvane::server::core {

namespace {

constexpr const char *quota_skip_reason =
    "MMC daily quota exhausted. Results returned without MMC. Quota resets "
    "daily.";
// The wording must stay free of "quota" and "limit": process_image searches the error text for
// those words and would mark the quota as used up.
constexpr const char *missing_client_reason =
    "MMC client not initialized. Results returned without MMC.";
// Keys copied from the pipeline output both into the stored MMC record and to the top level of the
// answer.
constexpr const char *meta_keys[] = {"mmc_model_sec",   "mmc_request_sec",
                                     "mmc_daily_limit", "mmc_calls_today",
                                     "mmc_request_id",  "mmc_error"};

// Returns a copy, so a temporary can be passed as the fallback without leaving a dangling
// reference.
Json value_or(const Json &object, const char *key, Json fallback) {
  auto found = object.find(key);
  return found != object.end() ? *found : fallback;
}

double seconds_of(const Json &object, const char *key) {
  const Json value = value_or(object, key, Json(0));
  return value.is_number() ? value.get<double>() : 0.0;
}

std::string lower(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Copies the quota figures of the output into the state and logs the warning
// lines; answers the tag of the per-image line.
std::string follow_quota(const Json &output) {
  if (!output.contains("mmc_calls_today") ||
      !output.contains("mmc_daily_limit"))
    return "";
  const Json &calls = output["mmc_calls_today"];
  const Json &limit = output["mmc_daily_limit"];
  ServerState &s = state();
  // Each figure is stored only when it is an integer; a null or a text leaves the last known value
  // in place.
  if (calls.is_number_integer())
    s.mmc_calls_today = calls.get<std::int64_t>();
  if (limit.is_number_integer())
    s.mmc_daily_limit = limit.get<std::int64_t>();
  if (calls.is_number() && limit.is_number()) {
    const double used = calls.get<double>();
    const double allowed = limit.get<double>();
    // With 96 calls of 100 the line reads "96/100 (96%) -- 4 remaining" and is critical; 92 calls
    // give a warning and 89 log nothing. Calls beyond the limit leave 0, not a negative number,
    // and a limit of 0 skips the block below, so nothing is divided by zero.
    const double left = allowed - used > 0 ? allowed - used : 0;
    if (allowed > 0) {
      const double percent = used / allowed * 100.0;
      const std::string figures =
          py_str(calls) + "/" + py_str(limit) + " (" + py_format_fixed(percent, 0) +
          "%) -- " +
          py_str(left == std::floor(left)
                     ? Json(static_cast<std::int64_t>(left))
                     : Json(left)) +
          " remaining";
      if (percent >= 95)
        add_log("MMC quota critical: " + figures, "warning");
      else if (percent >= 90)
        add_log("MMC quota warning: " + figures, "warning");
    }
  }
  return " [MMC: " + py_str(calls) + "/" + py_str(limit) + "]";
}

} // namespace

std::optional<std::string>
clean_source(const std::optional<std::string> &source) {
  if (!source)
    return std::nullopt;
  std::string out;
  bool pending_blank = false;
  std::size_t characters = 0;
  const std::string &text = *source;
  for (std::size_t pos = 0; pos < text.size() && characters < 64;) {
    const std::size_t start = pos;
    const char32_t code = next_code_point(text, pos);
    // A blank is only noted here and written once another character follows, so "  cam   1 "
    // becomes "cam 1". The written blank counts towards the 64. Characters are counted, not bytes,
    // so a multi-byte letter is never cut in half.
    if (code != kInvalidCodePoint && is_python_space(code)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      out += ' ';
      pending_blank = false;
      if (++characters == 64)
        break;
    }
    out.append(text, start, pos - start);
    ++characters;
  }
  if (out.empty())
    return std::nullopt;
  return out;
}

Json process_image(const ImageJob &job) {
  ServerState &s = state();
  // One snapshot per request: a reload that replaces the models meanwhile
  // cannot take them away.
  const Detector detector = s.detector.get();
  const Reader reader = s.ocr.get();
  if (!s.credentials_valid || !detector || !reader)
    throw http::HttpError(503, models_not_loaded_detail);

  RegionBoundReader bound_reader(reader,
                                 region_for_request(*reader, job.region));
  const cv::Mat bgr = decode_image_bgr(job.image_bytes);

  std::string skip_reason;
  Enrichment enrichment;
  if (job.use_mmc != 0) {
    if (s.mmc_quota_exhausted()) {
      skip_reason = quota_skip_reason;
    } else {
      // This reference lasts until the end of the call and shows release_locked in the model
      // loading that the client is still in use.
      enrichment = s.mmc.get();
      if (!enrichment)
        skip_reason = missing_client_reason;
    }
  }

  // The measured time covers recognition alone: decoding is already done and storing comes later.
  const double start = now_seconds();
  Json output = sdk::tolvane_anpr_from_cv2(detector.get(), &bound_reader, bgr,
                                           enrichment.get());
  const double processing = now_seconds() - start;
  if (!skip_reason.empty())
    output["mmc_error"] = skip_reason;

  const Json results = value_or(output, "results", Json::array());
  Json plates = Json::array();
  Json confidences = Json::array();
  Json boxes = Json::array();
  Json detection_confidences = Json::array();
  // The four arrays are filled in step, so one index means the same plate in each; the watchlist
  // lookup below relies on it. A result without ocr, ocr_conf or ltrb makes at() throw, while a
  // missing ltrb_conf becomes 0.
  for (const Json &plate : results) {
    plates.push_back(plate.at("ocr"));
    confidences.push_back(plate.at("ocr_conf"));
    boxes.push_back(plate.at("ltrb"));
    detection_confidences.push_back(value_or(plate, "ltrb_conf", Json(0)));
  }
  const double detector_sec = seconds_of(output, "ltrb_proc_sec");
  const double ocr_sec = seconds_of(output, "ocr_proc_sec");

  const std::shared_ptr<const server_db::ANPRDatabase> db = s.db.get();
  Json detection_id = nullptr;
  if (job.store && db) {
    server_db::NewDetection row;
    row.plates = plates;
    row.confidences = confidences;
    row.bboxes = boxes;
    row.processing_time = py_round(processing, 3);
    row.detector_time = py_round(detector_sec, 3);
    row.ocr_time = py_round(ocr_sec, 3);
    row.success = !results.empty();
    row.detection_confidences = detection_confidences;
    row.source = job.source;
    detection_id = db->add_detection(row);
  }
  // 0 stands for no stored row; the path and MMC updates below are skipped for it.
  const std::int64_t id =
      detection_id.is_number_integer() ? detection_id.get<std::int64_t>() : 0;

  ImagePaths image_paths = Json::object();
  if (job.store)
    image_paths = save_detection_images(bgr, boxes, id, s.results_dir.get());
  if (!image_paths.empty() && id != 0 && db) {
    db->update_image_paths(
        id, value_or(image_paths, "full", Json("")).get<std::string>(),
        value_or(image_paths, "thumbnail", Json("")).get<std::string>());
  }

  // Reached only after decoding, recognition and storing went through, so a job that threw before
  // this point is not counted.
  ++s.request_count;

  const std::string quota_tag = follow_quota(output);
  const Json mmc_error = value_or(output, "mmc_error", Json(""));
  const std::string error_text =
      mmc_error.is_string() ? mmc_error.get<std::string>() : py_str(mmc_error);
  if (!error_text.empty()) {
    const std::string lowered = lower(error_text);
    // The match is on words in the text, whatever their case: "Daily Limit reached" sets the flag,
    // and later jobs then run without the client while it stays set.
    if (lowered.find("quota") != std::string::npos ||
        lowered.find("limit") != std::string::npos) {
      s.set_mmc_quota_exhausted(true);
      add_log(
          "MMC quota exhausted: " + error_text +
              ". /api/anpr/mmc calls will return errors until quota resets.",
          "warning");
    }
  }

  if (job.store) {
    if (!plates.empty()) {
      std::string joined;
      for (const Json &plate : plates)
        joined += (joined.empty() ? "" : ", ") + py_str(plate);
      add_log(job.client_ip + " - Detected: " + joined + " (" +
                  py_format_fixed(processing, 2) + "s)" + quota_tag,
              "success");
    } else {
      add_log(job.client_ip + " - No plates (" + py_format_fixed(processing, 2) + "s)" +
                  quota_tag,
              "warning");
    }
  }

  Json hits = Json::array();
  if (job.store && !plates.empty() && db) {
    for (const Json &match : db->check_watchlist(plates)) {
      std::size_t index = 0;
      // The first plate with the same text supplies the confidence: for plates AB1, CD2, AB1 a
      // match on AB1 takes index 0.
      for (std::size_t i = 0; i < plates.size(); ++i) {
        if (plates[i] == match["detected_plate"]) {
          index = i;
          break;
        }
      }
      const Json confidence =
          index < confidences.size() ? confidences[index] : Json(0);
      // The alert is stored before it is published, so the live event can carry its alert_id.
      const std::int64_t alert_id = db->add_alert(
          match["detected_plate"].get<std::string>(),
          match["label"].get<std::string>(), Json(id), confidence);
      Json hit = Json::object();
      hit["alert_id"] = alert_id;
      hit["plate"] = match["detected_plate"];
      hit["watchlist_plate"] = match["watchlist_plate"];
      hit["label"] = match["label"];
      hit["confidence"] = confidence;
      hits.push_back(hit);
      add_log("WATCHLIST ALERT: '" + py_str(match["detected_plate"]) +
                  "' matches '" + py_str(match["watchlist_plate"]) + "' [" +
                  py_str(match["label"]) + "]",
              "warning");
      fire_watchlist_alert(hit, id);
    }
  }

  Json meta = Json::object();
  for (const char *key : meta_keys) {
    if (output.contains(key))
      meta[key] = output[key];
  }
  if (!meta.empty() && id != 0 && db) {
    // Each plate gets an object, even an empty one, so positions here match those in `results`.
    // Only keys that begin with "mmc_" are copied.
    Json per_plate = Json::array();
    for (const Json &plate : results) {
      Json fields = Json::object();
      for (const auto &[key, value] : plate.items()) {
        if (key.rfind("mmc_", 0) == 0)
          fields[key] = value;
      }
      per_plate.push_back(std::move(fields));
    }
    Json record = Json::object();
    record["meta"] = meta;
    record["per_plate"] = std::move(per_plate);
    db->update_mmc_data(id, record);
  }

  Json result = Json::object();
  result["detection_id"] = detection_id;
  result["results"] = results;
  result["processing_sec"] = py_round(processing, 3);
  result["detector_sec"] = py_round(detector_sec, 3);
  result["ocr_sec"] = py_round(ocr_sec, 3);
  result["watchlist_hits"] = std::move(hits);
  result["image_paths"] = std::move(image_paths);
  for (const auto &[key, value] : meta.items())
    result[key] = value;
  return result;
}

} // namespace tolvane::server::core
