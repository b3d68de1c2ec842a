// libFuzzer target: multipart/form-data and urlencoded bodies as the routes' form parameters read them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "server/http/multipart.hpp"
#include "server/http/params.hpp"

using namespace tolvane::server::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    parse_multipart(input, "B0undary");
  } catch (const tolvane::Error&) {
  }
  parse_urlencoded(input);
  multipart_boundary(input);

  // The whole road of a form route: parse, then validate a file, a field and a file list.
  static const std::vector<Param> params = {file_param("image"), form("region"), files_param("images")};
  Request request;
  request.method = "POST";
  request.headers = {{"Content-Type", "multipart/form-data; boundary=B0undary"}};
  request.body = std::string(input);
  try {
    validate_request(request, params);
  } catch (const HttpError&) {
  }
  return 0;
}
