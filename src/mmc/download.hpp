#pragma once
// Whole-or-nothing downloads: the body goes to a temporary file beside the target, which replaces
// the target only when the transfer is complete and, when a digest is known, matches it.
#include <optional>
#include <string>

#include "common/http_client.hpp"

namespace tolvane::mmc {

struct DownloadRequest {
  std::string url;
  std::string destination;
  double timeout_sec = 60.0;  // connect and each read
  std::optional<std::string> expected_sha256;
  http::Headers headers;
};

// Throws RuntimeError (with the HTTP status or the transfer's own failure text) or OSError; the
// destination is untouched then and no temporary file stays behind. Returns the SHA-256 of the body.
std::string download_to_file(const DownloadRequest& request);

}  // namespace tolvane::mmc
