#pragma once
// Python's str.lower() and str.strip() for the region vocabularies, which users type in any case and
// with any blanks around.
#include <string>

namespace tolvane::sdk {

// Lower case by the Unicode simple case mapping, independent of the process locale.
std::string python_lower(const std::string& text);
// Every occurrence of `from` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

}  // namespace tolvane::sdk
