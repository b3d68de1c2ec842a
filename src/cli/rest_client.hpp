#pragma once
// The tool's client of a running server's REST API: one request, one JSON reply. Multipart forms for
// files, JSON bodies for POST and PUT, the local API token where it belongs.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/arg_parser.hpp"
#include "common/errors.hpp"
#include "common/pyform.hpp"

namespace tolvane::cli {

// The request did not arrive, or the server answered with an error status; `reason()` is the system's
// text for the failure or the reply's reason phrase.
class RequestFailure : public ConnectionError {
 public:
  RequestFailure(std::string reason, int status = 0, std::string detail = "");
  const std::string& reason() const { return reason_; }
  int status() const { return status_; }           // the server's error status; 0 when nothing came back
  const std::string& detail() const { return detail_; }  // the error reply's "detail" text, if any

 private:
  std::string reason_;
  int status_;
  std::string detail_;
};

struct FilePart {
  std::string field;
  std::string file_name;
  std::string content;
  std::string content_type;
};

// "http://" + (--host or 127.0.0.1) + ":" + (--port or 8000); an IPv6 literal in brackets.
std::string server_base_url(const ArgRecord& args);

// One request. Throws RequestFailure, TimeoutError (a reply that stalls), or ValueError (a success
// reply that is not JSON).
Json server_api(const std::string& url, const std::string& method = "GET", const Json& data = nullptr,
                const std::vector<FilePart>& files = {}, double timeout_sec = 30.0);

// What a request is made of, for tests: the body and its content type for the given form.
struct EncodedBody {
  std::string content_type;  // empty: no body
  std::string body;
  std::string method;
};
EncodedBody encode_request_body(const std::string& method, const Json& data, const std::vector<FilePart>& files,
                                const std::string& boundary);
// The local token goes only to this machine or to the configured server host: a token sent in clear
// text to any other address would be handed to whoever listens there.
bool token_allowed_for(const std::string& url);

// The "detail" of a server's error reply as text; "" when the body holds none.
std::string error_detail(const std::string& body);

}  // namespace tolvane::cli
