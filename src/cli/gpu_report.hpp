#pragma once
// The `gpu-info` report: what inference backends this build's ONNX Runtime offers, with the CUDA and
// TensorRT versions it can find. The probing and the wording are apart so the wording can be checked
// for machines this one is not (a CUDA build, Windows).
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::cli {

struct GpuProbes {
  std::string package_version;
  std::string image_library;                      // e.g. "OpenCV: 4.6.0"
  bool onnx_runtime_present = true;               // the runtime library loaded
  std::optional<std::string> onnx_runtime_version;
  std::vector<std::string> providers;             // the runtime's available execution providers
  std::optional<int> cuda_runtime_version;        // cudaRuntimeGetVersion(), e.g. 12040
  std::optional<std::string> tensorrt_version;    // the TensorRT library's version, when it loads
  std::string system_name;                        // "Linux", "Windows", "Darwin"
  std::pair<std::string, std::string> conflict;   // (warning, gpu-setup target); empty when none
};

std::vector<std::string> gpu_report_lines(const GpuProbes& probes);

// Two installed runtime variants that would hide each other's providers. This build links one runtime
// library of its own, so there is never a pair to report.
std::pair<std::string, std::string> detect_ort_conflict();

GpuProbes probe_this_build();

}  // namespace tolvane::cli
