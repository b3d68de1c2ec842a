/*
 * Decides whether an HTTP or WebSocket request may go on. check() tests the Host header (on a
 * loopback server), then Origin, then the token, and returns a refusal built by deny(), or nullopt
 * to let the request through. Header names are lower-cased and values turned into UTF-8 first, so
 * that later comparisons work on one form. The constructor brings the bind address and the allowed
 * origins into a like form and derives the session value that has_token() expects in the cookie.
 */
#include "server/http/access_guard.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <map>

#include "common/sha256.hpp"

namespace tolvane::server::http {
namespace {

const std::set<std::string, std::less<>> loopback_names = {"127.0.0.1", "localhost", "::1"};
// Exempt from the token check alone; the Host and Origin checks in check() still apply to them.
const std::set<std::string, std::less<>> public_paths = {"/api/health", "/login", "/api/login", "/favicon.ico", "/"};

std::string_view strip(std::string_view text) { return py_strip_chars(text, kPythonAsciiSpace); }

// Header bytes are Latin-1 text; as UTF-8 they compare like the decoded text does.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Byte 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Lower-cases ASCII and the Latin-1 capitals (U+00C0..U+00DE but U+00D7) of UTF-8 text, which covers
// every character a Latin-1 header can hold.
std::string lower_text(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if (c == 0xC3 && i + 1 < out.size()) {
      auto next = static_cast<unsigned char>(out[i + 1]);
      // U+00C0 is C3 80 and its small letter C3 A0, so adding 0x20 to the second byte is enough
      // and the lead byte stays.
      if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
      ++i;
    }
  }
  return out;
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

struct AccessGuard::HeaderMap {
  std::map<std::string, std::string> values;  // lower-cased name -> last value
  const std::string* find(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
  std::string get(const std::string& name) const {
    const std::string* value = find(name);
    return value ? *value : std::string();
  }
};

bool is_loopback_name(std::string_view host) { return loopback_names.count(host) != 0; }

bool is_loopback_host(std::string_view bind_host) {
  std::string host = lower_text(strip(bind_host));
  if (host == "localhost" || host == "::1") return true;
  std::array<unsigned char, 4> address{};
  // inet_pton takes only the strict dotted-quad form, so names never pass as addresses.
  if (inet_pton(AF_INET, host.c_str(), address.data()) == 1) return address[0] == 127;
  return false;
}

std::string host_only(std::string_view value) {
  std::string h = lower_text(strip(value));
  if (!h.empty() && h.front() == '[') {
    std::size_t close = h.find(']');
    if (close != std::string::npos) return h.substr(1, close - 1);
    return h;
  }
  // Just one colon means name and port, so localhost:8000 gives localhost; a bare ::1 has two and
  // is kept whole.
  if (std::count(h.begin(), h.end(), ':') == 1) return h.substr(0, h.find(':'));
  return h;
}

bool same(std::string_view presented, std::string_view secret) {
  // Compare over the whole secret whatever is presented, so the time tells nothing about where
  // the texts differ.
  std::string padded(secret.size(), '\0');
  std::copy_n(presented.data(), std::min(presented.size(), secret.size()), padded.data());
  bool equal_bytes = secret.empty() || CRYPTO_memcmp(padded.data(), secret.data(), secret.size()) == 0;
  // The length test is needed beside the byte test: abcd agrees with the secret abc in all three
  // compared bytes. An empty secret equals an empty text, which is why has_token() returns early
  // when no token is set.
  return equal_bytes && presented.size() == secret.size();
}

std::string session_value(std::string_view token) {
  std::string material(session_prefix);
  material += token;
  return sha256_hex(material);
}

std::string cookie_value(std::string_view header, std::string_view name) {
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view part = strip(header.substr(start, end - start));
    std::size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    // The first part with this name wins, and only its first equals sign divides it: sid=x=y gives
    // x=y. A name without one gives an empty value.
    if (key == name) return std::string(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    start = end + 1;
  }
  return {};
}

AccessGuard::AccessGuard(std::string_view bind_host, std::string token, const std::vector<std::string>& allowed_origins)
    : loopback_(is_loopback_host(bind_host)), token_(std::move(token)) {
  if (!token_.empty()) session_ = session_value(token_);
  // A server listening on another loopback address than 127.0.0.1 (127.0.0.2, ...) is reached at that
  // address: its own literal passes the Host check too (an address literal cannot be rebound by DNS).
  std::string own = lower_text(strip(bind_host));
  std::array<unsigned char, 4> address{};
  if (loopback_ && inet_pton(AF_INET, own.c_str(), address.data()) == 1) own_address_ = own;
  for (const auto& origin : allowed_origins) allowed_.insert(lower_text(strip_trailing_slashes(origin)));
}

Response AccessGuard::deny(const Request& request, int status, std::string_view message) {
  Response response;
  response.close_connection = request.websocket;
  if (request.websocket) {
    // The handshake is never accepted: the close before acceptance becomes a plain 403.
    response.status = 403;
    response.headers = {{"content-length", "0"}};
    return response;
  }
  response.status = status;
  response.body = json_dumps(Json{{"detail", std::string(message)}});
  response.headers = {{"content-type", "application/json"}, {"content-length", std::to_string(response.body.size())}};
  return response;
}

bool AccessGuard::has_token(const HeaderMap& headers, std::string_view method) const {
  if (token_.empty()) return false;
  std::string auth = headers.get("authorization");
  // Only the scheme word is compared without regard to case; the token itself must match exactly.
  // After a failed bearer token the header and cookie below are still tried.
  if (auth.size() >= 7 && lower_text(auth.substr(0, 7)) == "bearer " && same(strip(std::string_view(auth).substr(7)), token_))
    return true;
  if (same(headers.get("x-tl-anpr-token"), token_)) return true;
  std::string cookie = cookie_value(headers.get("cookie"), session_cookie_name);
  if (cookie.empty() || !same(cookie, session_)) return false;
  // Browsers may attach cookies to requests that other sites start, so a cookie alone is enough
  // only for these methods; others must also carry x-tl-anpr with the value 1, which a page on
  // another origin cannot add without a CORS preflight.
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return true;
  const std::string* csrf = headers.find("x-tl-anpr");
  return csrf && *csrf == "1";
}

std::optional<Response> AccessGuard::check(Request& request) const {
  HeaderMap headers;
  for (const auto& [name, value] : request.headers) headers.values[ascii_lower(name)] = latin1_to_utf8(value);
  const std::string host = headers.get("host");
  const std::string* origin = headers.find("origin");
  const std::string method = request.method.empty() ? "GET" : request.method;

  if (loopback_) {
    // A foreign name made to resolve to this machine still arrives in the Host header, so it is
    // refused here. The port plays no part.
    const std::string named = host_only(host);
    if (!is_loopback_name(named) && (own_address_.empty() || named != own_address_))
      return deny(request, 403, "Host not allowed");
  }

  if (origin) {
    std::string o = lower_text(strip_trailing_slashes(*origin));
    std::string own = lower_text(host);
    bool allowed = allowed_.count(o) != 0;
    // The port counts here: with Host localhost:8000, an Origin of localhost on port 3000 passes
    // only if listed.
    if (o != "http://" + own && o != "https://" + own && !allowed)
      return deny(request, 403, "Cross-origin request refused");
    // A browser sends a preflight without credentials, so it has to pass before the token check;
    // request.authed is not set on this path.
    if (method == "OPTIONS" && allowed && headers.find("access-control-request-method")) return std::nullopt;
  }

  bool authed = loopback_ || has_token(headers, method);
  request.authed = authed;
  // A public path goes on with request.authed false, so later code can still tell the two cases
  // apart.
  if (!authed && public_paths.count(request.path) == 0)
    return deny(request, 401, "API token required. Run on the server: tl-anpr server token");
  return std::nullopt;
}

}  // namespace tolvane::server::http
