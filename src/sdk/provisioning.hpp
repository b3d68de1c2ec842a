#pragma once
// Model provisioning: local paths of verified model files in the model cache, downloading missing or
// damaged files from the model store. Every failure is a ValueError with a message for the user.
#include <string>
#include <vector>

namespace tolvane::sdk {

// Path of the cached, verified detector model for "320p_fp32" / "640p_fp32" (optionally "v17_" prefixed).
std::string download_anpr_detector_v17_model(const std::string& model_name);

// {reader model path, reader configuration path} for "fp32" / "int8" (optionally "v17_" prefixed).
std::vector<std::string> download_anpr_ocr_v17_model(const std::string& model_name);

}  // namespace tolvane::sdk
