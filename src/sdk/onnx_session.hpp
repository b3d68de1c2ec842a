#pragma once
// One ONNX Runtime session with its first input and output, run from many threads at once
// (Ort::Session::Run is thread-safe).
#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "common/onnx_runtime.hpp"
#include "sdk/detector.hpp"

namespace tolvane::sdk {

class OnnxSession {
 public:
  OnnxSession(const std::string& model_bytes, const ort::SessionOptions& options);
  // Runs the first output for `input` bound to the first input. RuntimeError with the runtime's text.
  Tensor run(const std::vector<float>& input, const std::vector<std::int64_t>& shape) const;
  const Ort::Session& session() const { return *session_; }
  std::vector<std::string> providers() const;

 private:
  std::unique_ptr<Ort::Session> session_;
  std::string input_name_;
  std::string output_name_;
};

}  // namespace tolvane::sdk
