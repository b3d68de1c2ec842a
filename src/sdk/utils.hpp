#pragma once
// Package utility services shared by the detector and the reader: box suppression and the small
// backend vocabulary (names, availability notices, what a session really runs on).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace tolvane::sdk {

using Box = std::array<float, 4>;  // x1, y1, x2, y2 in pixels

// Intersection over union of `box` with each of `boxes` (areas without the +1 pixel convention).
std::vector<float> compute_iou(const Box& box, const std::vector<Box>& boxes);

// Greedy suppression: candidates by descending score (equal scores keep their order); a candidate is
// dropped when its overlap with a kept one is above `iou_thres` (an overlap equal to it is kept).
// Returns indices 0..N-1 of the kept candidates, best first. ValueError when sizes differ.
std::vector<std::int64_t> nms(const std::vector<Box>& boxes, const std::vector<float>& scores,
                              float iou_thres = 0.5f);

// Makes the GPU runtime usable before a CUDA session is built. Throws RuntimeError when the CUDA
// provider is listed but cannot start.
void prepare_gpu_runtime();

// Canonical backend name: blanks around dropped, lower case; "" -> "auto"; "directml" -> "dml",
// "tensorrt" -> "trt". Other names pass through (and are later found unavailable).
std::string normalize_backend(const std::string& name = "auto");

// What the session really runs on, judged by its first provider: "cuda", "dml", "trt_onnx", "cpu";
// nullopt for a provider outside that vocabulary. `requested` is "cuda" or "dml".
std::optional<std::string> session_backend(const Ort::Session& session, const std::string& requested);
std::optional<std::string> backend_of_providers(const std::vector<std::string>& providers);

// Notice that a requested backend cannot be used here (a UserWarning); the caller runs on the CPU.
void backend_unavailable(const std::string& name);
std::string backend_unavailable_message(const std::string& name);

// "" when ONNX Runtime can start its CUDA provider, else a sentence saying what stops it.
std::string cuda_runtime_problem();

}  // namespace tolvane::sdk
