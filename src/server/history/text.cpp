/*
 * Upper-cases UTF-8 text one code point at a time: ASCII letters by arithmetic, characters from
 * 0x80 up through upper_case_mapping(), which gives a whole string for each, and valid characters
 * without a mapping copied as they are.
 */
#include "server/history/text.hpp"

#include "common/pyform.hpp"

namespace tolvane::server_db {

std::string py_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    const std::size_t length = i - start;
    if (cp == kInvalidCodePoint) {
      out += text[start];
      continue;
    }
    if (cp >= 'a' && cp <= 'z') {
      out += static_cast<char>(cp - 'a' + 'A');
    } else if (const char* upper = cp >= 0x80 ? upper_case_mapping(cp) : nullptr) {
      out += upper;
    } else {
      out.append(text.substr(start, length));
    }
  }
  return out;
}

}  // namespace tolvane::server_db
