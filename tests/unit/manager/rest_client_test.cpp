/*
 * Checks the pieces a command-line client uses to talk to the server: building the base URL,
 * encoding request bodies, deciding whether a token may go to a host, and reading error replies.
 * The functions are called directly with literal inputs, so no server is needed. The token test
 * sets environment variables that the code under test reads and removes them at the end. Line
 * splitting and the short uptime format used for server output are covered as well.
 */
#include "cli/rest_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "cli/server_commands.hpp"

namespace tolvane::cli {
namespace {

TEST(RestClient, BaseUrl) {
  const std::pair<Json, const char*> cases[] = {
      {Json{{"host", nullptr}, {"port", nullptr}}, "http://127.0.0.1:8000"},
      {Json{{"host", ""}, {"port", 0}}, "http://127.0.0.1:8000"},
      {Json{{"host", "localhost"}, {"port", 8001}}, "http://localhost:8001"},
      {Json{{"host", "::1"}, {"port", 8000}}, "http://[::1]:8000"},
      {Json::object(), "http://127.0.0.1:8000"},
  };
  for (const auto& [args, url] : cases) EXPECT_EQ(server_base_url(args), url) << args.dump();
}

TEST(RestClient, MultipartBodyWithFileNamesThatCannotBreakTheHeader) {
  const auto encoded =
      encode_request_body("GET", Json{{"region", "kr"}},
                          {FilePart{"image", "car\".jpg\r\nX-Evil: 1", "JPEGDATA", "image/jpeg"}}, "----BoundaryB");
  EXPECT_EQ(encoded.method, "POST");
  EXPECT_EQ(encoded.content_type, "multipart/form-data; boundary=----BoundaryB");
  // Each delimiter is "--" followed by the boundary, hence six dashes here, and the last one
  // carries a further "--". The file part precedes the plain fields.
  EXPECT_EQ(encoded.body,
            "------BoundaryB\r\n"
            "Content-Disposition: form-data; name=\"image\"; filename=\"car%22.jpg%0D%0AX-Evil: 1\"\r\n"
            "Content-Type: image/jpeg\r\n"
            "\r\n"
            "JPEGDATA\r\n"
            "------BoundaryB\r\n"
            "Content-Disposition: form-data; name=\"region\"\r\n"
            "\r\n"
            "kr\r\n"
            "------BoundaryB--\r\n");
}

TEST(RestClient, BodyForms) {
  struct Case {
    const char* method;
    Json data;
    const char* content_type;
    const char* body;
  };
  // JSON is sent for PUT and POST when there is data; null and an empty object count as none. The
  // method is compared case-sensitively, so "post" gets no body. Non-ASCII text is escaped and a
  // space follows each colon and comma.
  const Case cases[] = {
      {"PUT", Json{{"region", "k\u00f6r"}, {"n", 1}}, "application/json", "{\"region\": \"k\\u00f6r\", \"n\": 1}"},
      {"POST", Json{{"a", true}}, "application/json", "{\"a\": true}"},
      {"GET", Json{{"a", 1}}, "", ""},
      {"post", Json{{"a", 1}}, "", ""},
      {"POST", Json::object(), "", ""},
      {"PUT", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    const auto encoded = encode_request_body(c.method, c.data, {}, "unused");
    EXPECT_EQ(encoded.content_type, c.content_type) << c.method << c.data.dump();
    EXPECT_EQ(encoded.body, c.body) << c.method << c.data.dump();
    EXPECT_EQ(encoded.method, c.method);
  }
}

TEST(RestClient, TokenGoesOnlyToThisMachineOrTheConfiguredHost) {
  const std::string home = ::testing::TempDir() + "rest-client-home";
  ::setenv("TOLVANE_ANPR_HOME", home.c_str(), 1);
  ::setenv("ANPR_HOST", "192.168.1.10", 1);
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8000/api/health", true},  {"http://127.1.2.3:8000/x", true},
      {"http://localhost:8001/api/anpr", true},    {"http://[::1]:8000/api/region", true},
      {"http://192.168.1.10:8000/api/anpr", true}, {"http://192.168.1.11:8000/api/anpr", false},
      {"http://example.org:8000/api/anpr", false}, {"http://[2001:db8::1]:8000/api/anpr", false},
      {"http://LOCALHOST:8000/api/region", true},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(token_allowed_for(url), allowed) << url;
  // a configured host name matches in any letter case
  ::setenv("ANPR_HOST", "cam-server", 1);
  EXPECT_TRUE(token_allowed_for("http://Cam-Server:8000/api/region"));
  // The name must match in full; a prefix test would let cam-server2 receive the token.
  EXPECT_FALSE(token_allowed_for("http://cam-server2:8000/api/region"));
  ::unsetenv("ANPR_HOST");
  ::unsetenv("TOLVANE_ANPR_HOME");
}

TEST(RestClient, ErrorDetailOfAReply) {
  // A detail that is not a string is shown as its JSON text, so 7 becomes "7", but null gives
  // nothing. Arrays, HTML and an empty body also give an empty string instead of an error.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"detail": "Host not allowed"})", "Host not allowed"}, {R"({"detail": null})", ""},
      {R"({"detail": 7})", "7"}, {R"(["detail"])", ""}, {"<html>Bad Gateway</html>", ""}, {"", ""},
  };
  for (const auto& [body, detail] : cases) EXPECT_EQ(error_detail(body), detail) << body;
}

TEST(ServerLogs, PythonLineBoundaries) {
  // The literal is split after \x0b because a following f would be read as another hex digit. CR
  // LF counts as one break, and the final newline adds no empty line.
  EXPECT_EQ(python_splitlines("a\nb\r\nc\rd\u2028e\x0b" "f\n"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(python_splitlines(""), (std::vector<std::string>{}));
  EXPECT_EQ(python_splitlines("x\n\ny"), (std::vector<std::string>{"x", "", "y"}));
}

}  // namespace
}  // namespace tolvane::cli

namespace tolvane::cli {
namespace {

TEST(ServerReplies, UptimeAsStatusAndHealthShowIt) {
  // Minutes round half to even: 90 s is 1.5 and 150 s is 2.5, and both give 2m. The unit is chosen
  // before rounding, so 3599 s shows as 60m. From 3600 s on it is hours with one decimal, never
  // days: 90000 / 3600 = 25.0.
  const std::pair<double, const char*> cases[] = {{42.4, "42s"}, {59.6, "60s"}, {90, "2m"},      {150, "2m"},
                                                  {3599, "60m"}, {3600, "1.0h"}, {90000, "25.0h"},
                                                  {1e70, "2777777777777777896110785691645398225963636210047349202679754653696.0h"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(short_uptime(seconds), text) << seconds;
}

}  // namespace
}  // namespace tolvane::cli
