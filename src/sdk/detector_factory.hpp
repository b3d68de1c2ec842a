#pragma once
// tl_anpr_detector_v17: the one way callers get a plate detector. Checks the model name, resolves the
// backend and builds the matching class (TensorRT, CUDA, DirectML, else CPU), loaded.
#include <memory>
#include <string>
#include <utility>

#include "sdk/detector.hpp"

namespace tolvane::sdk {

// ("640p", "fp32") from "640p_fp32" or "v17_640p_fp32".
std::pair<std::string, std::string> parse_v17_model_string(const std::string& model_name);

// ValueError "Invalid model: <name>" for names other than 320p_fp32 / 640p_fp32 (optionally "v17_").
// `conf_text` / `iou_text` are the thresholds as the caller wrote them, for the verbose summary
// (empty: Python's form of the number). `threads`: the model session's threads (not TensorRT's).
std::shared_ptr<tl_anpr_detector_v17_base> tl_anpr_detector_v17(const std::string& model_name,
                                                                const std::string& backend = "auto",
                                                                double conf_thres = 0.25, double iou_thres = 0.5,
                                                                const std::string& conf_text = "",
                                                                const std::string& iou_text = "",
                                                                const ort::SessionThreads& threads = {});

}  // namespace tolvane::sdk
