/*
 * Reproduces Python's text forms in C++: int and float parsing, float repr and rounding, str and
 * repr, JSON reading and writing, and timestamps. Text passes through next_code_point, which steps
 * over UTF-8 and flags undecodable bytes, so each caller chooses between refusing, escaping or
 * keeping them. Number parsers first fold Unicode digits and blanks to ASCII, check the grammar by
 * hand, and only then convert. JsonReader walks one cursor over the text by recursive descent,
 * while JsonWriter appends recursively to one string; both share the string and float helpers
 * here. Failures are reported by throwing ValueError or TypeError.
 */
#include "common/pyform.hpp"
#include "common/c_locale.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>

#include "common/errors.hpp"
#include "common/utf8.hpp"

namespace tolvane {

// ---- UTF-8 ----------------------------------------------------------------------------------------

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  // Callers check pos < text.size() before each call and rely on pos moving forward, otherwise
  // their scanning loops would not end.
  const Utf8Sequence sequence = utf8_sequence_at(text, pos);
  // A bad sequence costs exactly one byte, whatever its intended length, so decoding resumes at
  // the very next byte and each undecodable byte is reported on its own. Callers that keep the
  // starting offset can then escape text[start] alone.
  if (sequence.problem != nullptr) {
    ++pos;
    return kInvalidCodePoint;
  }
  pos += sequence.length;
  return sequence.code_point;
}

// Python's str.isspace() set.
bool is_python_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Writes the shortest UTF-8 form: U+00E9 gives C3 A9, and U+1F600 gives F0 9F 98 80. Surrogates
// and values above U+10FFFF are not checked here; parse_string replaces lone surrogates before
// calling.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}


// The code points of every Unicode decimal digit zero (each digit run is ten consecutive code points).
constexpr std::array<char32_t, 66> kDigitZeros = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,
    0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,
    0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,
    0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0,
    0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60,
    0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0};

// Returns 0 to 9, or -1 when cp is not in one of the listed runs. For example 0x663 falls in the
// run starting at 0x660 and gives 3.
int decimal_value(char32_t cp) {
  for (char32_t zero : kDigitZeros) {
    if (cp >= zero && cp < zero + 10) return static_cast<int>(cp - zero);
  }
  return -1;
}

// Assigned code points that str.isprintable() refuses (control, format, separators, surrogates,
// private use). Unassigned code points are treated as printable.
constexpr std::array<std::pair<char32_t, char32_t>, 28> kNonPrintable = {{
    {0, 31},          {127, 160},       {173, 173},       {1536, 1541},     {1564, 1564},
    {1757, 1757},     {1807, 1807},     {2192, 2193},     {2274, 2274},     {5760, 5760},
    {6158, 6158},     {8192, 8207},     {8232, 8239},     {8287, 8292},     {8294, 8303},
    {12288, 12288},   {55296, 63743},   {65279, 65279},   {65529, 65531},   {69821, 69821},
    {69837, 69837},   {78896, 78904},   {113824, 113827}, {119155, 119162}, {917505, 917505},
    {917536, 917631}, {983040, 1048573}, {1048576, 1114109},
}};

// Both ends of each range are inclusive, so a single code point is stored as a pair of equal
// values.
bool is_printable(char32_t cp) {
  return std::none_of(kNonPrintable.begin(), kNonPrintable.end(),
                      [cp](const auto& range) { return cp >= range.first && cp <= range.second; });
}

// Lowercase and zero-padded on the left; width is a minimum, not a limit. The 16-byte buffer
// leaves room for 15 digits, well above the 8 needed for the widest escape written here.
std::string hex_digits(unsigned long value, int width) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*lx", width, value);
  return buffer;
}

// Python's _PyUnicode_TransformDecimalAndSpaceToASCII: blanks become ' ', digits their ASCII digit,
// any other non-ASCII character '?', so the ASCII parsers below see Python's view of the text.
std::string transform_to_ascii(std::string_view text) {
  // Each code point yields exactly one output byte, so the result cannot be longer than the input
  // and one reservation is enough.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (is_python_space(cp)) {
      out += ' ';
    } else if (const int digit = decimal_value(cp); digit >= 0) {
      out += static_cast<char>('0' + digit);
    } else {
      out += '?';
    }
  }
  return out;
}

