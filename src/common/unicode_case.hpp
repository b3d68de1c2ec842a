#pragma once
// Python's str.upper() and str.lower(): full, locale-free Unicode case mapping (U+00DF -> "SS",
// final sigma), done by ICU with the root locale. Bytes that are not valid UTF-8 pass unchanged.
#include <string>
#include <string_view>

namespace tolvane {

std::string py_upper(std::string_view text);
std::string py_lower(std::string_view text);

// ASCII letters only, every other byte unchanged (protocol tokens, file name extensions).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace tolvane
