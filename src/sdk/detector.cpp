/*
 * Implements the backend-independent part of a licence plate detector: choosing a backend, loading
 * model bytes, and turning images into tensors and model rows into plate boxes. Construction
 * resolves backend and precision, which together with the resolution name the model file. Loading
 * then reads that file and calls a backend hook that subclasses supply. Detection works only after
 * a successful load and runs preprocessing, the subclass's inference and postprocessing in turn.
 * Free functions do the conversion at both ends without touching detector state.
 */
#include "sdk/detector.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "common/errors.hpp"
#include "common/onnx_runtime.hpp"
#include "common/resample.hpp"
#include "common/unicode_case.hpp"
#include "sdk/console.hpp"
#include "sdk/model_source.hpp"
#include "sdk/tensorrt_platform.hpp"
#include "sdk/utils.hpp"

namespace tolvane::sdk {

namespace {

// Shared by several failure paths in download_and_load_model, so callers see one text whichever
// step failed.
constexpr const char* kModelLoadFailed = "Model load failed (dv17)";

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// An empty file is returned as an empty string, not reported as an error; the caller tests for
// that. Only failing to open the file or a hard read error throws.
std::string read_whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw OSError("cannot open " + path);
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) throw OSError("cannot read " + path);
  return content.str();
}

}  // namespace

bool has_tensorrt() { return tensorrt::installed_platform() != nullptr; }

std::vector<std::string> detect_available_backends() {
  // The CPU is listed before anything is probed, so the result is never empty even when the
  // provider query throws.
  std::vector<std::string> available = {"cpu"};
  try {
    std::vector<std::string> providers = ort::available_providers();
    if (contains(providers, "DmlExecutionProvider")) available.emplace_back("dml");
    if (contains(providers, "CUDAExecutionProvider")) available.emplace_back("cuda");
    // An installed TensorRT platform takes precedence over the ONNX Runtime provider, so at most
    // one of "trt" and "trt_onnx" is listed.
    if (has_tensorrt()) {
      available.emplace_back("trt");
    } else if (contains(providers, "TensorrtExecutionProvider")) {
      available.emplace_back("trt_onnx");
    }
  } catch (const std::exception&) {
    // A runtime that cannot list its providers still runs on the CPU.
  }
  return available;
}

// "auto" never selects TensorRT, even when it is available; it has to be requested. A "trt"
// request falls back to "trt_onnx" if only that exists. For any other missing backend, "cpu" is
// the answer if backend_unavailable returns.
std::string get_best_backend(const std::string& requested) {
  std::vector<std::string> available = detect_available_backends();
  if (requested == "auto") {
    if (contains(available, "cuda")) return "cuda";
    if (contains(available, "dml")) return "dml";
    return "cpu";
  }
  if (contains(available, requested)) return requested;
  if (requested == "trt" && contains(available, "trt_onnx")) return "trt_onnx";
  backend_unavailable(requested);
  return "cpu";
}

// Only native TensorRT has its own files: "640p", "trt", "fp32" gives "640p_trt_fp16", because
// precisions other than fp8 and fp16 fall back to fp16. Other backends, "trt_onnx" included, share
// names such as "640p_fp32".
std::string get_v17_model_filename(const std::string& resolution, const std::string& backend,
                                   const std::string& precision) {
  if (backend == "trt") {
    if (precision == "fp8" || precision == "fp16") return resolution + "_trt_" + precision;
    return resolution + "_trt_fp16";
  }
  return resolution + "_" + precision;
}

void print_detector(const std::string& message) { print_line("\x1b[92m[DETECTOR-V17] " + message + "\x1b[0m"); }

