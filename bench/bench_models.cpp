// Latency of the plate models as the detector and the reader run them: detector on one 1280 x 720
// image at 320 and 640 input (resize, run, boxes), reader per crop at batch 1 and 8 (resize, run,
// decode), each with one intra-op thread and with all; the int8 reader file at batch 1 and 8 on one
// thread. The reader reads two kinds of crop, each plate equally often: the plates the 640 detector
// finds in samples/, as they are (the fp32 file is unsure of one of the five and reads that one again,
// shifted both ways), and each of those laid over the next one, which both files are unsure of and
// read again every time ("unsure" in the label). Models: the shipped files in models/ (or the folder TOLVANE_BENCH_MODELS
// names); without them the tiny test fixtures stand in, which measures only the pipeline around the model.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "build_config.hpp"
#include "common/image_io.hpp"
#include "common/pyform.hpp"
#include "sdk/detector.hpp"
#include "sdk/onnx_session.hpp"
#include "sdk/reader.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;

std::string read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

fs::path models_folder() {
  const char* chosen = std::getenv("TOLVANE_BENCH_MODELS");
  return chosen ? fs::path(chosen) : fs::path(build::source_dir) / "models";
}

struct ModelFiles {
  fs::path detector_320, detector_640, reader, reader_int8, reader_config;
  bool shipped = false;
};

const ModelFiles& model_files() {
  static const ModelFiles files = [] {
    ModelFiles found;
    const fs::path folder = models_folder();
    found.detector_320 = folder / "tolvane_anpr_d_v17_320p_fp32.dat";
    found.detector_640 = folder / "tolvane_anpr_d_v17_640p_fp32.dat";
    found.reader = folder / "tolvane_anpr_r_v17_fp32.dat";
    found.reader_int8 = folder / "tolvane_anpr_r_v17_int8.dat";
    found.reader_config = folder / "tolvane_anpr_r_v17_fp32_config.dat";
    found.shipped = fs::exists(found.detector_320) && fs::exists(found.detector_640) && fs::exists(found.reader) &&
                    fs::exists(found.reader_int8) && fs::exists(found.reader_config);
    if (!found.shipped) {
      const fs::path fixtures = fs::path(build::source_dir) / "tests/data/sdk";
      found.detector_320 = found.detector_640 = fixtures / "detector_fixture.onnx";
      found.reader = found.reader_int8 = fixtures / "reader_fixture.onnx";
      found.reader_config = fixtures / "reader_fixture_config.json";
    }
    std::fprintf(stderr, "models: %s\n",
                 found.shipped ? folder.c_str() : "test fixtures (shipped models not found)");
    return found;
  }();
  return files;
}

// Second argument: 1 = one intra-op thread, 0 = one per usable CPU; third: whether idle pool threads spin.
ort::SessionThreads threads_of(benchmark::State& state) {
  return {state.range(1) == 0 ? ort::usable_cpus() : 1, state.range(2) != 0};
}

std::string threads_label(const ort::SessionThreads& threads) {
  return std::to_string(threads.intra_op_threads) + " thread(s)" +
         (threads.intra_op_threads > 1 ? (threads.spinning ? ", spinning" : ", no spinning") : "");
}

cv::Mat street_frame() {
  cv::Mat image(720, 1280, CV_8UC3);
  cv::randu(image, 0, 255);
  return image;
}

void detector_latency(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const fs::path& model = size == 320 ? model_files().detector_320 : model_files().detector_640;
  ort::SessionOptions options;
  options.threads = threads_of(state);
  sdk::OnnxSession session(read_bytes(model), options);
  const cv::Mat image = street_frame();
  std::vector<float> input;
  for (auto _ : state) {
    sdk::preprocess_detector_image(image, size, input);
    sdk::Tensor output = session.run(input, {1, 3, size, size});
    auto detections = sdk::postprocess_detections(output, image.rows, image.cols, 0.25f, 0.5f);
    benchmark::DoNotOptimize(detections);
  }
  state.SetLabel(std::to_string(size) + "p, " + threads_label(options.threads));
}

// The best-scored plate of each sample photo (in name order) as the 640 detector boxes it; the test
// fixtures find none, and crops of noise stand in.
const std::vector<cv::Mat>& sample_plates() {
  static const std::vector<cv::Mat> plates = [] {
    std::vector<fs::path> photos;
    for (const auto& entry : fs::directory_iterator(fs::path(build::source_dir) / "samples")) {
      if (entry.path().extension() == ".jpg") photos.push_back(entry.path());
    }
    std::sort(photos.begin(), photos.end());
    std::vector<cv::Mat> found;
    sdk::OnnxSession session(read_bytes(model_files().detector_640), {});
    std::vector<float> input;
    for (const fs::path& photo : photos) {
      const cv::Mat image = read_image_bgr(photo);
      sdk::preprocess_detector_image(image, 640, input);
      auto boxes = sdk::postprocess_detections(session.run(input, {1, 3, 640, 640}), image.rows, image.cols, 0.5f, 0.5f);
      if (boxes.empty()) continue;
      const auto& box = boxes.front().bbox;
      const cv::Rect rect = cv::Rect(cv::Point(static_cast<int>(box[0]), static_cast<int>(box[1])),
                                     cv::Point(static_cast<int>(box[2]), static_cast<int>(box[3]))) &
                            cv::Rect(0, 0, image.cols, image.rows);
      if (!rect.empty()) found.push_back(image(rect).clone());
    }
    for (int i = 0; found.empty() && i < 5; ++i) {
      cv::Mat noise(40 + i, 150 + 3 * i, CV_8UC3);
      cv::randu(noise, 0, 255);
      found.push_back(noise);
    }
    return found;
  }();
  return plates;
}

