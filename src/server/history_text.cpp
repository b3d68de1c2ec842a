/*
 * Upper-cases UTF-8 text with its own strict decoder: py_upper() asks decode() for each code point
 * and its length, maps the code point, and steps on by that length.
 */
#include "server/history_text.hpp"

namespace tolvane::server_db {

namespace {

// Decodes the code point at `i`; returns its length in bytes, 0 for a byte that starts no valid
// sequence.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    code_point = c;
    return 1;
  }
  std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (length == 0 || c > 0xF4 || i + length > s.size()) return 0;
  // Keeps the payload bits of the lead byte. For C3 A9 the length is 2 and the mask 0x1F, giving
  // 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
  std::uint32_t value = c & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0, below the
  // 0x800 that three bytes must reach.
  if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

}  // namespace

std::string py_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    std::size_t length = decode(text, i, cp);
    if (length == 0) {
      out += text[i++];
      continue;
    }
    if (cp >= 'a' && cp <= 'z') {
      out += static_cast<char>(cp - 'a' + 'A');
    } else if (const char* upper = cp >= 0x80 ? upper_case_mapping(cp) : nullptr) {
      out += upper;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}


}  // namespace tolvane::server_db