// Fills the tensor with three size x size colour planes in RGB order, 1,228,800 floats for size
// 640. The format is checked before emptiness, so a default-constructed image is reported as a
// wrong type.
void preprocess_detector_image(const cv::Mat& bgr, int size, std::vector<float>& tensor) {
  if (bgr.depth() != CV_8U || bgr.channels() != 3 || bgr.dims != 2) {
    throw TypeError("Cannot handle this data type: the image must be an 8-bit array of height x width x 3");
  }
  if (bgr.empty()) throw ValueError("the image has no pixels");
  // Every value is written below, so what a reused buffer held does not matter.
  tensor.resize(3 * static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  resize_bgr_to_rgb_planes(bgr, size, size, ResampleFilter::Bilinear, tensor.data());
}

std::vector<PlateDetection> postprocess_detections(const Tensor& outputs, int image_height, int image_width,
                                                   float conf_thres, float iou_thres) {
  std::size_t row_count = 0;
  std::size_t row_length = 0;
  // Accepts either batch x rows x values or rows x values. With a batch axis only the first
  // image's rows are read, and a batch of zero gives no rows.
  if (outputs.shape.size() == 3) {
    row_count = outputs.shape[0] > 0 ? static_cast<std::size_t>(outputs.shape[1]) : 0;
    row_length = static_cast<std::size_t>(outputs.shape[2]);
  } else if (outputs.shape.size() == 2) {
    row_count = static_cast<std::size_t>(outputs.shape[0]);
    row_length = static_cast<std::size_t>(outputs.shape[1]);
  } else {
    throw RuntimeError("Unexpected detector output with " + std::to_string(outputs.shape.size()) + " axes");
  }
  // The row pointers below are computed from the shape alone, so the data must be at least that
  // long.
  if (row_count * row_length > outputs.data.size()) throw RuntimeError("Detector output is shorter than its shape");

  const double width = image_width;
  const double height = image_height;
  const float width_f = static_cast<float>(image_width);
  const float height_f = static_cast<float>(image_height);
  std::vector<Box> boxes;
  std::vector<float> scores;
  // Rows need centre, size and score. Shorter rows give an empty result rather than an error, and
  // values after the fifth are ignored.
  if (row_length >= 5) {
    for (std::size_t row = 0; row < row_count; ++row) {
      const float* value = outputs.data.data() + row * row_length;
      const float cx = value[0], cy = value[1], w = value[2], h = value[3], score = value[4];
      // A score equal to the threshold is kept.
      if (conf_thres > score) continue;
      // Centre and size are fractions of the image: cx 0.5 and w 0.2 on a width of 1000 give x1 =
      // 400 and x2 = 600. The arithmetic is done in double and narrowed once at the end.
      float x1 = static_cast<float>((static_cast<double>(cx) - static_cast<double>(w) * 0.5) * width);
      float y1 = static_cast<float>((static_cast<double>(cy) - static_cast<double>(h) * 0.5) * height);
      float x2 = static_cast<float>((static_cast<double>(cx) + static_cast<double>(w) * 0.5) * width);
      float y2 = static_cast<float>((static_cast<double>(cy) + static_cast<double>(h) * 0.5) * height);
      // Clipping goes before the size test, so a box wholly outside collapses and is dropped: 1010
      // to 1050 on a width of 1000 becomes 1000 to 1000.
      x1 = std::max(std::min(x1, width_f), 0.0f);
      x2 = std::max(std::min(x2, width_f), 0.0f);
      y1 = std::max(std::min(y1, height_f), 0.0f);
      y2 = std::max(std::min(y2, height_f), 0.0f);
      // Written as a negated condition so that boxes with NaN corners are dropped too, since
      // comparisons with NaN are false.
      if (!(x2 > x1 && y2 > y1)) continue;
      // Boxes and scores grow together, so an index returned by nms fits both.
      boxes.push_back({x1, y1, x2, y2});
      scores.push_back(score);
    }
  }
  std::vector<PlateDetection> detections;
  if (boxes.empty()) return detections;
  // Detections come out in the order nms returns them; nothing is sorted afterwards.
  for (std::int64_t index : nms(boxes, scores, iou_thres)) {
    if (index < 0 || static_cast<std::size_t>(index) >= boxes.size()) {
      throw RuntimeError("nms returned an index outside the candidates");
    }
    PlateDetection detection;
    detection.bbox = boxes[index];
    detection.score = scores[index];
    detections.push_back(detection);
  }
  return detections;
}

// Loads at once, after delegating the set-up. While this base constructor runs, calls cannot reach
// a subclass's overrides, so a subclass should use the DeferLoad form and call load_model from its
// own constructor.
tl_anpr_detector_v17_base::tl_anpr_detector_v17_base(const std::string& resolution, const std::string& backend,
                                                     const std::string& precision, double conf_thres,
                                                     double iou_thres, const ort::SessionThreads& threads)
    : tl_anpr_detector_v17_base(DeferLoad{}, resolution, backend, precision, conf_thres, iou_thres, threads) {
  load_model();
}

tl_anpr_detector_v17_base::tl_anpr_detector_v17_base(DeferLoad, const std::string& resolution,
                                                     const std::string& backend, const std::string& precision,
                                                     double conf_thres, double iou_thres,
                                                     const ort::SessionThreads& threads)
    : resolution_(resolution),
      conf_thres_(static_cast<float>(conf_thres)),
      iou_thres_(static_cast<float>(iou_thres)),
      threads_(threads) {
  verbose_ = verbose_level();
  loaded_ = false;
  // The backend is settled before the precision, because "auto" depends on the backend actually
  // obtained: a "trt" request that ends up as "trt_onnx" gets fp32, not fp16.
  backend_ = get_best_backend(backend);
  if (precision == "auto") {
    precision_ = *backend_ == "trt" ? "fp16" : "fp32";
  } else {
    precision_ = precision;
  }
  // Any resolution other than "320p" means a 640 pixel input, while the text itself still goes
  // unchanged into the model file name.
  input_height_ = input_width_ = resolution == "320p" ? 320 : 640;
}

tl_anpr_detector_v17_base::~tl_anpr_detector_v17_base() = default;

void tl_anpr_detector_v17_base::load_model() {
  download_and_load_model(get_v17_model_filename(resolution_, backend_.value_or("None"), precision_));
}

// Runs download, read and backend set-up as one unit and reduces their failures to RuntimeError,
// apart from a keyboard interrupt. The progress lines need a verbose level above 0, which is read
// once at construction.
void tl_anpr_detector_v17_base::download_and_load_model(const std::string& model_choice) {
  try {
    auto started = std::chrono::steady_clock::now();
    if (verbose_ > 0) print_detector("Downloading model: " + model_choice);
    std::string path = detector_model_path(model_choice);
    if (verbose_ > 0) print_detector("Model downloaded in " + seconds_since(started) + " seconds");
    // The bytes are stored before initialize_backend runs, so a subclass can build its session
    // from them.
    model_bytes_ = read_whole_file(path);
    if (model_bytes_.empty()) throw RuntimeError(kModelLoadFailed);
    if (verbose_ > 0) print_detector("Initializing " + ascii_upper(backend_.value_or("None")) + " backend...");
    started = std::chrono::steady_clock::now();
    initialize_backend();
    if (verbose_ > 0) {
      print_detector("Backend initialized in " + seconds_since(started) + " seconds");
      print_detector("Model ready for inference");
    }
    // Set last, so after a failed first load detect keeps refusing to run.
    loaded_ = true;
  } catch (const Error& error) {
    // An interrupt passes through untouched, and a ValueError keeps its text but changes type.
    // Other errors lose their details to the common message.
    if (error.kind() == ErrorKind::KeyboardInterrupt) throw;
    if (error.kind() == ErrorKind::ValueError) throw RuntimeError(error.what());
    throw RuntimeError(kModelLoadFailed);
  } catch (const std::exception&) {
    throw RuntimeError(kModelLoadFailed);
  }
}

// Reaching this base version during a load ends as the common load failure, because the handler
// above replaces the NotImplementedError.
void tl_anpr_detector_v17_base::initialize_backend() {
  throw NotImplementedError("Subclass must implement _initialize_backend");
}

Tensor tl_anpr_detector_v17_base::run_inference(const std::vector<float>&) {
  throw NotImplementedError("Subclass must implement _run_inference");
}

std::vector<PlateDetection> tl_anpr_detector_v17_base::detect(const cv::Mat& bgr) {
  if (!loaded_) throw RuntimeError("Detector not initialized");
  // An empty image means no detections here, whereas preprocess_detector_image would throw for it.
  if (bgr.empty()) return {};
  // One input buffer per thread, kept from image to image: otherwise every image of a folder read or of
  // a busy server has megabytes mapped, faulted in and zeroed before they are overwritten.
  thread_local std::vector<float> tensor;
  preprocess_detector_image(bgr, input_width_, tensor);
  Tensor outputs = run_inference(tensor);
  // Boxes are scaled to the original image, not to the model input, so callers get pixel
  // coordinates of the image they passed in.
  return postprocess_detections(outputs, bgr.rows, bgr.cols, conf_thres_, iou_thres_);
}

}  // namespace tolvane::sdk
