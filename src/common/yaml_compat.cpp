/*
 * Reads one YAML document into a Json tree by YAML 1.1 rules and writes such trees back as
 * block-style YAML. Loading checks the characters, counts the documents, lets yaml-cpp build its
 * node graph and then converts that graph recursively, with a limit on what aliases may expand to.
 * Plain scalars get their type from the patterns below, tagged ones from their tag. Writing uses
 * the same plain-scalar rules to decide which texts need quotes, so a change to those patterns
 * affects both directions.
 */
#include "common/yaml_compat.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <regex>
#include <sstream>
#include <string>

#include "common/errors.hpp"
#include "common/pyform.hpp"

namespace tolvane::yaml {

namespace {

// What the "!!" shorthand expands to: "!!int" arrives as this prefix followed by "int".
const std::string kTagPrefix = "tag:yaml.org,2002:";

// Only these three spellings of each word count, so "yEs" stays text, as do "y" and "n".
const std::regex& bool_pattern() {
  static const std::regex re("^(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$");
  return re;
}
// A number needs a dot, and an exponent needs a sign: "1.0e+5" is a float, while "1e5" and "1.0e5"
// remain text. The alternative with colons is base 60, as in "1:30.5".
const std::regex& float_pattern() {
  static const std::regex re(
      "^(?:[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?"
      "|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(?:inf|Inf|INF)"
      "|\\.(?:nan|NaN|NAN))$");
  return re;
}
// A leading zero means octal, so "010" matches but "08" does not and stays text. "0o17" is text as
// well.
const std::regex& int_pattern() {
  static const std::regex re(
      "^(?:[-+]?0b[0-1_]+"
      "|[-+]?0[0-7_]+"
      "|[-+]?(?:0|[1-9][0-9_]*)"
      "|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$");
  return re;
}
// Used for writing only. Loading keeps dates as text, but another YAML 1.1 reader would turn a
// bare 2024-01-02 into a date, so such texts are quoted.
const std::regex& timestamp_pattern() {
  static const std::regex re(
      "^(?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
      "(?:[Tt]|[ \\t]+)[0-9][0-9]?"
      ":[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)$");
  return re;
}

// Empty text counts as null, which is how a key with nothing after its colon loads.
bool is_null_text(const std::string& text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::string remove_underscores(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '_') out += c;
  return out;
}

// A magnitude accumulated exactly (unless it overflowed) and approximately, as the tree holds it.
Json number_value(bool negative, unsigned __int128 value, bool overflow, long double approx) {
  if (!overflow) {
    // Values up to 2^63 - 1 are stored signed, and those from there up to 2^64 - 1 unsigned.
    if (!negative) {
      if (value <= static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
        return Json(static_cast<std::int64_t>(value));
      return Json(static_cast<std::uint64_t>(value));
    }
    // The negative side reaches one further, to a magnitude of 2^63. Negating in 128 bits matters
    // there, since 2^63 itself does not fit in int64. Larger negative magnitudes fall through to
    // the floating-point result.
    if (value <= static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1)
      return Json(static_cast<std::int64_t>(-static_cast<__int128>(value)));
  }
  return Json(static_cast<double>(negative ? -approx : approx));
}

// Digits of `digits` in `base`; accumulates in 128 bits so values past int64 are still exact up
// to uint64 (larger ones become floating-point, the tree's widest number kind).
Json integer_value(bool negative, const std::string& digits, int base) {
  // Reached when nothing is left after the prefix and underscores are gone: "0x_" matches the
  // integer pattern but has no digit.
  if (digits.empty())
    throw ValueError("invalid literal for int() with base " + std::to_string(base) + ": ''");
  unsigned __int128 value = 0;
  bool overflow = false;
  long double approx = 0;
  for (char c : digits) {
    // Characters that are no digit get 99, which is above every base used here and so fails the
    // check below.
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
    if (d >= base)
      throw ValueError("invalid literal for int() with base " + std::to_string(base) + ": '" + digits + "'");
    approx = approx * base + d;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // The flag stays set once raised. Later digits may wrap the 128-bit value, but then only the
    // approximation is used.
    if (value > std::numeric_limits<std::uint64_t>::max()) overflow = true;
  }
  return number_value(negative, value, overflow, approx);
}

// The order of the tests matters: "0" alone is not octal, and the 0b and 0x prefixes must be
// recognised before the leading-zero rule would read them in base 8. "-0x1F" gives -31 and "010"
// gives 8.
Json construct_int(const std::string& raw) {
  std::string value = remove_underscores(raw);
  bool negative = false;
  if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
    negative = value[0] == '-';
    value.erase(0, 1);
  }
  if (value == "0") return Json(0);
  if (value.rfind("0b", 0) == 0) return integer_value(negative, value.substr(2), 2);
  if (value.rfind("0x", 0) == 0) return integer_value(negative, value.substr(2), 16);
  if (!value.empty() && value[0] == '0') return integer_value(negative, value, 8);
  if (value.find(':') != std::string::npos) {
    // Sexagesimal ("1:30" is 90): base-60 digits, of which only the first may be large.
    unsigned __int128 total = 0;
    bool overflow = false;
    long double approx = 0;
    std::size_t start = 0;
    // Each part is read as decimal and added to 60 times the total so far: "1:30:15" goes 1, 90,
    // 5415. The exact and approximate totals run side by side, and a part already too large for
    // uint64 makes the whole result floating-point.
    while (true) {
      std::size_t end = value.find(':', start);
      const Json part = integer_value(false, value.substr(start, end == std::string::npos ? std::string::npos : end - start), 10);
      approx = approx * 60 + (part.is_number_float() ? part.get<double>() : static_cast<long double>(part.get<std::uint64_t>()));
      if (part.is_number_float()) {
        overflow = true;
      } else {
        total = total * 60 + part.get<std::uint64_t>();
        if (total > std::numeric_limits<std::uint64_t>::max()) overflow = true;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return number_value(negative, total, overflow, approx);
  }
  return integer_value(negative, value, 10);
}

Json construct_float(const std::string& raw) {
  std::string value = remove_underscores(raw);
  // Folds ".Inf" and ".NAN" to the two spellings compared below, and an exponent's "E" to "e".
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  double sign = 1;
  if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
    if (value[0] == '-') sign = -1;
    value.erase(0, 1);
  }
  if (value == ".inf") return Json(sign * std::numeric_limits<double>::infinity());
  if (value == ".nan") return Json(std::numeric_limits<double>::quiet_NaN());
  // Base 60 again, with a fraction allowed: "1:30.5" is 1 * 60 + 30.5 = 90.5. The sign was removed
  // beforehand and applies to the total, not just to the first part.
  if (value.find(':') != std::string::npos) {
    double total = 0;
    std::size_t start = 0;
    while (true) {
      std::size_t end = value.find(':', start);
      total = total * 60 + py_float_of_text(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return Json(sign * total);
  }
  return Json(sign * py_float_of_text(value));
}

// Plain scalars come here only after matching the pattern, so the KeyError can only arise from an
// explicit "!!bool" on some other text. Such a tag also accepts mixed case like "tRue".
Json construct_bool(const std::string& text) {
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "yes" || lower == "true" || lower == "on") return Json(true);
  if (lower == "no" || lower == "false" || lower == "off") return Json(false);
  throw KeyError("'" + lower + "'");
}

// yaml-cpp counts lines and columns from 0, people from 1.
std::string where(const YAML::Mark& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

[[noreturn]] void unknown_tag(const std::string& tag, const YAML::Mark& mark) {
  throw ValueError("could not determine a constructor for the tag '" + tag + "' (" + where(mark) + ")");
}

// The parser writes the escapes "\N" and "\_" of double-quoted scalars as the single bytes 0x85 and
// 0xA0 rather than as UTF-8; the stream itself was checked to be UTF-8, so a stray byte of the two
// can only come from those escapes.
std::string escapes_as_utf8(const std::string& text) {
  // Only a quick way out. Both bytes also occur inside valid characters ("à" is C3 A0), so the
  // loop below decides sequence by sequence and changes just those that stand alone.
  if (text.find_first_of("\x85\xA0") == std::string::npos) return text;
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    if (next_code_point(text, at) == kInvalidCodePoint && (text[start] == '\x85' || text[start] == '\xA0')) {
      // U+0085 and U+00A0 are encoded as C2 followed by the byte itself.
      out += '\xC2';
      out += text[start];
      at = start + 1;
    } else {
      out.append(text, start, at - start);
    }
  }
  return out;
}

// yaml-cpp marks an untagged plain scalar with "?" and a quoted one with "!". That is why 12
// becomes a number and "12" in quotes stays text. An explicit standard tag overrides both, and an
// unknown one is an error.
Json construct_scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string text = escapes_as_utf8(node.Scalar());
  if (tag == "?" || tag.empty()) {
    // YAML 1.1 gives a plain "=" a type of its own, for which there is no value in the tree; in
    // quotes it is ordinary text.
    if (text == "=") unknown_tag(kTagPrefix + "value", node.Mark());
    return resolve_plain_scalar(text);
  }
  if (tag == "!") return Json(text);
  if (tag.rfind(kTagPrefix, 0) == 0) {
    const std::string kind = tag.substr(kTagPrefix.size());
    if (kind == "str") return Json(text);
    if (kind == "null") return Json(nullptr);
    if (kind == "bool") return construct_bool(text);
    if (kind == "int") return construct_int(text);
    if (kind == "float") return construct_float(text);
    if (kind == "timestamp") return Json(text);
  }
  unknown_tag(tag, node.Mark());
}

// A mapping key becomes the text the tree uses as key: texts stay, other scalars take their
// written form.
std::string key_text(const YAML::Node& key) {
  // Keys are resolved like values before they become text: 0x10 turns into "16", and a plain yes
  // into "True". Sequences and mappings cannot be keys.
  if (key.IsNull()) return "null";
  if (!key.IsScalar()) throw ValueError("found unhashable key (" + where(key.Mark()) + ")");
  Json value = construct_scalar(key);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return py_float_repr(value.get<double>());
  return value.dump();
}

// Aliases make a tree out of a graph: each one is built again in full where it is used, so a few
// hundred bytes of nested aliases would expand to billions of values, and an alias inside its own
// anchor to an endless tree. What one document may expand to is bounded; a configuration holds a
// few dozen values.
struct Expansion {
  static constexpr std::size_t max_values = 100000;
  static constexpr int max_depth = 500;
  // The count of values only grows during a load, while the depth falls again whenever a nested
  // value is finished.
  std::size_t values = 0;
  int depth = 0;
};

// Charges one value and one level to the expansion for as long as a construct() call lasts. The
// limits are tested on entry, before any children are visited, so the recursion stops at the limit
// instead of exhausting the stack. A throw from the constructor skips the destructor, which does
// no harm because it ends the load that owns the counters.
class ExpansionStep {
 public:
  ExpansionStep(Expansion& expansion, const YAML::Node& node) : expansion_(expansion) {
    if (++expansion_.values > Expansion::max_values)
      throw ValueError("the document expands to more than " + std::to_string(Expansion::max_values) +
                       " values through aliases (" + where(node.Mark()) + ")");
    if (++expansion_.depth > Expansion::max_depth)
      throw ValueError("the document nests deeper than " + std::to_string(Expansion::max_depth) + " levels (" +
                       where(node.Mark()) + ")");
  }
  ~ExpansionStep() { --expansion_.depth; }
  ExpansionStep(const ExpansionStep&) = delete;
  ExpansionStep& operator=(const ExpansionStep&) = delete;

 private:
  Expansion& expansion_;
};

// Builds a node and everything below it. An alias shows up as the node it refers to, so it is
// walked and charged again at each use.
Json construct(const YAML::Node& node, Expansion& expansion) {
  ExpansionStep step(expansion, node);
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Json(nullptr);
    case YAML::NodeType::Scalar:
      return construct_scalar(node);
    case YAML::NodeType::Sequence: {
      const std::string& tag = node.Tag();
      // Collections accept no tag, the non-specific ones or their own standard tag; others, such
      // as "!!set" on a mapping, are refused.
      if (tag != "?" && tag != "!" && !tag.empty() && tag != kTagPrefix + "seq") unknown_tag(tag, node.Mark());
      Json out = Json::array();
      for (const auto& item : node) out.push_back(construct(item, expansion));
      return out;
    }
    case YAML::NodeType::Map: {
      const std::string& tag = node.Tag();
      if (tag != "?" && tag != "!" && !tag.empty() && tag != kTagPrefix + "map") unknown_tag(tag, node.Mark());
      // Merge keys ("<<: *base" or "<<: [*a, *b]"): the merged entries come first, earlier maps of a
      // list win over later ones, and the mapping's own entries win over all of them.
      Json out = Json::object();
      // Held back until all merges are done, so that an own entry overrides a merged one even when
      // it stands before the "<<".
      std::vector<std::pair<YAML::Node, YAML::Node>> own;
      for (const auto& entry : node) {
        const YAML::Node key = entry.first;
        // A quoted "<<" carries the tag "!" and is therefore an ordinary key.
        const bool merge = key.IsScalar() && (key.Tag() == "?" || key.Tag() == kTagPrefix + "merge") &&
                           key.Scalar() == "<<";
        if (!merge) {
          own.emplace_back(entry.first, entry.second);
          continue;
        }
        const YAML::Node value = entry.second;
        std::vector<YAML::Node> sources;
        if (value.IsMap()) {
          sources.push_back(value);
        } else if (value.IsSequence()) {
          for (const auto& item : value) {
            if (!item.IsMap())
              throw ValueError("expected a mapping for merging, but found " + std::string(item.IsSequence() ? "sequence" : "scalar") +
                               " (" + where(item.Mark()) + ")");
            // Inserting at the front reverses the list. For [*a, *b] the sources become b, a; a is
            // written last and wins where both have a key.
            sources.insert(sources.begin(), item);
          }
        } else {
          throw ValueError("expected a mapping or list of mappings for merging, but found scalar (" +
                           where(value.Mark()) + ")");
        }
        for (const auto& source : sources) {
          // Going through construct() resolves the source's own "<<" entries first and counts its
          // values against the limits.
          const Json merged = construct(source, expansion);
          for (const auto& [k, v] : merged.items()) out[k] = v;
        }
      }
      // Keys with the same text share one entry and the later one wins, for example 1 and "1".
      for (const auto& [key, value] : own) out[key_text(key)] = construct(value, expansion);
      return out;
    }
  }
  return Json(nullptr);
}

// Takes a document's events and keeps nothing.
class DocumentCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// YAML streams hold printable characters only (tab and the line breaks aside). Refusing the others
// up front is what PyYAML's reader does, and it keeps them away from the parser, which can loop
// for ever on some of them (",\x17\x17").
void check_characters(std::string_view text) {
  // Decodes one character per turn. DEL, the C1 controls other than U+0085, and U+FFFE and U+FFFF
  // are refused along with most C0 controls.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = next_code_point(text, at);
    const bool printable = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
                           (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                           (c >= 0x10000 && c <= 0x10FFFF);
    if (printable) continue;
    char code[16];
    if (c == kInvalidCodePoint) {
      // `at` has already moved on, so `start` is used for both the byte and the position.
      // Positions in these messages count bytes, not characters.
      std::snprintf(code, sizeof code, "#x%02x", static_cast<unsigned char>(text[start]));
      throw ValueError(std::string("unacceptable byte ") + code + ": invalid UTF-8 (position " + std::to_string(start) + ")");
    }
    std::snprintf(code, sizeof code, "#x%04x", static_cast<unsigned>(c));
    throw ValueError(std::string("unacceptable character ") + code + ": special characters are not allowed (position " +
                     std::to_string(start) + ")");
  }
}

// --- writing -------------------------------------------------------------------------------------

bool printable_plain_char(unsigned char c) { return c >= 0x20 && c != 0x7f; }

// Control characters, line breaks and tabs included, can only be escaped inside double quotes;
// single quotes have no escapes.
bool needs_double_quotes(const std::string& text) {
  for (unsigned char c : text)
    if (!printable_plain_char(c) && c < 0x80) return true;
  return false;
}

// Tells whether the text can stand without quotes and still load as the same text. Where that
// would take a closer look at the context, it answers no, since needless quotes cost nothing.
bool can_be_plain(const std::string& text) {
  if (text.empty()) return false;
  // Texts such as "12", "yes" or "null" would load as another type.
  if (!resolve_plain_scalar(text).is_string()) return false;
  // These three resolve to text above but mean something else when bare: "=" is refused on
  // loading, "<<" as a key merges, and a timestamp is a date to other readers.
  if (text == "=" || text == "<<" || std::regex_match(text, timestamp_pattern())) return false;
  static const std::string leading_indicators = "-?:,[]{}#&*!|>'\"%@` \t";
  if (leading_indicators.find(text.front()) != std::string::npos) return false;
  if (text.back() == ' ' || text.back() == '\t') return false;
  for (unsigned char c : text) {
    // Stricter than YAML, which gives ':' and '#' a meaning only next to a space or the end: "a:b"
    // is quoted too.
    if (c == ':' || c == '#' || c == '\t') return false;
    if (!printable_plain_char(c)) return false;
  }
  return true;
}

std::string double_quoted(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        // The remaining control characters become two hex digits, so 0x1B is written \x1B.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The one-line form of a value. Arrays and objects get here only when empty, because the callers
// send the others through emit(), hence the fixed "[]" and "{}".
std::string scalar_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double v = value.get<double>();
      // YAML's own spellings, which the float pattern reads back; the Python ones would load as
      // text.
      if (std::isnan(v)) return ".nan";
      if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
      std::string text = py_float_repr(v);
      // "1e+16" would read back as text under the YAML 1.1 rules; "1.0e+16" reads as a float.
      if (text.find('.') == std::string::npos) {
        auto e = text.find('e');
        if (e != std::string::npos) text.insert(e, ".0");
      }
      return text;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (can_be_plain(text)) return text;
      if (needs_double_quotes(text)) return double_quoted(text);
      std::string out = "'";
      for (char c : text) {
        // Doubling is the only escape in single quotes: it's becomes 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
      }
      return out + "'";
    }
    case Json::value_t::array:
      return "[]";
    case Json::value_t::object:
      return "{}";
    default:
      throw TypeError("cannot represent a value of this kind in YAML");
  }
}

