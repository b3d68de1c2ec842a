/*
 * Declares request parameters and checks incoming requests against them. The small factories build
 * Param descriptions, and validate_request finds each one in the path, query, form or JSON body,
 * converts it and stores it in request.args. Values that do not fit become fault entries, gathered
 * over the whole request and thrown together as one ValidationError. An oversized body or an
 * unreadable form is thrown at once as an HttpError, because no single parameter could be checked
 * after that.
 */
#include "server/http/params.hpp"

#include <cmath>

#include "common/errors.hpp"

namespace tolvane::server::http {

// In these factories the flag after the type says whether the parameter is required. The null that
// follows in the required ones is a placeholder, since validate_request reports a fault instead of
// using it.
Param path_param(std::string name, ParamType type) {
  return Param{ParamSource::path, std::move(name), type, true, nullptr, std::nullopt};
}
Param required_query(std::string name, ParamType type) {
  return Param{ParamSource::query, std::move(name), type, true, nullptr, std::nullopt};
}
// A null default reaches the route as "no value" through default_of, and makes the API description
// allow null.
Param query(std::string name, ParamType type, Json default_value) {
  return Param{ParamSource::query, std::move(name), type, false, std::move(default_value), std::nullopt};
}
Param required_form(std::string name, ParamType type) {
  return Param{ParamSource::form, std::move(name), type, true, nullptr, std::nullopt};
}
Param form(std::string name, ParamType type, Json default_value) {
  return Param{ParamSource::form, std::move(name), type, false, std::move(default_value), std::nullopt};
}
Param file_param(std::string name) {
  return Param{ParamSource::file, std::move(name), ParamType::file, true, nullptr, std::nullopt};
}
Param files_param(std::string name) {
  return Param{ParamSource::files, std::move(name), ParamType::file, true, nullptr, std::nullopt};
}
Param body_param(std::string name, BodyModel model) {
  return Param{ParamSource::body, std::move(name), ParamType::json, true, nullptr, std::move(model)};
}

// Nullopt means the text is neither a yes nor a no word, which callers must keep apart from false.
// Case is ignored but blanks are not stripped, so " true" is not recognised.
std::optional<bool> parse_bool_text(std::string_view text) {
  std::string lowered = ascii_lower(text);
  for (const char* yes : {"1", "true", "yes", "on", "t", "y"}) {
    if (lowered == yes) return true;
  }
  for (const char* no : {"0", "false", "no", "off", "f", "n"}) {
    if (lowered == no) return false;
  }
  return std::nullopt;
}

namespace {

// Form fields and uploads are reported under "body" as well, since they travel there.
const char* location_name(ParamSource source) {
  switch (source) {
    case ParamSource::path: return "path";
    case ParamSource::query: return "query";
    default: return "body";
  }
}

// The echoed input must stay writable as JSON: a NaN or infinity a client sent would otherwise turn
// the 422 reply into a server error. Such numbers are echoed as their text ("nan", "inf", "-inf").
Json writable(Json value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return py_float_repr(value.get<double>());
  if (value.is_structured()) {
    // Walks array items and object values alike, so a NaN deep inside a nested input is replaced
    // too.
    for (auto& item : value) item = writable(std::move(item));
  }
  return value;
}

// An input is echoed back only while it is small: a reply never carries megabytes a client sent.
constexpr std::size_t max_echo_bytes = std::size_t{64} << 10;

// Whether `value` written as JSON would take more than `budget` bytes; stops counting once it does.
bool larger_than(const Json& value, std::size_t& budget) {
  // The size is an estimate: strings count their bytes plus 2, and other scalars a flat 24. {"a":
  // 1} costs 2 for the braces, 1 + 4 for the key and 24 for the number, 31 in all. Escapes are not
  // counted.
  std::size_t size = 2;  // quotes or brackets
  if (value.is_string()) size += value.get_ref<const std::string&>().size();
  else if (!value.is_structured()) size = 24;
  if (size > budget) return true;
  // The budget is shared by reference through the recursion, so it limits the whole value and not
  // each level. The check before each subtraction keeps the unsigned number from wrapping round.
  budget -= size;
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      // The 4 stands for the key's two quotes, the colon and a comma.
      if (key.size() + 4 > budget) return true;
      budget -= key.size() + 4;
      if (larger_than(item, budget)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (budget < 1) return true;
      budget -= 1;
      if (larger_than(item, budget)) return true;
    }
  }
  return false;
}

// Measures first, so writable walks nothing larger than the limit. An input over 65536 estimated
// bytes is echoed as null.
Json echo(Json input) {
  std::size_t budget = max_echo_bytes;
  if (larger_than(input, budget)) return nullptr;
  return writable(std::move(input));
}

Json fault(const char* type, Json loc, const char* msg, Json input) {
  return Json{{"type", type}, {"loc", std::move(loc)}, {"msg", msg}, {"input", echo(std::move(input))}};
}

Json missing(Json loc) { return fault("missing", std::move(loc), "Field required", nullptr); }

// Null becomes the empty alternative, so a route can tell "not given" from a real value. Arrays
// and objects stay JSON.
ArgumentValue default_of(const Json& value) {
  if (value.is_null()) return std::monostate{};
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  return value;
}

// Converts one text value (path, query or form) to the declared type, or returns a fault.
std::optional<Json> convert_text(const std::string& text, ParamType type, const Json& loc, ArgumentValue& out) {
  // The return value is the problem, not the result: nullopt means success, and out is set just in
  // that case. The number readers report bad text by throwing, which is turned into a fault here.
  switch (type) {
    case ParamType::integer:
      try {
        // A whole number beyond 64 bits is still a whole number; the routes clamp what they take.
        out = py_int_of_text_clamped(text);
        return std::nullopt;
      } catch (const std::exception&) {
        return fault("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer", text);
      }
    case ParamType::number:
      try {
        out = py_float_of_text(text);
        return std::nullopt;
      } catch (const std::exception&) {
        return fault("float_parsing", loc, "Input should be a valid number, unable to parse string as a number", text);
      }
    case ParamType::boolean:
      if (auto parsed = parse_bool_text(text)) {
        out = *parsed;
        return std::nullopt;
      }
      return fault("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", text);
    default:
      // String, json and file types take the text unchanged.
      out = text;
      return std::nullopt;
  }
}

// A JSON value against a model field's type (strict for strings, lax for numbers as the framework is).
std::optional<Json> convert_json(const Json& value, const ModelField& field, const Json& loc, Json& out) {
  // For a field that is not nullable, null goes on to the type checks and fails there like any
  // wrong type.
  if (value.is_null() && field.nullable) {
    out = nullptr;
    return std::nullopt;
  }
  switch (field.type) {
    case ParamType::string:
      // Numbers are not turned into text: 5 for a string field is a fault.
      if (value.is_string()) {
        out = value;
        return std::nullopt;
      }
      return fault("string_type", loc, "Input should be a valid string", value);
    case ParamType::integer:
      if (value.is_number_integer()) {
        out = value;
        return std::nullopt;
      }
      if (value.is_number_float()) {
        double d = value.get<double>();
        // 3.0 is taken as 3, while 3.5 is a fault. The bound lies just below 2^63 (about
        // 9.223e18), because casting a larger double to a 64-bit integer is undefined. NaN,
        // infinity and larger numbers get the same fault.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
          out = static_cast<std::int64_t>(d);
          return std::nullopt;
        }
        return fault("int_from_float", loc, "Input should be a valid integer, got a number with a fractional part", value);
      }
      if (value.is_string()) {
        try {
          out = py_int_of_text(value.get<std::string>());
          return std::nullopt;
        } catch (const std::exception&) {
          return fault("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer", value);
        }
      }
      return fault("int_type", loc, "Input should be a valid integer", value);
    case ParamType::number:
      if (value.is_number()) {
        // Whole numbers are kept as they are, so a number field may hold an integer such as 2.
        out = value;
        return std::nullopt;
      }
      if (value.is_string()) {
        try {
          out = py_float_of_text(value.get<std::string>());
          return std::nullopt;
        } catch (const std::exception&) {
          return fault("float_parsing", loc, "Input should be a valid number, unable to parse string as a number", value);
        }
      }
      return fault("float_type", loc, "Input should be a valid number", value);
    case ParamType::boolean:
      if (value.is_boolean()) {
        out = value;
        return std::nullopt;
      }
      // 0 and 1 are the sole numbers accepted. 2 and 1.0 fall through to the bool_type fault.
      if (value.is_number_integer() && (value.get<std::int64_t>() == 0 || value.get<std::int64_t>() == 1)) {
        out = value.get<std::int64_t>() == 1;
        return std::nullopt;
      }
      if (value.is_string()) {
        if (auto parsed = parse_bool_text(value.get<std::string>())) {
          out = *parsed;
          return std::nullopt;
        }
        return fault("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", value);
      }
      return fault("bool_type", loc, "Input should be a valid boolean", value);
    default:
      out = value;
      return std::nullopt;
  }
}

