/*
 * Builds the OpenAPI description of the application from its route table. Application::openapi
 * turns each listed route into an operation, sorting its declared parameters into path and query
 * entries, form fields or a JSON body model. The schema helpers above it render the types, titles
 * and defaults. Paths and named schemas gather in two separate objects while the routes are
 * walked, and operations point to the schemas by "$ref", so both must be complete before the final
 * document is put together.
 */
#include <cctype>
#include <map>

#include "server/http/application.hpp"

namespace tolvane::server::http {
namespace {

// str.title() of ASCII words: "anpr mmc file" -> "Anpr Mmc File".
std::string title_case(std::string text) {
  bool start = true;
  for (char& c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
      start = false;
    } else {
      // Every non-letter starts a new word, digits included: "mmc2file" becomes "Mmc2File".
      start = true;
    }
  }
  return text;
}

// Joins name, path and method into one identifier. Name "get_item", path "/items/{id}" and method
// GET give "get_item_items__id__get", since each slash and brace turns into an underscore.
std::string operation_id(const Route& route) {
  std::string id = route.info.name + route.path;
  for (char& c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  }
  return id + "_" + ascii_lower(route.method);
}

Json type_schema(ParamType type) {
  switch (type) {
    case ParamType::integer: return Json{{"type", "integer"}};
    case ParamType::number: return Json{{"type", "number"}};
    case ParamType::boolean: return Json{{"type", "boolean"}};
    case ParamType::file: return Json{{"type", "string"}, {"format", "binary"}};
    // An empty schema accepts any JSON value.
    case ParamType::json: return Json::object();
    default: return Json{{"type", "string"}};
  }
}

std::string schema_title(std::string name) {
  for (char& c : name) {
    if (c == '_') c = ' ';
  }
  return title_case(std::move(name));
}

// An optional value with a null default must allow null itself, so its type is wrapped in anyOf.
// An optional integer defaulting to 5 keeps its plain type and gets "default": 5, and a required
// value gets no default at all.
Json value_schema(Json type, bool required, const Json& default_value, const std::string& name) {
  Json schema;
  if (!required && default_value.is_null()) {
    schema = Json{{"anyOf", Json::array({std::move(type), Json{{"type", "null"}}})}};
  } else {
    schema = std::move(type);
  }
  schema["title"] = schema_title(name);
  if (!required) schema["default"] = default_value;
  return schema;
}

}  // namespace

Json object_schema(const std::string& title, const std::vector<SchemaField>& fields) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const SchemaField& field : fields) {
    properties[field.name] = value_schema(field.type, field.required, field.default_value, field.name);
    if (field.required) required.push_back(field.name);
  }
  Json schema = Json{{"properties", std::move(properties)}, {"type", "object"}};
  // The list is left out when no field is required.
  if (!required.empty()) schema["required"] = std::move(required);
  schema["title"] = title;
  return schema;
}

