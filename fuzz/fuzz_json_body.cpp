// libFuzzer target: JSON request bodies (reading, model validation, and the re-indenting writer).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/pyform.hpp"
#include "server/http/params.hpp"

using namespace tolvane;
using namespace tolvane::server::http;

// The same bytes go through two independent stages: first the reader and writer alone, then a full
// request. Input refused by the first still reaches the second.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    Json value = json_loads(input);
    JsonDumpOptions pretty;
    pretty.indent = 2;
    // Non-ASCII characters are written as they are, so the round trip tests them unescaped.
    pretty.ensure_ascii = false;
    std::string text = json_dumps(value, pretty);
    // What the re-indenting layer writes must read back as the same value.
    if (json_dumps(json_loads(text)) != json_dumps(value)) __builtin_trap();
  } catch (const Error&) {
  }

  // Built once and reused across inputs. The fields mix a required text with optional ones and
  // cover text, integer, number and boolean.
  static const std::vector<Param> params = {
      body_param("data", BodyModel{"Base64ImageRequest",
                                   {ModelField{"image", ParamType::string, true, nullptr, false},
                                    ModelField{"region", ParamType::string, false, nullptr, true},
                                    ModelField{"limit", ParamType::integer, false, 5, false},
                                    ModelField{"score", ParamType::number, false, 0.5, false},
                                    ModelField{"store", ParamType::boolean, false, true, false}}})};
  Request request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::string(input);
  try {
    validate_request(request, params);
    // Reached only when validation accepted the body.
    if (request.args.body("data").dump().empty()) __builtin_trap();
  } catch (const HttpError& error) {
    json_compact(error.detail());  // the 422 body must always be writable
  }
  return 0;
}
