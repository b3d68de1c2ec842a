/*
 * Decodes base64 text in two passes: the first refuses non-ASCII input as a whole, the second maps
 * characters to six-bit values through a compile-time table and emits bytes as they fill. The
 * position in the group, the leftover bits and the pad count carry over between characters, and
 * the final position decides between a result and a ValueError.
 */
#include "common/base64.hpp"

#include <array>

#include "common/errors.hpp"

namespace tolvane {

namespace {

// Real values run from 0 to 63, so this marker cannot clash with one.
constexpr unsigned char not_in_alphabet = 0xFF;

constexpr std::array<unsigned char, 256> decoding_table() {
  std::array<unsigned char, 256> table{};
  for (auto& entry : table) entry = not_in_alphabet;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  return table;
}

}  // namespace

std::string py_b64decode(std::string_view text) {
  static constexpr auto table = decoding_table();
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) throw ValueError("string argument should contain only ASCII characters");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  for (char c : text) {
    if (c == '=') {
      // A pad only counts once two data characters of the group are in; a full group ends the input.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    unsigned value = table[static_cast<unsigned char>(c)];
    if (value == not_in_alphabet) continue;
    // Pads must not be split by data: in "QQ=Q=" the count restarts at the third Q.
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = value;
        quad_pos = 1;
        break;
      case 1:
        // For "QUI=", Q is 16 and U is 20: 64 | 1 gives 65, "A", and 4 is left over.
        out.push_back(static_cast<char>((left << 2) | (value >> 4)));
        left = value & 0x0F;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (value >> 2)));
        left = value & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | value));
        quad_pos = 0;
        break;
    }
  }
  // One leftover character holds six bits, less than a byte. "QUJDR" has produced 3 bytes, so N is
  // 3 / 3 * 4 + 1 = 5.
  if (quad_pos == 1) {
    throw ValueError("Invalid base64-encoded string: number of data characters (" + std::to_string(out.size() / 3 * 4 + 1) +
                     ") cannot be 1 more than a multiple of 4");
  }
  if (quad_pos != 0) throw ValueError("Incorrect padding");
  return out;
}

}  // namespace tolvane
