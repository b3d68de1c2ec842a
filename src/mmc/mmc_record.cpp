#include "common/pyform.hpp"
#include "mmc/mmc_record.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "common/utf8.hpp"

namespace tolvane::mmc {
namespace {

std::string field_text(const Json& value) {
  std::string text = value.is_string() ? value.get<std::string>() : py_str(value);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return py_strip(text);
}

// float(value) as Python would take it; nullopt where Python raises. No confidence that is not a
// finite number reaches the record: stored, it would make every later JSON reply that carries the
// detection (the history list above all) fail to serialise.
std::optional<double> confidence_value(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) {
    const double number = value.get<double>();
    // an integer beyond a double's range fails the whole record (the plate gets the default one)
    if (!std::isfinite(number)) throw ValueError("confidence out of range: " + value.dump());
    return number;
  }
  if (value.is_string()) {
    try {
      const double number = py_float_of_text(value.get<std::string>());
      // "nan" and "inf" read as no number at all
      if (!std::isfinite(number)) return std::nullopt;
      return number;
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

Json to_mmc(const Json& answer) {
  static const Json empty = Json::object();
  const Json& source = answer.is_object() ? answer : empty;
  Json record = Json::object();
  for (const char* field : kFields) {
    const std::string name(field);
    const auto value = source.find(name);
    if (value == source.end()) {
      record["mmc_" + name] = name == "plate" ? "" : "unknown";
    } else {
      record["mmc_" + name] = field_text(*value);
    }
    const auto conf = source.find(name + "_conf");
    double number = 0.0;
    if (conf != source.end()) {
      number = confidence_value(*conf).value_or(0.0);
    }
    record["mmc_" + name + "_conf"] = py_round(number, 2);
  }
  return record;
}

Json default_mmc_record() { return to_mmc(Json::object()); }

Json extract_json(const std::optional<std::string>& answer) {
  if (!answer || answer->empty()) throw ValueError("empty");
  const std::string& text = *answer;
  const auto start = text.find('{');
  const auto end = text.rfind('}');
  if (start == std::string::npos || end == std::string::npos || end <= start) throw ValueError("no json");
  return json_loads(std::string_view(text).substr(start, end - start + 1));
}

}  // namespace tolvane::mmc
