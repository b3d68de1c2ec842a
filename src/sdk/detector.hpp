#pragma once
// The plate detector: finds number-plate boxes in a BGR image. The base class holds construction,
// model loading, pre- and post-processing; the backend classes (detector_backends.hpp) run the model.
//
// Python: the module tolvane_anpr.tolvane_anpr_d_v17 wraps these classes with a
// std::shared_ptr<tl_anpr_detector_v17_base> holder, so another extension module can take the C++
// object back with py::cast<std::shared_ptr<tolvane::sdk::tl_anpr_detector_v17_base>>(obj) and use it
// as a PlateDetectorApi.
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/session_threads.hpp"
#include "sdk/plate_types.hpp"

namespace tolvane::sdk {

// A float tensor as a model returns it.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// Whether the native TensorRT backend can run (HAS_TENSORRT).
bool has_tensorrt();

// Backends this machine offers, always starting with "cpu"; never both "trt" and "trt_onnx".
std::vector<std::string> detect_available_backends();
// Resolves a requested backend ("auto", "cpu", "cuda", "dml", "trt", ...); an unavailable request is
// reported through backend_unavailable and gives "cpu".
std::string get_best_backend(const std::string& requested);
// Model choice handed to provisioning, e.g. "640p_fp32" or "640p_trt_fp16".
std::string get_v17_model_filename(const std::string& resolution, const std::string& backend,
                                   const std::string& precision);
// One bright green "[DETECTOR-V17] " progress line.
void print_detector(const std::string& message);

// Fills `tensor` with the 1 x 3 x size x size float tensor (RGB, 0..1) of an 8-bit BGR image, resized like
// Pillow's BILINEAR; a buffer handed in again is reused as it is, without being cleared first.
// TypeError for anything but an 8-bit 3-channel image; ValueError for an empty one.
void preprocess_detector_image(const cv::Mat& bgr, int size, std::vector<float>& tensor);
// Plate detections from the model output rows (cx, cy, w, h, score as fractions of the input).
std::vector<PlateDetection> postprocess_detections(const Tensor& outputs, int image_height, int image_width,
                                                   float conf_thres, float iou_thres);

class tl_anpr_detector_v17_base : public PlateDetectorApi {
 public:
  // The base has no way to run a model: constructing it fetches the model and then fails with
  // RuntimeError "Model load failed (dv17)". Construct a backend class or use the factory.
  // `threads`: the model session's threads (ONNX Runtime backends).
  explicit tl_anpr_detector_v17_base(const std::string& resolution, const std::string& backend = "auto",
                                     const std::string& precision = "auto", double conf_thres = 0.25,
                                     double iou_thres = 0.5, const ort::SessionThreads& threads = {});
  ~tl_anpr_detector_v17_base() override;
  tl_anpr_detector_v17_base(const tl_anpr_detector_v17_base&) = delete;
  tl_anpr_detector_v17_base& operator=(const tl_anpr_detector_v17_base&) = delete;

  // `detector`: plate boxes of an 8-bit BGR image; an empty cv::Mat (Python's None) gives none.
  std::vector<PlateDetection> detect(const cv::Mat& bgr) override;

  const std::optional<std::string>& active_backend() const { return backend_; }
  const std::string& resolution() const { return resolution_; }
  const std::string& precision() const { return precision_; }
  int input_height() const { return input_height_; }
  int input_width() const { return input_width_; }
  float conf_thres() const { return conf_thres_; }
  float iou_thres() const { return iou_thres_; }
  bool loaded() const { return loaded_; }

 protected:
  struct DeferLoad {};
  // For backend classes: sets the fields; the backend's constructor then calls load_model().
  tl_anpr_detector_v17_base(DeferLoad, const std::string& resolution, const std::string& backend,
                            const std::string& precision, double conf_thres, double iou_thres,
                            const ort::SessionThreads& threads = {});

  void load_model();
  virtual void initialize_backend();
  virtual Tensor run_inference(const std::vector<float>& input);

  const std::string& model_bytes() const { return model_bytes_; }
  void set_backend(std::optional<std::string> backend) { backend_ = std::move(backend); }
  int verbose() const { return verbose_; }
  const ort::SessionThreads& session_threads() const { return threads_; }

 private:
  void download_and_load_model(const std::string& model_choice);

  std::optional<std::string> backend_;
  std::string precision_;
  std::string resolution_;
  int input_height_ = 0;
  int input_width_ = 0;
  float conf_thres_ = 0.0f;
  float iou_thres_ = 0.0f;
  std::string model_bytes_;
  bool loaded_ = false;
  int verbose_ = 0;
  ort::SessionThreads threads_;
};

}  // namespace tolvane::sdk
