#pragma once
// The access guard: the first of the application's own layers. From the request head alone (the body
// is never read first) it checks, in this order, the Host header of a loopback-bound server (DNS
// rebinding), the Origin header, and the credential (bearer token, token header, or session cookie
// plus the X-TL-ANPR header for methods that change things). Refusals are answered here, byte for byte.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace tolvane::server::http {

inline constexpr const char* session_cookie_name = "tl_anpr_session";
inline constexpr std::string_view session_prefix = "tolvane_anpr.session1:";
static_assert(session_prefix.size() == 22);

// The three host names a loopback-bound server accepts in the Host header.
bool is_loopback_name(std::string_view host);
// The listening host is on the loopback interface: "localhost", "::1" or an IPv4 literal in 127/8.
// A host *name* that merely starts with "127." (for instance "127.evil.example") does not count.
bool is_loopback_host(std::string_view bind_host);
// Host part of a Host header value, lower-cased ("[::1]:8000" -> "::1", "localhost:8000" -> "localhost").
std::string host_only(std::string_view value);
// Constant-time equality; the duration depends only on the length of `secret`.
bool same(std::string_view presented, std::string_view secret);
// Lower-case hex SHA-256 of the session prefix followed by the token.
std::string session_value(std::string_view token);
// The value of cookie `name` in a Cookie header value; empty when there is none.
std::string cookie_value(std::string_view header, std::string_view name);
// The verdict the guard stored for the request; false when it stored none.
inline bool is_authed(const Request& request) { return request.authed.value_or(false); }

class AccessGuard {
 public:
  AccessGuard(std::string_view bind_host, std::string token, const std::vector<std::string>& allowed_origins);

  // nullopt: the request may go on (request.authed holds the verdict, unless it was a pre-flight);
  // otherwise the refusal to send.
  std::optional<Response> check(Request& request) const;

  // The refusal as the guard writes it: {"detail": message} with exactly the two headers
  // content-type and content-length; a websocket handshake is refused without a body.
  static Response deny(const Request& request, int status, std::string_view message);

 private:
  struct HeaderMap;
  bool has_token(const HeaderMap& headers, std::string_view method) const;

  bool loopback_;
  std::string own_address_;  // the IPv4 loopback literal the server listens on, when it is one
  std::string token_;
  std::string session_;
  std::set<std::string> allowed_;
};

}  // namespace tolvane::server::http
