// UTF-8 decoding, case mapping, digests and the temporary-file writer shared by every subsystem.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/errors.hpp"
#include "common/pending_file.hpp"
#include "common/pyform.hpp"
#include "common/sha256.hpp"
#include "common/unicode_case.hpp"
#include "common/utf8.hpp"

namespace tolvane {
namespace {

// Four functions must agree on each malformed input: the error text, the replacing decoder, the
// validity test and the check that throws. The well-formed inputs further down run only through
// the first two.
TEST(Utf8, DecodeErrorsReadAsPythonWritesThem) {
  // Expected texts as /usr/bin/python3 gives them for bytes.decode("utf-8") and errors="replace".
  struct Case {
    std::string bytes;
    const char* error;
    std::string replaced;
  };
  // The UTF-8 form of U+FFFD, which stands in for what could not be decoded.
  const std::string r = "\xef\xbf\xbd";
  // A cut-off sequence that was valid so far becomes one replacement, so \xe2\x82 gives a single
  // r. When the second byte is already impossible, only the lead byte is replaced and decoding
  // resumes right after it, so \xed\xa0\x80 gives three. Literals such as "\xe2" "A" are split
  // because a hex escape would otherwise swallow the A as another digit.
  const std::vector<Case> cases = {
      {"\xe2\x82", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data", r},
      {"\xe2\x82" "A", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte", r + "A"},
      {"\xe2" "A", "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte", r + "A"},
      {"ab\xff", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte", "ab" + r},
      {"\xf0\x9f\x98", "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data", r},
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte", r + r + r},
      {"\xe0\x80\x80", "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte", r + r + r},
      {"\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte", r + r},
      {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte",
       r + r + r + r},
      {"ok\xc3", "'utf-8' codec can't decode byte 0xc3 in position 2: unexpected end of data", "ok" + r},
  };
  for (const auto& c : cases) {
    // An input wrongly taken as valid shows up as "<valid>" in the failure message.
    EXPECT_EQ(utf8_error_text(c.bytes).value_or("<valid>"), c.error);
    EXPECT_EQ(utf8_decode_replace(c.bytes), c.replaced) << c.error;
    EXPECT_FALSE(is_valid_utf8(c.bytes));
    EXPECT_THROW(check_utf8(c.bytes), ValueError);
  }
  // The last entry is U+D7FF, the highest code point below the surrogates; \xed\xa0\x80 in the
  // table above is the first one past it.
  for (const std::string good : {"", "plain", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80", "\xed\x9f\xbf"}) {
    EXPECT_FALSE(utf8_error_text(good).has_value()) << good;
    EXPECT_EQ(utf8_decode_replace(good), good);
  }
  // The index is moved past the bytes consumed, here from 0 to 3.
  std::size_t at = 0;
  EXPECT_EQ(next_code_point("\xe2\x82\xac", at), U'\u20ac');
  EXPECT_EQ(at, 3u);
}

// Full mappings may change the length of a text and depend on position: sharp s becomes SS, and a
// capital sigma at the end of a word gets its final form.
TEST(UnicodeCase, FullMappingAsPythonsStrMethods) {
  // (text, str.upper(), str.lower()) from /usr/bin/python3.
  const std::vector<std::array<std::string, 3>> cases = {
      {"stra\xc3\x9f" "e", "STRASSE", "stra\xc3\x9f" "e"},
      {"\xef\xac\x81", "FI", "\xef\xac\x81"},
      {"\xce\x91\xce\xa3 \xce\x91\xce\xa3", "\xce\x91\xce\xa3 \xce\x91\xce\xa3", "\xce\xb1\xcf\x82 \xce\xb1\xcf\x82"},
      {"\xc4\xb0stanbul", "\xc4\xb0STANBUL", "i\xcc\x87stanbul"},
      {"hello w\xc3\xb6rld", "HELLO W\xc3\x96RLD", "hello w\xc3\xb6rld"},
      {"ab\xff" "cd", "AB\xff" "CD", "ab\xff" "cd"},  // malformed bytes pass unchanged
  };
  for (const auto& [text, upper, lower] : cases) {
    EXPECT_EQ(py_upper(text), upper) << text;
    EXPECT_EQ(py_lower(text), lower) << text;
  }
  // The ASCII variant leaves the two bytes of the non-ASCII capital as they are.
  EXPECT_EQ(ascii_lower("MiXeD \xc3\x84"), "mixed \xc3\x84");
  EXPECT_EQ(ascii_upper("cpu"), "CPU");
}

TEST(Digests, Sha256OfTextAndFile) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto path = std::filesystem::temp_directory_path() / ("digest-" + std::to_string(::getpid()));
  // The temporary stream is closed at the end of this statement, so the text is on disk before it
  // is hashed.
  std::ofstream(path) << "abc";
  EXPECT_EQ(sha256_file_hex(path.string()), sha256_hex("abc"));
  std::filesystem::remove(path);
  // Caught by hand because the message is compared too; returning normally counts as a failure.
  try {
    sha256_file_hex(path.string());
    ADD_FAILURE();
  } catch (const OSError& error) {
    EXPECT_EQ(std::string(error.what()), "[Errno 2] No such file or directory: '" + path.string() + "'");
  }
  // The length is given because the first byte is NUL, which would end a C string at once.
  EXPECT_EQ(hex_encode(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(PendingFile, WritesBesideTheTargetAndNeverFollowsALink) {
  const auto folder = std::filesystem::temp_directory_path() / ("pending-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto victim = folder / "victim";
  std::ofstream(victim) << "untouched";
  // A link already sits under the temporary name; writing through it would overwrite the victim.
  std::filesystem::create_symlink(victim, folder / "target.part");
  {
    PendingFile file(folder / "target.part");
    file.write("new content");
    file.commit(folder / "target");
  }
  std::ifstream in(victim);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "untouched");
  // symlink_status looks at the link itself, so even a dangling leftover would be noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "target.part")));
  {
    PendingFile abandoned(folder / "other.part");
    abandoned.write("half");
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "other.part"));  // removed when not committed
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tolvane
