#pragma once
// `tl-anpr gpu-setup`: installs or switches the ONNX Runtime package variant (CPU, CUDA, DirectML) of
// the Python interpreter (python_env.hpp), pinned to the ONNX Runtime version this build runs on,
// and checks the result in fresh child interpreters.
#include <string>
#include <utility>

namespace tolvane::cli {

// (supported, reason) for a target on a system ("Linux", "Darwin", "Windows") and lower-case machine.
std::pair<bool, std::string> gpu_target_supported(const std::string& target, const std::string& system,
                                                  const std::string& machine);

// Child-interpreter checks of the runtime now installed. import_ok prints "  ✓ onnxruntime V imports
// OK" or the child's last error line; verify_provider prints the provider report and usage hint.
bool import_ok();
void verify_provider(const std::string& target);

// The ONNX Runtime version this build runs on, e.g. "1.31.1".
std::string build_onnxruntime_version();

}  // namespace tolvane::cli
