/*
 * Declares three sibling detectors that differ in how they open their ONNX Runtime session, while
 * the base keeps the thresholds, input size and model bytes. Each owns its session, creates it in
 * initialize_backend() and uses it in run_inference().
 */
#pragma once
// The detector's ONNX Runtime backends. The class, not the backend name, decides which execution
// providers the session asks for; the runtime falls back to the CPU provider when a GPU one cannot run.
#include <memory>

#include "sdk/detector.hpp"
#include "sdk/onnx_session.hpp"

namespace tolvane::sdk {

// Unlike the GPU siblings, this class never calls set_backend(), so the backend name stays as the
// base holds it.
class tl_anpr_detector_v17_cpu : public tl_anpr_detector_v17_base {
 public:
  explicit tl_anpr_detector_v17_cpu(const std::string& resolution, const std::string& backend = "auto",
                                    const std::string& precision = "auto", double conf_thres = 0.25,
                                    double iou_thres = 0.5, const ort::SessionThreads& threads = {});

 protected:
  void initialize_backend() override;
  Tensor run_inference(const std::vector<float>& input) override;

 private:
  // Null until initialize_backend() has run; run_inference() dereferences it without a check.
  std::unique_ptr<OnnxSession> session_;
};

// The backend name can change during loading, so read active_backend() after construction rather
// than relying on the argument.
class tl_anpr_detector_v17_cuda : public tl_anpr_detector_v17_base {
 public:
  explicit tl_anpr_detector_v17_cuda(const std::string& resolution, const std::string& backend = "auto",
                                     const std::string& precision = "auto", double conf_thres = 0.25,
                                     double iou_thres = 0.5, const ort::SessionThreads& threads = {});

 protected:
  void initialize_backend() override;
  Tensor run_inference(const std::vector<float>& input) override;

 private:
  std::unique_ptr<OnnxSession> session_;
};

// Follows the CUDA class, but asks for the DirectML provider and skips the GPU runtime
// preparation.
class tl_anpr_detector_v17_dml : public tl_anpr_detector_v17_base {
 public:
  explicit tl_anpr_detector_v17_dml(const std::string& resolution, const std::string& backend = "auto",
                                    const std::string& precision = "auto", double conf_thres = 0.25,
                                    double iou_thres = 0.5, const ort::SessionThreads& threads = {});

 protected:
  void initialize_backend() override;
  Tensor run_inference(const std::vector<float>& input) override;

 private:
  std::unique_ptr<OnnxSession> session_;
};

}  // namespace tolvane::sdk
