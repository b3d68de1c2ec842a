/*
 * Carries out a tool call by name and answers with compact JSON. dispatch_tool checks the
 * arguments, reaches the server only through the hooks it is given, and passes results on to
 * format_detection or format_status where they need reshaping. Both detection tools end on the
 * same path, so an uploaded image and a downloaded one get the same kind of summary. Nothing is
 * caught on the way: a bad argument or a failing hook leaves as an exception, which
 * tool_error_text can put into words.
 */
#include "server/mcp/tool_dispatch.hpp"

#include <cmath>

#include "build_config.hpp"
#include "common/errors.hpp"
#include "server/http/http_error.hpp"
#include "server/routes/detection_envelope.hpp"
#include "server/routes/detection_routes.hpp"

namespace tolvane::server::mcp {

namespace {

// The returned reference points into the given object, so it is good only while that object lives.
// A value that is not an object also ends in KeyError, since find() then gives end().
const Json &required_key(const Json &arguments, const char *key) {
  auto it = arguments.find(key);
  if (it == arguments.end())
    throw KeyError(key);
  return *it;
}

// An absent region and an explicit null both mean no hint; an empty string is passed on as it is.
std::optional<std::string> region_hint(const Json &arguments) {
  auto it = arguments.find("region");
  if (it == arguments.end() || it->is_null())
    return std::nullopt;
  if (!it->is_string())
    throw TypeError(std::string("region must be a string, not '") +
                    py_type_name(*it) + "'");
  return it->get<std::string>();
}

// round(value, ndigits) on a JSON number: whole numbers stay whole, floats
// round half to even on their exact binary value.
Json round_number(const Json &value, int ndigits) {
  if (value.is_boolean())
    return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer())
    return value;
  if (value.is_number_float())
    return py_round(value.get<double>(), ndigits);
  throw TypeError(std::string("type ") + py_type_name(value) +
                  " doesn't define __round__ method");
}

// The seconds field of a processing result as milliseconds with one decimal; 0
// when absent.
Json milliseconds(const Json &result, const char *key) {
  // A float of 0.01234 seconds becomes 12.34 and then 12.3, while a whole 2 becomes 2000 and stays
  // an integer.
  auto it = result.find(key);
  if (it == result.end())
    return 0;
  const Json &seconds = *it;
  if (seconds.is_number_integer() || seconds.is_boolean())
    return seconds.get<std::int64_t>() * 1000;
  if (seconds.is_number_float())
    return py_round(seconds.get<double>() * 1000, 1);
  if (seconds.is_string() || seconds.is_array())
    return round_number(seconds,
                        1); // text and lists repeat, then fail to round
  throw TypeError(std::string("unsupported operand type(s) for *: '") +
                  py_type_name(seconds) + "' and 'int'");
}

// Renames the fields of one plate and rounds confidences to two decimals and box values to one.
// The four keys read here are required, so one incomplete plate fails the whole summary.
Json plate_entry(const Json &plate) {
  Json entry = Json::object();
  entry["plate_text"] = required_key(plate, "ocr");
  entry["confidence"] = round_number(required_key(plate, "ocr_conf"), 2);
  entry["detection_confidence"] =
      round_number(required_key(plate, "ltrb_conf"), 2);
  const Json &box = required_key(plate, "ltrb");
  if (!box.is_array())
    throw TypeError(std::string("'") + py_type_name(box) +
                    "' object is not iterable");
  Json rounded = Json::array();
  for (const auto &value : box)
    rounded.push_back(round_number(value, 1));
  entry["bbox"] = std::move(rounded);
  return entry;
}

// Brings a whole number into the range 1 to max_history_limit instead of refusing it: -5 gives 1
// and 5000 gives 1000. Text, booleans and fractions such as 2.5 are refused.
std::int64_t history_limit(const Json &arguments) {
  auto it = arguments.find("limit");
  if (it == arguments.end() || it->is_null())
    return default_history_limit;
  double wanted;
  // Compared as unsigned first, since a value above the signed 64-bit range would turn negative in
  // the conversion and end up as 1.
  if (it->is_number_unsigned()) {
    wanted =
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(max_history_limit)
            ? max_history_limit
            : it->get<std::int64_t>();
  } else if (it->is_number_integer()) {
    wanted = static_cast<double>(it->get<std::int64_t>());
  } else if (it->is_number_float() && std::isfinite(it->get<double>()) &&
             std::trunc(it->get<double>()) == it->get<double>()) {
    // A whole float such as 50.0 counts as an integer. Infinity equals its own trunc, so only the
    // isfinite test keeps it out.
    wanted = it->get<double>();
  } else {
    throw ValueError("limit must be an integer");
  }
  // The clamps must come before the cast, because casting a double such as 1e300 to a 64-bit
  // integer is undefined.
  if (wanted < 1)
    return 1;
  if (wanted > max_history_limit)
    return max_history_limit;
  return static_cast<std::int64_t>(wanted);
}

Json major_regions() {
  return Json{{"major_regions", Json::array({"euplus", "na", "korea", "china",
                                             "japan", "univ"})}};
}

} // namespace

