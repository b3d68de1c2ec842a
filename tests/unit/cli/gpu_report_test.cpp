// The gpu-info wording for machines this one is not: a CUDA build, TensorRT, Windows.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/gpu_report.hpp"

namespace tolvane::cli {
namespace {

// The baseline machine: Linux with the CPU provider alone. Each test takes a fresh copy and
// changes just the fields it is about, so a change here shifts the expected lines in all of them.
GpuProbes cpu_only_linux() {
  GpuProbes probes;
  probes.package_version = "3.1.0";
  probes.image_library = "OpenCV: 4.6.0";
  probes.onnx_runtime_version = "1.20.1";
  probes.providers = {"CPUExecutionProvider"};
  probes.system_name = "Linux";
  return probes;
}

// Cuts out the lines between the backend heading and the summary heading. The + 2 steps over the
// heading and the one line that follows it. Both headings must be in the report word for word: if
// the first were missing, find would return end() and the offset would run past the vector.
std::vector<std::string> backend_lines(const std::vector<std::string>& report) {
  auto first = std::find(report.begin(), report.end(), "\n🚀 Model Backend Support (V14–V16):") + 2;
  auto last = std::find(report.begin(), report.end(), "\n📋 Summary:");
  return {first, last};
}

// Gives what follows the first line equal to `line`, which must be present, since one is added to
// the iterator without a check. If it is the last line, the result is empty.
std::vector<std::string> after(const std::vector<std::string>& report, const std::string& line) {
  return {std::find(report.begin(), report.end(), line) + 1, report.end()};
}

TEST(GpuReport, CpuOnlyLinux) {
  auto report = gpu_report_lines(cpu_only_linux());
  EXPECT_EQ(report.front(), "Tolvane ANPR System Information");
  EXPECT_EQ(report[2], "\n📦 Package Version: 3.1.0");
  EXPECT_EQ(backend_lines(report),
            (std::vector<std::string>{"✅ CPU (ONNX Runtime 1.20.1)", "❌ CUDA (Not available)",
                                      "⚠️  DirectML (Windows only)", "❌ TensorRT (Not available)"}));
  // Comparing the whole tail, not just one line, also proves that no tip follows the heading on a
  // machine without a conflict.
  EXPECT_EQ(after(report, "Available models: V17"),
            (std::vector<std::string>{"Backends ready: cpu", "\n💡 Tips:"}));
}

// With no runtime, CUDA and TensorRT read "Cannot check" instead of "Not available", while the
// DirectML line still depends on the system name alone.
TEST(GpuReport, RuntimeMissing) {
  auto probes = cpu_only_linux();
  probes.onnx_runtime_present = false;
  probes.providers.clear();
  // The second member is the target that ends up in the fix: "cuda" becomes "tl-anpr gpu-setup
  // cuda" in the last line of the report.
  probes.conflict = {"Both onnxruntime (CPU) and onnxruntime-gpu are installed — GPU provider may be hidden", "cuda"};
  auto report = gpu_report_lines(probes);
  EXPECT_EQ(backend_lines(report),
            (std::vector<std::string>{"❌ CPU (ONNX Runtime not installed)", "❌ CUDA (Cannot check)",
                                      "⚠️  DirectML (Windows only)", "❌ TensorRT (Cannot check)"}));
  EXPECT_EQ(after(report, "Available models: V17"),
            (std::vector<std::string>{
                "⚠️  No backends available - install onnxruntime", "\n💡 Tips:",
                "• Install onnxruntime: pip install onnxruntime",
                "⚠️  Both onnxruntime (CPU) and onnxruntime-gpu are installed — GPU provider may be hidden",
                "   Fix: tl-anpr gpu-setup cuda"}));
}

// The version is an integer holding major * 1000 + minor * 10: 12040 / 1000 is 12 and 12040 % 1000
// / 10 is 4, so "12.4". 12000 must keep its ".0", and with no version the bracket is left out
// altogether.
TEST(GpuReport, CudaVersionsAndTensorRt) {
  struct Case {
    std::optional<int> cuda;
    const char* line;
  };
  for (const Case& c : {Case{12040, "✅ CUDA (CUDA 12.4) (GPU acceleration available)"},
                        Case{11080, "✅ CUDA (CUDA 11.8) (GPU acceleration available)"},
                        Case{12000, "✅ CUDA (CUDA 12.0) (GPU acceleration available)"},
                        Case{std::nullopt, "✅ CUDA (GPU acceleration available)"}}) {
    auto probes = cpu_only_linux();
    // TensorRT stands first here, yet the report lists CUDA at index 1 and TensorRT at index 3:
    // the report has its own order, not that of the providers.
    probes.providers = {"TensorrtExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"};
    probes.cuda_runtime_version = c.cuda;
    auto lines = backend_lines(gpu_report_lines(probes));
    EXPECT_EQ(lines[1], c.line);
    EXPECT_EQ(lines[3], "✅ TensorRT (NVIDIA optimization)");
  }
  auto probes = cpu_only_linux();
  // A TensorRT version without its provider adds two hint lines under the "Not available" line, so
  // the section is compared from index 3 to its end. The backend must not count as ready either,
  // which the last check covers.
  probes.tensorrt_version = "10.0.1";
  auto report = gpu_report_lines(probes);
  auto lines = backend_lines(report);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"❌ TensorRT (Not available)",
                                      "   ⚠️  TensorRT 10.0.1 installed but not in ONNX Runtime",
                                      "   💡 Install: pip install onnxruntime-gpu"}));
  EXPECT_EQ(after(report, "Available models: V17").front(), "Backends ready: cpu");
}

// On Windows a missing DirectML is a cross plus a tip, where Linux shows a neutral warning. Once
// the provider is there, the tip goes away and the report ends at the tips heading.
TEST(GpuReport, Windows) {
  auto probes = cpu_only_linux();
  probes.system_name = "Windows";
  auto report = gpu_report_lines(probes);
  EXPECT_EQ(backend_lines(report)[2], "❌ DirectML (Not available on Windows)");
  EXPECT_EQ(report.back(), "• For DirectML: tl-anpr gpu-setup directml");
  // The providers are given out of order on purpose: the ready line must still read cpu, cuda,
  // directml, tensorrt.
  probes.providers = {"DmlExecutionProvider", "CUDAExecutionProvider", "TensorrtExecutionProvider", "CPUExecutionProvider"};
  report = gpu_report_lines(probes);
  EXPECT_EQ(backend_lines(report)[2], "✅ DirectML (Windows GPU acceleration)");
  EXPECT_EQ(after(report, "Available models: V17"),
            (std::vector<std::string>{"Backends ready: cpu, cuda, directml, tensorrt", "\n💡 Tips:"}));
}

}  // namespace
}  // namespace tolvane::cli