// The result is a view into the argument, so the string behind it must outlive every use.
// int_of_text and py_float_of_text keep their ASCII copy in a named local for this reason.
std::string_view strip_ascii(std::string_view text) { return py_strip_chars(text, " \t\n\v\f\r"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Python allows "_" only between two digits; returns the text without them, or nullopt.
std::optional<std::string> remove_digit_underscores(std::string_view text) {
  // "1_000" becomes "1000", while "_1", "1_", "1__0" and "1_.5" give nullopt. Characters other
  // than "_" are copied unchecked, so the caller still has to validate what comes back.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '_') {
      out += text[i];
      continue;
    }
    // The two end tests come first because they keep text[i - 1] and text[i + 1] inside the view.
    if (i == 0 || i + 1 == text.size() || !is_digit(text[i - 1]) || !is_digit(text[i + 1])) return std::nullopt;
  }
  return out;
}

// Counts code points rather than bytes, so the cut cannot fall inside a multi-byte character.
// Shorter text is returned whole.
std::string code_point_prefix(std::string_view text, std::size_t max_code_points) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_code_points && pos < text.size(); ++n) next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

[[noreturn]] void throw_invalid_int(std::string_view text) {
  // Python formats the literal with %.200R: the repr, cut to 200 characters.
  throw ValueError("invalid literal for int() with base 10: " + code_point_prefix(py_repr(text), 200));
}

// ---- JSON writing ---------------------------------------------------------------------------------

void write_json_string(std::string& out, std::string_view text, const JsonDumpOptions& options) {
  // Appends the quoted form of text to out. Undecodable bytes are accepted only when both
  // ensure_ascii and escape_undecodable_bytes are set, because the escape is the one way to
  // represent them; otherwise the call throws, leaving out partly written.
  const bool ensure_ascii = options.ensure_ascii;
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    if (cp == kInvalidCodePoint) {
      if (!ensure_ascii || !options.escape_undecodable_bytes) throw ValueError("text is not valid UTF-8");
      // a file name's undecodable byte, as Python reads it: the lone surrogate U+DC80..U+DCFF
      out += "\\u" + hex_digits(0xDC00 | static_cast<unsigned char>(text[start]), 4);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      out += "\\u" + hex_digits(cp, 4);
    } else if (!ensure_ascii || (cp >= 0x20 && cp <= 0x7E)) {
      out.append(text.substr(start, pos - start));
    } else if (cp < 0x10000) {
      out += "\\u" + hex_digits(cp, 4);
    } else {
      const char32_t v = cp - 0x10000;
      out += "\\u" + hex_digits(0xD800 | (v >> 10), 4);
      out += "\\u" + hex_digits(0xDC00 | (v & 0x3FF), 4);
    }
  }
  out += '"';
}

// Finite values use the same shortest form as py_float_repr, so 1.0 stays "1.0" and reads back as
// a float. The non-finite words are the ones JsonReader accepts, although they are not standard
// JSON.
std::string json_float_text(double value, bool allow_nan) {
  if (std::isfinite(value)) return py_float_repr(value);
  if (!allow_nan) throw ValueError("Out of range float values are not JSON compliant");
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "Infinity" : "-Infinity";
}

// Serializes a Json tree by recursion, appending to the caller's string. An indent of zero or more
// selects the multi-line layout; a negative one keeps everything on one line.
class JsonWriter {
 public:
  // An explicit item separator wins. Otherwise the multi-line layout drops the blank after the
  // comma, since a line break follows it and the blank would trail at the end of the line.
  JsonWriter(const JsonDumpOptions& options)
      : options_(options),
        item_separator_(options.item_separator.value_or(options.indent >= 0 ? "," : ", ")) {}

