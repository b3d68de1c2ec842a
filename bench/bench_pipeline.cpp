// End-to-end latency of tolvane_anpr_from_image_file on a 1280 x 720 dash-cam JPEG with one plate,
// split into decode, detector and reader, and the cost of the pipeline beyond the two model runs
// (cropping, reader input, output records): goal under 10 % of the end-to-end time.
// Models: the shipped files in models/ (or the folder TOLVANE_BENCH_MODELS names), else the tiny test
// fixtures, which measure only the code around the models. Image: the first valid-split frame of
// ../shared/datasets/romanian_dashcam with one plate, else a synthetic frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "build_config.hpp"
#include "common/image_io.hpp"
#include "sdk/detector_factory.hpp"
#include "sdk/model_source.hpp"
#include "sdk/pipeline.hpp"
#include "sdk/reader_factory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using Clock = std::chrono::steady_clock;

// An empty value of the variable still counts as chosen: the folder is then an empty path, and the
// model files are looked up in the working directory.
fs::path models_folder() {
  const char* chosen = std::getenv("TOLVANE_BENCH_MODELS");
  return chosen ? fs::path(chosen) : fs::path(build::source_dir) / "models";
}

// Points the detector and reader at the shipped files (or the fixtures) without touching the cache.
void use_bench_models() {
  // The initialiser of a function-local static runs once per process, so later calls do nothing.
  // It has to run before the model factories, which is why models() calls it first.
  static const bool done = [] {
    const fs::path folder = models_folder();
    fs::path detector = folder / "tolvane_anpr_d_v17_640p_fp32.dat";
    fs::path reader = folder / "tolvane_anpr_r_v17_fp32.dat";
    fs::path config = folder / "tolvane_anpr_r_v17_fp32_config.dat";
    // All three files must be present. A folder that lacks even one is passed over as a whole, so
    // shipped files and fixtures are never mixed in one run.
    const bool shipped = fs::exists(detector) && fs::exists(reader) && fs::exists(config);
    if (!shipped) {
      const fs::path fixtures = fs::path(build::source_dir) / "tests/data/sdk";
      detector = fixtures / "detector_fixture.onnx";
      reader = fixtures / "reader_fixture.onnx";
      config = fixtures / "reader_fixture_config.json";
    }
    // The path is captured by value because the local variable is gone by the time the factory
    // calls this. The argument is ignored: whatever is asked for, the answer is the same file.
    sdk::override_detector_model_files_for_testing([detector](const std::string&) {
      return std::vector<std::string>{detector.string()};
    });
    // The order matters: the reader's model comes first, its configuration second.
    sdk::override_reader_model_files_for_testing([reader, config](const std::string&) {
      return std::vector<std::string>{reader.string(), config.string()};
    });
    std::fprintf(stderr, "models: %s\n", shipped ? folder.c_str() : "test fixtures (shipped models not found)");
    return true;
  }();
  (void)done;
}

// The choice is made on the first call and kept, so the benchmarks of one run all work on the same
// frame. A drawn frame is written to disk too, because the callers need a path to read from.
fs::path bench_image() {
  static const fs::path path = [] {
    const fs::path dataset = fs::path(build::source_dir) / ".." / "shared" / "datasets" / "romanian_dashcam";
    const fs::path frame = dataset / "images" / "dayride_type1_001_t00466.jpg";
    if (fs::exists(frame)) {
      std::fprintf(stderr, "image: %s (one plate, B320WTW)\n", frame.c_str());
      return frame;
    }
    cv::Mat synthetic(720, 1280, CV_8UC3, cv::Scalar(90, 100, 110));
    // Covers x 600 to 779 and y 420 to 459; the text baseline at y 452 lies inside it. The reader
    // benchmark falls back to this same rectangle, so change both together.
    cv::rectangle(synthetic, cv::Rect(600, 420, 180, 40), cv::Scalar(255, 255, 255), cv::FILLED);
    cv::putText(synthetic, "B320WTW", cv::Point(610, 452), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(0, 0, 0), 2);
    const fs::path written = fs::temp_directory_path() / "tolvane_bench_frame.jpg";
    cv::imwrite(written.string(), synthetic);
    std::fprintf(stderr, "image: synthetic %s\n", written.c_str());
    return written;
  }();
  return path;
}

struct Models {
  std::shared_ptr<sdk::tl_anpr_detector_v17_base> detector;
  std::shared_ptr<sdk::tl_anpr_ocr_v17_base> reader;
};

