/*
 * Pins how AccessGuard decides whether a request may pass, and the string helpers for hosts,
 * cookies and tokens. The guard is built from a bind host, a token and a list of origins. Its
 * check returns nothing when the request may go on, or a ready reply when it is refused. It also
 * writes its verdict into the request's authed field, which is_authed reads later, so check has to
 * run first.
 */
#include "server/http/access_guard.hpp"

#include <gtest/gtest.h>

namespace tolvane::server::http {
namespace {

TEST(AccessGuardHelpers, HostOnly) {
  // A port is cut off only where it is unambiguous. A bare "::1" or "a:b:c" has several colons and
  // stays whole, and an unclosed bracket is left untouched.
  const std::pair<const char*, const char*> cases[] = {
      {"localhost:8000", "localhost"}, {"[::1]:8000", "::1"}, {"[::1", "[::1"}, {"::1", "::1"},
      {" LOCALHOST ", "localhost"},    {"127.0.0.1", "127.0.0.1"}, {"", ""},    {"a:b:c", "a:b:c"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(host_only(value), expected) << value;
}

TEST(AccessGuardHelpers, LoopbackBindHosts) {
  // Only a full dotted quad starting with 127 counts, so "127.1" and names that merely begin with
  // "127." fail. The bracketed "[::1]" fails too, as this takes a bare host.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},  {"127.0.0.2", true},         {"127.255.1.9", true}, {" localhost ", true},
      {"LOCALHOST", true},  {"::1", true},               {"[::1]", false},      {"0.0.0.0", false},
      {"", false},          {"127.evil.example", false}, {"127.", false},       {"127.0.0.1.nip.io", false},
      {"128.0.0.1", false}, {"127.1", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(AccessGuardHelpers, CookieLookup) {
  EXPECT_EQ(cookie_value("a=1; tl_anpr_session=abc; b=2", "tl_anpr_session"), "abc");
  // Spaces around the equals sign make the lookup come back empty, the same result as a missing
  // cookie.
  EXPECT_EQ(cookie_value("tl_anpr_session = abc", "tl_anpr_session"), "");
  EXPECT_EQ(cookie_value("tl_anpr_session=first; tl_anpr_session=second", "tl_anpr_session"), "first");
  EXPECT_EQ(cookie_value("tl_anpr_session=\"quoted\"", "tl_anpr_session"), "\"quoted\"");
  // The value runs to the next semicolon, so later equals signs belong to it.
  EXPECT_EQ(cookie_value("tl_anpr_session=a=b", "tl_anpr_session"), "a=b");
  EXPECT_EQ(cookie_value("tl_anpr_session", "tl_anpr_session"), "");
  EXPECT_EQ(cookie_value("", "tl_anpr_session"), "");
}

TEST(AccessGuardHelpers, ConstantTimeEquality) {
  EXPECT_TRUE(same("secret", "secret"));
  EXPECT_FALSE(same("secre", "secret"));
  EXPECT_FALSE(same("secretx", "secret"));
  EXPECT_FALSE(same("Secret", "secret"));
  EXPECT_TRUE(same("", ""));
  EXPECT_FALSE(same("x", ""));
}

TEST(AccessGuardHelpers, SessionValueIsHexDigestOfPrefixAndToken) {
  // sha256("tolvane_anpr.session1:" + "test-token")
  EXPECT_EQ(session_value("test-token").size(), 64u);
  // Checks repeatability and that one changed letter alters the value, not the digest itself.
  EXPECT_EQ(session_value("test-token"), session_value("test-token"));
  EXPECT_NE(session_value("test-token"), session_value("test-tokem"));
}

Request make(std::string method, std::string path, Headers headers) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.headers = std::move(headers);
  return request;
}

TEST(AccessGuard, StoresTheVerdictExceptForPassedPreflights) {
  // The configured origin ends in a slash and is lower case, while the preflight below sends it in
  // capitals without the slash. The two must still match.
  AccessGuard wide("0.0.0.0", "tok", {"http://allowed.example/"});
  auto health = make("GET", "/api/health", {{"Host", "h"}});
  EXPECT_FALSE(wide.check(health).has_value());
  // The health path passes without a token, yet the verdict is stored as false: passing does not
  // mean authenticated.
  EXPECT_EQ(health.authed, std::optional<bool>(false));

  auto preflight = make("OPTIONS", "/api/stats", {{"Host", "h"}, {"Origin", "HTTP://ALLOWED.EXAMPLE"},
                                                  {"Access-Control-Request-Method", "GET"}});
  EXPECT_FALSE(wide.check(preflight).has_value());
  // A passed preflight leaves the field unset, and is_authed reads unset as false.
  EXPECT_FALSE(preflight.authed.has_value());
  EXPECT_FALSE(is_authed(preflight));

  auto refused = make("GET", "/api/stats", {{"Host", "h"}});
  auto reply = wide.check(refused);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->body.size(), 73u);
}

TEST(AccessGuard, LastOfRepeatedHeadersCounts) {
  AccessGuard loop("127.0.0.1", "tok", {});
  // The names differ only in case, so they are one header, and the later "localhost" wins over
  // "evil". On a loopback bind that is enough to be authenticated without a token.
  auto request = make("GET", "/x", {{"Host", "evil"}, {"host", "localhost"}});
  EXPECT_FALSE(loop.check(request).has_value());
  EXPECT_TRUE(is_authed(request));
}

TEST(AccessGuard, WebsocketRefusalHasNoBody) {
  AccessGuard wide("0.0.0.0", "tok", {});
  auto request = make("GET", "/ws", {{"Host", "h"}});
  // The flag turns the 401 with a body that a plain request gets into a bare 403 that closes the
  // connection.
  request.websocket = true;
  auto reply = wide.check(request);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 403);
  EXPECT_TRUE(reply->body.empty());
  EXPECT_TRUE(reply->close_connection);
}

}  // namespace
}  // namespace tolvane::server::http
