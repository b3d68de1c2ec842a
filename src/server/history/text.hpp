#pragma once
// Text rules of the history store that follow Python's str methods (internal to the store).
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::server_db {

// The full upper-case form of one code point in UTF-8, or nullptr when it has none of its own.
const char* upper_case_mapping(std::uint32_t code_point);

// str.upper(): full, locale-free Unicode mapping. Bytes that are not valid UTF-8 pass unchanged.
std::string py_upper(std::string_view text);


}  // namespace tolvane::server_db
