#pragma once
// The detector's native TensorRT backend: the model bytes are a serialised engine; engine, context,
// device buffers and stream are made once and every inference is queued on that stream.
// One execution context serves one inference at a time, so runs are serialised by a lock: the
// recognition server shares one detector among its threads.
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/detector.hpp"
#include "sdk/tensorrt_platform.hpp"

namespace tolvane::sdk {

class tl_anpr_detector_v17_trt : public tl_anpr_detector_v17_base {
 public:
  static constexpr int kOutputRows = 50;
  static constexpr int kOutputColumns = 5;

  explicit tl_anpr_detector_v17_trt(const std::string& resolution, const std::string& backend = "auto",
                                    const std::string& precision = "auto", double conf_thres = 0.25,
                                    double iou_thres = 0.5);
  ~tl_anpr_detector_v17_trt() override;

  std::size_t input_buffer_bytes() const { return d_input_ ? d_input_->size() : 0; }
  std::size_t output_buffer_bytes() const { return d_output_ ? d_output_->size() : 0; }

 protected:
  void initialize_backend() override;
  Tensor run_inference(const std::vector<float>& input) override;

 private:
  std::shared_ptr<tensorrt::Platform> platform_;
  std::unique_ptr<tensorrt::Engine> engine_;
  std::unique_ptr<tensorrt::ExecutionContext> context_;
  std::unique_ptr<tensorrt::DeviceBuffer> d_input_;
  std::unique_ptr<tensorrt::DeviceBuffer> d_output_;  // the first output, read back after each run
  std::vector<std::unique_ptr<tensorrt::DeviceBuffer>> extra_outputs_;  // further outputs, never read
  std::vector<tensorrt::DeviceBuffer*> bindings_;  // every tensor's buffer in the engine's order
  std::size_t output_bytes_to_read_ = 0;
  std::unique_ptr<tensorrt::Stream> stream_;
  int output_size_ = 0;
  std::mutex run_mutex_;
};

}  // namespace tolvane::sdk
