#pragma once
// Base64 text as Python's base64 module reads it.
#include <string>
#include <string_view>

namespace tolvane {

// base64.b64decode(text) (non-strict): characters outside the alphabet are skipped, decoding stops
// after the first complete "=" group ("QQ==junk" gives "A"). ValueError "string argument should contain
// only ASCII characters" for non-ASCII text; ValueError "Incorrect padding" for an open group, and
// "Invalid base64-encoded string: number of data characters (N) cannot be 1 more than a multiple of 4"
// for one character left over.
std::string py_b64decode(std::string_view text);

}  // namespace tolvane
