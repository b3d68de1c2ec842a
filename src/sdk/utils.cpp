/*
 * Turns raw detector output into a short list of boxes, and backend names into one small
 * vocabulary. Suppression ranks indices by score and measures overlap pairwise, with the same
 * overlap function that compute_iou exposes. The backend half works from ONNX Runtime's provider
 * lists; whether CUDA works is found out by a trial start, whose failure text either becomes an
 * exception in prepare_gpu_runtime or is returned by cuda_runtime_problem. Nothing is cached, so
 * each such check repeats the trial.
 */
#include "sdk/utils.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "common/errors.hpp"
#include "common/onnx_runtime.hpp"
#include "common/unicode_case.hpp"
#include "sdk/console.hpp"

namespace tolvane::sdk {

namespace {

// Sides are clamped at zero, so an inverted box has area 0 instead of a negative or falsely
// positive one.
float box_area(const Box& box) {
  return std::max(0.0f, box[2] - box[0]) * std::max(0.0f, box[3] - box[1]);
}

// For (0,0,10,10) and (5,0,15,10) the shared part is 5 x 10 = 50 and the union 100 + 100 - 50 =
// 150, which gives about 0.33.
float overlap(const Box& a, const Box& b) {
  float width = std::min(a[2], b[2]) - std::max(a[0], b[0]);
  float height = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  // Boxes that are apart on both axes have two negative extents, whose product would look like a
  // real intersection. Boxes that merely touch end here too.
  if (width <= 0.0f || height <= 0.0f) return 0.0f;
  float intersection = width * height;
  float united = box_area(a) + box_area(b) - intersection;
  return united > 0.0f ? intersection / united : 0.0f;
}

bool listed(const std::vector<std::string>& providers, const std::string& name) {
  return std::find(providers.begin(), providers.end(), name) != providers.end();
}

// Starting the CUDA provider loads its library and the CUDA runtime; a session options object is
// enough to find out whether that works. Empty text when it does.
std::string cuda_start_failure() {
  try {
    ort::environment();
    Ort::SessionOptions options;
    OrtCUDAProviderOptionsV2* cuda = nullptr;
    Ort::ThrowOnError(Ort::GetApi().CreateCUDAProviderOptions(&cuda));
    // Releases the options on every way out, including when the append below throws.
    std::unique_ptr<OrtCUDAProviderOptionsV2, decltype(Ort::GetApi().ReleaseCUDAProviderOptions)> owner(
        cuda, Ort::GetApi().ReleaseCUDAProviderOptions);
    options.AppendExecutionProvider_CUDA_V2(*cuda);
  } catch (const std::exception& error) {
    // An empty result means success to the callers, so an exception without text needs a
    // substitute message.
    std::string text = error.what();
    return text.empty() ? "the CUDA execution provider could not start" : text;
  }
  return "";
}

}  // namespace

std::vector<float> compute_iou(const Box& box, const std::vector<Box>& boxes) {
  std::vector<float> result;
  result.reserve(boxes.size());
  for (const auto& other : boxes) result.push_back(overlap(box, other));
  return result;
}

std::vector<std::int64_t> nms(const std::vector<Box>& boxes, const std::vector<float>& scores,
                              float iou_thres) {
  if (boxes.size() != scores.size()) {
    throw ValueError("nms: " + std::to_string(boxes.size()) + " boxes but " + std::to_string(scores.size()) +
                     " scores");
  }
  // Sorting indices leaves boxes and scores in place, so the result refers to the caller's own
  // numbering.
  std::vector<std::int64_t> order(boxes.size());
  std::iota(order.begin(), order.end(), 0);
  // A NaN score (a broken model) ranks last: the ordering must stay strict for the sort.
  auto rank_of = [&](std::int64_t index) {
    return std::isnan(scores[index]) ? -std::numeric_limits<float>::infinity() : scores[index];
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return rank_of(a) > rank_of(b); });
  std::vector<std::int64_t> kept;
  std::vector<bool> suppressed(boxes.size(), false);
  // With scores 0.9, 0.8, 0.7 and a threshold of 0.5, where box 1 overlaps box 0 by 0.6 and box 2
  // overlaps only box 1, the result is {0, 2}: box 1 is dropped and therefore never gets to
  // suppress box 2.
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    std::int64_t index = order[rank];
    if (suppressed[index]) continue;
    kept.push_back(index);
    for (std::size_t later = rank + 1; later < order.size(); ++later) {
      std::int64_t other = order[later];
      if (!suppressed[other] && overlap(boxes[index], boxes[other]) > iou_thres) suppressed[other] = true;
    }
  }
  return kept;
}

void prepare_gpu_runtime() {
  // Only a runtime that really carries the CUDA provider has anything to prepare; a provider list
  // overridden for tests must not make this fail.
  if (!listed(ort::runtime_available_providers(), "CUDAExecutionProvider")) return;
  std::string failure = cuda_start_failure();
  if (!failure.empty()) throw RuntimeError(failure);
}

std::string normalize_backend(const std::string& name) {
  std::size_t first = name.find_first_not_of(" \t\n\r\f\v");
  std::size_t last = name.find_last_not_of(" \t\n\r\f\v");
  // Text made up only of blanks has no first position, and substr would throw on it; it becomes
  // empty and then "auto".
  std::string text = first == std::string::npos ? "" : name.substr(first, last - first + 1);
  text = ascii_lower(text);
  if (text.empty()) return "auto";
  if (text == "directml") return "dml";
  if (text == "tensorrt") return "trt";
  return text;
}

// Only the first provider counts, so CUDA followed by CPU yields "cuda". TensorRT reached through
// ONNX Runtime is "trt_onnx", distinct from the "trt" that normalize_backend produces.
std::optional<std::string> backend_of_providers(const std::vector<std::string>& providers) {
  if (providers.empty()) return std::nullopt;
  const std::string& first = providers.front();
  if (first == "CUDAExecutionProvider") return "cuda";
  if (first == "DmlExecutionProvider") return "dml";
  if (first == "TensorrtExecutionProvider") return "trt_onnx";
  if (first == "CPUExecutionProvider") return "cpu";
  return std::nullopt;
}

std::optional<std::string> session_backend(const Ort::Session& session, const std::string& /*requested*/) {
  return backend_of_providers(ort::session_providers(session));
}

std::string backend_unavailable_message(const std::string& name) {
  return "Backend '" + name + "' is not available on this machine; using CPU instead.";
}

void backend_unavailable(const std::string& name) { warn(backend_unavailable_message(name)); }

std::string cuda_runtime_problem() {
  ort::environment();
  if (!listed(Ort::GetAvailableProviders(), "CUDAExecutionProvider")) {
    return "ONNX Runtime offers no CUDAExecutionProvider (this build is CPU-only)";
  }
  return cuda_start_failure();
}

}  // namespace tolvane::sdk
