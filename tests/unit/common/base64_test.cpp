// Expected bytes and messages were produced by CPython 3.11's base64.b64decode.
#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"
#include "common/errors.hpp"

namespace tolvane {
namespace {

TEST(PyB64Decode, ReadsLikePython) {
  const struct {
    const char* text;
    // A std::string, not a C string, because one expected result contains a zero byte. In "QQ=A="
    // the lone pad is passed over and QQA decodes to two bytes, "A" and zero, so the length is
    // given explicitly.
    std::string bytes;
  } cases[] = {
      {"QUJD", "ABC"},
      {"QU JD\n", "ABC"},  // characters outside the alphabet are skipped
      {"!!!", ""},
      {"", ""},
      {"QQ==", "A"},
      {"QQ==junk", "A"},  // a complete pad group ends the input
      {"QUI=QUI=", "AB"},
      {"QUJD=", "ABC"},
      {"Q=Q==", "A"},
      {"QQ=A=", std::string("A\0", 2)},
      {"4pyTIMOgIGxhIG1vZGU=", "\xe2\x9c\x93 \xc3\xa0 la mode"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_b64decode(c.text), c.bytes) << c.text;
}

// The count of data characters decides the message: one more than a multiple of 4, such as 1 or 5,
// can never form whole bytes, while 2 without full padding is just "Incorrect padding".
TEST(PyB64Decode, RefusesWithPythonMessages) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"QQ=", "Incorrect padding"},
      {"QQ", "Incorrect padding"},
      {"Q", "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4"},
      {"QUJDR", "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
      {"QUJD\xc3\xa9", "string argument should contain only ASCII characters"},
  };
  for (const auto& c : cases) {
    try {
      py_b64decode(c.text);
      // Reached when nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.text << " decoded";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace tolvane
