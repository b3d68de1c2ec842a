#pragma once
// The reader factory tl_anpr_ocr_v17 (the current generation), and the generation check of the
// Python factory tl_anpr_ocr, which takes the model generation as a version text.
#include <memory>
#include <optional>
#include <string>

#include "sdk/reader.hpp"

namespace tolvane::sdk {

std::shared_ptr<tl_anpr_ocr_v17_base> tl_anpr_ocr_v17(const std::string& model, const std::string& region,
                                                      const std::string& backend = "auto",
                                                      const ort::SessionThreads& threads = {});

// The removal message of the v14, v15 and v16 generations.
extern const char* const kRemovedGenerationMessage;

// version: nullopt or "" mean "v17"; "v17"/"17" in any case pass; "v14".."16" are refused as removed
// (ValueError with that message); anything else is ValueError "Invalid version: <version>. Use 'v17'".
void check_reader_version(const std::optional<std::string>& version);

}  // namespace tolvane::sdk
