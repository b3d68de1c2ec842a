#include "mmc/py_text.hpp"

namespace tolvane::mmc {
namespace {

// Length of the well-formed UTF-8 sequence at `at`, or 0 when it is malformed. `maximal` receives
// the length of the maximal malformed prefix (at least 1), which Python replaces by one U+FFFD.
std::size_t sequence_at(std::string_view s, std::size_t at, std::size_t& maximal) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  maximal = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    if (b0 == 0xe0) low = 0xa0;
    if (b0 == 0xed) high = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (at + i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[at + i]);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xbf;
    if (b < lo || b > hi) return 0;
    maximal = i + 1;
  }
  return need + 1;
}

long code_point(std::string_view s, std::size_t at, std::size_t length) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (length == 1) return b0;
  long cp = length == 2 ? (b0 & 0x1f) : length == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3f);
  return cp;
}

bool is_py_space(long cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x1f) || cp == 0x85 || cp == 0xa0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

}  // namespace

std::string py_strip(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t maximal = 1;
    std::size_t length = sequence_at(text, at, maximal);
    const bool space = length > 0 && is_py_space(code_point(text, at, length));
    if (length == 0) length = maximal;
    if (!space) {
      if (begin == text.size()) begin = at;
      end = at + length;
    }
    at += length;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string utf8_decode_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t maximal = 1;
    const std::size_t length = sequence_at(bytes, at, maximal);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      at += maximal;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t maximal = 1;
    const std::size_t length = sequence_at(bytes, at, maximal);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace tolvane::mmc