  // level is the depth of the value itself: its items are placed at level + 1 and its closing
  // bracket back at level. With indent 2, [1, 2] at level 0 puts each number after two blanks and
  // the bracket at the margin.
  void write(std::string& out, const Json& value, int level) {
    switch (value.type()) {
      case Json::value_t::null: out += "null"; return;
      case Json::value_t::discarded: out += "null"; return;
      case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
      case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
      case Json::value_t::number_float: out += json_float_text(value.get<double>(), options_.allow_nan); return;
      case Json::value_t::string:
        write_json_string(out, value.get_ref<const std::string&>(), options_);
        return;
      case Json::value_t::binary: throw TypeError("Object of type bytes is not JSON serializable");
      case Json::value_t::array: {
        // Returning early keeps an empty container as "[]" even with indentation; going on would
        // put a line break between the brackets.
        if (value.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : value) {
          separate(out, first, level + 1);
          write(out, item, level + 1);
        }
        close(out, level);
        out += ']';
        return;
      }
      case Json::value_t::object: {
        if (value.empty()) {
          out += "{}";
          return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
          separate(out, first, level + 1);
          write_json_string(out, key, options_);
          out += options_.key_separator;
          write(out, item, level + 1);
        }
        close(out, level);
        out += '}';
        return;
      }
    }
  }

 private:
  // Called only when indent is not negative, which the conversion to an unsigned size depends on.
  // An indent of 0 gives line breaks without leading blanks.
  void newline(std::string& out, int level) const {
    out += '\n';
    out.append(static_cast<std::size_t>(options_.indent) * level, ' ');
  }
  // Runs before each item, not after it, so no separator follows the last one. The first flag
  // belongs to the container being written and is cleared here.
  void separate(std::string& out, bool& first, int level) const {
    if (!first) out += item_separator_;
    first = false;
    if (options_.indent >= 0) newline(out, level);
  }
  void close(std::string& out, int level) const {
    if (options_.indent >= 0) newline(out, level);
  }

  // Held by reference, so the options must outlive the writer. json_dumps satisfies this by using
  // a temporary writer within a single call.
  const JsonDumpOptions& options_;
  std::string item_separator_;
};

// ---- JSON reading -----------------------------------------------------------------------------------

