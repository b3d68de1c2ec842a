/*
 * Builds the JSON array that describes the five tools to a client, each with a name, a description
 * and an input schema. Small helpers make the properties, wrap them in an object schema and mark
 * at most one as required. The result is description only: nothing here checks arguments or fills
 * in defaults.
 */
#include "server/mcp/tool_catalogue.hpp"

namespace tolvane::server::mcp {

namespace {

Json property(const char *type, const char *description) {
  return Json{{"type", type}, {"description", description}};
}

// The region names stand only in the description, with no enum, so a schema check accepts any
// string.
Json region_hint() {
  Json hint =
      property("string", "Region hint: euplus, na, korea, china, japan, univ");
  hint["default"] = "univ";
  return hint;
}

Json tool(const char *name, const char *description, Json input_schema) {
  return Json{{"name", name},
              {"description", description},
              {"inputSchema", std::move(input_schema)}};
}

// Without a "required" key every property is optional. A tool with no parameters passes
// Json::object(), which gives an empty object where a default-constructed Json would give null.
Json object_schema(Json properties) {
  return Json{{"type", "object"}, {"properties", std::move(properties)}};
}

// Takes a single name: "image_url" yields "required": ["image_url"], and region beside it stays
// optional. The name must match a key in properties.
Json object_schema(Json properties, const char *required) {
  Json schema = object_schema(std::move(properties));
  schema["required"] = Json::array({required});
  return schema;
}

} // namespace

Json tool_catalogue() {
  // The 20 in this text and the default below are separate values and must be changed together.
  Json limit = property("integer", "Maximum number of results (default 20)");
  limit["default"] = 20;
  return Json::array({
      tool("detect_plate",
           "Detect license plates in an image. Provide the image as a "
           "base64-encoded string. Returns plate text, "
           "confidence, and bounding box for each detection.",
           object_schema(
               Json{{"image_base64",
                     property("string",
                              "Base64-encoded image data (JPEG or PNG)")},
                    {"region", region_hint()}},
               "image_base64")),
      tool("detect_plate_url",
           "Detect license plates from an image URL. The server will download "
           "the image and run detection.",
           object_schema(
               Json{{"image_url",
                     property("string", "URL of the image to process")},
                    {"region", region_hint()}},
               "image_url")),
      tool("list_regions",
           "List all supported regions and country aliases for ANPR "
           "recognition.",
           object_schema(Json::object())),
      tool("server_status",
           "Get the current ANPR server status including model info, uptime, "
           "and health.",
           object_schema(Json::object())),
      tool("get_history", "Get recent ANPR detection history.",
           object_schema(Json{{"limit", std::move(limit)}})),
  });
}

} // namespace tolvane::server::mcp
