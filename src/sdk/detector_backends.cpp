/*
 * Runs the detector model through ONNX Runtime with one of three provider lists: CPU, CUDA or
 * DirectML. Each constructor sets up the base through DeferLoad and then calls load_model()
 * itself; initialize_backend() opens the session from the model bytes the base holds.
 * run_inference() hands the prepared tensor to that session, so it depends on a completed load.
 * The two GPU classes also store a backend name taken from the opened session.
 */
#include "sdk/detector_backends.hpp"

#include "common/errors.hpp"
#include "sdk/utils.hpp"

namespace tolvane::sdk {

namespace {

std::unique_ptr<OnnxSession> open_session(const std::string& model_bytes, std::vector<std::string> providers,
                                          const ort::SessionThreads& threads) {
  ort::SessionOptions options;
  options.providers = std::move(providers);
  options.threads = threads;
  return std::make_unique<OnnxSession>(model_bytes, options);
}

// The same size serves as height and width, so the input must be square. At size 640 the shape 1 x
// 3 x 640 x 640 needs 1,228,800 floats.
Tensor run_square(const OnnxSession& session, const std::vector<float>& input, int size) {
  return session.run(input, {1, 3, size, size});
}

}  // namespace

tl_anpr_detector_v17_cpu::tl_anpr_detector_v17_cpu(const std::string& resolution, const std::string& backend,
                                                   const std::string& precision, double conf_thres, double iou_thres,
                                                   const ort::SessionThreads& threads)
    : tl_anpr_detector_v17_base(DeferLoad{}, resolution, backend, precision, conf_thres, iou_thres, threads) {
  // Loading waits for this body because virtual calls made while the base constructor runs reach
  // the base's own versions, not the overrides here.
  load_model();
}

void tl_anpr_detector_v17_cpu::initialize_backend() {
  session_ = open_session(model_bytes(), {"CPUExecutionProvider"}, session_threads());
}

Tensor tl_anpr_detector_v17_cpu::run_inference(const std::vector<float>& input) {
  return run_square(*session_, input, input_width());
}

tl_anpr_detector_v17_cuda::tl_anpr_detector_v17_cuda(const std::string& resolution, const std::string& backend,
                                                     const std::string& precision, double conf_thres,
                                                     double iou_thres, const ort::SessionThreads& threads)
    : tl_anpr_detector_v17_base(DeferLoad{}, resolution, backend, precision, conf_thres, iou_thres, threads) {
  load_model();
}

void tl_anpr_detector_v17_cuda::initialize_backend() {
  prepare_gpu_runtime();
  // Providers are listed in order of preference, so the CPU entry takes what CUDA cannot run. The
  // runtime is prepared first, before the session is created.
  session_ = open_session(model_bytes(), {"CUDAExecutionProvider", "CPUExecutionProvider"}, session_threads());
  // Replaces the requested name with the one derived from the session, so active_backend() follows
  // what was opened.
  set_backend(session_backend(session_->session(), "cuda"));
}

Tensor tl_anpr_detector_v17_cuda::run_inference(const std::vector<float>& input) {
  return run_square(*session_, input, input_width());
}

tl_anpr_detector_v17_dml::tl_anpr_detector_v17_dml(const std::string& resolution, const std::string& backend,
                                                   const std::string& precision, double conf_thres, double iou_thres,
                                                   const ort::SessionThreads& threads)
    : tl_anpr_detector_v17_base(DeferLoad{}, resolution, backend, precision, conf_thres, iou_thres, threads) {
  load_model();
}

void tl_anpr_detector_v17_dml::initialize_backend() {
  session_ = open_session(model_bytes(), {"DmlExecutionProvider", "CPUExecutionProvider"}, session_threads());
  set_backend(session_backend(session_->session(), "dml"));
}

Tensor tl_anpr_detector_v17_dml::run_inference(const std::vector<float>& input) {
  return run_square(*session_, input, input_width());
}

}  // namespace tolvane::sdk