class JsonReader {
 public:
  // Keeps only a view of the text, which must stay valid until parse_document returns. A reader
  // serves one document, because pos_ and depth_ are not reset.
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Accepts one value of any type with blanks around it. Anything left after the value is an
  // error, which is also how malformed tails such as the "1" in "01" get noticed.
  Json parse_document() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    skip_blanks();
    Json value = parse_value();
    skip_blanks();
    if (pos_ != text_.size()) fail("Extra data", pos_);
    return value;
  }

 private:
  // Bounds the recursion of parse_value, parse_array and parse_object, so deeply nested input ends
  // in a ValueError instead of exhausting the stack.
  static constexpr int kMaxDepth = 1000;

  [[noreturn]] void fail(const std::string& message, std::size_t byte_pos) const {
    // Python reports positions in characters; count code points, not bytes.
    std::size_t char_pos = 0;
    std::size_t line = 1;
    std::size_t line_start_char = 0;
    for (std::size_t i = 0; i < byte_pos && i < text_.size(); ++i) {
      const auto c = static_cast<unsigned char>(text_[i]);
      // UTF-8 continuation bytes have the top bits 10; skipping them leaves one count per
      // character.
      if ((c & 0xC0) == 0x80) continue;
      ++char_pos;
      if (c == '\n') {
        ++line;
        line_start_char = char_pos;
      }
    }
    const std::size_t column = char_pos - line_start_char + 1;
    throw ValueError(message + ": line " + std::to_string(line) + " column " + std::to_string(column) + " (char " +
                     std::to_string(char_pos) + ")");
  }

  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // Moves the cursor only on a full match, so after a failure the next alternative can be tried
  // from the same place.
  bool consume(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Expects blanks to be skipped already and leaves pos_ just behind the value. The first
  // character picks the branch; whatever is not a string, a container or a known word goes to
  // parse_number, which reports "Expecting value" if it is no number either.
  Json parse_value() {
    if (pos_ >= text_.size()) fail("Expecting value", pos_);
    // depth_ counts the containers currently open. A value inside 1000 of them is accepted, and
    // one inside 1001 throws.
    if (depth_ > kMaxDepth) throw ValueError("JSON text nested too deeply");
    const char c = text_[pos_];
    if (c == '"') return Json(parse_string());
    if (c == '{') return parse_object();
    if (c == '[') return parse_array();
    if (consume("null")) return Json(nullptr);
    if (consume("true")) return Json(true);
    if (consume("false")) return Json(false);
    if (consume("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
    if (consume("Infinity")) return Json(std::numeric_limits<double>::infinity());
    // Must come before parse_number, which would take the minus sign and then fail on the "I". For
    // "-1" nothing is consumed and the number parser starts at the sign.
    if (consume("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
    return parse_number();
  }

  // Scans with a local index p and commits it to pos_ once the longest valid number is known. A
  // fraction or exponent counts only if a digit follows, so "1." and "1e" yield the integer 1 and
  // leave the rest for the caller to refuse.
  Json parse_number() {
    const std::size_t start = pos_;
    std::size_t p = pos_;
    if (p < text_.size() && text_[p] == '-') ++p;
    if (p < text_.size() && text_[p] == '0') {
      // A leading zero stands alone: "012" ends here as 0, and the "12" then fails as extra data
      // or a missing delimiter.
      ++p;
    } else if (p < text_.size() && text_[p] >= '1' && text_[p] <= '9') {
      while (p < text_.size() && is_digit(text_[p])) ++p;
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    if (p + 1 < text_.size() && text_[p] == '.' && is_digit(text_[p + 1])) {
      is_float = true;
      p += 2;
      while (p < text_.size() && is_digit(text_[p])) ++p;
    }
    if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
      // A second index looks past the "e" and the sign, so p stays before the exponent if no digit
      // follows.
      std::size_t q = p + 1;
      if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
      if (q < text_.size() && is_digit(text_[q])) {
        is_float = true;
        p = q;
        while (p < text_.size() && is_digit(text_[p])) ++p;
      }
    }
    pos_ = p;
    const std::string number(text_.substr(start, p - start));
    // Integers take the narrowest type that holds them: 9223372036854775807 is signed,
    // 9223372036854775808 unsigned, and 18446744073709551616 falls through to a float. A negative
    // number below the int64 range fails the unsigned attempt on its sign and becomes a float too.
    if (!is_float) {
      std::int64_t signed_value = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), signed_value);
      if (ec == std::errc()) return Json(signed_value);
      std::uint64_t unsigned_value = 0;
      auto [uend, uec] = std::from_chars(number.data(), number.data() + number.size(), unsigned_value);
      if (uec == std::errc()) return Json(unsigned_value);
      // Larger than 64 bits: kept as the nearest float rather than refused.
    }
    // strtod takes its decimal point from the current numeric locale, while JSON always writes
    // ".", so this object has to exist before the call. A literal too large for a double, such as
    // 1e400, comes back as infinity.
    const CNumberLocale c_numbers;
    return Json(std::strtod(number.c_str(), nullptr));
  }

  // Reads four hex digits from index at without moving pos_, so the caller can look at a second
  // escape before accepting it. Errors point at at - 1, the position of the "u".
  unsigned parse_hex4(std::size_t at) {
    if (at + 4 > text_.size()) fail("Invalid \\uXXXX escape", at - 1);
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text_[i];
      value <<= 4;
      if (is_digit(c)) value |= c - '0';
      else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
      else fail("Invalid \\uXXXX escape", at - 1);
    }
    return value;
  }

  // Starts on the opening quote and returns with pos_ behind the closing one. It serves both
  // values and object keys. The result is UTF-8: raw characters are checked and copied, escapes
  // are decoded.
  std::string parse_string() {
    const std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      // Points at the opening quote, not at the end of the text, since that is where the
      // unfinished string can be found.
      if (pos_ >= text_.size()) fail("Unterminated string starting at", start);
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at", pos_);
      if (c != '\\') {
        const std::size_t from = pos_;
        if (next_code_point(text_, pos_) == kInvalidCodePoint) throw ValueError("JSON text is not valid UTF-8");
        out.append(text_.substr(from, pos_ - from));
        continue;
      }
      if (pos_ + 1 >= text_.size()) fail("Unterminated string starting at", start);
      const char escape = text_[pos_ + 1];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = parse_hex4(pos_ + 2);
          pos_ += 6;
          // parse_hex4 has proved that six characters were present, so pos_ is at most the text
          // size and substr cannot throw. If the second escape is not a low surrogate, pos_ stays
          // in front of it and the next round decodes it on its own.
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const unsigned low = parse_hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              // Undoes the surrogate split: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          // A lone surrogate has no UTF-8 form; it becomes U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          // The cursor is already behind the escape here, so continue skips the two-character step
          // that the simple escapes share below.
          append_utf8(out, cp);
          continue;
        }
        default: fail("Invalid \\escape", pos_);
      }
      pos_ += 2;
    }
  }

  // Starts on "[". The empty array is handled before the loop, so inside it a value is required
  // after each comma and "[1,]" fails with "Expecting value". depth_ is restored on each normal
  // return; after an exception the reader is not used again.
  Json parse_array() {
    ++pos_;
    ++depth_;
    Json array = Json::array();
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      --depth_;
      return array;
    }
    while (true) {
      skip_blanks();
      array.push_back(parse_value());
      skip_blanks();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        --depth_;
        return array;
      }
      if (pos_ >= text_.size() || text_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
    }
  }

  // Same shape as parse_array, with a string key and a colon before each value. A comma followed
  // by "}" is refused because the loop demands a quote next.
  Json parse_object() {
    ++pos_;
    ++depth_;
    Json object = Json::object();
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      --depth_;
      return object;
    }
    while (true) {
      skip_blanks();
      if (pos_ >= text_.size() || text_[pos_] != '"') fail("Expecting property name enclosed in double quotes", pos_);
      std::string key = parse_string();
      skip_blanks();
      if (pos_ >= text_.size() || text_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_blanks();
      // Python keeps the first position of a repeated key and the last value; operator[] does the same.
      object[key] = parse_value();
      skip_blanks();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        --depth_;
        return object;
      }
      if (pos_ >= text_.size() || text_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Python's str() of a value when nested is false. Only top-level strings depend on the flag: the
// string a is written bare, but inside a list it appears as 'a', because Python shows the elements
// of a container by their repr.
void write_py_str(std::string& out, const Json& value, bool nested) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "None"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "True" : "False"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += py_float_repr(value.get<double>()); return;
    case Json::value_t::string:
      if (nested) out += py_repr(value.get_ref<const std::string&>());
      else out += value.get_ref<const std::string&>();
      return;
    case Json::value_t::binary: {
      out += "b'";
      for (std::uint8_t byte : value.get_binary()) {
        if (byte == '\'' || byte == '\\') out += std::string("\\") + static_cast<char>(byte);
        else if (byte == '\n') out += "\\n";
        else if (byte == '\r') out += "\\r";
        else if (byte == '\t') out += "\\t";
        else if (byte < 0x20 || byte >= 0x7F) out += "\\x" + hex_digits(byte, 2);
        else out += static_cast<char>(byte);
      }
      out += '\'';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        write_py_str(out, item, true);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(key);
        out += ": ";
        write_py_str(out, item, true);
      }
      out += '}';
      return;
    }
  }
}