Json Application::openapi() const {
  Json paths = Json::object();
  Json schemas = Json::object();
  bool any_validation = false;

  for (const auto& route : router_.routes()) {
    // Skipped before anything is collected, so a hidden route or a mount leaves no schemas behind
    // either.
    if (!route.info.include_in_schema || route.is_mount) continue;
    const std::string method = ascii_lower(route.method);
    Json operation = Json::object();
    if (!route.info.tags.empty()) operation["tags"] = route.info.tags;
    operation["summary"] = schema_title(route.info.name);
    if (!route.info.description.empty()) operation["description"] = route.info.description;
    operation["operationId"] = operation_id(route);

    Json parameters = Json::array();
    std::vector<SchemaField> form_fields;
    // Points into the route's own parameter list, which outlives this pass of the loop.
    const BodyModel* body_model = nullptr;
    bool body_required = false;
    for (const auto& param : route.info.params) {
      if (param.source == ParamSource::path || param.source == ParamSource::query) {
        parameters.push_back(Json{{"name", param.name},
                                  {"in", param.source == ParamSource::path ? "path" : "query"},
                                  {"required", param.required},
                                  {"schema", value_schema(type_schema(param.type), param.required, param.default_value, param.name)}});
      } else if (param.source == ParamSource::body) {
        if (param.model) body_model = &*param.model;
        body_required = param.required;
      } else {
        // What is left here is form, file and files. A files parameter is described as an array of
        // binary strings, the other two as a single value.
        Json type = param.source == ParamSource::files
                        ? Json{{"type", "array"}, {"items", type_schema(ParamType::file)}}
                        : type_schema(param.source == ParamSource::file ? ParamType::file : param.type);
        form_fields.push_back(SchemaField{param.name, std::move(type), param.required, param.default_value});
      }
    }
    if (!parameters.empty()) operation["parameters"] = std::move(parameters);
    // Form fields take precedence: a body model declared on the same route would not be described.
    if (!form_fields.empty()) {
      std::string name = "Body_" + operation_id(route);
      Json body = object_schema(name, form_fields);
      // A form field left empty counts as left out. An API page fills its form in from the schema and
      // sends what it filled in: a null default as the text "null", a bare string field as "string".
      // Such a field offers the empty text as its example instead.
      for (auto& [field, schema] : body["properties"].items()) {
        // Required fields have no "default" key and pass unchanged, as does a default such as 5.
        // An optional integer with a null default keeps its anyOf, loses "default" and gains the
        // empty example.
        if (!schema.contains("default") || !schema["default"].is_null()) continue;
        schema.erase("default");
        schema["example"] = "";
      }
      // Schemas are keyed by name, so a later one replaces an earlier one of the same name. The
      // operation id inside this name keeps the forms of different routes apart.
      schemas[name] = std::move(body);
      operation["requestBody"] = Json{
          {"content", Json{{"multipart/form-data", Json{{"schema", Json{{"$ref", "#/components/schemas/" + name}}}}}}},
          {"required", true}};
    } else if (body_model) {
      std::vector<SchemaField> fields;
      for (const auto& field : body_model->fields) {
        // value_schema reads the default just for optional fields, so what is passed for a
        // required one does not show in the document.
        fields.push_back(SchemaField{field.name, type_schema(field.type), field.required,
                                     field.nullable || !field.required ? field.default_value : Json()});
      }
      schemas[body_model->name] = object_schema(body_model->name, fields);
      operation["requestBody"] = Json{
          {"content", Json{{"application/json", Json{{"schema", Json{{"$ref", "#/components/schemas/" + body_model->name}}}}}}},
          {"required", body_required}};
    }
    Json responses = Json::object();
    // Without a response model this stays empty, which describes any JSON reply.
    Json ok_schema = Json::object();
    if (route.info.response_model) {
      ok_schema = Json{{"$ref", "#/components/schemas/" + route.info.response_model->name}};
      // The model brings its schemas along by name, so that the reference above can be resolved
      // within this document.
      for (const auto& [name, schema] : route.info.response_model->schemas.items()) schemas[name] = schema;
    }
    Json ok_content = route.info.response_media_type == "text/html"
                          ? Json{{"text/html", Json{{"schema", Json{{"type", "string"}}}}}}
                          : Json{{"application/json", Json{{"schema", std::move(ok_schema)}}}};
    responses["200"] = Json{{"description", "Successful Response"}, {"content", ok_content}};
    // validate_request reports faults against declared parameters, so a route without any is not
    // given a 422 reply.
    if (!route.info.params.empty()) {
      any_validation = true;
      responses["422"] = Json{
          {"description", "Validation Error"},
          {"content", Json{{"application/json", Json{{"schema", Json{{"$ref", "#/components/schemas/HTTPValidationError"}}}}}}}};
    }
    operation["responses"] = std::move(responses);
    // Routes sharing a path become methods of one entry; the same path and method again would
    // replace the earlier operation.
    paths[route.path][method] = std::move(operation);
  }

  // Added once after the loop, and just when some operation refers to them.
  if (any_validation) {
    schemas["HTTPValidationError"] = Json{
        {"properties",
         Json{{"detail", Json{{"items", Json{{"$ref", "#/components/schemas/ValidationError"}}}, {"type", "array"}, {"title", "Detail"}}}}},
        {"type", "object"},
        {"title", "HTTPValidationError"}};
    schemas["ValidationError"] = Json{
        {"properties",
         Json{{"loc", Json{{"items", Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "integer"}}})}}},
                           {"type", "array"},
                           {"title", "Location"}}},
              {"msg", Json{{"type", "string"}, {"title", "Message"}}},
              {"type", Json{{"type", "string"}, {"title", "Error Type"}}}}},
        {"type", "object"},
        {"required", Json::array({"loc", "msg", "type"})},
        {"title", "ValidationError"}};
  }

  Json info = Json{{"title", settings_.title}};
  if (!settings_.description.empty()) info["description"] = settings_.description;
  info["version"] = settings_.version;
  Json document = Json{{"openapi", "3.1.0"}, {"info", std::move(info)}, {"paths", std::move(paths)}};
  if (!schemas.empty()) {
    // Component schemas are listed by name, as the framework sorts them.
    std::map<std::string, Json> sorted;
    // The map orders names by byte value, so upper-case letters come before lower-case ones. The
    // sorted copies are then moved, not copied again, into the result.
    for (auto& [key, value] : schemas.items()) sorted[key] = value;
    Json ordered = Json::object();
    for (auto& [key, value] : sorted) ordered[key] = std::move(value);
    document["components"] = Json{{"schemas", std::move(ordered)}};
  }
  return document;
}

}  // namespace tolvane::server::http
