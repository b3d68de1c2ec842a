#pragma once
// Merging make/model/colour records from an enrichment client into the plate results of one run.
#include <string>

#include <opencv2/core.hpp>

#include "common/pyform.hpp"
#include "sdk/plate_types.hpp"

namespace tolvane::sdk {

// The plate list sent to enrich: {"ocr", "ltrb" relative to the image size, 4 decimals} per plate.
Json enrichment_plate_list(const Json& results, int width, int height);

// Calls client.enrich(image, plate list) once and merges the reply into `output` (its "results" rows
// and envelope keys) in place. Never throws for an ordinary failure: its text goes to "mmc_error".
void enrich_results(EnrichmentApi& client, const cv::Mat& image, Json& output);

// Merges an enrichment reply (the part after the enrich call); throws on a malformed reply.
void merge_enrichment_reply(const Json& reply, Json& output);

// "Kind: message", or the bare message for a runtime error: what "mmc_error" holds for a failure.
std::string enrichment_error_text(const std::exception& error);

}  // namespace tolvane::sdk