// Splits a time point into local calendar fields and, if the pointer is not null, the microseconds
// within the second.
std::tm local_fields(std::chrono::system_clock::time_point when, long* microseconds) {
  using namespace std::chrono;
  // The std::chrono prefix is needed despite the using directive, because the parameter named
  // microseconds hides the type of that name.
  const auto since_epoch = duration_cast<std::chrono::microseconds>(when.time_since_epoch());
  // Rounds towards the past, so the remainder is not negative even before 1970: a quarter of a
  // second before the epoch becomes second -1 plus 750000 microseconds.
  auto seconds = floor<std::chrono::seconds>(since_epoch);
  if (microseconds) *microseconds = static_cast<long>((since_epoch - seconds).count());
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm fields{};
  // localtime_r fills the caller's struct instead of a shared static one, which keeps concurrent
  // calls apart. It returns null when the year does not fit.
  if (!localtime_r(&t, &fields)) throw ValueError("timestamp out of range for platform time_t");
  return fields;
}

}  // namespace

// ---- numbers ----------------------------------------------------------------------------------------

std::string py_float_repr(double value) {
  // Special values leave first because the digit handling below expects a mantissa and an
  // exponent. Zero is separate so that its sign survives.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  char buffer[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, which
  // is also Python's rule. It ignores the locale, so no CNumberLocale is needed here.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  // sci: [-]d[.ddd]e(+|-)dd
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  // Python's limits for plain notation: 0.0001 and 1000000000000000.0 are written out, while
  // 0.00001 becomes "1e-05" and ten to the 16th "1e+16".
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // One zero fewer than the exponent's size, as the first digit takes the last place: 0.0001
      // has exponent -4 and gets three zeros before the "1".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // The digits end before or at the decimal point, so zeros fill the gap: 100.0 arrives as
      // digit "1" with int_len 3 and becomes "100.0". With more digits the point goes inside:
      // "12345" with int_len 4 gives "1234.5".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char exp_text[16];
  // The exponent has a sign and at least two digits, as in "e-05" and "e+100".
  std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += exp_text;
  return out;
}

