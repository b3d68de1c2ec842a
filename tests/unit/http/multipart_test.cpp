/*
 * Pins the parsing of form bodies, both multipart and urlencoded, down to the decoding of percent
 * escapes and broken UTF-8. The boundary taken from the content type is what parse_multipart needs
 * to split a body into parts. Malformed multipart input throws ValueError, and too many urlencoded
 * fields throw FormLimitError.
 */
#include "server/http/multipart.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace tolvane::server::http {
namespace {

TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\""), "a b");
  EXPECT_EQ(multipart_boundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
}

TEST(Multipart, TellsFilesFromFields) {
  // The first part contains "--B-not" at the start of a line. Since neither a line break nor "--"
  // follows the "--B", it is content and stays in the value. Preamble and epilogue are dropped.
  std::string body =
      "preamble\r\n--B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a \\\"b\\\".jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n\xff\xd8\r\n--B-not\r\n--B\r\n"
      "content-disposition: form-data; name=region\r\n\r\nkorea\r\n--B\r\n"
      "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n\r\n--B--\r\nepilogue";
  auto parts = parse_multipart(body, "B");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "image");
  EXPECT_EQ(parts[0].filename, "a \"b\".jpg");
  EXPECT_EQ(parts[0].content_type, "image/jpeg");
  EXPECT_EQ(parts[0].value, "\xff\xd8\r\n--B-not");
  EXPECT_FALSE(parts[1].is_file());
  EXPECT_EQ(parts[1].value, "korea");
  // An empty filename still makes a file; the region part has no filename at all and is a field.
  EXPECT_TRUE(parts[2].is_file());
  EXPECT_EQ(parts[2].value, "");
}

TEST(Multipart, MalformedBodiesFail) {
  // Each body breaks one rule: nothing at all, no closing delimiter, no disposition, a disposition
  // other than form-data, no name, a header without a colon, and junk after the boundary.
  const char* bodies[] = {
      "",
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
      "--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--",
      "--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--B--",
      "--B\r\nContent-Disposition: form-data\r\n\r\nx\r\n--B--",
      "--B\r\nno colon here\r\n\r\nx\r\n--B--",
      "--Bjunk\r\n",
  };
  for (const char* body : bodies) EXPECT_THROW(parse_multipart(body, "B"), ValueError) << body;
}

TEST(Multipart, UrlencodedAndPercentDecoding) {
  // Five pieces between the ampersands give four fields: the empty one is skipped, "c" gets an
  // empty value, and the repeated "a" is kept.
  auto fields = parse_urlencoded("a=1&b=x+y%21&&c&a=2");
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[1].value, "x y!");
  EXPECT_EQ(fields[2].name, "c");
  EXPECT_EQ(fields[2].value, "");
  // With false as second argument a plus stays a plus, and the invalid escape "%zz" is passed
  // through as written.
  EXPECT_EQ(percent_decode("%E2%82%AC%zz+", false), "\xE2\x82\xAC%zz+");
  EXPECT_EQ(percent_decode("%ff", false), "\xEF\xBF\xBD");
  // Each of the two invalid bytes becomes its own replacement character. The literal is split
  // before "b" because the compiler would otherwise read it as another hex digit of the escape.
  EXPECT_EQ(valid_utf8("a\xC0\xAF" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(Multipart, UrlencodedFieldCap) {
  // Starts with one field and adds one fewer than the cap, so the body sits exactly at the limit.
  std::string body = "a";
  for (std::size_t i = 1; i < max_form_fields; ++i) body += "&a";
  EXPECT_EQ(parse_urlencoded(body).size(), max_form_fields);
  EXPECT_THROW(parse_urlencoded(body + "&a"), FormLimitError);
  EXPECT_EQ(parse_urlencoded(body + "&&&").size(), max_form_fields);  // empty pairs are no fields
}

}  // namespace
}  // namespace tolvane::server::http
