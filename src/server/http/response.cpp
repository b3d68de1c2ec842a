/*
 * Builds replies of each kind, edits their headers, and formats cookies and server-sent-event
 * frames. The JSON, text and HTML builders meet in with_body, which decides whether the status may
 * carry a body and adds the headers the caller did not supply. error_response wraps its detail in
 * an object and goes through json_response. Streamed replies skip that path and carry a producer
 * instead of a body.
 */
#include "server/http/response.hpp"

#include "server/http/request.hpp"

namespace tolvane::server::http {

Response::Response(const Json& value) : Response(json_response(value)) {}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Overwrites the first match and erases later ones: A:1, B:2, a:3 with A set to 9 becomes A:9,
// B:2. The value is copied in the loop and moved only when nothing matched.
void Response::set_header(std::string_view name, std::string value) {
  bool placed = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (iequals(it->first, name)) {
      if (!placed) {
        it->second = value;
        placed = true;
        ++it;
      } else {
        // erase() invalidates the iterator and returns the next one, so this branch must not
        // advance it again.
        it = headers.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) headers.emplace_back(std::string(name), std::move(value));
}

namespace {
Response with_body(int status, std::string body, std::string content_type, Headers extra) {
  Response response;
  response.status = status;
  // The caller's headers go in first so that the checks below see them and leave their values and
  // positions alone.
  response.headers = std::move(extra);
  // A reply without a body (204, 304, 1xx) carries no length and no type.
  if (status < 200 || status == 204 || status == 304) return response;
  response.body = std::move(body);
  // An empty placeholder that reserves the header's position; the server fills in the length.
  if (!response.header("content-length")) response.headers.emplace_back("content-length", "");
  if (!response.header("content-type")) response.headers.emplace_back("content-type", std::move(content_type));
  return response;
}
}  // namespace

Response json_response(const Json& value, int status, Headers extra) {
  return with_body(status, json_compact(value), "application/json", std::move(extra));
}

Response text_response(std::string text, int status, std::string content_type) {
  return with_body(status, std::move(text), std::move(content_type), {});
}

Response html_response(std::string html, int status) {
  return with_body(status, std::move(html), "text/html; charset=utf-8", {});
}

Response error_response(int status, const Json& detail, Headers extra) {
  return json_response(Json{{"detail", detail}}, status, std::move(extra));
}

Response redirect_response(std::string location, int status) {
  Response response;
  response.status = status;
  response.headers = {{"content-length", "0"}, {"location", std::move(location)}};
  return response;
}

Response empty_response(int status, Headers extra) {
  Response response;
  response.status = status;
  response.headers = std::move(extra);
  // Statuses that may have a body state a zero length, so the client does not wait for one; 1xx,
  // 204 and 304 get no length added.
  if (status >= 200 && status != 204 && status != 304 && !response.header("content-length"))
    response.headers.emplace_back("content-length", "0");
  return response;
}

Response stream_response(StreamProducer producer, std::string content_type, Headers extra) {
  Response response;
  response.headers = std::move(extra);
  // Here the content_type argument replaces one in extra, whereas in with_body the one in extra
  // wins. No length is added, since the size is unknown until the producer finishes.
  response.set_header("content-type", std::move(content_type));
  // Copies of the response share this one producer object through the pointer.
  response.stream = std::make_shared<StreamProducer>(std::move(producer));
  return response;
}

void set_cookie(Response& response, const std::string& name, const std::string& value, const CookieOptions& options) {
  std::string cookie = name + "=" + value;
  if (options.http_only) cookie += "; HttpOnly";
  // Tests presence, not value, so a max_age of 0 is still written as Max-Age=0, which makes a
  // browser drop the cookie.
  if (options.max_age) cookie += "; Max-Age=" + std::to_string(*options.max_age);
  if (!options.path.empty()) cookie += "; Path=" + options.path;
  if (!options.same_site.empty()) cookie += "; SameSite=" + options.same_site;
  if (options.secure) cookie += "; Secure";
  response.add_header("set-cookie", std::move(cookie));
}

std::string sse_frame(std::string_view data, std::string_view event, std::string_view newline) {
  std::string frame;
  if (!event.empty()) {
    frame += "event: ";
    frame += event;
    frame += newline;
  }
  std::size_t start = 0;
  // Each line of data needs its own "data: " prefix: "a\nb" gives "data: a" and "data: b". Empty
  // data still yields one "data: " line, and a trailing newline adds an empty one.
  for (;;) {
    std::size_t end = data.find('\n', start);
    frame += "data: ";
    frame += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    frame += newline;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The blank line ends the event; without it the client would go on collecting lines and not
  // dispatch it.
  frame += newline;
  return frame;
}

}  // namespace tolvane::server::http