// Rounds through decimal text rather than by scaling with a power of ten, since the multiplication
// would add its own rounding error. So py_round(2.675, 2) is 2.67, because the stored double lies
// just below 2.675.
double py_round(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  const CNumberLocale c_numbers;
  // Python's limits: beyond them the value is returned as is, or rounds to (signed) zero.
  if (ndigits > 323) return value;
  // Multiplying by zero, rather than returning 0.0, keeps the sign of a negative value.
  if (ndigits < -308) return 0.0 * value;
  if (ndigits >= 0) {
    // glibc prints the exact binary value correctly rounded, ties to even: what Python's round does.
    std::vector<char> buffer(static_cast<std::size_t>(ndigits) + 400);
    // The 400 spare bytes cover the 309 integer digits of the largest double plus sign, point and
    // terminator.
    std::snprintf(buffer.data(), buffer.size(), "%.*f", ndigits, value);
    return std::strtod(buffer.data(), nullptr);
  }
  // Negative ndigits: round to 10^-ndigits via significant digits in exponent form.
  char probe[64];
  std::snprintf(probe, sizeof probe, "%.17e", value);
  const int exponent = std::atoi(std::strchr(probe, 'e') + 1);
  // The number of leading digits that survive. For 1250 and ndigits -2 the exponent is 3, so 2
  // digits remain; "%.1e" prints 1.2e+03 on the tie and the result is 1200.
  const int significant = exponent + ndigits + 1;
  if (significant <= 0) {
    // The result is 0 or one unit of 10^-ndigits; exact halves go to 0 (the even multiple).
    const double unit = std::pow(10.0, -ndigits);
    // With zero digits left, the value is below ten units of the next lower place and may still
    // round up: for ndigits -2, 60 gives 100 while 50 gives 0. A negative count means less than a
    // tenth of a unit, which gives zero.
    if (significant == 0 && std::fabs(value) > unit / 2) return std::copysign(unit, value);
    return 0.0 * value;
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*e", significant - 1, value);
  const double result = std::strtod(buffer, nullptr);
  // Rounding up can pass the largest double: 1.7e308 with ndigits -308 would become 2e308.
  if (std::isinf(result)) throw ValueError("rounded value too large to represent");
  return result;
}

std::string py_format_fixed(double value, int decimals) {
  const CNumberLocale c_numbers;
  // The first call only measures. The second gets size() + 1 because snprintf also writes a
  // terminator, which lands on the string's own final null.
  const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "%.*f", decimals, value);
  return text;
}

// Expects an integer value. Only the unsigned kind can exceed int64, and it is capped at the
// maximum instead of wrapping to a negative number.
std::int64_t saturated_int64(const Json& integer) {
  if (integer.is_number_unsigned())
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(integer.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  return integer.get<std::int64_t>();
}

// Truncates towards zero like Python's int(), so -2.9 gives -2. The range is tested before the
// cast because converting a double that does not fit is undefined behaviour in C++.
std::int64_t py_int_of_float(double value) {
  if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw ValueError("cannot convert float infinity to integer");
  const double truncated = std::trunc(value);
  // 2^63 is exactly representable; anything at or beyond it has no int64 form.
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0)
    throw ValueError("Python int too large to convert to C long");
  return static_cast<std::int64_t>(truncated);
}

