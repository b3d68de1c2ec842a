/*
 * Splits form bodies held whole in memory into FormPart lists, one for each field or upload. For
 * multipart, multipart_boundary first takes the boundary from the Content-Type; parse_multipart
 * then steps from delimiter to delimiter and reads each Content-Disposition with the same
 * parameter parser. Urlencoded bodies are cut at "&" and "=" before percent_decode sees them.
 * Nothing is kept between calls, and malformed multipart input or too many parts ends the parse
 * with an exception instead of a partial list.
 */
#include "server/http/multipart.hpp"

#include <algorithm>
#include <cctype>

#include "common/errors.hpp"
#include "common/pyform.hpp"
#include "common/unicode_case.hpp"
#include "common/utf8.hpp"

namespace tolvane::server::http {
namespace {

std::string too_many_fields() {
  return "Too many fields. Maximum number of fields is " + std::to_string(max_form_fields) + ".";
}

std::string_view trim(std::string_view text) { return py_strip_chars(text, " \t"); }

// Returns -1 for anything but a hex digit, so percent_decode can test both digits before it
// combines them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct HeaderParams {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  // Keys were lower-cased while parsing, so pass a lower-case name. The first of several equal
  // keys wins, and the pointer lives no longer than this object.
  const std::string* find(std::string_view name) const {
    for (const auto& [key, val] : params) {
      if (key == name) return &val;
    }
    return nullptr;
  }
};

// `value; key=val; key="quoted \"val\""` as browsers and curl write Content-Type and
// Content-Disposition.
HeaderParams parse_header_params(std::string_view text) {
  HeaderParams out;
  std::size_t i = 0;
  std::size_t semi = text.find(';');
  // Without a semicolon the count is npos, so the whole text becomes the value and the parameter
  // loop does not run.
  out.value = ascii_lower(trim(text.substr(0, semi)));
  i = semi == std::string_view::npos ? text.size() : semi + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ';')) ++i;
    std::size_t key_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
    std::string key = ascii_lower(trim(text.substr(key_start, i - key_start)));
    std::string val;
    if (i < text.size() && text[i] == '=') {
      ++i;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i < text.size() && text[i] == '"') {
        ++i;
        while (i < text.size() && text[i] != '"') {
          // A backslash escapes just a quote or another backslash. In filename="C:\tmp\a.txt" the
          // backslashes are followed by letters and stay in the name.
          if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
          val.push_back(text[i++]);
        }
        // An unclosed quote has already run to the end of the text, so there is nothing to step
        // over.
        if (i < text.size()) ++i;  // closing quote
        while (i < text.size() && text[i] != ';') ++i;
      } else {
        std::size_t start = i;
        while (i < text.size() && text[i] != ';') ++i;
        val = std::string(trim(text.substr(start, i - start)));
      }
    }
    // A key without "=" is kept with an empty value, while an empty key, as after a trailing ";",
    // is dropped.
    if (!key.empty()) out.params.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

}  // namespace

std::string valid_utf8(std::string_view bytes) { return utf8_decode_replace(bytes); }

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". An incomplete or non-hex escape such as "%4"
      // or "%zz" stays as written.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // UTF-8 is checked after all escapes are decoded, because one character may span several:
  // "%C3%A9" is two bytes but one letter.
  return valid_utf8(out);
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto parsed = parse_header_params(content_type);
  if (parsed.value != "multipart/form-data") return std::nullopt;
  const std::string* boundary = parsed.find("boundary");
  // The boundary keeps its letter case, since the body must match it byte for byte.
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return *boundary;
}

