/*
 * Turns a model name and a backend request into a constructed detector. The name is checked first,
 * then split into resolution and precision, and the backend is normalised and resolved before a
 * class is chosen. The resolved name, not the requested one, goes to the constructor.
 */
#include "sdk/detector_factory.hpp"

#include "common/errors.hpp"
#include "common/pyform.hpp"
#include "sdk/console.hpp"
#include "sdk/detector_backends.hpp"
#include "sdk/detector_tensorrt.hpp"
#include "sdk/utils.hpp"

namespace tolvane::sdk {

// Splits at each underscore and drops a leading "v17": "v17_640p_fp32" becomes "640p" and "fp32",
// while "640p_trt_fp16" leaves three parts and throws. Empty parts count, so "640p_" passes here
// with an empty precision; the factory's own name check is stricter.
std::pair<std::string, std::string> parse_v17_model_string(const std::string& model_name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t cut = model_name.find('_', start);
    parts.push_back(model_name.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  if (!parts.empty() && parts.front() == "v17") parts.erase(parts.begin());
  if (parts.size() != 2) throw ValueError("Invalid model: " + model_name);
  return {parts[0], parts[1]};
}

std::shared_ptr<tl_anpr_detector_v17_base> tl_anpr_detector_v17(const std::string& model_name,
                                                                const std::string& backend, double conf_thres,
                                                                double iou_thres, const std::string& conf_text,
                                                                const std::string& iou_text,
                                                                const ort::SessionThreads& threads) {
  const bool verbose = verbose_level() > 0;
  // Removes one "v17_" prefix of four characters, for the comparison only; errors and progress
  // lines keep the caller's spelling. A bad name throws before any backend is resolved.
  std::string checked = model_name.rfind("v17_", 0) == 0 ? model_name.substr(4) : model_name;
  if (checked != "320p_fp32" && checked != "640p_fp32") throw ValueError("Invalid model: " + model_name);
  auto [resolution, precision] = parse_v17_model_string(model_name);
  std::string resolved = get_best_backend(normalize_backend(backend));
  if (verbose) {
    print_detector("Initializing Tolvane ANPR Detector v17");
    print_detector("Model: " + model_name);
    print_detector("Backend: " + resolved);
    print_detector("Precision: " + precision);
    print_detector("Confidence threshold: " + (conf_text.empty() ? py_float_repr(conf_thres) : conf_text));
    print_detector("IoU threshold: " + (iou_text.empty() ? py_float_repr(iou_thres) : iou_text));
  }
  if (resolved == "trt") {
    // The session threads are not passed on, as this class has no ONNX Runtime session.
    return std::make_shared<tl_anpr_detector_v17_trt>(resolution, resolved, precision, conf_thres, iou_thres);
  }
  if (resolved == "cuda") {
    return std::make_shared<tl_anpr_detector_v17_cuda>(resolution, resolved, precision, conf_thres, iou_thres,
                                                       threads);
  }
  if (resolved == "dml") {
    return std::make_shared<tl_anpr_detector_v17_dml>(resolution, resolved, precision, conf_thres, iou_thres,
                                                      threads);
  }
  // Any other resolved name ends here, not just "cpu", and is still passed on as the backend name.
  return std::make_shared<tl_anpr_detector_v17_cpu>(resolution, resolved, precision, conf_thres, iou_thres,
                                                      threads);
}

}  // namespace tolvane::sdk
