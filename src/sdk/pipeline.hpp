#pragma once
// The recognition pipeline: one image through an optional plate detector and an optional plate reader
// into one recognition output {"results", "ltrb_proc_sec", "ocr_proc_sec"}, enriched with
// make/model/colour when a client is given. The server and the command-line tool call the
// tolvane_anpr_from_* functions with our own detector, reader and clients; the Python module adapts
// duck-typed Python objects to the Pipeline* interfaces below.
#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/pyform.hpp"
#include "sdk/plate_types.hpp"

namespace tolvane::sdk {

// --- entry points for C++ callers (null pointer: role absent; pointees are the caller's) -----------

// `bgr`: 8-bit H x W x 3 blue-green-red image, used as it is (never copied).
Json tolvane_anpr_from_cv2(PlateDetectorApi* detector, PlateReaderApi* reader, const cv::Mat& bgr,
                           EnrichmentApi* enrichment = nullptr);
// Decodes the file (first frame, converted to RGB, then to BGR). ValueError "Failed to load image"
// when it cannot be read or decoded.
Json tolvane_anpr_from_image_file(PlateDetectorApi* detector, PlateReaderApi* reader, const std::filesystem::path& path,
                                  EnrichmentApi* enrichment = nullptr);

// --- what one run needs of its collaborators ------------------------------------------------------

struct RawDetection {
  std::array<double, 4> box{};  // x1, y1, x2, y2 in pixels, as the detector gave them
  double score = 0.0;
};

// Text and confidence exactly as the reader returned them (our reader: text and an integer 0..100).
struct RawReading {
  Json text;
  Json confidence;
};

class PipelineDetector {
 public:
  virtual ~PipelineDetector() = default;
  virtual std::vector<RawDetection> detect(const cv::Mat& image) = 0;
};

// Readers time themselves, since what counts as reading time differs by road (the per-plate road
// leaves the crop conversion out, the whole-image road counts it in).
class PipelineReader {
 public:
  virtual ~PipelineReader() = default;
  // A batch reader (type name with "v14") takes all crops in one call and answers with a list.
  virtual bool reads_batches() const = 0;
  // One plate; `where` is the crop's place in the image.
  virtual RawReading read_plate(const cv::Mat& crop, const cv::Rect& where, double& seconds) = 0;
  virtual std::vector<RawReading> read_batch(const std::vector<cv::Mat>& crops, const std::vector<cv::Rect>& where,
                                             double& seconds) = 0;
  // Reader-only road: the whole image; one reading, or a list from a batch reader.
  virtual std::vector<RawReading> read_whole(const cv::Mat& image, double& seconds) = 0;
};

// Adapters for our own C++ detector and reader. The reader adapter reads every plate of its run with
// the reader's view_for_run(), made when the adapter is: one adapter per run.
class NativeDetector : public PipelineDetector {
 public:
  explicit NativeDetector(PlateDetectorApi& detector) : detector_(detector) {}
  std::vector<RawDetection> detect(const cv::Mat& image) override;

 private:
  PlateDetectorApi& detector_;
};

class NativeReader : public PipelineReader {
 public:
  explicit NativeReader(PlateReaderApi& reader) : view_(reader.view_for_run()), reader_(view_ ? *view_ : reader) {}
  bool reads_batches() const override { return false; }
  RawReading read_plate(const cv::Mat& crop, const cv::Rect& where, double& seconds) override;
  std::vector<RawReading> read_batch(const std::vector<cv::Mat>& crops, const std::vector<cv::Rect>& where,
                                     double& seconds) override;
  std::vector<RawReading> read_whole(const cv::Mat& image, double& seconds) override;

 private:
  std::unique_ptr<PlateReaderApi> view_;
  PlateReaderApi& reader_;
};

// An error of a collaborator that is neither ours nor a C++ library's (a Python object's), with the
// kind name it carries there.
class ForeignError : public std::runtime_error {
 public:
  ForeignError(std::string kind_name, const std::string& message)
      : std::runtime_error(message), kind_name_(std::move(kind_name)) {}
  const std::string& kind_name() const { return kind_name_; }

 private:
  std::string kind_name_;
};

// An interruption (Ctrl-C, a request to exit) raised inside a collaborator: no layer converts it.
class PassThroughError : public std::exception {
 public:
  explicit PassThroughError(std::exception_ptr original) : original_(std::move(original)) {}
  const char* what() const noexcept override { return "interrupted"; }
  [[noreturn]] void rethrow_original() const { std::rethrow_exception(original_); }

 private:
  std::exception_ptr original_;
};

// One run. Errors of the detector and reader pass through; enrichment errors end up in "mmc_error".
Json run_pipeline(PipelineDetector* detector, PipelineReader* reader, const cv::Mat& image, EnrichmentApi* enrichment);

// Seconds since the epoch, as time.time() gives them. Tests may script the clock.
double wall_clock_seconds();
void set_wall_clock_for_testing(double (*clock)());

// The crop rectangle for a box: truncated bounds, clipped to the image (negative or reversed bounds
// give an empty or shortened crop, never one counted from the far edge).
cv::Rect crop_bounds(const std::array<double, 4>& box, int width, int height);

// A 3-channel 8-bit view or conversion of a crop for our reader (grey expanded, alpha dropped).
cv::Mat as_three_channels(const cv::Mat& image);

}  // namespace tolvane::sdk