std::vector<FormPart> parse_multipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) throw ValueError("Missing boundary in multipart.");
  const std::string delimiter = "--" + std::string(boundary);
  std::vector<FormPart> parts;

  // The first delimiter may sit at the very start or after a preamble line.
  std::size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    pos = body.find("\r\n" + delimiter);
    if (pos == std::string_view::npos) throw ValueError("Multipart body has no boundary line");
    pos += 2 + delimiter.size();
  }
  // The line break before a delimiter belongs to the delimiter, so it does not end up in the
  // content.
  const std::string next_delimiter = "\r\n" + delimiter;
  std::size_t files = 0;
  std::size_t fields = 0;
  for (;;) {
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter; the epilogue is ignored
    // Transport padding after a delimiter, then its line break.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") throw ValueError("Malformed multipart boundary line");
    pos += 2;

    std::size_t header_end = body.find("\r\n\r\n", pos);
    std::size_t headers_len;
    std::size_t content_start;
    // Here header_end may point at a blank line inside the content, so it must not be used. With
    // no header lines to read, the part is then rejected for lacking a Content-Disposition.
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      headers_len = 0;
      content_start = pos + 2;
    } else {
      if (header_end == std::string_view::npos) throw ValueError("Multipart part headers not terminated");
      headers_len = header_end - pos;
      content_start = header_end + 4;
    }
    std::string_view header_block = body.substr(pos, headers_len);
    FormPart part;
    bool has_disposition = false;
    std::size_t line_start = 0;
    while (line_start < header_block.size()) {
      std::size_t line_end = header_block.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = header_block.size();
      std::string_view line = header_block.substr(line_start, line_end - line_start);
      line_start = line_end + 2;
      std::size_t colon = line.find(':');
      // Folded headers are not joined: a continuation line without a colon is an error.
      if (colon == std::string_view::npos) throw ValueError("Malformed multipart part header");
      std::string name = ascii_lower(trim(line.substr(0, colon)));
      std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        auto parsed = parse_header_params(value);
        if (parsed.value != "form-data") throw ValueError("Multipart part is not form-data");
        const std::string* field = parsed.find("name");
        if (!field) throw ValueError("Multipart part has no name");
        part.name = valid_utf8(*field);
        if (const std::string* file = parsed.find("filename")) part.filename = valid_utf8(*file);
        has_disposition = true;
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    if (!has_disposition) throw ValueError("Multipart part has no Content-Disposition");
    // Counted before the content is searched: a body of many tiny parts stops here, early.
    if (part.is_file() ? ++files > max_form_files : ++fields > max_form_fields) {
      // Files and fields have separate counters. With a limit of 1000, the 1001st part of either
      // kind throws.
      throw FormLimitError(part.is_file() ? "Too many files. Maximum number of files is " + std::to_string(max_form_files) + "."
                                          : too_many_fields());
    }

    // A delimiter counts only when followed by "--" or by (padding and) a line break; anything else is
    // part of the content, as lenient parsers read it.
    std::size_t content_end = content_start;
    for (;;) {
      content_end = body.find(next_delimiter, content_end);
      if (content_end == std::string_view::npos) throw ValueError("Multipart body is not terminated");
      std::size_t after = content_end + next_delimiter.size();
      while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
      // These are the same conditions the outer loop checks at its top, so a delimiter accepted
      // here cannot fail there. With boundary "b", the text "\r\n--bx" is content and the search
      // moves on.
      if (body.substr(content_end + next_delimiter.size(), 2) == "--" || body.substr(after, 2) == "\r\n") break;
      content_end += 1;
    }
    std::string_view content = body.substr(content_start, content_end - content_start);
    // File bytes stay exactly as sent; field text has invalid UTF-8 replaced.
    part.value = part.is_file() ? std::string(content) : valid_utf8(content);
    parts.push_back(std::move(part));
    pos = content_end + next_delimiter.size();
  }
}

std::vector<FormPart> parse_urlencoded(std::string_view body) {
  std::vector<FormPart> fields;
  std::size_t start = 0;
  // The last pair sets start to size + 1, which ends the loop. An empty body makes one pass and
  // yields no fields.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(start, end - start);
    if (!pair.empty()) {
      if (fields.size() == max_form_fields)
        throw FormLimitError(too_many_fields());
      std::size_t eq = pair.find('=');
      FormPart field;
      // Splitting comes before decoding, so "%26" and "%3D" inside a name or value remain data.
      // "a=1&&b" gives a = "1" and b = "", with the empty pair skipped.
      field.name = percent_decode(pair.substr(0, eq), true);
      field.value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
      fields.push_back(std::move(field));
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace tolvane::server::http
