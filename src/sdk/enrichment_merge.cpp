/*
 * Adds vehicle details from an enrichment client to finished plate results. Pixel boxes become
 * fractions of the image, the client is called once, and its records are merged into the result
 * rows by position. Malformed data throws Python-style errors inside the helpers, and
 * enrich_results() turns ordinary failures into text under "mmc_error". The output is edited in
 * place, so rows merged before a failure keep their new values.
 */
#include "common/pyform.hpp"
#include "sdk/enrichment_merge.hpp"

#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "sdk/pipeline.hpp"

namespace tolvane::sdk {

namespace {

// Reply-level fields copied to the top level of the output, beside "results" rather than into its
// rows.
const char* const kEnvelopeKeys[] = {"mmc_model_sec", "mmc_request_sec", "mmc_daily_limit", "mmc_calls_today",
                                     "mmc_request_id"};


// Follows Python arithmetic: true counts as 1 and false as 0, while null or text throws TypeError.
// A bad coordinate therefore stops the list before the client is called.
double number_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (!value.is_number()) {
    throw TypeError(std::string("unsupported operand type(s) for *: '") + py_type_name(value) + "' and 'int'");
  }
  return value.get<double>();
}

// The service's plate confidence; null, text or any other non-number counts as 0, so one odd
// record never costs the whole merge.
double plate_confidence(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return value.is_number() ? value.get<double>() : 0.0;
}

}  // namespace

Json enrichment_plate_list(const Json& results, int width, int height) {
  Json plates = Json::array();
  for (const Json& row : results) {
    if (!row.is_object() || !row.contains("ltrb")) throw KeyError("'ltrb'");
    const Json& box = row["ltrb"];
    if (!box.is_array() || box.size() != 4) throw ValueError("ltrb must hold four numbers");
    // Checked per row, so an empty result list returns an empty array even for an image with no
    // size.
    if (width == 0 || height == 0) throw ForeignError("ZeroDivisionError", "float division by zero");
    Json relative = Json::array();
    for (std::size_t i = 0; i < 4; ++i) {
      // Even positions are horizontal and odd ones vertical. In a 1920 x 1080 image, [480, 270,
      // 960, 540] becomes [0.25, 0.25, 0.5, 0.5].
      const double extent = (i % 2 == 0) ? width : height;
      relative.push_back(py_round(number_of(box[i]) / extent, 4));
    }
    Json plate = Json::object();
    plate["ocr"] = row.contains("ocr") ? row["ocr"] : Json("");
    plate["ltrb"] = std::move(relative);
    plates.push_back(std::move(plate));
  }
  return plates;
}

void merge_enrichment_reply(const Json& reply, Json& output) {
  if (!reply.is_object()) {
    throw ForeignError("AttributeError", std::string("'") + py_type_name(reply) + "' object has no attribute 'get'");
  }
  Json records = Json::array();
  if (reply.contains("results") && !reply["results"].is_null()) {
    records = reply["results"];
    if (!records.is_array()) throw TypeError("enrichment reply \"results\" is not a list");
  }
  Json& results = output["results"];
  // Row i takes record i, so the client must keep the order of the list it was sent. Surplus rows
  // stay unchanged and surplus records are ignored.
  for (std::size_t i = 0; i < results.size() && i < records.size(); ++i) {
    Json& row = results[i];
    const Json& record = records[i];
    if (!record.is_object()) {
      throw ForeignError("AttributeError", std::string("'") + py_type_name(record) + "' object has no attribute 'items'");
    }
    // Record values replace row values under the same key, including "ocr"; the test below
    // therefore sees the merged text.
    for (const auto& [key, value] : record.items()) row[key] = value;
    const bool reader_text_empty = !row.contains("ocr") || !truthy(row["ocr"]);
    // The service's plate text only fills a gap and never replaces text already in the row. Its
    // confidence is scaled to a percentage with one decimal: 0.873 becomes 87.3, and a missing one
    // becomes 0.
    if (reader_text_empty && record.contains("mmc_plate") && truthy(record["mmc_plate"])) {
      row["ocr"] = record["mmc_plate"];
      row["ocr_conf"] = record.contains("mmc_plate_conf") ? Json(py_round(plate_confidence(record["mmc_plate_conf"]) * 100.0, 1))
                                                          : Json(0);
    }
  }
  // Absent keys leave the output as it was, while a key present with null is copied as null.
  for (const char* key : kEnvelopeKeys) {
    if (reply.contains(key)) output[key] = reply[key];
  }
  // The cloud client reports a service error that came with results in the reply itself; keep it,
  // or the output would claim a clean enrichment.
  if (!output.contains("mmc_error") && reply.contains("mmc_error") && truthy(reply["mmc_error"])) {
    output["mmc_error"] = reply["mmc_error"];
  }
}

// The kind prefix is dropped for runtime errors only. A zero-sized image, for example, gives
// "ZeroDivisionError: float division by zero". Transport failures are reduced to TimeoutError or
// ConnectionError, and anything else is labelled "Error".
std::string enrichment_error_text(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) {
    if (ours->kind() == ErrorKind::RuntimeError) return ours->what();
    std::string message = ours->what();
    return std::string(ours->kind_name()) + ": " + message;
  }
  if (const auto* foreign = dynamic_cast<const ForeignError*>(&error)) {
    if (foreign->kind_name() == "RuntimeError") return foreign->what();
    return foreign->kind_name() + ": " + foreign->what();
  }
  if (const auto* transport = dynamic_cast<const http::TransportError*>(&error)) {
    const char* kind = transport->kind() == http::FailureKind::Timeout ? "TimeoutError" : "ConnectionError";
    return std::string(kind) + ": " + transport->what();
  }
  return std::string("Error: ") + error.what();
}

void enrich_results(EnrichmentApi& client, const cv::Mat& image, Json& output) {
  try {
    const Json plates = enrichment_plate_list(output["results"], image.cols, image.rows);
    const Json reply = client.enrich(image, plates);
    merge_enrichment_reply(reply, output);
  } catch (const PassThroughError&) {
    // Caught ahead of the broader handlers so that it reaches the caller instead of becoming text.
    throw;
  } catch (const Error& error) {
    // An interrupt must still stop the run, so it is not recorded as an enrichment failure.
    if (error.kind() == ErrorKind::KeyboardInterrupt) throw;
    output["mmc_error"] = enrichment_error_text(error);
  } catch (const std::exception& error) {
    output["mmc_error"] = enrichment_error_text(error);
  }
}

}  // namespace tolvane::sdk
