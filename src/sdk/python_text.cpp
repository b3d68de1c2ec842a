/*
 * Lower-cases UTF-8 text by code point and replaces substrings. python_lower decodes the text,
 * maps each code point, using the C.UTF-8 locale beyond ASCII, and encodes the result again; when
 * the text is malformed or the locale is absent, it changes A-Z only. replace_all works on plain
 * bytes and needs no decoding.
 */
#include "sdk/python_text.hpp"

#include <locale>
#include <optional>
#include <vector>

namespace tolvane::sdk {

namespace {

// Decodes UTF-8; nullopt for malformed text, which then gets the ASCII treatment.
std::optional<std::u32string> decode(const std::string& text) {
  std::u32string result;
  for (std::size_t at = 0; at < text.size();) {
    auto lead = static_cast<unsigned char>(text[at]);
    int extra = 0;
    if (lead < 0x80) {
      extra = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
    } else {
      return std::nullopt;
    }
    // A sequence cut off by the end of the text is malformed: a two-byte lead in the last position
    // gives at + 1 == size.
    if (at + static_cast<std::size_t>(extra) >= text.size()) return std::nullopt;
    char32_t code = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    for (int i = 1; i <= extra; ++i) {
      auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      // Each following byte adds six bits: C3 89 gives (3 << 6) | 9 = 0xC9.
      code = (code << 6) | (next & 0x3F);
    }
    result.push_back(code);
    at += extra + 1;
  }
  return result;
}

std::string encode(const std::u32string& text) {
  std::string result;
  for (char32_t code : text) {
    if (code < 0x80) {
      result.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      result.push_back(static_cast<char>(0xC0 | (code >> 6)));
      result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      result.push_back(static_cast<char>(0xE0 | (code >> 12)));
      result.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      result.push_back(static_cast<char>(0xF0 | (code >> 18)));
      result.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return result;
}

const std::ctype<wchar_t>* unicode_case() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      // Static, because the facet belongs to the locale and the returned pointer must stay valid.
      // A failed lookup is remembered as well.
      static const std::locale locale("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(locale);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return facet;
}

}  // namespace

std::string python_lower(const std::string& text) {
  auto decoded = decode(text);
  const auto* facet = unicode_case();
  if (!decoded || !facet) {
    // Bytes from 0x80 up stay untouched, so malformed text comes out otherwise as it went in.
    std::string result = text;
    for (char& c : result) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
  }
  for (char32_t& code : *decoded) {
    if (code < 0x80) {
      if (code >= U'A' && code <= U'Z') code = code - U'A' + U'a';
    } else {
      code = static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(code)));
    }
  }
  return encode(*decoded);
}


std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // An empty pattern is found at every position, and the loop would never end.
  if (from.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues behind the inserted text, so replacing "a" by "aa" terminates.
    at += to.size();
  }
  return text;
}

}  // namespace tolvane::sdk