Json format_detection(const Json &result) {
  Json plates = Json::array();
  if (auto it = result.find("results"); it != result.end()) {
    if (!it->is_array())
      throw TypeError(std::string("'") + py_type_name(*it) +
                      "' object is not iterable");
    for (const auto &plate : *it)
      plates.push_back(plate_entry(plate));
  }
  // Taken before the move below, which would leave nothing to count.
  const std::size_t count = plates.size();
  Json summary{{"plates", std::move(plates)}, {"count", count}};
  summary["processing_time_ms"] = milliseconds(result, "processing_sec");
  summary["detector_time_ms"] = milliseconds(result, "detector_sec");
  summary["ocr_time_ms"] = milliseconds(result, "ocr_sec");
  return summary;
}

Json format_status(const StatusFacts &facts) {
  // value() throws on anything but an object, hence the check first; an absent key shows as "?".
  auto configured = [&](const char *key) {
    return facts.models.is_object() ? facts.models.value(key, Json("?"))
                                    : Json("?");
  };
  Json status{
      {"status", facts.credentials_valid ? "online" : "degraded"},
      {"sdk_version", build::version},
      {"models_loaded", facts.models_loaded},
      {"uptime_seconds", py_round(facts.uptime_seconds, 2)},
      {"requests_served", facts.requests_served},
      {"errors", facts.errors},
      {"detector_version", configured("detector_version")},
      {"ocr_version", configured("ocr_version")},
      {"region", configured("region")},
  };
  if (facts.health)
    status["health"] = *facts.health;
  return status;
}

// The parameters are references held across suspensions, so the caller must keep all three alive
// until the awaited call ends. Errors surface at that await.
boost::asio::awaitable<Json> dispatch_tool(const ToolHooks &hooks,
                                           const std::string &name,
                                           const Json &arguments) {
  if (name == "detect_plate") {
    const Json &encoded = required_key(arguments, "image_base64");
    if (!encoded.is_string())
      throw TypeError(
          std::string(
              "argument should be a bytes-like object or ASCII string, not '") +
          py_type_name(encoded) + "'");
    // The same bound as an upload through the REST routes.
    if (encoded.get_ref<const std::string &>().size() > routes::max_base64_chars)
      throw ValueError(routes::too_large_detail());
    // The text length above is a first bound that spares the decoding of huge input; the limit on
    // the image itself can be tested only now.
    std::string image = routes::b64decode(encoded.get<std::string>());
    if (image.size() > routes::max_image_bytes)
      throw ValueError(routes::too_large_detail());
    auto processing =
        hooks.process_image(std::move(image), region_hint(arguments));
    Json result = co_await std::move(processing);
    co_return format_detection(result);
  }
  if (name == "detect_plate_url") {
    const Json &url = required_key(arguments, "image_url");
    if (!url.is_string())
      throw TypeError(std::string("image_url must be a string, not '") +
                      py_type_name(url) + "'");
    // Read before the download starts, so a region of the wrong type fails without any fetch.
    std::optional<std::string> region = region_hint(arguments);
    auto download = hooks.fetch_image(url.get<std::string>());
    std::string image = co_await std::move(download);
    auto processing = hooks.process_image(std::move(image), std::move(region));
    Json result = co_await std::move(processing);
    co_return format_detection(result);
  }
  if (name == "list_regions")
    co_return major_regions();
  if (name == "server_status")
    co_return format_status(hooks.status());
  if (name == "get_history") {
    std::int64_t limit = history_limit(arguments);
    std::optional<Json> rows = hooks.history(limit);
    co_return rows ? std::move(*rows) : Json::array();
  }
  throw ValueError("Unknown tool: " + name);
}

// An HTTP error is tested first because its text comes from status and detail, not from what(). A
// KeyError holds the bare key in what(), so the quotes are added here.
std::string tool_error_text(const std::exception &error) {
  if (const auto *http_error = dynamic_cast<const http::HttpError *>(&error)) {
    const Json &detail = http_error->detail();
    return std::to_string(http_error->status()) + ": " +
           (detail.is_string() ? detail.get<std::string>() : py_str(detail));
  }
  if (const auto *typed = dynamic_cast<const Error *>(&error);
      typed && typed->kind() == ErrorKind::KeyError)
    return py_repr(typed->what());
  return error.what();
}

} // namespace tolvane::server::mcp