// Loaded on first use and kept until the process ends, so the raw pointers handed to the pipeline
// stay valid.
const Models& models() {
  static const Models loaded = [] {
    use_bench_models();
    return Models{sdk::tl_anpr_detector_v17("640p_fp32", "cpu"), sdk::tl_anpr_ocr_v17("fp32", "univ", "cpu")};
  }();
  return loaded;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The path is settled before the loop, so drawing and writing a synthetic frame is not timed.
// Reading the file from disk is part of each iteration.
void decode(benchmark::State& state) {
  const fs::path path = bench_image();
  for (auto _ : state) benchmark::DoNotOptimize(read_image_bgr(path));
}

void detector(benchmark::State& state) {
  const cv::Mat image = read_image_bgr(bench_image());
  for (auto _ : state) benchmark::DoNotOptimize(models().detector->detect(image));
}

void reader(benchmark::State& state) {
  const cv::Mat image = read_image_bgr(bench_image());
  const auto found = models().detector->detect(image);
  // Used when the detector finds nothing, as may happen with the fixtures, so that the reader
  // still gets a crop with pixels.
  cv::Rect where(600, 420, 180, 40);
  if (!found.empty()) where = sdk::crop_bounds({found[0].bbox[0], found[0].bbox[1], found[0].bbox[2], found[0].bbox[3]},
                                               image.cols, image.rows);
  // A view into the image, not a copy: the image must outlive the crops.
  const std::vector<cv::Mat> crops{image(where)};
  for (auto _ : state) benchmark::DoNotOptimize(models().reader->predict(crops));
  state.SetLabel(std::to_string(found.size()) + " plate(s) found");
}

void end_to_end(benchmark::State& state) {
  const fs::path path = bench_image();
  Json last;
  // Keeps the result of the last iteration, from which the label is built once timing is over.
  for (auto _ : state) last = sdk::tolvane_anpr_from_image_file(models().detector.get(), models().reader.get(), path);
  std::string label;
  for (const Json& row : last["results"]) label += row["ocr"].get<std::string>() + " ";
  state.SetLabel("read: " + label);
}

// Per iteration: the whole call, and its parts timed separately; the rest is the pipeline's own cost.
void pipeline_overhead(benchmark::State& state) {
  const fs::path path = bench_image();
  // Sums in seconds over all iterations; they become averages only after the loop.
  double whole = 0, decoding = 0, detecting = 0, reading = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // The whole call runs first and the parts are then repeated on the same file, so an iteration
    // does the work about twice. Read the counters, not the benchmark's own time, for the latency
    // of one call.
    benchmark::DoNotOptimize(sdk::tolvane_anpr_from_image_file(models().detector.get(), models().reader.get(), path));
    whole += seconds_since(start);

    start = Clock::now();
    const cv::Mat image = read_image_bgr(path);
    decoding += seconds_since(start);
    start = Clock::now();
    const auto found = models().detector->detect(image);
    detecting += seconds_since(start);
    for (const auto& detection : found) {
      const cv::Rect where = sdk::crop_bounds(
          {detection.bbox[0], detection.bbox[1], detection.bbox[2], detection.bbox[3]}, image.cols, image.rows);
      if (where.empty()) continue;
      const std::vector<cv::Mat> crop{image(where)};
      // The clock restarts after the crop is cut, so cropping stays out of the reader's share and
      // counts as overhead.
      start = Clock::now();
      benchmark::DoNotOptimize(models().reader->predict(crop));
      reading += seconds_since(start);
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["whole_ms"] = whole / n * 1e3;
  state.counters["decode_ms"] = decoding / n * 1e3;
  state.counters["detector_ms"] = detecting / n * 1e3;
  state.counters["reader_ms"] = reading / n * 1e3;
  // With 50 ms for the whole, 5 for decoding, 35 for the detector and 6 for the reader, 4 ms
  // remain, which is 8 %. The parts come from separate runs, so timing noise can push a small
  // result below zero.
  state.counters["overhead_pct"] = (whole - decoding - detecting - reading) / whole * 100.0;
}

// The pipeline alone: collaborators that answer at once with what the real models found.
class Recorded : public sdk::PlateDetectorApi, public sdk::PlateReaderApi {
 public:
  explicit Recorded(std::vector<sdk::PlateDetection> found) : found_(std::move(found)) {}
  std::vector<sdk::PlateDetection> detect(const cv::Mat&) override { return found_; }
  // One fixed reading per crop, so the answer has as many entries as the request.
  std::vector<sdk::PlateReading> predict(const std::vector<cv::Mat>& crops) override {
    return std::vector<sdk::PlateReading>(crops.size(), {"B320WTW", 97});
  }

 private:
  std::vector<sdk::PlateDetection> found_;
};

void pipeline_alone(benchmark::State& state) {
  const cv::Mat image = read_image_bgr(bench_image());
  // The real detector runs once, before the loop. After that one object plays both roles, and
  // since the image is already decoded, neither a model nor the JPEG decoder is timed.
  Recorded recorded(models().detector->detect(image));
  for (auto _ : state) benchmark::DoNotOptimize(sdk::tolvane_anpr_from_cv2(&recorded, &recorded, image));
}

}  // namespace

BENCHMARK(decode)->Unit(benchmark::kMillisecond);
BENCHMARK(detector)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(reader)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(end_to_end)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// At least two seconds of running, twice that of the model benchmarks above, for iterations that
// run the models twice.
BENCHMARK(pipeline_overhead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(pipeline_alone)->Unit(benchmark::kMicrosecond);