// Batches that take the sample plates in turn, as many as it takes to use each plate equally often;
// `overlaid`: each plate laid over the next one at half strength.
std::vector<std::vector<cv::Mat>> plate_batches(int batch, bool overlaid) {
  const std::vector<cv::Mat>& plates = sample_plates();
  const std::size_t count = plates.size();
  std::vector<std::vector<cv::Mat>> batches(count);
  for (std::size_t round = 0; round < count; ++round) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(batch); ++i) {
      const std::size_t at = (round * static_cast<std::size_t>(batch) + i) % count;
      if (!overlaid) {
        batches[round].push_back(plates[at]);
        continue;
      }
      cv::Mat next, both;
      cv::resize(plates[(at + 1) % count], next, plates[at].size());
      cv::addWeighted(plates[at], 0.5, next, 0.5, 0.0, both);
      batches[round].push_back(both);
    }
  }
  return batches;
}

void read_crops(benchmark::State& state, const fs::path& model, const std::string& label) {
  const int batch = static_cast<int>(state.range(0));
  const bool unsure = state.range(3) != 0;
  Json config = json_loads(read_bytes(model_files().reader_config));
  const int height = config["input_size"][0].get<int>();
  const int width = config["input_size"][1].get<int>();
  std::vector<std::string> vocab = config["vocab"].get<std::vector<std::string>>();
  sdk::IndexList allowed(vocab.size());
  for (std::size_t i = 0; i < allowed.size(); ++i) allowed[i] = static_cast<std::int64_t>(i);
  ort::SessionOptions options;
  options.threads = threads_of(state);
  sdk::OnnxSession session(read_bytes(model), options);
  const std::vector<std::vector<cv::Mat>> batches = plate_batches(batch, unsure);
  std::size_t round = 0;
  for (auto _ : state) {
    std::vector<float> input = sdk::preprocess_reader_batch(batches[round++ % batches.size()], height, width);
    sdk::Tensor output = session.run(input, {batch, 3, height, width});
    const auto positions = static_cast<int>(output.shape[1]);
    const auto classes = static_cast<int>(output.shape[2]);
    for (int i = 0; i < batch; ++i) {
      auto reading = sdk::decode_scores(output.data.data() + static_cast<std::size_t>(i) * positions * classes,
                                        positions, classes, allowed, vocab);
      benchmark::DoNotOptimize(reading);
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["seconds_per_crop"] = benchmark::Counter(
      static_cast<double>(batch), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel("batch " + std::to_string(batch) + ", " + threads_label(options.threads) + label +
                 (unsure ? ", unsure" : ""));
}

void reader_latency(benchmark::State& state) { read_crops(state, model_files().reader, ""); }

void reader_int8_latency(benchmark::State& state) { read_crops(state, model_files().reader_int8, ", int8"); }

}  // namespace

// Wall time, and CPU time of the whole process (the runtime's pool threads included) per call.
// One thread never spins (there is no pool); all threads with and without spinning.
void thread_settings(benchmark::internal::Benchmark* bench, const std::vector<std::int64_t>& sizes) {
  for (std::int64_t size : sizes) {
    bench->Args({size, 1, 0});
    bench->Args({size, 0, 0});
    bench->Args({size, 0, 1});
  }
}
BENCHMARK(detector_latency)->Apply([](auto* b) { thread_settings(b, {320, 640}); })->Unit(benchmark::kMillisecond)->MinTime(1.0)->MeasureProcessCPUTime()->UseRealTime();
// The reader's fourth argument: 0 = the sample plates, 1 = the sample plates laid over each other.
void reader_settings(benchmark::internal::Benchmark* bench) {
  for (std::int64_t unsure : {0, 1}) {
    for (std::int64_t size : {1, 8}) {
      bench->Args({size, 1, 0, unsure});
      bench->Args({size, 0, 0, unsure});
      bench->Args({size, 0, 1, unsure});
    }
  }
}
BENCHMARK(reader_latency)->Apply(reader_settings)->Unit(benchmark::kMillisecond)->MinTime(1.0)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(reader_int8_latency)->Args({1, 1, 0, 0})->Args({8, 1, 0, 0})->Args({1, 1, 0, 1})->Args({8, 1, 0, 1})->Unit(benchmark::kMillisecond)->MinTime(1.0)->MeasureProcessCPUTime()->UseRealTime();
