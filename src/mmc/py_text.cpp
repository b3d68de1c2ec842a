/*
 * Walks bytes one UTF-8 sequence at a time, either to test them or to replace malformed parts.
 * Both public functions rely on sequence_at, which gives a sequence's length, or 0 plus the number
 * of bytes to skip.
 */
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
    // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise allow
    // overlong forms, ED surrogates, and F4 values above U+10FFFF.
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
    // Counts the bytes accepted so far. For E2 82 41 it reaches 2 before 41 fails, so the decoder
    // writes one U+FFFD and then reads 41 as "A".
    maximal = i + 1;
  }
  return need + 1;
}

}  // namespace


std::string utf8_decode_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t maximal = 1;
    const std::size_t length = sequence_at(bytes, at, maximal);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      // The skip is at least 1, so the loop always advances.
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