bool is_json_content_type(const std::string& content_type) {
  std::string media = ascii_lower(content_type.substr(0, content_type.find(';')));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  while (!media.empty() && media.front() == ' ') media.erase(media.begin());
  if (media.rfind("application/", 0) != 0) return false;
  // "application/" is 12 characters long. "application/problem+json; charset=utf-8" leaves
  // "problem+json" and is accepted, while "text/json" was turned away above. Something must stand
  // before "+json", hence the length test.
  std::string subtype = media.substr(12);
  return subtype == "json" || (subtype.size() > 5 && subtype.compare(subtype.size() - 5, 5, "+json") == 0);
}

// Python's JSONDecodeError message and character position, as near as our reader tells them.
std::pair<std::string, std::size_t> decode_error_of(const std::string& message) {
  std::size_t position = 0;
  auto at = message.rfind("(char ");
  if (at != std::string::npos) position = std::strtoull(message.c_str() + at + 6, nullptr, 10);
  std::string text = message.substr(0, message.find(':'));
  if (text.empty()) text = "Expecting value";
  return {text, position};
}

}  // namespace

// Arguments that pass are stored even when others fail, so request.args is complete only if this
// returns normally.
void validate_request(Request& request, const std::vector<Param>& params) {
  Json faults = Json::array();
  bool needs_form = false;
  for (const auto& param : params) {
    if (param.source == ParamSource::form || param.source == ParamSource::file || param.source == ParamSource::files)
      needs_form = true;
    // Checked before any parsing, so an oversized body costs no further work. A max_bytes of 0
    // means no limit.
    if (param.source == ParamSource::body && param.model && param.model->max_bytes != 0 &&
        request.body.size() > param.model->max_bytes)
      throw HttpError(413, param.model->too_large_detail);
  }

  // The form is parsed once and shared by all parameters. With another media type the list stays
  // empty, and required fields are then reported as missing.
  std::vector<FormPart> form_parts;
  if (needs_form) {
    std::string content_type = request.content_type();
    std::string media = ascii_lower(content_type.substr(0, content_type.find(';')));
    try {
      if (media == "multipart/form-data") {
        auto boundary = multipart_boundary(content_type);
        if (!boundary) throw ValueError("Missing boundary in multipart.");
        form_parts = parse_multipart(request.body, *boundary);
      } else if (media == "application/x-www-form-urlencoded") {
        form_parts = parse_urlencoded(request.body);
      }
    } catch (const FormLimitError& error) {
      // Handled ahead of the general case so that the message naming the exceeded limit reaches
      // the client.
      throw HttpError(400, error.what());
    } catch (const Error&) {
      throw HttpError(400, "There was an error parsing the body");
    }
  }

  // Body errors come after path and query errors, as the framework lists them.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& param : params) {
      bool body_kind = param.source != ParamSource::path && param.source != ParamSource::query;
      // The first pass takes path and query parameters, the second the rest. If a form field is
      // declared before a query parameter and both are missing, the query fault is still listed
      // first.
      if (body_kind != (pass == 1)) continue;
      Json loc = Json::array({location_name(param.source), param.name});
      ArgumentValue value;

      if (param.source == ParamSource::path || param.source == ParamSource::query || param.source == ParamSource::form) {
        std::optional<std::string> text;
        if (param.source == ParamSource::path) {
          for (const auto& [key, val] : request.path_params) {
            if (key == param.name) text = val;
          }
        } else if (param.source == ParamSource::query) {
          text = request.query_param(param.name);
        } else {
          for (const auto& part : form_parts) {
            // The last part of that name decides: "a=1&a=2" gives "2". A file part under the name
            // of a text field clears the text, so the field counts as not sent.
            if (part.name == param.name) text = part.is_file() ? std::optional<std::string>() : part.value;
          }
        }
        if (!text) {
          if (param.required) {
            faults.push_back(missing(loc));
            continue;
          }
          request.args.set(param.name, default_of(param.default_value));
          continue;
        }
        if (auto problem = convert_text(*text, param.type, loc, value)) {
          faults.push_back(std::move(*problem));
          continue;
        }
        request.args.set(param.name, std::move(value));
        continue;
      }

      if (param.source == ParamSource::file || param.source == ParamSource::files) {
        std::vector<FormPart> matches;
        // Uploads can be large: the parts move into the arguments rather than being copied.
        for (auto& part : form_parts) {
          // A moved part has no dependable contents left, so one name must not be declared by two
          // parameters that read the form.
          if (part.name == param.name) matches.push_back(std::move(part));
        }
        if (matches.empty()) {
          if (param.required) {
            faults.push_back(missing(loc));
          } else {
            request.args.set(param.name, default_of(param.default_value));
          }
          continue;
        }
        bool bad = false;
        if (param.source == ParamSource::file) {
          // When several parts share the name, the last one is taken and the others are dropped.
          FormPart& last = matches.back();
          if (!last.is_file()) {
            Json problem = fault("value_error", loc, "Value error, Expected UploadFile, received: <class 'str'>", last.value);
            problem["ctx"] = Json{{"error", Json::object()}};
            faults.push_back(std::move(problem));
            continue;
          }
          request.args.set(param.name, std::move(last));
          continue;
        }
        for (std::size_t i = 0; i < matches.size(); ++i) {
          if (!matches[i].is_file()) {
            Json item_loc = loc;
            // The index says which entry was wrong, as in ["body", "files", 1] for the second part
            // sent under "files".
            item_loc.push_back(i);
            Json problem =
                fault("value_error", item_loc, "Value error, Expected UploadFile, received: <class 'str'>", matches[i].value);
            problem["ctx"] = Json{{"error", Json::object()}};
            faults.push_back(std::move(problem));
            bad = true;
          }
        }
        // One text part among the uploads rejects the whole list, after each such part has been
        // reported.
        if (!bad) request.args.set(param.name, std::move(matches));
        continue;
      }

      // JSON body validated against a model.
      const std::string content_type = request.content_type();
      std::optional<Json> body;
      bool body_is_bytes = false;
      if (!request.body.empty()) {
        // A body sent without a content type is read as JSON too.
        if (request.header("content-type").value_or("").empty() || is_json_content_type(content_type)) {
          try {
            body = json_loads_body(request.body);
          } catch (const std::exception& error) {
            // The location holds the character position instead of a parameter name, as no field
            // can be blamed for broken JSON.
            auto [message, position] = decode_error_of(error.what());
            Json problem = Json{{"type", "json_invalid"},
                                {"loc", Json::array({"body", position})},
                                {"msg", "JSON decode error"},
                                {"input", Json::object()},
                                {"ctx", Json{{"error", message}}}};
            faults.push_back(std::move(problem));
            continue;
          }
        } else {
          // Any other content type turns the body into a text value. A parameter without a model
          // receives that text; one with a model rejects it below.
          body = Json(valid_utf8(request.body));
          body_is_bytes = true;
        }
      }
      // A body of just null is treated like an empty one.
      if (!body || body->is_null()) {
        if (param.required) {
          faults.push_back(missing(Json::array({"body"})));
        } else {
          request.args.set(param.name, default_of(param.default_value));
        }
        continue;
      }
      if (!param.model) {
        request.args.set(param.name, *body);
        continue;
      }
      if (!body->is_object() || body_is_bytes) {
        faults.push_back(fault("model_attributes_type", Json::array({"body"}),
                               "Input should be a valid dictionary or object to extract fields from", *body));
        continue;
      }
      Json model_value = Json::object();
      bool model_ok = true;
      // Only the declared fields are copied, so unknown keys in the body are dropped without a
      // fault.
      for (const auto& field : param.model->fields) {
        Json field_loc = Json::array({"body", field.name});
        auto it = body->find(field.name);
        if (it == body->end()) {
          if (field.required) {
            Json problem = missing(field_loc);
            // A missing field has no input of its own, so the surrounding body is shown instead,
            // within the echo limit.
            problem["input"] = echo(*body);
            faults.push_back(std::move(problem));
            model_ok = false;
          } else {
            // The default is stored as declared and does not pass through convert_json.
            model_value[field.name] = field.default_value;
          }
          continue;
        }
        Json converted;
        if (auto problem = convert_json(*it, field, field_loc, converted)) {
          faults.push_back(std::move(*problem));
          model_ok = false;
          continue;
        }
        model_value[field.name] = std::move(converted);
      }
      // The model is stored whole or not at all; its faults have been collected field by field.
      if (model_ok) request.args.set(param.name, std::move(model_value));
    }
  }
  // Thrown after both passes, so the client learns of all collected faults in one reply.
  if (!faults.empty()) throw ValidationError(std::move(faults));
}

}  // namespace tolvane::server::http
