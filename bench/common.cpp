// Figures for the shared helpers on the paths every request takes: model-input resizing (with the
// vector code and with the portable one), image decoding and the JSON text of a recognition result.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "common/image_io.hpp"
#include "common/pyform.hpp"
#include "common/resample.hpp"
#include "sdk/detector.hpp"

namespace {

cv::Mat frame(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  cv::randu(image, 0, 255);
  return image;
}

// Second argument (first for the crop): 1 = the vector code where the CPU has it, 0 = the portable code.
void resize_full_hd_to_model_input(benchmark::State& state) {
  const cv::Mat image = frame(1920, 1080);
  const int side = static_cast<int>(state.range(0));
  tolvane::allow_vector_resampling(state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::resize_like_pillow(image, side, side, tolvane::ResampleFilter::Bilinear));
  tolvane::allow_vector_resampling(true);
}
BENCHMARK(resize_full_hd_to_model_input)->ArgsProduct({{320, 640}, {1, 0}})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The detector's whole input step on a 1280 x 720 frame: resize and red, green, blue float planes.
void detector_input_from_720p(benchmark::State& state) {
  const cv::Mat image = frame(1280, 720);
  const int side = static_cast<int>(state.range(0));
  tolvane::allow_vector_resampling(state.range(1) != 0);
  std::vector<float> tensor;
  for (auto _ : state) {
    tolvane::sdk::preprocess_detector_image(image, side, tensor);
    benchmark::DoNotOptimize(tensor.data());
  }
  tolvane::allow_vector_resampling(true);
}
BENCHMARK(detector_input_from_720p)->ArgsProduct({{320, 640}, {1, 0}})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void resize_plate_crop(benchmark::State& state) {
  const cv::Mat crop = frame(180, 48);
  tolvane::allow_vector_resampling(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::resize_like_pillow(crop, 128, 64, tolvane::ResampleFilter::Bilinear));
  tolvane::allow_vector_resampling(true);
}
BENCHMARK(resize_plate_crop)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void decode_full_hd_jpeg(benchmark::State& state) {
  const std::string jpeg = tolvane::encode_jpeg_bgr(frame(1920, 1080), 90);
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::decode_image_bgr(jpeg));
}
BENCHMARK(decode_full_hd_jpeg)->Unit(benchmark::kMillisecond);

void dump_recognition_json(benchmark::State& state) {
  tolvane::Json plates = tolvane::Json::array();
  for (int i = 0; i < 8; ++i)
    plates.push_back({{"ocr", "AB12CDE"}, {"ocr_conf", 97}, {"ltrb", {100 + i, 200, 300, 260}}, {"ltrb_conf", 88}});
  const tolvane::Json output = {{"results", plates}, {"ltrb_proc_sec", 0.05}, {"ocr_proc_sec", 0.01}};
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::json_dumps(output));
}
BENCHMARK(dump_recognition_json)->Unit(benchmark::kMicrosecond);

}  // namespace
