#pragma once
// Where the detector and the reader get their model files: model provisioning, unless a test has
// put files of its own in place for given model choices.
#include <functional>
#include <string>
#include <vector>

namespace tolvane::sdk {

// download_anpr_detector_v17_model / download_anpr_ocr_v17_model, or the test override.
std::string detector_model_path(const std::string& choice);
std::vector<std::string> reader_model_paths(const std::string& choice);

// A hook returns the files for a choice, or an empty result to hand the choice to provisioning;
// it may also throw as provisioning would. An empty function removes the hook.
using ModelFilesHook = std::function<std::vector<std::string>(const std::string& choice)>;
void override_detector_model_files_for_testing(ModelFilesHook hook);
void override_reader_model_files_for_testing(ModelFilesHook hook);

}  // namespace tolvane::sdk