// True for what needs lines of its own; scalars and empty collections fit after "key:" or "- ".
bool is_block(const Json& value) { return (value.is_object() || value.is_array()) && !value.empty(); }

// Declared ahead because emit() and emit_sequence_item() call each other.
void emit(const Json& value, int indent, std::string& out);

void emit_sequence_item(const Json& item, int indent, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (is_block(item)) {
    // The item's first line goes right after "- ", its other lines two columns in.
    std::string nested;
    // Written at indent + 2, the first line starts with that many spaces, which are cut off and
    // replaced by the padding and "- ", equally wide. At indent 0 an object with a and b gives "-
    // a: 1", then "  b: 2". A sequence within a sequence comes out as "- - 1" in the same way.
    emit(item, indent + 2, nested);
    out += pad + "- " + nested.substr(static_cast<std::size_t>(indent) + 2);
  } else {
    out += pad + "- " + scalar_text(item) + "\n";
  }
}

void emit(const Json& value, int indent, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      // Keys follow the quoting rules of values, so the key "1" is written in quotes.
      out += pad + scalar_text(Json(key)) + ":";
      if (child.is_object() && !child.empty()) {
        out += "\n";
        emit(child, indent + 2, out);
      } else if (child.is_array() && !child.empty()) {
        out += "\n";
        // A sequence under a key keeps the key's own indentation, as PyYAML writes it; the dash is
        // enough to tell its items from the next key. Nested mappings do need the two extra
        // columns.
        emit(child, indent, out);
      } else {
        out += " " + scalar_text(child) + "\n";
      }
    }
  } else if (value.is_array()) {
    for (const auto& item : value) emit_sequence_item(item, indent, out);
  } else {
    out += pad + scalar_text(value) + "\n";
  }
}

}  // namespace

