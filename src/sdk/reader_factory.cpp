/*
 * Builds the shared plate reader and screens the version text a caller may give. The two functions
 * do not call each other, so a caller taking a version has to run the check itself before
 * building; construction errors pass through to the caller.
 */
#include "sdk/reader_factory.hpp"

#include "common/errors.hpp"
#include "sdk/console.hpp"
#include "common/unicode_case.hpp"

namespace tolvane::sdk {

const char* const kRemovedGenerationMessage =
    "The v14, v15 and v16 reader models were removed in tolvane-anpr 4.0. Use the v17 models instead "
    "(version='v17'), or stay on a 3.x release of tolvane-anpr.";

std::shared_ptr<tl_anpr_ocr_v17_base> tl_anpr_ocr_v17(const std::string& model, const std::string& region,
                                                      const std::string& backend, const ort::SessionThreads& threads) {
  if (verbose_level() > 0) {
    print_ocr_v17("Initializing Tolvane ANPR OCR V17 (2026)");
    print_ocr_v17("Model: " + model + ", Region: " + region + ", Backend: " + backend);
  }
  return std::make_shared<tl_anpr_ocr_v17_base>(model, region, backend, threads);
}

void check_reader_version(const std::optional<std::string>& version) {
  const std::string key = !version || version->empty() ? "v17" : py_lower(*version);
  if (key == "v17" || key == "17") return;
  if (key == "v14" || key == "14" || key == "v15" || key == "15" || key == "v16" || key == "16") {
    throw ValueError(kRemovedGenerationMessage);
  }
  // Dereferencing version is fine here: nullopt became "v17" above and has already returned, so a
  // text is present and is quoted as given.
  throw ValueError("Invalid version: " + *version + ". Use 'v17'");
}

}  // namespace tolvane::sdk