std::int64_t py_round_int(double value) {
  if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw ValueError("cannot convert float infinity to integer");
  // nearbyint follows the current rounding mode, by default ties to even, as Python's round does:
  // 2.5 gives 2 and 3.5 gives 4. The range check is left to py_int_of_float.
  return py_int_of_float(std::nearbyint(value));
}

namespace {

// int(text) within 64 bits; `clamp` puts a larger whole number at the nearest end of the range,
// otherwise it fails as the conversion to a C long would.
std::int64_t int_of_text(std::string_view text, bool clamp) {
  // Validation runs on the ASCII copy, whereas errors quote the caller's original text.
  const std::string ascii = transform_to_ascii(text);
  std::string_view body = strip_ascii(ascii);
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Checking the first character after the sign rejects a second sign, a blank or an underscore
  // there, as in "+-5", "- 5" and "-_5".
  if (body.empty() || !is_digit(body.front())) throw_invalid_int(text);
  const auto digits = remove_digit_underscores(body);
  if (!digits || !std::all_of(digits->begin(), digits->end(), is_digit)) throw_invalid_int(text);
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), magnitude);
  // 2^63 is the one magnitude that fits only with a minus sign, so it is accepted for negative
  // input and counts as overflow for positive.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // ec must be tested first: on overflow from_chars leaves magnitude at 0, which would pass the
  // other tests. The text is known to consist of digits, so a failure here can only mean a number
  // too large.
  if (ec != std::errc() || magnitude > kLimit || (!negative && magnitude == kLimit)) {
    if (!clamp) throw ValueError("Python int too large to convert to C long");
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  // The minimum is returned directly because its magnitude does not fit in int64 and could not be
  // negated after the cast.
  if (negative) return magnitude == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::int64_t py_int_of_text(std::string_view text) { return int_of_text(text, false); }

// Differs from py_int_of_text only for numbers out of range: "99999999999999999999" gives the
// int64 maximum here and throws there. Malformed text throws in both.
std::int64_t py_int_of_text_clamped(std::string_view text) { return int_of_text(text, true); }

double py_float_of_text(std::string_view text) {
  // Declared to return double so that it can be used in return statements, though it always
  // throws.
  const auto fail = [&]() -> double { throw ValueError("could not convert string to float: " + py_repr(text)); };
  const std::string ascii = transform_to_ascii(text);
  const std::string_view stripped = strip_ascii(ascii);
  // Underscores are checked before the sign is removed, while their neighbours are still in place;
  // "in_f" fails here because its underscore is not between digits.
  const auto cleaned = remove_digit_underscores(stripped);
  if (!cleaned || cleaned->empty()) return fail();
  std::string_view body = *cleaned;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  for (char c : body) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // digits [. digits] | . digits, then an optional exponent; no hex, no other words.
  std::size_t p = 0;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and a lone sign
  // fail.
  std::size_t mantissa_digits = 0;
  while (p < body.size() && is_digit(body[p])) ++p, ++mantissa_digits;
  if (p < body.size() && body[p] == '.') {
    ++p;
    while (p < body.size() && is_digit(body[p])) ++p, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return fail();
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    ++p;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) ++p;
    const std::size_t exponent_start = p;
    while (p < body.size() && is_digit(body[p])) ++p;
    if (p == exponent_start) return fail();
  }
  // The whole text must have been matched. This keeps strtod from seeing forms it would accept but
  // Python refuses: "0x10" stops at the "x" and fails.
  if (p != body.size()) return fail();
  const CNumberLocale c_numbers;
  const double magnitude = std::strtod(std::string(body).c_str(), nullptr);
  // The sign was removed before the conversion and is applied last, so "-0" gives -0.0.
  return negative ? -magnitude : magnitude;
}

// ---- text -----------------------------------------------------------------------------------------

std::string py_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Python's choice: single quotes, unless the text contains a single quote and no double one. So
  // it's is shown as "it's", and text holding both kinds keeps single quotes and escapes the inner
  // ones.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t cp = next_code_point(text, pos);
    if (cp == kInvalidCodePoint) {
      // Python would have refused to decode these bytes; show them as surrogate escapes do.
      out += "\\udc" + hex_digits(static_cast<unsigned char>(text[start]), 2);
      continue;
    }
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x" + hex_digits(cp, 2);
    } else if (cp < 0x7F || is_printable(cp)) {
      out.append(text.substr(start, pos - start));
    } else if (cp <= 0xFF) {
      out += "\\x" + hex_digits(cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u" + hex_digits(cp, 4);
    } else {
      out += "\\U" + hex_digits(cp, 8);
    }
  }
  out += quote;
  return out;
}

