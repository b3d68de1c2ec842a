#include "sdk/detector_tensorrt.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace tolvane::sdk {

tl_anpr_detector_v17_trt::tl_anpr_detector_v17_trt(const std::string& resolution, const std::string& backend,
                                                   const std::string& precision, double conf_thres, double iou_thres)
    : tl_anpr_detector_v17_base(DeferLoad{}, resolution, backend, precision, conf_thres, iou_thres) {
  load_model();
}

tl_anpr_detector_v17_trt::~tl_anpr_detector_v17_trt() {
  // Queued work must finish before its buffers go; a device error here has nowhere to go.
  try {
    if (stream_) stream_->synchronize();
  } catch (...) {
  }
  bindings_.clear();
  d_input_.reset();
  d_output_.reset();
  extra_outputs_.clear();
  context_.reset();
  engine_.reset();
  stream_.reset();
}

void tl_anpr_detector_v17_trt::initialize_backend() {
  platform_ = tensorrt::installed_platform();
  if (!platform_) throw RuntimeError("TensorRT not available");
  engine_ = platform_->deserialize_engine(model_bytes());
  if (!engine_) throw RuntimeError("Failed to deserialize TensorRT engine");
  context_ = engine_->create_execution_context();
  const std::size_t input_bytes =
      static_cast<std::size_t>(12) * static_cast<std::size_t>(input_height()) * static_cast<std::size_t>(input_width());
  d_input_ = platform_->allocate(input_bytes);
  output_size_ = kOutputRows * kOutputColumns;
  const std::size_t wanted_output_bytes = static_cast<std::size_t>(output_size_) * sizeof(float);
  stream_ = platform_->create_stream();

  // Each output gets a buffer of its own, at least as large as the engine says it writes: one shared
  // fixed-size buffer would let a second output overwrite the first, or a larger one overrun it.
  std::vector<tensorrt::TensorInfo> tensors = engine_->io_tensors();
  bool named = true;
  for (const auto& tensor : tensors) {
    tensorrt::DeviceBuffer* buffer = nullptr;
    if (tensor.is_input) {
      // The engine would read past the buffer the detector fills.
      if (tensor.bytes > d_input_->size()) throw RuntimeError("TensorRT engine input is larger than the detector's");
      buffer = d_input_.get();
    } else {
      auto allocated = platform_->allocate(std::max(tensor.bytes, wanted_output_bytes));
      buffer = allocated.get();
      if (!d_output_) {
        output_bytes_to_read_ = tensor.bytes == 0 ? wanted_output_bytes : std::min(tensor.bytes, wanted_output_bytes);
        d_output_ = std::move(allocated);
      } else {
        extra_outputs_.push_back(std::move(allocated));
      }
    }
    bindings_.push_back(buffer);
    if (named && !context_->set_tensor_address(tensor.name, *buffer)) named = false;
  }
  if (!d_output_) {
    // An engine that cannot list its tensors: one input then one output, as the older forms bind them.
    d_output_ = platform_->allocate(wanted_output_bytes);
    output_bytes_to_read_ = wanted_output_bytes;
    bindings_ = {d_input_.get(), d_output_.get()};
  }
}

Tensor tl_anpr_detector_v17_trt::run_inference(const std::vector<float>& input) {
  const std::size_t input_bytes = input.size() * sizeof(float);
  if (input_bytes != d_input_->size()) {
    throw ValueError("TensorRT input of " + std::to_string(input_bytes) + " bytes does not fit the engine's " +
                     std::to_string(d_input_->size()) + " bytes");
  }
  Tensor output;
  output.shape = {1, kOutputRows, kOutputColumns};
  output.data.assign(static_cast<std::size_t>(output_size_), 0.0f);

  std::lock_guard lock(run_mutex_);
  platform_->copy_to_device(*d_input_, input.data(), input_bytes, *stream_);
  tensorrt::RunStatus status = context_->execute_v3(*stream_);
  if (status == tensorrt::RunStatus::Unsupported) status = context_->execute_v2(bindings_, *stream_);
  if (status == tensorrt::RunStatus::Unsupported) status = context_->execute(1, bindings_, *stream_);
  if (status != tensorrt::RunStatus::Ok) {
    // Leave nothing in flight on the shared buffers before reporting.
    stream_->synchronize();
    if (status == tensorrt::RunStatus::Unsupported) {
      throw RuntimeError("Failed to execute TensorRT inference - no compatible API found");
    }
    throw RuntimeError("TensorRT inference failed");
  }
  platform_->copy_to_host(output.data.data(), *d_output_, output_bytes_to_read_, *stream_);
  stream_->synchronize();
  return output;
}

}  // namespace tolvane::sdk
