#pragma once
// What the recognition pipeline needs of a plate detector, a plate reader and an enrichment client.
// Our own model classes implement these; the Python module adapts duck-typed Python objects to them.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/pyform.hpp"

namespace tolvane::sdk {

// One kept box of the detector: x1, y1, x2, y2 in image pixels, score 0..1, class "license_plate".
struct PlateDetection {
  std::array<float, 4> bbox{};
  float score = 0.0f;
  std::string cls = "license_plate";
};

// The reader's answer for one crop: text and an integer confidence 0..100.
struct PlateReading {
  std::string text;
  int confidence = 0;
};

class PlateDetectorApi {
 public:
  virtual ~PlateDetectorApi() = default;
  // `bgr` is an 8-bit H x W x 3 blue-green-red image. Safe to call from several threads at once.
  virtual std::vector<PlateDetection> detect(const cv::Mat& bgr) = 0;
};

class PlateReaderApi {
 public:
  virtual ~PlateReaderApi() = default;
  // One reading per crop (8-bit H x W x 3 BGR), in order. Safe to call from several threads at once.
  virtual std::vector<PlateReading> predict(const std::vector<cv::Mat>& crops_bgr) = 0;
  // The reader one recognition run reads all plates of an image with, its settings (the region) fixed
  // at the start of the run, so a change made meanwhile by another thread never splits the run.
  // Null: this reader has no such setting; the run uses the reader itself.
  virtual std::unique_ptr<PlateReaderApi> view_for_run() const { return nullptr; }
};

class EnrichmentApi {
 public:
  virtual ~EnrichmentApi() = default;
  // enrich(img, anpr_results): the make/model/colour reply ("results" one record per plate, timings...).
  virtual Json enrich(const cv::Mat& bgr, const Json& anpr_results) = 0;
};

}  // namespace tolvane::sdk
