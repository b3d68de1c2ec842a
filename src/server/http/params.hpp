#pragma once
// Declared route parameters and their validation. Faults of every parameter are gathered into one
// 422 reply before the handler runs, in the web framework's shape:
//   {"detail":[{"type":"missing","loc":["query","count"],"msg":"Field required","input":null}]}
#include <optional>
#include <string>
#include <vector>

#include "common/pyform.hpp"
#include "server/http/request.hpp"

namespace tolvane::server::http {

enum class ParamSource { path, query, form, file, files, body };
enum class ParamType { string, integer, number, boolean, file, json };

// A field of a JSON body model.
struct ModelField {
  std::string name{};
  ParamType type = ParamType::string;
  bool required = true;
  Json default_value{};  // used when absent and not required (null: None)
  bool nullable = false;
};

struct BodyModel {
  std::string name{};  // the schema's title in the API document
  std::vector<ModelField> fields{};
  // A body longer than this (0: no bound) is refused with 413 and `too_large_detail` before it is
  // parsed: a route that cannot take it need not have it parsed first.
  std::size_t max_bytes = 0;
  std::string too_large_detail = "Request body too large";
};

struct Param {
  ParamSource source = ParamSource::query;
  std::string name{};
  ParamType type = ParamType::string;
  bool required = true;
  Json default_value{};  // null: None
  std::optional<BodyModel> model{};  // for ParamSource::body
};

// Builders for route tables: required_* have no default; the others default to `default_value`
// (null: None).
Param path_param(std::string name, ParamType type = ParamType::string);
Param required_query(std::string name, ParamType type);
Param query(std::string name, ParamType type, Json default_value = nullptr);
Param required_form(std::string name, ParamType type = ParamType::string);
Param form(std::string name, ParamType type = ParamType::string, Json default_value = nullptr);
Param file_param(std::string name);
Param files_param(std::string name);
Param body_param(std::string name, BodyModel model);

// Booleans as the framework takes them: 1/0, true/false, yes/no, on/off, t/f, y/n, any case.
std::optional<bool> parse_bool_text(std::string_view text);

// Validates `params` against the request (path params already set) into request.args.
// Throws ValidationError (422) with all faults, or HttpError 400 "There was an error parsing the body"
// for an unreadable form.
void validate_request(Request& request, const std::vector<Param>& params);

}  // namespace tolvane::server::http