// ---- JSON -----------------------------------------------------------------------------------------

std::string json_dumps(const Json& value, const JsonDumpOptions& options) {
  std::string out;
  JsonWriter(options).write(out, value, 0);
  return out;
}

// One line without blanks, with non-ASCII characters kept as UTF-8. These settings make it throw
// on NaN, on infinities and on strings that are not valid UTF-8.
std::string json_compact(const Json& value) {
  JsonDumpOptions options;
  options.item_separator = ",";
  options.key_separator = ":";
  options.ensure_ascii = false;
  options.allow_nan = false;
  return json_dumps(value, options);
}

Json json_loads(std::string_view text) { return JsonReader(text).parse_document(); }

// Drops a leading byte order mark, which json_loads itself refuses. Error positions then count
// from the first byte after it.
Json json_loads_body(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return json_loads(bytes);
}

// Both integer kinds map to "int", as Python has a single type. Binary and discarded values end in
// "object". The returned pointers are string literals and need no freeing.
const char* py_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
  }
}

// chars is a set of single bytes, not a substring, so it should hold ASCII only. The result points
// into text. Once a first kept byte is found a last one must exist, so the length cannot go wrong.
std::string_view py_strip_chars(std::string_view text, std::string_view chars) {
  const std::size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string py_replace(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern matches at each position, so the loop below would not end; the text is
  // returned unchanged instead.
  if (from.empty()) return text;
  // Continues behind the inserted text, so replacements are not searched again and replacing "a"
  // with "aa" ends. Matches are taken from the left without overlap: "aaa" with "aa" replaced by
  // "b" gives "ba".
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Strips Unicode blanks in one forward pass, as multi-byte characters are awkward to walk
// backwards. begin marks the first character kept and end follows the latest one, so inner blanks
// stay: "  a b " gives begin 2, end 5 and "a b". Undecodable bytes count as content.
std::string py_strip(std::string_view text) {
  // text.size() means "nothing found yet"; no character can start there. With only blanks, end
  // stays 0 and the result is empty.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = next_code_point(text, pos);
    if (cp == kInvalidCodePoint || !is_python_space(cp)) {
      if (begin == text.size()) begin = at;
      end = pos;
    }
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string py_str(const Json& value) {
  std::string out;
  write_py_str(out, value, false);
  return out;
}

// Python's bool(): null, false, zero and empty strings or containers are false. The string "0" and
// a list holding one null are true, since only emptiness counts for them.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;  // NaN is truthy
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary: return !value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
  }
  return false;
}

// ---- time -----------------------------------------------------------------------------------------

std::string iso_timestamp_local(std::chrono::system_clock::time_point when) {
  long microseconds = 0;
  const std::tm fields = local_fields(when, &microseconds);
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", fields.tm_year + 1900,
                        fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  // Like Python's isoformat(), the fraction appears only when it is not zero and then has six
  // digits: 250 ms gives ".250000". No UTC offset is written.
  if (microseconds != 0) std::snprintf(buffer + n, sizeof buffer - n, ".%06ld", microseconds);
  return buffer;
}

std::string format_local_time(const char* format, std::chrono::system_clock::time_point when) {
  if (format == nullptr || *format == '\0') return "";
  const std::tm fields = local_fields(when, nullptr);
  // strftime returns 0 both for "too small" and for an empty result; grow a few times, then accept empty.
  for (std::size_t size = 256; size <= 65536; size *= 4) {
    // strftime needs room for its terminator as well, and the resize below cuts the string to the
    // n characters written. The sizes tried run from 256 to 65536, so a longer result comes back
    // as empty text.
    std::string buffer(size, '\0');
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), format, &fields);
    if (n > 0) {
      buffer.resize(n);
      return buffer;
    }
  }
  return "";
}

}  // namespace tolvane
