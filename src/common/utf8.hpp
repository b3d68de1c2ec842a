#pragma once
// UTF-8 decoding as Python's "utf-8" codec judges it: well-formed sequences, the maximal malformed
// prefix that errors="replace" turns into one U+FFFD, and the UnicodeDecodeError text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

inline constexpr char32_t kNoCodePoint = 0xFFFFFFFF;

struct Utf8Sequence {
  char32_t code_point = kNoCodePoint;  // kNoCodePoint when malformed
  std::size_t length = 1;              // bytes taken: the sequence, or the maximal malformed prefix (>= 1)
  const char* problem = nullptr;       // "invalid start byte", "invalid continuation byte", "unexpected end of data"
};

// The sequence starting at `pos` (< bytes.size()).
Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t pos);

bool is_valid_utf8(std::string_view bytes);

// bytes.decode("utf-8", errors="replace").
std::string utf8_decode_replace(std::string_view bytes);

// The UnicodeDecodeError text for the first malformed sequence ("'utf-8' codec can't decode byte 0xff
// in position 2: invalid start byte"), or nothing for well-formed text.
std::optional<std::string> utf8_error_text(std::string_view bytes);

// ValueError with that text when `bytes` is not well-formed UTF-8.
void check_utf8(std::string_view bytes);

// One code point in UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// `text` with its control characters (C0, DEL and, UTF-8 encoded, C1) written as \xNN escapes: text
// another program sent, shown on one line without moving the cursor, recolouring or ending the line.
std::string escape_control_characters(std::string_view text);

}  // namespace tolvane
