/*
 * Stands in for the detector, the readers and the enrichment client, so that pipeline tests run
 * without models or a network. The fakes give predictable answers and most record what they were
 * handed, which lets a test check both the output and the calls behind it. The helpers at file
 * level build matching boxes, records and images.
 */
#pragma once
// Scripted detectors, readers and enrichment clients for the pipeline tests.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sdk/pipeline.hpp"

namespace tolvane::sdk::testing {

class FakeDetector : public PlateDetectorApi {
 public:
  explicit FakeDetector(std::vector<PlateDetection> detections) : detections_(std::move(detections)) {}
  std::vector<PlateDetection> detect(const cv::Mat& bgr) override {
    ++calls;
    // Copies the cv::Mat header only, so seen shares its pixels with the image passed in.
    seen = bgr;
    return detections_;
  }
  int calls = 0;
  cv::Mat seen;

 private:
  std::vector<PlateDetection> detections_;
};

inline PlateDetection box(float x1, float y1, float x2, float y2, float score = 0.5f) {
  PlateDetection detection;
  detection.bbox = {x1, y1, x2, y2};
  detection.score = score;
  return detection;
}

// Answers "P<n>" with confidence 80 + n for the n-th crop it sees; keeps copies of the crops.
class FakeReader : public PlateReaderApi {
 public:
  std::vector<PlateReading> predict(const std::vector<cv::Mat>& crops) override {
    ++calls;
    std::vector<PlateReading> readings;
    for (const cv::Mat& crop : crops) {
      seen.push_back(crop.clone());
      // Numbering follows the crops kept so far, so it carries on across calls: two crops and then
      // one give P1, P2 and P3.
      const int n = static_cast<int>(seen.size());
      readings.push_back({"P" + std::to_string(n), 80 + n});
    }
    return readings;
  }
  int calls = 0;
  std::vector<cv::Mat> seen;
};

// A batch reader (the "v14" kind) with a scripted number of readings.
class FakeBatchReader : public PipelineReader {
 public:
  // The count is fixed here and does not depend on the crops, so a test can script too few or too
  // many readings.
  explicit FakeBatchReader(std::size_t answers) : answers_(answers) {}
  bool reads_batches() const override { return true; }
  // A batch reader should not be asked plate by plate; throwing makes a wrong turn in the pipeline
  // visible.
  RawReading read_plate(const cv::Mat&, const cv::Rect&, double&) override { throw std::logic_error("per-plate call"); }
  std::vector<RawReading> read_batch(const std::vector<cv::Mat>& crops, const std::vector<cv::Rect>&,
                                     double& seconds) override {
    batch_sizes.push_back(crops.size());
    seconds = 0.25;
    return answers(answers_);
  }
  std::vector<RawReading> read_whole(const cv::Mat&, double& seconds) override {
    // Differs from the 0.25 of read_batch, so the reported time tells which path ran.
    seconds = 0.5;
    return answers(answers_);
  }
  std::vector<std::size_t> batch_sizes;

 private:
  static std::vector<RawReading> answers(std::size_t n) {
    std::vector<RawReading> readings;
    for (std::size_t i = 0; i < n; ++i) readings.push_back({Json("B" + std::to_string(i)), Json(70)});
    return readings;
  }
  std::size_t answers_;
};

class FakeEnrichment : public EnrichmentApi {
 public:
  explicit FakeEnrichment(std::function<Json(const Json&)> reply) : reply_(std::move(reply)) {}
  Json enrich(const cv::Mat&, const Json& anpr_results) override {
    // Call and input are noted before the reply runs, so they are there even when the scripted
    // reply throws.
    ++calls;
    sent = anpr_results;
    return reply_(anpr_results);
  }
  int calls = 0;
  Json sent;

 private:
  std::function<Json(const Json&)> reply_;
};

inline Json record(const std::string& make, const std::string& plate, std::optional<double> plate_conf) {
  Json r = Json::object();
  r["mmc_make"] = make;
  r["mmc_make_conf"] = 0.9;
  r["mmc_plate"] = plate;
  // Without a value the key is left out altogether, which is not the same as a null confidence.
  if (plate_conf) r["mmc_plate_conf"] = *plate_conf;
  return r;
}

// An image whose pixel (y, x) holds (x % 256, y % 256, (x + y) % 256) in B, G, R.
inline cv::Mat patterned(int height, int width) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    // Pixels reveal their own position, so a crop can be traced to its origin: y = 3, x = 10 holds
    // (10, 3, 13). The remainder keeps values within a byte, and the pattern repeats after 256
    // pixels.
    for (int x = 0; x < width; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, (x + y) % 256);
  }
  return image;
}

}  // namespace tolvane::sdk::testing
