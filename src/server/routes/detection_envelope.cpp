/*
 * Builds the JSON envelope for detection replies and the schemas that describe it, and decodes
 * base64 image text. build_response and error_response fill the same top-level keys, so a client
 * can read both alike. The two field tables feed the schemas as well as the replies, which keeps
 * them in step. without_nulls then gives a shorter form of a finished envelope.
 */
#include "server/routes/detection_envelope.hpp"

#include <array>
#include <vector>

#include "common/errors.hpp"
#include "server/http/router.hpp"

namespace tolvane::server::routes {

namespace {

// Text fields and their "_conf" numbers must alternate: envelope_schemas takes even positions as
// text and odd ones as numbers.
constexpr std::array<const char *, 14> mmc_fields = {
    "mmc_make",         "mmc_make_conf",
    "mmc_model",        "mmc_model_conf",
    "mmc_color",        "mmc_color_conf",
    "mmc_type",         "mmc_type_conf",
    "mmc_plate",        "mmc_plate_conf",
    "mmc_plate_nation", "mmc_plate_nation_conf",
    "mmc_vehicle_side", "mmc_vehicle_side_conf"};
// The order is tied to summary_kinds in envelope_schemas, which gives each field its type by
// position.
constexpr std::array<const char *, 6> summary_fields = {
    "mmc_model_sec",   "mmc_request_sec", "mmc_daily_limit",
    "mmc_calls_today", "mmc_request_id",  "mmc_error"};

// Whole numbers come out as floats, and 1.23456 becomes 1.235. Booleans are refused, as
// is_number() does not count them.
Json round3(const Json &value) {
  if (!value.is_number())
    throw TypeError("Input should be a valid number");
  return py_round(value.get<double>(), 3);
}

Json optional_field(const Json &object, const char *key) {
  auto found = object.find(key);
  return found != object.end() ? *found : Json(nullptr);
}

// Gives the six-bit value of a base64 character, such as 26 for 'a' and 52 for '0', or -1 for a
// character outside the alphabet.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

} // namespace

Json envelope_schemas() {
  const Json text{{"type", "string"}}, number{{"type", "number"}}, integer{{"type", "integer"}};
  const Json box{{"items", integer}, {"type", "array"}};
  const Json plates{{"items", Json{{"$ref", "#/components/schemas/DetectionResult"}}}, {"type", "array"}};
  // "always" marks the fields that every reply fills; "maybe" marks those that the builders below
  // may set to null.
  const auto always = [](const char *name, const Json &type) { return http::SchemaField{name, type, true, nullptr}; };
  const auto maybe = [](const char *name, const Json &type) { return http::SchemaField{name, type, false, nullptr}; };
  std::vector<http::SchemaField> plate = {always("plate_text", text), always("confidence", number),
                                          always("bbox", box), always("detection_confidence", number)};
  for (std::size_t i = 0; i < mmc_fields.size(); ++i)
    plate.push_back(maybe(mmc_fields[i], i % 2 == 0 ? text : number));
  std::vector<http::SchemaField> envelope = {
      always("success", Json{{"type", "boolean"}}), maybe("detection_id", integer), always("timestamp", text),
      always("results", plates), always("processing_sec", number), always("detector_sec", number),
      always("ocr_sec", number)};
  const Json summary_kinds[] = {number, number, integer, integer, text, text};
  for (std::size_t i = 0; i < summary_fields.size(); ++i)
    envelope.push_back(maybe(summary_fields[i], summary_kinds[i]));
  envelope.push_back(maybe("error", text));
  return Json{{"DetectionResult", http::object_schema("DetectionResult", plate)},
              {"ANPRResponse", http::object_schema("ANPRResponse", envelope)}};
}

// Missing core keys throw through at(), while missing enrichment fields become null. Only the
// three timings are rounded; confidences and boxes pass through as they are. The timestamp is the
// moment the reply is built.
Json build_response(const Json &result) {
  Json plates = Json::array();
  for (const Json &plate : result.at("results")) {
    if (!plate.is_object())
      throw TypeError("a plate result must be a mapping");
    Json entry = Json::object();
    entry["plate_text"] = plate.at("ocr");
    entry["confidence"] = plate.at("ocr_conf");
    entry["bbox"] = plate.at("ltrb");
    entry["detection_confidence"] = plate.at("ltrb_conf");
    for (const char *field : mmc_fields)
      entry[field] = optional_field(plate, field);
    plates.push_back(std::move(entry));
  }
  Json envelope = Json::object();
  envelope["success"] = true;
  envelope["detection_id"] = optional_field(result, "detection_id");
  envelope["timestamp"] = iso_timestamp_local();
  envelope["results"] = std::move(plates);
  envelope["processing_sec"] = round3(result.at("processing_sec"));
  envelope["detector_sec"] = round3(result.at("detector_sec"));
  envelope["ocr_sec"] = round3(result.at("ocr_sec"));
  for (const char *field : summary_fields)
    envelope[field] = optional_field(result, field);
  envelope["error"] = nullptr;
  return envelope;
}

Json error_response(const std::string &error) {
  Json envelope = Json::object();
  envelope["success"] = false;
  envelope["detection_id"] = nullptr;
  envelope["timestamp"] = iso_timestamp_local();
  envelope["results"] = Json::array();
  envelope["processing_sec"] = 0;
  envelope["detector_sec"] = 0;
  envelope["ocr_sec"] = 0;
  for (const char *field : summary_fields)
    envelope[field] = nullptr;
  envelope["error"] = error;
  return envelope;
}

// Goes down into the plates under "results" but no further, so nulls nested in other values stay.
// A plate without enrichment shrinks to its text, box and two confidences.
Json without_nulls(const Json &envelope) {
  Json out = Json::object();
  for (const auto &[key, value] : envelope.items()) {
    if (value.is_null())
      continue;
    if (key == "results" && value.is_array()) {
      Json plates = Json::array();
      for (const Json &plate : value)
        plates.push_back(without_nulls(plate));
      out[key] = std::move(plates);
    } else {
      out[key] = value;
    }
  }
  return out;
}

// Four characters give three bytes: "TWFu" has the values 19, 22, 5 and 46 and becomes "Man". Line
// breaks and other ASCII characters outside the alphabet are skipped, and empty text gives an
// empty result.
std::string b64decode(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F)
      throw ValueError("string argument should contain only ASCII characters");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quad[4];
  int filled = 0;
  int pads = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding counts only where a group can end: after two or three
      // characters of it.
      if (filled >= 2) {
        // Once characters and padding make four, decoding ends and later text is ignored: "TWE="
        // gives "Ma" and "TQ==" gives "M".
        ++pads;
        if (filled + pads == 4) {
          out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
          if (filled == 3)
            out += static_cast<char>(((quad[1] & 0xF) << 4) | (quad[2] >> 2));
          return out;
        }
      }
      continue;
    }
    const int value = sextet(c);
    if (value < 0)
      continue;
    if (pads > 0)
      pads = 0; // a character after a lone "=" continues the group
    quad[filled++] = static_cast<unsigned>(value);
    if (filled == 4) {
      out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      out += static_cast<char>(((quad[1] & 0xF) << 4) | (quad[2] >> 2));
      out += static_cast<char>(((quad[2] & 0x3) << 6) | quad[3]);
      filled = 0;
    }
  }
  // A single leftover character holds six bits, too few for a byte. Only full groups have been
  // written by now, so "TWFuT" with three bytes out is reported as 3 / 3 * 4 + 1 = 5 characters.
  if (filled == 1) {
    const std::size_t symbols = (out.size() / 3) * 4 + 1;
    throw ValueError(
        "Invalid base64-encoded string: number of data characters (" +
        std::to_string(symbols) + ") cannot be 1 more than a multiple of 4");
  }
  // Two or three characters remain without enough padding, as in "TQ" or "TQ=".
  if (filled != 0)
    throw ValueError("Incorrect padding");
  return out;
}

} // namespace tolvane::server::routes
