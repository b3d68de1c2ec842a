#pragma once
// The road of one encoded image through the server: refuse without models, bind
// the request's region, decode, recognise, store the detection and its
// pictures, count, follow the enrichment quota, log, raise watchlist alerts and
// answer the ProcessImageResult. One blocking call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/pyform.hpp"

namespace tolvane::server::core {

struct ImageJob {
  std::string_view image_bytes;
  std::string client_ip = "unknown";
  std::optional<std::string> region;
  int use_mmc = 0;
  bool store = true;
  std::optional<std::string> source;
};

// {"detection_id", "results", "processing_sec", "detector_sec", "ocr_sec",
// "watchlist_hits", "image_paths", then the enrichment meta keys present}.
// Throws HttpError 503 while no models are loaded (nothing else happens then);
// every other failure propagates unchanged.
Json process_image(const ImageJob &job);

// White-space runs collapsed to one blank, trimmed, the first 64 characters;
// nullopt when empty.
std::optional<std::string>
clean_source(const std::optional<std::string> &source);

inline constexpr const char *models_not_loaded_detail = "Models not loaded";

} // namespace tolvane::server::core
