#pragma once
// Reader factories: tl_anpr_ocr_v17 (the current generation) and tl_anpr_ocr, which takes the model
// generation as a version text and refuses the removed ones.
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

// version: nullopt or "" mean "v17"; "v17"/"17" in any case build a reader; "v14".."16" are refused as
// removed; anything else is ValueError "Invalid version: <version>. Use 'v17'".
std::shared_ptr<tl_anpr_ocr_v17_base> tl_anpr_ocr(const std::string& model, const std::string& region,
                                                  const std::optional<std::string>& version = std::string("v17"),
                                                  const std::string& backend = "auto");
// The generation check alone: true for the current one, throws otherwise.
void check_reader_version(const std::optional<std::string>& version);

}  // namespace tolvane::sdk
