/*
 * Decodes, checks and writes UTF-8, and escapes control characters for display. One function
 * judges the sequence at a position, and validation, replacement and error texts all walk the
 * bytes through it, moving on by the length it returns. That length is at least 1 even for
 * malformed input, which is what makes those loops end.
 */
#include "common/utf8.hpp"

#include <cstdio>

#include "common/errors.hpp"

namespace tolvane {

// Each continuation byte adds six bits to those of the lead byte. For E2 82 AC the code goes from
// 0x2 to 0x82 to 0x20AC, with length 3.
Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, nullptr};
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte; later ones are 0x80..0xBF
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // Continuation bytes without a lead, C0 and C1 (overlong forms only) and F5..FF end up here.
    return {kNoCodePoint, 1, "invalid start byte"};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // At step i the lead and i - 1 continuation bytes were good, so i is the length of the
    // malformed prefix. The offending byte is left out and gets judged as a start of its own: in
    // E2 82 41 the prefix has length 2 and 41 still decodes as "A".
    if (pos + i >= bytes.size()) return {kNoCodePoint, i, "unexpected end of data"};
    const unsigned char next = byte(pos + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {kNoCodePoint, i, "invalid continuation byte"};
    code = (code << 6) | (next & 0x3F);
  }
  return {code, need + 1, nullptr};
}

bool is_valid_utf8(std::string_view bytes) { return !utf8_error_text(bytes).has_value(); }

std::string utf8_decode_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Sequence sequence = utf8_sequence_at(bytes, at);
    if (sequence.problem != nullptr) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(bytes.substr(at, sequence.length));
    }
    at += sequence.length;
  }
  return out;
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Sequence sequence = utf8_sequence_at(bytes, at);
    if (sequence.problem != nullptr) {
      char text[160];
      // Python words a single byte and a range differently; the end of the range is inclusive, so
      // two bytes at 5 read "5-6".
      if (sequence.length == 1) {
        std::snprintf(text, sizeof text, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                      static_cast<unsigned char>(bytes[at]), at, sequence.problem);
      } else {
        std::snprintf(text, sizeof text, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", at,
                      at + sequence.length - 1, sequence.problem);
      }
      return std::string(text);
    }
    at += sequence.length;
  }
  return std::nullopt;
}

void check_utf8(std::string_view bytes) {
  if (auto problem = utf8_error_text(bytes)) throw ValueError(*problem);
}

// The size of the code picks one to four bytes, the lead taking the top bits. U+00E9 becomes C3
// A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::string escape_control_characters(std::string_view text) {
  std::string shown;
  char escape[8];
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // Zero at the end of the text, so a final 0xC2 is not taken for the start of a C1 character.
    const auto next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
    if (byte < 0x20 || byte == 0x7f) {
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      std::snprintf(escape, sizeof escape, "\\x%02x", next);
      shown += escape;
      ++at;
    } else {
      shown += text[at];
    }
  }
  return shown;
}

}  // namespace tolvane
