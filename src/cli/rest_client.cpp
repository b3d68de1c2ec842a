/*
 * Carries one call to a running server and turns the outcome into a JSON value or a typed
 * exception. server_api has encode_request_body build the body, asks token_allowed_for whether the
 * token header may be added, performs the request, then sorts the result into timeout, transport
 * failure, error status or parsed reply. An error status takes its text from error_detail. Nothing
 * is kept between calls, so their order does not matter.
 */
#include "cli/rest_client.hpp"

#include <arpa/inet.h>

#include <random>

#include "common/http_client.hpp"
#include "common/unicode_case.hpp"
#include "manager/probes.hpp"
#include "server/config/server_config.hpp"

namespace tolvane::cli {

namespace {

// A header parameter cannot carry a quote or a line break; browsers write them percent-encoded.
std::string quoted_parameter(const std::string& text) {
  // A percent sign in the text passes through as it is; `a"b` becomes `a%22b`.
  std::string result;
  for (char c : text) {
    if (c == '"')
      result += "%22";
    else if (c == '\r')
      result += "%0D";
    else if (c == '\n')
      result += "%0A";
    else
      result += c;
  }
  return result;
}

// 32 random hex digits make a clash with a line inside an uploaded file practically impossible,
// which matters because encode_request_body does not search the content for the boundary.
std::string random_boundary() {
  static const char digits[] = "0123456789abcdef";
  std::random_device source;
  std::string boundary = "----Boundary";
  for (int index = 0; index < 32; ++index) boundary += digits[source() % 16];
  return boundary;
}

// A string goes into the form bare, without the quotes its JSON form would have.
std::string text_form(const Json& value) { return value.is_string() ? value.get<std::string>() : py_str(value); }

// The host of an http:// URL, brackets removed.
std::string url_host(const std::string& url) {
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (!rest.empty() && rest.front() == '[') return rest.substr(1, rest.find(']') - 1);
  // Without a port rfind gives npos, and substr then keeps the whole text.
  return rest.substr(0, rest.rfind(':'));
}

bool is_loopback(const std::string& host) {
  if (ascii_lower(host) == "localhost") return true;  // host names are case-insensitive
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

// The base class is initialised first and copies the reason, so moving the string into reason_
// afterwards is in order.
RequestFailure::RequestFailure(std::string reason, int status, std::string detail)
    : ConnectionError(reason), reason_(std::move(reason)), status_(status), detail_(std::move(detail)) {}

std::string server_base_url(const ArgRecord& args) {
  std::string host = "127.0.0.1";
  int port = 8000;
  if (args.contains("host") && args["host"].is_string() && !args["host"].get<std::string>().empty())
    host = args["host"].get<std::string>();
  // Port 0 counts as not given and leaves 8000 in place.
  if (args.contains("port") && args["port"].is_number_integer() && args["port"].get<long long>() != 0)
    port = args["port"].get<int>();
  return manager::base_url(host, port);
}

bool token_allowed_for(const std::string& url) {
  const std::string host = url_host(url);
  if (is_loopback(host)) return true;
  // Loopback has been settled without the configuration. If that cannot be loaded or lacks the
  // host, the answer for other hosts is no.
  try {
    const Json config = server_config::load_config();
    const std::string configured = config.at("server").at("host").get<std::string>();
    // An empty configured host must match nothing, or it would equal the empty host of a malformed
    // URL.
    return !configured.empty() && ascii_lower(configured) == ascii_lower(host);
  } catch (const std::exception&) {
    return false;
  }
}

// Runs while a RequestFailure is being put together, so a body that is not JSON gives "" instead
// of a parse error that would hide the server's status.
std::string error_detail(const std::string& body) {
  try {
    const Json reply = json_loads(body);
    if (reply.is_object() && reply.contains("detail") && !reply["detail"].is_null()) return py_str(reply["detail"]);
  } catch (const std::exception&) {
  }
  return "";
}

EncodedBody encode_request_body(const std::string& method, const Json& data, const std::vector<FilePart>& files,
                                const std::string& boundary) {
  EncodedBody encoded;
  encoded.method = method;
  const bool has_data = truthy(data);
  if (!files.empty()) {
    // Files force POST whatever method the caller named.
    encoded.method = "POST";
    encoded.content_type = "multipart/form-data; boundary=" + boundary;
    std::string& body = encoded.body;
    for (const auto& file : files) {
      body += "--" + boundary + "\r\n";
      body += "Content-Disposition: form-data; name=\"" + quoted_parameter(file.field) + "\"; filename=\"" +
              quoted_parameter(file.file_name) + "\"\r\n";
      body += "Content-Type: " + quoted_parameter(file.content_type) + "\r\n\r\n";
      // This line break belongs to the delimiter that follows, not to the file's content.
      body += file.content + "\r\n";
    }
    if (has_data && data.is_object())
      for (const auto& [name, value] : data.items()) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + quoted_parameter(name) + "\"\r\n\r\n";
        body += text_form(value) + "\r\n";
      }
    // The two trailing hyphens mark the end of the form.
    body += "--" + boundary + "--\r\n";
    return encoded;
  }
  // With other methods the data is not sent, and the empty content_type tells server_api to add no
  // Content-Type header.
  if (has_data && (method == "POST" || method == "PUT")) {
    encoded.content_type = "application/json";
    encoded.body = json_dumps(data);
  }
  return encoded;
}

Json server_api(const std::string& url, const std::string& method, const Json& data,
                const std::vector<FilePart>& files, double timeout_sec) {
  const EncodedBody encoded = encode_request_body(method, data, files, random_boundary());
  http::Request request;
  request.method = encoded.method;
  request.url = url;
  request.protocols = "http";
  request.connect_timeout_sec = timeout_sec;
  request.read_timeout_sec = timeout_sec;
  request.body = encoded.body;
  if (!encoded.content_type.empty()) request.headers.emplace_back("Content-Type", encoded.content_type);
  try {
    if (token_allowed_for(url)) {
      const std::string token = server_config::local_api_token();
      if (!token.empty()) request.headers.emplace_back("X-TL-ANPR-Token", token);
    }
  } catch (const std::exception&) {
    // Without a readable token the request goes without one; the server says whether it needs it.
  }
  http::Response response;
  try {
    response = http::perform(request);
  } catch (const http::TransportError& error) {
    if (error.kind() == http::FailureKind::Timeout) throw TimeoutError("timed out");
    throw RequestFailure(error.what());
  }
  // Checked before the body is parsed as a result, since an error reply need not be JSON.
  if (response.status >= 400) throw RequestFailure(response.reason, response.status, error_detail(response.body));
  return json_loads(response.body);
}

}  // namespace tolvane::cli
