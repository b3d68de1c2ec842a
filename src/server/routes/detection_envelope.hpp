#pragma once
// The detection response envelope (ANPRResponse) and its per-plate record
// (DetectionResult). The builders fill every field, null where there is no
// value; single-image routes send the envelope with the nulls dropped, batch
// items keep them.
#include <string>

#include "common/pyform.hpp"

namespace tolvane::server::routes {

// The envelope ("ANPRResponse") and its plate record ("DetectionResult") as schemas of the API
// document, by name: the fields the builders always fill are required, the others may be left out
// or null.
Json envelope_schemas();

// From a ProcessImageResult. Throws when a required key is missing.
Json build_response(const Json &result);
Json error_response(const std::string &error);
// The envelope as single-image routes send it: null fields left out, in plate
// records too.
Json without_nulls(const Json &envelope);

// CPython's lenient base64.b64decode: characters outside the alphabet are
// skipped, decoding ends after the first complete padded group; ValueError
// "Incorrect padding" (or the one-character text) for an incomplete group,
// "string argument should contain only ASCII characters" for non-ASCII text.
std::string b64decode(std::string_view text);

} // namespace tolvane::server::routes