// Decides the type of an unquoted scalar. Whatever matches no pattern is text, such as "1.2.3".
// can_be_plain() relies on this same function, which keeps written texts and loaded ones in
// agreement.
Json resolve_plain_scalar(const std::string& text) {
  if (is_null_text(text)) return Json(nullptr);
  if (std::regex_match(text, bool_pattern())) return construct_bool(text);
  if (std::regex_match(text, float_pattern())) return construct_float(text);
  if (std::regex_match(text, int_pattern())) return construct_int(text);
  return Json(text);
}

// The steps build on each other: the character check must come before the parser sees the stream,
// and the count before YAML::Load, which builds the tree. Parser errors leave as ValueError.
Json load(std::string_view text) {
  check_characters(text);
  const std::string stream(text);
  // Declared outside the try block because the conversion below still needs it.
  YAML::Node document;
  try {
    // The documents are counted first, with no tree built, and never past two: on some malformed
    // streams (", x") the parser reports an empty document for ever without moving on.
    std::istringstream in(stream);
    YAML::Parser parser(in);
    DocumentCounter counter;
    int documents = 0;
    while (documents < 2 && parser.HandleNextDocument(counter)) ++documents;
    // A stream that is empty or holds only comments has no document and loads as null.
    if (documents == 0) return Json(nullptr);
    if (documents > 1) throw ValueError("expected a single document in the stream, but found another document");
    document = YAML::Load(stream);
  } catch (const YAML::Exception& error) {
    // The message is "yaml-cpp: error at line L, column C: <reason>": position and reason only.
    throw ValueError(error.what());
  }
  try {
    // Fresh counters for each load, so the limits apply to one document at a time.
    Expansion expansion;
    return construct(document, expansion);
  } catch (const YAML::Exception& error) {
    throw ValueError(error.what());
  }
}

std::string dump(const Json& value) {
  // A scalar or empty collection makes a one-line document. Either way the text ends with a line
  // break.
  if (!is_block(value)) return scalar_text(value) + "\n";
  std::string out;
  emit(value, 0, out);
  return out;
}

}  // namespace tolvane::yaml
