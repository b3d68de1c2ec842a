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

// A model name as a dynamic caller gives it: `text` is what is matched ("" for a value that counts as
// false), `shown` how the caller's value is quoted in the unknown-model message ("None" for nothing).
struct ModelName {
  std::string text;
  std::string shown;
};
std::string download_anpr_detector_v17_model(const ModelName& model_name);
std::vector<std::string> download_anpr_ocr_v17_model(const ModelName& model_name);

// The model choices, in the order the unknown-model message lists them.
const std::vector<std::string>& v17_detector_choices();
const std::vector<std::string>& v17_ocr_choices();

// The normalised choice ("v17_" prefix and ".dat" suffix removed once each), or V17ModelError
// "Unknown V17 model: <shown>. Use one of: <choices>".
std::string v17_model_choice(const ModelName& model_name, const std::vector<std::string>& choices);

// Local paths of `files` in the model cache, in order, after every file is verified or downloaded.
std::vector<std::string> v17_obtain(const std::vector<std::string>& files);

// What every entry point of the earlier model generations answers (always a ValueError).
extern const char* const removed_models_message;
[[noreturn]] void refuse_removed_model_entry_point();

}  // namespace tolvane::sdk
