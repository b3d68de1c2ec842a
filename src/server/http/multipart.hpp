#pragma once
// multipart/form-data (RFC 7578) and application/x-www-form-urlencoded bodies. A part is a file only
// when its Content-Disposition carries a filename, as the routes' file parameters expect.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace tolvane::server::http {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // present: an uploaded file (even when empty)
  std::string content_type;              // of a file part; empty when the part named none
  std::string value;                     // field text or file bytes
  bool is_file() const { return filename.has_value(); }
};

// The boundary parameter of a multipart/form-data Content-Type, nullopt when there is none.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// More file parts, or more field parts, than a form may carry; the message says which.
class FormLimitError : public ValueError {
 public:
  using ValueError::ValueError;
};

inline constexpr std::size_t max_form_files = 1000;
inline constexpr std::size_t max_form_fields = 1000;

// Parses a whole multipart body. Throws ValueError on a malformed body (no closing delimiter,
// a part without Content-Disposition form-data name, bad header lines), FormLimitError beyond
// max_form_files files or max_form_fields fields.
std::vector<FormPart> parse_multipart(std::string_view body, std::string_view boundary);

// Parses an urlencoded form ("+" is a blank, %XX escapes, blank values kept). Throws FormLimitError
// beyond max_form_fields fields.
std::vector<FormPart> parse_urlencoded(std::string_view body);

// Percent-decoding; plus_as_space for query strings and forms. Invalid UTF-8 in the result is replaced
// by U+FFFD, as Python's unquote does.
std::string percent_decode(std::string_view text, bool plus_as_space);
std::string valid_utf8(std::string_view bytes);

}  // namespace tolvane::server::http
