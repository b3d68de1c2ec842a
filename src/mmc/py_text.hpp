#pragma once
// Small Python text behaviours the make/model/colour clients show to users.
#include <string>
#include <string_view>

namespace tolvane::mmc {


// bytes.decode("utf-8", errors="replace").
std::string utf8_decode_replace(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tolvane::mmc
