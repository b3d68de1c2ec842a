/*
 * Wraps an ONNX Runtime session so that callers pass in and get back plain vectors. The
 * constructor looks up the names of the first input and output once; run() binds the caller's data
 * to them and copies the result out. Runtime errors in either step become RuntimeError.
 */
#include "sdk/onnx_session.hpp"

#include "common/errors.hpp"

namespace tolvane::sdk {

OnnxSession::OnnxSession(const std::string& model_bytes, const ort::SessionOptions& options)
    : session_(ort::make_session(model_bytes, options)) {
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    if (session_->GetInputCount() < 1 || session_->GetOutputCount() < 1) {
      throw RuntimeError("the model has no input or no output");
    }
    // The runtime returns each name in a smart pointer that frees it at the end of the statement,
    // so the text is copied into a member.
    input_name_ = session_->GetInputNameAllocated(0, allocator).get();
    output_name_ = session_->GetOutputNameAllocated(0, allocator).get();
  } catch (const Ort::Exception& error) {
    throw RuntimeError(error.what());
  }
}

Tensor OnnxSession::run(const std::vector<float>& input, const std::vector<std::int64_t>& shape) const {
  try {
    // The tensor made below borrows the input buffer instead of copying it, so the input must stay
    // unchanged until Run returns.
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The runtime only reads the input; its API takes a mutable pointer.
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.data()), input.size(),
                                                        shape.data(), shape.size());
    const char* input_names[] = {input_name_.c_str()};
    const char* output_names[] = {output_name_.c_str()};
    std::vector<Ort::Value> outputs =
        session_->Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 1);
    if (outputs.empty() || !outputs[0].IsTensor()) throw RuntimeError("the model's first output is not a tensor");
    auto info = outputs[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      throw RuntimeError("the model's first output is not 32-bit float");
    }
    Tensor result;
    result.shape = info.GetShape();
    const float* data = outputs[0].GetTensorData<float>();
    // Copied because the outputs own this memory and release it on return.
    result.data.assign(data, data + info.GetElementCount());
    return result;
  } catch (const Ort::Exception& error) {
    throw RuntimeError(error.what());
  }
}

std::vector<std::string> OnnxSession::providers() const { return ort::session_providers(*session_); }

}  // namespace tolvane::sdk
